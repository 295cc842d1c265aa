#include "yoru/compiler/layer/layer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <optional>
#include <ranges>

#include "../detail.hpp"
#include "yoru/compiler/attention/compose.hpp"
#include "yoru/compiler/gemm_append.hpp"
#include "yoru/compiler/gemm_bias.hpp"
#include "yoru/compiler/layer/glue.hpp"
#include "yoru/compiler/memory.hpp"
#include "yoru/compiler/rowwise/elementwise.hpp"
#include "yoru/compiler/rowwise/layer_norm.hpp"
#include "yoru/compiler/rowwise/lifetimes.hpp"

namespace yoru::compiler::layer {
namespace {

// Bias and GeLU work on 64-column C16 blocks.
constexpr std::uint16_t BLOCK_COLUMNS = 64;
constexpr std::uint16_t TARGET_SHARD_ROWS = 16;
// The blocked GEMM needs at least this many rows in every row block.
constexpr std::uint16_t MIN_SHARD_ROWS = 12;
constexpr float EPSILON = 1e-5F;

std::unexpected<CompileError> layer_error(const char* message) {
  return std::unexpected(CompileError::graph(message));
}

// The widest inner block whose left block (`rows` × inner × 2 bytes) and weight block (inner × 64 × 2 bytes)
// each fit one exchange transfer: 128 columns where it divides `inner`, else 64.
std::uint16_t inner_block_for(std::size_t inner) {
  return inner % 128 == 0 ? 128 : BLOCK_COLUMNS;
}

// Row shards of `rows` rows balanced as the blocked GEMM balances its row blocks, shard s on tile s, each
// carved low in `area` and resident until ended.
Result<std::vector<RowShardPlacement>> place_input(Schedule& schedule, std::uint16_t rows,
                                                   std::uint16_t columns, std::uint16_t shard_rows,
                                                   MemoryArena area) {
  const std::size_t count = (rows + shard_rows - 1) / shard_rows;
  if (count > schedule.tile_count) return layer_error("planned encoder layer needs one tile per row shard");
  std::vector<RowShardPlacement> shards;
  std::uint16_t row_start = 0;
  for (std::size_t s = 0; s < count; ++s) {
    const auto shard_rows_here = static_cast<std::uint16_t>(rows / count + (s < rows % count ? 1 : 0));
    const std::uint32_t bytes = std::uint32_t{shard_rows_here} * columns * 2;
    const auto tile = static_cast<std::uint16_t>(s);
    const auto address = find_free_region(schedule.allocations, tile, bytes, 0, LIVE_TO_END,
                                          {area.base, area.limit, 8, MemoryPlacement::Low});
    if (!address) return std::unexpected(address.error());
    shards.push_back({TensorId{s + 1}, *address, tile, row_start, shard_rows_here, columns});
    schedule.allocations.push_back(
        {shards.back().tensor, tile, *address, bytes, 0, LIVE_TO_END, AllocationKind::Home{}});
    row_start = static_cast<std::uint16_t>(row_start + shard_rows_here);
  }
  return shards;
}

// The composition's state between steps.
struct Composer {
  EncoderLayerPlan& plan;
  const MemoryPolicy& memory;
  MemoryArena area;
  std::uint16_t sequence = 0;
  std::uint16_t shard_rows = 0;

  template <typename Items, typename Projection = std::identity>
  Result<void> end(Items&& items, Projection projection = {}) {
    return rowwise::end_tensor_lifetimes(plan.schedule, std::forward<Items>(items), projection);
  }

  Result<rowwise::AppendedAffineLayerNorm> normalise(std::span<const RowShardPlacement> input) {
    return rowwise::append_affine_layer_norm_f16_with_memory_policy(
        plan.schedule, input, {area.base, area.limit, std::bit_cast<std::uint32_t>(EPSILON)}, memory);
  }

  // Appends input × weights + bias and records the weights and bias; returns the biased C16 blocks.
  Result<std::vector<BlockPlacement>> project(std::span<const BlockPlacement> input, std::uint16_t inner,
                                              std::uint16_t columns, ProjectionPlacement& placement) {
    const BlockedGemmConfig config{.rows = sequence,
                                   .inner_dimension = inner,
                                   .columns = columns,
                                   .block_dimension = BLOCK_COLUMNS,
                                   .inner_block_dimension = input.front().columns,
                                   .row_block_dimension = shard_rows,
                                   .tile_count = plan.schedule.tile_count,
                                   .data_base = area.base,
                                   .data_limit = area.limit,
                                   .data_type = GemmDataType::F16{}};
    auto gemm =
        append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(plan.schedule, input, config, memory);
    if (!gemm) return std::unexpected(gemm.error());
    auto bias = append_bias_f16_c16_in_arenas(plan.schedule, gemm->output, memory.resident);
    if (!bias) return std::unexpected(bias.error());
    placement = {std::move(gemm->right), std::move(*bias)};
    return std::move(gemm->output);
  }

  // Projects row shards and gathers the result back into row shards on the input layout's tiles.
  Result<std::vector<RowShardPlacement>> project_rows(std::span<const RowShardPlacement> shards,
                                                      std::uint16_t columns, ProjectionPlacement& placement) {
    const std::uint16_t inner = shards.front().columns;
    const auto views = view_a16_row_shards_as_blocks(plan.schedule, shards, inner_block_for(inner));
    if (!views) return std::unexpected(views.error());
    const auto output = project(*views, inner, columns, placement);
    if (!output) return std::unexpected(output.error());
    return gather(*output);
  }

  // The C16 blocks as row shards on the input's tiles; the blocks end.
  Result<std::vector<RowShardPlacement>> gather(std::span<const BlockPlacement> blocks) {
    auto shards =
        append_c16_blocks_to_a16_row_shards(plan.schedule, blocks, plan.input, area.base, area.limit);
    if (!shards) return std::unexpected(shards.error());
    if (auto ended = end(blocks, &BlockPlacement::tensor); !ended) return std::unexpected(ended.error());
    return shards;
  }

  Result<std::vector<RowShardPlacement>> attend(const EncoderConfig& config,
                                                std::span<const RowShardPlacement> query,
                                                std::span<const RowShardPlacement> key,
                                                std::span<const RowShardPlacement> value) {
    const attention::FlashAttentionConfig attention_config{
        .data_base = area.base,
        .data_limit = area.limit,
        .batch_size = 1,
        .sequence_length = sequence,
        .hidden_size = query.front().columns,
        .attention_heads = static_cast<std::uint16_t>(config.heads),
        .tile_count = plan.schedule.tile_count};
    const auto attention =
        attention::append_flash_attention_from_a16_qkv(plan.schedule, query, key, value, attention_config);
    if (!attention) return std::unexpected(attention.error());
    return attention::append_flash_attention_to_a16_row_shards(plan.schedule, *attention, area.base,
                                                               area.limit);
  }

  Result<std::vector<RowShardPlacement>> compose(const EncoderConfig& config) {
    const auto hidden = static_cast<std::uint16_t>(config.hidden);
    const auto feed_forward = static_cast<std::uint16_t>(config.feed_forward);

    auto norm1 = normalise(plan.input);
    if (!norm1) return std::unexpected(norm1.error());
    plan.norm1_affine = norm1->affine;
    std::vector<std::vector<RowShardPlacement>> qkv;
    for (ProjectionPlacement* placement : {&plan.query, &plan.key, &plan.value}) {
      auto projected = project_rows(norm1->output, hidden, *placement);
      if (!projected) return std::unexpected(projected.error());
      qkv.push_back(std::move(*projected));
    }
    if (auto ended = end(norm1->output, &RowShardPlacement::tensor); !ended)
      return std::unexpected(ended.error());

    const auto context = attend(config, qkv[0], qkv[1], qkv[2]);
    if (!context) return std::unexpected(context.error());
    for (const auto& shards : qkv)
      if (auto ended = end(shards, &RowShardPlacement::tensor); !ended) return std::unexpected(ended.error());

    const auto projected = project_rows(*context, hidden, plan.attention_output);
    if (!projected) return std::unexpected(projected.error());
    if (auto ended = end(*context, &RowShardPlacement::tensor); !ended) return std::unexpected(ended.error());
    // The residual sum overwrites the projection in place; the input is not read again.
    const auto residual = rowwise::append_add_f16_row_shards_in_place(plan.schedule, *projected, plan.input);
    if (!residual) return std::unexpected(residual.error());
    if (auto ended = end(plan.input, &RowShardPlacement::tensor); !ended)
      return std::unexpected(ended.error());

    auto norm2 = normalise(*residual);
    if (!norm2) return std::unexpected(norm2.error());
    plan.norm2_affine = norm2->affine;
    const auto norm2_views =
        view_a16_row_shards_as_blocks(plan.schedule, norm2->output, inner_block_for(hidden));
    if (!norm2_views) return std::unexpected(norm2_views.error());
    const auto up = project(*norm2_views, hidden, feed_forward, plan.feed_forward_up);
    if (!up) return std::unexpected(up.error());
    const auto activated =
        rowwise::append_c16_to_a16_blocks_gelu_f16(plan.schedule, *up, area.base, area.limit);
    if (!activated) return std::unexpected(activated.error());
    if (auto ended = end(*up, &BlockPlacement::tensor); !ended) return std::unexpected(ended.error());
    if (auto ended = end(norm2->output, &RowShardPlacement::tensor); !ended)
      return std::unexpected(ended.error());

    const auto down = project(*activated, feed_forward, hidden, plan.feed_forward_down);
    if (!down) return std::unexpected(down.error());
    if (auto ended = end(*activated, &BlockPlacement::tensor); !ended) return std::unexpected(ended.error());
    const auto down_rows = gather(*down);
    if (!down_rows) return std::unexpected(down_rows.error());
    const auto output = rowwise::append_add_f16_row_shards_in_place(plan.schedule, *down_rows, *residual);
    if (!output) return std::unexpected(output.error());
    if (auto ended = end(*residual, &RowShardPlacement::tensor); !ended)
      return std::unexpected(ended.error());
    return output;
  }
};

}  // namespace

std::optional<std::uint16_t> encoder_shard_rows(std::size_t sequence, std::size_t hidden) {
  const std::size_t window_rows =
      (EXCHANGE_WINDOW_LIMIT - EXCHANGE_WINDOW_BASE) / (std::max<std::size_t>(hidden, 1) * 2);
  for (std::size_t rows = std::min<std::size_t>(TARGET_SHARD_ROWS, window_rows); rows <= window_rows;
       ++rows) {
    const std::size_t shards = sequence / rows + (sequence % rows != 0 ? 1 : 0);  // no wrap near the top
    if (shards != 0 && sequence / shards >= MIN_SHARD_ROWS) return static_cast<std::uint16_t>(rows);
  }
  return std::nullopt;
}

MemoryPolicy encoder_layer_memory_policy() {
  constexpr std::array order{Yoru21MemoryRegion{Yoru21MemoryRegion::OrdinaryHigh},
                             Yoru21MemoryRegion{Yoru21MemoryRegion::OrdinaryLow}};
  // Fixed, valid arguments: the policy always builds.
  return *MemoryPolicy::yoru21(0x60000, YORU21_HIGHEST_DATA_LIMIT, order, order);
}

Result<EncoderLayerPlan> plan_encoder_layer(const EncoderConfig& config, std::uint16_t tile_count,
                                            const MemoryPolicy& memory) {
  constexpr std::size_t u16_max = std::numeric_limits<std::uint16_t>::max();
  if (config.sequence == 0 || config.hidden == 0 || config.heads == 0 || config.hidden % config.heads != 0 ||
      config.sequence > u16_max || config.hidden > u16_max || config.heads > u16_max ||
      config.feed_forward > u16_max || tile_count == 0)
    return layer_error("invalid encoder dimensions");
  if (config.hidden % BLOCK_COLUMNS != 0 || config.feed_forward == 0 ||
      config.feed_forward % BLOCK_COLUMNS != 0)
    return layer_error(
        "planned encoder layer requires hidden and feed-forward sizes that are multiples of 64");
  const std::optional<std::uint16_t> shard_rows = encoder_shard_rows(config.sequence, config.hidden);
  if (!shard_rows)
    return layer_error(
        "planned encoder layer cannot cut its rows into shards of at least 12 that fit the exchange window");
  if (auto valid = memory.validate(); !valid) return std::unexpected(valid.error());
  const auto area = std::ranges::find_if(memory.transient, [](const MemoryArena& arena) {
    return arena.base >= YORU21_INTERLEAVED_MEMORY_LIMIT;
  });
  if (area == memory.transient.end())
    return layer_error("planned encoder layer needs a transient arena above the interleaved memory element");

  EncoderLayerPlan plan;
  plan.schedule.tile_count = tile_count;
  auto input = place_input(plan.schedule, static_cast<std::uint16_t>(config.sequence),
                           static_cast<std::uint16_t>(config.hidden), *shard_rows, *area);
  if (!input) return std::unexpected(input.error());
  plan.input = std::move(*input);
  Composer composer{plan, memory, *area, static_cast<std::uint16_t>(config.sequence), *shard_rows};
  auto output = composer.compose(config);
  if (!output) return std::unexpected(output.error());
  plan.output = std::move(*output);
  return plan;
}

std::ostream& operator<<(std::ostream& out, const ProjectionPlacement& projection) {
  detail::write_list(out << "ProjectionPlacement { weights: ", projection.weights);
  return detail::write_list(out << ", bias: ", projection.bias) << " }";
}

std::ostream& operator<<(std::ostream& out, const EncoderLayerPlan& plan) {
  out << "EncoderLayerPlan { schedule: " << plan.schedule;
  detail::write_list(out << ", input: ", plan.input);
  out << ", query: " << plan.query << ", key: " << plan.key << ", value: " << plan.value
      << ", attention_output: " << plan.attention_output << ", feed_forward_up: " << plan.feed_forward_up
      << ", feed_forward_down: " << plan.feed_forward_down;
  detail::write_list(out << ", norm1_affine: ", plan.norm1_affine);
  detail::write_list(out << ", norm2_affine: ", plan.norm2_affine);
  return detail::write_list(out << ", output: ", plan.output) << " }";
}

}  // namespace yoru::compiler::layer
