#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "yoru/compiler/lowering.hpp"
#include "yoru/compiler/schedule.hpp"
#include "yoru/exchange/topology.hpp"
#include "yoru/model/error.hpp"
#include "yoru/model/kernels.hpp"
#include "yoru/model/sram.hpp"

namespace yoru::model {

/// What one phase of a run did.
struct PhaseReport {
  std::size_t phase = 0;
  bool exchange = false;
  /// Exchange: words written into receive windows, per receiver, over the phase's epochs.
  std::uint64_t words_moved = 0;
  /// Exchange: the decoded length of the phase's epochs, in cycles.
  std::uint64_t exchange_cycles = 0;
  /// Compute: kernel invocations run.
  std::size_t invocations = 0;
  /// Compute: invocations of the generic compiler's operations, which carry no kernel arguments and are
  /// not run.
  std::size_t skipped = 0;
  bool operator==(const PhaseReport&) const = default;
};

/// What a whole run did.
struct RunReport {
  /// One entry per phase of the schedule, in phase order.
  std::vector<PhaseReport> phases;
  /// Invocations run, per operation.
  std::map<std::string, std::size_t> invocations;
  /// Invocations skipped, per operation: the generic compiler's schedules are a scheduling skeleton.
  std::map<std::string, std::size_t> skipped;

  std::uint64_t words_moved() const;
  std::uint64_t exchange_cycles() const;
  bool operator==(const RunReport&) const = default;
};

std::ostream& operator<<(std::ostream& out, const PhaseReport& report);
/// Totals, the invocations per operation, and what was skipped and why.
std::ostream& operator<<(std::ostream& out, const RunReport& report);

/// Told as each phase starts: its number and the schedule's phase count.
using PhaseObserver = std::function<void(std::size_t phase, std::size_t phases)>;

/// Runs `programs` (lowered from `schedule` for `topology`) on `sram`, every tile in lock step, phase by
/// phase: each exchange epoch on the fabric from the tiles' words alone, each compute step with the
/// kernel of its operation. The generic compiler's operations are counted and skipped. Fails when the
/// programs do not walk the schedule's phases together, on any fabric or kernel fault, and on an
/// operation the table has no kernel for. `on_phase`, when given, is told of each phase before it runs.
Result<RunReport> run(BoardSram& sram, const exchange::Topology& topology, const compiler::Schedule& schedule,
                      std::span<const compiler::LoweredTileProgram> programs,
                      const KernelTable& kernels = standard_kernels(), const PhaseObserver& on_phase = {});

}  // namespace yoru::model
