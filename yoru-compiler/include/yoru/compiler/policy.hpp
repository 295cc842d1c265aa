#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <variant>
#include <vector>

#include "yoru/compiler/error.hpp"
#include "yoru/compiler/memory.hpp"
#include "yoru/compiler/schedule.hpp"

namespace yoru::compiler {

/// First byte of a YORU21 tile's interleaved memory element.
inline constexpr std::uint32_t YORU21_INTERLEAVED_MEMORY_BASE = 0x80000;
/// End (exclusive) of a YORU21 tile's interleaved memory element.
inline constexpr std::uint32_t YORU21_INTERLEAVED_MEMORY_LIMIT = 0x88000;
/// The allocatable data area of a YORU21 tile never extends beyond this address.
inline constexpr std::uint32_t YORU21_HIGHEST_DATA_LIMIT = 0xE8000;
/// Where the examples and the tool keep a tile's resident data (a GEMM's or MLP's `data_base`): above the
/// interleaved element, up to the data limit.
inline constexpr std::uint32_t YORU21_RESIDENT_DATA_BASE = 0xA0000;
/// End (exclusive) of the resident data window: the highest data limit.
inline constexpr std::uint32_t YORU21_RESIDENT_DATA_LIMIT = YORU21_HIGHEST_DATA_LIMIT;

/// One of the three memory elements of a YORU21 tile's SRAM.
struct Yoru21MemoryRegion {
  enum Kind : std::uint8_t { OrdinaryLow, Interleaved, OrdinaryHigh };

  Kind kind = OrdinaryLow;

  constexpr Yoru21MemoryRegion(Kind region) : kind(region) {}

  /// The region's arena when the ordinary low element starts at `ordinary_low_base` and the data area
  /// ends at `data_limit`: [ordinary_low_base, 0x80000), [0x80000, 0x88000) or [0x88000, data_limit).
  MemoryArena arena(std::uint32_t ordinary_low_base, std::uint32_t data_limit) const;

  bool operator==(const Yoru21MemoryRegion&) const = default;
};

/// True when `regions` is non-empty and names no region twice.
bool unique_yoru21_regions(std::span<const Yoru21MemoryRegion> regions);

/// How an appended GEMM's resident weight blocks are spread over tiles.
struct ResidentTileAssignment {
  /// Rotate the blocks away from loaded tiles, weighing all of the parent schedule's allocations.
  struct Balanced {
    bool operator==(const Balanced&) const = default;
  };
  /// Keep the blocks on the tiles the planner chose.
  struct Fixed {
    bool operator==(const Fixed&) const = default;
  };
  /// Rotate as `Balanced`, weighing only the parent's allocations from index `allocation_start` on.
  struct WindowBalanced {
    std::size_t allocation_start = 0;
    bool operator==(const WindowBalanced&) const = default;
  };

  std::variant<Balanced, Fixed, WindowBalanced> value;

  ResidentTileAssignment(Balanced assignment = {}) : value(assignment) {}
  ResidentTileAssignment(Fixed assignment) : value(assignment) {}
  ResidentTileAssignment(WindowBalanced assignment) : value(assignment) {}

  bool operator==(const ResidentTileAssignment&) const = default;
};

/// What the occupancy cache knows about one schedule: its per-tile occupied intervals within
/// [base, limit), folded from its first `allocation_count` allocations.
struct CachedAllocationOccupancy {
  /// Identity of the schedule object described (its address).
  std::size_t schedule = 0;
  std::size_t allocation_count = 0;
  std::uint16_t tile_count = 0;
  std::uint32_t base = 0;
  std::uint32_t limit = 0;
  OccupiedByTile occupied;

  bool operator==(const CachedAllocationOccupancy&) const = default;
};

/// A shared handle to a mutex-protected occupancy cache. Copies share one cache; a default-constructed
/// handle owns a fresh, empty one.
class AllocationOccupancyCache {
 public:
  AllocationOccupancyCache();
  // Copies only: a moved-from handle would hold no cache, so moving shares the cache like a copy does.
  AllocationOccupancyCache(const AllocationOccupancyCache&) = default;
  AllocationOccupancyCache& operator=(const AllocationOccupancyCache&) = default;

  /// A copy of the cached state, taken under the lock; empty until the first fold.
  std::optional<CachedAllocationOccupancy> snapshot() const;

 private:
  friend struct MemoryPolicy;

  struct Shared {
    std::mutex mutex;
    std::optional<CachedAllocationOccupancy> cached;
  };
  std::shared_ptr<Shared> shared_;
};

/// Where a planner may place storage: arenas in preference order for resident storage (live to the end)
/// and for transient storage, how resident blocks spread over tiles, and the occupancy cache.
struct MemoryPolicy {
  std::vector<MemoryArena> resident;
  std::vector<MemoryArena> transient;
  ResidentTileAssignment resident_tile_assignment;
  AllocationOccupancyCache allocation_occupancy;

  /// The policy whose arenas are the YORU21 regions of `resident_order` and `transient_order`, in those
  /// orders, with `Balanced` assignment and a fresh cache. Needs ordinary_low_base < 0x80000,
  /// 0x88000 < data_limit <= 0xE8000 and each order non-empty without repeats.
  static Result<MemoryPolicy> yoru21(std::uint32_t ordinary_low_base, std::uint32_t data_limit,
                                     std::span<const Yoru21MemoryRegion> resident_order,
                                     std::span<const Yoru21MemoryRegion> transient_order);

  /// Both arena lists are non-empty and every arena has base < limit.
  Result<void> validate() const;

  /// Per tile of `schedule`, every byte range of [base, limit) that any of its allocations holds at any
  /// time, sorted and merged. Folds in only the allocations added since the previous call on the same
  /// schedule object and window; rebuilds when the schedule object, its tile count, the window changed
  /// or the schedule has fewer allocations than were folded. Edits to allocations already folded in go
  /// unnoticed. Allocations on tiles at or above the tile count are ignored.
  OccupiedByTile occupied_all(const Schedule& schedule, std::uint32_t base, std::uint32_t limit) const;
};

std::ostream& operator<<(std::ostream& out, Yoru21MemoryRegion region);
std::ostream& operator<<(std::ostream& out, const ResidentTileAssignment& assignment);
std::ostream& operator<<(std::ostream& out, const CachedAllocationOccupancy& cached);
std::ostream& operator<<(std::ostream& out, const MemoryPolicy& policy);

}  // namespace yoru::compiler
