#pragma once

// Included ahead of every source of the package library when clang builds it. Debian's Cap'n Proto 0.9
// leaves out the comparison of a C string with kj::StringPtr once the compiler rewrites comparisons
// (C++20 and later), expecting the reversed member comparison to serve; clang does not take that one
// for the `const char* == StringPtr` inside capnp/blob.h. This supplies the comparison before any
// Cap'n Proto header is seen; GCC needs and gets nothing.

#include <kj/string.h>

namespace kj {

inline bool operator==(const char* text, const StringPtr& string) {
  return string.operator==(StringPtr(text));
}

}  // namespace kj
