/*
 * Places tensors in per-tile memory. An allocation holds bytes [address, address + size) on one
 * tile during phases [live_from, live_until), and two allocations clash only when tile, lifetime
 * and bytes all overlap. allocate_region steps candidate addresses through each arena, jumping
 * past every clashing allocation, and records a success in both the flat list and the per-tile
 * list. The other path collects live intervals, clips them to a window, merges them, lists the
 * free gaps between them and takes the first gap that fits, from the low or the high end. The
 * occupied-list functions let a caller build a merged list once and carve from it repeatedly: each
 * carve inserts its block, so later carves in that list avoid it.
 */
#include "yoru/compiler/memory.hpp"

#include <algorithm>
#include <bit>
#include <optional>
#include <ranges>
#include <utility>

#include "detail.hpp"
#include "memory_detail.hpp"
#include "yoru/log/log.hpp"

namespace yoru::compiler {
namespace {

// One past the largest 32-bit address; sums are formed in 64 bits and compared with this to catch
// ends that would not fit.
constexpr std::uint64_t U32_END = std::uint64_t{1} << 32;

using Interval = OccupiedInterval;

// Occupied byte intervals of `tile` live during [live_from, live_until), clipped to [base, limit),
// sorted and merged.
OccupiedList merged_occupied(std::span<const Allocation> allocations, std::uint16_t tile,
                             std::size_t live_from, std::size_t live_until, std::uint32_t base,
                             std::uint32_t limit) {
  OccupiedList occupied;
  // Only allocations on this tile whose lifetimes overlap the window take space, and clipping
  // drops those lying wholly outside [base, limit).
  for (const Allocation& a : allocations) {
    if (a.tile != tile || !lifetimes_overlap(a.live_from, a.live_until, live_from, live_until)) continue;
    if (const auto clipped = detail::clip_allocation(a, base, limit)) occupied.push_back(*clipped);
  }
  // Merging hands gaps_between a sorted list of disjoint intervals.
  detail::merge_intervals(occupied);
  return occupied;
}

// The free ranges of [base, limit) between the intervals of a sorted list, in ascending order. Intervals
// need not lie inside the window: parts outside it only bound the gaps.
std::vector<Interval> gaps_between(const OccupiedList& merged, std::uint32_t base, std::uint32_t limit) {
  std::vector<Interval> gaps;
  // Trace for base 0x100, limit 0x400 and merged [0x80,0x180), [0x200,0x300): the first interval
  // ends below the cursor's gap, so no gap and the cursor moves to 0x180; then gap [0x180,0x200),
  // cursor 0x300; then tail [0x300,0x400).
  std::uint32_t cursor = base;
  for (const auto& [start, end] : merged) {
    // An interval starting past the limit still closes the last gap at the limit.
    const std::uint32_t gap_end = std::min(start, limit);
    if (cursor < gap_end) gaps.emplace_back(cursor, gap_end);
    // Taking the max keeps the cursor from moving back when an interval ends before it, so an
    // unmerged or overlapping list still gives disjoint gaps.
    cursor = std::max(cursor, end);
  }
  if (cursor < limit) gaps.emplace_back(cursor, limit);
  return gaps;
}

std::optional<std::uint32_t> place_low(const Interval& gap, std::uint32_t size, std::uint32_t alignment) {
  // Rounds the gap's start up; the 64-bit sum keeps a start near the 32-bit top from wrapping past
  // the gap's end.
  const std::uint32_t a = align_u32(gap.first, alignment);
  if (std::uint64_t{a} + size > gap.second) return std::nullopt;
  return a;
}

std::optional<std::uint32_t> place_high(const Interval& gap, std::uint32_t size, std::uint32_t alignment) {
  // Guards the subtraction below from wrapping when the gap's end is lower than the size.
  if (gap.second < size) return std::nullopt;
  // The mask rounds down only for power-of-two alignments. Example: gap [0x100,0x400), size 0x30,
  // alignment 0x40 gives 0x3D0 & ~0x3F = 0x3C0, ending at 0x3F0.
  const std::uint32_t a = (gap.second - size) & ~(alignment - 1);
  if (a < gap.first) return std::nullopt;
  return a;
}

// The first gap, from the low end for Low and from the high end for High, that holds `size` aligned
// bytes, and the address chosen in it.
std::optional<std::uint32_t> choose_in_gaps(const std::vector<Interval>& gaps, std::uint32_t size,
                                            std::uint32_t alignment, MemoryPlacement placement) {
  // Walks the gaps in the order given and returns the first address the place function accepts.
  const auto first_fit = [&](auto&& ordered_gaps, auto place) -> std::optional<std::uint32_t> {
    for (const Interval& gap : ordered_gaps)
      if (const auto address = place(gap, size, alignment)) return address;
    return std::nullopt;
  };
  // High walks the gaps from the top, so its block lands in the highest gap that fits, at that
  // gap's top.
  return placement == MemoryPlacement::Low ? first_fit(gaps, place_low)
                                           : first_fit(gaps | std::views::reverse, place_high);
}

// Inserts `interval` before the first interval whose start is not below its start.
void insert_sorted(OccupiedList& occupied, const Interval& interval) {
  // Keeps the list sorted by start but does not merge; a block touching its neighbours stays a
  // separate interval.
  const auto position =
      std::ranges::find_if(occupied, [&](const Interval& other) { return other.first >= interval.first; });
  occupied.insert(position, interval);
}

}  // namespace

namespace detail {

std::optional<OccupiedInterval> clip_allocation(const Allocation& allocation, std::uint32_t base,
                                                std::uint32_t limit) {
  // Saturates rather than wraps: address 0xFFFFFF00 with size 0x200 gives end 0xFFFFFFFF.
  const auto end = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{allocation.address} + allocation.size, U32_END - 1));
  const std::uint32_t start = std::max(allocation.address, base);
  const std::uint32_t clipped_end = std::min(end, limit);
  // Nothing of the allocation lies inside the window.
  if (start >= clipped_end) return std::nullopt;
  return OccupiedInterval{start, clipped_end};
}

void merge_intervals(OccupiedList& list) {
  // Pairs sort by start, then end.
  std::ranges::sort(list);
  OccupiedList merged;
  merged.reserve(list.size());
  for (const Interval& next : list) {
    // The >= also joins touching intervals: [0,8) and [8,16) become [0,16).
    if (!merged.empty() && merged.back().second >= next.first)
      merged.back().second = std::max(merged.back().second, next.second);
    else
      merged.push_back(next);
  }
  list = std::move(merged);
}

}  // namespace detail

bool lifetimes_overlap(std::size_t a_start, std::size_t a_end, std::size_t b_start, std::size_t b_end) {
  // An empty interval holds no phase, so it overlaps nothing even when it lies inside another one.
  return a_start < a_end && b_start < b_end && a_start < b_end && b_start < a_end;
}

bool ranges_intersect(std::uint32_t a, std::uint32_t a_size, std::uint32_t b, std::uint32_t b_size) {
  // Half-open ranges compared in 64 bits, so [0,8) and [8,12) do not intersect and a + size cannot
  // wrap.
  return std::uint64_t{a} < std::uint64_t{b} + b_size && std::uint64_t{b} < std::uint64_t{a} + a_size;
}

bool allocations_conflict(const Allocation& a, const Allocation& b) {
  return a.tile == b.tile && lifetimes_overlap(a.live_from, a.live_until, b.live_from, b.live_until) &&
         ranges_intersect(a.address, a.size, b.address, b.size);
}

std::uint32_t align_u32(std::uint32_t value, std::uint32_t alignment) {
  // An alignment of 0 leaves the value as it is.
  if (alignment == 0) return value;
  // Rounds up to the next multiple: align_u32(13, 8) is 16.
  const std::uint64_t aligned = (std::uint64_t{value} + alignment - 1) / alignment * alignment;
  // Rounding past 32 bits yields the largest value rather than a wrapped small one.
  return aligned >= U32_END ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(aligned);
}

Result<void> allocate_region(std::vector<Allocation>& allocations, AllocationsByTile& by_tile,
                             TensorId tensor, std::uint16_t tile, std::uint32_t size, std::size_t live_from,
                             std::size_t live_until, std::uint32_t alignment, const AllocationKind& kind,
                             std::span<const MemoryArena> arenas, std::string_view label) {
  // Clashes are checked only against this tile's list, so a placed allocation goes into it as well
  // as into the flat list.
  std::vector<Allocation>& tile_allocations = by_tile[tile];
  // Arenas are tried in the order given; the first arena with room wins.
  for (const MemoryArena& arena : arenas) {
    std::uint32_t candidate = align_u32(arena.base, alignment);
    while (candidate < arena.limit) {
      const std::uint64_t end = std::uint64_t{candidate} + size;
      // An end past 32 bits fails the whole call instead of moving to the next arena.
      if (end >= U32_END) return std::unexpected(CompileError::memory("address overflow"));
      if (end > arena.limit) break;
      // The first clash in list order, not the lowest. Because it intersects the candidate, its
      // end lies above the candidate, so every jump moves forward.
      const auto conflict = std::ranges::find_if(tile_allocations, [&](const Allocation& a) {
        return lifetimes_overlap(a.live_from, a.live_until, live_from, live_until) &&
               ranges_intersect(a.address, a.size, candidate, size);
      });
      if (conflict == tile_allocations.end()) {
        const Allocation placed{tensor, tile, candidate, size, live_from, live_until, kind};
        tile_allocations.push_back(placed);
        allocations.push_back(placed);
        return {};
      }
      const std::uint64_t conflict_end = std::uint64_t{conflict->address} + conflict->size;
      // A clash reaching the 32-bit top leaves no room above it in this arena.
      if (conflict_end >= U32_END) break;
      // Example: candidate 0x100, size 0x40, clash [0xF0,0x120), alignment 0x20; the next
      // candidate is 0x120.
      candidate = align_u32(static_cast<std::uint32_t>(conflict_end), alignment);
    }
  }
  return std::unexpected(CompileError::memory(
      log::concat("tile ", tile, " has no arena for ", size, " bytes allocating ", label)));
}

Result<std::uint32_t> find_free_region(std::span<const Allocation> allocations, std::uint16_t tile,
                                       std::uint32_t size, std::size_t live_from, std::size_t live_until,
                                       const MemoryConstraint& constraint) {
  const auto [base, limit, alignment, placement] = constraint;
  // Rejects empty sizes and lifetimes, non-power-of-two alignments (place_high's mask needs one),
  // empty windows and windows smaller than the size.
  if (size == 0 || live_from >= live_until || !std::has_single_bit(alignment) || base >= limit ||
      limit - base < size)
    return std::unexpected(CompileError::memory("invalid allocation constraint"));

  const std::vector<Interval> gaps =
      gaps_between(merged_occupied(allocations, tile, live_from, live_until, base, limit), base, limit);
  const std::optional<std::uint32_t> address = choose_in_gaps(gaps, size, alignment, placement);
  if (address) return *address;

  // On failure the report splits the window into occupied bytes and its largest gap, telling a
  // full window from a fragmented one.
  std::uint64_t free_bytes = 0;
  std::uint32_t largest_gap = 0;
  for (const auto& [start, end] : gaps) {
    free_bytes += end - start;
    largest_gap = std::max(largest_gap, end - start);
  }
  const std::uint64_t window = limit - base;
  // Window 0x1000 with gaps totalling 0xC00 reports 1024 live bytes.
  const std::uint64_t live_bytes = window > free_bytes ? window - free_bytes : 0;
  return std::unexpected(CompileError::memory(
      log::concat("no ", size, "-byte region for tile ", tile, " in 0x", std::hex, base, "..0x", limit,
                  std::dec, ": ", live_bytes, " live bytes, ", largest_gap, "-byte largest gap")));
}

OccupiedByTile occupied_intervals_by_tile(std::span<const Allocation> allocations, std::uint16_t tile_count,
                                          std::size_t live_from, std::size_t live_until, std::uint32_t base,
                                          std::uint32_t limit) {
  // One list per tile, indexed by tile number.
  OccupiedByTile occupied(tile_count);
  for (const Allocation& a : allocations) {
    // A tile outside the schedule is the caller's mistake; it has no list to land in.
    if (a.tile >= tile_count || !lifetimes_overlap(a.live_from, a.live_until, live_from, live_until))
      continue;
    if (const auto clipped = detail::clip_allocation(a, base, limit)) occupied[a.tile].push_back(*clipped);
  }
  merge_occupied_intervals(occupied);
  return occupied;
}

void merge_occupied_intervals(OccupiedByTile& occupied) {
  std::ranges::for_each(occupied, detail::merge_intervals);
}

Result<std::uint32_t> allocate_from_occupied(OccupiedList& occupied, std::uint32_t size,
                                             const MemoryConstraint& constraint) {
  // No checks here; allocate_from_occupied_arenas validates size, alignment and arenas before
  // calling it.
  const std::optional<std::uint32_t> address =
      choose_in_gaps(gaps_between(occupied, constraint.base, constraint.limit), size, constraint.alignment,
                     constraint.placement);
  if (!address)
    return std::unexpected(CompileError::memory(log::concat("no ", size, "-byte region in SRAM arena")));
  // The chosen gap ends at or below the window's limit, so the block's end fits 32 bits.
  insert_sorted(occupied, {*address, *address + size});
  return *address;
}

Result<std::uint32_t> allocate_from_occupied_arenas(OccupiedList& occupied, std::uint32_t size,
                                                    std::span<const MemoryArena> arenas,
                                                    std::uint32_t alignment, MemoryPlacement placement) {
  // Rejects a zero size, an empty arena list, a non-power-of-two alignment and any empty arena.
  if (size == 0 || arenas.empty() || !std::has_single_bit(alignment) ||
      std::ranges::any_of(arenas, [](const MemoryArena& arena) { return arena.base >= arena.limit; }))
    return std::unexpected(CompileError::memory("invalid SRAM arena allocation"));

  // The gap walk never leaves the arena, so the caller's list is searched in place: intervals outside
  // the arena only bound it, and a failed carve leaves the list as it was.
  for (const MemoryArena& arena : arenas)
    if (const auto address = allocate_from_occupied(
            occupied, size, MemoryConstraint{arena.base, arena.limit, alignment, placement}))
      return address;
  return std::unexpected(
      CompileError::memory(log::concat("no arena can hold a ", size, "-byte SRAM allocation")));
}

Result<std::uint32_t> find_free_region_in_arenas(std::span<const Allocation> allocations, std::uint16_t tile,
                                                 std::uint32_t size, std::size_t live_from,
                                                 std::size_t live_until, std::span<const MemoryArena> arenas,
                                                 std::uint32_t alignment, MemoryPlacement placement) {
  if (arenas.empty()) return std::unexpected(CompileError::memory("allocation requires an SRAM arena"));
  // The list is gathered once over the span from the lowest base to the highest limit, so it
  // covers every arena.
  const std::uint32_t base = std::ranges::min(arenas, {}, &MemoryArena::base).base;
  const std::uint32_t limit = std::ranges::max(arenas, {}, &MemoryArena::limit).limit;
  OccupiedList occupied = merged_occupied(allocations, tile, live_from, live_until, base, limit);
  // The carved block is inserted only into this local list, so the allocations passed in are not
  // changed.
  return allocate_from_occupied_arenas(occupied, size, arenas, alignment, placement);
}

std::ostream& operator<<(std::ostream& out, const AllocationKind& kind) {
  // Prints whichever of the three kinds the variant holds, with its field.
  std::visit(
      detail::Overloaded{
          [&](const AllocationKind::Home&) { out << "Home"; },
          [&](const AllocationKind::HomeAlias& k) { out << "HomeAlias { source: " << k.source << " }"; },
          [&](const AllocationKind::ExchangeStaging& k) {
            out << "ExchangeStaging { phase: " << k.phase << " }";
          },
      },
      kind.value);
  return out;
}

std::ostream& operator<<(std::ostream& out, const Allocation& a) {
  return out << "Allocation { tensor: " << a.tensor << ", tile: " << a.tile << ", address: " << a.address
             << ", size: " << a.size << ", live_from: " << a.live_from << ", live_until: " << a.live_until
             << ", kind: " << a.kind << " }";
}

std::ostream& operator<<(std::ostream& out, const MemoryArena& arena) {
  return out << "MemoryArena { base: " << arena.base << ", limit: " << arena.limit << " }";
}

std::ostream& operator<<(std::ostream& out, MemoryPlacement placement) {
  // Any placement other than Low prints as High.
  return out << (placement == MemoryPlacement::Low ? "Low" : "High");
}

std::ostream& operator<<(std::ostream& out, const MemoryConstraint& c) {
  return out << "MemoryConstraint { base: " << c.base << ", limit: " << c.limit
             << ", alignment: " << c.alignment << ", placement: " << c.placement << " }";
}

}  // namespace yoru::compiler
