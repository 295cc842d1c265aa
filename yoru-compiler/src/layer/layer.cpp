#include "yoru/compiler/layer/layer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <optional>
#include <ranges>
#include <string>
#include <unordered_set>
#include <variant>

#include "../detail.hpp"
#include "yoru/compiler/attention/compose.hpp"
#include "yoru/compiler/gemm/append.hpp"
#include "yoru/compiler/gemm/bias.hpp"
#include "yoru/compiler/gemm/stationary.hpp"
#include "yoru/compiler/layer/glue.hpp"
#include "yoru/compiler/memory.hpp"
#include "yoru/compiler/rowwise/elementwise.hpp"
#include "yoru/compiler/rowwise/layer_norm.hpp"
#include "yoru/compiler/rowwise/lifetimes.hpp"
#include "yoru/log/log.hpp"

namespace yoru::compiler::layer {
namespace {

// Bias and GeLU work on 64-column C16 blocks.
constexpr std::uint16_t BLOCK_COLUMNS = 64;
constexpr std::uint16_t TARGET_SHARD_ROWS = 16;
constexpr std::uint16_t PANEL_COLUMNS = 16;
// The first feed-forward projection's column slices are multiples of one of these: the second reads them
// in place, so the cut sets how many inner slices, and partial products, the second needs.
constexpr std::array<std::uint16_t, 4> FEED_FORWARD_CUTS{64, 128, 256, 512};
// A stationary projection may keep up to this many copies of its weights, each multiplying its share
// of the row blocks, when that is faster and the resident storage allows (`row_groups_for`).
constexpr std::uint16_t ROW_GROUPS = 16;
// The blocked GEMM needs at least this many rows in every row block.
constexpr std::uint16_t MIN_SHARD_ROWS = 12;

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
    const auto bytes = static_cast<std::uint32_t>(rowwise::row_shard_bytes(shard_rows_here, columns));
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

// The weights and bias of a stationary projection that lie in columns [first, first + width), with
// columns counted from `first`.
ProjectionPlacement columns_of(const StationaryProjection& projection, std::uint16_t first,
                               std::uint16_t width) {
  ProjectionPlacement placement;
  const auto take = [&](std::span<const BlockPlacement> blocks, std::vector<BlockPlacement>& into) {
    for (BlockPlacement block : blocks) {
      if (block.column_start < first || block.column_start >= first + width) continue;
      block.column_start = static_cast<std::uint16_t>(block.column_start - first);
      block.block_column = static_cast<std::uint16_t>(block.column_start / block.columns);
      into.push_back(block);
    }
  };
  take(projection.weights, placement.weights);
  take(projection.bias, placement.bias);
  return placement;
}

// The composition's state between steps.
struct Composer {
  Schedule& schedule;
  // The stack's input shards: every activation shard lies on their tiles with their rows.
  std::span<const RowShardPlacement> layout;
  const MemoryPolicy& memory;
  MemoryArena area;
  std::uint16_t sequence = 0;
  std::uint16_t shard_rows = 0;
  float epsilon = 0;
  WeightPlacement weights = WeightPlacement::Stationary;
  // The most copies a stationary projection may keep of its weights.
  std::uint16_t row_groups = 1;
  // Where the next stationary projection's grid starts: each starts where the last one ended, so that
  // the grids of a layer spread over the board.
  std::uint16_t next_grid_tile = 0;

  template <typename Items, typename Projection = std::identity>
  Result<void> end(Items&& items, Projection projection = {}) {
    return rowwise::end_tensor_lifetimes(schedule, std::forward<Items>(items), projection);
  }

  Result<void> end_shards(std::span<const RowShardPlacement> shards) {
    return end(shards, &RowShardPlacement::tensor);
  }

  // Normalises the shards and records the affine rows' placement.
  Result<std::vector<RowShardPlacement>> normalise(std::span<const RowShardPlacement> input,
                                                   std::vector<RowShardPlacement>& affine) {
    auto norm = rowwise::append_affine_layer_norm_f16_with_memory_policy(
        schedule, input, {area.base, area.limit, std::bit_cast<std::uint32_t>(epsilon)}, memory);
    if (!norm) return std::unexpected(norm.error());
    affine = std::move(norm->affine);
    return std::move(norm->output);
  }

  // A sublayer's input: `input` itself, or in the pre-norm form its normalisation, whose affine rows go
  // to `affine`.
  Result<std::vector<RowShardPlacement>> sublayer_input(const EncoderConfig& config,
                                                        std::span<const RowShardPlacement> input,
                                                        std::vector<RowShardPlacement>& affine) {
    if (config.norm == NormPlacement::Pre) return normalise(input, affine);
    return std::vector<RowShardPlacement>(input.begin(), input.end());
  }

  // Ends a sublayer input that normalisation made.
  Result<void> end_sublayer_input(const EncoderConfig& config, std::span<const RowShardPlacement> shards) {
    if (config.norm == NormPlacement::Pre) return end_shards(shards);
    return {};
  }

  // `sum` + `input` in place of `sum`; `input` ends.
  Result<std::vector<RowShardPlacement>> add_residual(std::span<const RowShardPlacement> sum,
                                                      std::span<const RowShardPlacement> input) {
    auto added = rowwise::append_add_f16_row_shards_in_place(schedule, sum, input);
    if (!added) return std::unexpected(added.error());
    if (auto ended = end_shards(input); !ended) return std::unexpected(ended.error());
    return added;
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
                                   .tile_count = schedule.tile_count,
                                   .data_base = area.base,
                                   .data_limit = area.limit,
                                   .data_type = GemmDataType::F16{}};
    auto gemm = append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(schedule, input, config, memory);
    if (!gemm) return std::unexpected(gemm.error());
    auto bias = append_bias_f16_c16_in_arenas(schedule, gemm->output, memory.resident);
    if (!bias) return std::unexpected(bias.error());
    placement = {std::move(gemm->right), std::move(*bias)};
    return std::move(gemm->output);
  }

  // Projects row shards, read in place as blocks, into C16 blocks.
  Result<std::vector<BlockPlacement>> project_shards(std::span<const RowShardPlacement> shards,
                                                     std::uint16_t columns, ProjectionPlacement& placement) {
    const std::uint16_t inner = shards.front().columns;
    const auto views = view_a16_row_shards_as_blocks(schedule, shards, inner_block_for(inner));
    if (!views) return std::unexpected(views.error());
    return project(*views, inner, columns, placement);
  }

  // Projects row shards and gathers the result back into row shards on the layout's tiles.
  Result<std::vector<RowShardPlacement>> project_rows(std::span<const RowShardPlacement> shards,
                                                      std::uint16_t columns, ProjectionPlacement& placement) {
    const auto output = project_shards(shards, columns, placement);
    if (!output) return std::unexpected(output.error());
    return gather(*output);
  }

  // The C16 blocks as row shards on the layout's tiles; the blocks end.
  Result<std::vector<RowShardPlacement>> gather(std::span<const BlockPlacement> blocks) {
    auto shards = append_c16_blocks_to_a16_row_shards(schedule, blocks, layout, area.base, area.limit);
    if (!shards) return std::unexpected(shards.error());
    if (auto ended = end(blocks, &BlockPlacement::tensor); !ended) return std::unexpected(ended.error());
    return shards;
  }

  attention::FlashAttentionConfig attention_config(const EncoderConfig& config) const {
    return {.data_base = area.base,
            .data_limit = area.limit,
            .batch_size = 1,
            .sequence_length = sequence,
            .hidden_size = static_cast<std::uint16_t>(config.hidden),
            .attention_heads = static_cast<std::uint16_t>(config.heads),
            .tile_count = schedule.tile_count};
  }

  Result<std::vector<RowShardPlacement>> attend(const EncoderConfig& config,
                                                std::span<const RowShardPlacement> query,
                                                std::span<const RowShardPlacement> key,
                                                std::span<const RowShardPlacement> value) {
    const auto attention =
        attention::append_flash_attention_from_a16_qkv(schedule, query, key, value, attention_config(config));
    if (!attention) return std::unexpected(attention.error());
    return attention::append_flash_attention_to_a16_row_shards(schedule, *attention, area.base, area.limit);
  }

  // The attention sublayer: projections of `input` (normalised first in the pre-norm form), attention, the
  // output projection and the residual add, which overwrites the projection in place. `input` ends.
  Result<std::vector<RowShardPlacement>> attention_sublayer(const EncoderConfig& config,
                                                            std::span<const RowShardPlacement> input,
                                                            EncoderLayerParameters& parameters) {
    const auto hidden = static_cast<std::uint16_t>(config.hidden);
    const auto attention_input = sublayer_input(config, input, parameters.norm1_affine);
    if (!attention_input) return std::unexpected(attention_input.error());
    std::vector<std::vector<RowShardPlacement>> qkv;
    for (ProjectionPlacement* placement : {&parameters.query, &parameters.key, &parameters.value}) {
      auto projected = project_rows(*attention_input, hidden, *placement);
      if (!projected) return std::unexpected(projected.error());
      qkv.push_back(std::move(*projected));
    }
    if (auto ended = end_sublayer_input(config, *attention_input); !ended)
      return std::unexpected(ended.error());

    const auto context = attend(config, qkv[0], qkv[1], qkv[2]);
    if (!context) return std::unexpected(context.error());
    for (const auto& shards : qkv)
      if (auto ended = end_shards(shards); !ended) return std::unexpected(ended.error());
    const auto projected = project_rows(*context, hidden, parameters.attention_output);
    if (!projected) return std::unexpected(projected.error());
    if (auto ended = end_shards(*context); !ended) return std::unexpected(ended.error());
    return add_residual(*projected, input);
  }

  // The feed-forward sublayer on `input` (normalised first in the pre-norm form): the projections around
  // the GeLU, the second projection gathered into shards and the residual add in place. `input` ends.
  Result<std::vector<RowShardPlacement>> feed_forward_sublayer(const EncoderConfig& config,
                                                               std::span<const RowShardPlacement> input,
                                                               EncoderLayerParameters& parameters) {
    const auto hidden = static_cast<std::uint16_t>(config.hidden);
    const auto feed_forward = static_cast<std::uint16_t>(config.feed_forward);
    const auto ffn_input = sublayer_input(config, input, parameters.norm2_affine);
    if (!ffn_input) return std::unexpected(ffn_input.error());
    const auto up = project_shards(*ffn_input, feed_forward, parameters.feed_forward_up);
    if (!up) return std::unexpected(up.error());
    const auto activated =
        rowwise::append_c16_to_a16_blocks_gelu_f16(schedule, *up, area.base, area.limit, config.gelu);
    if (!activated) return std::unexpected(activated.error());
    if (auto ended = end(*up, &BlockPlacement::tensor); !ended) return std::unexpected(ended.error());
    if (auto ended = end_sublayer_input(config, *ffn_input); !ended) return std::unexpected(ended.error());

    const auto down = project(*activated, feed_forward, hidden, parameters.feed_forward_down);
    if (!down) return std::unexpected(down.error());
    if (auto ended = end(*activated, &BlockPlacement::tensor); !ended) return std::unexpected(ended.error());
    const auto down_rows = gather(*down);
    if (!down_rows) return std::unexpected(down_rows.error());
    return add_residual(*down_rows, input);
  }

  // The grid of a stationary projection of `inner` columns in row blocks of `block_rows` cut at `cut`
  // into `columns` columns, cut at multiples of `column_multiple` within parts of `column_part` columns.
  // The grid keeps clear of the `held` tiles that hold the input when one fits on the others.
  std::optional<StationaryGrid> grid_for(std::size_t held, std::uint16_t inner, std::uint16_t columns,
                                         std::uint16_t cut, std::uint16_t column_multiple,
                                         std::uint16_t column_part = 0) const {
    const auto grid_on = [&](std::size_t tiles) {
      return stationary_projection_grid({.rows = sequence,
                                         .block_rows = shard_rows,
                                         .inner = inner,
                                         .columns = columns,
                                         .tile_count = static_cast<std::uint16_t>(tiles),
                                         .input_cut = cut,
                                         .column_multiple = column_multiple,
                                         .column_part = column_part,
                                         .row_groups = row_groups});
    };
    if (held < schedule.tile_count)
      if (auto grid = grid_on(schedule.tile_count - held)) return grid;
    return grid_on(schedule.tile_count);
  }

  // The stationary projection of A16 `input` blocks on `grid`, into `columns` columns.
  Result<StationaryProjection> project_stationary(std::span<const BlockPlacement> input,
                                                  std::uint16_t columns,
                                                  const std::optional<StationaryGrid>& grid,
                                                  std::optional<GeluForm> gelu) {
    if (!grid)
      return layer_error(
          "stationary projection finds no weight grid that fits the tiles and exchange window");
    std::uint16_t inner = 0;
    for (const BlockPlacement& block : input)
      inner = std::max<std::uint16_t>(inner, static_cast<std::uint16_t>(block.column_start + block.columns));
    const StationaryProjectionConfig config{.inner = inner,
                                            .columns = columns,
                                            .inner_slice = grid->inner_slice,
                                            .column_slice = grid->column_slice,
                                            .first_tile = next_grid_tile,
                                            .round_rows = grid->round_rows,
                                            .row_groups = grid->row_groups,
                                            .gelu = gelu,
                                            .data = area};
    auto projection = append_stationary_projection(schedule, input, config, memory);
    if (!projection) return std::unexpected(projection.error());
    next_grid_tile = static_cast<std::uint16_t>((projection->weights.back().tile + 1) % schedule.tile_count);
    return projection;
  }

  // The first feed-forward projection's grid and the second's: of the cuts in `FEED_FORWARD_CUTS` for which
  // both exist, the one the grid chooser estimates fastest for the two together.
  std::optional<std::pair<StationaryGrid, StationaryGrid>> feed_forward_grids(
      std::uint16_t hidden, std::uint16_t feed_forward) const {
    std::optional<std::pair<StationaryGrid, StationaryGrid>> best;
    const auto cycles = [](const std::pair<StationaryGrid, StationaryGrid>& grids) {
      return grids.first.estimated_cycles + grids.second.estimated_cycles;
    };
    for (const std::uint16_t cut : FEED_FORWARD_CUTS) {
      const auto up = grid_for(layout.size(), hidden, feed_forward, hidden, cut);
      if (!up) continue;
      const auto down = grid_for(0, feed_forward, hidden, up->column_slice, PANEL_COLUMNS);
      if (down && (!best || cycles({*up, *down}) < cycles(*best))) best = std::pair{*up, *down};
    }
    return best;
  }

  // Attention on the fused projection's output blocks, which end. When no block straddles two heads
  // (`by_head`), each head's queries, keys and values are gathered straight onto the tiles of the
  // attention plan that read them, so that its pack phases move nothing; otherwise they go through row
  // shards of every head first.
  Result<attention::FlashAttentionPlan> attend_projection(const EncoderConfig& config,
                                                          std::span<const BlockPlacement> qkv, bool by_head) {
    // Keys and values in shards of several row blocks cut attention's key blocks, each of which costs a
    // merge of every query block. Blocks are gathered that way one panel at a time, and attention cuts its
    // key blocks evenly, so the row blocks must group into equal shards.
    const auto groups_into = [&](std::size_t merge) {
      return merge == 1 ||
             (layout.size() % merge == 0 && std::ranges::all_of(layout, [&](const RowShardPlacement& s) {
                return s.rows == layout.front().rows;
              }));
    };
    auto blocked = attention_config(config);
    const auto end_all = [&](const std::vector<std::vector<RowShardPlacement>>& sets) -> Result<void> {
      for (const auto& shards : sets)
        if (auto ended = end_shards(shards); !ended) return ended;
      return {};
    };
    if (!by_head) {
      const std::size_t merge = groups_into(2) && qkv.front().columns == PANEL_COLUMNS ? 2 : 1;
      const auto shards =
          gather_parts(qkv, {part_layout(1, 1), part_layout(2, merge), part_layout(3, merge)});
      if (!shards) return std::unexpected(shards.error());
      auto attention = attention::append_flash_attention_from_a16_qkv(schedule, (*shards)[0], (*shards)[1],
                                                                      (*shards)[2], blocked);
      if (auto ended = end_all(*shards); !ended) return std::unexpected(ended.error());
      return attention;
    }
    // Gathered by head, keys and values take four row blocks a key block where the blocks and the
    // exchange transfers allow, else two, else one.
    blocked.query_block_rows = std::ranges::max(layout, {}, &RowShardPlacement::rows).rows;
    Result<attention::FlashAttentionPlan> planned = layer_error("attention finds no key blocking");
    for (const std::size_t merge : {4, 2, 1}) {
      if (!groups_into(merge)) continue;
      blocked.key_block_rows = static_cast<std::uint16_t>(blocked.query_block_rows * merge);
      planned = attention::plan_flash_attention(blocked);
      if (planned) break;
    }
    if (!planned) return std::unexpected(planned.error());
    // Key and value blocks shorter than a key block go one panel at a time, whose rows lie together there.
    std::vector<BlockPlacement> pieces;
    std::vector<BlockPlacement> split;
    for (const BlockPlacement& block : qkv)
      (block.column_start >= config.hidden && block.rows < planned->key_block_rows &&
               block.columns > PANEL_COLUMNS
           ? split
           : pieces)
          .push_back(block);
    const auto panels = panels_of(split);
    if (!panels) return std::unexpected(panels.error());
    pieces.insert(pieces.end(), panels->begin(), panels->end());
    const auto shards = gather_parts(pieces, head_layouts(*planned, config.heads));
    if (!shards) return std::unexpected(shards.error());
    if (auto ended = end(split, &BlockPlacement::tensor); !ended) return std::unexpected(ended.error());
    const auto heads = std::span(*shards);
    auto attention = attention::append_flash_attention_from_a16_heads(
        schedule, std::move(*planned), heads.subspan(0, config.heads),
        heads.subspan(config.heads, config.heads), heads.subspan(2 * config.heads, config.heads), blocked);
    if (auto ended = end_all(*shards); !ended) return std::unexpected(ended.error());
    return attention;
  }

  // Each A16 block named panel by panel in place, block row and column counted in the projection's output.
  Result<std::vector<BlockPlacement>> panels_of(std::span<const BlockPlacement> blocks) {
    std::vector<RowShardPlacement> shards;
    for (const BlockPlacement& block : blocks)
      shards.push_back({block.tensor, block.address, block.tile, block.row_start, block.rows, block.columns});
    auto panels = view_a16_row_shards_as_blocks(schedule, shards, PANEL_COLUMNS);
    if (!panels) return panels;
    // The view numbers a shard's panels from its column 0 and its shards as block rows.
    for (BlockPlacement& panel : *panels) {
      const BlockPlacement& block = blocks[panel.block_row];
      panel.column_start = static_cast<std::uint16_t>(panel.column_start + block.column_start);
      panel.block_row = block.block_row;
      panel.block_column = static_cast<std::uint16_t>(panel.column_start / PANEL_COLUMNS);
    }
    return panels;
  }

  // Attention's output as A16 blocks: one per task where it was computed when `by_head`, else row shards
  // of every head on the layout's tiles.
  Result<std::vector<BlockPlacement>> context_blocks(const attention::FlashAttentionPlan& attention,
                                                     bool by_head) {
    if (by_head)
      return attention::append_flash_attention_to_a16_head_blocks(schedule, attention, area.base, area.limit);
    const auto shards =
        attention::append_flash_attention_to_a16_row_shards(schedule, attention, area.base, area.limit);
    if (!shards) return std::unexpected(shards.error());
    return row_shards_as_blocks(*shards);
  }

  // The layout's shards `merge` at a time as one, on the tiles from the layout's `part`-th copy on.
  std::vector<RowShardPlacement> part_layout(std::size_t part, std::size_t merge) const {
    std::vector<RowShardPlacement> shards;
    for (std::size_t s = 0; s < layout.size(); s += merge) {
      RowShardPlacement shard = layout[s];
      shard.tile = static_cast<std::uint16_t>((shard.tile + part * layout.size()) % schedule.tile_count);
      for (std::size_t t = s + 1; t < std::min(s + merge, layout.size()); ++t)
        shard.rows = static_cast<std::uint16_t>(shard.rows + layout[t].rows);
      shards.push_back(shard);
    }
    return shards;
  }

  // Where `plan` reads each head's queries, then its keys, then its values: one layout per head and
  // source, head-wide shards on the tiles of the tasks and key blocks.
  static std::vector<std::vector<RowShardPlacement>> head_layouts(const attention::FlashAttentionPlan& plan,
                                                                  std::size_t heads) {
    std::vector<std::vector<RowShardPlacement>> layouts(3 * heads);
    for (const attention::AttentionTaskPlacement& task : plan.tasks)
      layouts[task.head].push_back(
          {{}, 0, task.tile, task.query_row_start, task.query_rows, plan.head_dimension});
    for (const attention::AttentionKeyValuePlacement& block : plan.key_values)
      for (const std::size_t source : {1, 2})
        layouts[source * heads + block.head].push_back(
            {{}, 0, block.tile, block.key_row_start, block.key_rows, plan.head_dimension});
    return layouts;
  }

  // The blocks as row shards of `layouts`, one per equal column part; the blocks end.
  Result<std::vector<std::vector<RowShardPlacement>>> gather_parts(
      std::span<const BlockPlacement> blocks, const std::vector<std::vector<RowShardPlacement>>& layouts) {
    auto shards = append_a16_blocks_to_a16_row_shards(schedule, blocks, layouts, area.base, area.limit);
    if (!shards) return std::unexpected(shards.error());
    if (auto ended = end(blocks, &BlockPlacement::tensor); !ended) return std::unexpected(ended.error());
    return shards;
  }

  // The attention sublayer with stationary weights: one projection for the queries, keys and values,
  // gathered into three sets of row shards on their own tiles, attention, and the output projection
  // gathered onto the layout's tiles for the residual add. `input` ends.
  Result<std::vector<RowShardPlacement>> stationary_attention_sublayer(
      const EncoderConfig& config, std::span<const RowShardPlacement> input,
      EncoderLayerParameters& parameters) {
    const auto hidden = static_cast<std::uint16_t>(config.hidden);
    const auto attention_input = sublayer_input(config, input, parameters.norm1_affine);
    if (!attention_input) return std::unexpected(attention_input.error());
    const auto qkv_columns = static_cast<std::uint16_t>(3 * hidden);
    // Output blocks within one head let attention take each head where it is read; on few tiles only
    // blocks as wide as a third of the columns may fit.
    const auto head = static_cast<std::uint16_t>(hidden / config.heads);
    auto grid = head % PANEL_COLUMNS == 0
                    ? grid_for(layout.size(), hidden, qkv_columns, hidden, PANEL_COLUMNS, head)
                    : std::nullopt;
    const bool by_head = grid.has_value();
    if (!by_head) grid = grid_for(layout.size(), hidden, qkv_columns, hidden, PANEL_COLUMNS, hidden);
    const auto qkv =
        project_stationary(row_shards_as_blocks(*attention_input), qkv_columns, grid, std::nullopt);
    if (!qkv) return std::unexpected(qkv.error());
    parameters.query = columns_of(*qkv, 0, hidden);
    parameters.key = columns_of(*qkv, hidden, hidden);
    parameters.value = columns_of(*qkv, static_cast<std::uint16_t>(2 * hidden), hidden);
    if (auto ended = end_sublayer_input(config, *attention_input); !ended)
      return std::unexpected(ended.error());
    const auto attention = attend_projection(config, qkv->output, by_head);
    if (!attention) return std::unexpected(attention.error());
    // Heads of whole panels reach the output projection as blocks on the tiles that computed them;
    // narrower ones are gathered into row shards first.
    const auto context = context_blocks(*attention, by_head);
    if (!context) return std::unexpected(context.error());
    const std::size_t held = by_head ? attention->tasks.size() : layout.size();
    const auto projected = project_stationary(
        *context, hidden, grid_for(held, hidden, hidden, by_head ? head : hidden, PANEL_COLUMNS),
        std::nullopt);
    if (!projected) return std::unexpected(projected.error());
    parameters.attention_output = columns_of(*projected, 0, hidden);
    if (auto ended = end(*context, &BlockPlacement::tensor); !ended) return std::unexpected(ended.error());
    const auto projected_rows = gather_parts(projected->output, {{layout.begin(), layout.end()}});
    if (!projected_rows) return std::unexpected(projected_rows.error());
    return add_residual(projected_rows->front(), input);
  }

  // The feed-forward sublayer with stationary weights: the first projection applies the GeLU in its
  // reduction and the second reads its output blocks where they are. `input` ends.
  Result<std::vector<RowShardPlacement>> stationary_feed_forward_sublayer(
      const EncoderConfig& config, std::span<const RowShardPlacement> input,
      EncoderLayerParameters& parameters) {
    const auto hidden = static_cast<std::uint16_t>(config.hidden);
    const auto feed_forward = static_cast<std::uint16_t>(config.feed_forward);
    const auto ffn_input = sublayer_input(config, input, parameters.norm2_affine);
    if (!ffn_input) return std::unexpected(ffn_input.error());
    const auto grids = feed_forward_grids(hidden, feed_forward);
    const auto up = project_stationary(row_shards_as_blocks(*ffn_input), feed_forward,
                                       grids ? std::optional(grids->first) : std::nullopt, config.gelu);
    if (!up) return std::unexpected(up.error());
    parameters.feed_forward_up = columns_of(*up, 0, feed_forward);
    if (auto ended = end_sublayer_input(config, *ffn_input); !ended) return std::unexpected(ended.error());
    const auto down = project_stationary(up->output, hidden, grids->second, std::nullopt);
    if (!down) return std::unexpected(down.error());
    parameters.feed_forward_down = columns_of(*down, 0, hidden);
    if (auto ended = end(up->output, &BlockPlacement::tensor); !ended) return std::unexpected(ended.error());
    const auto down_rows = gather_parts(down->output, {{layout.begin(), layout.end()}});
    if (!down_rows) return std::unexpected(down_rows.error());
    return add_residual(down_rows->front(), input);
  }

  // One layer on `input`, which ends; in the post-norm form each sublayer's sum is normalised and ends.
  Result<std::vector<RowShardPlacement>> compose(const EncoderConfig& config,
                                                 std::span<const RowShardPlacement> input,
                                                 EncoderLayerParameters& parameters) {
    const bool post = config.norm == NormPlacement::Post;
    const auto normalise_sum =
        [&](Result<std::vector<RowShardPlacement>> sum,
            std::vector<RowShardPlacement>& affine) -> Result<std::vector<RowShardPlacement>> {
      if (!sum || !post) return sum;
      auto norm = normalise(*sum, affine);
      if (!norm) return std::unexpected(norm.error());
      if (auto ended = end_shards(*sum); !ended) return std::unexpected(ended.error());
      return norm;
    };
    const bool stationary = weights == WeightPlacement::Stationary;
    const auto attended = normalise_sum(stationary ? stationary_attention_sublayer(config, input, parameters)
                                                   : attention_sublayer(config, input, parameters),
                                        parameters.norm1_affine);
    if (!attended) return std::unexpected(attended.error());
    return normalise_sum(stationary ? stationary_feed_forward_sublayer(config, *attended, parameters)
                                    : feed_forward_sublayer(config, *attended, parameters),
                         parameters.norm2_affine);
  }
};

// Why layer `layer` (from 0) of `count` did not fit: its number, and when an earlier layer shows what a
// layer's parameters take, the tile that falls furthest short of room for them among the arenas.
CompileError stack_error(const EncoderStackPlan& plan, std::size_t layer, std::size_t count,
                         std::span<const MemoryArena> arenas, const CompileError& error) {
  std::string message = log::concat("encoder layer ", layer + 1, " of ", count, " does not fit");
  if (!plan.layers.empty()) {
    std::unordered_set<TensorId> parameters;
    const EncoderLayerParameters& last = plan.layers.back();
    for (const ProjectionPlacement* projection : {&last.query, &last.key, &last.value, &last.attention_output,
                                                  &last.feed_forward_up, &last.feed_forward_down}) {
      for (const BlockPlacement& block : projection->weights) parameters.insert(block.tensor);
      for (const BlockPlacement& block : projection->bias) parameters.insert(block.tensor);
    }
    for (const auto* affine : {&last.norm1_affine, &last.norm2_affine})
      for (const RowShardPlacement& shard : *affine) parameters.insert(shard.tensor);
    std::uint64_t capacity = 0;
    for (const MemoryArena& arena : arenas) capacity += arena.limit - arena.base;
    std::vector<std::uint64_t> need(plan.schedule.tile_count);
    std::vector<std::uint64_t> held(plan.schedule.tile_count);
    for (const Allocation& allocation : plan.schedule.allocations) {
      if (allocation.tile >= plan.schedule.tile_count ||
          !std::holds_alternative<AllocationKind::Home>(allocation.kind.value) ||
          allocation.live_until != LIVE_TO_END)
        continue;
      held[allocation.tile] += allocation.size;
      if (parameters.contains(allocation.tensor)) need[allocation.tile] += allocation.size;
    }
    std::size_t worst = 0;
    std::int64_t worst_short = std::numeric_limits<std::int64_t>::min();
    for (std::size_t tile = 0; tile < need.size(); ++tile) {
      const auto shortfall =
          static_cast<std::int64_t>(need[tile] + held[tile]) - static_cast<std::int64_t>(capacity);
      if (shortfall > worst_short) worst_short = shortfall, worst = tile;
    }
    message += log::concat(" (a layer's parameters take ", need[worst], " bytes on tile ", worst,
                           ", which holds ", held[worst], " of ", capacity, " resident bytes already");
    message += worst_short > 0 ? log::concat(": ", worst_short, " bytes short)") : std::string(")");
  }
  message += ": ";
  return std::visit(
      detail::Overloaded{
          [&](const CompileError::Graph& e) { return CompileError::graph(message + e.message); },
          [&](const CompileError::Memory& e) { return CompileError::memory(message + e.message); },
          [&](const CompileError::Exchange&) { return CompileError::graph(message + error.to_string()); },
      },
      error.value);
}

// The most copies of a projection's weights the stack may keep: copies trade resident storage for fewer
// row blocks a tile, so every layer's weights, copied, must stay within a quarter of the resident arenas
// of all tiles, a margin for grids that overlap on some tiles.
std::uint16_t row_groups_for(const EncoderConfig& config, std::size_t layers, std::uint16_t tile_count,
                             const MemoryPolicy& memory) {
  std::uint64_t capacity = 0;
  for (const MemoryArena& arena : memory.resident) capacity += arena.limit - arena.base;
  const std::uint64_t layer_bytes = 2 * (4 * std::uint64_t{config.hidden} * config.hidden +
                                         2 * std::uint64_t{config.hidden} * config.feed_forward);
  // Divided rather than multiplied, so that no count of layers wraps the comparison.
  const std::uint64_t budget = capacity / 4 * tile_count / std::max<std::size_t>(layers, 1);
  std::uint16_t groups = ROW_GROUPS;
  while (groups > 1 && groups * layer_bytes > budget) groups /= 2;
  return groups;
}

// Validates the sizes and composes `layers` layers; a layer's failure names the layer when `name_layer`.
Result<EncoderStackPlan> compose_stack(const EncoderConfig& config, std::size_t layers,
                                       std::uint16_t tile_count, const MemoryPolicy& memory,
                                       WeightPlacement weights, bool name_layer) {
  const auto fail = [](CompileError error) { return std::unexpected(std::move(error)); };
  constexpr std::size_t u16_max = std::numeric_limits<std::uint16_t>::max();
  if (config.sequence == 0 || config.hidden == 0 || config.heads == 0 || config.hidden % config.heads != 0 ||
      config.sequence > u16_max || config.hidden > u16_max || config.heads > u16_max ||
      config.feed_forward > u16_max || tile_count == 0)
    return fail(CompileError::graph("invalid encoder dimensions"));
  if (config.hidden % BLOCK_COLUMNS != 0 || config.feed_forward == 0 ||
      config.feed_forward % BLOCK_COLUMNS != 0)
    return fail(CompileError::graph(
        "planned encoder layer requires hidden and feed-forward sizes that are multiples of 64"));
  const bool stationary = weights == WeightPlacement::Stationary;
  const std::optional<std::uint16_t> shard_rows =
      stationary ? stationary_shard_rows(config.sequence, config.hidden, config.heads, tile_count)
                 : encoder_shard_rows(config.sequence, config.hidden);
  if (stationary && !shard_rows)
    return fail(
        CompileError::graph("planned encoder layer cannot cut its rows into shards that leave attention "
                            "a tile per query block and head and fit the exchange window"));
  if (!shard_rows)
    return fail(CompileError::graph(
        "planned encoder layer cannot cut its rows into shards of at least 12 that fit the exchange window"));
  if (!rowwise::epsilon_fits_kernel(config.epsilon))
    return fail(CompileError::graph(log::concat("encoder layer norm epsilon ", config.epsilon,
                                                " is outside what the layer-norm kernel holds")));
  if (auto valid = memory.validate(); !valid) return fail(valid.error());
  const auto area = std::ranges::find_if(memory.transient, [](const MemoryArena& arena) {
    return arena.base >= YORU21_INTERLEAVED_MEMORY_LIMIT;
  });
  if (area == memory.transient.end())
    return fail(CompileError::graph(
        "planned encoder layer needs a transient arena above the interleaved memory element"));

  EncoderStackPlan plan;
  plan.schedule.tile_count = tile_count;
  auto input = place_input(plan.schedule, static_cast<std::uint16_t>(config.sequence),
                           static_cast<std::uint16_t>(config.hidden), *shard_rows, *area);
  if (!input) return fail(input.error());
  plan.input = std::move(*input);
  Composer composer{.schedule = plan.schedule,
                    .layout = plan.input,
                    .memory = memory,
                    .area = *area,
                    .sequence = static_cast<std::uint16_t>(config.sequence),
                    .shard_rows = *shard_rows,
                    .epsilon = config.epsilon,
                    .weights = weights,
                    .row_groups = row_groups_for(config, layers, tile_count, memory)};
  std::vector<RowShardPlacement> activations = plan.input;
  for (std::size_t layer = 0; layer < layers; ++layer) {
    EncoderLayerParameters parameters;
    auto output = composer.compose(config, activations, parameters);
    if (!output)
      return fail(name_layer ? stack_error(plan, layer, layers, memory.resident, output.error())
                             : output.error());
    plan.layers.push_back(std::move(parameters));
    activations = std::move(*output);
  }
  plan.output = std::move(activations);
  return plan;
}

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

std::optional<std::uint16_t> stationary_shard_rows(std::size_t sequence, std::size_t hidden,
                                                   std::size_t heads, std::uint16_t tile_count) {
  const std::size_t window_rows =
      (EXCHANGE_WINDOW_LIMIT - EXCHANGE_WINDOW_BASE) / (std::max<std::size_t>(hidden, 1) * 2);
  const std::size_t most =
      std::min<std::size_t>({window_rows, sequence, std::numeric_limits<std::uint16_t>::max()});
  for (std::size_t rows = STATIONARY_SHARD_ROWS; rows <= most; ++rows) {
    const std::size_t shards = sequence / rows + (sequence % rows != 0 ? 1 : 0);
    if (shards <= tile_count / std::max<std::size_t>(heads, 1)) return static_cast<std::uint16_t>(rows);
  }
  // A sequence shorter than the shard target is one shard.
  if (sequence < STATIONARY_SHARD_ROWS && sequence <= window_rows && heads <= tile_count)
    return static_cast<std::uint16_t>(sequence);
  return std::nullopt;
}

MemoryPolicy encoder_layer_memory_policy() {
  constexpr std::array order{Yoru21MemoryRegion{Yoru21MemoryRegion::OrdinaryHigh},
                             Yoru21MemoryRegion{Yoru21MemoryRegion::OrdinaryLow}};
  // Fixed, valid arguments: the policy always builds.
  return *MemoryPolicy::yoru21(0x60000, YORU21_HIGHEST_DATA_LIMIT, order, order);
}

Result<EncoderLayerPlan> plan_encoder_layer(const EncoderConfig& config, std::uint16_t tile_count,
                                            const MemoryPolicy& memory, WeightPlacement weights) {
  auto stack = compose_stack(config, 1, tile_count, memory, weights, false);
  if (!stack) return std::unexpected(stack.error());
  EncoderLayerParameters& layer = stack->layers.front();
  return EncoderLayerPlan{std::move(stack->schedule),       std::move(stack->input),
                          std::move(layer.query),           std::move(layer.key),
                          std::move(layer.value),           std::move(layer.attention_output),
                          std::move(layer.feed_forward_up), std::move(layer.feed_forward_down),
                          std::move(layer.norm1_affine),    std::move(layer.norm2_affine),
                          std::move(stack->output)};
}

Result<EncoderStackPlan> plan_encoder_stack(const EncoderConfig& config, std::size_t layers,
                                            std::uint16_t tile_count, const MemoryPolicy& memory,
                                            WeightPlacement weights) {
  if (layers == 0) return layer_error("encoder stack needs at least one layer");
  // One layer is no stack: it fails as the layer planner does.
  return compose_stack(config, layers, tile_count, memory, weights, layers > 1);
}

EncoderLayerParameters parameters_of(const EncoderLayerPlan& plan) {
  return {plan.query,           plan.key,
          plan.value,           plan.attention_output,
          plan.feed_forward_up, plan.feed_forward_down,
          plan.norm1_affine,    plan.norm2_affine};
}

std::ostream& operator<<(std::ostream& out, WeightPlacement weights) {
  return out << (weights == WeightPlacement::Stationary ? "stationary" : "streamed");
}

std::ostream& operator<<(std::ostream& out, const ProjectionPlacement& projection) {
  detail::write_list(out << "ProjectionPlacement { weights: ", projection.weights);
  return detail::write_list(out << ", bias: ", projection.bias) << " }";
}

std::ostream& operator<<(std::ostream& out, const EncoderLayerParameters& parameters) {
  out << "EncoderLayerParameters { query: " << parameters.query << ", key: " << parameters.key
      << ", value: " << parameters.value << ", attention_output: " << parameters.attention_output
      << ", feed_forward_up: " << parameters.feed_forward_up
      << ", feed_forward_down: " << parameters.feed_forward_down;
  detail::write_list(out << ", norm1_affine: ", parameters.norm1_affine);
  return detail::write_list(out << ", norm2_affine: ", parameters.norm2_affine) << " }";
}

std::ostream& operator<<(std::ostream& out, const EncoderStackPlan& plan) {
  out << "EncoderStackPlan { schedule: " << plan.schedule;
  detail::write_list(out << ", input: ", plan.input);
  detail::write_list(out << ", layers: ", plan.layers);
  return detail::write_list(out << ", output: ", plan.output) << " }";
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
