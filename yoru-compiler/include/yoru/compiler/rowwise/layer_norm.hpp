#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <vector>

#include "yoru/compiler/error.hpp"
#include "yoru/compiler/memory.hpp"
#include "yoru/compiler/policy.hpp"
#include "yoru/compiler/rowwise/row_shard.hpp"
#include "yoru/compiler/schedule.hpp"

namespace yoru::compiler::rowwise {

/// A fresh FP16 matrix of rows × columns laid out in row shards of `row_block_dimension` rows, shard s on
/// tile s, and normalised with learned affine rows.
struct AffineLayerNormConfig {
  /// Lowest data address of every tile; a multiple of 8.
  std::uint32_t data_base = 0;
  /// First address above the data area.
  std::uint32_t data_limit = 0;
  /// IEEE-754 single-precision bits of the normalisation epsilon.
  std::uint32_t epsilon_bits = 0;
  std::uint16_t rows = 0;
  /// A non-zero multiple of 16.
  std::uint16_t columns = 0;
  /// Rows per shard; the last shard may hold fewer.
  std::uint16_t row_block_dimension = 0;
  std::uint16_t tile_count = 0;

  bool operator==(const AffineLayerNormConfig&) const = default;
};

/// A stand-alone layer norm: its schedule, where the caller puts the input, and where the affine rows and
/// the output live.
struct AffineLayerNormPlan {
  Schedule schedule;
  /// One shard per tile, in shard order.
  std::vector<RowShardPlacement> input;
  /// Affine row 0, then affine row 1, directly behind it.
  std::vector<RowShardPlacement> affine;
  /// One shard per input shard, in the same order.
  std::vector<RowShardPlacement> output;

  bool operator==(const AffineLayerNormPlan&) const = default;
};

/// The data area and epsilon of a layer norm appended to an existing schedule.
struct AppendAffineLayerNormConfig {
  std::uint32_t data_base = 0;
  std::uint32_t data_limit = 0;
  std::uint32_t epsilon_bits = 0;

  bool operator==(const AppendAffineLayerNormConfig&) const = default;
};

/// What an appended layer norm produced: the two affine rows and one output shard per input shard.
struct AppendedAffineLayerNorm {
  std::vector<RowShardPlacement> affine;
  std::vector<RowShardPlacement> output;

  bool operator==(const AppendedAffineLayerNorm&) const = default;
};

/// Lays the input out as resident row shards on tiles 0, 1, ... from data_base and appends the norm.
Result<AffineLayerNormPlan> plan_affine_layer_norm_f16(const AffineLayerNormConfig& config);

/// `append_affine_layer_norm_f16_in_arenas` with the one affine arena [data_base, data_limit).
Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16(Schedule& schedule,
                                                             std::span<const RowShardPlacement> input,
                                                             const AppendAffineLayerNormConfig& config);

/// `append_affine_layer_norm_f16_with_memory_policy` with `affine_arenas` as resident arenas,
/// [data_base, data_limit) as the transient arena and balanced assignment.
Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> input, const AppendAffineLayerNormConfig& config,
    std::span<const MemoryArena> affine_arenas);

/// Appends one exchange phase that broadcasts the two affine rows from the least loaded shard tile to
/// every other shard tile, and one compute phase normalising each shard on its tile. The affine rows are
/// resident, placed high in `memory`'s resident arenas; each output is carved low from its transient
/// arenas, live from the compute phase on, so it may reuse storage of tensors that ended earlier.
/// Receiving tiles stage both rows from the exchange window's base, which must hold them and be free.
/// `config`'s data area is only validated. On an output that does not fit, the affine allocations and
/// those of earlier shards stay in the schedule and no phase is appended.
Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> input, const AppendAffineLayerNormConfig& config,
    const MemoryPolicy& memory);

/// `epsilon_bits` as a single-precision value times 2^30, rounded half away from zero and saturated to
/// [0, 0xFFFFFFFF]; NaN gives 0.
std::uint32_t epsilon_q30(std::uint32_t epsilon_bits);

/// True when the layer-norm kernel can take `epsilon`: finite, and a whole number of 2^-30 from 1 up to
/// below 2^20 once rounded.
bool epsilon_fits_kernel(float epsilon);

std::ostream& operator<<(std::ostream& out, const AffineLayerNormConfig& config);
std::ostream& operator<<(std::ostream& out, const AffineLayerNormPlan& plan);
std::ostream& operator<<(std::ostream& out, const AppendAffineLayerNormConfig& config);
std::ostream& operator<<(std::ostream& out, const AppendedAffineLayerNorm& appended);

}  // namespace yoru::compiler::rowwise
