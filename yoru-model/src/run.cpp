/*
 * Runs lowered per-tile programs against board SRAM, one schedule phase at a time and in schedule
 * order. A Runner keeps a cursor per tile into that tile's program, and every phase consumes steps
 * from every tile's cursor. Exchange phases hand all tiles' rows to run_exchange_epoch, epoch by
 * epoch. Compute phases collect each tile's run of compute commands and run their kernels on
 * several threads. Words moved, cycles and invocations go into a RunReport, and the first tile
 * whose steps do not line up with the phase, or the first kernel fault, ends the run with an
 * error.
 */
#include "yoru/model/run.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "yoru/compiler/kernels.hpp"
#include "yoru/model/fabric.hpp"

namespace yoru::model {

namespace {

// Everything the model reads from a lowered invocation. This is the only code that knows the fields of
// `LoweredComputeCommand`.
struct Invocation {
  // The compute phase the command was lowered for; it goes into kernel fault reports.
  std::size_t phase = 0;
  compiler::TensorId output;
  std::span<const compiler::TensorId> inputs;
  // Resolved SRAM address of the output on this tile; buffer() needs an allocation starting
  // exactly here.
  std::uint32_t output_address = 0;
  // One address per entry of inputs, in the same order; invoke refuses the call when the two
  // counts differ.
  std::span<const std::uint32_t> input_addresses;
  std::string_view operation;
  std::span<const std::size_t> shape;
  std::span<const std::uint32_t> arguments;
};

// Gathers the command's fields, and those of its specialization, in one place, so the rest of the
// runner reads only Invocation.
Invocation invocation_of(const compiler::LoweredComputeCommand& command) {
  return {command.phase,
          command.output,
          command.inputs,
          command.output_address,
          command.input_addresses,
          command.specialization().operation,
          command.specialization().shape,
          command.arguments};
}

// The generic compiler's commands carry no kernel arguments, so they are not run.
using compiler::kernels::is_generic;

// One Runner serves one run. It holds references to everything passed to run(), so those must
// outlive it, and its cursors only move forward.
class Runner {
 public:
  // threads_ is at least 1 because hardware_concurrency may report 0. index_ is built once from
  // the schedule's allocations for lookups by tensor and tile.
  Runner(BoardSram& sram, const exchange::Topology& topology, const compiler::Schedule& schedule,
         std::span<const compiler::LoweredTileProgram> programs, const KernelTable& kernels,
         const PhaseObserver& on_phase)
      : sram_(sram),
        topology_(topology),
        schedule_(schedule),
        programs_(programs),
        kernels_(kernels),
        on_phase_(on_phase),
        index_(schedule.allocations),
        cursors_(programs.size(), 0),
        threads_(std::max(1u, std::thread::hardware_concurrency())) {}

  // Checks the programs against the schedule and the board before any phase runs, so a mismatch
  // never leaves SRAM half-changed.
  Result<RunReport> run() {
    if (programs_.size() != schedule_.tile_count)
      return std::unexpected(ModelError::program("the programs do not cover the schedule's tiles"));
    // Tile numbers index the topology and the SRAM, so both need at least as many tiles as there
    // are programs.
    if (programs_.size() > topology_.tile_count() || programs_.size() > sram_.tile_count())
      return std::unexpected(ModelError::program("the board has fewer tiles than the programs"));
    // Program i must be tile i's, because cursors_, work and faults are all indexed by position
    // and that position is passed to kernels as the tile.
    for (std::size_t tile = 0; tile < programs_.size(); ++tile)
      if (programs_[tile].tile != tile)
        return std::unexpected(ModelError::program("program " + std::to_string(tile) + " is not tile " +
                                                   std::to_string(tile) + "'s"));
    for (std::size_t phase = 0; phase < schedule_.phases.size(); ++phase) {
      // The observer hears each phase's index and the phase count before that phase runs.
      if (on_phase_) on_phase_(phase, schedule_.phases.size());
      PhaseReport report{
          .phase = phase,
          .exchange = std::holds_alternative<compiler::Phase::Exchange>(schedule_.phases[phase].value)};
      // The phase's variant alone chooses the path; each path advances the cursors past the steps
      // it consumes.
      auto ran = report.exchange ? exchange(report) : compute(report);
      // The first failing phase ends the run; the reports of earlier phases are dropped with it.
      if (!ran) return std::unexpected(ran.error());
      report_.phases.push_back(report);
    }
    // Every tile must have used up its program; steps left over mean that tile's program is longer
    // than the schedule.
    for (std::size_t tile = 0; tile < programs_.size(); ++tile)
      if (cursors_[tile] != programs_[tile].steps.size()) return out_of_step(tile);
    return report_;
  }

 private:
  BoardSram& sram_;
  const exchange::Topology& topology_;
  const compiler::Schedule& schedule_;
  std::span<const compiler::LoweredTileProgram> programs_;
  const KernelTable& kernels_;
  const PhaseObserver& on_phase_;
  compiler::AllocationIndex index_;
  // Index of each tile's next unconsumed step; it equals steps.size() once the program is used up.
  std::vector<std::size_t> cursors_;
  // Most threads a compute phase uses, the calling thread included.
  std::size_t threads_;
  // Per-phase reports plus per-operation totals, keyed by operation name.
  RunReport report_;

  // Returns nullptr once the tile's program is used up, so callers stop rather than read past its
  // end.
  const compiler::LoweredTileStep* next(std::size_t tile) const {
    const auto& steps = programs_[tile].steps;
    return cursors_[tile] < steps.size() ? &steps[cursors_[tile]] : nullptr;
  }

  // Reports the cursor as it stands. Callers build this before advancing the failing tile, so the
  // step named is the offending one.
  std::unexpected<ModelError> out_of_step(std::size_t tile) const {
    return std::unexpected(ModelError::program("tile " + std::to_string(tile) + " step " +
                                               std::to_string(cursors_[tile]) +
                                               " is out of lock step with the schedule"));
  }

  // Runs the phase's epochs while tile 0 has one next; every tile must hold the same epoch.
  Result<void> exchange(PhaseReport& report) {
    // Tile 0 alone decides how many epochs the phase has: the loop stops at its first step that is
    // not an exchange of this phase. A phase with no such step runs no epoch and succeeds.
    for (std::size_t epoch = 0; !programs_.empty(); ++epoch) {
      const auto* first =
          next(0) ? std::get_if<compiler::LoweredTileStep::Exchange>(&next(0)->value) : nullptr;
      if (!first || first->phase != report.phase) break;
      // One row per tile, in tile order, as run_exchange_epoch receives them.
      std::vector<std::span<const std::uint32_t>> rows;
      rows.reserve(programs_.size());
      for (std::size_t tile = 0; tile < programs_.size(); ++tile) {
        const auto* step =
            next(tile) ? std::get_if<compiler::LoweredTileStep::Exchange>(&next(tile)->value) : nullptr;
        // Every tile must hold an exchange of this phase, of exactly this epoch counted from 0,
        // and with a row. Otherwise the run fails at the first tile that does not.
        if (!step || step->phase != report.phase || step->epoch != epoch || !step->row)
          return out_of_step(tile);
        rows.emplace_back(*step->row);
        ++cursors_[tile];
      }
      // All tiles' rows of the epoch move together; the epoch's delivered words and cycles add to
      // the phase totals.
      const auto ran = run_exchange_epoch(sram_, topology_, report.phase, rows);
      if (!ran) return std::unexpected(ran.error());
      report.words_moved += ran->words_delivered;
      report.exchange_cycles += ran->cycles;
    }
    return {};
  }

  // One tile's commands of a compute phase: its first step and how many follow, or why it is out of step.
  struct TileWork {
    // Index of the tile's first compute step of this phase.
    std::size_t first = 0;
    // How many compute steps of this phase follow one another from first; it stays 0 for an idle
    // tile.
    std::size_t count = 0;
    // Set only for the tile that stopped the gathering.
    std::optional<ModelError> out_of_step;
  };

  // Kernels of different tiles touch different SRAM, so the phase's tiles are shared among the threads;
  // the first fault in tile order is reported and the counts are merged in tile order, as one thread
  // would.
  Result<void> compute(PhaseReport& report) {
    std::vector<TileWork> work(programs_.size());
    // Tiles below runnable get run. Setting runnable to a failing tile ends the gathering, so
    // tiles after it are neither gathered nor advanced.
    std::size_t runnable = programs_.size();
    for (std::size_t tile = 0; tile < programs_.size() && runnable == programs_.size(); ++tile) {
      const auto* step = next(tile);
      // An idle step stands for a tile with no work in this phase; it consumes one step and leaves
      // count at 0.
      if (const auto* idle =
              step ? std::get_if<compiler::LoweredTileStep::IdleCompute>(&step->value) : nullptr) {
        // An idle step of another phase puts the tile out of step, yet its cursor still advances.
        if (idle->phase != report.phase) work[tile].out_of_step = out_of_step(tile).error(), runnable = tile;
        ++cursors_[tile];
        continue;
      }
      work[tile].first = cursors_[tile];
      // Takes consecutive compute steps that carry a command of this phase, and stops at the first
      // step that is anything else.
      while (const compiler::LoweredTileStep* current = next(tile)) {
        const auto* compute = std::get_if<compiler::LoweredTileStep::Compute>(&current->value);
        if (!compute || !compute->command || compute->command->phase != report.phase) break;
        ++cursors_[tile];
        ++work[tile].count;
      }
      // A tile that is not idle must have at least one command in the phase. For example, if tile
      // 2 of 4 has none, runnable becomes 2, tiles 0 and 1 still run, and tile 2's error is
      // returned afterwards.
      if (work[tile].count == 0) work[tile].out_of_step = out_of_step(tile).error(), runnable = tile;
    }

    // Both vectors are indexed by tile, and only the thread that claimed a tile writes that tile's
    // entries, so no lock is needed.
    std::vector<std::optional<ModelError>> faults(runnable);
    std::vector<std::vector<std::string_view>> ran(runnable);
    // Each fetch-add hands exactly one tile to one thread.
    std::atomic<std::size_t> next_tile = 0;
    const auto run_tiles = [&] {
      for (std::size_t tile = next_tile++; tile < runnable; tile = next_tile++)
        for (std::size_t step = work[tile].first; step < work[tile].first + work[tile].count; ++step) {
          // The gathering admitted only Compute steps with a command, so std::get and the
          // dereference find one.
          const auto& command =
              *std::get<compiler::LoweredTileStep::Compute>(programs_[tile].steps[step].value).command;
          const Invocation invocation = invocation_of(command);
          if (auto invoked = invoke(static_cast<std::uint16_t>(tile), invocation); !invoked) {
            // A fault stops the rest of this tile's commands only; other tiles run to their end.
            faults[tile] = std::move(invoked.error());
            break;
          }
          // Only invocations that succeeded are recorded; counting waits until after the join, so
          // the report is updated on one thread, in tile order.
          ran[tile].push_back(invocation.operation);
        }
    };
    {
      // jthreads join when this block ends, so every tile has finished before the merge reads
      // faults and ran.
      std::vector<std::jthread> helpers;
      // At most threads_ - 1 helpers and fewer helpers than runnable tiles, the calling thread
      // being one more worker. With 8 threads and 3 runnable tiles this starts 2 helpers.
      for (std::size_t helper = 1; helper < threads_ && helper < runnable; ++helper)
        helpers.emplace_back(run_tiles);
      run_tiles();
    }
    for (std::size_t tile = 0; tile < runnable; ++tile) {
      // The lowest faulting tile's error wins, which is the same error a single thread running the
      // tiles in order would hit first.
      if (faults[tile]) return std::unexpected(std::move(*faults[tile]));
      for (const std::string_view operation : ran[tile]) count(operation, report);
    }
    // An out-of-step error is returned only after the tiles before it have run and been counted.
    if (runnable < work.size()) return std::unexpected(std::move(*work[runnable].out_of_step));
    return {};
  }

  // Counts a run invocation, or a skipped one of the generic compiler.
  void count(std::string_view operation, PhaseReport& report) {
    // Generic commands count as skipped, both in this phase and in the run's per-operation totals,
    // and never as invocations.
    if (is_generic(operation)) {
      ++report.skipped;
      ++report_.skipped[std::string(operation)];
      return;
    }
    ++report.invocations;
    ++report_.invocations[std::string(operation)];
  }

  std::unexpected<ModelError> kernel_fault(std::uint16_t tile, const Invocation& invocation,
                                           std::string text) const {
    return std::unexpected(ModelError(
        ModelError::Kernel{tile, invocation.phase, std::string(invocation.operation), std::move(text)}));
  }

  // The allocation a resolved address points at: the first of the tensor's allocations on the tile that
  // starts there (for the output, one with home storage).
  std::optional<Buffer> buffer(compiler::TensorId tensor, std::uint16_t tile, std::uint32_t address,
                               bool home) const {
    // Only an allocation starting exactly at the address matches, not one that merely contains it;
    // with home set, only allocations of a kind that has a home address count.
    for (const compiler::Allocation& allocation : index_.at(tensor, tile))
      if (allocation.address == address && (!home || allocation.kind.has_home_address()))
        return Buffer{allocation.address, allocation.size};
    return std::nullopt;
  }

  // `first` joined with the next tensor's allocation of its size that starts where `first` ends.
  std::optional<Buffer> pair_behind(compiler::TensorId tensor, std::uint16_t tile, Buffer first) const {
    // Computed in 64 bits so that address + 2 * size cannot wrap. For example, address 0x100 and
    // size 0x40 need an allocation of the next tensor at 0x140 of size 0x40, and the result is
    // 0x100 with size 0x80.
    if (std::uint64_t{first.address} + first.size * std::uint64_t{2} > SRAM_LIMIT) return std::nullopt;
    // The partner is the tensor whose id is one higher, and its allocation must start where first
    // ends.
    const auto second = buffer(compiler::TensorId{tensor.value + 1}, tile, first.address + first.size, false);
    if (!second || second->size != first.size) return std::nullopt;
    return Buffer{first.address, first.size * 2};
  }

  // Runs one kernel on its tile; touches only that tile's SRAM, so tiles may run on different threads.
  Result<void> invoke(std::uint16_t tile, const Invocation& invocation) const {
    // Generic commands are skipped before the kernel lookup; count() still records them as
    // skipped.
    if (is_generic(invocation.operation)) return {};
    const KernelTable::Entry* entry = kernels_.find(invocation.operation);
    if (!entry) return kernel_fault(tile, invocation, "no kernel for this operation");
    if (invocation.inputs.size() != invocation.input_addresses.size())
      return kernel_fault(tile, invocation, "inputs and input addresses differ in number");
    // The output must resolve to an allocation with home storage; inputs are matched on address
    // alone.
    const auto output = buffer(invocation.output, tile, invocation.output_address, true);
    if (!output) return kernel_fault(tile, invocation, "output has no storage at its address");
    // inputs starts empty and gets one buffer per input, in invocation order.
    KernelCall call{
        tile, invocation.phase, invocation.operation, invocation.shape, invocation.arguments, *output, {}};
    for (std::size_t i = 0; i < invocation.inputs.size(); ++i) {
      const auto input = buffer(invocation.inputs[i], tile, invocation.input_addresses[i], false);
      if (!input)
        return kernel_fault(tile, invocation,
                            "input " + std::to_string(i) + " has no storage at its address");
      call.inputs.push_back(*input);
    }
    // When the kernel entry names an input to pair, that buffer widens to cover the next tensor's
    // equal-sized allocation as well. An index past the inputs leaves the call unchanged.
    if (const auto paired = entry->inputs.pair_behind; paired && *paired < call.inputs.size()) {
      const auto joined = pair_behind(invocation.inputs[*paired], tile, call.inputs[*paired]);
      if (!joined)
        return kernel_fault(tile, invocation,
                            "input " + std::to_string(*paired) + " has no pair directly behind it");
      call.inputs[*paired] = *joined;
    }
    // The kernel reaches SRAM through a KernelMemory built from this call, and its result becomes
    // the invocation's result.
    KernelMemory memory(sram_, call);
    return entry->kernel(call, memory);
  }
};

}  // namespace

// Only exchange phases add words, so compute phases contribute 0 to the total.
std::uint64_t RunReport::words_moved() const {
  std::uint64_t total = 0;
  for (const PhaseReport& phase : phases) total += phase.words_moved;
  return total;
}

std::uint64_t RunReport::exchange_cycles() const {
  std::uint64_t total = 0;
  for (const PhaseReport& phase : phases) total += phase.exchange_cycles;
  return total;
}

// Prints the flag as true or false, then switches boolalpha off again for the rest of the stream.
std::ostream& operator<<(std::ostream& out, const PhaseReport& report) {
  return out << "PhaseReport { phase: " << report.phase << ", exchange: " << std::boolalpha << report.exchange
             << std::noboolalpha << ", words_moved: " << report.words_moved
             << ", exchange_cycles: " << report.exchange_cycles << ", invocations: " << report.invocations
             << ", skipped: " << report.skipped << " }";
}

// Prints a summary line, then one line per operation for runs and one line per operation for
// skips, in the maps' order.
std::ostream& operator<<(std::ostream& out, const RunReport& report) {
  out << report.phases.size() << " phases, " << report.words_moved() << " words moved in "
      << report.exchange_cycles() << " exchange cycles\n";
  for (const auto& [operation, count] : report.invocations)
    out << "  " << operation << ": " << count << " run\n";
  for (const auto& [operation, count] : report.skipped)
    out << "  " << operation << ": " << count
        << " skipped (generic compiler commands carry no kernel arguments)\n";
  return out;
}

Result<RunReport> run(BoardSram& sram, const exchange::Topology& topology, const compiler::Schedule& schedule,
                      std::span<const compiler::LoweredTileProgram> programs, const KernelTable& kernels,
                      const PhaseObserver& on_phase) {
  // A fresh Runner on each call, so cursors and report always start empty.
  return Runner(sram, topology, schedule, programs, kernels, on_phase).run();
}

}  // namespace yoru::model
