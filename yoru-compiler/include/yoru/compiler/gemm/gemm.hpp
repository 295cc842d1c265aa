#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>
#include <variant>
#include <vector>

#include "yoru/compiler/error.hpp"
#include "yoru/compiler/graph.hpp"
#include "yoru/compiler/schedule.hpp"

namespace yoru::compiler {

/// Element format of a blocked GEMM.
struct GemmDataType {
  /// 16-bit float activations, weights and outputs.
  struct F16 {
    bool operator==(const F16&) const = default;
  };
  /// 16-bit float activations and outputs; 8-bit float weights, expanded to 16 bits with `scale` on the
  /// computing tile just before use.
  struct F16F8Weights {
    std::int8_t scale = 0;
    bool operator==(const F16F8Weights&) const = default;
  };
  /// 32-bit float everything.
  struct F32 {
    bool operator==(const F32&) const = default;
  };

  std::variant<F16, F16F8Weights, F32> value;

  GemmDataType(F16 type = {}) : value(type) {}
  GemmDataType(F16F8Weights type) : value(type) {}
  GemmDataType(F32 type) : value(type) {}

  /// Bytes of an activation, output or accumulator element.
  std::uint32_t element_bytes() const;
  /// Bytes of a stored weight element.
  std::uint32_t weight_element_bytes() const;
  /// True when weights are stored in 8 bits and expanded before use.
  bool expands_weights() const;
  /// The scale handed to the FP8 expansion kernel (0 for the types that do not expand).
  std::int8_t weight_scale() const;
  /// The GEMM kernel: "init" writes the product into the accumulator, "accumulate" adds it;
  /// "small_rows" serves blocks of the smaller balanced row count.
  std::string_view kernel_operation(bool initialize, bool small_rows) const;

  bool operator==(const GemmDataType&) const = default;
};

/// One dense product output[rows × columns] = left[rows × inner_dimension] × right[inner_dimension × columns]
/// cut into blocks over `tile_count` tiles.
struct BlockedGemmConfig {
  std::uint16_t rows = 0;
  std::uint16_t inner_dimension = 0;
  std::uint16_t columns = 0;
  /// Columns of a right or output block: 64 or 128 for the 16-bit types, 64 for F32.
  std::uint16_t block_dimension = 0;
  /// Reduction extent of one block.
  std::uint16_t inner_block_dimension = 0;
  /// Target rows per row block; the actual row blocks are balanced.
  std::uint16_t row_block_dimension = 0;
  /// Tiles available, also the number of output blocks computed per wave.
  std::uint16_t tile_count = 0;
  /// Every tile's home data lies in [data_base, data_limit).
  std::uint32_t data_base = 0;
  std::uint32_t data_limit = 0;
  GemmDataType data_type;
  /// When set, kernel commands carry shapes, labels and metadata.
  bool retain_profile_metadata = false;

  bool operator==(const BlockedGemmConfig&) const = default;
};

/// Where one matrix block lives. For a right block `block_row` is its inner block; for a left block
/// `block_column` is.
struct BlockPlacement {
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint16_t block_row = 0;
  std::uint16_t block_column = 0;
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::uint16_t column_start = 0;
  std::uint16_t columns = 0;

  bool operator==(const BlockPlacement&) const = default;
};

/// A complete GEMM schedule and the home of every operand and output block.
struct BlockedGemmPlan {
  Schedule schedule;
  /// Row-block-major, inner block within.
  std::vector<BlockPlacement> left;
  /// Inner-block-major, column block within.
  std::vector<BlockPlacement> right;
  /// Row-block-major, column block within; a block's position is its output index.
  std::vector<BlockPlacement> output;

  bool operator==(const BlockedGemmPlan&) const = default;
};

/// Plans the product in waves of `tile_count` output blocks, without search: every block gets a home
/// packed upward from data_base, the i-th block of a wave is computed on tile i from operands received
/// through the exchange, and its finished rows are shipped back to its home tile and stored there (on a
/// single tile, where a block's home is the tile that computes it, stored straight from the accumulator).
Result<BlockedGemmPlan> plan_blocked_gemm(const BlockedGemmConfig& config);

/// Row-block targets, ascending, that give distinct feasible row blockings (every block at least 12 rows,
/// a left block within one exchange transfer, an output block within the exchange window).
std::vector<std::uint16_t> gemm_row_block_candidates_for(std::uint16_t rows,
                                                         std::uint16_t inner_block_dimension,
                                                         std::uint16_t columns, std::uint16_t block_dimension,
                                                         std::uint16_t tile_count,
                                                         const GemmDataType& data_type);

/// `gemm_row_block_candidates_for` with 32-bit data.
std::vector<std::uint16_t> gemm_row_block_candidates(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                     std::uint16_t columns, std::uint16_t block_dimension,
                                                     std::uint16_t tile_count);

/// The candidate whose waves receive the fewest bytes per tile, each wave counted as its tallest left block
/// plus one right block (so that a blocking needing more waves, and so more phases and a larger lowering,
/// for about the same rows loses), then the fewest waves, then the fewest idle tiles in the last wave;
/// absent when there is no candidate.
std::optional<std::uint16_t> choose_gemm_row_block_for(std::uint16_t rows,
                                                       std::uint16_t inner_block_dimension,
                                                       std::uint16_t columns, std::uint16_t block_dimension,
                                                       std::uint16_t tile_count,
                                                       const GemmDataType& data_type);

/// `choose_gemm_row_block_for` with 32-bit data.
std::optional<std::uint16_t> choose_gemm_row_block(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                   std::uint16_t columns, std::uint16_t block_dimension,
                                                   std::uint16_t tile_count);

std::ostream& operator<<(std::ostream& out, const GemmDataType& type);
std::ostream& operator<<(std::ostream& out, const BlockedGemmConfig& config);
std::ostream& operator<<(std::ostream& out, const BlockPlacement& placement);
std::ostream& operator<<(std::ostream& out, const BlockedGemmPlan& plan);

}  // namespace yoru::compiler
