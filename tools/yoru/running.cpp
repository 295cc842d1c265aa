#include "running.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <functional>
#include <iomanip>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <yoru/runner.hpp>

#include "packaging.hpp"
#include "summary.hpp"

namespace yoru::tool {

namespace {

using package::Binding;
using package::BindingRole;

/// Input and weight values by binding name: inputs as written, weights as the package loaded them.
using Operands = runner::Matrices;

/// A host reference for one kind of compilation: what the output is held against, the output binding it
/// predicts, and the prediction from the operands (nothing when they are not of its kind or do not match
/// the output's shape).
struct HostReference {
  std::string_view description;
  std::string_view output;
  std::optional<model::HostMatrix> (*expected)(const package::Package& package, const Operands& operands,
                                               const model::HostMatrix& output);
};

// A GEMM binds input "left", weight "right" and output "output".
std::optional<model::HostMatrix> gemm_product(const package::Package&, const Operands& operands,
                                              const model::HostMatrix& output) {
  const auto left = operands.find("left");
  const auto right = operands.find("right");
  if (operands.size() != 2 || left == operands.end() || right == operands.end()) return std::nullopt;
  if (left->second.columns != right->second.rows || left->second.rows != output.rows ||
      right->second.columns != output.columns)
    return std::nullopt;
  return model::host_product(left->second, right->second);
}

// The attention heads of a composed encoder layer: one gather command per head and row shard.
std::size_t attention_heads(const package::Package& package) {
  std::size_t heads = 0;
  if (package.kernel_commands)
    for (const compiler::KernelCommand& command : *package.kernel_commands)
      if (command.specialization.operation == "attention_unpack_head_f16")
        if (const auto head = command.metadata.find("head"); head != command.metadata.end()) {
          // The package is read from outside: a head that is no number names no head.
          std::size_t number = 0;
          const std::string_view text = head->second;
          if (std::from_chars(text.data(), text.data() + text.size(), number).ec == std::errc{} &&
              number < std::numeric_limits<std::uint16_t>::max())
            heads = std::max(heads, number + 1);
        }
  return heads;
}

// The operation a kernel command of the package runs, in program order; empty without kernel commands.
std::vector<std::string_view> operations(const package::Package& package) {
  std::vector<std::string_view> names;
  if (package.kernel_commands)
    for (const compiler::KernelCommand& command : *package.kernel_commands)
      names.push_back(command.specialization.operation);
  return names;
}

// The form of a composed encoder: pre-norm when a layer norm runs before the first attention kernel, the
// exact GeLU when its kernel is there. Nothing when the package shows neither a layer norm nor attention.
std::optional<std::pair<compiler::NormPlacement, compiler::GeluForm>> encoder_form(
    const package::Package& package) {
  const std::vector<std::string_view> names = operations(package);
  const auto norm = std::ranges::find(names, "layer_norm_affine_f16");
  const auto attention =
      std::ranges::find_if(names, [](std::string_view name) { return name.starts_with("attention_"); });
  if (norm == names.end() || attention == names.end()) return std::nullopt;
  const bool exact = std::ranges::find(names, "gelu_erf_f16_c16_to_a16") != names.end();
  return std::pair{norm < attention ? compiler::NormPlacement::Pre : compiler::NormPlacement::Post,
                   exact ? compiler::GeluForm::Erf : compiler::GeluForm::Tanh};
}

// The epsilon a composed encoder's layer norms add, as their kernel holds it: the third argument of the
// first layer_norm_affine_f16 command, in units of 2^-30. Nothing when there is no such command.
std::optional<float> layer_norm_epsilon(const package::Package& package) {
  if (!package.kernel_commands) return std::nullopt;
  const auto norm =
      std::ranges::find(*package.kernel_commands, "layer_norm_affine_f16",
                        [](const compiler::KernelCommand& c) { return c.specialization.operation; });
  if (norm == package.kernel_commands->end() || norm->arguments.size() < 3) return std::nullopt;
  return static_cast<float>(std::ldexp(static_cast<double>(norm->arguments[2]), -30));
}

// A composed encoder binds "input", each layer's weights "wq" … "w2", biases "bq" … "b2" and the two layer
// norms' affine rows (scale row, then shift row), and "output"; a stack prefixes each layer's names with
// "layer1.", "layer2." and so on. The reference takes them all, in the form the package's kernels show.
std::optional<model::HostMatrix> encoder_layer(const package::Package& package, const Operands& operands,
                                               const model::HostMatrix& output) {
  const auto input = operands.find("input");
  const std::size_t heads = attention_heads(package);
  const auto form = encoder_form(package);
  const auto epsilon = layer_norm_epsilon(package);
  if (input == operands.end() || heads == 0 || !form || !epsilon) return std::nullopt;
  const std::size_t hidden = input->second.columns;
  const auto up = operands.find(operands.contains("wq") ? "w1" : "layer1.w1");
  if (up == operands.end() || hidden == 0 || hidden % heads != 0) return std::nullopt;
  const std::size_t feed_forward = up->second.columns;
  const bool stacked = !operands.contains("wq");
  // The reference trusts the parameters' shapes; a package read from outside is held to them first.
  const auto take = [&](const std::string& name, std::size_t rows, std::size_t columns,
                        std::vector<float>& into) {
    const auto found = operands.find(name);
    if (found == operands.end() || found->second.rows != rows || found->second.columns != columns ||
        found->second.values.size() != rows * columns)
      return false;
    into = found->second.values;
    return true;
  };
  std::vector<compiler::EncoderWeights> layers;
  for (std::size_t index = 0; stacked || index == 0; ++index) {
    const std::string prefix = stacked ? "layer" + std::to_string(index + 1) + "." : "";
    if (stacked && !operands.contains(prefix + "wq")) break;
    compiler::EncoderWeights& weights = layers.emplace_back();
    const struct {
      const char* name;
      std::vector<float>* values;
      std::size_t rows;
      std::size_t columns;
    } matrices[] = {{"wq", &weights.wq, hidden, hidden},
                    {"wk", &weights.wk, hidden, hidden},
                    {"wv", &weights.wv, hidden, hidden},
                    {"wo", &weights.wo, hidden, hidden},
                    {"w1", &weights.w1, hidden, feed_forward},
                    {"w2", &weights.w2, feed_forward, hidden},
                    {"bq", &weights.bq, 1, hidden},
                    {"bk", &weights.bk, 1, hidden},
                    {"bv", &weights.bv, 1, hidden},
                    {"bo", &weights.bo, 1, hidden},
                    {"b1", &weights.b1, 1, feed_forward},
                    {"b2", &weights.b2, 1, hidden}};
    for (const auto& m : matrices)
      if (!take(prefix + m.name, m.rows, m.columns, *m.values)) return std::nullopt;
    const struct {
      const char* name;
      std::vector<float>* scale;
      std::vector<float>* shift;
    } affines[] = {{"norm1_affine", &weights.norm1_scale, &weights.norm1_shift},
                   {"norm2_affine", &weights.norm2_scale, &weights.norm2_shift}};
    for (const auto& affine : affines) {
      std::vector<float> rows;
      if (!take(prefix + affine.name, 2, hidden, rows)) return std::nullopt;
      affine.scale->assign(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(hidden));
      affine.shift->assign(rows.begin() + static_cast<std::ptrdiff_t>(hidden), rows.end());
    }
  }
  const compiler::EncoderConfig config{.sequence = input->second.rows,
                                       .hidden = hidden,
                                       .heads = heads,
                                       .feed_forward = feed_forward,
                                       .norm = form->first,
                                       .gelu = form->second,
                                       .epsilon = *epsilon};
  const auto reference = compiler::encoder_stack_reference(config, input->second.values, layers);
  if (!reference || reference->size() != output.values.size()) return std::nullopt;
  model::HostMatrix expected(output.rows, output.columns);
  expected.values = *reference;
  return expected;
}

// The data type a blocked GEMM or MLP with weights of `type` was planned with; FP8 weights carry the
// scale 0 the tool packages them with.
compiler::GemmDataType planned_type(compiler::ElementType type) {
  switch (type) {
    case compiler::ElementType::F32:
      return {compiler::GemmDataType::F32{}};
    case compiler::ElementType::F8:
      return {compiler::GemmDataType::F16F8Weights{0}};
    case compiler::ElementType::F16:
      break;
  }
  return {compiler::GemmDataType::F16{}};
}

// A blocked MLP binds "input", weights "weight0" … and "output": each layer's product is stored as the
// accumulator's type and its GeLU as the next left operand.
std::optional<model::HostMatrix> mlp(const package::Package& package, const Operands& operands,
                                     const model::HostMatrix& output) {
  const auto input = operands.find("input");
  const auto first_weight = std::ranges::find(package.bindings, "weight0", &Binding::name);
  if (input == operands.end() || first_weight == package.bindings.end()) return std::nullopt;
  const model::GemmFormats formats = model::gemm_formats(planned_type(first_weight->element_type));
  model::HostMatrix activations = input->second;
  // Every operand but the input is a layer's weight.
  for (std::size_t layer = 0; layer + 1 < operands.size(); ++layer) {
    const auto weight = operands.find("weight" + std::to_string(layer));
    if (weight == operands.end() || weight->second.rows != activations.columns ||
        weight->second.columns != activations.columns)
      return std::nullopt;
    activations = model::stored(model::host_product(activations, weight->second), formats.output);
    for (float& value : activations.values) value = compiler::gelu(value);
    activations = model::stored(activations, formats.left);
  }
  if (activations.rows != output.rows || activations.columns != output.columns) return std::nullopt;
  return activations;
}

// The references by kind of compilation; the first that predicts one of the package's outputs is used.
constexpr HostReference HOST_REFERENCES[] = {
    {"the host product", "output", gemm_product},
    {"the encoder reference", "output", encoder_layer},
    {"the host MLP", "output", mlp},
};

OutputChecksum checksum(std::string name, const model::HostMatrix& matrix) {
  OutputChecksum checksum{std::move(name), matrix.values.size(), 0, 2166136261u};
  for (const float value : matrix.values) {
    checksum.sum += value;
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8)
      checksum.fingerprint = (checksum.fingerprint ^ ((bits >> shift) & 0xFF)) * 16777619u;
  }
  return checksum;
}

}  // namespace

Outcome<RunOutcome> run_package(const package::Package& package, const Progress& progress) {
  if (std::ranges::none_of(package.bindings,
                           [](const Binding& binding) { return binding.role == BindingRole::Output; }))
    return std::unexpected(
        Failure{"the package binds no output, so a run has nothing to read back",
                "the generic compiler's layer is packaged without bindings; compile it with the planners "
                "(plain encoder), or run a gemm or mlp package"});
  if (auto runnable = runner::check_runnable(package); !runnable)
    return std::unexpected(Failure{runnable.error().message, ""});
  runner::Matrices inputs;
  for (std::size_t index = 0; index < package.bindings.size(); ++index)
    if (const Binding& binding = package.bindings[index]; binding.role == BindingRole::Input)
      inputs.emplace(binding.name, deterministic_operand(binding, index));
  runner::RunOptions options;
  if (progress)
    options.on_phase = [&](std::size_t phase, std::size_t phases) {
      progress("running on the device model: phase " + std::to_string(phase + 1) + " of " +
               std::to_string(phases));
    };
  auto ran = runner::run_package(package, inputs, options);
  if (!ran) return std::unexpected(Failure{ran.error().message, ""});

  RunOutcome outcome;
  outcome.report = std::move(ran->report);
  for (const Binding& binding : package.bindings) {
    if (binding.role != BindingRole::Output) continue;
    const std::string& name = binding.name;
    const model::HostMatrix& output = ran->outputs.at(name);
    outcome.outputs.push_back(checksum(name, output));
    for (const HostReference& reference : HOST_REFERENCES) {
      if (outcome.reference || reference.output != name) continue;
      const auto expected = reference.expected(package, ran->operands, output);
      if (!expected || expected->rows != output.rows || expected->columns != output.columns) continue;
      outcome.reference = reference.description;
      outcome.relative_error = model::relative_error(output, *expected);
    }
  }
  return outcome;
}

void print_run(std::ostream& out, const RunOutcome& outcome) {
  out << "run on the device model: " << outcome.report.words_moved() << " words moved in "
      << outcome.report.exchange_cycles() << " exchange cycles\n"
      << "  kernels      ";
  std::vector<std::string> kernels;
  for (const auto& [operation, count] : outcome.report.invocations)
    kernels.push_back(operation + " x" + std::to_string(count));
  print_wrapped(out, kernels, 15);
  for (const OutputChecksum& output : outcome.outputs)
    out << "  " << std::left << std::setw(12) << output.name << std::right << " " << output.values
        << " values, sum " << std::setprecision(9) << output.sum << ", FNV-1a 0x" << std::hex << std::setw(8)
        << std::setfill('0') << output.fingerprint << std::dec << std::setfill(' ') << "\n";
  if (outcome.reference)
    out << "  error        " << std::setprecision(3) << outcome.relative_error << " relative to "
        << *outcome.reference << " (largest difference over largest magnitude)\n";
  else
    out << "  reference    none: the package is of no kind the tool has a host reference for\n";
}

}  // namespace yoru::tool
