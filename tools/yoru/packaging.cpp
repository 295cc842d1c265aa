/*
 * Turns a compilation into a package and a package back into a view the report can draw. For each
 * weight binding, a seeded deterministic matrix is overwritten by any supplied values. It is then
 * encoded block by block and row shard by row shard into one byte buffer per binding name.
 * package_of hands those buffers to package::build_package along with the schedule, programs and
 * bindings. compilation_of does the reverse: it rebuilds exchange phases from the execution
 * profile, compute commands and exchange rows from the tile programs' steps, and copies the
 * bindings across.
 */
#include "packaging.hpp"

#include <algorithm>
#include <memory>
#include <variant>

namespace yoru::tool {

using namespace compiler;
using package::Binding;
using package::ElementType;

namespace {

// The elements of `matrix` that a rows × columns region from (row_start, column_start) holds, in `format`.
void append_region(std::vector<std::uint8_t>& bytes, const model::HostMatrix& matrix,
                   model::BlockFormat format, std::size_t row_start, std::size_t rows,
                   std::size_t column_start, std::size_t columns) {
  // Each value is stored at the index element_index gives for (r, c) within the region, so the
  // flat vector already has the format's block order before encoding. The region is indexed from
  // 0, while matrix.at reads at the absolute row and column.
  std::vector<float> values(rows * columns);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < columns; ++c)
      values[model::element_index(format.order, format.element, rows, columns, r, c)] =
          matrix.at(row_start + r, column_start + c);
  // Bytes are appended rather than assigned, so all regions of one binding accumulate in the order
  // the caller visits them.
  for (const std::byte byte : model::encode_elements(values, format))
    bytes.push_back(static_cast<std::uint8_t>(byte));
}

}  // namespace

std::map<std::string, std::vector<std::uint8_t>> deterministic_weights(const Compilation& compilation) {
  std::map<std::string, std::vector<std::uint8_t>> weights;
  // Without a data type there is no weight format, so the returned map is empty and no binding
  // gets a buffer.
  if (!compilation.data_type) return weights;
  const model::BlockFormat format = model::gemm_formats(*compilation.data_type).right;
  // Row shards keep their columns in 16-column panels.
  constexpr model::BlockFormat shard_format{model::ElementType::F16, model::BlockOrder::Panels};
  // The seed comes from the binding's position among all bindings, not only among weights, so
  // adding any binding ahead of a weight changes that weight's values.
  for (std::size_t index = 0; index < compilation.bindings.size(); ++index) {
    const Binding& binding = compilation.bindings[index];
    if (binding.role != package::BindingRole::Weight) continue;
    model::HostMatrix matrix = deterministic_operand(binding, index);
    // copy_n takes the shorter of the two lengths. For example, 6 given values for a 4×4 matrix
    // replace elements 0 to 5 and keep 6 to 15 deterministic, while extra values are dropped.
    if (const auto given = compilation.weight_values.find(binding.name);
        given != compilation.weight_values.end())
      std::copy_n(given->second.begin(), std::min(given->second.size(), matrix.values.size()),
                  matrix.values.begin());
    // operator[] creates the entry even for a weight with no blocks or shards, so every weight
    // name gets a key; two bindings with one name append into one buffer.
    std::vector<std::uint8_t>& bytes = weights[binding.name];
    for (const BlockPlacement& block : binding.blocks)
      append_region(bytes, matrix, format, block.row_start, block.rows, block.column_start, block.columns);
    // Shards always begin at column 0, and they are encoded in F16 panels after every block of the
    // binding.
    for (const rowwise::RowShardPlacement& shard : binding.row_shards)
      append_region(bytes, matrix, shard_format, shard.row_start, shard.rows, 0, shard.columns);
  }
  return weights;
}

// shape.at throws std::out_of_range for a shape with fewer than two dimensions; binding 0 is
// seeded with 1.
model::HostMatrix deterministic_operand(const Binding& binding, std::size_t index) {
  return model::deterministic_matrix(binding.shape.at(0), binding.shape.at(1),
                                     static_cast<std::uint32_t>(index + 1));
}

package::Result<package::Package> package_of(const Compilation& compilation) {
  return package::build_package(compilation.schedule, compilation.programs, compilation.bindings,
                                deterministic_weights(compilation));
}

Compilation compilation_of(const package::Package& package, std::string title) {
  Compilation view;
  view.title = std::move(title);
  view.schedule = package::schedule_of(package);
  Schedule& schedule = view.schedule;
  for (std::size_t phase = 0; phase < package.phase_count; ++phase) {
    const package::PhaseProfile& profile = package.execution_profile[phase];
    if (profile.kind != package::PhaseKind::Exchange) continue;
    view.exchanges.emplace_back().phase = phase;
    view.exchanges.back().cost = {
        .launches = 0, .estimated_cycles = profile.estimated_cycles, .payload_words = profile.words_moved};
  }
  // Exchange phases by phase number, for the tile programs' steps.
  std::map<std::size_t, LoweredExchangePhase*> exchanges;
  // The pointers are taken only after every emplace_back, because growing the vector would
  // invalidate earlier ones.
  for (LoweredExchangePhase& exchange : view.exchanges) exchanges[exchange.phase] = &exchange;
  for (const LoweredTileProgram& program : package.programs) {
    for (const LoweredTileStep& step : program.steps) {
      // A command is dropped if its phase is out of range or its phase is not a compute phase.
      if (const auto* compute = std::get_if<LoweredTileStep::Compute>(&step.value)) {
        const LoweredComputeCommand& command = *compute->command;
        if (command.phase >= schedule.phases.size()) continue;
        if (auto* phase = std::get_if<Phase::Compute>(&schedule.phases[command.phase].value))
          phase->commands.push_back(KernelCommand{program.tile,
                                                  command.output,
                                                  {command.inputs.begin(), command.inputs.end()},
                                                  {command.arguments.begin(), command.arguments.end()},
                                                  command.specialization(),
                                                  command.metadata()});
      } else if (const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&step.value)) {
        // A step is kept only if its phase is a profiled exchange phase and it has a row that
        // differs from INACTIVE_ROW, so idle tiles stay out of tile_rows.
        const auto lowered = exchanges.find(exchange->phase);
        if (lowered == exchanges.end() || !exchange->row ||
            *exchange->row == std::vector<std::uint32_t>(INACTIVE_ROW.begin(), INACTIVE_ROW.end()))
          continue;
        auto& epochs = lowered->second->epochs;
        // Every tile row of a phase goes into one epoch, created on first use with the phase's
        // cost; a later row of the same tile replaces the earlier one.
        if (epochs.empty()) epochs.emplace_back().cost = lowered->second->cost;
        epochs.front().tile_rows[program.tile] = *exchange->row;
      }
    }
  }
  // A phase with an epoch counts one launch, both on the phase and on its epoch; phases with no
  // active row keep zero.
  for (LoweredExchangePhase& exchange : view.exchanges)
    if (!exchange.epochs.empty()) exchange.cost.launches = exchange.epochs.front().cost.launches = 1;
  view.bindings = package.bindings;
  return view;
}

}  // namespace yoru::tool
