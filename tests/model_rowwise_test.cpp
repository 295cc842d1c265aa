#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "fixtures.hpp"
#include "yoru/compiler.hpp"
#include "yoru/model.hpp"

namespace {

using namespace yoru::compiler;
using namespace yoru::model;
using namespace yoru::compiler::attention;
using yoru::compiler::testing::vrex;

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

// ---------------------------------------------------------------------------------------------------------
// Flash attention

// Writes rows [row_start, row_start + rows) and columns [column_start, column_start + columns) of `matrix`,
// times `scale`, as a panel-order FP16 block of `padded_rows` × `padded_columns` (zero elsewhere).
void write_panels(BoardSram& sram, std::uint16_t tile, std::uint32_t address, const HostMatrix& matrix,
                  std::size_t row_start, std::size_t rows, std::size_t column_start, std::size_t columns,
                  std::size_t padded_rows, std::size_t padded_columns, float scale) {
  std::vector<float> values(padded_rows * padded_columns, 0.0f);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < columns; ++c)
      values[element_index(BlockOrder::Panels, ElementType::F16, padded_rows, padded_columns, r, c)] =
          matrix.at(row_start + r, column_start + c) * scale;
  ASSERT_TRUE(
      sram.write(tile, address, encode_elements(values, {ElementType::F16, BlockOrder::Panels})).has_value());
}

TEST(ModelAttention, FlashAttentionPlanMatchesTheHostAttention) {
  // 2 heads of dimension 24 (padded to 32) over 20 keys in blocks of 7, 7 and 6 rows, queries in blocks
  // of 10 rows: every merge role occurs, and key blocks reach tasks both locally and through staging.
  const FlashAttentionConfig config{.data_base = 0xA0000,
                                    .data_limit = 0xE8000,
                                    .batch_size = 1,
                                    .query_sequence_length = 0,
                                    .sequence_length = 20,
                                    .hidden_size = 48,
                                    .attention_heads = 2,
                                    .query_block_rows = 10,
                                    .key_block_rows = 7,
                                    .tile_count = 6};
  const auto plan = plan_flash_attention(config);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const std::size_t dimension = plan->head_dimension, padded = plan->padded_head_dimension;
  const HostMatrix query = stored(deterministic_matrix(20, 48, 21), C16);
  const HostMatrix key = stored(deterministic_matrix(20, 48, 22), C16);
  const HostMatrix value = stored(deterministic_matrix(20, 48, 23), C16);
  const float scale = 1.0f / std::sqrt(static_cast<float>(dimension));
  BoardSram sram(config.tile_count);
  for (const auto& task : plan->tasks)
    write_panels(sram, task.tile, task.query_address, query, task.query_row_start, task.query_rows,
                 task.head * dimension, dimension, task.query_rows, padded, scale);
  for (const auto& block : plan->key_values) {
    write_panels(sram, block.tile, block.key_address, key, block.key_row_start, block.key_rows,
                 block.head * dimension, dimension, plan->key_block_columns, padded, 1.0f);
    write_panels(sram, block.tile, block.value_address, value, block.key_row_start, block.key_rows,
                 block.head * dimension, dimension, plan->key_block_columns, padded, 1.0f);
  }
  run_on_board(sram, plan->schedule);

  for (const auto& task : plan->tasks) {
    std::vector<std::byte> bytes(task.query_rows * dimension * 2);
    ASSERT_TRUE(sram.read(task.tile, task.output_address, bytes).has_value());
    const std::vector<float> output = decode_elements(bytes, C16);
    double largest_score = 0, largest_error = 0;
    for (std::size_t r = 0; r < task.query_rows; ++r) {
      const std::size_t row = task.query_row_start + r;
      std::vector<double> scores(20);
      for (std::size_t j = 0; j < 20; ++j) {
        for (std::size_t c = 0; c < dimension; ++c)
          scores[j] +=
              double{query.at(row, task.head * dimension + c) * scale} * key.at(j, task.head * dimension + c);
        largest_score = std::max(largest_score, std::fabs(scores[j]));
      }
      const double maximum = *std::max_element(scores.begin(), scores.end());
      double sum = 0;
      for (double& score : scores) sum += score = std::exp(score - maximum);
      for (std::size_t c = 0; c < dimension; ++c) {
        double expected = 0;
        for (std::size_t j = 0; j < 20; ++j)
          expected += scores[j] * value.at(j, task.head * dimension + c) / sum;
        largest_error = std::max(largest_error, std::fabs(output[r * dimension + c] - expected));
      }
    }
    // The output is a convex combination of values no larger than 1. A score stored in FP16 is off by
    // up to half an ulp, which moves its weight by that much relative, once in the numerator and once in
    // the sum; the stored weight, the PV product and the output add one FP16 rounding each, and the
    // scaled query one more through the scores.
    const double bound = FP16_HALF_ULP * (3 * largest_score + 4);
    EXPECT_LE(largest_error, bound) << "task on tile " << task.tile;
  }
}

// softmax(q kᵀ / sqrt(d)) v per head, in double precision.
HostMatrix host_attention(const HostMatrix& query, const HostMatrix& key, const HostMatrix& value,
                          std::size_t heads) {
  const std::size_t dimension = query.columns / heads;
  HostMatrix output(query.rows, query.columns);
  for (std::size_t head = 0; head < heads; ++head)
    for (std::size_t row = 0; row < query.rows; ++row) {
      std::vector<double> scores(key.rows);
      for (std::size_t j = 0; j < key.rows; ++j)
        for (std::size_t c = head * dimension; c < (head + 1) * dimension; ++c)
          scores[j] += double{query.at(row, c)} * key.at(j, c) / std::sqrt(double(dimension));
      const double maximum = *std::max_element(scores.begin(), scores.end());
      double sum = 0;
      for (double& score : scores) sum += score = std::exp(score - maximum);
      for (std::size_t c = head * dimension; c < (head + 1) * dimension; ++c) {
        double result = 0;
        for (std::size_t j = 0; j < key.rows; ++j) result += scores[j] * value.at(j, c) / sum;
        output.at(row, c) = static_cast<float>(result);
      }
    }
  return output;
}

class ModelAttentionBetweenRowShards : public ::testing::TestWithParam<std::uint16_t> {};

// 17 rows in shards of 6, 6 and 5 rows on tiles 0, 1 and 2, with 4 heads: 96 columns make heads of 24
// that start inside a panel and span two; 88 columns end in an 8-column panel that the last head's slice
// must end with.
TEST_P(ModelAttentionBetweenRowShards, MatchesTheHostAttention) {
  using rowwise::RowShardPlacement;
  const std::uint16_t width = GetParam();
  Schedule schedule;
  schedule.tile_count = 32;
  std::size_t next = 0;
  const auto shards = [&](std::uint32_t address) {
    std::vector<RowShardPlacement> placed;
    std::uint16_t row_start = 0;
    for (const std::uint16_t rows : {6, 6, 5}) {
      placed.push_back(
          {TensorId{next++}, address, static_cast<std::uint16_t>(placed.size()), row_start, rows, width});
      schedule.allocations.push_back(resident(placed.back()));
      row_start = static_cast<std::uint16_t>(row_start + rows);
    }
    return placed;
  };
  const auto query_shards = shards(0x90000), key_shards = shards(0x94000), value_shards = shards(0x98000);
  const auto plan = append_flash_attention_from_a16_qkv(schedule, query_shards, key_shards, value_shards,
                                                        {.data_base = 0xA0000,
                                                         .data_limit = 0xE8000,
                                                         .batch_size = 1,
                                                         .sequence_length = 17,
                                                         .hidden_size = width,
                                                         .attention_heads = 4,
                                                         .tile_count = 32});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const auto output_shards = append_flash_attention_to_a16_row_shards(schedule, *plan, 0xC0000, 0xE8000);
  ASSERT_TRUE(output_shards.has_value()) << output_shards.error();

  const HostMatrix query = stored(deterministic_matrix(17, width, 31), C16);
  const HostMatrix key = stored(deterministic_matrix(17, width, 32), C16);
  const HostMatrix value = stored(deterministic_matrix(17, width, 33), C16);
  BoardSram sram(32);
  ASSERT_TRUE(write_row_shards(sram, query_shards, query).has_value());
  ASSERT_TRUE(write_row_shards(sram, key_shards, key).has_value());
  ASSERT_TRUE(write_row_shards(sram, value_shards, value).has_value());
  run_on_board(sram, schedule);
  const auto output = read_row_shards(sram, *output_shards, 17, width);
  ASSERT_TRUE(output.has_value()) << output.error();
  // Scores stay below sqrt(24) < 5; the bound of the planned attention above, with the scaled query's
  // rounding in it, gives (3 × 5 + 4) half ulps against values no larger than 1.
  EXPECT_LE(largest_difference(*output, host_attention(query, key, value, 4)), FP16_HALF_ULP * 19);
}

INSTANTIATE_TEST_SUITE_P(Widths, ModelAttentionBetweenRowShards, ::testing::Values(96, 88));

// The same attention with 4 heads of 16 columns fed head by head from shards that already lie on the
// plan's tiles, and read back as the head blocks it leaves there: nothing crosses the fabric on the way
// in or out, and the numbers are those of the host.
TEST(ModelAttentionByHead, SourcesOnThePlanTilesMatchTheHostAttention) {
  using rowwise::RowShardPlacement;
  constexpr std::uint16_t WIDTH = 64, HEADS = 4, DIMENSION = WIDTH / HEADS;
  const FlashAttentionConfig config{.data_base = 0xA0000,
                                    .data_limit = 0xE8000,
                                    .batch_size = 1,
                                    .sequence_length = 17,
                                    .hidden_size = WIDTH,
                                    .attention_heads = HEADS,
                                    .query_block_rows = 6,
                                    .key_block_rows = 6,
                                    .tile_count = 32};
  auto planned = plan_flash_attention(config);
  ASSERT_TRUE(planned.has_value()) << planned.error();
  Schedule schedule;
  schedule.tile_count = 32;
  std::size_t next = 0;
  const HostMatrix matrices[] = {stored(deterministic_matrix(17, WIDTH, 31), C16),
                                 stored(deterministic_matrix(17, WIDTH, 32), C16),
                                 stored(deterministic_matrix(17, WIDTH, 33), C16)};
  const auto head_of = [&](const HostMatrix& matrix, std::size_t head) {
    HostMatrix columns(matrix.rows, DIMENSION);
    for (std::size_t r = 0; r < matrix.rows; ++r)
      for (std::size_t c = 0; c < DIMENSION; ++c) columns.at(r, c) = matrix.at(r, head * DIMENSION + c);
    return columns;
  };
  BoardSram sram(32);
  // Source s, head h: its shards on the tiles of the tasks (queries) or key blocks that read them.
  std::array<std::vector<std::vector<RowShardPlacement>>, 3> sources;
  for (std::size_t s = 0; s < 3; ++s) {
    sources[s].resize(HEADS);
    const auto place = [&](std::uint16_t head, std::uint16_t tile, std::uint16_t row_start,
                           std::uint16_t rows) {
      sources[s][head].push_back({TensorId{next++}, static_cast<std::uint32_t>(0x90000 + 0x1000 * s), tile,
                                  row_start, rows, DIMENSION});
      schedule.allocations.push_back(resident(sources[s][head].back()));
    };
    if (s == 0)
      for (const AttentionTaskPlacement& task : planned->tasks)
        place(task.head, task.tile, task.query_row_start, task.query_rows);
    else
      for (const AttentionKeyValuePlacement& block : planned->key_values)
        place(block.head, block.tile, block.key_row_start, block.key_rows);
    for (std::uint16_t head = 0; head < HEADS; ++head)
      ASSERT_TRUE(write_row_shards(sram, sources[s][head], head_of(matrices[s], head)).has_value());
  }
  const auto plan = append_flash_attention_from_a16_heads(schedule, std::move(*planned), sources[0],
                                                          sources[1], sources[2], config);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const auto blocks = append_flash_attention_to_a16_head_blocks(schedule, *plan, 0xC0000, 0xE8000);
  ASSERT_TRUE(blocks.has_value()) << blocks.error();
  // The pack phases come first: their exchanges move nothing.
  for (const std::size_t phase : {0, 2, 4})
    EXPECT_TRUE(std::get<Phase::Exchange>(schedule.phases[phase].value).transfers.empty()) << phase;
  run_on_board(sram, schedule);

  HostMatrix output(17, WIDTH);
  for (std::uint16_t head = 0; head < HEADS; ++head) {
    std::vector<RowShardPlacement> shards;
    for (const BlockPlacement& block : *blocks) {
      if (block.column_start != head * DIMENSION) continue;
      EXPECT_EQ(block.tile, plan->tasks[&block - blocks->data()].tile);
      shards.push_back({block.tensor, block.address, block.tile, block.row_start, block.rows, block.columns});
    }
    const auto read = read_row_shards(sram, shards, 17, DIMENSION);
    ASSERT_TRUE(read.has_value()) << read.error();
    for (std::size_t r = 0; r < 17; ++r)
      for (std::size_t c = 0; c < DIMENSION; ++c) output.at(r, head * DIMENSION + c) = read->at(r, c);
  }
  EXPECT_LE(largest_difference(output, host_attention(matrices[0], matrices[1], matrices[2], HEADS)),
            FP16_HALF_ULP * 19);

  // Head blocks whose bytes pass 32 bits are refused, not wrapped.
  FlashAttentionPlan huge = *plan;
  huge.head_dimension = 0xFFFF;
  huge.tasks.resize(1);
  huge.tasks[0].head = 0;
  huge.tasks[0].query_rows = 0x8001;  // 2^32 + 65534 bytes, which would wrap to 65534
  EXPECT_EQ(
      append_flash_attention_to_a16_head_blocks(schedule, huge, 0xC0000, 0xE8000).error(),
      CompileError::graph("attention head blocks require one batch of tasks and an aligned SRAM arena"));

  // Sources cut otherwise are refused.
  std::vector<std::vector<RowShardPlacement>> three_heads(sources[0].begin(), sources[0].begin() + 3);
  auto again = plan_flash_attention(config);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(
      append_flash_attention_from_a16_heads(schedule, *again, three_heads, sources[1], sources[2], config)
          .error(),
      CompileError::graph(
          "per-head attention sources need one batch and one set of head-wide shards per head"));
}

}  // namespace
