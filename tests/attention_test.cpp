/*
 * Tests the flash-attention planner and its composition into a larger schedule.
 * plan_flash_attention gives each (batch, head) query-block tasks on their own tiles and cuts keys
 * and values into blocks placed on tiles. Its schedule runs, per key block, one exchange that
 * stages the block where other tasks need it and four compute phases (QK, softmax, PV, merge),
 * then one phase that turns each accumulator into FP16 output. The composition tests build
 * resident A16 row shards with ShardedInput and append attention fed from them through pack
 * phases. They gather the outputs back into row shards and check relocation, renumbering and
 * refusals.
 */
#include "yoru/compiler/attention/attention.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.hpp"
#include "plan_checks.hpp"
#include "yoru/compiler/attention/compose.hpp"

namespace yoru::compiler::attention {
namespace {

using testing::BOARD_TILES;
using testing::compute_at;
using testing::exchange_at;
using testing::expect_lowers;
using testing::expect_sound;
using testing::lower_for_vrex;
using testing::resolved_commands;
using testing::ResolvedCommand;
using testing::storage_conflicts;
using testing::unresolved_operands;

// One batch item of 17 rows, 4 heads of dimension 22, blocks of 6, 6 and 5 rows on 32 tiles.
FlashAttentionConfig small_config() {
  // Head dimension 88 / 4 = 22, padded to 32 in storage. The 17 rows split into query blocks of 6,
  // 6 and 5, so 4 heads × 3 blocks make 12 tasks, and key blocks of the same sizes make 12 blocks.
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
  // Block sizes are left to the planner; a later test shows it picks 16 rows for both.
  return {.data_base = 0xA0000,
          .data_limit = 0xE8000,
          .batch_size = 1,
          .sequence_length = 16,
          .hidden_size = 32,
          .attention_heads = 1,
          .tile_count = 1};
}

// Per (batch, head), the rows its tasks cover and the rows its key blocks cover.
std::map<std::pair<int, int>, std::pair<int, int>> rows_per_head(const FlashAttentionPlan& plan) {
  // first sums the query rows of a head's tasks, second the key rows of its blocks; a complete
  // plan covers the sequence once in each.
  std::map<std::pair<int, int>, std::pair<int, int>> rows;
  for (const AttentionTaskPlacement& task : plan.tasks)
    rows[{task.batch, task.head}].first += task.query_rows;
  for (const AttentionKeyValuePlacement& block : plan.key_values)
    rows[{block.batch, block.head}].second += block.key_rows;
  return rows;
}

TEST(FlashAttentionSupport, BalancedPartitionGivesTheFirstPartsTheExtraRows) {
  // 17 rows in 3 parts is 5 each with 2 over, and the extra rows go to the first two parts: starts
  // 0, 6 and 12. 256 in 11 is 23 with 3 over, so parts 0 to 2 take 24 and part 3 starts at 72 with
  // 23. Zero parts give an empty range.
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
  // A maximum of 0 gives 0 rows, and the choice may exceed the sequence: 17 rows allowed up to 256
  // select 32.
  for (const Case& c : {Case{128, 128, 128}, Case{128, 96, 64}, Case{1024, 96, 96}, Case{17, 256, 32},
                        Case{729, 96, 96}, Case{40, 0, 0}}) {
    SCOPED_TRACE(log::concat(c.sequence_length, " rows, at most ", c.maximum_rows));
    EXPECT_EQ(select_key_block_rows(c.sequence_length, c.maximum_rows), c.rows);
  }
}

// Key/value blocks round their rows up to 16, so 13 rows of 80 columns take 16 × 80 × 2 = 2560
// bytes; a plain matrix does not round. Score scratch takes rows × the larger of its other two
// sizes × 2 bytes.
TEST(FlashAttentionSupport, SizesAndBumpAllocation) {
  EXPECT_EQ(key_value_block_bytes(13, 80), 16u * 80 * 2);
  EXPECT_EQ(key_value_block_bytes(96, 80), 96u * 80 * 2);
  EXPECT_EQ(matrix_storage_bytes(13, 80), 13u * 80 * 2);
  EXPECT_EQ(attention_scratch_bytes(12, 16, 80), 12u * 80 * 2);
  EXPECT_EQ(attention_scratch_bytes(12, 96, 80), 12u * 96 * 2);

  std::uint32_t cursor = 0xA0003;
  // The bump allocator aligns 0xA0003 up to 0xA0008, returns it, and moves the cursor 100 bytes
  // on, to 0xA006C.
  EXPECT_EQ(allocate(cursor, 100, 8), 0xA0008u);
  EXPECT_EQ(cursor, 0xA006Cu);
  // 0x100 bytes from 0xFFFFFF00 would pass 2^32, so the call fails.
  cursor = 0xFFFFFF00;
  EXPECT_EQ(allocate(cursor, 0x100, 8),
            std::unexpected(CompileError::memory("attention allocation overflow")));
  EXPECT_EQ(cursor, 0xFFFFFF00u) << "a failed allocation leaves the cursor";
}

// Lengths 0, 6 and 12 pass validate and plan. 1 to 5, shorter than small_config's query blocks of
// 6, are refused with the general dimension message.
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
  // 256 rows in blocks of 24 make 11 query blocks; 11 × 8 batch items × 16 heads = 1408 tasks.
  EXPECT_EQ(plan->tasks.size(), 1408u);
  EXPECT_EQ(plan->key_block_rows, 128);
  // Two key blocks of 128 over 256 rows give two rounds of an exchange and four compute phases,
  // then the output phase.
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
      // Left unset, the query length takes the whole 128-row sequence, so blocks of 16 give 8
      // tasks per head and 128 per batch item.
      EXPECT_EQ(plan->head_dimension, hidden / 16);
      EXPECT_EQ(plan->tasks.size(), batch * 128u);
      const auto rows = rows_per_head(*plan);
      EXPECT_EQ(rows.size(), batch * 16u);
      for (const auto& [head, covered] : rows) EXPECT_EQ(covered, std::pair(128, 128));
      // 16592 bytes is the bound the later tests treat as one exchange transfer; every matrix here
      // stays within it.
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
  // 13-row key blocks take 16 score columns, and the 72-column heads (1152 / 16) are padded to 80.
  EXPECT_EQ(plan->key_block_columns, 16);
  EXPECT_EQ(plan->padded_head_dimension, 80);
  // The score buffer must hold 12 query rows × the larger of 16 and 80 columns × 2 bytes = 1920.
  const std::uint32_t least_scores = std::max(16u * 12 * 2, 80u * 12 * 2);
  for (const AttentionTaskPlacement& task : plan->tasks) {
    EXPECT_EQ(task.query_rows, 12);
    const auto scores = std::ranges::find_if(plan->schedule.allocations,
                                             [&](const Allocation& a) { return a.tensor == task.scores; });
    ASSERT_NE(scores, plan->schedule.allocations.end());
    EXPECT_GE(scores->size, least_scores);
    // Each task is on its own tile, so every one may place its scores at the same 0x80000.
    EXPECT_EQ(scores->address, 0x80000u);
  }
  // 57 blocks per head: 56 of 13 rows and one of 1 make 729.
  ASSERT_EQ(plan->key_values.size(), 16u * 57);
  for (std::size_t i = 0; i < plan->key_values.size(); ++i)
    EXPECT_EQ(plan->key_values[i].tile, i % BOARD_TILES) << i;
  for (const auto& [head, covered] : rows_per_head(*plan)) EXPECT_EQ(covered, std::pair(12, 729));
  // 57 rounds of five phases plus the output phase.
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
  // With no block sizes given, 1024 rows get query blocks of 12 and key blocks of 96.
  EXPECT_EQ(plan->query_block_rows, 12);
  EXPECT_EQ(plan->key_block_rows, 96);
  EXPECT_TRUE(std::ranges::any_of(plan->key_values, [](const AttentionKeyValuePlacement& block) {
    return 2 * block.matrix_size > 16592;
  }));
  std::map<int, std::set<int>> tiles_per_head;
  for (const AttentionKeyValuePlacement& block : plan->key_values) {
    // insert returns false when a head already has a block on that tile, so each head's blocks
    // must be on distinct tiles.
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
  // 22 is padded up to 32, the next multiple of 16, and the 6-row key blocks take 16 score
  // columns.
  EXPECT_EQ(plan->head_dimension, 22);
  EXPECT_EQ(plan->padded_head_dimension, 32);
  EXPECT_EQ(plan->key_block_columns, 16);
  // Tasks run head by head: task i serves head i / 3 and query block i mod 3, as tasks[11] with
  // head 3 shows.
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
  // Tile 1's data reaches 0xA09B8 + 1024 = 0xA0DB8, 0xDB8 above the base. The figure leaves out
  // the scores at 0x80000, and only the 12 task tiles have an entry.
  EXPECT_EQ(plan->schedule.peak_sram.at(1), 0xDB8u);
  EXPECT_EQ(plan->schedule.peak_sram.size(), 12u);

  const Schedule& schedule = plan->schedule;
  ASSERT_EQ(schedule.phases.size(), 16u);
  // Three rounds of five phases start with exchanges at 0, 5 and 10; phase 15 is the output.
  for (std::size_t phase = 0; phase < 15; ++phase)
    EXPECT_EQ(std::holds_alternative<Phase::Exchange>(schedule.phases[phase].value), phase % 5 == 0) << phase;

  // Key block 0 of every head lives on the head's first task tile; the other two tasks receive it.
  const Phase::Exchange& first = exchange_at(schedule, 0);
  // Four heads each send block 0's key and value to two tiles: 4 × 2 × 2 = 16 transfers.
  ASSERT_EQ(first.transfers.size(), 16u);
  EXPECT_EQ(first.transfers[0], (Transfer{0, 1, TensorId{60}, 1024}));
  EXPECT_EQ(first.transfers[1], (Transfer{0, 1, TensorId{61}, 1024}));
  // On tile 1 the staged key is at 0x50000 and the value follows at 0x50400. The key lasts until
  // phase 1, where QK reads it, and the value until phase 3, where PV reads it.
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

  // Task 1 holds query rows 6 to 12; in the first round it meets key rows 0 to 6.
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
  // QK writes task 1's scores (7) from its query (5) and the staged key (60), shaped 6 query rows
  // × 32 padded columns × 16 key columns.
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
  // Softmax reads the scores and writes the weights (8).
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
  // PV reuses the scores buffer (7) for the product of the weights and the staged value (61).
  EXPECT_EQ(compute_at(schedule, 3).commands[1],
            (KernelCommand{1,
                           TensorId{7},
                           {TensorId{8}, TensorId{61}},
                           {},
                           {"attention_pv_init_large_rows", {6, 16, 32}, 6, "attention-pv-batch-0-head-0", 8},
                           with_label("FlashAttention PV AMP")}));
  // The merge folds that product and the weights into the FP32 accumulator (6), as the first
  // block.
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

  // Task 2 (ids 10 to 14) converts its accumulator (11), with its query buffer (10) as second
  // input, into its 5 × 22 output (14).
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
  // Three rounds of four compute commands plus the output command make 13.
  ASSERT_EQ(tile1.size(), 13u);
  // Block 0 belongs to tile 0, so tile 1 reads its key and value from staging at 0x50000 and
  // 0x50400. Block 1 is tile 1's own and is read at home, from 0xA05B8 and 0xA09B8.
  EXPECT_EQ(tile1[0], (ResolvedCommand{1, "attention_qk_init_large_rows", 0x80000, {0xA0000, 0x50000}}));
  EXPECT_EQ(tile1[2], (ResolvedCommand{3, "attention_pv_init_large_rows", 0x80000, {0xA03C0, 0x50400}}));
  EXPECT_EQ(tile1[4], (ResolvedCommand{6, "attention_qk_init_large_rows", 0x80000, {0xA0000, 0xA05B8}}));
  EXPECT_EQ(tile1[6], (ResolvedCommand{8, "attention_pv_init_large_rows", 0x80000, {0xA03C0, 0xA09B8}}));
  // The output command reads the accumulator at 0xA0180 and the query buffer at 0xA0000.
  EXPECT_EQ(tile1[12], (ResolvedCommand{15, "attention_f32_to_f16", 0xA04B0, {0xA0180, 0xA0000}}));
}

TEST(FlashAttention, OneTileHasOnlyEmptyExchanges) {
  const auto plan = plan_flash_attention(one_tile_config());
  ASSERT_TRUE(plan.has_value()) << plan.error();
  ASSERT_EQ(plan->tasks.size(), 1u);
  ASSERT_EQ(plan->key_values.size(), 1u);
  // One key block gives one round and the output phase; with nothing to send, the exchange is
  // empty and no staging storage exists.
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
  // Each case copies the one-tile configuration and changes only what the lambda sets.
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
              // 48 / 16 gives a head dimension of 3.
              c.hidden_size = 48;
              c.attention_heads = 16;
            }),
       "invalid graph: FP16 attention finalization requires an even head dimension"},
      {"too few tiles for the heads",
       with(one,
            [](auto& c) {
              // 2 batch items × 4 heads need 8 tiles, one more than given.
              c.batch_size = 2;
              c.attention_heads = 4;
              c.hidden_size = 64;
              c.tile_count = 7;
            }),
       "invalid graph: attention needs at least 8 tiles, one for each batch/head"},
      {"too many query tasks",
       with(one,
            [](auto& c) {
              // 16 rows in blocks of 6 make 3 query blocks; × 8 heads = 24 tasks for 20 tiles.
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
              // Key blocks of 200 rows pass the limit of 128 for head dimension 64.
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
              // The bump allocator passes 2^32 when it starts from 0xFFFFFF00.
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
              // Two tasks on two tiles: tile 0 receives a key block at 0x50000, inside the data
              // that starts at 0x4FF00.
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
  // With one tile, no block is staged, so data from 0x4FF00 upward is accepted.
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
  // 100 requested rows are clamped to the 16 of the sequence.
  EXPECT_EQ(plan->query_block_rows, 16);
  EXPECT_EQ(plan->key_block_rows, 16);
  EXPECT_EQ(plan->tasks.at(0).query_rows, 16);
}

// Bytes of an A16 row shard: whole 16-column panels of rows × 32 bytes.
std::uint32_t panel_bytes(std::uint16_t rows, std::uint16_t columns) {
  // 88 columns take (88 + 15) / 16 = 6 panels, so 6 rows take 6 × 6 × 32 = 1152 bytes.
  return (columns + 15u) / 16 * rows * 32;
}

// A schedule of `tile_count` tiles holding resident shards; each shard gets the next tensor id.
struct ShardedInput {
  Schedule schedule;
  // Shared by every call, so queries, keys and values made from one ShardedInput get distinct ids.
  std::size_t next_tensor = 0;

  explicit ShardedInput(std::uint16_t tile_count) { schedule.tile_count = tile_count; }

  // Consecutive shards of the given row counts from `address`: on consecutive tiles from `tile`, or one
  // after another on `tile` itself.
  std::vector<RowShardPlacement> shards(std::vector<std::uint16_t> rows, std::uint16_t columns,
                                        std::uint16_t tile, std::uint32_t address, bool one_tile = false) {
    std::vector<RowShardPlacement> placed;
    // Row starts restart at 0 in each call, so each call describes one whole matrix.
    std::uint16_t row_start = 0;
    for (const std::uint16_t count : rows) {
      const TensorId tensor{next_tensor++};
      const std::uint32_t bytes = panel_bytes(count, columns);
      schedule.allocations.push_back({tensor, tile, address, bytes, 0, LIVE_TO_END, AllocationKind::Home{}});
      placed.push_back({tensor, address, tile, row_start, count, columns});
      row_start = static_cast<std::uint16_t>(row_start + count);
      // one_tile packs the shards end to end on one tile; otherwise each goes to the next tile at
      // the same address.
      if (one_tile)
        address += bytes;
      else
        ++tile;
    }
    return placed;
  }
};

// 17 rows × 88 columns as three shards on tiles 0, 1 and 2, used as queries, keys and values.
struct SmallComposition {
  ShardedInput input{32};
  // Three shards, ids 0 to 2, on tiles 0 to 2 at 0x90000, serve as queries, keys and values alike.
  std::vector<RowShardPlacement> qkv = input.shards({6, 6, 5}, 88, 0, 0x90000);
  FlashAttentionConfig config{.data_base = 0xA0000,
                              .data_limit = 0xE8000,
                              .batch_size = 1,
                              .sequence_length = 17,
                              .hidden_size = 88,
                              .attention_heads = 4,
                              .tile_count = 32};
};

// Every command, in phase order, whose operation has this name.
std::vector<const KernelCommand*> commands_named(const Schedule& schedule, std::string_view operation) {
  std::vector<const KernelCommand*> found;
  for (const Phase& phase : schedule.phases)
    if (const auto* compute = std::get_if<Phase::Compute>(&phase.value))
      for (const KernelCommand& command : compute->commands)
        if (command.specialization.operation == operation) found.push_back(&command);
  return found;
}

const Allocation& allocation_of(const Schedule& schedule, TensorId tensor, std::uint16_t tile) {
  const auto found = std::ranges::find_if(
      schedule.allocations, [&](const Allocation& a) { return a.tensor == tensor && a.tile == tile; });
  EXPECT_NE(found, schedule.allocations.end()) << tensor << " on tile " << tile;
  return *found;
}

TEST(AttentionComposition, RowShardedQueriesKeysAndValuesComposeGatherAndLower) {
  SmallComposition c;
  Schedule& schedule = c.input.schedule;
  // Everything is appended to the caller's schedule; the returned plan's own schedule stays empty.
  const auto plan = append_flash_attention_from_a16_qkv(schedule, c.qkv, c.qkv, c.qkv, c.config);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  ASSERT_EQ(plan->tasks.size(), 12u);
  EXPECT_EQ(std::ranges::max(plan->tasks, {}, &AttentionTaskPlacement::head).head, 3);
  EXPECT_TRUE(plan->schedule.phases.empty());
  EXPECT_TRUE(plan->schedule.allocations.empty());
  // Three pack phase pairs, then the 16 phases of three key blocks.
  ASSERT_EQ(schedule.phases.size(), 6u + 16);
  // One pack per task for each of query, key and value: 4 heads × 3 blocks = 12.
  EXPECT_EQ(commands_named(schedule, "attention_pack_query_f16").size(), 12u);
  EXPECT_EQ(commands_named(schedule, "attention_pack_key_f16").size(), 12u);
  EXPECT_EQ(commands_named(schedule, "attention_pack_value_f16").size(), 12u);
  // Renumbered after the three shards; the plan's buffers moved into the free data area.
  EXPECT_EQ(plan->tasks[0].query, TensorId{3});
  for (const AttentionTaskPlacement& task : plan->tasks) {
    EXPECT_GE(task.query_address, 0xA0000u);
    EXPECT_EQ(task.scores_address, 0x80000u);
    EXPECT_EQ(allocation_of(schedule, task.query, task.tile).address, task.query_address);
  }
  // The plan's storage follows the pack phases, from one phase after its own start.
  EXPECT_EQ(allocation_of(schedule, plan->tasks[0].query, 0).live_from, 7u);
  // Op ids follow the phase position in the whole schedule.
  EXPECT_EQ(compute_at(schedule, 7).op, OpId{7});

  // The gather writes the outputs back as row shards into 0xC0000..0xE8000.
  const auto shards = append_flash_attention_to_a16_row_shards(schedule, *plan, 0xC0000, 0xE8000);
  ASSERT_TRUE(shards.has_value()) << shards.error();
  ASSERT_EQ(shards->size(), 3u);
  std::uint32_t rows = 0;
  for (std::size_t i = 0; i < shards->size(); ++i) {
    const RowShardPlacement& shard = (*shards)[i];
    // One shard per query block, on tiles 0, 1 and 2, with rows 6, 6 and 5 following on.
    EXPECT_EQ(shard.tile, i);
    EXPECT_EQ(shard.columns, 88);
    EXPECT_EQ(shard.row_start, rows);
    rows += shard.rows;
  }
  EXPECT_EQ(rows, 17u);
  EXPECT_EQ((*shards)[0], (RowShardPlacement{(*shards)[0].tensor, 0xC0000, 0, 0, 6, 88}));
  // 88 columns take six whole panels, as a later pack of the shard reads whole panels.
  for (const RowShardPlacement& shard : *shards) {
    EXPECT_EQ(allocation_of(schedule, shard.tensor, shard.tile).size, shard.rows * 96u * 2);
    EXPECT_EQ(rowwise::row_shard_bytes(shard.rows, 88), shard.rows * 96u * 2);
    EXPECT_EQ(rowwise::row_shard_bytes(shard.rows, 96), shard.rows * 96u * 2);
  }
  // One unpack per task.
  EXPECT_EQ(commands_named(schedule, "attention_unpack_head_f16").size(), 12u);
  expect_sound(schedule);
  expect_lowers(schedule);
}

// Head h of dimension 22 starts at column 22h: in panel 22h / 16 at offset 22h mod 16, and its slice
// covers whole panels up to its last column; the last head's ends with the shard's 8-column panel.
TEST(AttentionComposition, HeadSlicesStartInTheirPanel) {
  SmallComposition c;
  Schedule& schedule = c.input.schedule;
  const auto plan = append_flash_attention_from_a16_qkv(schedule, c.qkv, c.qkv, c.qkv, c.config);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  struct Slice {
    std::uint32_t columns;
    std::uint32_t offset;
    std::uint32_t panel;
  };
  // Head 0 covers columns 0..21: panels 0 and 1 from offset 0. Head 1 covers 22..43: offset 6 in
  // panel 1 through panel 2, 32 columns. Head 2 covers 44..65: offset 12 in panel 2 through panel
  // 4, 48 columns. Head 3 covers 66..87: offset 2 in panel 4 plus the 8-column panel 5, 24
  // columns.
  const std::array<Slice, 4> slices{{{32, 0, 0}, {32, 6, 1}, {48, 12, 2}, {24, 2, 4}}};
  const auto packs = commands_named(schedule, "attention_pack_query_f16");
  ASSERT_EQ(packs.size(), 12u);
  for (std::uint16_t head = 0; head < 4; ++head) {
    SCOPED_TRACE(log::concat("head ", head));
    // The task of the middle query block: its shard is the 6-row one on tile 1.
    const KernelCommand& pack = *packs[head * 3 + 1];
    const Slice& slice = slices[head];
    // The arguments are the rows, the slice's columns and the head's offset into its first panel.
    EXPECT_EQ(pack.arguments, (std::vector<std::uint32_t>{6, slice.columns, slice.offset}));
    EXPECT_EQ(pack.specialization.shape, (std::vector<std::size_t>{6, 22}));
    EXPECT_EQ(pack.specialization.role, "head-" + std::to_string(head) + "-rows-6");
    EXPECT_EQ(pack.metadata, (std::map<std::string, std::string>{
                                 {"row_start", "6"}, {"rows", "6"}, {"head", std::to_string(head)}}));
    EXPECT_EQ(pack.tile, plan->tasks[head * 3 + 1].tile);
    EXPECT_EQ(pack.output, plan->tasks[head * 3 + 1].query);
    const Allocation& alias = allocation_of(schedule, pack.inputs[0], 1);
    // The pack reads a HomeAlias of shard 1 starting at the head's first panel, 0x90000 + panel ×
    // 6 rows × 32 bytes, over columns × 6 × 2 bytes, live in phases 0..2. For head 2 that is
    // 0x90180 and 576 bytes.
    EXPECT_EQ(alias, (Allocation{pack.inputs[0], 1, 0x90000 + slice.panel * 6 * 32, slice.columns * 6 * 2, 0,
                                 2, AllocationKind::HomeAlias{c.qkv[1].tensor}}));
  }
}

// A head of two query tasks and three key blocks: the first task tile owns key blocks 0 and 2, and
// receives both slices in the same pack phase, one after the other in the exchange window.
TEST(AttentionComposition, SeveralSlicesForOneTileGetDistinctStagingPlaces) {
  // Eight tiles: queries on 0 and 1 (ids 0, 1), keys on 2 to 4, values on 5 to 7.
  ShardedInput input(8);
  const auto query = input.shards({6, 6}, 32, 0, 0x90000);
  const auto key = input.shards({6, 6, 6}, 32, 2, 0x90000);
  const auto value = input.shards({6, 6, 6}, 32, 5, 0x90000);
  Schedule& schedule = input.schedule;
  const auto plan = append_flash_attention_from_a16_qkv(schedule, query, key, value,
                                                        {.data_base = 0xA0000,
                                                         .data_limit = 0xE8000,
                                                         .batch_size = 1,
                                                         .query_sequence_length = 12,
                                                         .sequence_length = 18,
                                                         .hidden_size = 32,
                                                         .attention_heads = 1,
                                                         .tile_count = 8});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  ASSERT_EQ(plan->key_values.size(), 3u);
  EXPECT_EQ(plan->key_values[0].tile, 0);
  EXPECT_EQ(plan->key_values[2].tile, 0);
  // Key slices are staged in exchange phase 2, value slices in phase 4.
  for (const auto& [phase, operation] :
       {std::pair<std::size_t, std::string_view>{2, "attention_pack_key_f16"},
        {4, "attention_pack_value_f16"}}) {
    SCOPED_TRACE(operation);
    std::vector<std::uint32_t> staged;
    for (const Allocation& a : schedule.allocations)
      if (a.tile == 0 && a.kind == AllocationKind{AllocationKind::ExchangeStaging{phase}})
        staged.push_back(a.address);
    // Each slice is 6 rows × 32 columns × 2 = 384 bytes, so the second lands at 0x50180.
    EXPECT_EQ(staged, (std::vector<std::uint32_t>{0x50000, 0x50000 + 6 * 32 * 2}));
  }
  expect_sound(schedule);
  const auto programs = lower_for_vrex(schedule);
  ASSERT_TRUE(programs.has_value()) << programs.error();
  const auto tile0 = resolved_commands((*programs)[0]);
  // Lowered, tile 0 packs each key block from its own staging address.
  EXPECT_EQ(tile0[1], (ResolvedCommand{
                          3, "attention_pack_key_f16", plan->key_values[0].key_address, {0x50000, 0x50000}}));
  EXPECT_EQ(tile0[2], (ResolvedCommand{
                          3, "attention_pack_key_f16", plan->key_values[2].key_address, {0x50180, 0x50180}}));
}

// Three 12288-byte key slices for one tile do not fit the 32 KiB exchange window together.
TEST(AttentionComposition, RefusesSlicesThatOverflowTheExchangeWindow) {
  // One task per head, so the seven key blocks go round three tiles: tile 0 owns blocks 0, 3 and 6.
  ShardedInput input(3);
  // Each 96-row shard of 64 columns takes 96 × 4 panels × 32 = 12288 bytes. Seven lie end to end
  // from 0x58000, the keys on tile 1 and the values on tile 2; 7 × 96 = 672.
  const auto query = input.shards({16}, 64, 0, 0x58000);
  const auto key = input.shards(std::vector<std::uint16_t>(7, 96), 64, 1, 0x58000, true);
  const auto value = input.shards(std::vector<std::uint16_t>(7, 96), 64, 2, 0x58000, true);
  Schedule& schedule = input.schedule;
  const auto plan = append_flash_attention_from_a16_qkv(schedule, query, key, value,
                                                        {.data_base = 0xA0000,
                                                         .data_limit = 0xE8000,
                                                         .batch_size = 1,
                                                         .query_sequence_length = 16,
                                                         .sequence_length = 672,
                                                         .hidden_size = 64,
                                                         .attention_heads = 1,
                                                         .tile_count = 3});
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error(),
            CompileError::memory("attention slices staged on tile 0 exceed the exchange window"));
}

TEST(AttentionComposition, RejectsShardsThatDoNotMatchTheConfiguration) {
  SmallComposition c;
  // Rows 6, 6 and 4 cover only 16 of the 17; ids 3 to 5 on tiles 3 to 5.
  const auto short_keys = c.input.shards({6, 6, 4}, 88, 3, 0x90000);
  auto narrow = c.qkv;
  narrow[1].columns = 80;
  auto shifted = c.qkv;
  shifted[2].row_start = 11;
  // 5, 6 and 6 sum to 17 but differ from the 6, 6, 5 split.
  auto missing = c.input.shards({5, 6, 6}, 88, 6, 0x90000);
  FlashAttentionConfig two_batches = c.config;
  two_batches.batch_size = 2;
  struct Case {
    std::string name;
    std::vector<RowShardPlacement> query, key, value;
    FlashAttentionConfig config;
    std::string error;
  };
  const std::vector<Case> cases{
      {"two batch items", c.qkv, c.qkv, c.qkv, two_batches,
       "row-sharded FlashAttention composition currently requires one batch and matching K/V shards"},
      {"no queries",
       {},
       c.qkv,
       c.qkv,
       c.config,
       "row-sharded FlashAttention composition currently requires one batch and matching K/V shards"},
      {"no keys",
       c.qkv,
       {},
       {},
       c.config,
       "row-sharded FlashAttention composition currently requires one batch and matching K/V shards"},
      {"fewer values than keys",
       c.qkv,
       c.qkv,
       {c.qkv[0], c.qkv[1]},
       c.config,
       "row-sharded FlashAttention composition currently requires one batch and matching K/V shards"},
      {"16 key rows for 17", c.qkv, short_keys, short_keys, c.config,
       "row-sharded query layout does not match the attention configuration"},
      {"narrow query shard", narrow, c.qkv, c.qkv, c.config,
       "row-sharded query layout does not match the attention configuration"},
      {"narrow key shard", c.qkv, narrow, c.qkv, c.config,
       "row-sharded K/V layouts do not match the attention configuration"},
      {"value rows elsewhere", c.qkv, c.qkv, shifted, c.config,
       "row-sharded K/V layouts do not match the attention configuration"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case starts from a copy of the input schedule.
    Schedule schedule = c.input.schedule;
    const auto plan = append_flash_attention_from_a16_qkv(schedule, k.query, k.key, k.value, k.config);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), CompileError::graph(k.error));
    EXPECT_EQ(schedule, c.input.schedule) << "rejected before anything is appended";
  }

  // Rows that sum up but do not match the balanced partition of the largest shard.
  for (const auto& [query, key, error] :
       {std::tuple{missing, c.qkv, "attention query shard is missing"},
        std::tuple{c.qkv, missing, "attention key/value shard is missing"}}) {
    Schedule schedule = c.input.schedule;
    const auto plan = append_flash_attention_from_a16_qkv(schedule, query, key, key, c.config);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), CompileError::graph(error));
  }
}

TEST(AttentionComposition, RejectsAHeadSliceLargerThanOneTransfer) {
  // 130 query rows of a 64-column head make a 16640-byte slice.
  ShardedInput input(4);
  // 130 × 64 × 2 = 16640 bytes, past 16592.
  const auto query = input.shards({130}, 64, 0, 0x58000);
  const auto key = input.shards({65, 65}, 64, 1, 0x58000);
  const auto plan = append_flash_attention_from_a16_qkv(input.schedule, query, key, key,
                                                        {.data_base = 0xA0000,
                                                         .data_limit = 0xE8000,
                                                         .batch_size = 1,
                                                         .sequence_length = 130,
                                                         .hidden_size = 64,
                                                         .attention_heads = 1,
                                                         .tile_count = 4});
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error(),
            CompileError::graph("attention source shard is 16640 bytes, larger than one exchange transfer"));
}

// A pack fed shards narrower than the plan's heads would read past them.
TEST(AttentionComposition, PackRefusesShardsNarrowerThanTheHeads) {
  SmallComposition c;
  const auto plan = append_flash_attention_from_a16_qkv(c.input.schedule, c.qkv, c.qkv, c.qkv, c.config);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  std::vector<RowShardPlacement> narrow = c.qkv;
  // 64 columns end before head 3's columns 66..87.
  for (RowShardPlacement& shard : narrow) shard.columns = 64;
  std::size_t next_tensor = 1000;
  const auto packed =
      append_attention_pack_phase(c.input.schedule, next_tensor, narrow, *plan, AttentionPackKind::Query);
  ASSERT_FALSE(packed.has_value());
  EXPECT_EQ(packed.error(), CompileError::graph("attention head lies outside its source shard's columns"));
}

TEST(AttentionComposition, RelocationKeepsClearOfLiveParentStorage) {
  const auto planned = plan_flash_attention(small_config());
  ASSERT_TRUE(planned.has_value()) << planned.error();
  // The parent holds [0xA0000, 0xA1000) on every tile for good and the whole interleaved region of tile 0
  // until phase 3; by then it has 4 phases, so tile 0's scratch moves to the data area.
  Schedule parent;
  parent.tile_count = 32;
  parent.phases.assign(4, Phase::Compute{});
  for (std::uint16_t tile = 0; tile < 32; ++tile)
    parent.allocations.push_back(
        {TensorId{tile}, tile, 0xA0000, 0x1000, 0, LIVE_TO_END, AllocationKind::Home{}});
  parent.allocations.push_back({TensorId{40}, 0, 0x80000, 0x8000, 0, 5, AllocationKind::Home{}});

  FlashAttentionPlan plan = *planned;
  ASSERT_TRUE(relocate_appended_attention(parent, plan, 0xA0000, 0xE8000).has_value());
  EXPECT_TRUE(plan.schedule.peak_sram.empty());
  // Only tile 0's scratch meets the parent's live storage, so it moves to 0xA1000, the first
  // address past the parent's block; the other tasks keep 0x80000.
  EXPECT_EQ(plan.tasks[0].scores_address, 0xA1000u);
  EXPECT_EQ(plan.tasks[1].scores_address, 0x80000u);
  for (const AttentionTaskPlacement& task : plan.tasks) EXPECT_GE(task.query_address, 0xA1000u) << task;
  // The key and value blocks (1024 bytes) are placed before the smaller task buffers.
  EXPECT_EQ(plan.key_values[1].key_address, 0xA1000u);
  EXPECT_EQ(plan.key_values[1].value_address, 0xA1400u);
  Schedule combined = parent;
  combined.allocations.insert(combined.allocations.end(), plan.schedule.allocations.begin(),
                              plan.schedule.allocations.end());
  EXPECT_EQ(allocation_of(plan.schedule, plan.tasks[1].query, 1).address, plan.tasks[1].query_address);
  EXPECT_TRUE(storage_conflicts(combined).empty());
  // Staging stays where the planner put it.
  EXPECT_EQ(std::ranges::count_if(plan.schedule.allocations,
                                  [](const Allocation& a) { return a.address == 0x50000; }),
            std::ranges::count_if(planned->schedule.allocations,
                                  [](const Allocation& a) { return a.address == 0x50000; }));

  FlashAttentionPlan other_tiles = *planned;
  // A different tile count is refused and leaves the plan as it was.
  parent.tile_count = 64;
  EXPECT_EQ(relocate_appended_attention(parent, other_tiles, 0xA0000, 0xE8000).error(),
            CompileError::graph("composed schedules have different tile counts"));
  EXPECT_EQ(other_tiles, *planned);
  parent.tile_count = 32;
  // The relocated data may not start below 0x80000.
  EXPECT_EQ(relocate_appended_attention(parent, other_tiles, 0x60000, 0xE8000).error(),
            CompileError::memory("appended attention data must not start below 0x80000"));
}

TEST(AttentionComposition, RemapShiftsEveryTensorId) {
  const auto planned = plan_flash_attention(small_config());
  ASSERT_TRUE(planned.has_value()) << planned.error();
  FlashAttentionPlan plan = *planned;
  ASSERT_TRUE(remap_attention_tensors(plan, 100).has_value());
  // Every id moves by 100: task 1's query 5 becomes 105, block 1's value 63 becomes 163, and the
  // transferred 60 becomes 160.
  EXPECT_EQ(plan.tasks[1].query, TensorId{105});
  EXPECT_EQ(plan.key_values[1].value_tensor, TensorId{163});
  EXPECT_EQ(exchange_at(plan.schedule, 0).transfers[0].tensor, TensorId{160});
  EXPECT_EQ(compute_at(plan.schedule, 1).commands[1].inputs, (std::vector{TensorId{105}, TensorId{160}}));
  for (std::size_t i = 0; i < plan.schedule.allocations.size(); ++i)
    EXPECT_EQ(plan.schedule.allocations[i].tensor.value, planned->schedule.allocations[i].tensor.value + 100);

  FlashAttentionPlan overflowing = *planned;
  // Block 11's value id, 60 + 23 = 83, plus max − 70 passes the largest size_t.
  EXPECT_EQ(remap_attention_tensors(overflowing, std::numeric_limits<std::size_t>::max() - 70).error(),
            CompileError::graph("attention tensor ID overflow"));
  EXPECT_EQ(overflowing, *planned) << "nothing changes on overflow";
}

TEST(AttentionComposition, GatherRejectsPlansItCannotGather) {
  SmallComposition c;
  Schedule& schedule = c.input.schedule;
  const auto plan = append_flash_attention_from_a16_qkv(schedule, c.qkv, c.qkv, c.qkv, c.config);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const auto with = [&](auto&& change) {
    FlashAttentionPlan changed = *plan;
    change(changed);
    return changed;
  };
  struct Case {
    std::string name;
    FlashAttentionPlan plan;
    std::uint32_t data_base;
    std::uint16_t tile_count;
    CompileError error;
  };
  // Tasks run head by head, three per head, so task 4 is head 1's middle block. Erasing it leaves
  // head 1 short, and relabelling it head 2 gives head 2 twice.
  const std::vector<Case> cases{
      {"no tasks", with([](auto& p) { p.tasks.clear(); }), 0xC0000, 32,
       CompileError::graph("attention output gather requires tasks and an aligned SRAM arena")},
      {"unaligned arena", *plan, 0xC0004, 32,
       CompileError::graph("attention output gather requires tasks and an aligned SRAM arena")},
      {"empty arena", *plan, 0xE8000, 32,
       CompileError::graph("attention output gather requires tasks and an aligned SRAM arena")},
      {"second batch item", with([](auto& p) { p.tasks[4].batch = 1; }), 0xC0000, 32,
       CompileError::graph("row-sharded attention output currently requires one batch")},
      {"hidden size overflow", with([](auto& p) { p.tasks[4].head = 3000; }), 0xC0000, 32,
       CompileError::graph("attention hidden size overflow")},
      {"head missing", with([](auto& p) { p.tasks.erase(p.tasks.begin() + 4); }), 0xC0000, 32,
       CompileError::graph("attention output has incomplete head coverage")},
      {"head twice", with([](auto& p) { p.tasks[4].head = 2; }), 0xC0000, 32,
       CompileError::graph("attention output has incomplete head coverage")},
      {"three groups on two tiles", *plan, 0xC0000, 2,
       CompileError::graph("attention output needs more row-shard destination tiles")},
      {"shard beyond the exchange window", with([](auto& p) {
         // 200 rows of 96 stored columns take 200 × 96 × 2 = 38400 bytes.
         for (auto& task : p.tasks) task.query_rows = 200;
       }),
       0xC0000, 32,
       CompileError::graph(
           "attention row shard is 38400 bytes, larger than the exchange window")},  // 96 columns
      {"shard size beyond 32 bits", with([](auto& p) {
         // 4 heads of 8224 columns make 32896 columns (2056 whole panels); 65281 rows × 32896 × 2
         // = 4294967552, 256 more than 2^32.
         p.head_dimension = 8224;
         for (auto& task : p.tasks) task.query_rows = 65281;
       }),
       0xC0000, 32,
       CompileError::graph("attention row shard is 4294967552 bytes, larger than the exchange window")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case gathers on a copy with its own tile count.
    Schedule copy = schedule;
    copy.tile_count = k.tile_count;
    const auto shards = append_flash_attention_to_a16_row_shards(copy, k.plan, k.data_base, 0xE8000);
    ASSERT_FALSE(shards.has_value());
    EXPECT_EQ(shards.error(), k.error);
  }
}

// A gathered shard may take the place of dead attention buffers, but never of an output it still reads.
TEST(AttentionComposition, GatherKeepsOutputsLiveUntilRead) {
  SmallComposition c;
  Schedule& schedule = c.input.schedule;
  const auto plan = append_flash_attention_from_a16_qkv(schedule, c.qkv, c.qkv, c.qkv, c.config);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const std::size_t gather_exchange = schedule.phases.size();
  // Gathering from task 0's output upwards, the shard on tile 0 must skip that output.
  const AttentionTaskPlacement& local = plan->tasks[0];
  // The gather area starts at task 0's output on tile 0, so tile 0's shard has to step over it.
  const auto shards =
      append_flash_attention_to_a16_row_shards(schedule, *plan, local.output_address, 0xE8000);
  ASSERT_TRUE(shards.has_value()) << shards.error();
  // Shard 0's first 88 × 6 × 2 bytes and task 0's 22 × 6 × 2-byte output do not overlap.
  EXPECT_FALSE(ranges_intersect(shards->at(0).address, 88 * 6 * 2, local.output_address, 22 * 6 * 2));
  // The local output stays live until gather_exchange + 2, one phase longer than the remote output
  // on tile 3, which only the exchange reads.
  EXPECT_EQ(allocation_of(schedule, local.output, 0).live_until, gather_exchange + 2);
  // Head 1 of the first rows is sent from tile 3 and staged after head 0's place.
  const AttentionTaskPlacement& remote = plan->tasks[3];
  EXPECT_EQ(allocation_of(schedule, remote.output, 3).live_until, gather_exchange + 1);
  // Its staged copy on tile 0 sits 264 bytes into the window and lasts from the gather's exchange
  // to the next phase.
  EXPECT_EQ(allocation_of(schedule, remote.output, 0),
            (Allocation{remote.output, 0, 0x50000 + 22 * 6 * 2, 22 * 6 * 2, gather_exchange,
                        gather_exchange + 1, AllocationKind::ExchangeStaging{gather_exchange}}));
  expect_sound(schedule);
  expect_lowers(schedule);
}

TEST(AttentionComposition, ShardsGatheredIntoTheExchangeWindowKeepClearOfTheStagedHeads) {
  // Every shard tile receives heads into the window and reads them there in the phase that writes its
  // shard, so a shard gathered into the window itself goes above them.
  SmallComposition c;
  Schedule& schedule = c.input.schedule;
  const auto plan = append_flash_attention_from_a16_qkv(schedule, c.qkv, c.qkv, c.qkv, c.config);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const auto shards =
      append_flash_attention_to_a16_row_shards(schedule, *plan, EXCHANGE_WINDOW_BASE, EXCHANGE_WINDOW_LIMIT);
  ASSERT_TRUE(shards.has_value()) << shards.error();
  for (const RowShardPlacement& shard : *shards)
    EXPECT_GE(shard.address, EXCHANGE_WINDOW_BASE + 88u * shard.rows * 2) << shard;
  expect_sound(schedule);
  expect_lowers(schedule);
}

// The gather takes one shard id per query block and one alias id per task; a pack phase one id per slice.
// Every tile holds live data across its whole exchange window, where the pack receives head slices.
TEST(AttentionComposition, SlicesAreNotStagedOverDataLiveInTheExchangeWindow) {
  SmallComposition c;
  Schedule& schedule = c.input.schedule;
  // Every tile's whole window is held by a live tensor whose id is 100 plus the tile.
  for (std::uint16_t tile = 0; tile < schedule.tile_count; ++tile)
    schedule.allocations.push_back({TensorId{100u + tile}, tile, EXCHANGE_WINDOW_BASE,
                                    EXCHANGE_WINDOW_LIMIT - EXCHANGE_WINDOW_BASE, 0, LIVE_TO_END,
                                    AllocationKind::Home{}});
  const auto plan = append_flash_attention_from_a16_qkv(schedule, c.qkv, c.qkv, c.qkv, c.config);
  ASSERT_FALSE(plan.has_value());
  EXPECT_TRUE(plan.error().to_string().starts_with("SRAM allocation failed: tile ")) << plan.error();
  // The ids 100 to 131 all begin with 1, which is what the search matches.
  EXPECT_NE(plan.error().to_string().find(" in its exchange window over live tensor 1"), std::string::npos)
      << plan.error();
}

TEST(AttentionComposition, NewTensorIdsMustFitAfterTheLargest) {
  constexpr std::size_t LARGEST_ID = std::numeric_limits<std::size_t>::max();
  SmallComposition c;
  Schedule& schedule = c.input.schedule;
  const auto plan = append_flash_attention_from_a16_qkv(schedule, c.qkv, c.qkv, c.qkv, c.config);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const auto with_largest = [&](std::size_t largest) {
    Schedule copy = schedule;
    copy.allocations.push_back({TensorId{largest}, 31, 0x90000, 8, 0, LIVE_TO_END, AllocationKind::Home{}});
    return copy;
  };
  // Three query blocks of four heads: 3 + 12 ids.
  Schedule fits = with_largest(LARGEST_ID - 15);
  const auto shards = append_flash_attention_to_a16_row_shards(fits, *plan, 0xC0000, 0xE8000);
  ASSERT_TRUE(shards.has_value()) << shards.error();
  EXPECT_EQ(fits.allocations.back().tensor, TensorId{LARGEST_ID});

  // At max − 14 only 14 ids remain, and the failure must leave the schedule as it was.
  Schedule full = with_largest(LARGEST_ID - 14);
  const Schedule before = full;
  const auto overflowing = append_flash_attention_to_a16_row_shards(full, *plan, 0xC0000, 0xE8000);
  ASSERT_FALSE(overflowing.has_value());
  EXPECT_EQ(overflowing.error(), CompileError::graph("attention tensor ID overflow"));
  EXPECT_EQ(full, before);

  // A pack needs at least one id after max.
  std::size_t next_tensor = LARGEST_ID;
  EXPECT_EQ(
      append_attention_pack_phase(schedule, next_tensor, c.qkv, *plan, AttentionPackKind::Query).error(),
      CompileError::graph("attention tensor ID overflow"));
}

// BERT-base attention: 128 rows, 12 heads of 64, queries, keys and values as 16-row shards.
TEST(AttentionComposition, BertBaseComposesFromRowShardsOnTheBoard) {
  ShardedInput input(BOARD_TILES);
  // Eight 16-row shards of 768 columns each for queries (tiles 0..7), keys (8..15) and values
  // (16..23).
  const std::vector<std::uint16_t> rows(8, 16);
  const auto query = input.shards(rows, 768, 0, 0x58000);
  const auto key = input.shards(rows, 768, 8, 0x58000);
  const auto value = input.shards(rows, 768, 16, 0x58000);
  Schedule& schedule = input.schedule;
  const auto plan = append_flash_attention_from_a16_qkv(schedule, query, key, value,
                                                        {.data_base = 0xA0000,
                                                         .data_limit = 0xE8000,
                                                         .batch_size = 1,
                                                         .sequence_length = 128,
                                                         .hidden_size = 768,
                                                         .attention_heads = 12,
                                                         .tile_count = BOARD_TILES});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // 12 heads × 8 query blocks make 96 tasks, and 12 heads × 8 key blocks make 96 blocks.
  EXPECT_EQ(plan->tasks.size(), 96u);
  EXPECT_EQ(plan->key_values.size(), 96u);
  const auto shards = append_flash_attention_to_a16_row_shards(schedule, *plan, 0xA0000, 0xE8000);
  ASSERT_TRUE(shards.has_value()) << shards.error();
  ASSERT_EQ(shards->size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ((*shards)[i].row_start, 16 * i);
    EXPECT_EQ((*shards)[i].rows, 16);
    EXPECT_EQ((*shards)[i].columns, 768);
  }
  // Six pack phases, eight rounds of five, the output phase and two gather phases.
  EXPECT_EQ(schedule.phases.size(), 6u + 8 * 5 + 1 + 2);
  expect_sound(schedule);
  expect_lowers(schedule);
}

}  // namespace
}  // namespace yoru::compiler::attention
