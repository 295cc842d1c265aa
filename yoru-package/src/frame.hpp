#pragma once

// The package file's frame: a fixed header that says what the file is and checks everything after it.
//
//   offset  bytes  field
//        0      8  signature 89 59 4f 52 55 32 31 0a ("\x89YORU21\n")
//        8      4  format version, little-endian
//       12      4  flags, little-endian; none is defined, so they are zero
//       16      8  bytes of contents after the header, little-endian
//       24     32  SHA-256 digest of the contents
//       56         contents: the package as one Cap'n Proto message
//
// A reader checks the header field by field before it decodes anything, and gives back nothing it decoded
// unless the digest matches, so a single flipped bit anywhere in the file is refused.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "blob.hpp"
#include "yoru/package/package.hpp"

namespace yoru::package::detail {

inline constexpr std::array<std::uint8_t, 8> SIGNATURE{0x89, 'Y', 'O', 'R', 'U', '2', '1', '\n'};
inline constexpr std::size_t HEADER_BYTES = 56;

using FileHeader = std::array<std::uint8_t, HEADER_BYTES>;

/// The header of contents of `contents_bytes` bytes with SHA-256 digest `digest`.
FileHeader file_header(std::uint64_t contents_bytes, const Digest& digest);

/// Checks what the first bytes of a file of `file_bytes` bytes tell (`prefix` holds its first
/// min(file_bytes, HEADER_BYTES) bytes): the signature, a whole header, the format version, the flags and
/// the size of the contents against the file's.
Result<void> check_header(std::span<const std::uint8_t> prefix, std::uint64_t file_bytes);

/// Checks that `contents` match the digest in `header`, a header `check_header` accepted.
Result<void> check_digest(std::span<const std::uint8_t> header, std::span<const std::uint8_t> contents);

/// Checks the header and the digest of a whole file; its contents.
Result<std::span<const std::uint8_t>> open_frame(std::span<const std::uint8_t> file);

/// `contents` behind their header: a file `open_frame` accepts.
std::vector<std::uint8_t> frame(std::span<const std::uint8_t> contents);

}  // namespace yoru::package::detail
