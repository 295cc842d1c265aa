#pragma once

// Lowering a schedule onto the exchange fabric: every exchange phase becomes one timed epoch of per-tile
// fabric programs, and the whole schedule becomes one lock-step program per tile.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "yoru/compiler/error.hpp"
#include "yoru/compiler/graph.hpp"
#include "yoru/compiler/memory.hpp"
#include "yoru/compiler/schedule.hpp"
#include "yoru/exchange/instructions.hpp"
#include "yoru/exchange/topology.hpp"

namespace yoru::compiler {

/// Finds the allocations of a (tensor, tile) pair without scanning the whole list. It views the list it
/// was built over, which must outlive it and stay unchanged.
class AllocationIndex {
 public:
  explicit AllocationIndex(std::span<const Allocation> allocations);

  /// The allocations of `tensor` on `tile`, in list order; nothing for a pair without allocations.
  AllocationCandidates at(TensorId tensor, std::uint16_t tile) const;

  /// The address of the pair's first `Home` or `HomeAlias` allocation; fails with "missing home
  /// allocation for tensor {} on tile {}".
  Result<std::uint32_t> home_address(TensorId tensor, std::uint16_t tile) const;

  /// The address a kernel of `compute_phase` reads the tensor from: the pair's first staging buffer with
  /// live_from < compute_phase <= live_until (a buffer still serves the phase that ends its life), else
  /// the home address.
  Result<std::uint32_t> compute_input_address(TensorId tensor, std::uint16_t tile,
                                              std::size_t compute_phase) const;

  std::span<const Allocation> allocations() const { return allocations_; }

  /// A tensor on a tile.
  struct Location {
    TensorId tensor;
    std::uint16_t tile = 0;
    bool operator==(const Location&) const = default;
  };
  struct LocationHash {
    std::size_t operator()(const Location& location) const noexcept;
  };

 private:
  /// The row of `tensor` in the pair table, if it has allocations.
  std::optional<std::size_t> tensor_row(TensorId tensor) const;

  std::span<const Allocation> allocations_;
  /// The tensor of each row, ascending, when tensor values are too sparse to be rows themselves; empty
  /// when a tensor's value is its row.
  std::vector<std::size_t> row_tensors_;
  /// The pairs of row r are first_pair_[r] .. first_pair_[r + 1] - 1, by ascending tile.
  std::vector<std::size_t> first_pair_;
  std::vector<std::uint16_t> pair_tiles_;
  /// The first allocation of each pair.
  std::vector<std::size_t> pair_heads_;
  /// Per allocation, the next allocation of the same pair, or AllocationCandidates::END.
  std::vector<std::size_t> next_;
};

/// How a group's rows address tile memory; the lowering writes absolute addresses.
enum class ExchangeAddressing { Relative, Absolute };

/// What an exchange epoch costs.
struct ExchangeCost {
  /// 1 when the phase sends anything, else 0.
  std::uint32_t launches = 0;
  /// Length of the phase's timeline in cycles.
  std::uint64_t estimated_cycles = 0;
  /// Words sent, each group counted once however many destinations it has.
  std::uint64_t payload_words = 0;
  bool operator==(const ExchangeCost&) const = default;
};

/// One send of a tensor share from one tile to one or more tiles, with its encoded rows.
struct LoweredExchangeGroup {
  std::uint16_t source_tile = 0;
  /// Ascending.
  std::vector<std::uint16_t> destination_tiles;
  TensorId tensor;
  /// Bytes sent to each destination.
  std::uint32_t bytes = 0;
  ExchangeAddressing addressing = ExchangeAddressing::Absolute;
  /// The sender row with the source address written in.
  exchange::Row sender{};
  /// One executable receiver row per destination, in the order of `destination_tiles`.
  std::vector<exchange::Row> receivers;
  bool operator==(const LoweredExchangeGroup&) const = default;
};

/// The program of a tile without a role in an epoch.
inline constexpr exchange::Row INACTIVE_ROW{0x40c00000, 0x41800001, 0x43a00000, 0, 0, 0, 0, 0, 0};

/// All the groups of one exchange phase laid on one timeline, and every tile's program for it.
struct LoweredExchangeEpoch {
  /// Slot by slot, in group order within a slot.
  std::vector<LoweredExchangeGroup> groups;
  /// The finished program of every tile with a role; each lasts `cost.estimated_cycles` cycles.
  std::map<std::uint16_t, std::vector<std::uint32_t>> tile_rows;
  ExchangeCost cost;

  /// A copy of the tile's program, or the inactive row when it has no role.
  std::vector<std::uint32_t> row_for(std::uint16_t tile) const;

  bool operator==(const LoweredExchangeEpoch&) const = default;
};

/// One exchange phase of a schedule, lowered.
struct LoweredExchangePhase {
  /// Index of the phase in `Schedule::phases`.
  std::size_t phase = 0;
  /// Empty for a phase without transfers, otherwise exactly one epoch.
  std::vector<LoweredExchangeEpoch> epochs;
  /// Equal to the epoch's cost; all zero without transfers.
  ExchangeCost cost;
  bool operator==(const LoweredExchangePhase&) const = default;
};

/// One kernel invocation on one tile with its SRAM addresses resolved. The operands, arguments, kernel key
/// and metadata are the schedule command's own, viewed rather than copied: a lowered command must not
/// outlive the schedule it was lowered from, nor see that schedule changed. Equality compares contents.
struct LoweredComputeCommand {
  /// The invocation of `command` by operation `op` in compute phase `phase`.
  LoweredComputeCommand(OpId op, std::size_t phase, const KernelCommand& command,
                        std::uint32_t output_address, std::vector<std::uint32_t> input_addresses);
  /// A temporary command would be gone before the view is used.
  LoweredComputeCommand(OpId op, std::size_t phase, const KernelCommand&& command,
                        std::uint32_t output_address, std::vector<std::uint32_t> input_addresses) = delete;

  OpId op;
  std::size_t phase = 0;
  TensorId output;
  std::span<const TensorId> inputs;
  /// The output's home storage on the tile.
  std::uint32_t output_address = 0;
  /// One per input, in operand order: a staging buffer live at the phase, else home storage.
  std::vector<std::uint32_t> input_addresses;
  std::span<const std::uint32_t> arguments;

  const SpecializationKey& specialization() const { return command_->specialization; }
  const Metadata& metadata() const { return command_->metadata; }

  bool operator==(const LoweredComputeCommand& other) const;

 private:
  const KernelCommand* command_;
};

/// One step of a tile's program.
struct LoweredTileStep {
  /// The tile's program for one epoch of one exchange phase, shared read-only between steps (the programs
  /// of one epoch are held together, so a row keeps its whole epoch alive).
  struct Exchange {
    std::size_t phase = 0;
    std::size_t epoch = 0;
    std::shared_ptr<const std::vector<std::uint32_t>> row;
    /// Compares the words, not where they are held.
    bool operator==(const Exchange& other) const;
  };
  /// One kernel invocation; held by pointer so that a step stays small.
  struct Compute {
    std::unique_ptr<LoweredComputeCommand> command;
    /// Compares the commands, not where they are held.
    bool operator==(const Compute& other) const;
  };
  /// The tile runs no kernel in this compute phase.
  struct IdleCompute {
    OpId op;
    std::size_t phase = 0;
    bool operator==(const IdleCompute&) const = default;
  };

  std::variant<Exchange, Compute, IdleCompute> value;

  LoweredTileStep(Exchange step) : value(std::move(step)) {}
  LoweredTileStep(Compute step) : value(std::move(step)) {}
  LoweredTileStep(IdleCompute step) : value(step) {}

  bool operator==(const LoweredTileStep&) const = default;
};

/// Everything one tile does, phase by phase, in lock step with every other tile.
struct LoweredTileProgram {
  std::uint16_t tile = 0;
  std::vector<LoweredTileStep> steps;
  bool operator==(const LoweredTileProgram&) const = default;
};

/// A schedule lowered in one pass (`Schedule::lower`).
struct LoweredSchedule {
  /// Every exchange phase with its groups and cost; the epochs' tile programs live in `programs`' steps.
  std::vector<LoweredExchangePhase> exchanges;
  std::vector<LoweredTileProgram> programs;
  bool operator==(const LoweredSchedule&) const = default;
};

/// The heap a schedule and its lowering hold, estimated from the schedule alone, before anything is lowered:
/// its phases, commands and transfers tell every tile's steps, kernel invocations and exchange roles.
/// Estimates count what the allocator hands out (payload, bookkeeping and rounding), not the process's
/// whole footprint.
struct LoweringFootprint {
  /// The schedule itself: phases, transfers, kernel commands with their keys and metadata, allocations.
  std::uint64_t schedule_bytes = 0;
  /// The part of `schedule_bytes` that its kernel commands take.
  std::uint64_t command_bytes = 0;
  /// What `lower_tile_programs` returns: every tile's steps, its resolved kernel invocations and the
  /// exchange programs its steps share.
  std::uint64_t tile_program_bytes = 0;
  /// The part of `tile_program_bytes` that the exchange programs take (shared, not copied, by copies of
  /// the programs).
  std::uint64_t exchange_program_bytes = 0;
  /// What `lower_exchanges` returns: the exchange groups with their rows, and the exchange programs again.
  std::uint64_t exchange_bytes = 0;
  /// Steps of all the tile programs together, the kernel invocations among them, and the estimated words
  /// of the exchange programs.
  std::uint64_t steps = 0;
  std::uint64_t compute_steps = 0;
  std::uint64_t exchange_words = 0;

  bool operator==(const LoweringFootprint&) const = default;
};

/// Estimates what `schedule` and its lowering hold, so that a caller can refuse a lowering that would not
/// fit before it starts. Exact in the counts of steps and invocations; the exchange words follow from each
/// tile's roles in each exchange phase.
LoweringFootprint estimate_lowering_footprint(const Schedule& schedule);

/// "12.4 GB" or "310 MB" or "4.0 kB": decimal units, three digits at most before the point.
std::string memory_text(std::uint64_t bytes);

std::ostream& operator<<(std::ostream& out, ExchangeAddressing addressing);
std::ostream& operator<<(std::ostream& out, const ExchangeCost& cost);
std::ostream& operator<<(std::ostream& out, const LoweredExchangeGroup& group);
std::ostream& operator<<(std::ostream& out, const LoweredExchangeEpoch& epoch);
std::ostream& operator<<(std::ostream& out, const LoweredExchangePhase& phase);
std::ostream& operator<<(std::ostream& out, const LoweredComputeCommand& command);
std::ostream& operator<<(std::ostream& out, const LoweredTileStep& step);
std::ostream& operator<<(std::ostream& out, const LoweredTileProgram& program);
std::ostream& operator<<(std::ostream& out, const LoweredSchedule& lowered);
std::ostream& operator<<(std::ostream& out, const LoweringFootprint& footprint);

}  // namespace yoru::compiler
