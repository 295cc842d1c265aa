/*
 * Plans FP16 affine layer normalization over row-sharded activations by appending one exchange
 * phase and one compute phase, with their SRAM allocations, to a Schedule.
 * plan_affine_layer_norm_f16 builds a fresh schedule with one resident input shard per tile and
 * hands it to the append path. The three append entry points widen one data area into arenas, then
 * into a MemoryPolicy, and the last does the work. It puts both affine rows on one owner tile,
 * copies them to every other tile holding a shard, and gives each shard a new output tensor and
 * kernel command. Epsilon arrives as float bits and reaches the kernel in 30-fraction-bit fixed
 * point.
 */
#include "yoru/compiler/rowwise/layer_norm.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "detail.hpp"
#include "yoru/log/log.hpp"

namespace yoru::compiler::rowwise {
namespace {

// Goes into every kernel command's specialization key.
constexpr std::uint8_t WORKER_COUNT = 6;
// Required of shard addresses and data_base, and used as the alignment for every allocation and
// specialization made here.
constexpr std::uint32_t ALIGNMENT = 8;
// The kernel takes epsilon with 30 fraction bits and needs it in [1, 0x100000) of those units.
constexpr std::uint32_t EPSILON_Q30_LIMIT = 0x100000;

// One message covers every rejection by compatible_input, whichever rule failed.
const char* const APPEND_MESSAGE =
    "appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon";

// Clamps to the largest 32-bit value instead of wrapping, so an oversized request stays oversized.
std::uint32_t saturated_u32(std::uint64_t value) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

// Bytes of `rows` FP16 rows of `columns` values; beyond 32 bits no arena can hold them, so the size
// saturates and the allocator reports the shortage.
std::uint32_t shard_bytes(std::uint16_t rows, std::uint16_t columns) {
  return saturated_u32(row_shard_bytes(rows, columns));
}

// The first shard's column count sets the rule for all shards: nonzero, a multiple of 16, and
// shared by every shard. Each shard must also sit on an existing tile at an 8-byte-aligned
// address, and data_base must be aligned and below data_limit. Row counts are not checked here.
bool compatible_input(std::span<const RowShardPlacement> input, std::uint16_t tile_count,
                      const AppendAffineLayerNormConfig& config) {
  if (input.empty()) return false;
  const std::uint16_t columns = input.front().columns;
  if (columns == 0 || columns % 16 != 0) return false;
  const bool shards_fit = std::ranges::all_of(input, [&](const RowShardPlacement& shard) {
    return shard.columns == columns && shard.tile < tile_count && shard.address % ALIGNMENT == 0;
  });
  // The epsilon is checked here, so epsilon_q30 later always yields a value the kernel accepts.
  return shards_fit && config.data_base % ALIGNMENT == 0 && config.data_base < config.data_limit &&
         epsilon_fits_kernel(std::bit_cast<float>(config.epsilon_bits));
}

// The shard whose tile holds the fewest resident bytes live before the compute phase, then the lowest
// tile, then the first in input order.
RowShardPlacement choose_owner(const Schedule& schedule, std::span<const RowShardPlacement> input,
                               std::span<const MemoryArena> resident, std::size_t compute_phase) {
  // Indexed by tile; compatible_input has already kept every shard's tile below tile_count, so the
  // lookup at the end stays in bounds.
  std::vector<std::uint64_t> pressure(schedule.tile_count, 0);
  for (const Allocation& a : schedule.allocations) {
    const bool in_resident = std::ranges::any_of(resident, [&](const MemoryArena& arena) {
      return arena.base <= a.address && a.address < arena.limit;
    });
    // Counts an allocation only if its tile exists, it starts before the compute phase, its
    // live_until is at least 1, and its start address falls in a resident arena. Example: 4096
    // bytes counted on tile 0 and 1024 on tile 1 make a shard on tile 1 the owner.
    if (a.tile < pressure.size() && a.live_from < compute_phase && a.live_until >= 1 && in_resident)
      pressure[a.tile] += a.size;
  }
  // Input is nonempty because compatible_input ran first. The (pressure, tile) pair breaks ties by
  // tile, and std::ranges::min keeps the first of equal shards.
  return std::ranges::min(input, {}, [&](const RowShardPlacement& shard) {
    return std::pair{pressure[shard.tile], shard.tile};
  });
}

// Only the first affine row is named as an input. On the owner the second row sits directly after
// it, and on a receiving tile both are staged back to back, so on every tile running the command
// row 1 follows row 0.
KernelCommand normalize_command(const RowShardPlacement& shard, TensorId affine_row0, TensorId output,
                                std::uint32_t epsilon) {
  return {shard.tile,
          output,
          {shard.tensor, affine_row0},
          {shard.rows, shard.columns, epsilon},
          {"layer_norm_affine_f16", {shard.rows, shard.columns}, WORKER_COUNT, "normalize", ALIGNMENT},
          {{"row_start", std::to_string(shard.row_start)},
           {"rows", std::to_string(shard.rows)},
           {"columns", std::to_string(shard.columns)}}};
}

}  // namespace

// Infinity fails isfinite even though epsilon_q30 saturates it. A zero result rejects zero,
// negatives, NaN and values under half a unit. Example: 1e-5 × 2^30 ≈ 10737.4 rounds to 10737,
// which lies inside [1, 0x100000).
bool epsilon_fits_kernel(float epsilon) {
  const std::uint32_t q30 = epsilon_q30(std::bit_cast<std::uint32_t>(epsilon));
  return std::isfinite(epsilon) && q30 != 0 && q30 < EPSILON_Q30_LIMIT;
}

std::uint32_t epsilon_q30(std::uint32_t epsilon_bits) {
  // Multiplying a float by 2^30 in double is exact, so the only rounding is the std::round below.
  const double scaled = static_cast<double>(std::bit_cast<float>(epsilon_bits)) * 1073741824.0;
  // NaN fails both comparisons and lands on 0 with the negatives.
  if (!(scaled > 0.0)) return 0;
  // Saturating here also keeps the cast below within uint32 range, since the unsigned cast of a
  // larger double is undefined; infinity lands here too.
  if (scaled >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::round(scaled));
}

// The SRAM range and alignment checks run before any sharding arithmetic; the append path repeats
// some of them for callers that bypass this function.
Result<AffineLayerNormPlan> plan_affine_layer_norm_f16(const AffineLayerNormConfig& config) {
  if (config.rows == 0 || config.columns == 0 || config.columns % 16 != 0 ||
      config.row_block_dimension == 0 || config.tile_count == 0 || config.data_base >= config.data_limit ||
      config.data_base % ALIGNMENT != 0)
    return std::unexpected(
        CompileError::graph("FP16 affine layer norm requires nonzero dimensions, columns divisible by 16, "
                            "tiles, and aligned SRAM"));
  // Ceiling division. Example: 100 rows in blocks of 32 give 4 shards of 32, 32, 32 and 4 rows.
  const std::size_t shard_count = (config.rows + config.row_block_dimension - 1) / config.row_block_dimension;
  // Shard s is placed on tile s, so one tile per shard is required.
  if (config.tile_count < shard_count)
    return std::unexpected(CompileError::graph(log::concat("FP16 affine layer norm needs ", shard_count,
                                                           " tiles for its row shards but only ",
                                                           config.tile_count, " are available")));

  AffineLayerNormPlan plan;
  plan.schedule.tile_count = config.tile_count;
  for (std::size_t s = 0; s < shard_count; ++s) {
    const auto tile = static_cast<std::uint16_t>(s);
    // s × block is below the row count for every s in range, so row_start never exceeds the last
    // row.
    const auto row_start = static_cast<std::uint16_t>(s * config.row_block_dimension);
    // Only the last shard can be shorter than the block.
    const auto rows = std::min<std::uint16_t>(config.row_block_dimension, config.rows - row_start);
    // Every shard sits at data_base on its own tile, so each is checked against the data area on
    // its own.
    const std::uint64_t activation_bytes = row_shard_bytes(rows, config.columns);
    if (config.data_base + activation_bytes > config.data_limit)
      return std::unexpected(CompileError::memory(
          log::concat("FP16 affine layer norm shard ", s, " exceeds 0x", std::hex, config.data_limit)));
    // Input tensor IDs equal shard indices, starting from 0 in the fresh schedule.
    plan.input.push_back({TensorId{s}, config.data_base, tile, row_start, rows, config.columns});
    plan.schedule.allocations.push_back({TensorId{s}, tile, config.data_base,
                                         static_cast<std::uint32_t>(activation_bytes), 0, LIVE_TO_END,
                                         AllocationKind::Home{}});
  }

  // The same data area serves both as the resident arena for the affine rows and as the transient
  // arena for the outputs.
  auto appended = append_affine_layer_norm_f16(plan.schedule, plan.input,
                                               {config.data_base, config.data_limit, config.epsilon_bits});
  if (!appended) return std::unexpected(std::move(appended.error()));
  plan.affine = std::move(appended->affine);
  plan.output = std::move(appended->output);
  return plan;
}

// data_area lives until the call returns, which covers the one-element span built from it.
Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16(Schedule& schedule,
                                                             std::span<const RowShardPlacement> input,
                                                             const AppendAffineLayerNormConfig& config) {
  const MemoryArena data_area{config.data_base, config.data_limit};
  return append_affine_layer_norm_f16_in_arenas(schedule, input, config, std::span(&data_area, 1));
}

Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_in_arenas(
    Schedule& schedule, std::span<const RowShardPlacement> input, const AppendAffineLayerNormConfig& config,
    std::span<const MemoryArena> affine_arenas) {
  MemoryPolicy memory;
  memory.resident.assign(affine_arenas.begin(), affine_arenas.end());
  memory.transient = {{config.data_base, config.data_limit}};
  // Balanced is set unconditionally here; the owner choice below does its own balancing by
  // pressure.
  memory.resident_tile_assignment = ResidentTileAssignment::Balanced{};
  return append_affine_layer_norm_f16_with_memory_policy(schedule, input, config, memory);
}

Result<AppendedAffineLayerNorm> append_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> input, const AppendAffineLayerNormConfig& config,
    const MemoryPolicy& memory) {
  // The policy is validated before the input, so a bad policy is reported even when the shards are
  // also wrong.
  if (auto valid = memory.validate(); !valid) return std::unexpected(std::move(valid.error()));
  if (!compatible_input(input, schedule.tile_count, config))
    return std::unexpected(CompileError::graph(APPEND_MESSAGE));

  // compatible_input has already confirmed that this lies in [1, 0x100000).
  const std::uint32_t epsilon = epsilon_q30(config.epsilon_bits);
  const std::uint16_t columns = input.front().columns;
  const std::uint32_t affine_row_bytes = std::uint32_t{columns} * 2;
  // Two bytes per FP16 value and two rows. Example: 768 columns give 1536-byte rows and 3072 bytes
  // in total.
  const std::uint32_t affine_bytes = affine_row_bytes * 2;
  // Two affine rows, then one output per shard.
  const std::optional<std::size_t> first_tensor =
      detail::next_tensor_id(schedule.allocations, 2 + input.size());
  if (!first_tensor)
    return std::unexpected(CompileError::graph("appended FP16 affine layer norm tensor ID overflow"));
  std::size_t next_tensor = *first_tensor;
  // Both indices are the positions the two phases take when pushed at the end, exchange first and
  // then compute.
  const std::size_t exchange_phase = schedule.phases.size();
  const std::size_t compute_phase = exchange_phase + 1;

  const RowShardPlacement owner = choose_owner(schedule, input, memory.resident, compute_phase);
  // Every other tile receives both affine rows back to back at the exchange-window base; rows too wide
  // for the window would spill past it into whatever lies above.
  const bool broadcasts =
      std::ranges::any_of(input, [&](const RowShardPlacement& shard) { return shard.tile != owner.tile; });
  // When every shard is on the owner's tile, nothing is copied and the window is not checked.
  if (broadcasts) {
    if (EXCHANGE_WINDOW_BASE + affine_bytes > EXCHANGE_WINDOW_LIMIT)
      return std::unexpected(CompileError::graph(log::concat(
          "appended FP16 affine layer norm rows of ", columns, " columns exceed the exchange window")));
    // The staging address is fixed, so it must be free on every receiving tile until the norm has read it.
    const OccupiedByTile window = occupied_intervals_by_tile(
        schedule.allocations, schedule.tile_count, exchange_phase, compute_phase + 1, EXCHANGE_WINDOW_BASE,
        EXCHANGE_WINDOW_BASE + affine_bytes);
    // The owner reads its own resident rows, so only receiving tiles need a free window.
    const auto blocked = std::ranges::find_if(input, [&](const RowShardPlacement& shard) {
      return shard.tile != owner.tile && !window[shard.tile].empty();
    });
    if (blocked != input.end())
      return std::unexpected(CompileError::memory(
          log::concat("appended FP16 affine layer norm cannot stage its affine rows over live data on tile ",
                      blocked->tile)));
  }

  // Placed high in the resident arenas and live from phase 0 to the end, so the rows collide with
  // nothing at any phase.
  const auto affine_address =
      find_free_region_in_arenas(schedule.allocations, owner.tile, affine_bytes, 0, LIVE_TO_END,
                                 memory.resident, ALIGNMENT, MemoryPlacement::High);
  if (!affine_address) return std::unexpected(affine_address.error());

  AppendedAffineLayerNorm appended;
  for (std::uint16_t r = 0; r < 2; ++r) {
    const TensorId tensor{next_tensor++};
    // Row 1 directly follows row 0, the layout the kernel command relies on.
    const std::uint32_t address = *affine_address + r * affine_row_bytes;
    appended.affine.push_back({tensor, address, owner.tile, r, 1, columns});
    schedule.allocations.push_back(
        {tensor, owner.tile, address, affine_row_bytes, 0, LIVE_TO_END, AllocationKind::Home{}});
  }
  const TensorId affine_row0 = appended.affine[0].tensor;

  std::vector<Transfer> transfers;
  // At most one pair of transfers per receiving tile, and at most input.size() − 1 tiles receive.
  // input is nonempty, so the subtraction cannot wrap.
  transfers.reserve(2 * (input.size() - 1));
  std::vector<KernelCommand> commands;
  appended.output.reserve(input.size());
  // A tile holding several shards receives the rows once; all its shards read that one copy.
  std::vector<bool> received(schedule.tile_count, false);
  received[owner.tile] = true;

  // The occupancy query below is bounded by the lowest base and highest limit over all transient
  // arenas.
  const std::uint32_t transient_base = std::ranges::min(memory.transient, {}, &MemoryArena::base).base;
  const std::uint32_t transient_limit = std::ranges::max(memory.transient, {}, &MemoryArena::limit).limit;
  // Only allocations live from the compute phase onward count, so outputs may reuse bytes freed
  // before it.
  OccupiedByTile output_occupied = occupied_intervals_by_tile(
      schedule.allocations, schedule.tile_count, compute_phase, LIVE_TO_END, transient_base, transient_limit);
  // The norm reads the staged rows while writing its output, so where the transient arenas reach into
  // the exchange window, a receiving tile's output must keep clear of them.
  const std::uint32_t staged_first = std::max(EXCHANGE_WINDOW_BASE, transient_base);
  // Example: transient arenas reaching 0x8000 and a window at 0x7000 with 3072 affine bytes give
  // [0x7000, 0x7C00), which is then blocked for outputs on receiving tiles.
  const std::uint32_t staged_end = std::min(EXCHANGE_WINDOW_BASE + affine_bytes, transient_limit);
  if (staged_first < staged_end) {
    for (const RowShardPlacement& shard : input)
      if (shard.tile != owner.tile) output_occupied[shard.tile].emplace_back(staged_first, staged_end);
    // Merged after all receiving tiles get the staged range, so each tile's intervals stay sorted
    // and disjoint for the allocator.
    merge_occupied_intervals(output_occupied);
  }

  for (const RowShardPlacement& shard : input) {
    const std::uint32_t activation_bytes = shard_bytes(shard.rows, columns);
    const TensorId output{next_tensor++};
    const auto output_address = allocate_from_occupied_arenas(
        output_occupied[shard.tile], activation_bytes, memory.transient, ALIGNMENT, MemoryPlacement::Low);
    if (!output_address) return std::unexpected(output_address.error());

    // The transfers are made while the first shard on a tile is handled, and later shards on that
    // tile skip them.
    if (!received[shard.tile]) {
      received[shard.tile] = true;
      for (std::uint32_t r = 0; r < 2; ++r) {
        const RowShardPlacement& row = appended.affine[r];
        transfers.push_back({owner.tile, shard.tile, row.tensor, affine_row_bytes});
        // Each staged copy keeps the source row's tensor ID and is tagged with the exchange phase,
        // the phase that renumbering shifts when schedules are joined.
        schedule.allocations.push_back({row.tensor, shard.tile, EXCHANGE_WINDOW_BASE + r * affine_row_bytes,
                                        affine_row_bytes, exchange_phase, compute_phase,
                                        AllocationKind::ExchangeStaging{exchange_phase}});
      }
    }

    appended.output.push_back(
        {output, *output_address, shard.tile, shard.row_start, shard.rows, shard.columns});
    // The output is live from the compute phase to the end and keeps the shard's rows and columns.
    schedule.allocations.push_back({output, shard.tile, *output_address, activation_bytes, compute_phase,
                                    LIVE_TO_END, AllocationKind::Home{}});
    commands.push_back(normalize_command(shard, affine_row0, output, epsilon));
  }

  // An exchange phase is pushed even with no transfers, so the compute phase index computed above
  // stays correct.
  schedule.phases.push_back(Phase::Exchange{std::move(transfers)});
  // The op ID equals the compute phase's index in the schedule.
  schedule.phases.push_back(Phase::Compute{OpId{compute_phase}, std::move(commands)});
  return appended;
}

std::ostream& operator<<(std::ostream& out, const AffineLayerNormConfig& c) {
  return out << "AffineLayerNormConfig { data_base: " << c.data_base << ", data_limit: " << c.data_limit
             << ", epsilon_bits: " << c.epsilon_bits << ", rows: " << c.rows << ", columns: " << c.columns
             << ", row_block_dimension: " << c.row_block_dimension << ", tile_count: " << c.tile_count
             << " }";
}

// Field order matches the plan: schedule, then input, affine and output lists.
std::ostream& operator<<(std::ostream& out, const AffineLayerNormPlan& plan) {
  out << "AffineLayerNormPlan { schedule: " << plan.schedule << ", input: ";
  detail::write_list(out, plan.input) << ", affine: ";
  detail::write_list(out, plan.affine) << ", output: ";
  return detail::write_list(out, plan.output) << " }";
}

std::ostream& operator<<(std::ostream& out, const AppendAffineLayerNormConfig& c) {
  return out << "AppendAffineLayerNormConfig { data_base: " << c.data_base << ", data_limit: " << c.data_limit
             << ", epsilon_bits: " << c.epsilon_bits << " }";
}

std::ostream& operator<<(std::ostream& out, const AppendedAffineLayerNorm& appended) {
  out << "AppendedAffineLayerNorm { affine: ";
  detail::write_list(out, appended.affine) << ", output: ";
  return detail::write_list(out, appended.output) << " }";
}

}  // namespace yoru::compiler::rowwise
