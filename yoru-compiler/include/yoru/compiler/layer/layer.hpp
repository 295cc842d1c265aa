#pragma once

// A whole transformer-encoder layer composed from the operator planners: the layer of `encoder_graph`,
// with a learned affine pair per layer norm and a bias per projection.

#include <cstdint>
#include <optional>
#include <ostream>
#include <vector>

#include "yoru/compiler/encoder.hpp"
#include "yoru/compiler/error.hpp"
#include "yoru/compiler/gemm/gemm.hpp"
#include "yoru/compiler/policy.hpp"
#include "yoru/compiler/rowwise/row_shard.hpp"
#include "yoru/compiler/schedule.hpp"

namespace yoru::compiler::layer {

using rowwise::RowShardPlacement;

/// Where one projection keeps its weights and bias.
struct ProjectionPlacement {
  /// The GEMM's FP16 weight blocks in row order, inner block major.
  std::vector<BlockPlacement> weights;
  /// One 1 × 64 FP16 bias block per column block, in column order.
  std::vector<BlockPlacement> bias;
  bool operator==(const ProjectionPlacement&) const = default;
};

/// A composed encoder layer: its schedule and where the caller puts the input, weights, biases and affine
/// rows, and finds the output. Activations are FP16 A16 row shards of the same rows on the same tiles.
struct EncoderLayerPlan {
  Schedule schedule;
  std::vector<RowShardPlacement> input;
  ProjectionPlacement query;
  ProjectionPlacement key;
  ProjectionPlacement value;
  ProjectionPlacement attention_output;
  ProjectionPlacement feed_forward_up;
  ProjectionPlacement feed_forward_down;
  /// The two affine rows of each layer norm: the scale, then the shift.
  std::vector<RowShardPlacement> norm1_affine;
  std::vector<RowShardPlacement> norm2_affine;
  std::vector<RowShardPlacement> output;
  bool operator==(const EncoderLayerPlan&) const = default;
};

/// Where one layer of a stack keeps its weights, biases and affine rows.
struct EncoderLayerParameters {
  ProjectionPlacement query;
  ProjectionPlacement key;
  ProjectionPlacement value;
  ProjectionPlacement attention_output;
  ProjectionPlacement feed_forward_up;
  ProjectionPlacement feed_forward_down;
  /// The two affine rows of each layer norm: the scale, then the shift.
  std::vector<RowShardPlacement> norm1_affine;
  std::vector<RowShardPlacement> norm2_affine;
  bool operator==(const EncoderLayerParameters&) const = default;
};

/// A composed stack of encoder layers in one schedule: every layer's parameters stay resident for the
/// whole program, and each layer reads the row shards the one before wrote, where it wrote them.
struct EncoderStackPlan {
  Schedule schedule;
  std::vector<RowShardPlacement> input;
  /// One per layer, first layer first.
  std::vector<EncoderLayerParameters> layers;
  std::vector<RowShardPlacement> output;
  bool operator==(const EncoderStackPlan&) const = default;
};

/// How a composed layer runs its projections. `Stationary` keeps each projection's weights on the tiles
/// of a grid over (nearly) the whole board, where the package loads them, and moves activations instead;
/// the query, key and value projections run as one. `Streamed` runs each projection as an appended blocked
/// GEMM, which sends weight blocks to the tiles computing with them at every use.
enum class WeightPlacement { Stationary, Streamed };

/// The fewest rows an activation shard holds when the weights are stationary: small shards spread the
/// row-wise work over many tiles, while each shard is a row block of every projection, with a
/// multiply command per grid tile.
inline constexpr std::uint16_t STATIONARY_SHARD_ROWS = 8;

/// The row-block target that cuts `sequence` rows into activation shards balanced as the blocked GEMM
/// balances its row blocks: the smallest from 16 up whose shards all hold at least 12 rows (the GEMM's
/// least), as long as a shard of `hidden` columns fits the exchange window that attention gathers it
/// through. Nothing when no target qualifies.
std::optional<std::uint16_t> encoder_shard_rows(std::size_t sequence, std::size_t hidden);

/// The shard rows of a layer with stationary weights: the fewest from `STATIONARY_SHARD_ROWS` up that
/// leave attention a tile for each query block of each head (shards × heads at most `tile_count`), as long
/// as a shard of `hidden` columns fits the exchange window. Nothing when no count qualifies.
std::optional<std::uint16_t> stationary_shard_rows(std::size_t sequence, std::size_t hidden,
                                                   std::size_t heads, std::uint16_t tile_count);

/// The YORU21 policy layers are composed with by default: resident and transient storage both in the
/// ordinary high element first, then the ordinary low one from 0x60000, below the highest data limit.
MemoryPolicy encoder_layer_memory_policy();

/// Composes the layer on `tile_count` tiles: layer norm, the query, key and value projections, attention,
/// the output projection, the residual add, layer norm, the feed-forward projections around a GeLU and
/// the second residual add; in the post-norm form each layer norm follows its residual add instead, and
/// the GeLU takes the config's form ("gelu_f16_c16_to_a16" or "gelu_erf_f16_c16_to_a16"). Each projection is
/// an appended GEMM with its bias add; row shards become GEMM input blocks by view and GEMM outputs become
/// row shards by a gather. Every intermediate ends once its last reader has run, so later steps reuse its
/// storage. Weights, biases and affine rows are placed by `memory`'s resident arenas, activations by its
/// transient ones; the steps that take one data area use the first transient arena above the interleaved
/// memory element. The hidden and feed-forward sizes must be multiples of 64, and `encoder_shard_rows` must
/// find a shard size.
///
/// With stationary weights (the default) the activations are row shards of `stationary_shard_rows` rows;
/// each projection is a stationary projection whose output is gathered into
/// row shards, the feed-forward GeLU runs in the first projection's reduction and the second reads its
/// output blocks where they are.
Result<EncoderLayerPlan> plan_encoder_layer(const EncoderConfig& config, std::uint16_t tile_count,
                                            const MemoryPolicy& memory,
                                            WeightPlacement weights = WeightPlacement::Stationary);

/// `layers` layers of `plan_encoder_layer` one after the other in one schedule, each layer's output shards
/// the next one's input. A layer that does not fit fails with "encoder layer L of N does not fit (...)",
/// naming it from 1, what its parameters take on the fullest tile and by how much the tile falls short,
/// followed by the planner's message; a stack of one layer fails as `plan_encoder_layer` does.
Result<EncoderStackPlan> plan_encoder_stack(const EncoderConfig& config, std::size_t layers,
                                            std::uint16_t tile_count, const MemoryPolicy& memory,
                                            WeightPlacement weights = WeightPlacement::Stationary);

/// The parameter placements of a one-layer plan.
EncoderLayerParameters parameters_of(const EncoderLayerPlan& plan);

std::ostream& operator<<(std::ostream& out, WeightPlacement weights);
std::ostream& operator<<(std::ostream& out, const ProjectionPlacement& projection);
std::ostream& operator<<(std::ostream& out, const EncoderLayerParameters& parameters);
std::ostream& operator<<(std::ostream& out, const EncoderStackPlan& plan);
std::ostream& operator<<(std::ostream& out, const EncoderLayerPlan& plan);

}  // namespace yoru::compiler::layer
