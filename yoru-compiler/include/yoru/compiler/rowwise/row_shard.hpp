#pragma once

#include <cstdint>
#include <ostream>

#include "yoru/compiler/graph.hpp"

namespace yoru::compiler::rowwise {

/// A block of consecutive FP16 matrix rows held on one tile, stored contiguously from `address` in
/// 16-column panels (the last one narrower when the width is not a multiple of 16). Row-wise planners pass
/// matrices to each other as lists of these.
struct RowShardPlacement {
  TensorId tensor;
  std::uint32_t address = 0;
  std::uint16_t tile = 0;
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;

  bool operator==(const RowShardPlacement&) const = default;
};

/// Bytes a shard of `rows` × `columns` occupies: whole 16-column panels, rows × round_up(columns, 16) × 2,
/// as kernels that pack a shard read whole panels. Widths that are multiples of 16 take no padding.
std::uint64_t row_shard_bytes(std::uint16_t rows, std::uint16_t columns);

std::ostream& operator<<(std::ostream& out, const RowShardPlacement& placement);

}  // namespace yoru::compiler::rowwise
