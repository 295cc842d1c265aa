/*
 * Splices a FlashAttentionPlan into an existing schedule and connects it to A16 row-sharded data.
 * append_planned moves the plan's buffers into SRAM the schedule leaves free and renumbers its
 * tensors after the schedule's. It then appends one pack phase pair each for queries, keys and
 * values, followed by the plan's own phases. PackPhase collects one exchange phase and one compute
 * phase, stacking each destination tile's received slices one after another in the exchange
 * window. HeadSources hides whether a head's columns come from full-width shards or from per-head
 * shards. Two further functions gather finished outputs back into full-width row shards or into
 * one block per task.
 */
#include "yoru/compiler/attention/compose.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "detail.hpp"
#include "yoru/compiler/memory.hpp"
#include "yoru/compiler/policy.hpp"
#include "yoru/exchange/error.hpp"
#include "yoru/log/log.hpp"

namespace yoru::compiler::attention {
namespace {

// Score scratch is tried in this interleaved range as well as the data range.
constexpr std::uint32_t INTERLEAVED_BASE = YORU21_INTERLEAVED_MEMORY_BASE;
constexpr std::uint32_t INTERLEAVED_LIMIT = YORU21_INTERLEAVED_MEMORY_LIMIT;
// The exchange transfer limit in bytes, at four bytes to each transfer word.
constexpr std::uint32_t TRANSFER_LIMIT = exchange::MAX_TRANSFER_WORDS * 4;
// A gathered row shard is staged whole in the exchange window.
constexpr std::uint32_t EXCHANGE_WINDOW_BYTES = EXCHANGE_WINDOW_LIMIT - EXCHANGE_WINDOW_BASE;
constexpr std::uint32_t DATA_ALIGNMENT = 8;
constexpr std::uint8_t WORKER_COUNT = 6;
// Shards are stored panel after panel, each panel 16 FP16 columns wide. One panel row is therefore
// 32 bytes, and panel p of a shard with r rows starts p × r × 32 bytes in.
constexpr std::uint32_t PANEL_COLUMNS = 16;
constexpr std::uint32_t PANEL_ROW_BYTES = PANEL_COLUMNS * 2;

std::unexpected<CompileError> graph_error(std::string message) {
  return std::unexpected(CompileError::graph(std::move(message)));
}

std::unexpected<CompileError> memory_error(std::string message) {
  return std::unexpected(CompileError::memory(std::move(message)));
}

// Rounds up to a multiple of 16, e.g. 72 becomes 80.
std::uint64_t round_up_16(std::uint64_t value) {
  return (value + 15) / 16 * 16;
}

// One more than the largest tensor id among `allocations` (1 when there are none), when `count` new ids
// fit after it.
Result<std::size_t> next_tensor_after(std::span<const Allocation> allocations, std::size_t count = 1) {
  const std::optional<std::size_t> next = detail::next_tensor_id(allocations, count);
  if (!next) return graph_error("attention tensor ID overflow");
  return *next;
}

// Calls `visit` on every tensor id the plan holds.
template <typename Visit>
void for_each_tensor(FlashAttentionPlan& plan, Visit visit) {
  // Task ids first, then key/value ids, then the ids held by the plan's schedule.
  for (AttentionTaskPlacement& task : plan.tasks)
    for (TensorId* tensor : {&task.query, &task.accumulator, &task.scores, &task.weights, &task.output})
      visit(*tensor);
  for (AttentionKeyValuePlacement& block : plan.key_values) {
    visit(block.key_tensor);
    visit(block.value_tensor);
  }
  detail::for_each_tensor_id(plan.schedule, visit);
}

// A buffer of the plan to be placed on its tile.
struct Region {
  TensorId tensor;
  std::uint16_t tile = 0;
  // Kept in 64 bits until place checks that it fits in 32.
  std::uint64_t size = 0;
};

// Rejects sizes past 32 bits before narrowing them for the allocator callback, whose address or
// error is returned as is.
Result<std::uint32_t> place(OccupiedList& occupied, std::uint64_t size, auto&& allocate_bytes) {
  if (size > std::numeric_limits<std::uint32_t>::max()) return memory_error("attention allocation overflow");
  return allocate_bytes(occupied, static_cast<std::uint32_t>(size));
}

// The single input is given twice, as the command's input pair.
KernelCommand command(std::uint16_t tile, TensorId output, TensorId input,
                      std::vector<std::uint32_t> arguments, std::string_view operation,
                      std::vector<std::size_t> shape, std::string role, Metadata metadata) {
  return {tile,
          output,
          {input, input},
          std::move(arguments),
          {std::string(operation), std::move(shape), WORKER_COUNT, std::move(role), DATA_ALIGNMENT},
          std::move(metadata)};
}

// Builds one pack phase pair; allocations go straight into the schedule, the phases at the end.
class PackPhase {
 public:
  // The exchange phase takes the next phase index and the compute phase the one after it.
  // Allocations refer to these indices as soon as they are made, so append must run once, before
  // anything else adds phases.
  PackPhase(Schedule& schedule, std::size_t& next_tensor, std::uint16_t head_dimension)
      : schedule_(schedule),
        next_tensor_(next_tensor),
        head_dimension_(head_dimension),
        exchange_phase_(schedule.phases.size()),
        compute_{OpId{exchange_phase_ + 1}, {}} {}

  // Cuts `head`, which starts at `column_start`, out of `shard` and unpacks it into `output` on
  // `destination`.
  Result<void> deliver(const RowShardPlacement& shard, std::uint16_t head, std::uint32_t column_start,
                       std::uint16_t destination, TensorId output, std::string_view operation) {
    // For example, a head starting at column 40 lies in panel 2, at offset 8.
    const std::uint32_t source_panel = column_start / PANEL_COLUMNS;
    const std::uint32_t source_offset = column_start % PANEL_COLUMNS;
    if (std::uint64_t{column_start} + head_dimension_ > shard.columns)
      return graph_error("attention head lies outside its source shard's columns");
    // Whole panels up to the head's last column; a shard whose width is not a multiple of 16 ends in a
    // narrower panel, and the slice must end with it rather than read past the shard.
    const auto source_columns = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(round_up_16(source_offset + head_dimension_),
                                shard.columns - std::uint64_t{source_panel} * PANEL_COLUMNS));
    // For example, offset 8 and head 64 take round_up(72) = 80 columns, five panels. In a shard
    // only 110 columns wide, panel 2 holds just the last 78 columns, and the slice stops there.
    // The slice is contiguous panels, so its size is columns × rows × 2.
    const std::uint64_t bytes = std::uint64_t{source_columns} * shard.rows * 2;
    if (bytes > TRANSFER_LIMIT)
      return graph_error(
          log::concat("attention source shard is ", bytes, " bytes, larger than one exchange transfer"));
    // Panels before the head's panel are skipped whole: panel × rows × 32 bytes past the shard's
    // address.
    const std::uint64_t source_address =
        shard.address + std::uint64_t{source_panel} * shard.rows * PANEL_ROW_BYTES;
    if (source_address > std::numeric_limits<std::uint32_t>::max())
      return memory_error("attention source address overflow");
    const auto size = static_cast<std::uint32_t>(bytes);

    // A tile may receive several slices in one phase (it owns several key blocks), so each gets its own
    // place in the window.
    std::uint32_t staging_address = 0;
    // A slice for the source's own tile is read in place and takes no window space.
    if (destination != shard.tile) {
      // The first slice for a tile starts at the window base, and each later one stacks right
      // after the previous one.
      std::uint32_t& staged_end = staged_ends_.try_emplace(destination, EXCHANGE_WINDOW_BASE).first->second;
      if (std::uint64_t{staged_end} + size > EXCHANGE_WINDOW_LIMIT)
        return memory_error(
            log::concat("attention slices staged on tile ", destination, " exceed the exchange window"));
      staging_address = staged_end;
      staged_end += size;
    }

    // The counter must still name a tensor after handing this one out.
    if (next_tensor_ == std::numeric_limits<std::size_t>::max())
      return graph_error("attention tensor ID overflow");
    const TensorId alias{next_tensor_++};
    std::vector<Allocation>& allocations = schedule_.allocations;
    // The alias names the slice inside the shard's home on the source tile, live through the
    // compute phase.
    allocations.push_back({alias, shard.tile, static_cast<std::uint32_t>(source_address), size,
                           exchange_phase_, compute_phase() + 1, AllocationKind::HomeAlias{shard.tensor}});
    if (destination != shard.tile) {
      exchange_.transfers.push_back({shard.tile, destination, alias, size});
      // The received copy is staged on the destination from the exchange phase to the compute
      // phase.
      allocations.push_back({alias, destination, staging_address, size, exchange_phase_, compute_phase(),
                             AllocationKind::ExchangeStaging{exchange_phase_}});
    }
    // The unpack gets the rows, the slice's column count and the head's offset inside it, and
    // writes a rows × head_dimension buffer on the destination.
    compute_.commands.push_back(
        command(destination, output, alias, {shard.rows, source_columns, source_offset}, operation,
                {shard.rows, head_dimension_}, log::concat("head-", head, "-rows-", shard.row_start),
                {{"row_start", std::to_string(shard.row_start)},
                 {"rows", std::to_string(shard.rows)},
                 {"head", std::to_string(head)}}));
    return {};
  }

  // Adds the exchange phase, then the compute phase, at the indices fixed at construction.
  void append() && {
    schedule_.phases.emplace_back(std::move(exchange_));
    schedule_.phases.emplace_back(std::move(compute_));
  }

 private:
  std::size_t compute_phase() const { return exchange_phase_ + 1; }

  Schedule& schedule_;
  std::size_t& next_tensor_;
  std::uint16_t head_dimension_;
  std::size_t exchange_phase_;
  Phase::Exchange exchange_;
  Phase::Compute compute_;
  // Per destination tile, the end of the slices staged there so far.
  std::unordered_map<std::uint16_t, std::uint32_t> staged_ends_;
};

// Returns the first shard whose start and row count both match exactly; a shard that merely covers
// the rows does not count.
const RowShardPlacement* shard_with_rows(std::span<const RowShardPlacement> shards, std::uint16_t row_start,
                                         std::uint16_t rows) {
  const auto found = std::ranges::find_if(shards, [&](const RowShardPlacement& shard) {
    return shard.row_start == row_start && shard.rows == rows;
  });
  return found == shards.end() ? nullptr : &*found;
}

// Queries, keys or values as A16 row shards: one set holding every head's columns, or one set per head
// holding that head's columns alone.
struct HeadSources {
  /// Shards of every head's columns, when `by_head` is empty.
  std::span<const RowShardPlacement> every_head;
  std::span<const std::vector<RowShardPlacement>> by_head;

  // The shard of `head` with these rows, or none.
  const RowShardPlacement* shard(std::uint16_t head, std::uint16_t row_start, std::uint16_t rows) const {
    // A head beyond the per-head sets has no shard.
    if (by_head.empty()) return shard_with_rows(every_head, row_start, rows);
    return head < by_head.size() ? shard_with_rows(by_head[head], row_start, rows) : nullptr;
  }

  // Where `head` starts in its shards.
  std::uint32_t column_start(std::uint16_t head, std::uint16_t head_dimension) const {
    // In full-width shards, head h starts at h × head_dimension, e.g. head 3 of width 64 at column
    // 192. A per-head shard holds only that head, from column 0.
    return by_head.empty() ? std::uint32_t{head} * head_dimension : 0;
  }
};

// Queries go to each task's tile; keys or values go to each key/value block's tile. A slice that
// fails returns before the phases are appended.
Result<void> append_pack_phase(Schedule& schedule, std::size_t& next_tensor, const HeadSources& source,
                               const FlashAttentionPlan& plan, AttentionPackKind kind) {
  PackPhase phase(schedule, next_tensor, plan.head_dimension);
  if (kind == AttentionPackKind::Query) {
    for (const AttentionTaskPlacement& task : plan.tasks) {
      const RowShardPlacement* shard = source.shard(task.head, task.query_row_start, task.query_rows);
      if (shard == nullptr) return graph_error("attention query shard is missing");
      if (auto delivered =
              phase.deliver(*shard, task.head, source.column_start(task.head, plan.head_dimension), task.tile,
                            task.query, "attention_pack_query_f16");
          !delivered)
        return delivered;
    }
  } else {
    const bool keys = kind == AttentionPackKind::Key;
    for (const AttentionKeyValuePlacement& block : plan.key_values) {
      const RowShardPlacement* shard = source.shard(block.head, block.key_row_start, block.key_rows);
      if (shard == nullptr) return graph_error("attention key/value shard is missing");
      if (auto delivered =
              phase.deliver(*shard, block.head, source.column_start(block.head, plan.head_dimension),
                            block.tile, keys ? block.key_tensor : block.value_tensor,
                            keys ? "attention_pack_key_f16" : "attention_pack_value_f16");
          !delivered)
        return delivered;
    }
  }
  std::move(phase).append();
  return {};
}

// Places `plan` in the schedule's free SRAM, renumbers it after the schedule's tensors, appends the pack
// phases from the sources and then the plan itself.
Result<FlashAttentionPlan> append_planned(Schedule& schedule, FlashAttentionPlan plan,
                                          const std::array<HeadSources, 3>& qkv,
                                          const FlashAttentionConfig& config) {
  // The staging check at the end covers only allocations from this index on.
  const std::size_t first_new = schedule.allocations.size();
  // Relocation runs before renumbering, because it maps addresses by the plan's own ids.
  if (auto relocated = relocate_appended_attention(schedule, plan, config.data_base, config.data_limit);
      !relocated)
    return std::unexpected(relocated.error());
  // The plan's ids are shifted to start after the schedule's largest id.
  const auto base = next_tensor_after(schedule.allocations);
  if (!base) return std::unexpected(base.error());
  if (auto remapped = remap_attention_tensors(plan, *base); !remapped)
    return std::unexpected(remapped.error());
  const auto plan_next = next_tensor_after(plan.schedule.allocations);
  if (!plan_next) return std::unexpected(plan_next.error());
  // Pack-phase ids start past both the schedule's ids and the renumbered plan's ids.
  std::size_t next_tensor = std::max(*base, *plan_next);

  // Adds query, key and value pack phases in that order. qkv is indexed by the kind's underlying
  // value, and both callers fill it in query, key, value order.
  for (const AttentionPackKind kind :
       {AttentionPackKind::Query, AttentionPackKind::Key, AttentionPackKind::Value})
    if (auto packed =
            append_pack_phase(schedule, next_tensor, qkv[static_cast<std::size_t>(kind)], plan, kind);
        !packed)
      return std::unexpected(packed.error());

  for (Allocation& allocation : plan.schedule.allocations)
    if (std::holds_alternative<AllocationKind::Home>(allocation.kind.value) && allocation.live_from == 0)
      allocation.live_from = 1;
  if (auto appended = append_child_schedule(schedule, plan.schedule); !appended)
    return std::unexpected(appended.error());
  if (auto clear = detail::check_staging_clear_of_live_data(schedule, first_new); !clear)
    return std::unexpected(std::move(clear.error()));
  return plan;
}

}  // namespace

// Builds a plan whose block sizes follow the given shards and splices it in. Only one batch is
// accepted. Query rows must total the query length and key rows the sequence length, and every
// shard must be hidden_size wide. Each key shard must also match its value shard's rows.
Result<FlashAttentionPlan> append_flash_attention_from_a16_qkv(Schedule& schedule,
                                                               std::span<const RowShardPlacement> query,
                                                               std::span<const RowShardPlacement> key,
                                                               std::span<const RowShardPlacement> value,
                                                               const FlashAttentionConfig& config) {
  const std::uint16_t query_sequence_length =
      config.query_sequence_length != 0 ? config.query_sequence_length : config.sequence_length;
  if (config.batch_size != 1 || query.empty() || key.empty() || key.size() != value.size())
    return graph_error(
        "row-sharded FlashAttention composition currently requires one batch and matching K/V shards");
  const auto total_rows = [](std::span<const RowShardPlacement> shards) {
    std::uint64_t rows = 0;
    for (const RowShardPlacement& shard : shards) rows += shard.rows;
    return rows;
  };
  const auto has_hidden_width = [&](const RowShardPlacement& shard) {
    return shard.columns == config.hidden_size;
  };
  if (total_rows(query) != query_sequence_length || total_rows(key) != config.sequence_length ||
      !std::ranges::all_of(query, has_hidden_width))
    return graph_error("row-sharded query layout does not match the attention configuration");
  for (std::size_t i = 0; i < key.size(); ++i)
    if (key[i].row_start != value[i].row_start || key[i].rows != value[i].rows || !has_hidden_width(key[i]) ||
        !has_hidden_width(value[i]))
      return graph_error("row-sharded K/V layouts do not match the attention configuration");

  FlashAttentionConfig blocked = config;
  // The largest shard sets the block size, and the plan's balanced partition must then reproduce
  // the shards exactly, or packing finds no shard. For example, query shards of 13, 13 and 12 rows
  // match blocks of 13, 13 and 12, but shards of 12, 13 and 13 do not.
  blocked.query_block_rows = std::ranges::max(query, {}, &RowShardPlacement::rows).rows;
  blocked.key_block_rows = std::ranges::max(key, {}, &RowShardPlacement::rows).rows;
  auto plan = plan_flash_attention(blocked);
  if (!plan) return std::unexpected(plan.error());
  // The sources are full-width, so each head's columns are cut from its offset within the hidden
  // dimension.
  return append_planned(schedule, std::move(*plan),
                        {HeadSources{query, {}}, HeadSources{key, {}}, HeadSources{value, {}}}, config);
}

// Splices a plan the caller built, taking each head's query, key and value from that head's own
// shards. It accepts one batch only, with one shard set per head, and every shard must be
// head_dimension wide on a tile the schedule has.
Result<FlashAttentionPlan> append_flash_attention_from_a16_heads(
    Schedule& schedule, FlashAttentionPlan plan, std::span<const std::vector<RowShardPlacement>> query,
    std::span<const std::vector<RowShardPlacement>> key,
    std::span<const std::vector<RowShardPlacement>> value, const FlashAttentionConfig& config) {
  const auto one_set_per_head = [&](std::span<const std::vector<RowShardPlacement>> sets) {
    return sets.size() == config.attention_heads &&
           std::ranges::all_of(sets, [&](const std::vector<RowShardPlacement>& shards) {
             return std::ranges::all_of(shards, [&](const RowShardPlacement& shard) {
               return shard.columns == plan.head_dimension && shard.tile < schedule.tile_count;
             });
           });
  };
  if (config.batch_size != 1 || plan.tasks.empty() || plan.head_dimension == 0 ||
      std::ranges::any_of(plan.tasks, [](const AttentionTaskPlacement& task) { return task.batch != 0; }) ||
      !one_set_per_head(query) || !one_set_per_head(key) || !one_set_per_head(value))
    return graph_error("per-head attention sources need one batch and one set of head-wide shards per head");
  return append_planned(schedule, std::move(plan),
                        {HeadSources{{}, query}, HeadSources{{}, key}, HeadSources{{}, value}}, config);
}

// Moves every buffer of the plan into SRAM that the parent leaves free through all its phases. It
// then updates the tasks, blocks and home allocations to match and drops the plan's peak figures.
Result<void> relocate_appended_attention(const Schedule& parent, FlashAttentionPlan& plan,
                                         std::uint32_t data_base, std::uint32_t data_limit) {
  if (plan.schedule.tile_count != parent.tile_count)
    return graph_error("composed schedules have different tile counts");
  const auto outside = [&](std::uint16_t tile) { return tile >= parent.tile_count; };
  if (std::ranges::any_of(plan.tasks, outside, &AttentionTaskPlacement::tile) ||
      std::ranges::any_of(plan.key_values, outside, &AttentionKeyValuePlacement::tile))
    return graph_error("attention plan uses tiles the schedule does not have");
  // The search below sees only parent storage from the interleaved region upwards.
  if (data_base < INTERLEAVED_BASE)
    return memory_error(
        log::concat("appended attention data must not start below 0x", std::hex, INTERLEAVED_BASE));

  // Parent intervals from the interleaved base up to data_limit, counted as occupied to the end of
  // the schedule.
  OccupiedByTile occupied = occupied_intervals_by_tile(
      parent.allocations, parent.tile_count, parent.phases.size(), LIVE_TO_END, INTERLEAVED_BASE, data_limit);
  std::unordered_map<TensorId, std::uint32_t> addresses;
  // Score scratch may come from the interleaved range or from the data range.
  const std::array<MemoryArena, 2> score_arenas{
      {{INTERLEAVED_BASE, INTERLEAVED_LIMIT}, {data_base, data_limit}}};
  // Scratch is placed for every task before any other buffer.
  for (const AttentionTaskPlacement& task : plan.tasks) {
    auto placed =
        place(occupied[task.tile],
              attention_scratch_bytes(task.query_rows, plan.key_block_columns, plan.padded_head_dimension),
              [&](OccupiedList& list, std::uint32_t size) {
                return allocate_from_occupied_arenas(list, size, score_arenas, DATA_ALIGNMENT,
                                                     MemoryPlacement::Low);
              });
    if (!placed) return std::unexpected(placed.error());
    addresses[task.scores] = *placed;
  }

  std::vector<Region> regions;
  regions.reserve(plan.tasks.size() * 4 + plan.key_values.size() * 2);
  for (const AttentionTaskPlacement& task : plan.tasks) {
    const std::uint64_t rows = task.query_rows;
    // The same sizes as the planner's task buffers: query, accumulator, weights and output.
    regions.push_back({task.query, task.tile, std::uint64_t{plan.padded_head_dimension} * rows * 2});
    regions.push_back({task.accumulator, task.tile, (std::uint64_t{plan.head_dimension} * 4 + 8) * rows});
    regions.push_back({task.weights, task.tile, (std::uint64_t{plan.key_block_columns} * 2 + 8) * rows});
    regions.push_back({task.output, task.tile, std::uint64_t{plan.head_dimension} * rows * 2});
  }
  for (const AttentionKeyValuePlacement& block : plan.key_values) {
    regions.push_back({block.key_tensor, block.tile, block.matrix_size});
    regions.push_back({block.value_tensor, block.tile, block.matrix_size});
  }
  // Largest first, so that small buffers fill the gaps the large ones leave.
  std::ranges::stable_sort(regions, std::greater{}, &Region::size);
  const MemoryConstraint data{data_base, data_limit, DATA_ALIGNMENT, MemoryPlacement::Low};
  for (const Region& region : regions) {
    auto placed = place(occupied[region.tile], region.size, [&](OccupiedList& list, std::uint32_t size) {
      return allocate_from_occupied(list, size, data);
    });
    if (!placed) return std::unexpected(placed.error());
    addresses[region.tensor] = *placed;
  }

  // Every tensor named here received an address above, so at() finds each one.
  for (AttentionTaskPlacement& task : plan.tasks) {
    task.query_address = addresses.at(task.query);
    task.accumulator_address = addresses.at(task.accumulator);
    task.scores_address = addresses.at(task.scores);
    task.weights_address = addresses.at(task.weights);
    task.output_address = addresses.at(task.output);
  }
  for (AttentionKeyValuePlacement& block : plan.key_values) {
    block.key_address = addresses.at(block.key_tensor);
    block.value_address = addresses.at(block.value_tensor);
  }
  // Only home records move; staging records keep their window addresses.
  for (Allocation& allocation : plan.schedule.allocations) {
    if (!std::holds_alternative<AllocationKind::Home>(allocation.kind.value)) continue;
    if (const auto found = addresses.find(allocation.tensor); found != addresses.end())
      allocation.address = found->second;
  }
  // The planner's peaks measured its own bump layout, which no longer holds.
  plan.schedule.peak_sram.clear();
  return {};
}

// Adds base to every id, after first checking that the largest id cannot overflow, so a failure
// leaves the plan untouched. For example, base 100 maps ids 0 to 9 onto 100 to 109.
Result<void> remap_attention_tensors(FlashAttentionPlan& plan, std::size_t base) {
  std::size_t largest = 0;
  for_each_tensor(plan, [&](const TensorId& tensor) { largest = std::max(largest, tensor.value); });
  if (largest > std::numeric_limits<std::size_t>::max() - base)
    return graph_error("attention tensor ID overflow");
  for_each_tensor(plan, [&](TensorId& tensor) { tensor.value += base; });
  return {};
}

// Adds a pack phase whose sources are full-width shards.
Result<void> append_attention_pack_phase(Schedule& schedule, std::size_t& next_tensor,
                                         std::span<const RowShardPlacement> source,
                                         const FlashAttentionPlan& plan, AttentionPackKind kind) {
  return append_pack_phase(schedule, next_tensor, HeadSources{source, {}}, plan, kind);
}

// Gathers outputs into full-width row shards. Tasks are grouped by query rows, group i lands on
// tile i, and each group must hold every head from 0 to head_count − 1 exactly once.
Result<std::vector<RowShardPlacement>> append_flash_attention_to_a16_row_shards(
    Schedule& schedule, const FlashAttentionPlan& plan, std::uint32_t data_base, std::uint32_t data_limit) {
  if (plan.tasks.empty() || data_base % DATA_ALIGNMENT != 0 || data_base >= data_limit)
    return graph_error("attention output gather requires tasks and an aligned SRAM arena");
  if (std::ranges::any_of(plan.tasks, [](const AttentionTaskPlacement& task) { return task.batch != 0; }))
    return graph_error("row-sharded attention output currently requires one batch");
  // The head count is one past the largest head.
  const std::uint32_t head_count = std::ranges::max(plan.tasks, {}, &AttentionTaskPlacement::head).head + 1u;
  const std::uint64_t hidden = std::uint64_t{head_count} * plan.head_dimension;
  if (hidden > std::numeric_limits<std::uint16_t>::max())
    return graph_error("attention hidden size overflow");
  const auto hidden_size = static_cast<std::uint16_t>(hidden);

  std::map<std::pair<std::uint16_t, std::uint16_t>, std::vector<const AttentionTaskPlacement*>> groups;
  for (const AttentionTaskPlacement& task : plan.tasks)
    groups[{task.query_row_start, task.query_rows}].push_back(&task);

  // One shard and one alias per task for each group.
  auto next = next_tensor_after(schedule.allocations, groups.size() + plan.tasks.size());
  if (!next) return std::unexpected(next.error());
  std::size_t next_tensor = *next;
  const std::size_t first_new = schedule.allocations.size();
  const std::size_t exchange_phase = schedule.phases.size();
  const std::size_t compute_phase = exchange_phase + 1;

  // The outputs are sent in the exchange phase, and read in place in the compute phase on the tile that
  // gathers them, so they must outlive those reads: otherwise the gathered shard could be placed over an
  // output it is still reading.
  std::unordered_map<TensorId, std::size_t> read_until;
  // Groups take tiles in map order, the same order the loop below uses.
  std::size_t group_index = 0;
  for (const auto& [rows, tasks] : groups) {
    for (const AttentionTaskPlacement* task : tasks)
      read_until[task->output] = (task->tile == group_index ? compute_phase : exchange_phase) + 1;
    ++group_index;
  }
  // Only extends a home's life, never shortens it.
  for (Allocation& allocation : schedule.allocations) {
    const auto found = read_until.find(allocation.tensor);
    if (found != read_until.end() && std::holds_alternative<AllocationKind::Home>(allocation.kind.value) &&
        allocation.live_until < found->second)
      allocation.live_until = found->second;
  }

  Phase::Exchange exchange;
  Phase::Compute compute{OpId{compute_phase}, {}};
  std::vector<RowShardPlacement> shards;
  group_index = 0;
  for (auto& [rows, group] : groups) {
    const auto [row_start, row_count] = rows;
    // Sorting by head lets coverage be checked as the sequence 0, 1, … and sets the order of the
    // unpacks.
    std::ranges::sort(group, {}, &AttentionTaskPlacement::head);
    const bool covered =
        group.size() == head_count &&
        std::ranges::equal(group, std::views::iota(0u, head_count), {}, &AttentionTaskPlacement::head);
    if (!covered) return graph_error("attention output has incomplete head coverage");
    // Tile counts fit 16 bits, so an index below the tile count is a tile number.
    if (group_index >= schedule.tile_count)
      return graph_error("attention output needs more row-shard destination tiles");
    const auto tile = static_cast<std::uint16_t>(group_index++);
    // Whole panels, up to 2^33 bytes before the check, so it is sized in 64 bits.
    const std::uint64_t shard_bytes = rowwise::row_shard_bytes(row_count, hidden_size);
    if (shard_bytes > EXCHANGE_WINDOW_BYTES)
      return graph_error(
          log::concat("attention row shard is ", shard_bytes, " bytes, larger than the exchange window"));
    const auto activation_bytes = static_cast<std::uint32_t>(shard_bytes);
    // One head's output in bytes, e.g. head 64 and 13 rows give 1664.
    const std::uint32_t head_bytes = std::uint32_t{plan.head_dimension} * row_count * 2;
    const auto free_from = [&](std::uint32_t base) {
      return find_free_region(schedule.allocations, tile, activation_bytes, compute_phase, LIVE_TO_END,
                              {base, data_limit, DATA_ALIGNMENT, MemoryPlacement::Low});
    };
    // The first try is the lowest free fit.
    auto address = free_from(data_base);
    // Heads received here are staged from the window's base and read by the phase that writes the shard,
    // so the shard keeps clear of them: when the lowest fit meets them, no fit lies below them.
    const bool receives =
        std::ranges::any_of(group, [&](const AttentionTaskPlacement* t) { return t->tile != tile; });
    // Each received head is staged at the window base plus head × head_bytes, so together the
    // heads span this many bytes.
    const std::uint32_t staged_bytes = head_count * head_bytes;
    if (address && receives &&
        ranges_intersect(*address, activation_bytes, EXCHANGE_WINDOW_BASE, staged_bytes))
      address = free_from(std::max(data_base, EXCHANGE_WINDOW_BASE + staged_bytes));
    if (!address) return std::unexpected(address.error());
    const TensorId destination{next_tensor++};
    schedule.allocations.push_back(
        {destination, tile, *address, activation_bytes, compute_phase, LIVE_TO_END, AllocationKind::Home{}});
    shards.push_back({destination, *address, tile, row_start, row_count, hidden_size});

    for (const AttentionTaskPlacement* task : group) {
      if (task->tile != tile) {
        exchange.transfers.push_back({task->tile, tile, task->output, head_bytes});
        schedule.allocations.push_back({task->output, tile, EXCHANGE_WINDOW_BASE + task->head * head_bytes,
                                        head_bytes, exchange_phase, compute_phase,
                                        AllocationKind::ExchangeStaging{exchange_phase}});
      }
      // The unpack writes one head's columns into the shard; an address-only record names the shard, as
      // large as its rows × columns, the size the unpack tells the shard's width by.
      const TensorId alias{next_tensor++};
      schedule.allocations.push_back({alias, tile, *address, std::uint32_t{hidden_size} * row_count * 2,
                                      compute_phase, compute_phase, AllocationKind::Home{}});
      // The arguments are the row count and the head's first column in the shard, e.g. head 2 of
      // width 64 starts at column 128.
      compute.commands.push_back(command(tile, alias, task->output,
                                         {row_count, std::uint32_t{task->head} * plan.head_dimension},
                                         "attention_unpack_head_f16", {row_count, plan.head_dimension},
                                         log::concat("head-", task->head, "-rows-", row_start),
                                         {{"label", "gather attention heads"},
                                          {"head", std::to_string(task->head)},
                                          {"row_start", std::to_string(row_start)},
                                          {"rows", std::to_string(row_count)}}));
    }
  }
  schedule.phases.emplace_back(std::move(exchange));
  schedule.phases.emplace_back(std::move(compute));
  if (auto clear = detail::check_staging_clear_of_live_data(schedule, first_new); !clear)
    return std::unexpected(std::move(clear.error()));
  return shards;
}

// Copies each task's output into its own head block on the task's tile, in one compute phase and
// with no exchange.
Result<std::vector<BlockPlacement>> append_flash_attention_to_a16_head_blocks(Schedule& schedule,
                                                                              const FlashAttentionPlan& plan,
                                                                              std::uint32_t data_base,
                                                                              std::uint32_t data_limit) {
  // A block's columns are taken in 16 bits and its bytes in 32.
  if (plan.tasks.empty() || plan.head_dimension == 0 || data_base % DATA_ALIGNMENT != 0 ||
      data_base >= data_limit || std::ranges::any_of(plan.tasks, [&](const AttentionTaskPlacement& task) {
        // Also rejects tasks on tiles the schedule does not have.
        return task.batch != 0 || task.tile >= schedule.tile_count ||
               std::uint64_t{task.head + 1u} * plan.head_dimension >
                   std::numeric_limits<std::uint16_t>::max() ||
               std::uint64_t{plan.head_dimension} * task.query_rows * 2 >
                   std::numeric_limits<std::uint32_t>::max();
      }))
    return graph_error("attention head blocks require one batch of tasks and an aligned SRAM arena");
  // One fresh id per task.
  auto next = next_tensor_after(schedule.allocations, plan.tasks.size());
  if (!next) return std::unexpected(next.error());
  std::size_t next_tensor = *next;
  const std::size_t phase = schedule.phases.size();
  // The unpack reads each task's output in this phase, so the output lives until it has.
  std::unordered_set<TensorId> outputs;
  for (const AttentionTaskPlacement& task : plan.tasks) outputs.insert(task.output);
  // Outputs are kept alive into this phase so that the unpack can read them.
  for (Allocation& allocation : schedule.allocations)
    if (outputs.contains(allocation.tensor) &&
        std::holds_alternative<AllocationKind::Home>(allocation.kind.value) && allocation.live_until <= phase)
      allocation.live_until = phase + 1;

  // Free space is sought among parent data live from this phase onward.
  OccupiedByTile occupied = occupied_intervals_by_tile(schedule.allocations, schedule.tile_count, phase,
                                                       LIVE_TO_END, data_base, data_limit);
  Phase::Compute compute{OpId{phase}, {}};
  std::vector<BlockPlacement> blocks;
  // Each head's query blocks so far: its tasks come in row order.
  std::unordered_map<std::uint16_t, std::uint16_t> query_blocks;
  for (const AttentionTaskPlacement& task : plan.tasks) {
    const std::uint32_t bytes = std::uint32_t{plan.head_dimension} * task.query_rows * 2;
    const auto address = allocate_from_occupied(
        occupied[task.tile], bytes, {data_base, data_limit, DATA_ALIGNMENT, MemoryPlacement::Low});
    if (!address) return std::unexpected(address.error());
    const auto column_start = static_cast<std::uint16_t>(task.head * plan.head_dimension);
    // The block index counts each head's tasks in order as 0, 1, …, and the block's columns start
    // at head × head_dimension.
    const BlockPlacement& block = blocks.emplace_back(
        TensorId{next_tensor++}, task.tile, *address, query_blocks[task.head]++, task.head,
        task.query_row_start, task.query_rows, column_start, plan.head_dimension);
    schedule.allocations.push_back(
        {block.tensor, block.tile, block.address, bytes, phase, LIVE_TO_END, AllocationKind::Home{}});
    // The block is exactly one head wide, so the unpack writes from column 0.
    compute.commands.push_back(command(task.tile, block.tensor, task.output, {task.query_rows, 0},
                                       "attention_unpack_head_f16", {task.query_rows, plan.head_dimension},
                                       log::concat("head-", task.head, "-rows-", task.query_row_start),
                                       {{"label", "attention head block"},
                                        {"head", std::to_string(task.head)},
                                        {"row_start", std::to_string(task.query_row_start)},
                                        {"rows", std::to_string(task.query_rows)}}));
  }
  schedule.phases.emplace_back(std::move(compute));
  return blocks;
}

// Values outside the three kinds print with their number.
std::ostream& operator<<(std::ostream& out, AttentionPackKind kind) {
  switch (kind) {
    case AttentionPackKind::Query:
      return out << "Query";
    case AttentionPackKind::Key:
      return out << "Key";
    case AttentionPackKind::Value:
      return out << "Value";
  }
  return out << "AttentionPackKind(" << static_cast<int>(kind) << ")";
}

}  // namespace yoru::compiler::attention
