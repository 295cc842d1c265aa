// The package reader on arbitrary bytes: it either fails with a PackageError with a message, or returns
// a package that passes validate_package, writes back, and reads back from what it wrote as an equal
// package that writes the same bytes again.

#include <vector>

#include "fuzz_input.hpp"
#include "yoru/package/package.hpp"

using yoru::fuzz::failed;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Enough for small packages; a larger claimed size must be refused, not unpacked.
  const yoru::package::ReadOptions options{.memory_limit = std::uint64_t{1} << 22};
  const auto package = yoru::package::read_package({data, size}, options);
  if (failed(package)) return 0;
  const auto valid = yoru::package::validate_package(*package);
  FUZZ_CHECK(valid.has_value(), valid.error().to_string());
  const auto written = yoru::package::write_package(*package);
  FUZZ_CHECK(written.has_value(), written.error().to_string());
  const auto again = yoru::package::read_package(*written, options);
  FUZZ_CHECK(again.has_value(), again.error().to_string());
  FUZZ_CHECK(*again == *package, "a written package reads back unequal");
  FUZZ_CHECK(yoru::package::write_package(*again) == written, "writing an equal package gives other bytes");
  return 0;
}
