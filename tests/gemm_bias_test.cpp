/*
 * Tests two passes that patch a planned schedule. The first, append_bias_f16_c16, adds a bias to
 * an F16 output stored in 12-row by 64-column blocks. The second writes per-block FP8 weight
 * scales into a GEMM's weight expansion commands. The bias tests build a schedule whose only
 * allocations are the output blocks' homes, then run the pass. They check the returned bias
 * placements, the appended exchange and compute phases and the staging allocations, and that the
 * result has no storage conflicts or unresolved operands and still lowers. The failure cases check
 * the exact error and whether the schedule was left untouched. The scale tests plan a small
 * FP8-weight GEMM and inspect every expansion command that expansions finds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "plan_invariants.hpp"
#include "yoru/compiler/gemm/bias.hpp"

namespace yoru::compiler {
namespace {

using testing::lower_for_vrex;
using testing::storage_conflicts;
using testing::unresolved_operands;

// One C16 output block is 12 rows of 64 two-byte elements: 12 × 64 × 2 = 1536 bytes, the size
// holding gives every home.
constexpr std::uint32_t C16_BLOCK_BYTES = 12 * 64 * 2;

// Places block (block_row, block_column) of `tensor` on `tile` at 0xA0000, covering 12 rows from
// block_row × 12 and `columns` columns from block_column × 64. For example, c16_block(3, 2, 1, 0)
// covers rows 12..24 and columns 0..64. Every block gets the same address, so a test that puts two
// blocks on one tile has to shift one of them.
BlockPlacement c16_block(std::size_t tensor, std::uint16_t tile, std::uint16_t block_row,
                         std::uint16_t block_column, std::uint16_t columns = 64) {
  return {TensorId{tensor},
          tile,
          0xA0000,
          block_row,
          block_column,
          static_cast<std::uint16_t>(block_row * 12),
          12,
          static_cast<std::uint16_t>(block_column * 64),
          columns};
}

// A schedule of `tiles` tiles whose only allocations are the resident homes of `blocks`.
Schedule holding(std::uint16_t tiles, const std::vector<BlockPlacement>& blocks) {
  Schedule schedule;
  schedule.tile_count = tiles;
  // Each home is C16_BLOCK_BYTES long whatever the block's column count, and it lives from phase 0
  // to the end. The bias pass must therefore fit its bias homes and staging buffers around these
  // homes.
  for (const BlockPlacement& block : blocks)
    schedule.allocations.push_back(
        {block.tensor, block.tile, block.address, C16_BLOCK_BYTES, 0, LIVE_TO_END, AllocationKind::Home{}});
  return schedule;
}

// The output blocks form a 2 × 2 grid on tiles 0 to 3: column 0 is on tiles 0 and 2, column 1 on
// tiles 1 and 3. Each column's bias is homed with the column's first block and sent once to the
// other tile.
TEST(BiasAdd, SharesOneBiasPerColumnThroughOneExchange) {
  const std::vector<BlockPlacement> output = {c16_block(1, 0, 0, 0), c16_block(2, 1, 0, 1),
                                              c16_block(3, 2, 1, 0), c16_block(4, 3, 1, 1)};
  Schedule schedule = holding(4, output);
  const auto biases = append_bias_f16_c16(schedule, output, 0xA0000, 0xE8000);
  ASSERT_TRUE(biases.has_value()) << biases.error();
  // Bias ids 5 and 6 follow the largest id, 4. Each bias is one row of 64 columns at 0xA0600,
  // which is 1536 bytes past the block home at 0xA0000.
  EXPECT_EQ(*biases, (std::vector<BlockPlacement>{{TensorId{5}, 0, 0xA0600, 0, 0, 0, 1, 0, 64},
                                                  {TensorId{6}, 1, 0xA0600, 0, 1, 0, 1, 64, 64}}));
  ASSERT_EQ(schedule.phases.size(), 2u);
  // 128 bytes is one row of 64 two-byte elements. Tile 0 sends column 0's bias to tile 2, and tile
  // 1 sends column 1's bias to tile 3.
  EXPECT_EQ(std::get<Phase::Exchange>(schedule.phases[0].value).transfers,
            (std::vector<Transfer>{{0, 2, TensorId{5}, 128}, {1, 3, TensorId{6}, 128}}));
  const auto& compute = std::get<Phase::Compute>(schedule.phases[1].value);
  EXPECT_EQ(compute.op, OpId{1});
  ASSERT_EQ(compute.commands.size(), 4u);
  // The add on tile 3 writes block 4 in place, reading both block 4 and the received bias 6. Its
  // metadata records the block's origin at row 12, column 64.
  EXPECT_EQ(compute.commands[3],
            (KernelCommand{3,
                           TensorId{4},
                           {TensorId{4}, TensorId{6}},
                           {12, 2, 0},
                           {"add_bias_f16_c16", {12, 64}, 6, "blocked-bias", 8},
                           {{"label", "blocked bias add"}, {"row_start", "12"}, {"column_start", "64"}}}));
  // The received bias is staged on tile 3 at 0x50000 for phases 0 to 1: the exchange that fills it
  // and the add that reads it.
  EXPECT_EQ(schedule.allocations.back(),
            (Allocation{TensorId{6}, 3, 0x50000, 128, 0, 1, AllocationKind::ExchangeStaging{0}}));
  EXPECT_EQ(storage_conflicts(schedule), std::vector<std::string>{});
  EXPECT_EQ(unresolved_operands(schedule), std::vector<std::string>{});
  const auto lowered = lower_for_vrex(schedule);
  EXPECT_TRUE(lowered.has_value()) << lowered.error();
}

// Three row blocks of one column on two tiles: tile 1 holds two of them and receives the bias once, which
// both of its adds read; two sends of one tensor to one tile in an epoch would not lower.
TEST(BiasAdd, ATileHoldingSeveralBlocksOfAColumnReceivesItsBiasOnce) {
  std::vector<BlockPlacement> output = {c16_block(1, 0, 0, 0), c16_block(2, 1, 1, 0), c16_block(3, 1, 2, 0)};
  // All three homes start at 0xA0000, so the second block on tile 1 is moved one block further
  // along to keep its two homes apart.
  output[2].address += C16_BLOCK_BYTES;
  Schedule schedule = holding(2, output);
  const auto biases = append_bias_f16_c16(schedule, output, 0xA0000, 0xE8000);
  ASSERT_TRUE(biases.has_value()) << biases.error();
  ASSERT_EQ(biases->size(), 1u);
  const TensorId bias = biases->front().tensor;
  EXPECT_EQ(std::get<Phase::Exchange>(schedule.phases[0].value).transfers,
            (std::vector<Transfer>{{0, 1, bias, 128}}));
  const auto& compute = std::get<Phase::Compute>(schedule.phases[1].value);
  ASSERT_EQ(compute.commands.size(), 3u);
  for (const KernelCommand& command : compute.commands) EXPECT_EQ(command.inputs[1], bias);
  // Two allocations: the bias home on tile 0 and a single staging buffer on tile 1.
  EXPECT_EQ(std::ranges::count(schedule.allocations, bias, &Allocation::tensor), 2);
  EXPECT_EQ(storage_conflicts(schedule), std::vector<std::string>{});
  EXPECT_EQ(unresolved_operands(schedule), std::vector<std::string>{});
  const auto lowered = lower_for_vrex(schedule);
  EXPECT_TRUE(lowered.has_value()) << lowered.error();
}

TEST(BiasAdd, RefusesUnsupportedOutputs) {
  struct Case {
    const char* name;
    std::vector<BlockPlacement> output;
    std::uint32_t data_base;
    std::string message;
  };
  const std::string unsupported = "C16 bias add requires 64-column output blocks and aligned SRAM";
  // Each case breaks one requirement: a 128-column block, an empty output, a base off alignment at
  // 0xA0004, and columns 0 and 2 with column 1 absent.
  const Case cases[] = {
      {"wide block", {c16_block(1, 0, 0, 0, 128)}, 0xA0000, unsupported},
      {"no blocks", {}, 0xA0000, unsupported},
      {"unaligned base", {c16_block(1, 0, 0, 0)}, 0xA0004, unsupported},
      {"column gap",
       {c16_block(1, 0, 0, 0), c16_block(2, 1, 0, 2)},
       0xA0000,
       "C16 output has a missing column block"},
  };
  for (const Case& c : cases) {
    Schedule schedule = holding(2, c.output);
    // Graph errors must leave the schedule exactly as it was, which this copy lets the loop check.
    const Schedule before = schedule;
    const auto result = append_bias_f16_c16(schedule, c.output, c.data_base, 0xE8000);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), CompileError::graph(c.message)) << c.name;
    EXPECT_EQ(schedule, before) << c.name;
  }
  // The arena form of the pass also fails when its arena argument is empty; only the failure
  // itself is checked.
  Schedule schedule = holding(1, {c16_block(1, 0, 0, 0)});
  EXPECT_FALSE(append_bias_f16_c16_in_arenas(schedule, std::vector{c16_block(1, 0, 0, 0)}, {}).has_value());
}

TEST(BiasAdd, StagingBeyondTheExchangeWindowFailsWithoutPhases) {
  // 257 columns whose first blocks lie on tile 0 and second on tile 1: tile 1 receives 128 bytes of bias
  // for each, one more than fits.
  std::vector<BlockPlacement> output;
  // Column c's two blocks take ids 1 + 2c and 2 + 2c, so every id is distinct. On tile 1, 256
  // staging buffers of 128 bytes (32768 bytes) fit in the window, and the 257th does not.
  for (std::uint16_t column = 0; column < 257; ++column) {
    output.push_back(c16_block(1 + 2 * column, 0, 0, column));
    output.push_back(c16_block(2 + 2 * column, 1, 1, column));
  }
  // No homes are allocated here, so the allocation count checked below comes only from the bias
  // pass itself.
  Schedule schedule;
  schedule.tile_count = 2;
  const auto result = append_bias_f16_c16(schedule, output, 0xA0000, 0xE8000);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CompileError::memory("C16 bias staging exhausts tile 1 exchange window"));
  EXPECT_TRUE(schedule.phases.empty());
  // The 257 bias homes and the 256 staging buffers that fitted stay.
  EXPECT_EQ(schedule.allocations.size(), 257u + 256u);
}

// Tile 2 receives the bias of column 0 at the window's base, where a caller left data that lives on.
TEST(BiasAdd, StagingOverDataLiveInTheExchangeWindowIsRefused) {
  const std::vector<BlockPlacement> output = {c16_block(1, 0, 0, 0), c16_block(2, 2, 1, 0)};
  Schedule schedule = holding(3, output);
  // Tensor 9 occupies 8 bytes at the window base + 64 on tile 2 until the end. The bias's 128-byte
  // staging buffer at the base would cover it.
  schedule.allocations.push_back(
      {TensorId{9}, 2, EXCHANGE_WINDOW_BASE + 64, 8, 0, LIVE_TO_END, AllocationKind::Home{}});
  const auto result = append_bias_f16_c16(schedule, output, 0xA0000, 0xE8000);
  ASSERT_FALSE(result.has_value());
  // The bias takes id 10, one past tensor 9, which is the schedule's largest id.
  EXPECT_EQ(result.error(),
            CompileError::memory("tile 2 receives tensor 10 in its exchange window over live tensor 9"));
}

TEST(BiasAdd, NoRoomForABiasIsTheAllocatorsError) {
  const std::vector<BlockPlacement> output = {c16_block(1, 0, 0, 0)};
  Schedule schedule = holding(1, output);
  // This limit leaves only 64 bytes past the 1536-byte block home, short of the 128 bytes that one
  // bias row needs.
  const auto result = append_bias_f16_c16(schedule, output, 0xA0000, 0xA0000 + C16_BLOCK_BYTES + 64);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CompileError::memory("no arena can hold a 128-byte SRAM allocation"));
}

// Bias ids follow the schedule's largest: the last one possible is taken, none beyond it.
TEST(BiasAdd, BiasTensorIdsMustFitAfterTheSchedulesLargest) {
  constexpr std::size_t LARGEST_ID = std::numeric_limits<std::size_t>::max();
  // output[0] carries the largest id minus two. output[1] is a second column that only the
  // overflow case uses.
  const std::vector<BlockPlacement> output = {c16_block(LARGEST_ID - 2, 0, 0, 0), c16_block(1, 0, 0, 1)};
  Schedule fits = holding(1, {output[0]});
  // Only output[0] is passed, so the pass makes a single bias, and it takes LARGEST_ID - 1.
  const auto biases = append_bias_f16_c16(fits, {&output[0], 1}, 0xA0000, 0xE8000);
  ASSERT_TRUE(biases.has_value()) << biases.error();
  EXPECT_EQ(biases->at(0).tensor, TensorId{LARGEST_ID - 1});

  // Here the schedule's largest id is LARGEST_ID - 1, taken by a home that the output list doesn't
  // name. The two columns need two ids past it, which don't fit, so the pass fails and the
  // schedule stays equal to `before`.
  Schedule full = holding(1, {c16_block(LARGEST_ID - 1, 0, 0, 0)});
  const Schedule before = full;
  const auto overflowing = append_bias_f16_c16(full, output, 0xA0000, 0xE8000);
  ASSERT_FALSE(overflowing.has_value());
  EXPECT_EQ(overflowing.error(), CompileError::graph("C16 bias tensor ID overflow"));
  EXPECT_EQ(full, before);
}

// Plans a GEMM of 24 rows, inner dimension 128 and 128 columns, with 64-wide blocks and 12-row row
// blocks on three tiles, and FP8 weights at scale 3. It plans with or without profile metadata as
// asked. Expansions that are never patched keep the planned scale 3.
BlockedGemmPlan fp8_plan(bool retain_metadata) {
  return *plan_blocked_gemm({.rows = 24,
                             .inner_dimension = 128,
                             .columns = 128,
                             .block_dimension = 64,
                             .inner_block_dimension = 64,
                             .row_block_dimension = 12,
                             .tile_count = 3,
                             .data_base = 0xA0000,
                             .data_limit = 0xE8000,
                             .data_type = GemmDataType::F16F8Weights{3},
                             .retain_profile_metadata = retain_metadata});
}

// Returns pointers into the schedule's own commands, in phase order. They stay valid only while
// the schedule is unchanged.
std::vector<const KernelCommand*> expansions(const Schedule& schedule) {
  std::vector<const KernelCommand*> commands;
  for (const Phase& phase : schedule.phases)
    if (const auto* compute = std::get_if<Phase::Compute>(&phase.value))
      for (const KernelCommand& command : compute->commands)
        if (command.specialization.operation == "expand_f8_f143_to_f16") commands.push_back(&command);
  return commands;
}

TEST(F8WeightScales, PatchEveryExpansionOfTheGivenBlocks) {
  for (const bool retain : {true, false}) {
    BlockedGemmPlan plan = fp8_plan(retain);
    // One scale per right block, all of them -7.
    const std::vector<std::int8_t> scales(plan.right.size(), -7);
    ASSERT_TRUE(set_f8_weight_block_scales(plan.schedule, plan.right, scales).has_value());
    ASSERT_FALSE(expansions(plan.schedule).empty());
    for (const KernelCommand* command : expansions(plan.schedule)) {
      // Argument 1 holds the scale read as an unsigned byte: -7 becomes 256 - 7 = 249.
      EXPECT_EQ(command->arguments.at(1), 249u);
      if (retain) {
        // The scale is also written into metadata, but only when the plan retained its metadata.
        EXPECT_EQ(command->metadata.at("f143_scale"), "-7");
      } else {
        EXPECT_TRUE(command->metadata.empty());
      }
    }
  }
  // One block's own scale reaches only its expansions.
  BlockedGemmPlan plan = fp8_plan(false);
  ASSERT_TRUE(
      set_f8_weight_block_scales(plan.schedule, std::span(plan.right).first(1), std::vector<std::int8_t>{5})
          .has_value());
  for (const KernelCommand* command : expansions(plan.schedule))
    EXPECT_EQ(command->arguments.at(1), command->inputs[0] == plan.right[0].tensor ? 5u : 3u);
}

TEST(F8WeightScales, Failures) {
  BlockedGemmPlan plan = fp8_plan(false);
  const std::size_t phases = plan.schedule.phases.size();
  // The same block listed twice, to reach the uniqueness check.
  const std::vector<BlockPlacement> twice = {plan.right[0], plan.right[0]};
  struct Case {
    const char* name;
    std::vector<BlockPlacement> blocks;
    std::size_t scale_count;
    std::size_t first, end;
    std::string message;
  };
  // Each case gives a phase range [first, end). An end past the phase count and a first after end
  // are both out of range. The range [0, 2) holds phases but not every block's expansion.
  const Case cases[] = {
      {"one scale too many", plan.right, plan.right.size() + 1, 0, phases,
       "FP8 weight block and scale counts differ"},
      {"repeated block", twice, 2, 0, phases, "FP8 weight block tensors are not unique"},
      {"past the end", plan.right, plan.right.size(), 0, phases + 1,
       "FP8 scale patch phase range is outside the schedule"},
      {"reversed", plan.right, plan.right.size(), 2, 1,
       "FP8 scale patch phase range is outside the schedule"},
      {"range misses expansions", plan.right, plan.right.size(), 0, 2,
       "some FP8 weight blocks have no expansion command"},
  };
  for (const Case& c : cases) {
    // Each case works on a fresh copy of the plan, so one case's patching can't affect the next.
    Schedule schedule = plan.schedule;
    const std::vector<std::int8_t> scales(c.scale_count, 1);
    const auto result = set_f8_weight_block_scales_in_phases(schedule, c.first, c.end, c.blocks, scales);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), CompileError::graph(c.message)) << c.name;
  }

  Schedule bare;
  bare.tile_count = 1;
  // A lone expansion whose argument list holds only one value, so there is no argument 1 to write
  // a scale into.
  bare.phases.push_back(Phase::Compute{
      OpId{0},
      {{0, TensorId{9}, {TensorId{1}, TensorId{1}}, {4096}, {"expand_f8_f143_to_f16", {}, 6, "", 4}, {}}}});
  const auto result = set_f8_weight_block_scales(bare, std::vector<BlockPlacement>{{.tensor = TensorId{1}}},
                                                 std::vector<std::int8_t>{1});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CompileError::graph("FP8 expansion command has no scale argument"));
}

}  // namespace
}  // namespace yoru::compiler
