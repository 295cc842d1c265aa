/*
 * Runs an application package on the device model from start to finish. `check_runnable` rejects
 * packages the model cannot run whole. `run_package` repeats that check, checks the host inputs,
 * and writes every tile image into a fresh `BoardSram`. It then reads each weight back, writes
 * each input in its binding's format, runs the programs and reads each output back. The steps
 * depend on that order: weights exist in SRAM only once the images are written, input writes land
 * after the image bytes so they replace them, and outputs are read only after `model::run`
 * returns.
 */
#include "yoru/runner/runner.hpp"

#include <algorithm>
#include <utility>

#include "yoru/model/gemm.hpp"

namespace yoru::runner {

namespace {

using package::Binding;
using package::BindingRole;

std::unexpected<RunError> failure(std::string message) {
  return std::unexpected(RunError{std::move(message)});
}

std::unexpected<RunError> model_failure(const model::ModelError& error) {
  return failure("the device model stopped: " + error.to_string());
}

std::string shape_text(std::size_t rows, std::size_t columns) {
  return std::to_string(rows) + " x " + std::to_string(columns);
}

// One input matrix of the right shape per input binding and no other.
Result<void> check_inputs(const package::Package& package, const Matrices& inputs) {
  for (const Binding& binding : package.bindings) {
    if (binding.role != BindingRole::Input) continue;
    const auto given = inputs.find(binding.name);
    // Only input bindings need a value; weights come from the tile images and outputs are read
    // back.
    if (given == inputs.end()) return failure("no value for input " + binding.name);
    const model::HostMatrix& matrix = given->second;
    // The values length is checked as well, so a matrix whose declared rows and columns fit but
    // whose values vector is shorter or longer is also rejected.
    if (matrix.rows != binding.shape[0] || matrix.columns != binding.shape[1] ||
        matrix.values.size() != matrix.rows * matrix.columns)
      return failure("input " + binding.name + " is bound as " +
                     shape_text(binding.shape[0], binding.shape[1]) + ", the value given is " +
                     shape_text(matrix.rows, matrix.columns));
  }
  // A second pass rejects any extra name, including one that names a weight or output binding
  // rather than an input.
  for (const auto& [name, matrix] : inputs)
    if (std::ranges::none_of(package.bindings, [&](const Binding& binding) {
          return binding.role == BindingRole::Input && binding.name == name;
        }))
      return failure("the package binds no input " + name);
  return {};
}

Result<void> write_operand(model::BoardSram& sram, const Binding& binding, const model::HostMatrix& matrix,
                           model::BlockFormat format) {
  // A binding may have blocks, row shards or both; the same matrix is written through each.
  if (auto written = model::write_blocks(sram, binding.blocks, matrix, format); !written)
    return model_failure(written.error());
  if (auto written = model::write_row_shards(sram, binding.row_shards, matrix); !written)
    return model_failure(written.error());
  return {};
}

// The binding's matrix as its blocks and row shards hold it; elements neither covers read as 0.
Result<model::HostMatrix> read_operand(const model::BoardSram& sram, const Binding& binding,
                                       model::BlockFormat format) {
  const std::size_t rows = binding.shape[0];
  const std::size_t columns = binding.shape[1];
  auto matrix = model::read_blocks(sram, binding.blocks, rows, columns, format);
  if (!matrix) return model_failure(matrix.error());
  // With no row shards, the block read is already the whole result.
  if (binding.row_shards.empty()) return std::move(*matrix);
  const auto shards = model::read_row_shards(sram, binding.row_shards, rows, columns);
  if (!shards) return model_failure(shards.error());
  // Shard rows replace the block values, but only their first `shard.columns` elements. A shard
  // with row_start 2, rows 3 and columns 4 overwrites elements 0 to 3 of rows 2, 3 and 4.
  for (const compiler::rowwise::RowShardPlacement& shard : binding.row_shards)
    for (std::size_t row = shard.row_start; row < std::size_t{shard.row_start} + shard.rows; ++row)
      std::copy_n(shards->values.begin() + static_cast<std::ptrdiff_t>(row * columns), shard.columns,
                  matrix->values.begin() + static_cast<std::ptrdiff_t>(row * columns));
  return std::move(*matrix);
}

}  // namespace

std::string RunError::to_string() const {
  return "cannot run the package: " + message;
}

std::ostream& operator<<(std::ostream& out, const RunError& error) {
  return out << "RunError { message: \"" << error.message << "\" }";
}

Result<void> check_runnable(const package::Package& package) {
  // A package made in memory has not been through the reader's checks; its bindings and calls are
  // indexed below.
  if (auto valid = package::validate_package(package); !valid) return failure(valid.error().to_string());
  // A run's result is its outputs, so a package without one is refused before any work.
  if (std::ranges::none_of(package.bindings,
                           [](const Binding& binding) { return binding.role == BindingRole::Output; }))
    return failure("the package binds no output, so a run has nothing to read back");
  for (const package::HostCall& call : package.host_calls) {
    const bool input = call.direction == package::HostDirection::ToDevice;
    // Inputs must move at phase 0 and outputs at `phase_count`. With phase_count 3, an output call
    // at phase 2 fails.
    if (call.phase != (input ? 0 : package.phase_count))
      return failure("binding " + package.bindings[call.binding].name + " moves at phase " +
                     std::to_string(call.phase) +
                     ", but the device model runs the program whole: inputs go in before the first phase "
                     "and outputs come out after the last");
  }
  std::uint64_t elements = 0;
  for (const Binding& binding : package.bindings) {
    const std::uint64_t held = std::uint64_t{binding.shape[0]} * binding.shape[1];
    // Comparing against the remaining budget rather than adding first keeps `elements` from
    // overflowing.
    if (held > HOST_ELEMENTS - elements)
      return failure("the package's bindings hold more than " + std::to_string(HOST_ELEMENTS) +
                     " elements, more than a run keeps on the host");
    elements += held;
  }
  return {};
}

model::BlockFormat block_format(const Binding& binding, std::int8_t f8_scale) {
  // The scale applies only to F8 bindings; every other element type gets 0 whatever the caller
  // passed.
  return {binding.element_type, binding.element_order,
          binding.element_type == compiler::ElementType::F8 ? f8_scale : std::int8_t{0}};
}

Result<PackageRun> run_package(const package::Package& package, const Matrices& inputs,
                               const RunOptions& options) {
  // The package check comes first, so the input check can rely on validated bindings.
  if (auto runnable = check_runnable(package); !runnable) return std::unexpected(runnable.error());
  if (auto given = check_inputs(package, inputs); !given) return std::unexpected(given.error());
  model::BoardSram sram(package.tile_count);
  // Each segment's bytes go to its tile at its address; a failed write stops the run before any
  // binding is touched.
  for (const package::TileImage& image : package.tile_images)
    for (const package::Segment& segment : image.segments)
      if (auto written = sram.write(image.tile, segment.address, std::as_bytes(std::span(segment.bytes)));
          !written)
        return model_failure(written.error());

  PackageRun outcome;
  for (const Binding& binding : package.bindings) {
    const model::BlockFormat format = block_format(binding, options.f8_scale);
    if (binding.role == BindingRole::Output) continue;
    if (binding.role == BindingRole::Weight) {
      // A weight is whatever the tile images put in its blocks and row shards, read back in the
      // binding's format.
      auto weight = read_operand(sram, binding, format);
      if (!weight) return std::unexpected(weight.error());
      outcome.operands.emplace(binding.name, std::move(*weight));
      continue;
    }
    // `find` cannot miss here because `check_inputs` has required a matrix for each input.
    // `stored` rounds to the element type, so `operands` records what the device actually
    // receives.
    model::HostMatrix input = model::stored(inputs.find(binding.name)->second, format);
    if (auto written = write_operand(sram, binding, input, format); !written)
      return std::unexpected(written.error());
    outcome.operands.emplace(binding.name, std::move(input));
  }

  // The observer in `options.on_phase` may be empty, as `RunOptions` allows.
  auto report = model::run(sram, exchange::Topology::vrex(), package::schedule_of(package), package.programs,
                           model::standard_kernels(), options.on_phase);
  if (!report) return model_failure(report.error());
  outcome.report = std::move(*report);
  for (const Binding& binding : package.bindings) {
    if (binding.role != BindingRole::Output) continue;
    // Outputs are read with the same F8 scale that was used to write the inputs.
    auto output = read_operand(sram, binding, block_format(binding, options.f8_scale));
    if (!output) return std::unexpected(output.error());
    outcome.outputs.emplace(binding.name, std::move(*output));
  }
  return outcome;
}

}  // namespace yoru::runner
