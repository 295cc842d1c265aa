#include "running.hpp"

#include <algorithm>
#include <bit>
#include <iomanip>
#include <map>

#include "packaging.hpp"

namespace yoru::tool {

namespace {

Failure model_failure(const model::ModelError& error) {
  return Failure{"the device model stopped: " + error.to_string(), ""};
}

}  // namespace

Outcome<RunOutcome> run_on_model(const Compilation& compilation, const Progress& progress) {
  if (!compilation.data_type || compilation.bindings.empty())
    return std::unexpected(Failure{"the generic compiler's layer cannot run on the device model",
                                   "its commands carry no kernel arguments; run a gemm or mlp instead"});
  const model::GemmFormats formats = model::gemm_formats(*compilation.data_type);
  model::BoardSram sram(compilation.schedule.tile_count);
  std::map<std::string, model::HostMatrix> operands;
  const package::Binding* output = nullptr;
  for (std::size_t index = 0; index < compilation.bindings.size(); ++index) {
    const package::Binding& binding = compilation.bindings[index];
    if (binding.role == package::BindingRole::Output) {
      output = &binding;
      continue;
    }
    const model::BlockFormat format =
        binding.role == package::BindingRole::Input ? formats.left : formats.right;
    model::HostMatrix matrix = model::stored(deterministic_operand(binding, index), format);
    if (auto written = model::write_blocks(sram, binding.blocks, matrix, format); !written)
      return std::unexpected(model_failure(written.error()));
    operands.emplace(binding.name, std::move(matrix));
  }
  if (!output) return std::unexpected(Failure{"the compilation binds no output", ""});
  if (progress) progress("running on the device model");
  auto report = model::run(sram, exchange::Topology::vrex(), compilation.schedule, compilation.programs);
  if (!report) return std::unexpected(model_failure(report.error()));
  // A GEMM's output blocks hold its accumulators' format; an MLP ends with a GeLU into left-operand blocks.
  const bool gemm = operands.contains("left") && operands.contains("right");
  const auto result = model::read_blocks(sram, output->blocks, output->shape[0], output->shape[1],
                                         gemm ? formats.output : formats.left);
  if (!result) return std::unexpected(model_failure(result.error()));

  RunOutcome outcome;
  outcome.report = std::move(*report);
  outcome.values = result->values.size();
  outcome.fingerprint = 2166136261u;
  for (const float value : result->values) {
    outcome.sum += value;
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8)
      outcome.fingerprint = (outcome.fingerprint ^ ((bits >> shift) & 0xFF)) * 16777619u;
  }
  if (gemm)
    outcome.relative_error =
        model::relative_error(*result, model::host_product(operands.at("left"), operands.at("right")));
  return outcome;
}

void print_run(std::ostream& out, const RunOutcome& outcome) {
  out << "run on the device model: " << outcome.report.words_moved() << " words moved in "
      << outcome.report.exchange_cycles() << " exchange cycles;";
  for (const auto& [operation, count] : outcome.report.invocations) out << " " << operation << " x" << count;
  out << "\n  output       " << outcome.values << " values, sum " << std::setprecision(9) << outcome.sum
      << ", FNV-1a 0x" << std::hex << std::setw(8) << std::setfill('0') << outcome.fingerprint << std::dec
      << std::setfill(' ') << "\n";
  if (outcome.relative_error)
    out << "  error        " << std::setprecision(3) << *outcome.relative_error
        << " relative to the host product (largest difference over largest magnitude)\n";
}

}  // namespace yoru::tool
