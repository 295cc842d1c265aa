/*
 * Wraps OpenSSL SHA-256 and zstd for the package blobs: a one-shot digest, an incremental digest,
 * and a compressor and decompressor that each reuse one context from blob to blob. A failure to
 * create a context surfaces differently in each. Sha256 throws bad_alloc, Compressor returns an
 * empty frame, and Decompressor reports out of memory.
 */
#include "blob.hpp"

#include <openssl/evp.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <new>

#include "detail.hpp"

namespace yoru::package::detail {

namespace {

/// Fast enough to keep writing a board-sized package near compile time, and still compact.
constexpr int COMPRESSION_LEVEL = 3;

}  // namespace

// SHA-256 fills all 32 bytes of Digest, so the returned length is not consulted.
Digest sha256(std::span<const std::uint8_t> bytes) {
  Digest digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

// Throwing here means update and finish always have an initialized context.
Sha256::Sha256() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
}

Digest Sha256::finish() {
  Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_.get(), digest.data(), &length);
  return digest;
}

Compressor::Compressor() : context_(ZSTD_createCCtx(), ZSTD_freeCCtx) {}

// The destination is sized by ZSTD_compressBound. An empty result, whether from a missing context
// or a failed call, is the caller's signal to store the bytes raw.
std::vector<std::uint8_t> Compressor::compress(std::span<const std::uint8_t> bytes) {
  if (!context_) return {};
  std::vector<std::uint8_t> frame(ZSTD_compressBound(bytes.size()));
  const std::size_t written = ZSTD_compressCCtx(context_.get(), frame.data(), frame.size(), bytes.data(),
                                                bytes.size(), COMPRESSION_LEVEL);
  // With a bound-sized destination compression only fails when out of memory; the caller stores raw then.
  frame.resize(ZSTD_isError(written) ? 0 : written);
  return frame;
}

Decompressor::Decompressor() : context_(ZSTD_createDCtx(), ZSTD_freeDCtx) {}

// `out` is sized to the declared length. dstSize_tooSmall means the frame holds more than that; a
// short `written` means it holds less. Either way the result is refused.
Result<void> Decompressor::decompress(std::span<const std::uint8_t> frame, std::span<std::uint8_t> out,
                                      std::string_view what) {
  if (!context_) return fail(what, " cannot be unpacked: out of memory");
  const std::size_t written =
      ZSTD_decompressDCtx(context_.get(), out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(written)) {
    if (ZSTD_getErrorCode(written) == ZSTD_error_dstSize_tooSmall)
      return fail(what, " unpacks to more than its declared ", out.size(), " bytes");
    return fail(what, " is not valid zstd data: ", ZSTD_getErrorName(written));
  }
  if (written != out.size())
    return fail(what, " unpacks to ", written, " bytes, not its declared ", out.size());
  return {};
}

}  // namespace yoru::package::detail
