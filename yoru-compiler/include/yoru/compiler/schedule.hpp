#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "yoru/compiler/error.hpp"
#include "yoru/compiler/graph.hpp"
#include "yoru/compiler/memory.hpp"
#include "yoru/compiler/metadata.hpp"

namespace yoru::exchange {
class Topology;
}

namespace yoru::compiler {

// The lowering's records, defined in yoru/compiler/lowering.hpp; include it to call the lowering.
class AllocationIndex;
struct LoweredExchangePhase;
struct LoweredTileProgram;
struct LoweredSchedule;

/// How a tensor is divided over the tiles of its layout.
enum class Sharding { Replicated, Rows, Columns, Heads };

/// The tiles holding shares of a tensor, in shard order (never empty).
struct Layout {
  TensorId tensor;
  std::vector<std::uint16_t> tiles;
  Sharding sharding = Sharding::Replicated;
  std::uint32_t alignment = 0;
  bool operator==(const Layout&) const = default;
};

/// One tile-to-tile copy of a tensor share.
struct Transfer {
  std::uint16_t source_tile = 0;
  std::uint16_t destination_tile = 0;
  TensorId tensor;
  std::uint32_t bytes = 0;
  bool operator==(const Transfer&) const = default;
};

/// The kernel variant a command needs.
struct SpecializationKey {
  std::string operation;
  std::vector<std::size_t> shape;
  std::uint8_t worker_count = 0;
  std::string role;
  std::uint32_t alignment = 0;
  bool operator==(const SpecializationKey&) const = default;
};

/// One kernel invocation on one tile.
struct KernelCommand {
  std::uint16_t tile = 0;
  TensorId output;
  std::vector<TensorId> inputs;
  std::vector<std::uint32_t> arguments;
  SpecializationKey specialization;
  Metadata metadata;
  bool operator==(const KernelCommand&) const = default;
};

/// One step of a schedule: an exchange of data between tiles, or kernels run on tiles.
struct Phase {
  struct Exchange {
    std::vector<Transfer> transfers;
    bool operator==(const Exchange&) const = default;
  };
  struct Compute {
    OpId op;
    std::vector<KernelCommand> commands;
    bool operator==(const Compute&) const = default;
  };

  std::variant<Exchange, Compute> value;

  Phase(Exchange exchange) : value(std::move(exchange)) {}
  Phase(Compute compute) : value(std::move(compute)) {}

  bool operator==(const Phase&) const = default;
};

/// How the lowering runs; default construction gives the defaults.
struct LoweringOptions {
  /// Threads lowering exchange phases side by side, the calling one included; 0 takes one per hardware
  /// thread.
  std::size_t threads = 0;
  bool operator==(const LoweringOptions&) const = default;
};

/// A static program: tensor placements, phases in execution order (a phase's index is its time) and every
/// SRAM reservation with its live phase interval.
struct Schedule {
  std::vector<Layout> layouts;
  std::vector<Phase> phases;
  std::vector<Allocation> allocations;
  std::uint16_t tile_count = 0;
  /// Per tile, the highest byte offset above the memory base reached by its allocations.
  std::map<std::uint16_t, std::uint32_t> peak_sram;

  /// Lowers every exchange phase, in phase order, into one timed epoch of per-tile fabric programs for
  /// `topology` (no epoch for a phase without transfers). Fails when the topology has fewer tiles than
  /// the schedule, or when a phase cannot be grouped, ordered or encoded (with the error of the first such
  /// phase). Phases are lowered side by side on `options.threads` threads; the result does not depend on
  /// how many.
  Result<std::vector<LoweredExchangePhase>> lower_exchanges(const exchange::Topology& topology) const;
  Result<std::vector<LoweredExchangePhase>> lower_exchanges(const exchange::Topology& topology,
                                                            const LoweringOptions& options) const;
  /// As `lower_exchanges`, with an index built over this schedule's allocations.
  Result<std::vector<LoweredExchangePhase>> lower_exchanges_with_index(
      const exchange::Topology& topology, const AllocationIndex& allocation_index,
      const LoweringOptions& options = {}) const;
  /// One lock-step program per tile: per exchange epoch one step on every tile (its program or the shared
  /// inactive row), per compute phase its kernel invocations with resolved addresses or an idle marker.
  /// The programs view this schedule's kernel commands: they must not outlive it, nor see it changed.
  Result<std::vector<LoweredTileProgram>> lower_tile_programs(const exchange::Topology& topology) const;
  Result<std::vector<LoweredTileProgram>> lower_tile_programs(const exchange::Topology& topology,
                                                              const LoweringOptions& options) const;
  /// Both in one pass: the programs of `lower_tile_programs`, and the exchange phases of `lower_exchanges`
  /// whose epochs' tile programs have moved into those programs' steps (each epoch's `tile_rows` is empty;
  /// its groups and cost stay). The programs view this schedule's kernel commands, as above.
  Result<LoweredSchedule> lower(const exchange::Topology& topology,
                                const LoweringOptions& options = {}) const;

  bool operator==(const Schedule&) const = default;
};

/// Options of the generic graph compiler; default construction gives the defaults.
struct CompilerOptions {
  std::uint16_t tile_count = 64;
  std::uint32_t exchange_base = EXCHANGE_WINDOW_BASE;
  std::uint32_t exchange_limit = EXCHANGE_WINDOW_LIMIT;
  std::vector<MemoryArena> data_arenas{{0x58000, 0x80000}, {0x88000, 0xE0000}};
  bool operator==(const CompilerOptions&) const = default;
};

/// Appends `child` after `parent`'s phases: shifts every phase reference of the child (lifetime ends,
/// staging phases, compute op numbers) by the parent's phase count, except the markers that mean "for the
/// whole program", moves its allocations and phases to the end of the parent's lists and folds its peaks
/// into the parent's. The child is consumed; its layouts are not carried over. On a tile-count mismatch, or
/// when both are one schedule, nothing changes; on a phase overflow the parent is unchanged and the child
/// should be discarded.
Result<void> append_child_schedule(Schedule& parent, Schedule& child);

std::ostream& operator<<(std::ostream& out, Sharding sharding);
std::ostream& operator<<(std::ostream& out, const Layout& layout);
std::ostream& operator<<(std::ostream& out, const Transfer& transfer);
std::ostream& operator<<(std::ostream& out, const SpecializationKey& key);
std::ostream& operator<<(std::ostream& out, const KernelCommand& command);
std::ostream& operator<<(std::ostream& out, const Phase& phase);
std::ostream& operator<<(std::ostream& out, const Schedule& schedule);
std::ostream& operator<<(std::ostream& out, const CompilerOptions& options);

}  // namespace yoru::compiler
