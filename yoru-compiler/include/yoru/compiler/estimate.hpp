#pragma once

// The run-time estimate of a lowered program: a cost model of the tile kernels, and the cycles of every
// phase of the lock-step program with the two bounds that say how far it is from what the board could do.
// Pure: it reads the programs and allocations it is given and nothing else.
//
// Nominal YORU21 rates (`MachineRates`, every figure per tile):
//
// | rate                         | default | meaning |
// |------------------------------|---------|-----------------------------------------------------------------|
// | f16_macs_per_cycle           | 64      | FP16 multiply-accumulates (FP32 sums) of GEMM and attention | |
// f32_macs_per_cycle           | 16      | FP32 multiply-accumulates                                        |
// | worker_issue_cycles          | 6       | a worker issues one instruction every 6 cycles (6 share a tile)
// | | vector_bytes                 | 8       | one instruction moves 64 bits: 4 FP16 or 2 FP32 values, 8
// bytes  | | elementwise_instructions     | 1       | per vector: copies, conversions, adds, bias adds, packs
// | | rowwise_instructions         | 4       | per vector: layer norm (mean, variance, normalise, affine),
// merges| | transcendental_instructions  | 6       | per vector: GeLU, softmax (exp) and the FP8 expansion |
// | command_cycles               | 50      | starting a command's workers and joining them | |
// compute_phase_cycles         | 100     | the barrier that ends every compute phase |
//
// So an element-wise FP16 kernel moves 4 values per 6 cycles per worker (4 per cycle with 6 workers), a
// layer norm 1 value per 6 cycles per worker, and a GEMM 64 FP16 products per cycle.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "yoru/compiler/error.hpp"
#include "yoru/compiler/lowering.hpp"
#include "yoru/compiler/memory.hpp"
#include "yoru/compiler/schedule.hpp"

namespace yoru::compiler {

/// The nominal throughput of one tile; see the table above.
struct MachineRates {
  std::uint32_t f16_macs_per_cycle = 64;
  std::uint32_t f32_macs_per_cycle = 16;
  std::uint32_t worker_issue_cycles = 6;
  std::uint32_t vector_bytes = 8;
  std::uint32_t elementwise_instructions = 1;
  std::uint32_t rowwise_instructions = 4;
  std::uint32_t transcendental_instructions = 6;
  std::uint32_t command_cycles = 50;
  std::uint32_t compute_phase_cycles = 100;
  bool operator==(const MachineRates&) const = default;
};

/// One kernel invocation as the cost model sees it: what the command names and the sizes of the buffers
/// its operands resolve to (a planner that keeps no profile metadata leaves the shape empty, and the shape
/// then follows from the buffers, as the kernels themselves find it).
struct KernelInvocation {
  std::string_view operation;
  std::span<const std::size_t> shape;
  std::span<const std::uint32_t> arguments;
  std::uint8_t worker_count = 0;
  std::uint32_t output_bytes = 0;
  /// One per input, in operand order.
  std::span<const std::uint32_t> input_bytes;
};

/// What one command costs on its tile.
struct KernelCost {
  /// Cycles from start to the last worker's end, `command_cycles` included.
  std::uint64_t cycles = 0;
  /// The same work without the fixed cost, at the nominal rate spread over every worker.
  std::uint64_t work_cycles = 0;
  /// Floating-point operations (a multiply-accumulate counts two; copies and conversions none).
  std::uint64_t flops = 0;
  bool operator==(const KernelCost&) const = default;
};

/// The cost of `invocation`, or nothing for the generic compiler's argument-less operations ("matmul",
/// "add", ...), which are not estimated. Fails for an operation the model does not know, arguments or
/// buffers that do not give its shape, and costs that do not fit 64 bits.
Result<std::optional<KernelCost>> kernel_cost(const KernelInvocation& invocation, const MachineRates& rates);

/// What one exchange phase of a lowered program does.
struct ExchangeWork {
  /// The lowered epoch's length.
  std::uint64_t cycles = 0;
  /// Words delivered to receiving tiles, a multicast counted once per destination.
  std::uint64_t words_moved = 0;
  /// The most words one tile sends or receives: at one word per cycle, the phase's fabric bound.
  std::uint64_t busiest_tile_words = 0;
  /// Tiles that send or receive.
  std::size_t busy_tiles = 0;
  bool operator==(const ExchangeWork&) const = default;
};

/// Exchange work by phase index.
using ExchangeWorkByPhase = std::map<std::size_t, ExchangeWork>;

/// What `transfers` ask of the fabric: copies of one share from one tile with one size travel as one
/// multicast, sent once. `cycles` is left 0: only the lowering knows it.
ExchangeWork transfer_work(std::span<const Transfer> transfers);

/// The work of every exchange phase of `schedule` that `exchanges` (lowered from it) gave an epoch.
ExchangeWorkByPhase exchange_work(const Schedule& schedule, std::span<const LoweredExchangePhase> exchanges);

/// One phase of the estimate.
struct PhaseEstimate {
  std::size_t phase = 0;
  bool exchange = false;
  /// An exchange phase: its epoch; a compute phase: its slowest tile plus the phase's barrier.
  std::uint64_t cycles = 0;
  std::uint64_t flops = 0;
  std::uint64_t words_moved = 0;
  /// Tiles that run a kernel, or send or receive.
  std::size_t busy_tiles = 0;
  /// The tile that sets a compute phase's length (the lowest of equals).
  std::uint16_t slowest_tile = 0;
  /// The operation with the most cycles on the slowest tile; "exchange" for an exchange phase.
  std::string operation;
  bool operator==(const PhaseEstimate&) const = default;
};

/// Everything one kernel operation (or, as "exchange", every exchange phase) adds to the estimate.
struct OperationEstimate {
  std::string operation;
  /// Commands of the operation; for "exchange", the exchange phases with transfers.
  std::size_t commands = 0;
  /// Its share of the total: its commands on the slowest tile of each compute phase, and the barrier of
  /// the phases it leads.
  std::uint64_t cycles = 0;
  std::uint64_t flops = 0;
  std::uint64_t words_moved = 0;
  bool operator==(const OperationEstimate&) const = default;
};

/// How long a lowered program runs, phase by phase, against what the board could do.
struct RunTimeEstimate {
  std::vector<PhaseEstimate> phases;
  /// Most cycles first, then by name.
  std::vector<OperationEstimate> operations;
  std::uint64_t total_cycles = 0;
  std::uint64_t exchange_cycles = 0;
  std::uint64_t compute_cycles = 0;
  std::uint64_t flops = 0;
  std::uint64_t words_moved = 0;
  /// The commands' work spread evenly over every tile at the nominal rates, without fixed costs.
  std::uint64_t compute_bound_cycles = 0;
  /// The sum over exchange phases of the most words one tile sends or receives.
  std::uint64_t fabric_bound_cycles = 0;
  /// Commands of operations the model does not estimate; the total leaves them out.
  std::size_t unestimated_commands = 0;

  /// The estimate over the larger bound (at least 1 when the bound is 0 and the program is not empty).
  double ratio_to_compute_bound() const;
  double ratio_to_fabric_bound() const;

  bool operator==(const RunTimeEstimate&) const = default;
};

/// Estimates the lock-step run of `schedule` lowered into `programs`: an exchange phase costs its work's
/// cycles (none without transfers), a compute phase its slowest tile's commands plus the barrier, and the
/// total is the sum over the schedule's phases. The commands are the programs' (a schedule read back from
/// a package keeps none of its own); operand buffers are sized from the schedule's allocations as the
/// lowering resolved them. Fails as `kernel_cost` does, naming the tile and phase, or when an operand has
/// no allocation.
Result<RunTimeEstimate> estimate_run_time(const Schedule& schedule,
                                          std::span<const LoweredTileProgram> programs,
                                          const ExchangeWorkByPhase& exchanges,
                                          const MachineRates& rates = {});

/// A kernel command as the estimate reads it: run on `tile` in compute phase `phase`.
struct CommandView {
  std::uint16_t tile = 0;
  std::size_t phase = 0;
  const SpecializationKey* specialization = nullptr;
  TensorId output;
  std::span<const TensorId> inputs;
  std::span<const std::uint32_t> arguments;
};

/// The estimate gathered command by command, for a reader that meets the commands without holding them as
/// programs; `estimate_run_time` is one given every compute step of the programs in order.
class RunTimeEstimator {
 public:
  /// `schedule` must outlive the estimator.
  explicit RunTimeEstimator(const Schedule& schedule, const MachineRates& rates = {});
  ~RunTimeEstimator();
  RunTimeEstimator(const RunTimeEstimator&) = delete;
  RunTimeEstimator& operator=(const RunTimeEstimator&) = delete;

  /// Adds one command. Commands come program by program, each in its order, and the specialization
  /// must outlive the estimator. Fails as `estimate_run_time` does.
  Result<void> add(const CommandView& command);

  /// The estimate of the commands added and `exchanges`, as `estimate_run_time` gives it; once only.
  Result<RunTimeEstimate> finish(const ExchangeWorkByPhase& exchanges);

 private:
  class CommandCosts;
  const Schedule& schedule_;
  MachineRates rates_;
  std::unique_ptr<CommandCosts> costs_;
};

std::ostream& operator<<(std::ostream& out, const MachineRates& rates);
std::ostream& operator<<(std::ostream& out, const KernelCost& cost);
std::ostream& operator<<(std::ostream& out, const ExchangeWork& work);
std::ostream& operator<<(std::ostream& out, const PhaseEstimate& phase);
std::ostream& operator<<(std::ostream& out, const OperationEstimate& operation);
std::ostream& operator<<(std::ostream& out, const RunTimeEstimate& estimate);

}  // namespace yoru::compiler
