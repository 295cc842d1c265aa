/*
 * Tests that run_package executes a built GEMM package and rejects inputs that do not fit it.
 * gemm_package builds each package from the small GEMM config and swaps in "right" weights taken
 * from a deterministic matrix, encoded block by block. The runs feed a 24 x 32 "left" matrix and
 * compare the output with the host product of the operands the run reports back. They also check
 * the order of the phase callbacks and the exact error text for bad inputs or a package with no
 * output.
 */
#include "yoru/runner.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "package_fixtures.hpp"
#include "yoru/model/gemm.hpp"

namespace yoru::runner {
namespace {

using compiler::GemmDataType;
using package::testing::PackageInputs;

// The GEMM package of `type` with weights from a deterministic matrix, encoded block by block.
package::Package gemm_package(const GemmDataType& type) {
  compiler::BlockedGemmConfig config = compiler::testing::small_gemm_config();
  config.data_type = type;
  auto inputs = package::testing::gemm_package_inputs(config);
  EXPECT_TRUE(inputs.has_value());
  // The second binding is the right-hand weight binding, and its block placements say which slice
  // of the matrix each encoded block holds.
  const package::Binding& right = inputs->bindings[1];
  const model::HostMatrix weights = model::deterministic_matrix(config.inner_dimension, config.columns, 7);
  std::vector<std::uint8_t>& bytes = inputs->weights["right"];
  // The default weight bytes are cleared so the buffer holds only the deterministic values, in the
  // binding's block order.
  bytes.clear();
  for (const compiler::BlockPlacement& block : right.blocks) {
    std::vector<float> values;
    // Each block is copied row by row from its offset in the weight matrix, then encoded in the
    // binding's block format and appended.
    for (std::size_t r = 0; r < block.rows; ++r)
      for (std::size_t c = 0; c < block.columns; ++c)
        values.push_back(weights.at(block.row_start + r, block.column_start + c));
    for (const std::byte byte : model::encode_elements(values, block_format(right)))
      bytes.push_back(static_cast<std::uint8_t>(byte));
  }
  auto built = inputs->build();
  EXPECT_TRUE(built.has_value()) << built.error();
  return std::move(*built);
}

TEST(PackageRunner, RunsAGemmPackageAgainstTheHostProduct) {
  for (const GemmDataType& type : {GemmDataType{GemmDataType::F16{}}, GemmDataType{GemmDataType::F32{}},
                                   GemmDataType{GemmDataType::F16F8Weights{0}}}) {
    SCOPED_TRACE(type.value.index());
    const package::Package package = gemm_package(type);
    std::size_t phases_seen = 0;
    RunOptions options;
    // The callback must see phases 0, 1, 2 and so on in order, each call carrying the package's
    // phase count.
    options.on_phase = [&](std::size_t phase, std::size_t phases) {
      EXPECT_EQ(phase, phases_seen++);
      EXPECT_EQ(phases, package.phase_count);
    };
    const auto ran = run_package(package, {{"left", model::deterministic_matrix(24, 32, 1)}}, options);
    ASSERT_TRUE(ran.has_value()) << ran.error().to_string();
    EXPECT_EQ(phases_seen, package.phase_count);
    ASSERT_TRUE(ran->outputs.contains("output"));
    // The expected product uses the operands the run read back, not the float weights, so loss
    // from encoding the weights does not count against the 1e-2 bound.
    const model::HostMatrix expected =
        model::host_product(ran->operands.at("left"), ran->operands.at("right"));
    EXPECT_LT(model::relative_error(ran->outputs.at("output"), expected), 1e-2);
    // The weights are read back as the package loaded them.
    EXPECT_EQ(ran->operands.at("right").rows, 32u);
    EXPECT_NE(ran->operands.at("right").values, std::vector<float>(32 * 64, 0.0F));
  }
}

TEST(PackageRunner, RefusesInputsThatDoNotMatchTheBindings) {
  const package::Package package = gemm_package(GemmDataType::F16{});
  const model::HostMatrix left = model::deterministic_matrix(24, 32, 1);
  struct Case {
    Matrices inputs;
    std::string message;
  };
  // The cases are an empty input set, a left matrix one column short of the bound 24 x 32, and an
  // extra "right" that the package binds only as weights.
  const Case cases[] = {
      {{}, "cannot run the package: no value for input left"},
      {{{"left", model::deterministic_matrix(24, 31, 1)}},
       "cannot run the package: input left is bound as 24 x 32, the value given is 24 x 31"},
      {{{"left", left}, {"right", left}}, "cannot run the package: the package binds no input right"},
  };
  for (const Case& c : cases) {
    const auto ran = run_package(package, c.inputs);
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().to_string(), c.message);
  }
  package::Package no_output = gemm_package(GemmDataType::F16{});
  // Removing the last binding and its host call leaves no output, which run_package refuses with
  // its own message.
  no_output.bindings.pop_back();
  no_output.host_calls.pop_back();
  EXPECT_EQ(run_package(no_output, {{"left", left}}).error().message,
            "the package binds no output, so a run has nothing to read back");
}

}  // namespace
}  // namespace yoru::runner
