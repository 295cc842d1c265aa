#include "yoru/compiler/estimate.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <variant>

#include "detail.hpp"
#include "yoru/compiler/gemm/stationary.hpp"
#include "yoru/compiler/kernels.hpp"

namespace yoru::compiler {

namespace {

using detail::ceil_div;

// Checked arithmetic: a cost past 64 bits is an error, never a wrapped number. The empty optional
// propagates through every step, so a chain of products checks once at its end.
using Checked = std::optional<std::uint64_t>;

Checked times(Checked a, Checked b) {
  std::uint64_t product = 0;
  if (!a || !b || __builtin_mul_overflow(*a, *b, &product)) return std::nullopt;
  return product;
}

Checked plus(Checked a, Checked b) {
  std::uint64_t sum = 0;
  if (!a || !b || __builtin_add_overflow(*a, *b, &sum)) return std::nullopt;
  return sum;
}

// Which rate a kernel's work runs at.
enum class Rate { F16Macs, F32Macs, Elementwise, Rowwise, Transcendental };

// A kernel's work: multiply-accumulates at a GEMM rate, or `units` of `unit_bytes` each split over the
// workers and streamed through 64-bit vectors.
struct Work {
  Rate rate = Rate::Elementwise;
  /// Empty when the count passes 64 bits, like `unit_bytes`.
  Checked macs = 0;
  std::uint64_t units = 0;
  Checked unit_bytes = 0;
  /// Floating-point operations per value, and the value size that counts them.
  std::uint64_t flops_per_value = 0;
  std::uint64_t value_bytes = 2;
};

CompileError cost_error(const KernelInvocation& invocation, std::string_view why) {
  return CompileError::graph(log::concat("kernel operation \"", invocation.operation, "\" ", why));
}

// The shape's extents when it has `count` of them, none zero.
std::optional<std::array<std::uint64_t, 3>> planned_shape(const KernelInvocation& invocation,
                                                          std::size_t count) {
  if (invocation.shape.size() != count ||
      std::ranges::any_of(invocation.shape, [](std::size_t extent) { return extent == 0; }))
    return std::nullopt;
  std::array<std::uint64_t, 3> extents{1, 1, 1};
  std::ranges::copy(invocation.shape, extents.begin());
  return extents;
}

// The leading count of (count, count / 6, count % 6) arguments; a count of zero gives nothing.
std::optional<std::uint64_t> split_count(const KernelInvocation& invocation) {
  if (invocation.arguments.empty() || invocation.arguments[0] == 0) return std::nullopt;
  return invocation.arguments[0];
}

// Rows, inner extent and columns of a GEMM block product: its shape, else its buffers, whose sizes hold
// rows × inner, inner × columns and rows × columns elements.
std::optional<std::array<std::uint64_t, 3>> gemm_shape(const KernelInvocation& invocation,
                                                       std::uint64_t element_bytes) {
  if (const auto shape = planned_shape(invocation, 3)) return shape;
  if (invocation.input_bytes.size() != 2) return std::nullopt;
  const std::uint64_t output = invocation.output_bytes / element_bytes;
  const std::uint64_t left = invocation.input_bytes[0] / element_bytes;
  const std::uint64_t right = invocation.input_bytes[1] / element_bytes;
  const Checked square = times(output, left);
  if (output == 0 || left == 0 || right == 0 || !square) return std::nullopt;
  // rows² × right = output × left; the square root of a perfect square below 2^62 rounds to it exactly.
  const auto rows = static_cast<std::uint64_t>(std::llround(std::sqrt(static_cast<double>(*square / right))));
  if (rows == 0 || times(times(rows, rows), right) != square || left % rows != 0 || output % rows != 0)
    return std::nullopt;
  return std::array{rows, left / rows, output / rows};
}

// Rows (from the arguments) and columns (from the shape, else the output's size) of a row-split kernel
// over elements of `element_bytes`.
std::optional<std::array<std::uint64_t, 2>> row_split(const KernelInvocation& invocation,
                                                      std::uint64_t element_bytes) {
  const auto rows = split_count(invocation);
  if (!rows) return std::nullopt;
  const std::uint64_t columns =
      invocation.shape.size() == 2 ? invocation.shape[1] : invocation.output_bytes / (*rows * element_bytes);
  if (columns == 0) return std::nullopt;
  return std::array{*rows, columns};
}

using Model = std::function<std::optional<Work>(const KernelInvocation&)>;

Model gemm(Rate rate, std::uint64_t element_bytes) {
  return [=](const KernelInvocation& invocation) -> std::optional<Work> {
    const auto shape = gemm_shape(invocation, element_bytes);
    if (!shape) return std::nullopt;
    return Work{.rate = rate, .macs = times(times((*shape)[0], (*shape)[1]), (*shape)[2])};
  };
}

// An attention product of a shape with three extents.
std::optional<Work> attention_product(const KernelInvocation& invocation) {
  const auto shape = planned_shape(invocation, 3);
  if (!shape) return std::nullopt;
  return Work{.rate = Rate::F16Macs, .macs = times(times((*shape)[0], (*shape)[1]), (*shape)[2])};
}

// A kernel over the rows of a [rows, extent] shape, each row `extent` values of `value_bytes`.
Model shaped_rows(Rate rate, std::uint64_t value_bytes, std::uint64_t flops_per_value) {
  return [=](const KernelInvocation& invocation) -> std::optional<Work> {
    const auto shape = planned_shape(invocation, 2);
    if (!shape) return std::nullopt;
    return Work{rate, 0, (*shape)[0], times((*shape)[1], value_bytes), flops_per_value, value_bytes};
  };
}

// A row-split kernel over C16 blocks (or FP32 accumulators) of `value_bytes` elements.
Model split_rows(Rate rate, std::uint64_t value_bytes, std::uint64_t flops_per_value) {
  return [=](const KernelInvocation& invocation) -> std::optional<Work> {
    const auto shape = row_split(invocation, value_bytes);
    if (!shape) return std::nullopt;
    return Work{rate, 0, (*shape)[0], times((*shape)[1], value_bytes), flops_per_value, value_bytes};
  };
}

// A kernel over a counted run of units of `unit_bytes`, the count its first argument.
Model counted(Rate rate, std::uint64_t unit_bytes, std::uint64_t value_bytes, std::uint64_t flops_per_value) {
  return [=](const KernelInvocation& invocation) -> std::optional<Work> {
    const auto units = split_count(invocation);
    if (!units) return std::nullopt;
    return Work{rate, 0, *units, unit_bytes, flops_per_value, value_bytes};
  };
}

// A stationary projection's reduction of a row-split C16 block: every row reads its columns from each
// partial (the inputs after the bias), one add a value. A GeLU after it costs its transcendental
// instructions once per output value, counted as `gelu_vectors` more element-wise vectors per value read.
Model reduction(std::uint64_t gelu_vectors) {
  return [=](const KernelInvocation& invocation) -> std::optional<Work> {
    const auto shape = row_split(invocation, 2);
    if (!shape || invocation.input_bytes.size() < 2) return std::nullopt;
    const std::uint64_t partials = invocation.input_bytes.size() - 1;
    return Work{
        Rate::Elementwise, 0, (*shape)[0], times(times((*shape)[1], 2), partials + gelu_vectors), 1, 2};
  };
}

// The layer norm's rows and columns are its first two arguments.
std::optional<Work> layer_norm(const KernelInvocation& invocation) {
  if (invocation.arguments.size() < 2 || invocation.arguments[0] == 0 || invocation.arguments[1] == 0)
    return std::nullopt;
  // Mean, variance, normalisation and the affine rows: eight operations a value.
  return Work{Rate::Rowwise, 0, invocation.arguments[0], std::uint64_t{invocation.arguments[1]} * 2, 8, 2};
}

// Every operation the planners emit, with its work. FLOPs a value: a GeLU about eight, a softmax three
// (subtract, exponent, sum), a merge three (two scalings and a sum); copies, packs and conversions none.
const std::map<std::string, Model, std::less<>>& models() {
  static const std::map<std::string, Model, std::less<>> table = [] {
    std::map<std::string, Model, std::less<>> m;
    for (const char* rows : {"large", "small"}) {
      for (const char* step : {"init", "accumulate"}) {
        m.emplace(log::concat("gemm_f16_", step, "_", rows, "_rows"), gemm(Rate::F16Macs, 2));
        m.emplace(log::concat("gemm_f32_", step, "_", rows, "_rows"), gemm(Rate::F32Macs, 4));
      }
      m.emplace(log::concat("attention_qk_init_", rows, "_rows"), attention_product);
      m.emplace(log::concat("attention_pv_init_", rows, "_rows"), attention_product);
      for (const char* key : {"large", "small"})
        m.emplace(log::concat("attention_softmax_", rows, "_query_", key, "_key_f16"),
                  shaped_rows(Rate::Transcendental, 2, 3));
      for (const char* role : {"single", "initial", "middle", "final"})
        m.emplace(log::concat("attention_merge_", rows, "_query_", role, "_block_f16"),
                  shaped_rows(Rate::Rowwise, 4, 3));
    }
    m.emplace("attention_f32_to_f16", shaped_rows(Rate::Elementwise, 4, 1));
    m.emplace("attention_pack_query_f16", shaped_rows(Rate::Elementwise, 2, 1));
    m.emplace("attention_pack_key_f16", shaped_rows(Rate::Elementwise, 2, 0));
    m.emplace("attention_pack_value_f16", shaped_rows(Rate::Elementwise, 2, 0));
    m.emplace("attention_unpack_head_f16", shaped_rows(Rate::Elementwise, 2, 0));
    m.emplace("layer_norm_affine_f16", layer_norm);
    m.emplace("add_bias_f16_c16", split_rows(Rate::Elementwise, 2, 1));
    m.emplace("convert_f16_c16_to_a16", split_rows(Rate::Elementwise, 2, 0));
    m.emplace("gelu_f16_c16_to_a16", split_rows(Rate::Transcendental, 2, 8));
    m.emplace("gelu_erf_f16_c16_to_a16", split_rows(Rate::Transcendental, 2, 8));
    m.emplace("gelu_c16_to_a8", split_rows(Rate::Transcendental, 4, 8));
    m.emplace("add_f16", counted(Rate::Elementwise, 4, 2, 1));
    m.emplace(REDUCE_BIAS_KERNEL, reduction(0));
    // The transcendental rate's instructions a vector beyond the element-wise one.
    const std::uint64_t gelu_vectors = MachineRates{}.transcendental_instructions - 1;
    m.emplace(REDUCE_BIAS_GELU_KERNEL, reduction(gelu_vectors));
    m.emplace(REDUCE_BIAS_GELU_ERF_KERNEL, reduction(gelu_vectors));
    m.emplace("copy_u64", counted(Rate::Elementwise, 8, 8, 0));
    m.emplace("expand_f8_f143_to_f16", counted(Rate::Rowwise, 2, 2, 0));
    return m;
  }();
  return table;
}

std::uint64_t instructions_per_vector(Rate rate, const MachineRates& rates) {
  switch (rate) {
    case Rate::Rowwise:
      return rates.rowwise_instructions;
    case Rate::Transcendental:
      return rates.transcendental_instructions;
    default:
      return rates.elementwise_instructions;
  }
}

Result<KernelCost> cost_of(const KernelInvocation& invocation, const Work& work, const MachineRates& rates) {
  const std::uint64_t workers = std::max<std::uint64_t>(invocation.worker_count, 1);
  const auto overflow = [&] {
    return std::unexpected(cost_error(invocation, "costs more than 2^64 cycles"));
  };
  if (work.rate == Rate::F16Macs || work.rate == Rate::F32Macs) {
    const std::uint64_t per_cycle =
        work.rate == Rate::F16Macs ? rates.f16_macs_per_cycle : rates.f32_macs_per_cycle;
    if (!work.macs) return overflow();
    const std::uint64_t cycles = ceil_div(*work.macs, std::max<std::uint64_t>(per_cycle, 1));
    const Checked total = plus(cycles, rates.command_cycles);
    const Checked flops = times(work.macs, 2);
    if (!total || !flops) return overflow();
    return KernelCost{*total, cycles, *flops};
  }
  const std::uint64_t vector_bytes = std::max<std::uint32_t>(rates.vector_bytes, 1);
  const std::uint64_t instructions = instructions_per_vector(work.rate, rates);
  // The slowest worker takes ceil(units / workers) units; all of them together stream every unit once.
  const Checked worker_bytes = times(ceil_div(work.units, workers), work.unit_bytes);
  const Checked all_bytes = times(work.units, work.unit_bytes);
  if (!worker_bytes || !all_bytes) return overflow();
  const Checked worker_cycles =
      times(times(ceil_div(*worker_bytes, vector_bytes), instructions), rates.worker_issue_cycles);
  const Checked work_cycles = times(ceil_div(*all_bytes, vector_bytes), instructions);
  const Checked total = plus(worker_cycles, rates.command_cycles);
  const Checked flops = times(*all_bytes / work.value_bytes, work.flops_per_value);
  if (!total || !work_cycles || !flops) return overflow();
  return KernelCost{*total, *work_cycles, *flops};
}

// The allocation a command reads an operand from, as the lowering resolves it: a receive buffer serving
// the phase, else home storage.
const Allocation* operand_allocation(const AllocationIndex& index, TensorId tensor, std::uint16_t tile,
                                     std::optional<std::size_t> input_phase) {
  const Allocation* home = nullptr;
  for (const Allocation& allocation : index.at(tensor, tile)) {
    const bool staging = !allocation.kind.has_home_address();
    if (input_phase && staging && allocation.live_from < *input_phase &&
        *input_phase <= allocation.live_until)
      return &allocation;
    if (!staging && home == nullptr) home = &allocation;
  }
  return home;
}

// The invocation of `command`, its input sizes written into `input_bytes`.
Result<KernelInvocation> invocation_of(const CommandView& command, const AllocationIndex& index,
                                       std::vector<std::uint32_t>& input_bytes) {
  const std::uint16_t tile = command.tile;
  const auto missing = [&](TensorId tensor) {
    return std::unexpected(CompileError::memory(
        log::concat("missing home allocation for tensor ", tensor.value, " on tile ", tile)));
  };
  const Allocation* output = operand_allocation(index, command.output, tile, std::nullopt);
  if (output == nullptr) return missing(command.output);
  input_bytes.clear();
  for (const TensorId input : command.inputs) {
    const Allocation* allocation = operand_allocation(index, input, tile, command.phase);
    if (allocation == nullptr) return missing(input);
    input_bytes.push_back(allocation->size);
  }
  const SpecializationKey& key = *command.specialization;
  return KernelInvocation{key.operation,    key.shape,    command.arguments,
                          key.worker_count, output->size, input_bytes};
}

CompileError estimate_overflow() {
  return CompileError::graph("the estimate costs more than 2^64 cycles");
}

double ratio(std::uint64_t total, std::uint64_t bound) {
  if (bound == 0) return total == 0 ? 0.0 : 1.0;
  return static_cast<double>(total) / static_cast<double>(bound);
}

// An operation as the estimate meets it: its cost model (none for a generic operation) and its totals.
struct Operation {
  const Model* model = nullptr;
  bool generic = false;
  OperationEstimate totals;
};

// The cost of `invocation` under the operation's model, found once per operation.
Result<std::optional<KernelCost>> cost_with(const Operation& operation, const KernelInvocation& invocation,
                                            const MachineRates& rates) {
  if (operation.generic) return std::optional<KernelCost>{};
  if (operation.model == nullptr) return std::unexpected(cost_error(invocation, "has no cost model"));
  const std::optional<Work> work = (*operation.model)(invocation);
  if (!work) return std::unexpected(cost_error(invocation, "has arguments or buffers that give no shape"));
  auto cost = cost_of(invocation, *work, rates);
  if (!cost) return std::unexpected(cost.error());
  return std::optional<KernelCost>{*cost};
}

// One command's cycles on its tile, by operation number.
struct CommandCycles {
  std::uint16_t tile = 0;
  std::size_t operation = 0;
  std::uint64_t cycles = 0;
};

// What the programs' commands of one compute phase cost, tile by tile in program order.
struct ComputePhase {
  std::vector<CommandCycles> commands;
  std::uint64_t flops = 0;
};

}  // namespace

// Gathers every command's cost into its phase and its operation's totals.
class RunTimeEstimator::CommandCosts {
 public:
  CommandCosts(const Schedule& schedule, const MachineRates& rates)
      : index_(schedule.allocations), rates_(rates), phases_(schedule.phases.size()) {}

  Result<void> add(const CommandView& command) {
    const std::uint16_t tile = command.tile;
    if (command.phase >= phases_.size())
      return std::unexpected(CompileError::graph(
          log::concat("tile ", tile, " runs a command in phase ", command.phase, " past the schedule")));
    const std::size_t number = operation_number(command.specialization->operation);
    Operation& operation = operations_[number];
    ++operation.totals.commands;
    const auto invocation = invocation_of(command, index_, input_bytes_);
    if (!invocation) return std::unexpected(invocation.error());
    const auto cost = cost_with(operation, *invocation, rates_);
    if (!cost)
      return std::unexpected(CompileError::graph(
          log::concat("tile ", tile, " phase ", command.phase, ": ", cost.error().to_string())));
    ComputePhase& phase = phases_[command.phase];
    if (!*cost) {
      ++unestimated_;
      phase.commands.push_back({tile, number, 0});
      return {};
    }
    const Checked work = plus(work_cycles_, (*cost)->work_cycles);
    const Checked flops = plus(phase.flops, (*cost)->flops);
    const Checked operation_flops = plus(operation.totals.flops, (*cost)->flops);
    if (!work || !flops || !operation_flops) return std::unexpected(estimate_overflow());
    work_cycles_ = *work;
    phase.flops = *flops;
    operation.totals.flops = *operation_flops;
    phase.commands.push_back({tile, number, (*cost)->cycles});
    return {};
  }

  std::vector<ComputePhase>& phases() { return phases_; }
  std::vector<Operation>& operations() { return operations_; }
  std::uint64_t work_cycles() const { return work_cycles_; }
  std::size_t unestimated() const { return unestimated_; }

 private:
  std::size_t operation_number(std::string_view name) {
    // Neighbouring commands mostly share their operation: compare before hashing.
    if (!operations_.empty() && name == operations_[last_].totals.operation) return last_;
    const auto [found, added] = numbers_.try_emplace(name, operations_.size());
    if (added) {
      const auto model = models().find(name);
      operations_.push_back({model == models().end() ? nullptr : &model->second,
                             kernels::is_generic(name),
                             {std::string(name)}});
    }
    return last_ = found->second;
  }

  AllocationIndex index_;
  MachineRates rates_;
  std::vector<ComputePhase> phases_;
  /// Views of the commands' own operation strings, which outlive the estimate's run.
  std::unordered_map<std::string_view, std::size_t> numbers_;
  std::vector<Operation> operations_;
  std::size_t last_ = 0;
  std::vector<std::uint32_t> input_bytes_;
  std::uint64_t work_cycles_ = 0;
  std::size_t unestimated_ = 0;
};

namespace {

// A compute phase's estimate: its slowest tile's commands plus the barrier, each command's cycles and the
// barrier credited to the operations (the barrier to the one with most cycles on that tile).
Result<PhaseEstimate> compute_phase(std::size_t number, const ComputePhase& work,
                                    std::vector<Operation>& operations, const MachineRates& rates) {
  PhaseEstimate phase;
  phase.phase = number;
  phase.flops = work.flops;
  Checked slowest_cycles = 0;
  // Commands come tile by tile; the slowest tile is the lowest of equals, so ties never change the result.
  for (auto run = work.commands.begin(); run != work.commands.end();) {
    const auto end = std::find_if(run, work.commands.end(),
                                  [tile = run->tile](const CommandCycles& c) { return c.tile != tile; });
    Checked cycles = 0;
    for (auto command = run; command != end; ++command) cycles = plus(cycles, command->cycles);
    if (!cycles) return std::unexpected(estimate_overflow());
    if (phase.busy_tiles == 0 || *cycles > *slowest_cycles) {
      slowest_cycles = cycles;
      phase.slowest_tile = run->tile;
    }
    ++phase.busy_tiles;
    run = end;
  }
  const Checked cycles = plus(slowest_cycles, rates.compute_phase_cycles);
  if (!cycles) return std::unexpected(estimate_overflow());
  phase.cycles = *cycles;
  if (phase.busy_tiles == 0) return phase;
  std::map<std::size_t, std::uint64_t> by_operation;
  for (const CommandCycles& command : work.commands)
    if (command.tile == phase.slowest_tile) by_operation[command.operation] += command.cycles;
  // The most cycles, then the first operation met.
  std::size_t leading = by_operation.begin()->first;
  for (const auto& [operation, operation_cycles] : by_operation) {
    operations[operation].totals.cycles += operation_cycles;
    if (operation_cycles > by_operation[leading]) leading = operation;
  }
  operations[leading].totals.cycles += rates.compute_phase_cycles;
  phase.operation = operations[leading].totals.operation;
  return phase;
}

}  // namespace

Result<std::optional<KernelCost>> kernel_cost(const KernelInvocation& invocation, const MachineRates& rates) {
  const auto model = models().find(invocation.operation);
  const Operation operation{
      model == models().end() ? nullptr : &model->second, kernels::is_generic(invocation.operation), {}};
  return cost_with(operation, invocation, rates);
}

ExchangeWork transfer_work(std::span<const Transfer> transfers) {
  ExchangeWork work;
  std::set<std::tuple<std::uint16_t, TensorId, std::uint32_t>> sends;
  std::map<std::uint16_t, std::array<std::uint64_t, 2>> sent_received;
  for (const Transfer& transfer : transfers) {
    const std::uint64_t words = ceil_div(transfer.bytes, 4);
    if (sends.emplace(transfer.source_tile, transfer.tensor, transfer.bytes).second)
      sent_received[transfer.source_tile][0] += words;
    sent_received[transfer.destination_tile][1] += words;
    work.words_moved += words;
  }
  work.busy_tiles = sent_received.size();
  for (const auto& [tile, words] : sent_received)
    work.busiest_tile_words = std::max({work.busiest_tile_words, words[0], words[1]});
  return work;
}

ExchangeWorkByPhase exchange_work(const Schedule& schedule, std::span<const LoweredExchangePhase> exchanges) {
  ExchangeWorkByPhase work;
  for (const LoweredExchangePhase& lowered : exchanges) {
    const auto* phase = lowered.phase < schedule.phases.size()
                            ? std::get_if<Phase::Exchange>(&schedule.phases[lowered.phase].value)
                            : nullptr;
    if (lowered.epochs.empty() || phase == nullptr) continue;
    ExchangeWork& entry = work[lowered.phase] = transfer_work(phase->transfers);
    entry.cycles = lowered.cost.estimated_cycles;
  }
  return work;
}

RunTimeEstimator::RunTimeEstimator(const Schedule& schedule, const MachineRates& rates)
    : schedule_(schedule), rates_(rates), costs_(std::make_unique<CommandCosts>(schedule, rates)) {}

RunTimeEstimator::~RunTimeEstimator() = default;

Result<void> RunTimeEstimator::add(const CommandView& command) {
  return costs_->add(command);
}

Result<RunTimeEstimate> estimate_run_time(const Schedule& schedule,
                                          std::span<const LoweredTileProgram> programs,
                                          const ExchangeWorkByPhase& exchanges, const MachineRates& rates) {
  RunTimeEstimator estimator(schedule, rates);
  for (const LoweredTileProgram& program : programs)
    for (const LoweredTileStep& step : program.steps)
      if (const auto* run = std::get_if<LoweredTileStep::Compute>(&step.value)) {
        const LoweredComputeCommand& command = *run->command;
        const CommandView view{program.tile,   command.phase,  &command.specialization(),
                               command.output, command.inputs, command.arguments};
        if (Result<void> added = estimator.add(view); !added) return std::unexpected(added.error());
      }
  return estimator.finish(exchanges);
}

Result<RunTimeEstimate> RunTimeEstimator::finish(const ExchangeWorkByPhase& exchanges) {
  const Schedule& schedule = schedule_;
  const MachineRates& rates = rates_;
  CommandCosts& costs = *costs_;
  RunTimeEstimate estimate;
  OperationEstimate exchange_totals{.operation = "exchange"};
  Checked total = 0;
  Checked fabric = 0;
  for (std::size_t number = 0; number < schedule.phases.size(); ++number) {
    if (!std::holds_alternative<Phase::Exchange>(schedule.phases[number].value)) {
      auto phase = compute_phase(number, costs.phases()[number], costs.operations(), rates);
      if (!phase) return std::unexpected(phase.error());
      estimate.compute_cycles += phase->cycles;
      estimate.flops += phase->flops;
      total = plus(total, phase->cycles);
      estimate.phases.push_back(std::move(*phase));
      continue;
    }
    PhaseEstimate phase;
    phase.phase = number;
    phase.exchange = true;
    phase.operation = "exchange";
    if (const auto work = exchanges.find(number); work != exchanges.end()) {
      phase.cycles = work->second.cycles;
      phase.words_moved = work->second.words_moved;
      phase.busy_tiles = work->second.busy_tiles;
      ++exchange_totals.commands;
      exchange_totals.cycles += phase.cycles;
      exchange_totals.words_moved += phase.words_moved;
      estimate.exchange_cycles += phase.cycles;
      total = plus(total, phase.cycles);
      fabric = plus(fabric, work->second.busiest_tile_words);
    }
    estimate.phases.push_back(std::move(phase));
  }
  if (!total || !fabric) return std::unexpected(estimate_overflow());
  estimate.total_cycles = *total;
  estimate.fabric_bound_cycles = *fabric;
  estimate.words_moved = exchange_totals.words_moved;
  estimate.compute_bound_cycles =
      ceil_div(costs.work_cycles(), std::max<std::uint64_t>(schedule.tile_count, 1));
  estimate.unestimated_commands = costs.unestimated();
  if (exchange_totals.commands > 0) estimate.operations.push_back(std::move(exchange_totals));
  for (Operation& operation : costs.operations()) estimate.operations.push_back(std::move(operation.totals));
  // Most cycles first, then by name, so that the order never depends on the order operations were met.
  std::ranges::sort(estimate.operations, [](const OperationEstimate& a, const OperationEstimate& b) {
    return std::tie(b.cycles, a.operation) < std::tie(a.cycles, b.operation);
  });
  return estimate;
}

double RunTimeEstimate::ratio_to_compute_bound() const {
  return ratio(total_cycles, compute_bound_cycles);
}
double RunTimeEstimate::ratio_to_fabric_bound() const {
  return ratio(total_cycles, fabric_bound_cycles);
}

std::ostream& operator<<(std::ostream& out, const MachineRates& r) {
  return out << "MachineRates { f16_macs_per_cycle: " << r.f16_macs_per_cycle
             << ", f32_macs_per_cycle: " << r.f32_macs_per_cycle
             << ", worker_issue_cycles: " << r.worker_issue_cycles << ", vector_bytes: " << r.vector_bytes
             << ", elementwise_instructions: " << r.elementwise_instructions
             << ", rowwise_instructions: " << r.rowwise_instructions
             << ", transcendental_instructions: " << r.transcendental_instructions
             << ", command_cycles: " << r.command_cycles
             << ", compute_phase_cycles: " << r.compute_phase_cycles << " }";
}

std::ostream& operator<<(std::ostream& out, const KernelCost& cost) {
  return out << "KernelCost { cycles: " << cost.cycles << ", work_cycles: " << cost.work_cycles
             << ", flops: " << cost.flops << " }";
}

std::ostream& operator<<(std::ostream& out, const ExchangeWork& work) {
  return out << "ExchangeWork { cycles: " << work.cycles << ", words_moved: " << work.words_moved
             << ", busiest_tile_words: " << work.busiest_tile_words << ", busy_tiles: " << work.busy_tiles
             << " }";
}

std::ostream& operator<<(std::ostream& out, const PhaseEstimate& phase) {
  return out << "PhaseEstimate { phase: " << phase.phase << ", exchange: " << std::boolalpha << phase.exchange
             << std::noboolalpha << ", cycles: " << phase.cycles << ", flops: " << phase.flops
             << ", words_moved: " << phase.words_moved << ", busy_tiles: " << phase.busy_tiles
             << ", slowest_tile: " << phase.slowest_tile << ", operation: " << std::quoted(phase.operation)
             << " }";
}

std::ostream& operator<<(std::ostream& out, const OperationEstimate& operation) {
  return out << "OperationEstimate { operation: " << std::quoted(operation.operation)
             << ", commands: " << operation.commands << ", cycles: " << operation.cycles
             << ", flops: " << operation.flops << ", words_moved: " << operation.words_moved << " }";
}

std::ostream& operator<<(std::ostream& out, const RunTimeEstimate& e) {
  out << "RunTimeEstimate { phases: ";
  detail::write_list(out, e.phases) << ", operations: ";
  detail::write_list(out, e.operations);
  return out << ", total_cycles: " << e.total_cycles << ", exchange_cycles: " << e.exchange_cycles
             << ", compute_cycles: " << e.compute_cycles << ", flops: " << e.flops
             << ", words_moved: " << e.words_moved << ", compute_bound_cycles: " << e.compute_bound_cycles
             << ", fabric_bound_cycles: " << e.fabric_bound_cycles
             << ", unestimated_commands: " << e.unestimated_commands << " }";
}

}  // namespace yoru::compiler
