#include "blob.hpp"

#include <openssl/evp.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <memory>

#include "detail.hpp"

namespace yoru::package::detail {

namespace {

/// Fast enough to keep writing a board-sized package well below compile time, and still compact.
constexpr int COMPRESSION_LEVEL = 3;

}  // namespace

Digest sha256(std::span<const std::uint8_t> bytes) {
  Digest digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

std::vector<std::uint8_t> zstd_compress(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> frame(ZSTD_compressBound(bytes.size()));
  const std::size_t written =
      ZSTD_compress(frame.data(), frame.size(), bytes.data(), bytes.size(), COMPRESSION_LEVEL);
  // With a bound-sized destination, compression only fails when out of memory: store the bytes raw then.
  frame.resize(ZSTD_isError(written) ? 0 : written);
  return frame;
}

Result<std::vector<std::uint8_t>> zstd_decompress(std::span<const std::uint8_t> frame, std::uint32_t size,
                                                  std::size_t index) {
  const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!context) return fail("blob ", index, " cannot be unpacked: out of memory");
  std::vector<std::uint8_t> bytes(size);
  const std::size_t written =
      ZSTD_decompressDCtx(context.get(), bytes.data(), bytes.size(), frame.data(), frame.size());
  if (ZSTD_isError(written)) {
    if (ZSTD_getErrorCode(written) == ZSTD_error_dstSize_tooSmall)
      return fail("blob ", index, " unpacks to more than its declared ", size, " bytes");
    return fail("blob ", index, " is not valid zstd data: ", ZSTD_getErrorName(written));
  }
  if (written != size)
    return fail("blob ", index, " unpacks to ", written, " bytes, not its declared ", size);
  return bytes;
}

}  // namespace yoru::package::detail
