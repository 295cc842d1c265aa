#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "yoru/compiler.hpp"
#include "yoru/exchange/topology.hpp"
#include "yoru/model.hpp"

namespace {

using namespace yoru::compiler;
using namespace yoru::model;
using yoru::exchange::Topology;

const Topology& vrex() {
  static const Topology topology = Topology::vrex();
  return topology;
}

constexpr BlockFormat C16{ElementType::F16, BlockOrder::Rows};
constexpr double FP16_HALF_ULP = 0x1p-11;  // relative rounding error of one FP16 rounding

double largest_magnitude(const HostMatrix& matrix) {
  double largest = 0;
  for (const float value : matrix.values) largest = std::max(largest, std::fabs(double{value}));
  return largest;
}

double largest_difference(const HostMatrix& a, const HostMatrix& b) {
  double largest = 0;
  for (std::size_t i = 0; i < a.values.size(); ++i)
    largest = std::max(largest, std::fabs(double{a.values[i]} - b.values[i]));
  return largest;
}

// Lowers the schedule for the board and runs it on `sram`.
void run_on_board(BoardSram& sram, const Schedule& schedule) {
  const auto programs = schedule.lower_tile_programs(vrex());
  ASSERT_TRUE(programs.has_value()) << programs.error();
  const auto report = run(sram, vrex(), schedule, *programs);
  ASSERT_TRUE(report.has_value()) << report.error();
}

TEST(ModelRowwise, BiasAddedToAnF16GemmMatchesTheHost) {
  // 2 × 2 output blocks of 12 × 64 on 3 tiles, so some blocks read their bias from a staging copy.
  const BlockedGemmConfig config{.rows = 24,
                                 .inner_dimension = 32,
                                 .columns = 128,
                                 .block_dimension = 64,
                                 .inner_block_dimension = 32,
                                 .row_block_dimension = 12,
                                 .tile_count = 3,
                                 .data_base = 0xA0000,
                                 .data_limit = 0xE8000,
                                 .data_type = GemmDataType::F16{},
                                 .retain_profile_metadata = true};
  auto plan = plan_blocked_gemm(config);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const auto bias = append_bias_f16_c16(plan->schedule, plan->output, 0xA0000, 0xE8000);
  ASSERT_TRUE(bias.has_value()) << bias.error();
  ASSERT_FALSE(std::get<Phase::Exchange>(plan->schedule.phases[plan->schedule.phases.size() - 2].value)
                   .transfers.empty());

  const GemmFormats formats = gemm_formats(GemmDataType::F16{});
  const HostMatrix left = stored(deterministic_matrix(24, 32, 3), formats.left);
  const HostMatrix right = stored(deterministic_matrix(32, 128, 4), formats.right);
  const HostMatrix bias_row = stored(deterministic_matrix(1, 128, 5), C16);
  BoardSram sram(config.tile_count);
  ASSERT_TRUE(write_blocks(sram, plan->left, left, formats.left).has_value());
  ASSERT_TRUE(write_blocks(sram, plan->right, right, formats.right).has_value());
  ASSERT_TRUE(write_blocks(sram, *bias, bias_row, C16).has_value());
  run_on_board(sram, plan->schedule);
  const auto output = read_blocks(sram, plan->output, 24, 128, C16);
  ASSERT_TRUE(output.has_value()) << output.error();

  const HostMatrix product = host_product(left, right);
  HostMatrix expected = product;
  for (std::size_t r = 0; r < 24; ++r)
    for (std::size_t c = 0; c < 128; ++c) expected.at(r, c) += bias_row.at(0, c);
  // Two FP16 roundings (the product, then the sum), each within half an ulp of its value, plus the FP32
  // summation of 32 terms of magnitude below 1 (under 32 × 2^-24).
  const double bound =
      FP16_HALF_ULP * (largest_magnitude(product) + largest_magnitude(expected)) + 32 * 0x1p-24;
  EXPECT_LE(largest_difference(*output, expected), bound);
  EXPECT_GT(largest_difference(*output, product), 0.1);  // the bias was added
}

// Row-order FP16 values of a resident shard allocation.
Allocation resident(const rowwise::RowShardPlacement& shard) {
  return {shard.tensor,
          shard.tile,
          shard.address,
          std::uint32_t{shard.rows} * shard.columns * 2u,
          0,
          LIVE_TO_END,
          AllocationKind::Home{}};
}

TEST(ModelRowwise, ResidualAddOfLocalAndRemoteShardsMatchesTheHost) {
  // Destination shards on tiles 0 and 1; the first source is local, the second comes from tile 2.
  using rowwise::RowShardPlacement;
  const std::vector<RowShardPlacement> destination{{TensorId{0}, 0xA0000, 0, 0, 4, 48},
                                                   {TensorId{1}, 0xA0000, 1, 4, 3, 48}};
  const std::vector<RowShardPlacement> source{{TensorId{2}, 0xB0000, 0, 0, 4, 48},
                                              {TensorId{3}, 0xA0000, 2, 4, 3, 48}};
  Schedule schedule;
  schedule.tile_count = 3;
  for (const auto& shard : destination) schedule.allocations.push_back(resident(shard));
  for (const auto& shard : source) schedule.allocations.push_back(resident(shard));
  ASSERT_TRUE(rowwise::append_add_f16_row_shards_in_place(schedule, destination, source).has_value());

  const HostMatrix a = stored(deterministic_matrix(7, 48, 1), C16);
  const HostMatrix b = stored(deterministic_matrix(7, 48, 2), C16);
  BoardSram sram(3);
  ASSERT_TRUE(write_row_shards(sram, destination, a).has_value());
  ASSERT_TRUE(write_row_shards(sram, source, b).has_value());
  run_on_board(sram, schedule);
  const auto sum = read_row_shards(sram, destination, 7, 48);
  ASSERT_TRUE(sum.has_value()) << sum.error();
  HostMatrix expected = a;
  for (std::size_t i = 0; i < expected.values.size(); ++i) expected.values[i] += b.values[i];
  // One FP16 rounding of the sum.
  EXPECT_LE(largest_difference(*sum, expected), FP16_HALF_ULP * largest_magnitude(expected));
  EXPECT_EQ(read_row_shards(sram, source, 7, 48), b);  // the sources are left alone
}

// Layer norm of every row of `input` in double precision, then row 0 of `affine` times it plus row 1.
HostMatrix host_layer_norm(const HostMatrix& input, const HostMatrix& affine, double epsilon) {
  HostMatrix output(input.rows, input.columns);
  for (std::size_t r = 0; r < input.rows; ++r) {
    double mean = 0;
    for (std::size_t c = 0; c < input.columns; ++c) mean += input.at(r, c);
    mean /= static_cast<double>(input.columns);
    double variance = 0;
    for (std::size_t c = 0; c < input.columns; ++c) variance += std::pow(input.at(r, c) - mean, 2);
    variance /= static_cast<double>(input.columns);
    for (std::size_t c = 0; c < input.columns; ++c)
      output.at(r, c) = static_cast<float>(
          (input.at(r, c) - mean) / std::sqrt(variance + epsilon) * affine.at(0, c) + affine.at(1, c));
  }
  return output;
}

TEST(ModelRowwise, AffineLayerNormOverShardsOnSeveralTilesMatchesTheHost) {
  // 20 rows of 48 columns in shards of 8, 8 and 4 rows on three tiles: two tiles receive the affine pair
  // in their exchange window, one reads it from home.
  const rowwise::AffineLayerNormConfig config{.data_base = 0xA0000,
                                              .data_limit = 0xE8000,
                                              .epsilon_bits = std::bit_cast<std::uint32_t>(1e-5f),
                                              .rows = 20,
                                              .columns = 48,
                                              .row_block_dimension = 8,
                                              .tile_count = 3};
  const auto plan = rowwise::plan_affine_layer_norm_f16(config);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const HostMatrix input = stored(deterministic_matrix(20, 48, 11), C16);
  HostMatrix affine = stored(deterministic_matrix(2, 48, 12), C16);
  BoardSram sram(3);
  ASSERT_TRUE(write_row_shards(sram, plan->input, input).has_value());
  ASSERT_TRUE(write_row_shards(sram, plan->affine, affine).has_value());
  run_on_board(sram, plan->schedule);
  const auto output = read_row_shards(sram, plan->output, 20, 48);
  ASSERT_TRUE(output.has_value()) << output.error();
  const HostMatrix expected = host_layer_norm(input, affine, 1e-5);
  // One FP16 rounding of the result, plus FP32 statistics over 48 values (well under 1e-5 relative).
  EXPECT_LE(relative_error(*output, expected), FP16_HALF_ULP + 1e-5);
}

TEST(ModelRowwise, LayerNormReadsOnlyAnAffinePairLaidOutAsPlanned) {
  // Moving affine row 1 of the owner tile away from behind row 0 makes the invocation fault instead of
  // reading whatever lies past row 0.
  const rowwise::AffineLayerNormConfig config{.data_base = 0xA0000,
                                              .data_limit = 0xE8000,
                                              .epsilon_bits = std::bit_cast<std::uint32_t>(1e-5f),
                                              .rows = 8,
                                              .columns = 16,
                                              .row_block_dimension = 8,
                                              .tile_count = 1};
  auto plan = rowwise::plan_affine_layer_norm_f16(config);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  for (Allocation& allocation : plan->schedule.allocations)
    if (allocation.tensor == plan->affine[1].tensor) allocation.address += 8;
  BoardSram sram(1);
  const auto programs = plan->schedule.lower_tile_programs(vrex());
  ASSERT_TRUE(programs.has_value()) << programs.error();
  const auto report = run(sram, vrex(), plan->schedule, *programs);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().to_string(),
            "tile 0, phase 1, layer_norm_affine_f16: input 1 has no pair directly behind it");
}

}  // namespace
