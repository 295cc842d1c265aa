#pragma once

// The blob codec: SHA-256 digests from OpenSSL's libcrypto and zstd compression.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "yoru/package/package.hpp"

struct ZSTD_CCtx_s;
struct evp_md_ctx_st;
struct ZSTD_DCtx_s;

namespace yoru::package::detail {

using Digest = std::array<std::uint8_t, 32>;

/// The SHA-256 digest of `bytes`.
Digest sha256(std::span<const std::uint8_t> bytes);

/// A SHA-256 digest taken over bytes given piece by piece.
class Sha256 {
 public:
  Sha256();
  void update(std::span<const std::uint8_t> bytes);
  /// The digest of everything given; the object takes nothing more after it.
  Digest finish();

 private:
  std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> context_;
};

/// Compresses blob after blob with one zstd context.
class Compressor {
 public:
  Compressor();

  /// `bytes` as one zstd frame, deterministic for equal input; empty when compression failed.
  std::vector<std::uint8_t> compress(std::span<const std::uint8_t> bytes);

 private:
  std::unique_ptr<ZSTD_CCtx_s, std::size_t (*)(ZSTD_CCtx_s*)> context_;
};

/// Unpacks blob after blob with one zstd context.
class Decompressor {
 public:
  Decompressor();

  /// Unpacks zstd frames that must fill exactly `out`; never writes beyond it. Failures name `what`
  /// ("blob 3").
  Result<void> decompress(std::span<const std::uint8_t> frame, std::span<std::uint8_t> out,
                          std::string_view what);

 private:
  std::unique_ptr<ZSTD_DCtx_s, std::size_t (*)(ZSTD_DCtx_s*)> context_;
};

}  // namespace yoru::package::detail
