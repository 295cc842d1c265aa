#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <vector>

#include "yoru/compiler/error.hpp"
#include "yoru/compiler/gemm/gemm.hpp"
#include "yoru/compiler/memory.hpp"
#include "yoru/compiler/schedule.hpp"

namespace yoru::compiler {

/// A stack of `layers` square GEMMs (batch × width times width × width), each followed by a GeLU.
struct BlockedMlpConfig {
  std::uint16_t batch = 0;
  std::uint16_t width = 0;
  std::uint16_t layers = 0;
  std::uint16_t block_dimension = 0;
  /// With more than one layer it must equal block_dimension: each layer's output blocks become the next
  /// layer's left blocks.
  std::uint16_t inner_block_dimension = 0;
  std::uint16_t row_block_dimension = 0;
  /// Every layer but the last must fit in one wave.
  std::uint16_t tile_count = 0;
  /// Every tile's resident data lies in [data_base, data_limit).
  std::uint32_t data_base = 0;
  std::uint32_t data_limit = 0;
  GemmDataType data_type;

  bool operator==(const BlockedMlpConfig&) const = default;
};

/// The whole MLP in one schedule and where its input, weights and output live.
struct BlockedMlpPlan {
  Schedule schedule;
  /// Layer 0's left blocks, where the caller puts the MLP input.
  std::vector<BlockPlacement> input;
  /// Per layer, its right blocks.
  std::vector<std::vector<BlockPlacement>> weights;
  /// One block per output block of the last layer, with the same row and column ranges.
  std::vector<BlockPlacement> output;

  bool operator==(const BlockedMlpPlan&) const = default;
};

/// Plans every layer as a blocked GEMM with its resident data above the previous layer's, forwards the
/// accumulators of every layer but the last straight into the GeLU that writes the next layer's left
/// blocks, and ends with the last layer's evacuation and a GeLU into the MLP's own output blocks.
Result<BlockedMlpPlan> plan_blocked_mlp(const BlockedMlpConfig& config);

/// The steps of `plan_blocked_mlp`, each usable on its own.
namespace mlp {

/// The end of the highest left, right or output block of `plan`, every block measured at `element_bytes`.
Result<std::uint32_t> resident_end(const BlockedGemmPlan& plan, std::uint32_t element_bytes);

/// Adds `base` to every tensor id of `plan`: placements, allocations (and alias sources), transfers and
/// command operands.
void remap_tensors(BlockedGemmPlan& plan, std::size_t base);

/// The largest tensor id among the plan's allocations, 0 when there are none.
std::size_t maximum_tensor(const BlockedGemmPlan& plan);

/// Tags every command with metadata "layer" and prefixes its label with "MLP layer {layer}: ".
void annotate_layer(Schedule& schedule, std::uint16_t layer);

/// Drops the evacuation and copy of a single-wave plan, with the output homes and every record of them,
/// and returns where the finished accumulators lie instead.
Result<std::vector<BlockPlacement>> defer_single_wave_output(BlockedGemmPlan& plan);

/// Appends the GeLU boundary: an exchange bringing each source block to its destination tile when it is
/// elsewhere, then one GeLU per block writing the destination block. Appends nothing on failure.
Result<void> append_activation_transition(std::vector<Phase>& phases, std::vector<Allocation>& allocations,
                                          std::span<const BlockPlacement> source,
                                          std::span<const BlockPlacement> destination, std::uint16_t layer,
                                          const GemmDataType& data_type);

/// Appends `schedule`'s phases and allocations after the current phases, shifting every phase reference
/// except the whole-program lifetime markers. Appends nothing on failure.
Result<void> append_schedule(std::vector<Phase>& phases, std::vector<Allocation>& allocations,
                             Schedule schedule);

}  // namespace mlp

std::ostream& operator<<(std::ostream& out, const BlockedMlpConfig& config);
std::ostream& operator<<(std::ostream& out, const BlockedMlpPlan& plan);

}  // namespace yoru::compiler
