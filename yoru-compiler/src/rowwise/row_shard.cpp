/*
 * Sizes an FP16 row shard with each row padded to a multiple of 16 columns, and prints a shard
 * placement.
 */
#include "yoru/compiler/rowwise/row_shard.hpp"

namespace yoru::compiler::rowwise {

std::uint64_t row_shard_bytes(std::uint16_t rows, std::uint16_t columns) {
  // Example: 3 rows of 20 columns pad to 32 columns, giving 3 × 32 × 2 = 192 bytes.
  return std::uint64_t{rows} * ((std::uint64_t{columns} + 15) / 16 * 16) * 2;
}

std::ostream& operator<<(std::ostream& out, const RowShardPlacement& p) {
  return out << "RowShardPlacement { tensor: " << p.tensor << ", address: " << p.address
             << ", tile: " << p.tile << ", row_start: " << p.row_start << ", rows: " << p.rows
             << ", columns: " << p.columns << " }";
}

}  // namespace yoru::compiler::rowwise
