#include "yoru/compiler/rowwise/row_shard.hpp"

namespace yoru::compiler::rowwise {

std::ostream& operator<<(std::ostream& out, const RowShardPlacement& p) {
  return out << "RowShardPlacement { tensor: " << p.tensor << ", address: " << p.address
             << ", tile: " << p.tile << ", row_start: " << p.row_start << ", rows: " << p.rows
             << ", columns: " << p.columns << " }";
}

}  // namespace yoru::compiler::rowwise
