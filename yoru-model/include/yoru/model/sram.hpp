#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "yoru/compiler/policy.hpp"
#include "yoru/model/error.hpp"

namespace yoru::model {

/// End (exclusive) of every tile's SRAM in the YORU21 data map: the ordinary low element, the exchange
/// window, the interleaved element and the ordinary high element all lie below it.
inline constexpr std::uint32_t SRAM_LIMIT = compiler::YORU21_HIGHEST_DATA_LIMIT;

/// The SRAM of every tile of a board. Pages are made on first write, so memory grows with the bytes
/// touched, never with the board; bytes never written read as zero. Different tiles may be read and
/// written from different threads at once.
class BoardSram {
 public:
  explicit BoardSram(std::size_t tile_count);

  std::size_t tile_count() const { return tiles_.size(); }

  /// True when [address, address + size) lies inside one tile's SRAM.
  static bool contains(std::uint32_t address, std::uint64_t size) {
    return address <= SRAM_LIMIT && size <= SRAM_LIMIT - address;
  }

  /// Copies `out.size()` bytes from `address` of `tile`. Fails when the tile or the range is outside.
  Result<void> read(std::uint16_t tile, std::uint32_t address, std::span<std::byte> out) const;
  /// Copies `bytes` to `address` of `tile`. Fails when the tile or the range is outside.
  Result<void> write(std::uint16_t tile, std::uint32_t address, std::span<const std::byte> bytes);

  /// Bytes held in pages over the whole board.
  std::size_t resident_bytes() const;

 private:
  static constexpr std::uint32_t PAGE_BYTES = 4096;
  using Page = std::array<std::byte, PAGE_BYTES>;
  /// Per tile, one slot per page of SRAM; the table itself is made on the tile's first write.
  std::vector<std::vector<std::unique_ptr<Page>>> tiles_;

  Result<void> check(std::uint16_t tile, std::uint32_t address, std::size_t size) const;
};

}  // namespace yoru::model
