#pragma once

#include <cstdint>
#include <ostream>

#include "yoru/compiler/graph.hpp"

namespace yoru::compiler::rowwise {

/// A block of consecutive FP16 matrix rows held on one tile: rows × columns × 2 bytes stored contiguously
/// from `address`. Row-wise planners pass matrices to each other as lists of these.
struct RowShardPlacement {
  TensorId tensor;
  std::uint32_t address = 0;
  std::uint16_t tile = 0;
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;

  bool operator==(const RowShardPlacement&) const = default;
};

std::ostream& operator<<(std::ostream& out, const RowShardPlacement& placement);

}  // namespace yoru::compiler::rowwise
