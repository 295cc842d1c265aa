#pragma once

// The blob codec: SHA-256 digests from OpenSSL's libcrypto and zstd compression.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "yoru/package/package.hpp"

namespace yoru::package::detail {

using Digest = std::array<std::uint8_t, 32>;

/// The SHA-256 digest of `bytes`.
Digest sha256(std::span<const std::uint8_t> bytes);

/// `bytes` as one zstd frame; deterministic for equal input.
std::vector<std::uint8_t> zstd_compress(std::span<const std::uint8_t> bytes);

/// Unpacks one or more zstd frames that must give exactly `size` bytes; never writes or allocates more.
/// Failures name blob `index`.
Result<std::vector<std::uint8_t>> zstd_decompress(std::span<const std::uint8_t> frame, std::uint32_t size,
                                                  std::size_t index);

}  // namespace yoru::package::detail
