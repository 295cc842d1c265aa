#pragma once

// Messages inside the package message: each tile's steps, its commands' metadata and the allocations are
// serialised on their own and zstd-compressed where that is smaller, so that the file stays small and a
// reader unpacks only what it needs.

#include <capnp/message.h>
#include <capnp/serialize.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "blob.hpp"
#include "yoru/package/package.capnp.h"
#include "yoru/package/package.hpp"

namespace yoru::package::detail {

/// Bytes zstd-compressed when that is smaller, else as they were.
struct Stored {
  bool compressed = false;
  std::vector<std::uint8_t> data;
};

/// `bytes` as `Stored`.
Stored smaller_of(Compressor& compressor, std::span<const std::uint8_t> bytes);

/// Serialises `message` into `out`.
void pack(capnp::MessageBuilder& message, wire::Packed::Builder out, Compressor& compressor);

/// A message unpacked from a `wire::Packed`, read under the reader's traversal and nesting limits.
class UnpackedMessage {
 public:
  /// Throws kj::Exception when `words` do not begin like a message.
  explicit UnpackedMessage(kj::Array<capnp::word> words);

  template <typename Root>
  typename Root::Reader root() {
    return reader_.getRoot<Root>();
  }

 private:
  kj::Array<capnp::word> words_;
  capnp::FlatArrayMessageReader reader_;
};

/// The limits a reader holds every message of an untrusted package to: `words` long.
capnp::ReaderOptions reader_limits(std::size_t words);

/// Checks that `words` hold exactly one message; failures name `what`.
Result<void> check_message_size(kj::ArrayPtr<const capnp::word> words, std::string_view what);

/// Unpacks the message `in` holds, whose declared size must be a whole, non-zero number of words that
/// its data gives exactly; failures name `what` ("the step message of tile 3"). The caller charges the size
/// first. Throws kj::Exception when the bytes are no message.
Result<std::unique_ptr<UnpackedMessage>> unpack(wire::Packed::Reader in, Decompressor& decompressor,
                                                std::string_view what);

}  // namespace yoru::package::detail
