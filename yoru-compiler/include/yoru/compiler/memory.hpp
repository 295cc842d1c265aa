#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <span>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "yoru/compiler/error.hpp"
#include "yoru/compiler/graph.hpp"

namespace yoru::compiler {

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

/// True when the half-open phase intervals [a_start, a_end) and [b_start, b_end) share a phase.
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

std::ostream& operator<<(std::ostream& out, const AllocationKind& kind);
std::ostream& operator<<(std::ostream& out, const Allocation& allocation);
std::ostream& operator<<(std::ostream& out, const MemoryArena& arena);
std::ostream& operator<<(std::ostream& out, MemoryPlacement placement);
std::ostream& operator<<(std::ostream& out, const MemoryConstraint& constraint);

}  // namespace yoru::compiler
