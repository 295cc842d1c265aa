#include "yoru/compiler/attention/attention.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "plan_invariants.hpp"

namespace yoru::compiler::attention {
namespace {

using testing::lower_for_vrex;
using testing::resolved_commands;
using testing::ResolvedCommand;
using testing::storage_conflicts;
using testing::unresolved_operands;

constexpr std::uint16_t BOARD_TILES = 1472;

void expect_sound(const Schedule& schedule) {
  const std::vector<std::string> conflicts = storage_conflicts(schedule);
  EXPECT_TRUE(conflicts.empty()) << conflicts.size() << " conflicts, first: " << conflicts.front();
  const std::vector<std::string> unresolved = unresolved_operands(schedule);
  EXPECT_TRUE(unresolved.empty()) << unresolved.size() << " unresolved, first: " << unresolved.front();
}

void expect_lowers(const Schedule& schedule) {
  const auto programs = lower_for_vrex(schedule);
  ASSERT_TRUE(programs.has_value()) << programs.error();
  EXPECT_EQ(programs->size(), schedule.tile_count);
}

// One batch item of 17 rows, 4 heads of dimension 22, blocks of 6, 6 and 5 rows on 32 tiles.
FlashAttentionConfig small_config() {
  return {.data_base = 0xA0000,
          .data_limit = 0xE8000,
          .batch_size = 1,
          .query_sequence_length = 0,
          .sequence_length = 17,
          .hidden_size = 88,
          .attention_heads = 4,
          .query_block_rows = 6,
          .key_block_rows = 6,
          .tile_count = 32};
}

// One head of 16 rows and dimension 32 on one tile.
FlashAttentionConfig one_tile_config() {
  return {.data_base = 0xA0000,
          .data_limit = 0xE8000,
          .batch_size = 1,
          .sequence_length = 16,
          .hidden_size = 32,
          .attention_heads = 1,
          .tile_count = 1};
}

const Phase::Compute& compute_at(const Schedule& schedule, std::size_t phase) {
  return std::get<Phase::Compute>(schedule.phases.at(phase).value);
}

const Phase::Exchange& exchange_at(const Schedule& schedule, std::size_t phase) {
  return std::get<Phase::Exchange>(schedule.phases.at(phase).value);
}

// Per (batch, head), the rows its tasks cover and the rows its key blocks cover.
std::map<std::pair<int, int>, std::pair<int, int>> rows_per_head(const FlashAttentionPlan& plan) {
  std::map<std::pair<int, int>, std::pair<int, int>> rows;
  for (const AttentionTaskPlacement& task : plan.tasks)
    rows[{task.batch, task.head}].first += task.query_rows;
  for (const AttentionKeyValuePlacement& block : plan.key_values)
    rows[{block.batch, block.head}].second += block.key_rows;
  return rows;
}

TEST(FlashAttentionSupport, BalancedPartitionGivesTheFirstPartsTheExtraRows) {
  EXPECT_EQ(balanced_partition(17, 3, 0), (RowRange{0, 6}));
  EXPECT_EQ(balanced_partition(17, 3, 1), (RowRange{6, 6}));
  EXPECT_EQ(balanced_partition(17, 3, 2), (RowRange{12, 5}));
  EXPECT_EQ(balanced_partition(256, 11, 3), (RowRange{72, 23}));
  EXPECT_EQ(balanced_partition(5, 5, 4), (RowRange{4, 1}));
  EXPECT_EQ(balanced_partition(5, 0, 0), (RowRange{0, 0}));
}

TEST(FlashAttentionSupport, KeyBlockRowsMinimisePaddedStorageThenPreferLargerBlocks) {
  struct Case {
    std::uint16_t sequence_length;
    std::uint16_t maximum_rows;
    std::uint16_t rows;
  };
  for (const Case& c : {Case{128, 128, 128}, Case{128, 96, 64}, Case{1024, 96, 96}, Case{17, 256, 32},
                        Case{729, 96, 96}, Case{40, 0, 0}}) {
    SCOPED_TRACE(log::concat(c.sequence_length, " rows, at most ", c.maximum_rows));
    EXPECT_EQ(select_key_block_rows(c.sequence_length, c.maximum_rows), c.rows);
  }
}

TEST(FlashAttentionSupport, SizesAndBumpAllocation) {
  EXPECT_EQ(key_value_block_bytes(13, 80), 16u * 80 * 2);
  EXPECT_EQ(key_value_block_bytes(96, 80), 96u * 80 * 2);
  EXPECT_EQ(matrix_storage_bytes(13, 80), 13u * 80 * 2);
  EXPECT_EQ(attention_scratch_bytes(12, 16, 80), 12u * 80 * 2);
  EXPECT_EQ(attention_scratch_bytes(12, 96, 80), 12u * 96 * 2);

  std::uint32_t cursor = 0xA0003;
  EXPECT_EQ(allocate(cursor, 100, 8), 0xA0008u);
  EXPECT_EQ(cursor, 0xA006Cu);
  cursor = 0xFFFFFF00;
  EXPECT_EQ(allocate(cursor, 0x100, 8),
            std::unexpected(CompileError::memory("attention allocation overflow")));
  EXPECT_EQ(cursor, 0xFFFFFF00u) << "a failed allocation leaves the cursor";
}

TEST(FlashAttentionSupport, ValidateAcceptsQueryLengthsOfZeroOrAtLeastSix) {
  for (std::uint16_t length : {0, 6, 12}) {
    FlashAttentionConfig config = small_config();
    config.query_sequence_length = length;
    EXPECT_TRUE(validate(config).has_value()) << length;
    EXPECT_TRUE(plan_flash_attention(config).has_value()) << length;
  }
  for (std::uint16_t length : {1, 2, 3, 4, 5}) {
    FlashAttentionConfig config = small_config();
    config.query_sequence_length = length;
    EXPECT_EQ(
        validate(config).error().to_string(),
        "invalid graph: flash attention requires non-zero dimensions, integral heads, and aligned memory")
        << length;
  }
}

// Batch 8 × 16 heads need 128 tiles per query block: 11 blocks of at most 24 rows fit 1472 tiles, 12 of
// at most 22 would not.
TEST(FlashAttention, AutomaticQueryBlockingOnTheBoard) {
  const auto plan = plan_flash_attention({.data_base = 0xA0000,
                                          .data_limit = 0xE8000,
                                          .batch_size = 8,
                                          .sequence_length = 256,
                                          .hidden_size = 1024,
                                          .attention_heads = 16,
                                          .tile_count = BOARD_TILES});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(plan->query_block_rows, 24);
  EXPECT_EQ(plan->tasks.size(), 1408u);
  EXPECT_EQ(plan->key_block_rows, 128);
  EXPECT_EQ(plan->schedule.phases.size(), 2u * 5 + 1);
  expect_sound(plan->schedule);
  expect_lowers(plan->schedule);
}

TEST(FlashAttention, SixteenHeadsOverHiddenSizesAndBatches) {
  for (std::uint16_t hidden : {768, 1024, 1152}) {
    for (std::uint16_t batch : {1, 2, 5}) {
      SCOPED_TRACE(log::concat("hidden ", hidden, ", batch ", batch));
      const auto plan = plan_flash_attention({.data_base = 0xA0000,
                                              .data_limit = 0xE8000,
                                              .batch_size = batch,
                                              .sequence_length = 128,
                                              .hidden_size = hidden,
                                              .attention_heads = 16,
                                              .query_block_rows = 16,
                                              .tile_count = BOARD_TILES});
      ASSERT_TRUE(plan.has_value()) << plan.error();
      EXPECT_EQ(plan->head_dimension, hidden / 16);
      EXPECT_EQ(plan->tasks.size(), batch * 128u);
      const auto rows = rows_per_head(*plan);
      EXPECT_EQ(rows.size(), batch * 16u);
      for (const auto& [head, covered] : rows) EXPECT_EQ(covered, std::pair(128, 128));
      for (const AttentionKeyValuePlacement& block : plan->key_values) EXPECT_LE(block.matrix_size, 16592u);
      expect_sound(plan->schedule);
      expect_lowers(plan->schedule);
    }
  }
}

// Each head has one task, so its 57 key blocks of 13 rows (the last 1) go round the board.
TEST(FlashAttention, LongKeySequenceWithOneTaskPerHead) {
  const auto plan = plan_flash_attention({.data_base = 0xA0000,
                                          .data_limit = 0xE8000,
                                          .batch_size = 1,
                                          .query_sequence_length = 12,
                                          .sequence_length = 729,
                                          .hidden_size = 1152,
                                          .attention_heads = 16,
                                          .query_block_rows = 12,
                                          .key_block_rows = 13,
                                          .tile_count = BOARD_TILES});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  ASSERT_EQ(plan->tasks.size(), 16u);
  EXPECT_EQ(plan->key_block_columns, 16);
  EXPECT_EQ(plan->padded_head_dimension, 80);
  const std::uint32_t least_scores = std::max(16u * 12 * 2, 80u * 12 * 2);
  for (const AttentionTaskPlacement& task : plan->tasks) {
    EXPECT_EQ(task.query_rows, 12);
    const auto scores = std::ranges::find_if(plan->schedule.allocations,
                                             [&](const Allocation& a) { return a.tensor == task.scores; });
    ASSERT_NE(scores, plan->schedule.allocations.end());
    EXPECT_GE(scores->size, least_scores);
    EXPECT_EQ(scores->address, 0x80000u);
  }
  ASSERT_EQ(plan->key_values.size(), 16u * 57);
  for (std::size_t i = 0; i < plan->key_values.size(); ++i)
    EXPECT_EQ(plan->key_values[i].tile, i % BOARD_TILES) << i;
  for (const auto& [head, covered] : rows_per_head(*plan)) EXPECT_EQ(covered, std::pair(12, 729));
  EXPECT_EQ(plan->schedule.phases.size(), 57u * 5 + 1);
  expect_sound(plan->schedule);
  expect_lowers(plan->schedule);
}

// Key and value of a block together exceed one transfer, so each goes as a transfer of its own; a head of
// 86 tasks spreads its 11 key blocks over 11 of its task tiles.
TEST(FlashAttention, LongSequenceSpreadsEveryHeadsKeyBlocksOverDistinctTiles) {
  const auto plan = plan_flash_attention({.data_base = 0xA0000,
                                          .data_limit = 0xE8000,
                                          .batch_size = 1,
                                          .sequence_length = 1024,
                                          .hidden_size = 1152,
                                          .attention_heads = 16,
                                          .tile_count = BOARD_TILES});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(plan->query_block_rows, 12);
  EXPECT_EQ(plan->key_block_rows, 96);
  EXPECT_TRUE(std::ranges::any_of(plan->key_values, [](const AttentionKeyValuePlacement& block) {
    return 2 * block.matrix_size > 16592;
  }));
  std::map<int, std::set<int>> tiles_per_head;
  for (const AttentionKeyValuePlacement& block : plan->key_values) {
    EXPECT_TRUE(tiles_per_head[block.head].insert(block.tile).second) << block;
  }
  EXPECT_EQ(tiles_per_head.size(), 16u);
  expect_sound(plan->schedule);
  expect_lowers(plan->schedule);
}

TEST(FlashAttention, SmallPlanIsExact) {
  using Kind = AllocationKind;
  const auto plan = plan_flash_attention(small_config());
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(plan->head_dimension, 22);
  EXPECT_EQ(plan->padded_head_dimension, 32);
  EXPECT_EQ(plan->key_block_columns, 16);
  ASSERT_EQ(plan->tasks.size(), 12u);
  ASSERT_EQ(plan->key_values.size(), 12u);
  // Query 32 × 6 × 2, accumulator 6 × 96, weights 6 × 40, output 22 × 6 × 2 bytes.
  EXPECT_EQ(plan->tasks[1],
            (AttentionTaskPlacement{TensorId{5}, TensorId{6}, TensorId{7}, TensorId{8}, TensorId{9}, 0xA0000,
                                    0xA0180, 0x80000, 0xA03C0, 0xA04B0, 0, 0, 6, 6, 1}));
  EXPECT_EQ(plan->tasks[11].tile, 11);
  EXPECT_EQ(plan->tasks[11].head, 3);
  // Block 1 of head 0 sits on that head's second task tile, after the task's buffers.
  EXPECT_EQ(plan->key_values[1],
            (AttentionKeyValuePlacement{TensorId{62}, TensorId{63}, 0xA05B8, 0xA09B8, 1024, 0, 0, 6, 6, 1}));
  EXPECT_EQ(plan->key_values[11].tile, 11);
  EXPECT_EQ(plan->schedule.peak_sram.at(1), 0xDB8u);
  EXPECT_EQ(plan->schedule.peak_sram.size(), 12u);

  const Schedule& schedule = plan->schedule;
  ASSERT_EQ(schedule.phases.size(), 16u);
  for (std::size_t phase = 0; phase < 15; ++phase)
    EXPECT_EQ(std::holds_alternative<Phase::Exchange>(schedule.phases[phase].value), phase % 5 == 0) << phase;

  // Key block 0 of every head lives on the head's first task tile; the other two tasks receive it.
  const Phase::Exchange& first = exchange_at(schedule, 0);
  ASSERT_EQ(first.transfers.size(), 16u);
  EXPECT_EQ(first.transfers[0], (Transfer{0, 1, TensorId{60}, 1024}));
  EXPECT_EQ(first.transfers[1], (Transfer{0, 1, TensorId{61}, 1024}));
  EXPECT_NE(std::ranges::find(schedule.allocations,
                              Allocation{TensorId{60}, 1, 0x50000, 1024, 0, 1, Kind::ExchangeStaging{0}}),
            schedule.allocations.end());
  EXPECT_NE(std::ranges::find(schedule.allocations,
                              Allocation{TensorId{61}, 1, 0x50400, 1024, 0, 3, Kind::ExchangeStaging{0}}),
            schedule.allocations.end());
  // The first allocations: task 0's buffers, the output live only in the final phase.
  EXPECT_EQ(std::vector(schedule.allocations.begin(), schedule.allocations.begin() + 5),
            (std::vector<Allocation>{{TensorId{0}, 0, 0xA0000, 384, 0, 16, Kind::Home{}},
                                     {TensorId{1}, 0, 0xA0180, 576, 0, 16, Kind::Home{}},
                                     {TensorId{2}, 0, 0x80000, 384, 0, 16, Kind::Home{}},
                                     {TensorId{3}, 0, 0xA03C0, 240, 0, 16, Kind::Home{}},
                                     {TensorId{4}, 0, 0xA04B0, 264, 15, 16, Kind::Home{}}}));

  const std::map<std::string, std::string> task1_block0{
      {"batch", "0"},           {"head", "0"},       {"sequence_length", "17"}, {"head_dimension", "22"},
      {"query_row_start", "6"}, {"query_rows", "6"}, {"key_row_start", "0"},    {"key_rows", "6"},
      {"causal", "false"}};
  const auto with_label = [&](std::string label) {
    auto metadata = task1_block0;
    metadata["label"] = std::move(label);
    return metadata;
  };
  EXPECT_EQ(compute_at(schedule, 1).op, OpId{1});
  EXPECT_EQ(compute_at(schedule, 1).commands[1],
            (KernelCommand{1,
                           TensorId{7},
                           {TensorId{5}, TensorId{60}},
                           {},
                           {"attention_qk_init_large_rows",
                            {6, 32, 16},
                            6,
                            "attention-qk-batch-0-head-0-queries-6-12-keys-0-6",
                            8},
                           {{"label", "FlashAttention QK AMP"},
                            {"batch", "0"},
                            {"head", "0"},
                            {"query_rows", "6"},
                            {"key_rows", "6"}}}));
  EXPECT_EQ(compute_at(schedule, 2).commands[1],
            (KernelCommand{1,
                           TensorId{8},
                           {TensorId{7}, TensorId{7}},
                           {},
                           {"attention_softmax_large_query_large_key_f16",
                            {6, 6},
                            6,
                            "attention-softmax-batch-0-head-0-queries-6-12-keys-0-6",
                            8},
                           with_label("FlashAttention block softmax")}));
  EXPECT_EQ(compute_at(schedule, 3).commands[1],
            (KernelCommand{1,
                           TensorId{7},
                           {TensorId{8}, TensorId{61}},
                           {},
                           {"attention_pv_init_large_rows", {6, 16, 32}, 6, "attention-pv-batch-0-head-0", 8},
                           with_label("FlashAttention PV AMP")}));
  EXPECT_EQ(
      compute_at(schedule, 4).commands[1],
      (KernelCommand{
          1,
          TensorId{6},
          {TensorId{7}, TensorId{8}},
          {},
          {"attention_merge_large_query_initial_block_f16", {6, 22}, 6, "attention-merge-batch-0-head-0", 8},
          with_label("FlashAttention FP32 block merge")}));

  // The 5-row task meets the 5-row key block last; the merge role follows the block's position.
  EXPECT_EQ(compute_at(schedule, 12).commands[2].specialization.operation,
            "attention_softmax_small_query_small_key_f16");
  EXPECT_EQ(compute_at(schedule, 9).commands[2].specialization.operation,
            "attention_merge_small_query_middle_block_f16");
  EXPECT_EQ(compute_at(schedule, 14).commands[0].specialization.operation,
            "attention_merge_large_query_final_block_f16");

  EXPECT_EQ(compute_at(schedule, 15).op, OpId{15});
  EXPECT_EQ(compute_at(schedule, 15).commands[2],
            (KernelCommand{2,
                           TensorId{14},
                           {TensorId{11}, TensorId{10}},
                           {55},
                           {"attention_f32_to_f16", {5, 22}, 6, "batch-0-head-0-queries-12-17", 8},
                           {{"label", "Attention FP16 output"},
                            {"batch", "0"},
                            {"head", "0"},
                            {"query_row_start", "12"},
                            {"query_rows", "5"}}}));
  expect_sound(schedule);
  EXPECT_EQ(plan_flash_attention(small_config()), plan) << "planning is deterministic";
}

// Lowered, a task reads a remote key block from its staging buffer and a local one from its home.
TEST(FlashAttention, SmallPlanLowersToStagedAndHomeAddresses) {
  const auto plan = plan_flash_attention(small_config());
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const auto programs = lower_for_vrex(plan->schedule);
  ASSERT_TRUE(programs.has_value()) << programs.error();
  const std::vector<ResolvedCommand> tile1 = resolved_commands((*programs)[1]);
  ASSERT_EQ(tile1.size(), 13u);
  EXPECT_EQ(tile1[0], (ResolvedCommand{1, "attention_qk_init_large_rows", 0x80000, {0xA0000, 0x50000}}));
  EXPECT_EQ(tile1[2], (ResolvedCommand{3, "attention_pv_init_large_rows", 0x80000, {0xA03C0, 0x50400}}));
  EXPECT_EQ(tile1[4], (ResolvedCommand{6, "attention_qk_init_large_rows", 0x80000, {0xA0000, 0xA05B8}}));
  EXPECT_EQ(tile1[6], (ResolvedCommand{8, "attention_pv_init_large_rows", 0x80000, {0xA03C0, 0xA09B8}}));
  EXPECT_EQ(tile1[12], (ResolvedCommand{15, "attention_f32_to_f16", 0xA04B0, {0xA0180, 0xA0000}}));
}

TEST(FlashAttention, OneTileHasOnlyEmptyExchanges) {
  const auto plan = plan_flash_attention(one_tile_config());
  ASSERT_TRUE(plan.has_value()) << plan.error();
  ASSERT_EQ(plan->tasks.size(), 1u);
  ASSERT_EQ(plan->key_values.size(), 1u);
  EXPECT_EQ(plan->schedule.phases.size(), 6u);
  EXPECT_TRUE(exchange_at(plan->schedule, 0).transfers.empty());
  EXPECT_EQ(compute_at(plan->schedule, 4).commands.at(0).specialization.operation,
            "attention_merge_large_query_single_block_f16");
  EXPECT_TRUE(std::ranges::none_of(plan->schedule.allocations,
                                   [](const Allocation& a) { return !a.kind.has_home_address(); }));
  expect_sound(plan->schedule);
  expect_lowers(plan->schedule);
}

TEST(FlashAttention, RejectsWithTheFailureMessages) {
  struct Case {
    std::string name;
    FlashAttentionConfig config;
    std::string error;
  };
  const auto with = [](FlashAttentionConfig config, auto&& change) {
    change(config);
    return config;
  };
  const FlashAttentionConfig one = one_tile_config();
  const std::vector<Case> cases{
      {"no batch", with(one, [](auto& c) { c.batch_size = 0; }),
       "invalid graph: flash attention requires non-zero dimensions, integral heads, and aligned memory"},
      {"partial heads", with(one, [](auto& c) { c.attention_heads = 3; }),
       "invalid graph: flash attention requires non-zero dimensions, integral heads, and aligned memory"},
      {"unaligned data", with(one, [](auto& c) { c.data_base = 0xA0004; }),
       "invalid graph: flash attention requires non-zero dimensions, integral heads, and aligned memory"},
      {"empty data", with(one, [](auto& c) { c.data_limit = c.data_base; }),
       "invalid graph: flash attention requires non-zero dimensions, integral heads, and aligned memory"},
      {"odd head dimension",
       with(one,
            [](auto& c) {
              c.hidden_size = 48;
              c.attention_heads = 16;
            }),
       "invalid graph: FP16 attention finalization requires an even head dimension"},
      {"too few tiles for the heads",
       with(one,
            [](auto& c) {
              c.batch_size = 2;
              c.attention_heads = 4;
              c.hidden_size = 64;
              c.tile_count = 7;
            }),
       "invalid graph: attention needs at least 8 tiles, one for each batch/head"},
      {"too many query tasks",
       with(one,
            [](auto& c) {
              c.attention_heads = 8;
              c.hidden_size = 128;
              c.query_block_rows = 6;
              c.tile_count = 20;
            }),
       "invalid graph: attention needs 24 query tasks but only 20 tiles are available; increase "
       "query_block_rows"},
      {"key row too wide", with(one, [](auto& c) { c.hidden_size = 528; }),
       "invalid graph: one attention key row exceeds the exchange limit"},
      {"key blocks too tall",
       with(one,
            [](auto& c) {
              c.hidden_size = 64;
              c.sequence_length = 512;
              c.key_block_rows = 200;
              c.query_block_rows = 512;
            }),
       "invalid graph: attention key blocks may contain at most 128 rows for head dimension 64"},
      {"score block too large",
       with(one,
            [](auto& c) {
              c.hidden_size = 64;
              c.sequence_length = 300;
            }),
       "SRAM allocation failed: attention score block for tile 0 exceeds interleaved SRAM"},
      {"address overflow",
       with(one,
            [](auto& c) {
              c.data_base = 0xFFFFFF00;
              c.data_limit = 0xFFFFFFF8;
            }),
       "SRAM allocation failed: attention allocation overflow"},
      {"data exhausted", with(one, [](auto& c) { c.data_limit = 0xA0100; }),
       "SRAM allocation failed: attention data exhausts tile 0: 0xa1b00 exceeds 0xa0100"},
      {"data over the score scratch", with(one, [](auto& c) { c.data_base = 0x7F000; }),
       "SRAM allocation failed: attention data on tile 0 overlaps its score scratch or exchange staging"},
      {"data over received blocks",
       with(one,
            [](auto& c) {
              c.data_base = 0x4FF00;
              c.sequence_length = 32;
              c.query_block_rows = 16;
              c.key_block_rows = 16;
              c.tile_count = 2;
            }),
       "SRAM allocation failed: attention data on tile 0 overlaps its score scratch or exchange staging"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = plan_flash_attention(c.config);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().to_string(), c.error);
  }
}

// Data in the exchange window is safe on a tile that never receives a key block.
TEST(FlashAttention, DataMayUseTheExchangeWindowOfATileThatReceivesNothing) {
  FlashAttentionConfig config = one_tile_config();
  config.data_base = 0x4FF00;
  const auto plan = plan_flash_attention(config);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  expect_sound(plan->schedule);
}

TEST(FlashAttention, QueryBlockRowsAreClampedToTheQueryLength) {
  FlashAttentionConfig config = one_tile_config();
  config.query_block_rows = 100;
  config.key_block_rows = 100;
  const auto plan = plan_flash_attention(config);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(plan->query_block_rows, 16);
  EXPECT_EQ(plan->key_block_rows, 16);
  EXPECT_EQ(plan->tasks.at(0).query_rows, 16);
}

}  // namespace
}  // namespace yoru::compiler::attention
