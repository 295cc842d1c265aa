#include "packaging.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <variant>

namespace yoru::tool {

using namespace compiler;
using package::Binding;
using package::ElementType;

namespace {

// The value as a sign, a biased exponent and `mantissa_bits` of mantissa; only for the exact, normal
// values of `deterministic_weights`.
std::uint32_t small_float_bits(float value, int exponent_bias, int mantissa_bits) {
  if (value == 0) return 0;
  int exponent = 0;
  const float fraction = std::frexp(std::fabs(value), &exponent);  // value = fraction × 2^exponent
  const auto mantissa =
      static_cast<std::uint32_t>((fraction * 2 - 1) * static_cast<float>(1 << mantissa_bits));
  const auto biased = static_cast<std::uint32_t>(exponent - 1 + exponent_bias);
  const std::uint32_t sign = value < 0 ? 1u : 0u;
  return (sign << (mantissa_bits + (exponent_bias == 15 ? 5 : 4))) | (biased << mantissa_bits) | mantissa;
}

void append_element(std::vector<std::uint8_t>& bytes, float value, ElementType type) {
  std::uint32_t bits = 0;
  switch (type) {
    case ElementType::F32:
      bits = std::bit_cast<std::uint32_t>(value);
      break;
    case ElementType::F16:
      bits = small_float_bits(value, 15, 10);
      break;
    case ElementType::F8:
      bits = small_float_bits(value, 7, 3);
      break;
  }
  for (std::uint32_t byte = 0; byte < package::element_bytes(type); ++byte)
    bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * byte)));
}

}  // namespace

std::map<std::string, std::vector<std::uint8_t>> deterministic_weights(const std::vector<Binding>& bindings) {
  std::map<std::string, std::vector<std::uint8_t>> weights;
  for (std::size_t index = 0; index < bindings.size(); ++index) {
    const Binding& binding = bindings[index];
    if (binding.role != package::BindingRole::Weight) continue;
    std::vector<std::uint8_t>& bytes = weights[binding.name];
    const std::uint64_t elements =
        package::binding_bytes(binding) / package::element_bytes(binding.element_type);
    bytes.reserve(package::binding_bytes(binding));
    for (std::uint64_t i = 0; i < elements; ++i)
      append_element(bytes, static_cast<float>(static_cast<int>((i * 37 + index) % 17) - 8) / 16.0f,
                     binding.element_type);
  }
  return weights;
}

package::Result<package::Package> package_of(const Compilation& compilation) {
  return package::build_package(compilation.schedule, compilation.programs, compilation.bindings,
                                deterministic_weights(compilation.bindings));
}

Compilation compilation_of(const package::Package& package, std::string title) {
  Compilation view;
  view.title = std::move(title);
  Schedule& schedule = view.schedule;
  schedule.tile_count = package.tile_count;
  for (std::size_t phase = 0; phase < package.phase_count; ++phase) {
    const package::PhaseProfile& profile = package.execution_profile[phase];
    if (profile.kind == package::PhaseKind::Exchange) {
      schedule.phases.emplace_back(Phase::Exchange{});
      view.exchanges.emplace_back().phase = phase;
      view.exchanges.back().cost = {
          .launches = 0, .estimated_cycles = profile.estimated_cycles, .payload_words = profile.words_moved};
    } else {
      schedule.phases.emplace_back(Phase::Compute{OpId{phase}, {}});
    }
  }
  // Exchange phases by phase number, for the tile programs' steps.
  std::map<std::size_t, LoweredExchangePhase*> exchanges;
  for (LoweredExchangePhase& exchange : view.exchanges) exchanges[exchange.phase] = &exchange;
  for (const LoweredTileProgram& program : package.programs) {
    for (const LoweredTileStep& step : program.steps) {
      if (const auto* compute = std::get_if<LoweredTileStep::Compute>(&step.value)) {
        const LoweredComputeCommand& command = *compute->command;
        if (command.phase >= schedule.phases.size()) continue;
        if (auto* phase = std::get_if<Phase::Compute>(&schedule.phases[command.phase].value))
          phase->commands.push_back(KernelCommand{program.tile, command.output, command.inputs,
                                                  command.arguments, command.specialization,
                                                  command.metadata});
      } else if (const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&step.value)) {
        const auto lowered = exchanges.find(exchange->phase);
        if (lowered == exchanges.end() || !exchange->row ||
            *exchange->row == std::vector<std::uint32_t>(INACTIVE_ROW.begin(), INACTIVE_ROW.end()))
          continue;
        auto& epochs = lowered->second->epochs;
        if (epochs.empty()) epochs.emplace_back().cost = lowered->second->cost;
        epochs.front().tile_rows[program.tile] = *exchange->row;
      }
    }
  }
  for (LoweredExchangePhase& exchange : view.exchanges)
    if (!exchange.epochs.empty()) exchange.cost.launches = exchange.epochs.front().cost.launches = 1;
  for (const Binding& binding : package.bindings)
    for (const BlockPlacement& block : binding.blocks)
      schedule.allocations.push_back(
          Allocation{block.tensor, block.tile, block.address,
                     std::uint32_t{block.rows} * block.columns * package::element_bytes(binding.element_type),
                     0, std::numeric_limits<std::size_t>::max(), AllocationKind::Home{}});
  view.bindings = package.bindings;
  return view;
}

}  // namespace yoru::tool
