/*
 * Appends a blocked FP16 GEMM to an existing schedule, fed by A16 input blocks. Every public entry
 * point ends in append_blocked_gemm_f16_with_a16_blocks_with_memory_policy. That function plans
 * the GEMM against the parent, shifts the plan's tensor ids past the parent's, and pushes a
 * prelude that copies each input block into the plan's matching left block. It then composes the
 * plan's schedule after that prelude. Planning picks a tile rotation that evens out resident bytes
 * and rotates the plan. It moves every left, output and right block into free space, right blocks
 * high in the resident arenas and the rest low in the transient arena. Storage the plan keeps at
 * fixed addresses is checked against what the parent still holds.
 */
#include "yoru/compiler/gemm/append.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>

#include "../detail.hpp"
#include "../memory_detail.hpp"
#include "yoru/log/log.hpp"

namespace yoru::compiler {
namespace {

// Alignment in bytes for the new address of every relocated block, resident or transient.
constexpr std::uint32_t PLACEMENT_ALIGNMENT = 32;
// Squared loads of 64-bit byte counts are summed in 128 bits.
__extension__ typedef unsigned __int128 SumOfSquares;
// Each prelude copy is split across this many workers: units / 6 per worker, with units % 6 left
// over.
constexpr std::uint8_t WORKER_COUNT = 6;

// Only Home allocations pass; alias and exchange-staging kinds are filtered or handled separately
// by the callers.
bool is_home(const Allocation& allocation) {
  return std::holds_alternative<AllocationKind::Home>(allocation.kind.value);
}

// One block whose home moves: its size, which end of which arenas it is carved from, and where it was.
struct Region {
  // The tensor whose home this block is; relocate finds the region by this id.
  TensorId tensor;
  // The tile after rotation, which indexes both occupancy lists in place_regions.
  std::uint16_t tile = 0;
  // The address the plan gave before placement, kept so aliases and homes nested inside the block
  // can be shifted by the same offset.
  std::uint32_t old_address = 0;
  // Bytes, as rows × columns × element bytes: 2 for left and output blocks, the weight element
  // width for right blocks.
  std::uint32_t size = 0;
  // Set only for right blocks, which are carved high in the resident arenas; all others go low in
  // the transient arena.
  bool resident = false;
};

// The smallest base and largest limit over both arena lists, or nothing when both are empty.
std::optional<MemoryArena> arena_span(const MemoryPolicy& memory) {
  std::optional<MemoryArena> span;
  // The first arena seeds the span and later ones only widen it. For example, resident [0x1000,
  // 0x2000) and transient [0x3000, 0x4000) give [0x1000, 0x4000), gap included, so the result
  // serves only as a clipping window.
  for (const auto* arenas : {&memory.resident, &memory.transient})
    for (const MemoryArena& arena : *arenas)
      span = span ? MemoryArena{std::min(span->base, arena.base), std::max(span->limit, arena.limit)} : arena;
  return span;
}

// Fixed leaves the plan unrotated (rotation 0). Balanced weighs every parent allocation.
// WindowBalanced weighs only those from its allocation_start index on.
std::uint16_t rotation_for(const ResidentTileAssignment& assignment, const Schedule& parent,
                           const BlockedGemmPlan& plan, const BlockedGemmConfig& config,
                           const MemoryPolicy& memory) {
  const auto balanced = [&](std::size_t allocation_start) {
    return choose_resident_tile_rotation_in_arenas(
        parent, plan.right, config.data_type.weight_element_bytes(), memory.resident, allocation_start);
  };
  return std::visit(detail::Overloaded{
                        [&](const ResidentTileAssignment::Fixed&) -> std::uint16_t { return 0; },
                        [&](const ResidentTileAssignment::Balanced&) { return balanced(0); },
                        [&](const ResidentTileAssignment::WindowBalanced& window) {
                          return balanced(window.allocation_start);
                        },
                    },
                    assignment.value);
}

// Every block of the plan, largest first; equal sizes keep the order left, output, right.
std::vector<Region> regions_of(const BlockedGemmPlan& plan, std::uint32_t weight_element_bytes) {
  std::vector<Region> regions;
  regions.reserve(plan.left.size() + plan.output.size() + plan.right.size());
  const auto add = [&](const BlockPlacement& block, std::uint32_t element_bytes, bool resident) {
    regions.push_back({block.tensor, block.tile, block.address,
                       std::uint32_t{block.rows} * block.columns * element_bytes, resident});
  };
  // Left and output blocks are FP16 at 2 bytes per element, so a 64 × 64 block is 8192 bytes; the
  // product is formed in 32 bits.
  for (const BlockPlacement& block : plan.left) add(block, 2, false);
  for (const BlockPlacement& block : plan.output) add(block, 2, false);
  for (const BlockPlacement& block : plan.right) add(block, weight_element_bytes, true);
  // Sorted by descending size, so place_regions carves the largest blocks first. The stable sort
  // keeps the push order among equal sizes.
  std::ranges::stable_sort(regions, std::greater{}, &Region::size);
  return regions;
}

// Keeps the list sorted by start but does not coalesce overlaps; an entry with an equal start goes
// before the existing one, since lower_bound returns the first start not below it.
void insert_before_first_not_below(OccupiedList& occupied, OccupiedInterval interval) {
  occupied.insert(std::ranges::lower_bound(occupied, interval.first, {}, &OccupiedInterval::first), interval);
}

// Carves every region from the occupancy its kind is placed against and records it in the other, so
// resident and transient blocks never share bytes. Returns the new address per region.
Result<std::vector<std::uint32_t>> place_regions(const std::vector<Region>& regions,
                                                 const MemoryPolicy& memory, OccupiedByTile& occupied_current,
                                                 OccupiedByTile& occupied_all) {
  std::vector<std::uint32_t> addresses;
  addresses.reserve(regions.size());
  for (const Region& region : regions) {
    // A resident region is searched against occupied_all and recorded in occupied_current; a
    // transient one is searched against occupied_current and recorded in occupied_all. Either way,
    // later regions of the other kind on that tile avoid it.
    OccupiedList& searched = (region.resident ? occupied_all : occupied_current)[region.tile];
    OccupiedList& other = (region.resident ? occupied_current : occupied_all)[region.tile];
    // Resident blocks take a high placement in memory.resident and transient blocks a low one in
    // memory.transient, both at 32-byte alignment.
    const auto address = region.resident
                             ? allocate_from_occupied_arenas(searched, region.size, memory.resident,
                                                             PLACEMENT_ALIGNMENT, MemoryPlacement::High)
                             : allocate_from_occupied_arenas(searched, region.size, memory.transient,
                                                             PLACEMENT_ALIGNMENT, MemoryPlacement::Low);
    if (!address)
      return std::unexpected(CompileError::memory(log::concat(
          "cannot place ", region.size, "-byte ", region.resident ? "resident" : "transient", " GEMM tensor ",
          region.tensor.value, " on tile ", region.tile, ": ", address.error().to_string())));
    std::uint32_t end = 0;
    // The interval end must fit in 32 bits, so a block reaching past the top of the address space
    // is an error rather than a wrapped interval.
    if (__builtin_add_overflow(*address, region.size, &end))
      return std::unexpected(CompileError::memory("appended GEMM allocation address overflow"));
    insert_before_first_not_below(other, {*address, end});
    // addresses[i] belongs to regions[i]; relocate depends on this parallel order.
    addresses.push_back(*address);
  }
  return addresses;
}

// Moves the plan's placements and allocations to the regions' new addresses.
Result<void> relocate(BlockedGemmPlan& plan, const BlockedGemmConfig& config,
                      const std::vector<Region>& regions, const std::vector<std::uint32_t>& addresses) {
  // Maps each tensor to its region index; if a tensor repeats, emplace keeps its first region.
  std::unordered_map<TensorId, std::size_t> region_of;
  region_of.reserve(regions.size());
  for (std::size_t index = 0; index < regions.size(); ++index)
    region_of.emplace(regions[index].tensor, index);
  // Per tile, the regions by old address, to find the one holding a home that is not a block itself.
  std::unordered_map<std::uint16_t, std::vector<std::size_t>> by_tile;
  for (std::size_t index = 0; index < regions.size(); ++index) by_tile[regions[index].tile].push_back(index);
  // Ascending old addresses, so the containment search below picks the lowest-starting region that
  // holds an allocation.
  for (auto& [tile, indices] : by_tile)
    std::ranges::sort(indices, {}, [&](std::size_t index) { return regions[index].old_address; });

  // regions_of made a region from every block, so at() finds each block's tensor.
  for (auto* blocks : {&plan.left, &plan.right, &plan.output})
    for (BlockPlacement& block : *blocks) block.address = addresses[region_of.at(block.tensor)];

  for (Allocation& allocation : plan.schedule.allocations) {
    // An alias keeps its offset inside its source. A source moved from 0x2000 to 0x5000 carries an
    // alias at 0x2040 to 0x5040. The source must be a region on the alias's own tile, and the
    // alias must not start before it.
    if (const auto* alias = std::get_if<AllocationKind::HomeAlias>(&allocation.kind.value)) {
      const auto owner = region_of.find(alias->source);
      if (owner == region_of.end() || regions[owner->second].tile != allocation.tile)
        return std::unexpected(CompileError::memory(
            log::concat("GEMM alias tensor ", allocation.tensor.value, " has no movable source tensor ",
                        alias->source.value, " on tile ", allocation.tile)));
      const Region& region = regions[owner->second];
      if (allocation.address < region.old_address)
        return std::unexpected(CompileError::memory("GEMM alias precedes its source allocation"));
      if (__builtin_add_overflow(addresses[owner->second], allocation.address - region.old_address,
                                 &allocation.address))
        return std::unexpected(CompileError::memory("GEMM alias relocation overflow"));
      continue;
    }
    // Non-home kinds and homes below data_base keep their addresses.
    if (!is_home(allocation) || allocation.address < config.data_base) continue;
    // A region's own home takes the region's new address directly.
    if (const auto own = region_of.find(allocation.tensor); own != region_of.end()) {
      allocation.address = addresses[own->second];
      continue;
    }
    // Any other home lying wholly inside a region's old span on its tile moves by that region's
    // displacement. A home at 0x1100 inside a region moved from 0x1000 to 0x8000 ends up at
    // 0x8100. A home that straddles or misses every region stays put.
    const auto tile_regions = by_tile.find(allocation.tile);
    if (tile_regions == by_tile.end()) continue;
    // The end is formed in 64 bits so a home near the top of the range cannot wrap and appear
    // contained.
    const std::uint64_t end = std::uint64_t{allocation.address} + allocation.size;
    const auto holder = std::ranges::find_if(tile_regions->second, [&](std::size_t index) {
      const Region& region = regions[index];
      return region.old_address <= allocation.address &&
             end <= std::uint64_t{region.old_address} + region.size;
    });
    if (holder != tile_regions->second.end())
      allocation.address = allocation.address + addresses[*holder] - regions[*holder].old_address;
  }
  return {};
}

// The first tile on which storage the plan keeps at fixed addresses (accumulators, expanded weights,
// receive buffers) shares bytes with something the parent holds from its end on. Such storage is never
// moved, so it would overwrite live data; nothing stops a caller's arenas from reaching those addresses.
std::optional<std::uint16_t> first_scratch_clash(const Schedule& parent, const BlockedGemmPlan& plan,
                                                 const std::unordered_set<TensorId>& region_tensors) {
  const auto tile_count = static_cast<std::uint16_t>(std::max(parent.tile_count, plan.schedule.tile_count));
  // Every parent allocation still held at the parent's end, over the whole 32-bit range rather
  // than clipped to the arenas, because fixed plan storage may sit anywhere.
  const OccupiedByTile held =
      occupied_intervals_by_tile(parent.allocations, tile_count, parent.phases.size(), LIVE_TO_END, 0,
                                 std::numeric_limits<std::uint32_t>::max());
  for (const Allocation& allocation : plan.schedule.allocations) {
    // Fixed means exchange staging, or a home whose tensor is not one of the movable regions.
    const bool fixed = std::holds_alternative<AllocationKind::ExchangeStaging>(allocation.kind.value) ||
                       (is_home(allocation) && !region_tensors.contains(allocation.tensor));
    // Tiles beyond the parent's occupancy hold nothing to clash with.
    if (!fixed || allocation.tile >= held.size()) continue;
    const OccupiedList& intervals = held[allocation.tile];
    // The merged intervals are disjoint and sorted: only the last one starting below the end can meet it.
    const std::uint64_t end = std::uint64_t{allocation.address} + allocation.size;
    // Example: with intervals [0,100) and [200,300), an allocation [150,250) searches for the
    // first start ≥ 250, finds none, and the previous interval [200,300) ends past 150, so it
    // clashes. An allocation [100,200) finds [200,300); the previous interval [0,100) ends at 100,
    // not past 100, so it does not clash.
    const auto after = std::ranges::lower_bound(
        intervals, end, {}, [](const OccupiedInterval& interval) { return std::uint64_t{interval.first}; });
    if (after != intervals.begin() && std::prev(after)->second > allocation.address) return allocation.tile;
  }
  return std::nullopt;
}

// The tensors of `blocks` as a set.
std::unordered_set<TensorId> tensors_of(std::span<const BlockPlacement> blocks) {
  std::unordered_set<TensorId> tensors;
  for (const BlockPlacement& block : blocks) tensors.insert(block.tensor);
  return tensors;
}

// The four coordinates an input block must share with the left block it feeds, packed for lookup.
std::uint64_t block_key(const BlockPlacement& block) {
  // Each field must be below 65536 for keys to stay distinct, since a wider value spills into its
  // neighbour's bits. Example: row_start 64, rows 64, column_start 0 and columns 64 give
  // 0x0040004000000040.
  return std::uint64_t{block.row_start} << 48 | std::uint64_t{block.rows} << 32 |
         std::uint64_t{block.column_start} << 16 | block.columns;
}

// The prelude: copies each input block into the left block of the same rows and columns, receiving it in
// the exchange window first when it lives on another tile. Pushes no phase on failure.
Result<void> append_input_placement(Schedule& schedule, std::span<const BlockPlacement> input,
                                    const BlockedGemmPlan& plan, const BlockedGemmConfig& config) {
  // The prelude's exchange phase goes at the current end of the phase list and its compute phase
  // right after; staging lives between the two.
  const std::size_t exchange_phase = schedule.phases.size();
  const std::size_t compute_phase = exchange_phase + 1;
  std::unordered_map<std::uint64_t, const BlockPlacement*> source_of;
  source_of.reserve(input.size());
  // If two input blocks share a key, try_emplace keeps the first and ignores the rest.
  for (const BlockPlacement& block : input) source_of.try_emplace(block_key(block), &block);

  std::vector<Transfer> transfers;
  std::vector<KernelCommand> commands;
  commands.reserve(plan.left.size());
  // One bump cursor per destination tile, starting at EXCHANGE_WINDOW_BASE. It is indexed by
  // destination.tile, so plan tiles must be below config.tile_count.
  std::vector<std::uint32_t> cursors(config.tile_count, EXCHANGE_WINDOW_BASE);
  for (const BlockPlacement& destination : plan.left) {
    const auto found = source_of.find(block_key(destination));
    if (found == source_of.end())
      return std::unexpected(CompileError::graph(log::concat(
          "GEMM input block (", destination.block_row, ", ", destination.block_column, ") is missing")));
    const BlockPlacement& source = *found->second;
    // The key match guarantees the source has the destination's rows and columns, so the byte
    // count holds for both at 2 bytes per element.
    const std::uint32_t bytes = std::uint32_t{destination.rows} * destination.columns * 2;
    // An input already on the destination's tile is copied directly; only cross-tile inputs get a
    // transfer and a staging allocation.
    if (source.tile != destination.tile) {
      std::uint32_t& cursor = cursors[destination.tile];
      const std::uint32_t staging_address = cursor;
      std::uint32_t end = 0;
      if (__builtin_add_overflow(cursor, bytes, &end))
        return std::unexpected(CompileError::memory("A16 staging address overflow"));
      // Each staging slot is rounded up to 32 bytes. Two 8192-byte blocks on one tile stage at
      // BASE and BASE + 8192, and a third would start at BASE + 16384 if that stays within
      // EXCHANGE_WINDOW_LIMIT.
      cursor = align_u32(end, 32);
      if (cursor > EXCHANGE_WINDOW_LIMIT)
        return std::unexpected(CompileError::memory(log::concat(
            "distributed A16 GEMM input staging exhausts tile ", destination.tile, " exchange window")));
      transfers.push_back({source.tile, destination.tile, source.tensor, bytes});
      // The staged copy is recorded under the source tensor's id on the destination tile, live
      // from the exchange phase to the compute phase.
      schedule.allocations.push_back({source.tensor, destination.tile, staging_address, bytes, exchange_phase,
                                      compute_phase, AllocationKind::ExchangeStaging{exchange_phase}});
    }
    // The copy moves 8-byte units. An 8192-byte block is 1024 units: 170 per worker with 4 left
    // over.
    const std::uint32_t units = bytes / 8;
    commands.push_back({destination.tile,
                        destination.tensor,
                        {source.tensor, source.tensor},
                        {units, units / WORKER_COUNT, units % WORKER_COUNT},
                        {"copy_u64", {units}, WORKER_COUNT, "distributed A16 GEMM input placement", 8},
                        {{"label", "place distributed GEMM input"},
                         {"row_start", std::to_string(destination.row_start)},
                         {"column_start", std::to_string(destination.column_start)}}});
  }
  // The exchange phase is pushed first and the compute phase second, matching exchange_phase and
  // compute_phase above.
  schedule.phases.emplace_back(Phase::Exchange{std::move(transfers)});
  schedule.phases.emplace_back(Phase::Compute{OpId{compute_phase}, std::move(commands)});
  return {};
}

}  // namespace

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks(Schedule& schedule,
                                                                    std::span<const BlockPlacement> input,
                                                                    const BlockedGemmConfig& config) {
  // The config's one data range serves as both the resident and the transient arena.
  const MemoryArena data{config.data_base, config.data_limit};
  return append_blocked_gemm_f16_with_a16_blocks_in_arenas(schedule, input, config, std::span(&data, 1));
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    std::span<const MemoryArena> arenas) {
  // Resident blocks go in the caller's arenas and transient ones in the config's data range; the
  // rotation is balanced over every parent allocation.
  MemoryPolicy memory;
  memory.resident.assign(arenas.begin(), arenas.end());
  memory.transient = {{config.data_base, config.data_limit}};
  memory.resident_tile_assignment = ResidentTileAssignment::Balanced{};
  return append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(schedule, input, config, memory);
}

Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    const MemoryPolicy& memory) {
  // F32 plans are refused because the prelude copies 2-byte elements.
  if (std::holds_alternative<GemmDataType::F32>(config.data_type.value))
    return std::unexpected(CompileError::graph("A16 block composition requires an FP16 GEMM"));
  // The policy is validated before any planning or change to the schedule.
  if (auto valid = memory.validate(); !valid) return std::unexpected(valid.error());
  // Index of the first allocation this call appends; the staging check at the end inspects
  // allocations from here on.
  const std::size_t first_new = schedule.allocations.size();
  // Planned against the schedule as it stands, before the prelude adds its phases and staging.
  Result<BlockedGemmPlan> plan = plan_appended_blocked_gemm_with_memory_policy(schedule, config, memory);
  if (!plan) return std::unexpected(plan.error());
  const std::optional<std::size_t> tensor_base = detail::next_tensor_id(schedule.allocations);
  if (!tensor_base) return std::unexpected(CompileError::memory("GEMM tensor ID overflow"));
  // Plan ids are shifted by the schedule's next free id so they cannot collide with existing
  // tensors.
  if (auto remapped = remap_gemm_tensors(*plan, *tensor_base); !remapped)
    return std::unexpected(remapped.error());

  // append_input_placement pushes its exchange phase at phases.size() and its compute phase one
  // after, so this is the index of the prelude's copies.
  const std::size_t compute_phase = schedule.phases.size() + 1;
  if (auto placed = append_input_placement(schedule, input, *plan, config); !placed)
    return std::unexpected(placed.error());

  // Applied on the plan's own phase numbering, before composition places its phases after the
  // prelude.
  prepare_appended_gemm_lifetimes(*plan);
  const std::unordered_set<TensorId> left_tensors = tensors_of(plan->left);
  // Marks where the composed child's allocations begin, so only those get their left start moved.
  const std::size_t allocation_base = schedule.allocations.size();
  if (auto composed = append_child_schedule(schedule, plan->schedule); !composed)
    return std::unexpected(composed.error());
  // Left homes become live from the prelude's copy phase, which writes them, rather than from the
  // start of the child.
  set_appended_gemm_left_start(std::span(schedule.allocations).subspan(allocation_base), left_tensors,
                               compute_phase);
  if (auto clear = detail::check_staging_clear_of_live_data(schedule, first_new); !clear)
    return std::unexpected(std::move(clear.error()));
  // The left blocks are only used internally; callers get the right and output placements.
  return AppendedBlockedGemm{std::move(plan->right), std::move(plan->output)};
}

Result<BlockedGemmPlan> plan_appended_blocked_gemm_with_memory_policy(const Schedule& parent,
                                                                      const BlockedGemmConfig& config,
                                                                      const MemoryPolicy& memory) {
  Result<BlockedGemmPlan> plan = plan_blocked_gemm(config);
  if (!plan) return plan;
  // The rotation must be applied before regions are built, because each region records its
  // post-rotation tile.
  const std::uint16_t rotation = rotation_for(memory.resident_tile_assignment, parent, *plan, config, memory);
  if (auto rotated = rotate_gemm_plan_tiles(*plan, rotation); !rotated)
    return std::unexpected(rotated.error());

  const std::vector<Region> regions = regions_of(*plan, config.data_type.weight_element_bytes());
  const std::optional<MemoryArena> window = arena_span(memory);
  if (!window) return std::unexpected(CompileError::memory("appended GEMM requires at least one SRAM arena"));

  // Allocations the parent still holds at its end, clipped to the arena window; transient regions
  // are carved against this list.
  OccupiedByTile occupied_current = occupied_intervals_by_tile(
      parent.allocations, parent.tile_count, parent.phases.size(), LIVE_TO_END, window->base, window->limit);
  // Resident regions are carved against the policy's occupied_all view instead.
  OccupiedByTile occupied_all = memory.occupied_all(parent, window->base, window->limit);
  // A plan wider than the parent still gets a list for each of its tiles; the composition refuses it later.
  const std::size_t tile_count = std::max<std::size_t>(parent.tile_count, config.tile_count);
  occupied_current.resize(std::max(occupied_current.size(), tile_count));
  occupied_all.resize(std::max(occupied_all.size(), tile_count));

  // Accumulators, expanded weights and evacuation chunks stay where the plan put them; nothing may land
  // there.
  const std::unordered_set<TensorId> region_tensors = [&] {
    std::unordered_set<TensorId> tensors;
    for (const Region& region : regions) tensors.insert(region.tensor);
    return tensors;
  }();
  // Fixed plan storage cannot move, so any overlap with live parent data is fatal before placement
  // starts.
  if (const auto tile = first_scratch_clash(parent, *plan, region_tensors))
    return std::unexpected(CompileError::memory(
        log::concat("appended GEMM scratch overlaps storage the schedule still holds on tile ", *tile)));
  // Fixed plan homes are blocked out in both lists, clipped to the window, so no region is carved
  // over them.
  for (const Allocation& allocation : plan->schedule.allocations) {
    if (!is_home(allocation) || region_tensors.contains(allocation.tensor)) continue;
    if (const auto clipped = detail::clip_allocation(allocation, window->base, window->limit)) {
      occupied_current[allocation.tile].push_back(*clipped);
      occupied_all[allocation.tile].push_back(*clipped);
    }
  }
  // The pushes above went to the ends of the lists; merging restores the sorted order that
  // insert_before_first_not_below keeps.
  merge_occupied_intervals(occupied_current);
  merge_occupied_intervals(occupied_all);

  const auto addresses = place_regions(regions, memory, occupied_current, occupied_all);
  if (!addresses) return std::unexpected(addresses.error());
  if (auto relocated = relocate(*plan, config, regions, *addresses); !relocated)
    return std::unexpected(relocated.error());
  return plan;
}

std::uint16_t choose_resident_tile_rotation_in_arenas(const Schedule& parent,
                                                      std::span<const BlockPlacement> child_resident,
                                                      std::uint32_t element_bytes,
                                                      std::span<const MemoryArena> arenas,
                                                      std::size_t allocation_start) {
  const std::size_t tile_count = parent.tile_count;
  // With no parent tiles there is nothing to balance, so the plan stays unrotated.
  if (tile_count == 0) return 0;
  // With no arenas the window is [0, 0), so no parent byte counts and only the child's load
  // decides.
  const std::uint32_t base = arenas.empty() ? 0 : std::ranges::min(arenas, {}, &MemoryArena::base).base;
  const std::uint32_t limit = arenas.empty() ? 0 : std::ranges::max(arenas, {}, &MemoryArena::limit).limit;
  // A start past the end gives an empty window, not an error.
  const std::span<const Allocation> window =
      std::span(parent.allocations).subspan(std::min(allocation_start, parent.allocations.size()));
  const OccupiedByTile occupied =
      occupied_intervals_by_tile(window, parent.tile_count, 0, LIVE_TO_END, base, limit);

  // Only bytes inside an arena count, so gaps between arenas weigh nothing.
  std::vector<std::uint64_t> parent_bytes(tile_count, 0);
  for (std::size_t tile = 0; tile < tile_count; ++tile)
    for (const auto& [start, end] : occupied[tile])
      for (const MemoryArena& arena : arenas) {
        const std::uint32_t low = std::max(start, arena.base);
        const std::uint32_t high = std::min(end, arena.limit);
        if (low < high) parent_bytes[tile] += high - low;
      }
  std::vector<std::uint64_t> child_bytes(tile_count, 0);
  // Child blocks on tiles at or beyond the parent's count are folded onto parent tiles modulo
  // tile_count.
  for (const BlockPlacement& block : child_resident)
    child_bytes[block.tile % tile_count] += std::uint64_t{block.rows} * block.columns * element_bytes;

  using Key = std::tuple<std::uint64_t, SumOfSquares, std::size_t>;
  // Keys compare lexicographically: lowest peak first, then the smaller sum of squares for a more
  // even spread, then the smaller rotation. The seed loses to any real candidate whose peak is
  // below the maximum.
  Key best{std::numeric_limits<std::uint64_t>::max(), 0, tile_count};
  for (std::size_t rotation = 0; rotation < tile_count; ++rotation) {
    std::uint64_t maximum = 0;
    SumOfSquares squares = 0;
    for (std::size_t tile = 0; tile < tile_count; ++tile) {
      // Rotation r moves child tile t to (t + r) mod n, as rotate_gemm_plan_tiles does, so tile T
      // receives child tile (T − r) mod n. Example: parent [100, 0] and child [50, 0]. r = 0 gives
      // loads [150, 0] with peak 150; r = 1 gives [100, 50] with peak 100, so 1 wins.
      const std::uint64_t load =
          parent_bytes[tile] + child_bytes[(tile + tile_count - rotation) % tile_count];
      maximum = std::max(maximum, load);
      squares += static_cast<SumOfSquares>(load) * load;
    }
    best = std::min(best, Key{maximum, squares, rotation});
  }
  return static_cast<std::uint16_t>(std::get<2>(best));
}

Result<void> rotate_gemm_plan_tiles(BlockedGemmPlan& plan, std::uint16_t rotation) {
  const std::uint32_t tile_count = plan.schedule.tile_count;
  // A zero rotation is a no-op, and a zero tile count would make the modulo undefined.
  if (rotation == 0 || tile_count == 0) return {};
  const auto rotated = [&](std::uint16_t tile) {
    return static_cast<std::uint16_t>((std::uint32_t{tile} + rotation) % tile_count);
  };
  // Tiles congruent modulo tile_count would land on the same key; that case is refused before any
  // field changes.
  std::map<std::uint16_t, std::uint32_t> peaks;
  for (const auto& [tile, peak] : plan.schedule.peak_sram)
    if (!peaks.emplace(rotated(tile), peak).second)
      return std::unexpected(CompileError::graph("GEMM tile rotation produced duplicate peak SRAM entries"));
  plan.schedule.peak_sram = std::move(peaks);

  // Every tile reference the plan holds moves: block placements, allocations, both ends of each
  // transfer, and each command's tile.
  for (auto* blocks : {&plan.left, &plan.right, &plan.output})
    for (BlockPlacement& block : *blocks) block.tile = rotated(block.tile);
  for (Allocation& allocation : plan.schedule.allocations) allocation.tile = rotated(allocation.tile);
  for (Phase& phase : plan.schedule.phases) {
    std::visit(detail::Overloaded{
                   [&](Phase::Exchange& exchange) {
                     for (Transfer& transfer : exchange.transfers) {
                       transfer.source_tile = rotated(transfer.source_tile);
                       transfer.destination_tile = rotated(transfer.destination_tile);
                     }
                   },
                   [&](Phase::Compute& compute) {
                     for (KernelCommand& command : compute.commands) command.tile = rotated(command.tile);
                   },
               },
               phase.value);
  }
  return {};
}

Result<void> remap_gemm_tensors(BlockedGemmPlan& plan, std::size_t base) {
  // Every id the plan names is a placement's, an allocation's or its alias source's, a transfer's or a
  // command's; all of those are checked against the largest before anything changes.
  std::size_t largest = 0;
  const auto see = [&](TensorId tensor) { largest = std::max(largest, tensor.value); };
  const auto each_tensor = [&](auto&& visit) {
    for (auto* blocks : {&plan.left, &plan.right, &plan.output})
      for (BlockPlacement& block : *blocks) visit(block.tensor);
    detail::for_each_tensor_id(plan.schedule, visit);
  };
  each_tensor([&](TensorId& tensor) { see(tensor); });
  // The check needs largest + base ≤ SIZE_MAX. For example, largest 10 with base 100 yields ids
  // 100 to 110.
  if (largest > std::numeric_limits<std::size_t>::max() - base)
    return std::unexpected(CompileError::memory("GEMM tensor ID overflow"));
  each_tensor([&](TensorId& tensor) { tensor.value += base; });
  return {};
}

void prepare_appended_gemm_lifetimes(BlockedGemmPlan& plan) {
  // The plan's phase count, one past its last phase, used as a live_until that keeps a home
  // through the plan's end.
  const std::size_t completion = plan.schedule.phases.size();
  const std::unordered_set<TensorId> left = tensors_of(plan.left);
  const std::unordered_set<TensorId> output = tensors_of(plan.output);
  for (Allocation& allocation : plan.schedule.allocations) {
    if (!is_home(allocation)) continue;
    // Left homes stay live through the end of the plan.
    if (left.contains(allocation.tensor)) allocation.live_until = completion;
    // Output homes that start at phase 0 are pushed to start at phase 1; later starts are left
    // alone.
    if (output.contains(allocation.tensor) && allocation.live_from == 0) allocation.live_from = 1;
  }
}

void set_appended_gemm_left_start(std::span<Allocation> allocations,
                                  const std::unordered_set<TensorId>& left_tensors, std::size_t live_from) {
  // Only home allocations of left tensors change; staging and alias entries for the same ids keep
  // their lifetimes.
  for (Allocation& allocation : allocations)
    if (is_home(allocation) && left_tensors.contains(allocation.tensor)) allocation.live_from = live_from;
}

std::ostream& operator<<(std::ostream& out, const AppendedBlockedGemm& appended) {
  out << "AppendedBlockedGemm { right: ";
  // Prints the right list, then the output list, using the shared list writer.
  detail::write_list(out, appended.right) << ", output: ";
  return detail::write_list(out, appended.output) << " }";
}

}  // namespace yoru::compiler
