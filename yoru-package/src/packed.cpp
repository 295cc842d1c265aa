/*
 * Stores nested Cap'n Proto messages inside the package message and reads them back. pack flattens
 * a built message to words, keeps the compressor's output only when it is strictly smaller, and
 * records the unpacked byte size. unpack uses that size to allocate a word buffer and fills it
 * either raw or through the decompressor. It then checks that the words hold exactly one message
 * before wrapping them in an UnpackedMessage whose reader obeys reader_limits.
 */
#include "packed.hpp"

#include <cstring>

#include "detail.hpp"

namespace yoru::package::detail {

namespace {

/// Enough nesting for the schema's deepest path (package, entry points, steps, command, metadata, text).
constexpr int NESTING_LIMIT = 16;
/// The reader visits each object about once; anything needing more is built to amplify work.
constexpr std::uint64_t TRAVERSAL_PER_WORD = 4;

}  // namespace

Stored smaller_of(Compressor& compressor, std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> packed = compressor.compress(bytes);
  // An empty compressor result, or one no smaller than the input, keeps the raw bytes: 100 bytes
  // that compress to 100 stay RAW.
  if (!packed.empty() && packed.size() < bytes.size()) return {true, std::move(packed)};
  return {false, {bytes.begin(), bytes.end()}};
}

void pack(capnp::MessageBuilder& message, wire::Packed::Builder out, Compressor& compressor) {
  const kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
  const kj::ArrayPtr<const kj::byte> bytes = words.asBytes();
  const Stored stored = smaller_of(compressor, {bytes.begin(), bytes.size()});
  out.setEncoding(stored.compressed ? wire::Blob::Encoding::ZSTD : wire::Blob::Encoding::RAW);
  // The size is always the unpacked length, which unpack checks and allocates from before it reads
  // any data.
  out.setSize(bytes.size());
  out.setData(kj::arrayPtr(stored.data.data(), stored.data.size()));
}

// words_ is declared before reader_, so it has already been moved in when the reader is built over
// it.
UnpackedMessage::UnpackedMessage(kj::Array<capnp::word> words)
    : words_(std::move(words)), reader_(words_, reader_limits(words_.size())) {}

capnp::ReaderOptions reader_limits(std::size_t words) {
  capnp::ReaderOptions limits;
  // Example: a 1000-word message may be traversed for 4000 words before the reader throws.
  limits.traversalLimitInWords = words * TRAVERSAL_PER_WORD;
  limits.nestingLimit = NESTING_LIMIT;
  return limits;
}

Result<void> check_message_size(kj::ArrayPtr<const capnp::word> words, std::string_view what) {
  // Example: 10 words whose prefix claims 8 fail with "takes 64 of its 80 bytes".
  const std::size_t expected = capnp::expectedSizeInWordsFromPrefix(words);
  if (expected != words.size())
    return fail(what, " takes ", expected * sizeof(capnp::word), " of its ",
                words.size() * sizeof(capnp::word), " bytes");
  return {};
}

Result<std::unique_ptr<UnpackedMessage>> unpack(wire::Packed::Reader in, Decompressor& decompressor,
                                                std::string_view what) {
  const std::uint64_t size = in.getSize();
  if (size == 0 || size % sizeof(capnp::word) != 0)
    return fail(what, " unpacks to ", size, " bytes, not a whole number of 8-byte words");
  const auto data = in.getData();
  // A declared size of 24 gives 3 words; a size of 20 was refused above.
  kj::Array<capnp::word> words = kj::heapArray<capnp::word>(size / sizeof(capnp::word));
  const std::span<std::uint8_t> bytes(words.asBytes().begin(), words.asBytes().size());
  switch (in.getEncoding()) {
    case wire::Blob::Encoding::RAW:
      if (data.size() != size) return fail(what, " holds ", data.size(), " bytes but declares ", size);
      std::memcpy(bytes.data(), data.begin(), data.size());
      break;
    case wire::Blob::Encoding::ZSTD:
      if (Result<void> unpacked = decompressor.decompress(data, bytes, what); !unpacked)
        return std::unexpected(unpacked.error());
      break;
    default:
      return fail(what, " has unknown encoding ", static_cast<std::uint16_t>(in.getEncoding()));
  }
  if (Result<void> whole = check_message_size(words, what); !whole) return std::unexpected(whole.error());
  return std::make_unique<UnpackedMessage>(std::move(words));
}

}  // namespace yoru::package::detail
