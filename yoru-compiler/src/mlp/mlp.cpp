/*
 * Chains several blocked GEMM layers, each multiplying a batch-by-width activation by a
 * width-by-width weight, into one schedule with a GeLU step between layers and after the last.
 * plan_blocked_mlp plans every layer with its data area starting just past the previous layer's
 * resident data, renumbers each layer's tensors onto a shared id range, and places the final
 * output blocks after everything else. For every layer but the last, the final evacuation phases
 * are cut off and the GEMM accumulators feed the next transition directly. Each transition appends
 * an exchange phase and a GeLU compute phase, and each layer's schedule is appended with its
 * phases, lifetimes and op ids shifted by the current phase count. A last check makes sure no
 * output block overlaps other storage on its tile.
 */
#include "yoru/compiler/mlp/mlp.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "detail.hpp"
#include "yoru/log/log.hpp"

namespace yoru::compiler {
namespace {

// GeLU rows are split evenly over these workers, with the remainder counted apart: 64 rows gives
// 10 rows per worker and 4 left over.
constexpr std::uint8_t WORKER_COUNT = 6;

// `value` moved `base` phases later, or nothing when the result would reach the live-to-end marker.
std::optional<std::size_t> shifted(std::size_t value, std::size_t base) {
  // The sum is never formed, so it cannot wrap. With base 10, a value of LIVE_TO_END - 10 yields
  // nothing because the sum would equal the marker.
  if (value >= LIVE_TO_END - base) return std::nullopt;
  return value + base;
}

std::uint32_t block_bytes(const BlockPlacement& block, std::uint32_t element_bytes) {
  // The size is rows times columns times the element size, counted from the first row. For
  // example, 32 rows by 64 columns of 2-byte elements is 4096 bytes.
  return std::uint32_t{block.rows} * block.columns * element_bytes;
}

// Only the row and column ranges are compared; tile, tensor and address may differ across a
// transition.
bool same_ranges(const BlockPlacement& a, const BlockPlacement& b) {
  return a.row_start == b.row_start && a.rows == b.rows && a.column_start == b.column_start &&
         a.columns == b.columns;
}

// The command runs on the destination tile, writes the destination tensor and reads the source
// tensor in both input slots. Its shape, metadata and work split come from the source block, whose
// ranges the caller has already matched to the destination's. Any data type other than F32 selects
// the f16 kernel.
KernelCommand gelu_command(const BlockPlacement& source, const BlockPlacement& destination,
                           std::uint16_t layer, const GemmDataType& data_type) {
  const bool is_f32 = std::holds_alternative<GemmDataType::F32>(data_type.value);
  const std::uint32_t rows = source.rows;
  return {destination.tile,
          destination.tensor,
          {source.tensor, source.tensor},
          {rows, rows / WORKER_COUNT, rows % WORKER_COUNT},
          {is_f32 ? "gelu_c16_to_a8" : "gelu_f16_c16_to_a16",
           {source.rows, source.columns},
           WORKER_COUNT,
           "layer-" + std::to_string(layer),
           8},
          {{"label", "MLP layer " + std::to_string(layer) + " GeLU"},
           {"layer", std::to_string(layer)},
           {"rows", std::to_string(source.rows)},
           {"columns", std::to_string(source.columns)},
           {"output_block_row", std::to_string(source.block_row)},
           {"output_block_column", std::to_string(source.block_column)}}};
}

// Places the MLP's output blocks, one per output block of the last layer, packed per tile from data_base.
Result<std::vector<BlockPlacement>> place_outputs(const BlockedMlpConfig& config,
                                                  const std::vector<BlockPlacement>& last_output,
                                                  std::size_t tensor_base, std::uint32_t data_base) {
  // Blocks are dealt round-robin over the tiles and stacked upward per tile. With 3 tiles and 7
  // blocks, tiles 0, 1 and 2 receive 3, 2 and 2 blocks, each block starting where the previous one
  // on that tile ended.
  const std::uint32_t element_bytes = config.data_type.element_bytes();
  std::vector<std::uint32_t> cursors(config.tile_count, data_base);
  std::vector<BlockPlacement> output;
  output.reserve(last_output.size());
  for (std::size_t i = 0; i < last_output.size(); ++i) {
    BlockPlacement block = last_output[i];
    block.tensor = TensorId{tensor_base + i};
    block.tile = static_cast<std::uint16_t>(i % config.tile_count);
    block.address = cursors[block.tile];
    // The end is computed in 64 bits so that an address past the 32-bit space is reported instead
    // of wrapping.
    const std::uint64_t end = std::uint64_t{block.address} + block_bytes(block, element_bytes);
    if (end > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(CompileError::memory("MLP output address overflow"));
    cursors[block.tile] = static_cast<std::uint32_t>(end);
    output.push_back(block);
  }
  // The limit is checked only once every block is placed, and the error names the first tile whose
  // end lies past data_limit. An end exactly at the limit is accepted.
  const auto full =
      std::ranges::find_if(cursors, [&](std::uint32_t cursor) { return cursor > config.data_limit; });
  if (full != cursors.end())
    return std::unexpected(
        CompileError::memory(log::concat("MLP resident data exhausts tile ", full - cursors.begin(), ": 0x",
                                         std::hex, *full, " exceeds 0x", config.data_limit)));
  return output;
}

// Fails when an output block shares bytes with storage the MLP uses while the block is held. Outputs are
// packed past the last layer's resident data without regard to the layers' fixed accumulators and
// receive buffers, and a data area just below either would put them there.
Result<void> check_outputs_clear(std::span<const Allocation> allocations, std::size_t first_output,
                                 std::size_t output_count) {
  // Outputs by tile, so that each of the many allocations costs one look at its tile's list.
  std::vector<std::vector<const Allocation*>> outputs_on;
  // The outputs form one contiguous run of the allocation list, and the table grows to the highest
  // tile any of them uses.
  for (const Allocation& a : allocations.subspan(first_output, output_count)) {
    if (a.tile >= outputs_on.size()) outputs_on.resize(a.tile + std::size_t{1});
    outputs_on[a.tile].push_back(&a);
  }
  // Every allocation is compared against the outputs on its own tile, other outputs included. The
  // pointer test skips comparing an output with itself, and tiles with no outputs are passed over.
  for (const Allocation& other : allocations) {
    if (other.tile >= outputs_on.size()) continue;
    for (const Allocation* output : outputs_on[other.tile])
      if (output != &other && allocations_conflict(*output, other))
        return std::unexpected(
            CompileError::memory("MLP outputs do not fit their required YORU21 memory elements"));
  }
  return {};
}

}  // namespace

namespace mlp {

// Returns one past the highest byte used by any left, right or output block. A block at 0x1000
// holding 4096 bytes ends at 0x2000. A plan with no blocks at all is an error rather than an end
// of 0.
Result<std::uint32_t> resident_end(const BlockedGemmPlan& plan, std::uint32_t element_bytes) {
  if (plan.left.empty() && plan.right.empty() && plan.output.empty())
    return std::unexpected(CompileError::graph("empty GEMM plan in MLP"));
  std::uint64_t highest = 0;
  for (const auto* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (const BlockPlacement& block : *blocks) {
      const std::uint64_t end =
          std::uint64_t{block.address} + std::uint64_t{block.rows} * block.columns * element_bytes;
      if (end > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(CompileError::memory("MLP resident range overflow"));
      highest = std::max(highest, end);
    }
  }
  // The overflow check above makes this narrowing lossless.
  return static_cast<std::uint32_t>(highest);
}

// Every place a tensor id appears is shifted by the same base: block placements, allocations,
// alias sources, transfers, and command outputs and inputs. Skipping any of them would leave that
// reference pointing at another layer's tensor once the layers share one schedule.
void remap_tensors(BlockedGemmPlan& plan, std::size_t base) {
  const auto remap = [base](TensorId& tensor) { tensor.value += base; };
  for (auto* blocks : {&plan.left, &plan.right, &plan.output})
    for (BlockPlacement& block : *blocks) remap(block.tensor);
  for (Allocation& allocation : plan.schedule.allocations) {
    remap(allocation.tensor);
    // An alias names its source by id, which moves with everything else.
    if (auto* alias = std::get_if<AllocationKind::HomeAlias>(&allocation.kind.value)) remap(alias->source);
  }
  for (Phase& phase : plan.schedule.phases) {
    std::visit(detail::Overloaded{
                   [&](Phase::Exchange& exchange) {
                     for (Transfer& transfer : exchange.transfers) remap(transfer.tensor);
                   },
                   [&](Phase::Compute& compute) {
                     for (KernelCommand& command : compute.commands) {
                       remap(command.output);
                       std::ranges::for_each(command.inputs, remap);
                     }
                   },
               },
               phase.value);
  }
}

// Only the allocations are consulted. A plan with none yields 0, so the next layer's base becomes
// 1.
std::size_t maximum_tensor(const BlockedGemmPlan& plan) {
  const auto& allocations = plan.schedule.allocations;
  if (allocations.empty()) return 0;
  return std::ranges::max(allocations, {}, [](const Allocation& a) { return a.tensor.value; }).tensor.value;
}

// Each compute command gets a layer key. A command that already has a label also has it prefixed,
// turning "GeLU" into "MLP layer 2: GeLU" for layer 2. Exchange phases are left alone.
void annotate_layer(Schedule& schedule, std::uint16_t layer) {
  const std::string number = std::to_string(layer);
  const std::string prefix = "MLP layer " + number + ": ";
  for (Phase& phase : schedule.phases) {
    auto* compute = std::get_if<Phase::Compute>(&phase.value);
    if (compute == nullptr) continue;
    for (KernelCommand& command : compute->commands) {
      const auto label = command.metadata.find("label");
      if (label == command.metadata.end())
        command.metadata.set("layer", number);
      else
        command.metadata.set({{"layer", number}, {"label", prefix + std::string(label->second)}});
    }
  }
}

// Requires at most one output block per tile and at least three phases. The last two phases are
// treated as the evacuation, and the phase before them as the final GEMM, whose commands must pair
// one to one with the output blocks. With 5 phases, phase 2 is the GEMM and phases 3 and 4 are
// removed.
Result<std::vector<BlockPlacement>> defer_single_wave_output(BlockedGemmPlan& plan) {
  std::vector<Phase>& phases = plan.schedule.phases;
  std::vector<Allocation>& allocations = plan.schedule.allocations;
  if (plan.schedule.tile_count < plan.output.size() || phases.size() < 3)
    return std::unexpected(CompileError::graph("MLP accumulator forwarding requires a single-wave GEMM"));
  const std::size_t evacuation_phase = phases.size() - 2;
  const auto* last_gemm = std::get_if<Phase::Compute>(&phases[evacuation_phase - 1].value);
  if (last_gemm == nullptr || last_gemm->commands.size() != plan.output.size())
    return std::unexpected(CompileError::graph("MLP could not identify the final GEMM accumulator phase"));

  // One pass over the allocations finds each accumulator's first home on its computing tile.
  std::unordered_map<TensorId, std::vector<std::size_t>> blocks_of;
  // Several commands may write the same tensor, so each tensor maps to all the indices of the
  // commands that write it.
  for (std::size_t i = 0; i < last_gemm->commands.size(); ++i)
    blocks_of[last_gemm->commands[i].output].push_back(i);
  std::vector<std::optional<std::uint32_t>> addresses(plan.output.size());
  // For each command, the first Home allocation of its tensor on the command's own tile supplies
  // the address, in allocation order.
  for (const Allocation& a : allocations) {
    if (!std::holds_alternative<AllocationKind::Home>(a.kind.value)) continue;
    const auto it = blocks_of.find(a.tensor);
    if (it == blocks_of.end()) continue;
    for (const std::size_t i : it->second)
      if (!addresses[i] && last_gemm->commands[i].tile == a.tile) addresses[i] = a.address;
  }

  std::vector<BlockPlacement> accumulators;
  accumulators.reserve(plan.output.size());
  // Each accumulator keeps the row and column ranges of output block i but takes its tensor, tile
  // and address from command i. This relies on the two lists being in the same order.
  for (std::size_t i = 0; i < plan.output.size(); ++i) {
    if (!addresses[i]) return std::unexpected(CompileError::graph("MLP accumulator has no home allocation"));
    BlockPlacement block = plan.output[i];
    block.tensor = last_gemm->commands[i].output;
    block.tile = last_gemm->commands[i].tile;
    block.address = *addresses[i];
    accumulators.push_back(block);
  }

  std::unordered_set<TensorId> output_tensors;
  for (const BlockPlacement& block : plan.output) output_tensors.insert(block.tensor);
  // Allocations that begin at or after the evacuation, and every allocation of the plan's output
  // tensors, are dropped because nothing writes those outputs any more.
  std::erase_if(allocations, [&](const Allocation& a) {
    return a.live_from >= evacuation_phase || output_tensors.contains(a.tensor);
  });
  // Phases are cut only after the allocation pass, which needed evacuation_phase computed from the
  // original length.
  phases.erase(phases.begin() + static_cast<std::ptrdiff_t>(evacuation_phase), phases.end());
  return accumulators;
}

// Blocks are paired by index. Any error is returned before the phase or allocation lists are
// touched, so a failed call leaves them unchanged.
Result<void> append_activation_transition(std::vector<Phase>& phases, std::vector<Allocation>& allocations,
                                          std::span<const BlockPlacement> source,
                                          std::span<const BlockPlacement> destination, std::uint16_t layer,
                                          const GemmDataType& data_type) {
  if (source.size() != destination.size())
    return std::unexpected(CompileError::graph("MLP activation block counts differ between layers"));
  // The two new phases take the next indices, so the staging lifetimes and the op id match where
  // the phases land.
  const std::size_t exchange_phase = phases.size();
  const std::size_t compute_phase = exchange_phase + 1;
  const std::uint32_t element_bytes = data_type.element_bytes();
  std::vector<Transfer> transfers;
  std::vector<Allocation> staging;
  std::vector<KernelCommand> commands;
  commands.reserve(source.size());
  std::unordered_set<std::uint16_t> receiving_tiles;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const BlockPlacement& from = source[i];
    const BlockPlacement& to = destination[i];
    if (!same_ranges(from, to))
      return std::unexpected(CompileError::graph("MLP activation block layouts differ between layers"));
    // A block already on its destination tile is read in place, so it needs no transfer and no
    // staging.
    if (from.tile != to.tile) {
      // One receive buffer per tile: a second block for the same tile would land on the first.
      if (!receiving_tiles.insert(to.tile).second)
        return std::unexpected(
            CompileError::graph("MLP transition assigns multiple blocks to one destination tile"));
      const std::uint32_t bytes = block_bytes(from, element_bytes);
      transfers.push_back({from.tile, to.tile, from.tensor, bytes});
      // Staging sits at the base of the destination tile's exchange window and lives from the
      // exchange phase until the GeLU phase.
      staging.push_back({from.tensor, to.tile, EXCHANGE_WINDOW_BASE, bytes, exchange_phase, compute_phase,
                         AllocationKind::ExchangeStaging{exchange_phase}});
    }
    commands.push_back(gelu_command(from, to, layer, data_type));
  }
  allocations.insert(allocations.end(), staging.begin(), staging.end());
  phases.push_back(Phase::Exchange{std::move(transfers)});
  // The op id equals the compute phase's own index.
  phases.push_back(Phase::Compute{OpId{compute_phase}, std::move(commands)});
  return {};
}

// Moves a layer's schedule onto the end of the composed lists. For example, with 12 phases already
// present, an allocation live from 3 to 5 becomes live from 15 to 17, and an end of LIVE_TO_END
// stays as it is.
Result<void> append_schedule(std::vector<Phase>& phases, std::vector<Allocation>& allocations,
                             Schedule schedule) {
  const std::size_t base = phases.size();
  for (Allocation& a : schedule.allocations) {
    // Storage that exists for the whole program keeps its markers; everything else moves, including
    // lifetimes that start at the schedule's first phase.
    if (a.live_from == 0 && a.live_until == LIVE_TO_END) continue;
    const std::optional<std::size_t> from = shifted(a.live_from, base);
    const std::optional<std::size_t> until =
        a.live_until == LIVE_TO_END ? LIVE_TO_END : shifted(a.live_until, base);
    if (!from || !until) return std::unexpected(CompileError::graph("MLP allocation phase overflow"));
    a.live_from = *from;
    a.live_until = *until;
    // The staging phase moves with the lifetime so it keeps naming its own exchange phase.
    if (auto* staging = std::get_if<AllocationKind::ExchangeStaging>(&a.kind.value)) {
      const std::optional<std::size_t> phase = shifted(staging->phase, base);
      if (!phase) return std::unexpected(CompileError::graph("MLP staging phase overflow"));
      staging->phase = *phase;
    }
  }
  for (Phase& phase : schedule.phases) {
    auto* compute = std::get_if<Phase::Compute>(&phase.value);
    if (compute == nullptr) continue;
    // Op ids are shifted by the same amount as the phases, so an op id that matched its phase
    // index still matches.
    const std::optional<std::size_t> op = shifted(compute->op.value, base);
    if (!op) return std::unexpected(CompileError::graph("MLP operation ID overflow"));
    compute->op = OpId{*op};
  }
  // Both lists grow only after every shift has succeeded, so a failure leaves the composed lists
  // untouched.
  allocations.insert(allocations.end(), std::make_move_iterator(schedule.allocations.begin()),
                     std::make_move_iterator(schedule.allocations.end()));
  phases.insert(phases.end(), std::make_move_iterator(schedule.phases.begin()),
                std::make_move_iterator(schedule.phases.end()));
  return {};
}

}  // namespace mlp

// Fails on zero layers. Each layer's plan depends on the previous one's resident end and highest
// tensor id, so layers are planned in order.
Result<BlockedMlpPlan> plan_blocked_mlp(const BlockedMlpConfig& config) {
  if (config.layers == 0)
    return std::unexpected(CompileError::graph("blocked MLP requires at least one layer"));
  const std::uint32_t element_bytes = config.data_type.element_bytes();
  std::uint32_t data_base = config.data_base;
  std::size_t tensor_base = 0;

  std::vector<BlockedGemmPlan> plans;
  plans.reserve(config.layers);
  for (std::uint16_t layer = 0; layer < config.layers; ++layer) {
    Result<BlockedGemmPlan> plan =
        detail::plan_blocked_gemm_as_mlp_layer({.rows = config.batch,
                                                .inner_dimension = config.width,
                                                .columns = config.width,
                                                .block_dimension = config.block_dimension,
                                                .inner_block_dimension = config.inner_block_dimension,
                                                .row_block_dimension = config.row_block_dimension,
                                                .tile_count = config.tile_count,
                                                .data_base = data_base,
                                                .data_limit = config.data_limit,
                                                .data_type = config.data_type,
                                                .retain_profile_metadata = true},
                                               layer);
    if (!plan) return std::unexpected(plan.error());
    const Result<std::uint32_t> end = mlp::resident_end(*plan, element_bytes);
    if (!end) return std::unexpected(end.error());
    // Aligning to 32 can add up to 31 bytes, so an end this close to the 32-bit maximum is
    // rejected before aligning.
    if (*end > std::numeric_limits<std::uint32_t>::max() - 31)
      return std::unexpected(CompileError::memory("MLP data arena alignment overflow"));
    data_base = align_u32(*end, 32);
    // Remapping happens before the highest id is read, so tensor_base moves one past this layer's
    // renumbered ids.
    mlp::remap_tensors(*plan, tensor_base);
    tensor_base = mlp::maximum_tensor(*plan) + 1;
    plans.push_back(std::move(*plan));
  }

  // The outputs are placed after the last layer's resident data and take ids past every layer's
  // ids.
  Result<std::vector<BlockPlacement>> output =
      place_outputs(config, plans.back().output, tensor_base, data_base);
  if (!output) return std::unexpected(output.error());

  // The MLP's input is the first layer's left operand, and the weights are each layer's right
  // operand, in layer order.
  BlockedMlpPlan mlp_plan{{}, std::move(plans.front().left), {}, std::move(*output)};
  mlp_plan.weights.reserve(plans.size());
  for (BlockedGemmPlan& plan : plans) mlp_plan.weights.push_back(std::move(plan.right));

  // Every layer's phases and allocations are moved in once, behind two phases and one staging buffer per
  // block at each boundary, so the composed lists never grow by copying what they hold.
  std::vector<Phase>& phases = mlp_plan.schedule.phases;
  std::vector<Allocation>& allocations = mlp_plan.schedule.allocations;
  // There are two transition phases per layer, the last of them before the outputs. The allocation
  // count is an upper bound counting each block once per boundary.
  std::size_t phase_total = 2 * config.layers;
  std::size_t allocation_total = mlp_plan.output.size();
  for (const BlockedGemmPlan& plan : plans) {
    phase_total += plan.schedule.phases.size();
    allocation_total += plan.schedule.allocations.size() + plan.output.size();
  }
  phases.reserve(phase_total);
  allocations.reserve(allocation_total);
  std::vector<BlockPlacement> previous_output;
  for (std::uint16_t layer = 0; layer < config.layers; ++layer) {
    BlockedGemmPlan& plan = plans[layer];
    std::optional<std::vector<BlockPlacement>> deferred;
    // Every layer except the last forwards its accumulators instead of evacuating them.
    if (layer + 1 < config.layers) {
      Result<std::vector<BlockPlacement>> accumulators = mlp::defer_single_wave_output(plan);
      if (!accumulators) return std::unexpected(accumulators.error());
      deferred = std::move(*accumulators);
    }
    // The transition into a layer is appended before that layer's schedule and is labelled with
    // the previous layer's number.
    if (layer > 0) {
      if (auto boundary =
              mlp::append_activation_transition(phases, allocations, previous_output, plan.left,
                                                static_cast<std::uint16_t>(layer - 1), config.data_type);
          !boundary)
        return std::unexpected(boundary.error());
    }
    if (auto appended = mlp::append_schedule(phases, allocations, std::move(plan.schedule)); !appended)
      return std::unexpected(appended.error());
    // Only the last layer reaches this line without deferred blocks, so its output blocks feed the
    // final transition.
    previous_output = deferred ? std::move(*deferred) : std::move(plan.output);
  }

  // The output homes are appended last as one contiguous run, live for the whole program, which is
  // the shape check_outputs_clear expects.
  const std::size_t first_output = allocations.size();
  for (const BlockPlacement& block : mlp_plan.output)
    allocations.push_back({block.tensor, block.tile, block.address, block_bytes(block, element_bytes), 0,
                           LIVE_TO_END, AllocationKind::Home{}});
  // The final transition applies GeLU to the last layer's result and writes it into the output
  // blocks.
  if (auto boundary =
          mlp::append_activation_transition(phases, allocations, previous_output, mlp_plan.output,
                                            static_cast<std::uint16_t>(config.layers - 1), config.data_type);
      !boundary)
    return std::unexpected(boundary.error());
  if (auto clear = check_outputs_clear(allocations, first_output, mlp_plan.output.size()); !clear)
    return std::unexpected(clear.error());
  // The tile count is set only once the composition has succeeded.
  mlp_plan.schedule.tile_count = config.tile_count;
  return mlp_plan;
}

std::ostream& operator<<(std::ostream& out, const BlockedMlpConfig& c) {
  return out << "BlockedMlpConfig { batch: " << c.batch << ", width: " << c.width << ", layers: " << c.layers
             << ", block_dimension: " << c.block_dimension
             << ", inner_block_dimension: " << c.inner_block_dimension
             << ", row_block_dimension: " << c.row_block_dimension << ", tile_count: " << c.tile_count
             << ", data_base: " << c.data_base << ", data_limit: " << c.data_limit
             << ", data_type: " << c.data_type << " }";
}

std::ostream& operator<<(std::ostream& out, const BlockedMlpPlan& plan) {
  out << "BlockedMlpPlan { schedule: " << plan.schedule << ", input: ";
  detail::write_list(out, plan.input) << ", weights: ";
  detail::write_joined(out, '[', plan.weights, ']', detail::write_list<std::vector<BlockPlacement>>)
      << ", output: ";
  return detail::write_list(out, plan.output) << " }";
}

}  // namespace yoru::compiler
