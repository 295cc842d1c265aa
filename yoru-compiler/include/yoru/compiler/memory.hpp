#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <ostream>
#include <ranges>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "yoru/compiler/error.hpp"
#include "yoru/compiler/graph.hpp"

namespace yoru::compiler {

/// The exchange window of every tile's SRAM, [0x50000, 0x58000), where receive buffers live.
inline constexpr std::uint32_t EXCHANGE_WINDOW_BASE = 0x50000;
inline constexpr std::uint32_t EXCHANGE_WINDOW_LIMIT = 0x58000;

/// A `live_until` with this value keeps the storage live to the end of the program.
inline constexpr std::size_t LIVE_TO_END = std::numeric_limits<std::size_t>::max();

/// What a reservation of tile SRAM is for.
struct AllocationKind {
  /// The tensor's own storage on that tile.
  struct Home {
    bool operator==(const Home&) const = default;
  };
  /// Storage of this tensor that is the home storage of `source`, reused in place.
  struct HomeAlias {
    TensorId source;
    bool operator==(const HomeAlias&) const = default;
  };
  /// A receive buffer for the tensor during exchange phase `phase`.
  struct ExchangeStaging {
    std::size_t phase = 0;
    bool operator==(const ExchangeStaging&) const = default;
  };

  std::variant<Home, HomeAlias, ExchangeStaging> value;

  AllocationKind(Home kind = {}) : value(kind) {}
  AllocationKind(HomeAlias kind) : value(kind) {}
  AllocationKind(ExchangeStaging kind) : value(kind) {}

  /// True for `Home` and `HomeAlias`, false for `ExchangeStaging`.
  bool has_home_address() const { return !std::holds_alternative<ExchangeStaging>(value); }

  bool operator==(const AllocationKind&) const = default;
};

/// Bytes [address, address + size) of one tile's SRAM, reserved for phases [live_from, live_until).
struct Allocation {
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::size_t live_from = 0;
  std::size_t live_until = 0;
  AllocationKind kind;

  bool operator==(const Allocation&) const = default;
};

/// The byte range [base, limit) of every tile's SRAM; valid when base < limit.
struct MemoryArena {
  std::uint32_t base = 0;
  std::uint32_t limit = 0;
  bool operator==(const MemoryArena&) const = default;
};

/// Which end of a window a search starts from.
enum class MemoryPlacement { Low, High };

/// A window [base, limit) of SRAM, the alignment of a block in it and the end to search from.
struct MemoryConstraint {
  std::uint32_t base = 0;
  std::uint32_t limit = 0;
  std::uint32_t alignment = 1;
  MemoryPlacement placement = MemoryPlacement::Low;
  bool operator==(const MemoryConstraint&) const = default;
};

/// Per tile, that tile's allocations in the order they were recorded.
using AllocationsByTile = std::unordered_map<std::uint16_t, std::vector<Allocation>>;

/// True when the half-open phase intervals [a_start, a_end) and [b_start, b_end) share a phase; an
/// interval whose end is not above its start is empty and overlaps nothing.
bool lifetimes_overlap(std::size_t a_start, std::size_t a_end, std::size_t b_start, std::size_t b_end);

/// True when two byte ranges [a, a + a_size) and [b, b + b_size) intersect (sums taken without wrapping).
bool ranges_intersect(std::uint32_t a, std::uint32_t a_size, std::uint32_t b, std::uint32_t b_size);

/// True when `a` and `b` are on one tile, live at a common phase and share bytes.
bool allocations_conflict(const Allocation& a, const Allocation& b);

/// Rounds `value` up to the next multiple of `alignment`. An alignment of 0 leaves the value unchanged;
/// a result that would not fit 32 bits saturates at 0xFFFFFFFF, which is no aligned address for any
/// alignment above 1, so allocators treat it as the end of the address space.
std::uint32_t align_u32(std::uint32_t value, std::uint32_t alignment);

/// First fit over `arenas` in order: places `size` bytes for `tensor` on `tile` at the lowest aligned
/// address reachable by skipping the tile's conflicting allocations in recording order, and records the
/// allocation in `allocations` and `by_tile`. A block never spans two arenas. Records nothing on failure.
Result<void> allocate_region(std::vector<Allocation>& allocations, AllocationsByTile& by_tile,
                             TensorId tensor, std::uint16_t tile, std::uint32_t size, std::size_t live_from,
                             std::size_t live_until, std::uint32_t alignment, const AllocationKind& kind,
                             std::span<const MemoryArena> arenas, std::string_view label);

/// Finds the lowest (Low) or highest (High) aligned address in `constraint`'s window where `size` bytes
/// are free on `tile` throughout [live_from, live_until). Records nothing.
Result<std::uint32_t> find_free_region(std::span<const Allocation> allocations, std::uint16_t tile,
                                       std::uint32_t size, std::size_t live_from, std::size_t live_until,
                                       const MemoryConstraint& constraint);

/// A half-open byte range [first, second) of one tile's SRAM that something already holds.
using OccupiedInterval = std::pair<std::uint32_t, std::uint32_t>;
/// One tile's occupied intervals, sorted by start and never overlapping (carving may leave touching
/// neighbours; building and merging coalesce them).
using OccupiedList = std::vector<OccupiedInterval>;
/// One occupied list per tile, indexed by tile number.
using OccupiedByTile = std::vector<OccupiedList>;

/// The chain of allocations that starts at `current` and follows `next` (one index per allocation) until
/// an index past the end of `allocations`. Iterating yields allocations[current], then
/// allocations[next[current]], and so on; an index outside either view ends the chain.
struct AllocationCandidates {
  /// The index of an exhausted chain.
  static constexpr std::size_t END = std::numeric_limits<std::size_t>::max();

  std::span<const Allocation> allocations;
  std::span<const std::size_t> next;
  std::size_t current = END;

  class Iterator {
   public:
    using value_type = Allocation;
    using difference_type = std::ptrdiff_t;
    using iterator_concept = std::forward_iterator_tag;
    using iterator_category = std::forward_iterator_tag;

    Iterator() = default;
    Iterator(std::span<const Allocation> allocations, std::span<const std::size_t> next, std::size_t current)
        : allocations_(allocations), next_(next), current_(normalised(current)) {}

    const Allocation& operator*() const { return allocations_[current_]; }
    const Allocation* operator->() const { return &allocations_[current_]; }
    Iterator& operator++() {
      current_ = normalised(current_ < next_.size() ? next_[current_] : END);
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const { return current_ == other.current_; }

   private:
    // Every position past the allocations is the one end position, so iterators compare by index alone.
    std::size_t normalised(std::size_t index) const { return index < allocations_.size() ? index : END; }

    std::span<const Allocation> allocations_;
    std::span<const std::size_t> next_;
    std::size_t current_ = END;
  };

  Iterator begin() const { return {allocations, next, current}; }
  Iterator end() const { return {allocations, next, END}; }
};

/// Per tile 0 .. tile_count - 1, the merged byte intervals of [base, limit) held by allocations live at
/// some phase of [live_from, live_until). Allocations on tiles at or above `tile_count` are ignored.
OccupiedByTile occupied_intervals_by_tile(std::span<const Allocation> allocations, std::uint16_t tile_count,
                                          std::size_t live_from, std::size_t live_until, std::uint32_t base,
                                          std::uint32_t limit);

/// Sorts every tile's list and coalesces overlapping or touching intervals.
void merge_occupied_intervals(OccupiedByTile& occupied);

/// Carves `size` bytes at the lowest (Low) or highest (High) `constraint.alignment`-aligned address of
/// `constraint`'s window that no interval of `occupied` covers, and inserts the block into `occupied`
/// in sorted position. The alignment must be a power of two. `occupied` is unchanged on failure.
Result<std::uint32_t> allocate_from_occupied(OccupiedList& occupied, std::uint32_t size,
                                             const MemoryConstraint& constraint);

/// Carves `size` bytes from the first of `arenas`, in the given order, that can hold them; a block never
/// crosses from one arena into another. Inserts the block into `occupied` on success only.
Result<std::uint32_t> allocate_from_occupied_arenas(OccupiedList& occupied, std::uint32_t size,
                                                    std::span<const MemoryArena> arenas,
                                                    std::uint32_t alignment, MemoryPlacement placement);

/// Finds where `size` bytes fit on `tile` throughout [live_from, live_until) in the first of `arenas`
/// that can hold them, given `allocations`. Records nothing.
Result<std::uint32_t> find_free_region_in_arenas(std::span<const Allocation> allocations, std::uint16_t tile,
                                                 std::uint32_t size, std::size_t live_from,
                                                 std::size_t live_until, std::span<const MemoryArena> arenas,
                                                 std::uint32_t alignment, MemoryPlacement placement);

std::ostream& operator<<(std::ostream& out, const AllocationKind& kind);
std::ostream& operator<<(std::ostream& out, const Allocation& allocation);
std::ostream& operator<<(std::ostream& out, const MemoryArena& arena);
std::ostream& operator<<(std::ostream& out, MemoryPlacement placement);
std::ostream& operator<<(std::ostream& out, const MemoryConstraint& constraint);

}  // namespace yoru::compiler

// Iterators copy the views rather than point into the range object, so they outlive it.
template <>
inline constexpr bool std::ranges::enable_borrowed_range<yoru::compiler::AllocationCandidates> = true;
