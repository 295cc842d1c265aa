#include "yoru/compiler/memory.hpp"

#include <algorithm>
#include <bit>
#include <ranges>
#include <utility>

#include "detail.hpp"
#include "yoru/log/log.hpp"

namespace yoru::compiler {
namespace {

constexpr std::uint64_t U32_END = std::uint64_t{1} << 32;

using Interval = std::pair<std::uint32_t, std::uint32_t>;

// Occupied byte intervals of `tile` live during [live_from, live_until), clipped to [base, limit),
// sorted and merged (touching intervals merge).
std::vector<Interval> merged_occupied(std::span<const Allocation> allocations, std::uint16_t tile,
                                      std::size_t live_from, std::size_t live_until, std::uint32_t base,
                                      std::uint32_t limit) {
  std::vector<Interval> occupied;
  for (const Allocation& a : allocations) {
    if (a.tile != tile || !lifetimes_overlap(a.live_from, a.live_until, live_from, live_until)) continue;
    const std::uint32_t end =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{a.address} + a.size, U32_END - 1));
    const std::uint32_t start = std::max(a.address, base);
    const std::uint32_t clipped_end = std::min(end, limit);
    if (start < clipped_end) occupied.emplace_back(start, clipped_end);
  }
  std::ranges::sort(occupied);
  std::vector<Interval> merged;
  for (const Interval& next : occupied) {
    if (!merged.empty() && merged.back().second >= next.first)
      merged.back().second = std::max(merged.back().second, next.second);
    else
      merged.push_back(next);
  }
  return merged;
}

std::vector<Interval> gaps_between(const std::vector<Interval>& merged, std::uint32_t base,
                                   std::uint32_t limit) {
  std::vector<Interval> gaps;
  std::uint32_t cursor = base;
  for (const auto& [start, end] : merged) {
    if (cursor < start) gaps.emplace_back(cursor, start);
    cursor = std::max(cursor, end);
  }
  if (cursor < limit) gaps.emplace_back(cursor, limit);
  return gaps;
}

std::optional<std::uint32_t> place_low(const Interval& gap, std::uint32_t size, std::uint32_t alignment) {
  const std::uint32_t a = align_u32(gap.first, alignment);
  if (std::uint64_t{a} + size > gap.second) return std::nullopt;
  return a;
}

std::optional<std::uint32_t> place_high(const Interval& gap, std::uint32_t size, std::uint32_t alignment) {
  if (gap.second < size) return std::nullopt;
  const std::uint32_t a = (gap.second - size) & ~(alignment - 1);
  if (a < gap.first) return std::nullopt;
  return a;
}

}  // namespace

bool lifetimes_overlap(std::size_t a_start, std::size_t a_end, std::size_t b_start, std::size_t b_end) {
  return a_start < b_end && b_start < a_end;
}

bool ranges_intersect(std::uint32_t a, std::uint32_t a_size, std::uint32_t b, std::uint32_t b_size) {
  return std::uint64_t{a} < std::uint64_t{b} + b_size && std::uint64_t{b} < std::uint64_t{a} + a_size;
}

bool allocations_conflict(const Allocation& a, const Allocation& b) {
  return a.tile == b.tile && lifetimes_overlap(a.live_from, a.live_until, b.live_from, b.live_until) &&
         ranges_intersect(a.address, a.size, b.address, b.size);
}

std::uint32_t align_u32(std::uint32_t value, std::uint32_t alignment) {
  if (alignment == 0) return value;
  const std::uint64_t aligned = (std::uint64_t{value} + alignment - 1) / alignment * alignment;
  return aligned >= U32_END ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(aligned);
}

Result<void> allocate_region(std::vector<Allocation>& allocations, AllocationsByTile& by_tile,
                             TensorId tensor, std::uint16_t tile, std::uint32_t size, std::size_t live_from,
                             std::size_t live_until, std::uint32_t alignment, const AllocationKind& kind,
                             std::span<const MemoryArena> arenas, std::string_view label) {
  std::vector<Allocation>& tile_allocations = by_tile[tile];
  for (const MemoryArena& arena : arenas) {
    std::uint32_t candidate = align_u32(arena.base, alignment);
    while (candidate < arena.limit) {
      const std::uint64_t end = std::uint64_t{candidate} + size;
      if (end >= U32_END) return std::unexpected(CompileError::memory("address overflow"));
      if (end > arena.limit) break;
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
      if (conflict_end >= U32_END) break;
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
  if (size == 0 || live_from >= live_until || !std::has_single_bit(alignment) || base >= limit ||
      limit - base < size)
    return std::unexpected(CompileError::memory("invalid allocation constraint"));

  const std::vector<Interval> gaps =
      gaps_between(merged_occupied(allocations, tile, live_from, live_until, base, limit), base, limit);
  const auto place = placement == MemoryPlacement::Low ? place_low : place_high;
  const auto try_gap = [&](const Interval& gap) { return place(gap, size, alignment); };
  const auto choose = [&](auto&& ordered_gaps) -> std::optional<std::uint32_t> {
    for (const Interval& gap : ordered_gaps)
      if (const auto address = try_gap(gap)) return address;
    return std::nullopt;
  };
  const std::optional<std::uint32_t> address =
      placement == MemoryPlacement::Low ? choose(gaps) : choose(gaps | std::views::reverse);
  if (address) return *address;

  std::uint64_t free_bytes = 0;
  std::uint32_t largest_gap = 0;
  for (const auto& [start, end] : gaps) {
    free_bytes += end - start;
    largest_gap = std::max(largest_gap, end - start);
  }
  const std::uint64_t window = limit - base;
  const std::uint64_t live_bytes = window > free_bytes ? window - free_bytes : 0;
  return std::unexpected(CompileError::memory(
      log::concat("no ", size, "-byte region for tile ", tile, " in 0x", std::hex, base, "..0x", limit,
                  std::dec, ": ", live_bytes, " live bytes, ", largest_gap, "-byte largest gap")));
}

std::ostream& operator<<(std::ostream& out, const AllocationKind& kind) {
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
  return out << (placement == MemoryPlacement::Low ? "Low" : "High");
}

std::ostream& operator<<(std::ostream& out, const MemoryConstraint& c) {
  return out << "MemoryConstraint { base: " << c.base << ", limit: " << c.limit
             << ", alignment: " << c.alignment << ", placement: " << c.placement << " }";
}

}  // namespace yoru::compiler
