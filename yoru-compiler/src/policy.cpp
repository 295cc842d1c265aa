/*
 * Builds tile-memory policies for YORU21 by turning ordered region lists into address arenas, and
 * keeps a cache of the per-tile byte ranges a schedule's allocations occupy. MemoryPolicy::yoru21
 * checks the SRAM bounds and region lists, maps the resident and transient orders to arenas, and
 * validates them. occupied_all holds one cached result under a mutex, keyed by the schedule's
 * address, tile count and bounds. A repeated call folds in only the allocations added since the
 * previous call and re-merges only the tiles they touched. The remaining functions print these
 * types.
 */
#include "yoru/compiler/policy.hpp"

#include <algorithm>
#include <cstdint>
#include <ranges>

#include "detail.hpp"
#include "memory_detail.hpp"

namespace yoru::compiler {
namespace {

std::vector<MemoryArena> region_arenas(std::span<const Yoru21MemoryRegion> order,
                                       std::uint32_t ordinary_low_base, std::uint32_t data_limit) {
  std::vector<MemoryArena> arenas;
  // Arena order follows the region order given, one arena per region.
  std::ranges::transform(order, std::back_inserter(arenas), [&](Yoru21MemoryRegion region) {
    return region.arena(ordinary_low_base, data_limit);
  });
  return arenas;
}

bool valid_arenas(const std::vector<MemoryArena>& arenas) {
  // An empty list, or any arena whose base is not below its limit, fails.
  return !arenas.empty() &&
         std::ranges::all_of(arenas, [](const MemoryArena& arena) { return arena.base < arena.limit; });
}

std::ostream& write_occupied(std::ostream& out, const OccupiedList& list) {
  return detail::write_joined(out, '[', list, ']', [](std::ostream& o, const OccupiedInterval& interval) {
    o << '(' << interval.first << ", " << interval.second << ')';
  });
}

}  // namespace

// OrdinaryLow runs from the caller's base up to the interleaved base, Interleaved spans the fixed
// interleaved range, and OrdinaryHigh runs from the interleaved limit to data_limit.
MemoryArena Yoru21MemoryRegion::arena(std::uint32_t ordinary_low_base, std::uint32_t data_limit) const {
  switch (kind) {
    case OrdinaryLow:
      return {ordinary_low_base, YORU21_INTERLEAVED_MEMORY_BASE};
    case Interleaved:
      return {YORU21_INTERLEAVED_MEMORY_BASE, YORU21_INTERLEAVED_MEMORY_LIMIT};
    case OrdinaryHigh:
      return {YORU21_INTERLEAVED_MEMORY_LIMIT, data_limit};
  }
  // A value cast from outside the enumeration names no element: an empty arena, which validation rejects.
  return {};
}

// Each region must appear exactly once, and an empty list fails. Counting every region against the
// whole list costs quadratic time, which is small for three kinds.
bool unique_yoru21_regions(std::span<const Yoru21MemoryRegion> regions) {
  return !regions.empty() && std::ranges::all_of(regions, [&](Yoru21MemoryRegion region) {
    return std::ranges::count(regions, region) == 1;
  });
}

AllocationOccupancyCache::AllocationOccupancyCache() : shared_(std::make_shared<Shared>()) {}

// The cached value is copied out while the lock is held.
std::optional<CachedAllocationOccupancy> AllocationOccupancyCache::snapshot() const {
  const std::scoped_lock lock(shared_->mutex);
  return shared_->cached;
}

Result<MemoryPolicy> MemoryPolicy::yoru21(std::uint32_t ordinary_low_base, std::uint32_t data_limit,
                                          std::span<const Yoru21MemoryRegion> resident_order,
                                          std::span<const Yoru21MemoryRegion> transient_order) {
  // These bounds keep the OrdinaryLow and OrdinaryHigh arenas non-empty for the given base and
  // limit.
  if (ordinary_low_base >= YORU21_INTERLEAVED_MEMORY_BASE || data_limit <= YORU21_INTERLEAVED_MEMORY_LIMIT ||
      data_limit > YORU21_HIGHEST_DATA_LIMIT || !unique_yoru21_regions(resident_order) ||
      !unique_yoru21_regions(transient_order))
    return std::unexpected(CompileError::memory("invalid allocatable YORU21 SRAM bounds"));

  MemoryPolicy policy;
  policy.resident = region_arenas(resident_order, ordinary_low_base, data_limit);
  policy.transient = region_arenas(transient_order, ordinary_low_base, data_limit);
  if (const Result<void> valid = policy.validate(); !valid) return std::unexpected(valid.error());
  return policy;
}

Result<void> MemoryPolicy::validate() const {
  if (!valid_arenas(resident) || !valid_arenas(transient))
    return std::unexpected(CompileError::memory("invalid tile-memory policy"));
  return {};
}

OccupiedByTile MemoryPolicy::occupied_all(const Schedule& schedule, std::uint32_t base,
                                          std::uint32_t limit) const {
  AllocationOccupancyCache::Shared& shared = *allocation_occupancy.shared_;
  const std::scoped_lock lock(shared.mutex);

  // The cache assumes allocations are only appended between calls. A shorter list or different
  // bounds rebuild it from scratch, but changes to allocations already counted are not picked up.
  const auto identity = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(&schedule));
  std::optional<CachedAllocationOccupancy>& cached = shared.cached;
  if (!cached || cached->schedule != identity || cached->tile_count != schedule.tile_count ||
      cached->base != base || cached->limit != limit ||
      cached->allocation_count > schedule.allocations.size())
    cached = CachedAllocationOccupancy{identity, 0,     schedule.tile_count,
                                       base,     limit, OccupiedByTile(schedule.tile_count)};

  // Only the lists that received intervals need merging; the others are still sorted and merged.
  std::vector<std::uint16_t> touched;
  // Only allocations past the count already folded in are read.
  for (const Allocation& a : std::span(schedule.allocations).subspan(cached->allocation_count)) {
    // An empty lifetime (live before phase 0, from past the last phase, or ending where it starts) never
    // holds bytes; a tile outside the schedule is the caller's mistake and has no list to land in.
    if (a.live_from >= a.live_until || a.tile >= cached->tile_count) continue;
    // An allocation that clips to nothing adds no interval and does not mark its tile.
    if (const auto clipped = detail::clip_allocation(a, base, limit)) {
      cached->occupied[a.tile].push_back(*clipped);
      touched.push_back(a.tile);
    }
  }
  cached->allocation_count = schedule.allocations.size();

  // Tiles are deduplicated so that each touched list is merged once.
  std::ranges::sort(touched);
  const auto repeats = std::ranges::unique(touched);
  touched.erase(repeats.begin(), repeats.end());
  for (const std::uint16_t tile : touched) detail::merge_intervals(cached->occupied[tile]);
  // The cached lists are returned by value, so the caller's copy does not change when the cache
  // grows.
  return cached->occupied;
}

std::ostream& operator<<(std::ostream& out, Yoru21MemoryRegion region) {
  static constexpr const char* names[] = {"OrdinaryLow", "Interleaved", "OrdinaryHigh"};
  // A kind outside the name table is printed as its number.
  if (region.kind >= std::size(names)) return out << "Yoru21MemoryRegion(" << unsigned{region.kind} << ')';
  return out << names[region.kind];
}

std::ostream& operator<<(std::ostream& out, const ResidentTileAssignment& assignment) {
  std::visit(detail::Overloaded{
                 [&](const ResidentTileAssignment::Balanced&) { out << "Balanced"; },
                 [&](const ResidentTileAssignment::Fixed&) { out << "Fixed"; },
                 [&](const ResidentTileAssignment::WindowBalanced& window) {
                   out << "WindowBalanced { allocation_start: " << window.allocation_start << " }";
                 },
             },
             assignment.value);
  return out;
}

std::ostream& operator<<(std::ostream& out, const CachedAllocationOccupancy& cached) {
  out << "CachedAllocationOccupancy { schedule: " << cached.schedule
      << ", allocation_count: " << cached.allocation_count << ", tile_count: " << cached.tile_count
      << ", base: " << cached.base << ", limit: " << cached.limit << ", occupied: ";
  return detail::write_joined(out, '[', cached.occupied, ']', write_occupied) << " }";
}

std::ostream& operator<<(std::ostream& out, const MemoryPolicy& policy) {
  out << "MemoryPolicy { resident: ";
  detail::write_list(out, policy.resident) << ", transient: ";
  detail::write_list(out, policy.transient)
      << ", resident_tile_assignment: " << policy.resident_tile_assignment << ", allocation_occupancy: ";
  if (const auto cached = policy.allocation_occupancy.snapshot())
    out << *cached;
  else
    out << "None";
  return out << " }";
}

}  // namespace yoru::compiler
