/*
 * Builds and checks the fixed header that frames a package's contents. The put and get helpers
 * write and read little-endian integers one byte at a time, so the layout does not depend on the
 * host's byte order. file_header and frame write a file. check_header, check_digest and open_frame
 * read one. open_frame checks the header before it hashes anything, so a wrong signature, version,
 * flags or size is refused without computing SHA-256 over the contents.
 */
#include "frame.hpp"

#include <algorithm>
#include <cstring>

#include "detail.hpp"

namespace yoru::package::detail {

namespace {

// These offsets follow the layout in frame.hpp. The signature fills bytes 0 to 7.
constexpr std::size_t VERSION_OFFSET = 8;
constexpr std::size_t FLAGS_OFFSET = 12;
constexpr std::size_t SIZE_OFFSET = 16;
constexpr std::size_t DIGEST_OFFSET = 24;

// Byte i receives bits 8i to 8i + 7 of `value`, so the std::uint16_t 0x0102 is written as 02 01.
template <typename Unsigned>
void put(FileHeader& header, std::size_t offset, Unsigned value) {
  for (std::size_t i = 0; i < sizeof(Unsigned); ++i)
    header[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// `bytes` must hold at least offset + sizeof(Unsigned) bytes. check_header reads fields only once
// it knows the file holds a whole header.
template <typename Unsigned>
Unsigned get(std::span<const std::uint8_t> bytes, std::size_t offset) {
  Unsigned value = 0;
  for (std::size_t i = 0; i < sizeof(Unsigned); ++i)
    value |= static_cast<Unsigned>(bytes[offset + i]) << (8 * i);
  return value;
}

}  // namespace

// Flags are always written as zero, and the 32-byte digest fills offsets 24 to 55.
FileHeader file_header(std::uint64_t contents_bytes, const Digest& digest) {
  FileHeader header{};
  std::ranges::copy(SIGNATURE, header.begin());
  put<std::uint32_t>(header, VERSION_OFFSET, FORMAT_VERSION);
  put<std::uint32_t>(header, FLAGS_OFFSET, 0);
  put<std::uint64_t>(header, SIZE_OFFSET, contents_bytes);
  std::ranges::copy(digest, header.begin() + DIGEST_OFFSET);
  return header;
}

// The signature is compared over at most its first 8 bytes. A 5-byte file whose bytes match the
// signature's first 5 therefore compares 5 bytes, passes, and is reported as truncated rather than
// as not a package.
Result<void> check_header(std::span<const std::uint8_t> prefix, std::uint64_t file_bytes) {
  if (file_bytes == 0) return fail("package is empty");
  const std::size_t compared = std::min(prefix.size(), SIGNATURE.size());
  if (!std::equal(prefix.begin(), prefix.begin() + static_cast<std::ptrdiff_t>(compared), SIGNATURE.begin()))
    return fail(
        "not a YORU21 package: the file does not begin with the package signature (a package "
        "written before format version 3 has none: compile it again)");
  if (file_bytes < HEADER_BYTES)
    return fail("package is truncated: the file holds ", file_bytes, " bytes, less than its ", HEADER_BYTES,
                "-byte header");
  const auto version = get<std::uint32_t>(prefix, VERSION_OFFSET);
  if (version < FORMAT_VERSION)
    return fail("unsupported format version ", version, ": this reader takes version ", FORMAT_VERSION,
                " only (the package was written by an older yoru: compile it again)");
  if (version > FORMAT_VERSION)
    return fail("unsupported format version ", version, ": this reader takes version ", FORMAT_VERSION,
                " only");
  if (const auto flags = get<std::uint32_t>(prefix, FLAGS_OFFSET); flags != 0)
    return fail("the header sets flags ", Hex{flags}, ", which format version ", FORMAT_VERSION,
                " does not define");
  const std::uint64_t declared = get<std::uint64_t>(prefix, SIZE_OFFSET);
  // This subtraction cannot underflow, because the check above ensures file_bytes >= HEADER_BYTES.
  const std::uint64_t held = file_bytes - HEADER_BYTES;
  if (declared > held)
    return fail("package is truncated: its header declares ", declared, " bytes of contents, the file holds ",
                held);
  // The declared size must equal what the file holds exactly. A 100-byte file holds 44 bytes of
  // contents, so a declared size of 40 reports 4 bytes after its end.
  if (declared < held)
    return fail("package has ", held - declared, " bytes after its end: its header declares ", declared,
                " bytes of contents, the file holds ", held);
  return {};
}

Result<std::span<const std::uint8_t>> open_frame(std::span<const std::uint8_t> file) {
  // Passing at most HEADER_BYTES of a short file keeps check_header from reading past the file's
  // end.
  if (Result<void> checked = check_header(file.first(std::min(file.size(), HEADER_BYTES)), file.size());
      !checked)
    return std::unexpected(checked.error());
  // This is safe because check_header has already required at least HEADER_BYTES bytes.
  const std::span<const std::uint8_t> contents = file.subspan(HEADER_BYTES);
  if (Result<void> checked = check_digest(file, contents); !checked) return std::unexpected(checked.error());
  return contents;
}

// `header` must hold the digest at offset 24. The fresh digest is compared byte for byte with the
// digest stored there.
Result<void> check_digest(std::span<const std::uint8_t> header, std::span<const std::uint8_t> contents) {
  const Digest digest = sha256(contents);
  if (!std::equal(digest.begin(), digest.end(), header.begin() + DIGEST_OFFSET))
    return fail("the contents do not match the SHA-256 digest in the header: the file is damaged");
  return {};
}

// The header is written from the contents' own size and digest, so open_frame accepts the result.
std::vector<std::uint8_t> frame(std::span<const std::uint8_t> contents) {
  std::vector<std::uint8_t> file(HEADER_BYTES + contents.size());
  std::ranges::copy(file_header(contents.size(), sha256(contents)), file.begin());
  std::ranges::copy(contents, file.begin() + HEADER_BYTES);
  return file;
}

}  // namespace yoru::package::detail
