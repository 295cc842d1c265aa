#pragma once

// Packages of planned GEMMs and MLPs with deterministic weights, shared by the package checks and the
// package benchmark.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "yoru/compiler/gemm/gemm.hpp"
#include "yoru/compiler/lowering.hpp"
#include "yoru/compiler/mlp/mlp.hpp"
#include "yoru/exchange/topology.hpp"
#include "yoru/package/package.hpp"

namespace yoru::package::testing {

/// `size` bytes from a seeded xorshift generator: they do not compress.
inline std::vector<std::uint8_t> scrambled_bytes(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t state = seed * 2654435761u + 1;
  for (std::uint8_t& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<std::uint8_t>(state);
  }
  return bytes;
}

/// Element types of a GEMM's activations and of its weights.
inline std::pair<ElementType, ElementType> gemm_element_types(const compiler::GemmDataType& type) {
  if (std::holds_alternative<compiler::GemmDataType::F32>(type.value))
    return {ElementType::F32, ElementType::F32};
  if (type.expands_weights()) return {ElementType::F16, ElementType::F8};
  return {ElementType::F16, ElementType::F16};
}

inline Binding blocked_binding(std::string name, BindingRole role, ElementType type, std::uint32_t rows,
                               std::uint32_t columns, BlockOrder element_order,
                               std::vector<compiler::BlockPlacement> blocks) {
  return Binding{std::move(name), role, type, {rows, columns}, element_order, std::move(blocks), {}};
}

/// What `build_package` takes, for one planned program.
struct PackageInputs {
  compiler::Schedule schedule;
  std::vector<compiler::LoweredTileProgram> programs;
  std::vector<Binding> bindings;
  std::map<std::string, std::vector<std::uint8_t>> weights;

  Result<Package> build() const { return build_package(schedule, programs, bindings, weights); }
};

/// The GEMM of `config` lowered for the VREX board, bound as input "left", weight "right" and output
/// "output", with scrambled weights.
inline compiler::Result<PackageInputs> gemm_package_inputs(const compiler::BlockedGemmConfig& config) {
  auto plan = compiler::plan_blocked_gemm(config);
  if (!plan) return std::unexpected(plan.error());
  auto programs = plan->schedule.lower_tile_programs(exchange::Topology::vrex());
  if (!programs) return std::unexpected(programs.error());
  const auto [activation, weight] = gemm_element_types(config.data_type);
  PackageInputs inputs{std::move(plan->schedule), std::move(*programs), {}, {}};
  inputs.bindings = {blocked_binding("left", BindingRole::Input, activation, config.rows,
                                     config.inner_dimension, BlockOrder::Panels, plan->left),
                     blocked_binding("right", BindingRole::Weight, weight, config.inner_dimension,
                                     config.columns, BlockOrder::Rows, plan->right),
                     blocked_binding("output", BindingRole::Output, activation, config.rows, config.columns,
                                     BlockOrder::Rows, plan->output)};
  inputs.weights["right"] = scrambled_bytes(binding_bytes(inputs.bindings[1]), 1);
  return inputs;
}

/// The MLP of `config` lowered for the VREX board, bound as input "input", weights "layer{i}" and output
/// "output", with scrambled weights.
inline compiler::Result<PackageInputs> mlp_package_inputs(const compiler::BlockedMlpConfig& config) {
  auto plan = compiler::plan_blocked_mlp(config);
  if (!plan) return std::unexpected(plan.error());
  auto programs = plan->schedule.lower_tile_programs(exchange::Topology::vrex());
  if (!programs) return std::unexpected(programs.error());
  const auto [activation, weight] = gemm_element_types(config.data_type);
  PackageInputs inputs{std::move(plan->schedule), std::move(*programs), {}, {}};
  inputs.bindings.push_back(blocked_binding("input", BindingRole::Input, activation, config.batch,
                                            config.width, BlockOrder::Panels, plan->input));
  for (std::size_t layer = 0; layer < plan->weights.size(); ++layer) {
    const std::string name = "layer" + std::to_string(layer);
    inputs.bindings.push_back(blocked_binding(name, BindingRole::Weight, weight, config.width, config.width,
                                              BlockOrder::Rows, plan->weights[layer]));
    inputs.weights[name] =
        scrambled_bytes(binding_bytes(inputs.bindings.back()), static_cast<std::uint32_t>(layer + 1));
  }
  inputs.bindings.push_back(blocked_binding("output", BindingRole::Output, activation, config.batch,
                                            config.width, BlockOrder::Panels, plan->output));
  return inputs;
}

}  // namespace yoru::package::testing
