/*
 * Tests the row-sharded planners and the operations that append work to an existing Schedule: the
 * stand-alone FP16 affine layer norm plan, the appended layer norm, blocked C16-to-A16 GeLU and
 * the in-place row-sharded FP16 add. The appends read the schedule's tiles and allocations and
 * take new tensor ids after the largest one present. They stage remote data in the receiving
 * tile's exchange window and add an exchange phase, a compute phase or both. Small fixture
 * schedules let the tests compare added phases and allocations field by field, check what a
 * failure leaves behind, and run expect_sound_and_lowered on each successful schedule.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "fixtures.hpp"
#include "plan_checks.hpp"
#include "yoru/compiler/gemm/append.hpp"
#include "yoru/compiler/gemm/bias.hpp"
#include "yoru/compiler/gemm/gemm.hpp"
#include "yoru/compiler/policy.hpp"
#include "yoru/compiler/rowwise/elementwise.hpp"
#include "yoru/compiler/rowwise/layer_norm.hpp"
#include "yoru/compiler/rowwise/lifetimes.hpp"
#include "yoru/compiler/rowwise/row_shard.hpp"

namespace yoru::compiler::rowwise {
namespace {

using testing::expect_sound_and_lowered;

using compiler::testing::BOARD_TILES;
using compiler::testing::compute_at;
using compiler::testing::exchange_at;
using compiler::testing::f16_config;
using compiler::testing::lower_for_vrex;
using compiler::testing::resident_home;
using compiler::testing::staging;
using compiler::testing::storage_conflicts;
using compiler::testing::unresolved_operands;

// Raw float bits of 1e-6f, the form the configs take. epsilon_q30 turns these bits into 1074,
// since 1e-6 × 2^30 ≈ 1073.7 rounds up.
const std::uint32_t EPSILON_1E_6 = std::bit_cast<std::uint32_t>(1e-6f);

TEST(RowShardPlacement, ComparesEveryFieldAndPrintsThemInOrder) {
  const RowShardPlacement shard{
      .tensor = TensorId{3}, .address = 0xa0000, .tile = 2, .row_start = 12, .rows = 9, .columns = 16};
  EXPECT_EQ(RowShardPlacement{shard}, shard);
  // Changing any one field breaks equality.
  const auto changed = [&](auto field, auto value) {
    RowShardPlacement copy = shard;
    copy.*field = value;
    return copy;
  };
  for (const RowShardPlacement& other :
       {changed(&RowShardPlacement::tensor, TensorId{4}), changed(&RowShardPlacement::address, 0xa0008u),
        changed(&RowShardPlacement::tile, std::uint16_t{3}),
        changed(&RowShardPlacement::row_start, std::uint16_t{0}),
        changed(&RowShardPlacement::rows, std::uint16_t{8}),
        changed(&RowShardPlacement::columns, std::uint16_t{32})})
    EXPECT_NE(other, shard) << other;

  // The printed form lists the fields in declaration order, with the address in decimal (0xa0000
  // is 655360).
  std::ostringstream out;
  out << shard;
  EXPECT_EQ(out.str(),
            "RowShardPlacement { tensor: TensorId(3), address: 655360, tile: 2, row_start: 12, rows: 9, "
            "columns: 16 }");
}

// 729 rows in blocks of 12 make 60 full shards and a 61st shard of 9 rows. 1152 columns is a
// multiple of 16.
AffineLayerNormConfig board_norm_config() {
  return {.data_base = 0xa0000,
          .data_limit = 0xe8000,
          .epsilon_bits = EPSILON_1E_6,
          .rows = 729,
          .columns = 1152,
          .row_block_dimension = 12,
          .tile_count = BOARD_TILES};
}

TEST(AffineLayerNorm, StandAlonePlanShardsRowsOverTilesWithAShortLastShard) {
  const auto plan = plan_affine_layer_norm_f16(board_norm_config());
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // ceil(729 / 12) = 61 shards, one per tile starting at tile 0.
  ASSERT_EQ(plan->input.size(), 61u);
  ASSERT_EQ(plan->output.size(), 61u);
  EXPECT_EQ(std::accumulate(plan->input.begin(), plan->input.end(), 0,
                            [](int sum, const RowShardPlacement& shard) { return sum + shard.rows; }),
            729);
  // The last shard starts at row 60 × 12 = 720 and holds the remaining 9 rows. Its input tensor id
  // equals its shard index.
  EXPECT_EQ(plan->input.back(), (RowShardPlacement{TensorId{60}, 0xa0000, 60, 720, 9, 1152}));
  for (std::size_t s = 0; s < 61; ++s) {
    const RowShardPlacement& in = plan->input[s];
    const RowShardPlacement& out = plan->output[s];
    EXPECT_EQ(in.tile, s);
    EXPECT_EQ(out.tensor, TensorId{63 + s});
    EXPECT_EQ(out.address % 8, 0u);
    // Each output sits right after its input on the same tile. A full shard is 12 × 1152 × 2 =
    // 27648 bytes, so its output starts at 0xa6c00.
    EXPECT_EQ(out.address, 0xa0000u + in.rows * 1152 * 2) << s;
    EXPECT_EQ(std::tie(out.tile, out.row_start, out.rows, out.columns),
              std::tie(in.tile, in.row_start, in.rows, in.columns));
  }
  // Tile 60 holds the least resident data (9 rows), so it keeps the affine rows, at the top of the area.
  EXPECT_EQ(plan->affine, (std::vector<RowShardPlacement>{{TensorId{61}, 0xe8000 - 4608, 60, 0, 1, 1152},
                                                          {TensorId{62}, 0xe8000 - 2304, 60, 1, 1, 1152}}));

  const Schedule& schedule = plan->schedule;
  ASSERT_EQ(schedule.phases.size(), 2u);
  const Phase::Exchange& broadcast = exchange_at(schedule, 0);
  // The owner sends both affine rows to each of the other 60 tiles, giving 60 × 2 = 120 transfers,
  // starting with both rows to tile 0.
  ASSERT_EQ(broadcast.transfers.size(), 120u);
  EXPECT_EQ(broadcast.transfers[0], (Transfer{60, 0, TensorId{61}, 2304}));
  EXPECT_EQ(broadcast.transfers[1], (Transfer{60, 0, TensorId{62}, 2304}));
  // Phase 1 runs one normalize command per shard. The 1074 in its arguments is the Q30 form of
  // EPSILON_1E_6, and the last output id, 123, is 63 + 60.
  const Phase::Compute& compute = compute_at(schedule, 1);
  EXPECT_EQ(compute.op, OpId{1});
  ASSERT_EQ(compute.commands.size(), 61u);
  EXPECT_EQ(compute.commands.back(),
            (KernelCommand{60,
                           TensorId{123},
                           {TensorId{60}, TensorId{61}},
                           {9, 1152, 1074},
                           {"layer_norm_affine_f16", {9, 1152}, 6, "normalize", 8},
                           {{"row_start", "720"}, {"rows", "9"}, {"columns", "1152"}}}));
  // Exactly one allocation stages each affine row on tile 0, back to back in its window at 0x50000
  // and 0x50000 + 2304.
  EXPECT_TRUE(std::ranges::count_if(schedule.allocations, [](const Allocation& a) {
                return a == staging(61, 0, 0x50000, 2304, 0);
              }) == 1);
  EXPECT_TRUE(std::ranges::count_if(schedule.allocations, [](const Allocation& a) {
                return a == staging(62, 0, 0x50000 + 2304, 2304, 0);
              }) == 1);
  expect_sound_and_lowered(schedule);
}

TEST(AffineLayerNorm, StandAlonePlanRejectsBadConfigurations) {
  struct Case {
    AffineLayerNormConfig config;
    std::string message;
  };
  const std::string invalid =
      "invalid graph: FP16 affine layer norm requires nonzero dimensions, columns divisible by 16, tiles, "
      "and "
      "aligned SRAM";
  const auto with = [](auto field, auto value) {
    AffineLayerNormConfig config = board_norm_config();
    config.*field = value;
    return config;
  };
  using C = AffineLayerNormConfig;
  // Zero dimensions, 1160 columns (not a multiple of 16), a zero row block or tile count, a
  // misaligned base and an empty area all share one message. 60 tiles are too few for 61 shards.
  // 0xa6bf8 is 8 bytes short of 0xa6c00, where shard 0's 27648-byte input ends.
  const std::vector<Case> cases = {
      {with(&C::rows, std::uint16_t{0}), invalid},
      {with(&C::columns, std::uint16_t{0}), invalid},
      {with(&C::columns, std::uint16_t{1160}), invalid},
      {with(&C::row_block_dimension, std::uint16_t{0}), invalid},
      {with(&C::tile_count, std::uint16_t{0}), invalid},
      {with(&C::data_base, 0xa0004u), invalid},
      {with(&C::data_limit, 0xa0000u), invalid},
      {with(&C::tile_count, std::uint16_t{60}),
       "invalid graph: FP16 affine layer norm needs 61 tiles for its row shards but only 60 are available"},
      {with(&C::data_limit, 0xa6bf8u),
       "SRAM allocation failed: FP16 affine layer norm shard 0 exceeds 0xa6bf8"},
  };
  for (const Case& c : cases) {
    const auto plan = plan_affine_layer_norm_f16(c.config);
    // A failing case prints its config through the stream operator.
    ASSERT_FALSE(plan.has_value()) << c.config;
    EXPECT_EQ(plan.error().to_string(), c.message) << c.config;
  }
}

// One tile, one empty compute phase, tensors 0 and 1 resident at 0xa0000 and 0xb0000.
Schedule one_tile_schedule() {
  Schedule schedule;
  schedule.tile_count = 1;
  schedule.phases.push_back(Phase::Compute{OpId{0}, {}});
  schedule.allocations = {resident_home(0, 0, 0xa0000, 128), resident_home(1, 0, 0xb0000, 128)};
  return schedule;
}

// 4 rows × 16 columns of FP16 is 128 bytes, which is tensor 1's whole home at 0xb0000.
const RowShardPlacement ONE_TILE_SHARD{TensorId{1}, 0xb0000, 0, 0, 4, 16};

TEST(AffineLayerNorm, AppendedOutputReusesTheStorageOfAnEndedTensor) {
  Schedule schedule = one_tile_schedule();
  // Ending tensor 0 caps its allocation at 1, just after the schedule's only phase, which frees
  // 0xa0000 for anything placed later. Tensor 1 stays live to the end.
  ASSERT_TRUE(end_tensor_lifetimes(schedule, std::vector{TensorId{0}}).has_value());
  EXPECT_EQ(schedule.allocations[0].live_until, 1u);
  EXPECT_EQ(schedule.allocations[1].live_until, LIVE_TO_END);
  // The data area 0xa0000..0xa00c0 is 192 bytes: two 32-byte affine rows plus the 128-byte output.
  // The output can only fit in the space tensor 0 gave up.
  const auto appended =
      append_affine_layer_norm_f16(schedule, {&ONE_TILE_SHARD, 1}, {0xa0000, 0xa00c0, EPSILON_1E_6});
  ASSERT_TRUE(appended.has_value()) << appended.error();
  // Ids continue after the largest, 1: the affine rows take 2 and 3 and the output takes 4.
  EXPECT_EQ(appended->output, (std::vector<RowShardPlacement>{{TensorId{4}, 0xa0000, 0, 0, 4, 16}}));
  EXPECT_EQ(appended->affine, (std::vector<RowShardPlacement>{{TensorId{2}, 0xa0080, 0, 0, 1, 16},
                                                              {TensorId{3}, 0xa00a0, 0, 1, 1, 16}}));
  // With one tile there are no transfers, yet an empty exchange phase is still appended before the
  // compute phase.
  ASSERT_EQ(schedule.phases.size(), 3u);
  EXPECT_TRUE(exchange_at(schedule, 1).transfers.empty());
  EXPECT_EQ(compute_at(schedule, 2),
            (Phase::Compute{OpId{2},
                            {{0,
                              TensorId{4},
                              {TensorId{1}, TensorId{2}},
                              {4, 16, 1074},
                              {"layer_norm_affine_f16", {4, 16}, 6, "normalize", 8},
                              {{"row_start", "0"}, {"rows", "4"}, {"columns", "16"}}}}}));
  // The output allocation starts at phase 2, after tensor 0's ends at 1, so the two share 0xa0000
  // without overlapping in time.
  EXPECT_EQ(
      std::vector(schedule.allocations.begin() + 2, schedule.allocations.end()),
      (std::vector<Allocation>{resident_home(2, 0, 0xa0080, 32),
                               resident_home(3, 0, 0xa00a0, 32),
                               {TensorId{4}, 0, 0xa0000, 128, 2, LIVE_TO_END, AllocationKind::Home{}}}));
  expect_sound_and_lowered(schedule);
}

// Two affine rows and one output per shard follow the schedule's largest id, or nothing changes.
TEST(AffineLayerNorm, AppendedTensorIdsMustFitAfterTheSchedulesLargest) {
  constexpr std::size_t LARGEST_ID = std::numeric_limits<std::size_t>::max();
  Schedule fits = one_tile_schedule();
  // With LARGEST_ID − 3 present, the two affine rows and the output take the last three ids,
  // ending exactly on the maximum.
  fits.allocations.push_back(resident_home(LARGEST_ID - 3, 0, 0xc0000, 64));
  const auto appended =
      append_affine_layer_norm_f16(fits, {&ONE_TILE_SHARD, 1}, {0xa0000, 0xe8000, EPSILON_1E_6});
  ASSERT_TRUE(appended.has_value()) << appended.error();
  EXPECT_EQ(appended->output.at(0).tensor, TensorId{LARGEST_ID});

  Schedule full = one_tile_schedule();
  // One id higher leaves room for only two of the three new tensors, so the call fails before
  // changing anything.
  full.allocations.push_back(resident_home(LARGEST_ID - 2, 0, 0xc0000, 64));
  const Schedule before = full;
  const auto overflowing =
      append_affine_layer_norm_f16(full, {&ONE_TILE_SHARD, 1}, {0xa0000, 0xe8000, EPSILON_1E_6});
  ASSERT_FALSE(overflowing.has_value());
  EXPECT_EQ(overflowing.error(), CompileError::graph("appended FP16 affine layer norm tensor ID overflow"));
  EXPECT_EQ(full, before);
}

TEST(AffineLayerNorm, EpsilonTurnsIntoThirtyFractionBitsWithSaturation) {
  struct Case {
    float epsilon;
    std::uint32_t q30;
  };
  const float two_to_minus_31 = 1.0f / 2147483648.0f;
  // 1e-3 × 2^30 ≈ 1073741.8 gives 1073742. Zero, negatives, NaN and −∞ become 0. Products that
  // reach 2^32, such as 4.0 × 2^30, saturate to 0xffffffff.
  for (const Case& c : std::vector<Case>{{1e-6f, 1074},
                                         {0.0f, 0},
                                         {-1e-6f, 0},
                                         {std::numeric_limits<float>::quiet_NaN(), 0},
                                         {-std::numeric_limits<float>::infinity(), 0},
                                         {std::numeric_limits<float>::infinity(), 0xffffffff},
                                         {1e30f, 0xffffffff},
                                         {4.0f, 0xffffffff},
                                         {two_to_minus_31, 1},      // half a unit rounds away from zero
                                         {5 * two_to_minus_31, 3},  // 2.5 units, not to even
                                         {1e-3f, 1073742}})
    EXPECT_EQ(epsilon_q30(std::bit_cast<std::uint32_t>(c.epsilon)), c.q30) << c.epsilon;
}

TEST(AffineLayerNorm, AppendRejectsEpsilonsOutsideTheKernelRangeAndLeavesTheScheduleAlone) {
  // 4.6e-10 × 2^30 ≈ 0.49 rounds to zero and is rejected, like 0 itself, while 4.7e-10 ≈ 0.50
  // rounds to 1 and is accepted below. At the top, 9.7e-4 is accepted while 1e-3 and above are
  // not.
  for (const float epsilon : {0.0f, -1e-6f, std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(), 1e-3f, 1e-2f, 4.6e-10f}) {
    Schedule schedule = one_tile_schedule();
    const auto appended = append_affine_layer_norm_f16(
        schedule, {&ONE_TILE_SHARD, 1}, {0xa0000, 0xa00c0, std::bit_cast<std::uint32_t>(epsilon)});
    ASSERT_FALSE(appended.has_value()) << epsilon;
    EXPECT_EQ(appended.error().to_string(),
              "invalid graph: appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon");
    EXPECT_EQ(schedule, one_tile_schedule());
  }
  for (const float epsilon : {4.7e-10f, 9.7e-4f}) {
    Schedule schedule = one_tile_schedule();
    EXPECT_TRUE(append_affine_layer_norm_f16(schedule, {&ONE_TILE_SHARD, 1},
                                             {0xa0000, 0xa8000, std::bit_cast<std::uint32_t>(epsilon)}))
        << epsilon;
  }
}

TEST(AffineLayerNorm, AppendRejectsIncompatibleShardsAndDataAreas) {
  struct Case {
    const char* what;
    std::vector<RowShardPlacement> input;
    AppendAffineLayerNormConfig config{0xa0000, 0xa8000, EPSILON_1E_6};
  };
  const RowShardPlacement first{TensorId{0}, 0xa0000, 0, 0, 4, 16};
  const RowShardPlacement second{TensorId{1}, 0xb0000, 1, 4, 4, 16};
  // Copies a shard with one member changed.
  const auto with = [](RowShardPlacement shard, auto field, auto value) {
    shard.*field = value;
    return shard;
  };
  const std::vector<Case> cases = {
      {"no shards", {}},
      {"columns disagree", {first, with(second, &RowShardPlacement::columns, std::uint16_t{32})}},
      {"tile outside the schedule", {first, with(second, &RowShardPlacement::tile, std::uint16_t{2})}},
      {"misaligned shard", {first, with(second, &RowShardPlacement::address, 0xb0004u)}},
      {"columns not a multiple of 16",
       {with(first, &RowShardPlacement::columns, std::uint16_t{24}),
        with(second, &RowShardPlacement::columns, std::uint16_t{24})}},
      {"zero columns",
       {with(first, &RowShardPlacement::columns, std::uint16_t{0}),
        with(second, &RowShardPlacement::columns, std::uint16_t{0})}},
      {"misaligned data base", {first, second}, {0xa0004, 0xa8000, EPSILON_1E_6}},
      {"empty data area", {first, second}, {0xa8000, 0xa8000, EPSILON_1E_6}},
  };
  Schedule original;
  original.tile_count = 2;
  original.allocations = {resident_home(0, 0, 0xa0000, 128), resident_home(1, 1, 0xb0000, 128)};
  // The working form only validates the data area; its arenas come from the policy.
  MemoryPolicy memory;
  // Both arenas are the same area the cases pass, so only the shard and data-area checks can fail.
  memory.resident = memory.transient = {{0xa0000, 0xa8000}};
  for (const Case& c : cases) {
    Schedule schedule = original;
    const auto appended =
        append_affine_layer_norm_f16_with_memory_policy(schedule, c.input, c.config, memory);
    ASSERT_FALSE(appended.has_value()) << c.what;
    EXPECT_EQ(appended.error().to_string(),
              "invalid graph: appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon")
        << c.what;
    EXPECT_EQ(schedule, original) << c.what;
  }
  // The plain form turns an empty data area into an invalid policy, which is checked first.
  Schedule schedule = original;
  // In the plain form the empty area fails earlier, while the memory policy is being built. It
  // gives an SRAM error rather than the invalid-graph one.
  const auto appended =
      append_affine_layer_norm_f16(schedule, cases.back().input, {0xa8000, 0xa8000, EPSILON_1E_6});
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().to_string(), "SRAM allocation failed: invalid tile-memory policy");
  EXPECT_EQ(schedule, original);
}

TEST(AffineLayerNorm, RowsTooWideForTheExchangeWindowAreRejectedWhenTheyMustBeBroadcast) {
  // Two one-row shards: the first on tile 0, the second on second_tile.
  const auto two_shards = [](std::uint16_t columns, std::uint16_t second_tile) {
    return std::vector<RowShardPlacement>{{TensorId{0}, 0xa0000, 0, 0, 1, columns},
                                          {TensorId{1}, 0xa0000, second_tile, 1, 1, columns}};
  };
  const auto schedule_for = [](const std::vector<RowShardPlacement>& input) {
    Schedule schedule;
    schedule.tile_count = 2;
    for (const RowShardPlacement& shard : input)
      schedule.allocations.push_back(
          resident_home(shard.tensor.value, shard.tile, shard.address, shard.columns * 2u));
    return schedule;
  };
  const AppendAffineLayerNormConfig config{0xa8000, 0xe8000, EPSILON_1E_6};

  // 8192 columns: both staged rows fill the window exactly.
  const std::vector<RowShardPlacement> widest = two_shards(8192, 1);
  Schedule fits = schedule_for(widest);
  const auto appended = append_affine_layer_norm_f16(fits, widest, config);
  ASSERT_TRUE(appended.has_value()) << appended.error();
  // 8192 columns × 2 bytes = 16384 bytes per affine row. The receiving tile 1 stages the two rows
  // at 0x50000 and 0x54000.
  EXPECT_EQ(fits.allocations[5], staging(2, 1, 0x50000, 16384, 0));
  EXPECT_EQ(fits.allocations[6], staging(3, 1, 0x54000, 16384, 0));
  expect_sound_and_lowered(fits);

  // 8208 columns make 16416-byte rows, 64 bytes too many for the pair. The call fails and the
  // schedule is left unchanged.
  const std::vector<RowShardPlacement> too_wide = two_shards(8208, 1);
  Schedule spills = schedule_for(too_wide);
  const Schedule before = spills;
  const auto rejected = append_affine_layer_norm_f16(spills, too_wide, config);
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().to_string(),
            "invalid graph: appended FP16 affine layer norm rows of 8208 columns exceed the exchange window");
  EXPECT_EQ(spills, before);

  // With every shard on the owner's tile nothing is staged, so the width is no concern.
  const std::vector<RowShardPlacement> local = two_shards(8208, 0);
  Schedule one_tile = schedule_for(local);
  ASSERT_TRUE(append_affine_layer_norm_f16(one_tile, local, config).has_value());
  EXPECT_TRUE(exchange_at(one_tile, 0).transfers.empty());
}

TEST(AffineLayerNorm, ATileHoldingSeveralShardsReceivesTheAffineRowsOnce) {
  Schedule schedule;
  schedule.tile_count = 2;
  // Shards 0 and 2 share tile 1 but lie apart at 0xa0000 and 0xa0040, each 2 × 16 × 2 = 64 bytes.
  const std::vector<RowShardPlacement> input = {{TensorId{0}, 0xa0000, 1, 0, 2, 16},
                                                {TensorId{1}, 0xa0000, 0, 2, 2, 16},
                                                {TensorId{2}, 0xa0040, 1, 4, 2, 16}};
  for (const RowShardPlacement& shard : input)
    schedule.allocations.push_back(resident_home(shard.tensor.value, shard.tile, shard.address, 64));
  const auto appended = append_affine_layer_norm_f16(schedule, input, {0xa0000, 0xa8000, EPSILON_1E_6});
  ASSERT_TRUE(appended.has_value()) << appended.error();
  // Tile 0 holds the least, so it owns the affine rows and sends them to tile 1 once.
  EXPECT_EQ(appended->affine[0].tile, 0);
  EXPECT_EQ(exchange_at(schedule, 0).transfers,
            (std::vector<Transfer>{{0, 1, TensorId{3}, 32}, {0, 1, TensorId{4}, 32}}));
  expect_sound_and_lowered(schedule);
}

// A board-sized GEMM's data, then 128 single-row shards of 768 columns spread over the board.
TEST(AffineLayerNorm, BoardSizedNormAppendsToAScheduleHoldingOtherData) {
  // The GEMM plan fills the schedule with its own phases and allocations, and the norm must fit
  // around them.
  auto gemm = plan_blocked_gemm({.rows = 128,
                                 .inner_dimension = 768,
                                 .columns = 768,
                                 .block_dimension = 64,
                                 .inner_block_dimension = 64,
                                 .row_block_dimension = 16,
                                 .tile_count = BOARD_TILES,
                                 .data_base = 0xa0000,
                                 .data_limit = 0xe8000,
                                 .data_type = GemmDataType::F16{}});
  ASSERT_TRUE(gemm.has_value()) << gemm.error();
  Schedule schedule = std::move(gemm->schedule);
  const std::size_t gemm_phases = schedule.phases.size();
  std::size_t next_tensor = 0;
  // The next free id is one past the largest one the GEMM used.
  for (const Allocation& a : schedule.allocations) next_tensor = std::max(next_tensor, a.tensor.value + 1);
  std::vector<RowShardPlacement> input;
  for (std::uint16_t row = 0; row < 128; ++row) {
    // Rows go to tiles 3, 14, 25 and so on, up to 127 × 11 + 3 = 1400, one shard per tile. Each
    // shard is 768 × 2 = 1536 bytes, placed high where the GEMM leaves room.
    const auto tile = static_cast<std::uint16_t>(row * 11 + 3);
    const auto address = find_free_region(schedule.allocations, tile, 1536, 0, LIVE_TO_END,
                                          {0xa0000, 0xe8000, 8, MemoryPlacement::High});
    ASSERT_TRUE(address.has_value()) << address.error();
    input.push_back({TensorId{next_tensor}, *address, tile, row, 1, 768});
    schedule.allocations.push_back(resident_home(next_tensor++, tile, *address, 1536));
  }
  const Yoru21MemoryRegion resident[] = {Yoru21MemoryRegion::OrdinaryHigh};
  const Yoru21MemoryRegion transient[] = {Yoru21MemoryRegion::OrdinaryLow, Yoru21MemoryRegion::OrdinaryHigh};
  const auto policy = MemoryPolicy::yoru21(0x58000, 0xe8000, resident, transient);
  ASSERT_TRUE(policy.has_value()) << policy.error();

  const auto appended = append_affine_layer_norm_f16_with_memory_policy(
      schedule, input, {0x58000, 0xe8000, EPSILON_1E_6}, *policy);
  ASSERT_TRUE(appended.has_value()) << appended.error();
  ASSERT_EQ(appended->output.size(), 128u);
  for (std::size_t s = 0; s < 128; ++s) {
    EXPECT_EQ(appended->output[s].tile, input[s].tile);
    // The affine rows take next_tensor and next_tensor + 1, so output s gets next_tensor + 2 + s.
    EXPECT_EQ(appended->output[s].tensor, TensorId{next_tensor + 2 + s});
  }
  // The owner of the affine rows is one of the tiles that hold input.
  EXPECT_TRUE(std::ranges::any_of(
      input, [&](const RowShardPlacement& s) { return s.tile == appended->affine[0].tile; }));
  ASSERT_EQ(schedule.phases.size(), gemm_phases + 2);
  // 127 non-owner tiles × 2 affine rows = 254 transfers.
  EXPECT_EQ(exchange_at(schedule, gemm_phases).transfers.size(), 254u);
  EXPECT_EQ(compute_at(schedule, gemm_phases + 1).commands.size(), 128u);
  expect_sound_and_lowered(schedule);
}

// Two resident 13 × 64 C16 blocks at 0xa0000 on tiles 0 and 1 of a two-tile schedule.
std::vector<BlockPlacement> two_c16_blocks() {
  return {{.tensor = TensorId{0}, .tile = 0, .address = 0xa0000, .rows = 13, .columns = 64},
          {.tensor = TensorId{1},
           .tile = 1,
           .address = 0xa0000,
           .block_column = 1,
           .rows = 13,
           .column_start = 64,
           .columns = 64}};
}

Schedule gelu_schedule() {
  Schedule schedule;
  schedule.tile_count = 2;
  // Each block's home is 13 × 64 × 2 = 1664 bytes.
  schedule.allocations = {resident_home(0, 0, 0xa0000, 1664), resident_home(1, 1, 0xa0000, 1664)};
  return schedule;
}

// The expected command for one block: the source is listed twice as input, and column_start is the
// block's first column as text.
KernelCommand gelu_command(std::uint16_t tile, std::size_t source, std::size_t output,
                           const char* column_start) {
  return {tile,
          TensorId{output},
          {TensorId{source}, TensorId{source}},
          {13, 2, 1},
          {"gelu_f16_c16_to_a16", {13, 64}, 6, "blocked-gelu", 8},
          {{"label", "blocked GeLU"}, {"row_start", "0"}, {"column_start", column_start}}};
}

TEST(BlockedGelu, OutputsStayOnTheirTilesBesideTheirSources) {
  Schedule schedule = gelu_schedule();
  const std::vector<BlockPlacement> source = two_c16_blocks();
  // With nothing else allocated, each output goes right after its source on the same tile, at
  // 0xa0000 + 1664 = 0xa0680. Ids 2 and 3 follow the largest, 1.
  const auto output = append_c16_to_a16_blocks_gelu_f16(schedule, source, 0xa0000, 0xe8000);
  ASSERT_TRUE(output.has_value()) << output.error();
  std::vector<BlockPlacement> expected = source;
  for (std::size_t b = 0; b < 2; ++b) {
    expected[b].tensor = TensorId{2 + b};
    expected[b].address = 0xa0000 + 1664;
  }
  EXPECT_EQ(*output, expected);
  // Only a compute phase is appended; no exchange phase is needed.
  ASSERT_EQ(schedule.phases.size(), 1u);
  EXPECT_EQ(compute_at(schedule, 0),
            (Phase::Compute{OpId{0}, {gelu_command(0, 0, 2, "0"), gelu_command(1, 1, 3, "64")}}));
  EXPECT_EQ(schedule.allocations[2], resident_home(2, 0, 0xa0680, 1664));
  EXPECT_EQ(schedule.allocations[3], resident_home(3, 1, 0xa0680, 1664));
  expect_sound_and_lowered(schedule);
}

TEST(BlockedGelu, OutputReusesStorageOfATensorThatEndedEarlier) {
  Schedule schedule = gelu_schedule();
  schedule.phases.push_back(Phase::Compute{OpId{0}, {}});
  // Tensor 7 lives only until phase 1, so an output written in the phase-1 compute may reuse
  // 0xb0000. The new ids start at 8, one past the largest.
  schedule.allocations.push_back({TensorId{7}, 0, 0xb0000, 4096, 0, 1, AllocationKind::Home{}});
  const auto output = append_c16_to_a16_blocks_gelu_f16(schedule, two_c16_blocks(), 0xb0000, 0xe8000);
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_EQ((*output)[0].address, 0xb0000u);
  EXPECT_EQ((*output)[0].tensor, TensorId{8});
  EXPECT_EQ(compute_at(schedule, 1).op, OpId{1});
  expect_sound_and_lowered(schedule);
}

TEST(BlockedGelu, RejectsBadBlocksAndDataAreasWithoutTouchingTheSchedule) {
  struct Case {
    const char* what;
    std::vector<BlockPlacement> source;
    std::uint32_t data_base = 0xa0000;
    std::uint32_t data_limit = 0xe8000;
    std::string message = "invalid graph: blocked C16-to-A16 GeLU requires 64-column blocks and aligned SRAM";
  };
  std::vector<BlockPlacement> wide = two_c16_blocks();
  // A 128-column block breaks the 64-column rule, and tile 2 lies outside a two-tile schedule.
  wide[1].columns = 128;
  std::vector<BlockPlacement> outside = two_c16_blocks();
  outside[1].tile = 2;
  const std::vector<Case> cases = {
      {"no blocks", {}},
      {"a block 128 columns wide", wide},
      {"misaligned data base", two_c16_blocks(), 0xa0004},
      {"empty data area", two_c16_blocks(), 0xa0000, 0xa0000},
      {"a tile outside the schedule", outside, 0xa0000, 0xe8000,
       "invalid graph: blocked C16-to-A16 GeLU block lies on a tile outside the schedule"},
  };
  for (const Case& c : cases) {
    Schedule schedule = gelu_schedule();
    const auto output = append_c16_to_a16_blocks_gelu_f16(schedule, c.source, c.data_base, c.data_limit);
    ASSERT_FALSE(output.has_value()) << c.what;
    EXPECT_EQ(output.error().to_string(), c.message) << c.what;
    EXPECT_EQ(schedule, gelu_schedule()) << c.what;
  }
}

TEST(BlockedGelu, ABlockWithoutRoomLeavesEarlierOutputsAndNoPhase) {
  Schedule schedule = gelu_schedule();
  // Tile 1's area 0xa0000..0xa0d00 is 3328 bytes, room for two 1664-byte blocks, which its source
  // and tensor 9 already fill.
  schedule.allocations.push_back(resident_home(9, 1, 0xa0680, 1664));  // fills tile 1's area
  const auto output = append_c16_to_a16_blocks_gelu_f16(schedule, two_c16_blocks(), 0xa0000, 0xa0d00);
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().to_string(), "SRAM allocation failed: no 1664-byte region in SRAM arena");
  EXPECT_TRUE(schedule.phases.empty());
  ASSERT_EQ(schedule.allocations.size(), 4u);
  // Tile 0's output, allocated first as tensor 10, stays in the schedule although the call failed.
  EXPECT_EQ(schedule.allocations[3], resident_home(10, 0, 0xa0680, 1664));
}

// Output ids follow the schedule's largest; when they would run past the largest id nothing changes.
TEST(BlockedGelu, OutputTensorIdsMustFitAfterTheSchedulesLargest) {
  constexpr std::size_t LARGEST_ID = std::numeric_limits<std::size_t>::max();
  Schedule fits = gelu_schedule();
  // The two outputs need LARGEST_ID − 1 and LARGEST_ID, so one more existing id leaves no room.
  fits.allocations.push_back(resident_home(LARGEST_ID - 2, 0, 0xb0000, 64));
  const auto output = append_c16_to_a16_blocks_gelu_f16(fits, two_c16_blocks(), 0xa0000, 0xe8000);
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_EQ(output->back().tensor, TensorId{LARGEST_ID});

  Schedule full = gelu_schedule();
  full.allocations.push_back(resident_home(LARGEST_ID - 1, 0, 0xb0000, 64));
  const Schedule before = full;
  const auto overflowing = append_c16_to_a16_blocks_gelu_f16(full, two_c16_blocks(), 0xa0000, 0xe8000);
  ASSERT_FALSE(overflowing.has_value());
  EXPECT_EQ(overflowing.error(), CompileError::graph("blocked C16-to-A16 GeLU tensor ID overflow"));
  EXPECT_EQ(full, before);
}

RowShardPlacement shard(std::size_t tensor, std::uint16_t tile, std::uint16_t row_start,
                        std::uint16_t rows = 4, std::uint16_t columns = 16) {
  // Apart from each other, so that shards sharing a tile never share bytes.
  return {TensorId{tensor}, static_cast<std::uint32_t>(0x90000 + 0x1000 * tensor), tile, row_start, rows,
          columns};
}

// A schedule of `tile_count` tiles in which every shard has its resident home.
Schedule holding(std::uint16_t tile_count, const std::vector<RowShardPlacement>& shards) {
  Schedule schedule;
  schedule.tile_count = tile_count;
  for (const RowShardPlacement& s : shards)
    schedule.allocations.push_back(resident_home(s.tensor.value, s.tile, s.address, s.rows * s.columns * 2u));
  return schedule;
}

// An in-place add command: the destination is both the output and the first input, and the source
// is the second input.
KernelCommand add_command(std::uint16_t tile, std::size_t destination, std::size_t source,
                          const char* row_start) {
  return {
      tile,
      TensorId{destination},
      {TensorId{destination}, TensorId{source}},
      {32, 5, 2},
      {"add_f16", {4, 16}, 6, "row-sharded-residual", 4},
      {{"label", "row-sharded residual add"}, {"row_start", row_start}, {"rows", "4"}, {"columns", "16"}}};
}

TEST(RowShardedAdd, MovesOnlyRemoteSourcesWhicheverOrderTheyComeIn) {
  const std::vector<RowShardPlacement> destination = {shard(0, 0, 0), shard(1, 1, 4)};
  // Source 2 shares tile 0 with destination 0 and is read where it lives. Source 3 on tile 2 feeds
  // destination 1 on tile 1 and is the only transfer.
  const std::vector<RowShardPlacement> source = {shard(2, 0, 0), shard(3, 2, 4)};
  // Sources are paired with destinations by their rows, not by list position, so both orders give
  // the same schedule.
  for (const std::vector<RowShardPlacement>& order : {source, std::vector{source[1], source[0]}}) {
    std::vector<RowShardPlacement> all = destination;
    all.insert(all.end(), order.begin(), order.end());
    Schedule schedule = holding(3, all);
    const auto result = append_add_f16_row_shards_in_place(schedule, destination, order);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, destination);
    ASSERT_EQ(schedule.phases.size(), 2u);
    EXPECT_EQ(exchange_at(schedule, 0).transfers, (std::vector<Transfer>{{2, 1, TensorId{3}, 128}}));
    EXPECT_EQ(compute_at(schedule, 1),
              (Phase::Compute{OpId{1}, {add_command(0, 0, 2, "0"), add_command(1, 1, 3, "4")}}));
    // The 128-byte remote source is staged at the start of tile 1's exchange window.
    EXPECT_EQ(schedule.allocations.back(), staging(3, 1, 0x50000, 128, 0));
    expect_sound_and_lowered(schedule);
  }
}

TEST(RowShardedAdd, RejectsMismatchedInputs) {
  struct Case {
    const char* what;
    std::vector<RowShardPlacement> destination;
    std::vector<RowShardPlacement> source;
    std::string message;
  };
  const std::string prefix = "invalid graph: row-sharded add ";
  // Sources are matched by row_start and rows, so shifting either reports a missing source.
  // Unequal or odd column counts fail, and so does a source on tile 2 of a two-tile schedule.
  const std::vector<Case> cases = {
      {"no destination", {}, {}, prefix + "requires matching non-empty inputs"},
      {"lengths differ", {shard(0, 0, 0)}, {}, prefix + "requires matching non-empty inputs"},
      {"row start differs", {shard(0, 0, 0)}, {shard(1, 1, 1)}, prefix + "source is missing"},
      {"rows differ", {shard(0, 0, 0)}, {shard(1, 1, 0, 3)}, prefix + "source is missing"},
      {"columns differ",
       {shard(0, 0, 0)},
       {shard(1, 1, 0, 4, 18)},
       prefix + "inputs have incompatible columns"},
      {"odd columns",
       {shard(0, 0, 0, 4, 15)},
       {shard(1, 1, 0, 4, 15)},
       prefix + "inputs have incompatible columns"},
      {"a source on a tile outside the schedule",
       {shard(0, 0, 0)},
       {shard(1, 2, 0)},
       prefix + "shard lies on a tile outside the schedule"},
      {"remote source one column past the window",
       {shard(0, 0, 0, 4, 4098)},
       {shard(1, 1, 0, 4, 4098)},
       prefix + "source exceeds the exchange window"},
  };
  for (const Case& c : cases) {
    Schedule schedule;
    schedule.tile_count = 2;
    const auto result = append_add_f16_row_shards_in_place(schedule, c.destination, c.source);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error().to_string(), c.message) << c.what;
    // Validation fails before any phase is appended.
    EXPECT_TRUE(schedule.phases.empty()) << c.what;
  }
}

TEST(RowShardedAdd, TheExchangeWindowBoundsRemoteSourcesOnly) {
  struct Case {
    std::uint16_t columns;
    std::uint16_t source_tile;
    bool accepted;
  };
  // 4096 columns × 4 rows × 2 bytes = 32768 bytes, which just fits. 4098 columns need 32784 bytes
  // and fail when the source is remote, but pass when the source sits on tile 0 beside its
  // destination.
  for (const Case& c : std::vector<Case>{{4096, 1, true}, {4098, 1, false}, {4098, 0, true}}) {
    Schedule schedule;
    schedule.tile_count = 2;
    const auto result =
        append_add_f16_row_shards_in_place(schedule, std::vector{shard(0, 0, 0, 4, c.columns)},
                                           std::vector{shard(1, c.source_tile, 0, 4, c.columns)});
    EXPECT_EQ(result.has_value(), c.accepted) << c.columns << " columns from tile " << c.source_tile;
  }
}

TEST(RowShardedAdd, AFailureKeepsTheStagingAlreadyMadeAndAppendsNoPhase) {
  Schedule schedule;
  schedule.tile_count = 2;
  // Destination rows 4..7 have no source, since the sources start at rows 0 and 8. The call fails
  // after source 2 has already been staged on tile 0, and that staging is kept.
  const auto result = append_add_f16_row_shards_in_place(
      schedule, std::vector{shard(0, 0, 0), shard(1, 0, 4)}, std::vector{shard(2, 1, 0), shard(3, 1, 8)});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(schedule.phases.empty());
  EXPECT_EQ(schedule.allocations, (std::vector<Allocation>{staging(2, 0, 0x50000, 128, 0)}));
}

// Several remote sources bound for one tile get their own stretches of its exchange window.
TEST(RowShardedAdd, RemoteSourcesOnOneTileAreStagedApart) {
  const std::vector<RowShardPlacement> destination = {shard(0, 0, 0), shard(1, 0, 4), shard(2, 1, 8)};
  const std::vector<RowShardPlacement> source = {shard(3, 1, 0), shard(4, 2, 4), shard(5, 0, 8)};
  std::vector<RowShardPlacement> all = destination;
  all.insert(all.end(), source.begin(), source.end());
  Schedule schedule = holding(3, all);
  ASSERT_TRUE(append_add_f16_row_shards_in_place(schedule, destination, source).has_value());
  // Tile 0 receives sources 3 and 4, 128 bytes each, at 0x50000 and 0x50080. Tile 1 receives
  // source 5 at its own 0x50000.
  EXPECT_EQ(std::vector(schedule.allocations.end() - 3, schedule.allocations.end()),
            (std::vector<Allocation>{staging(3, 0, 0x50000, 128, 0), staging(4, 0, 0x50080, 128, 0),
                                     staging(5, 1, 0x50000, 128, 0)}));
  expect_sound_and_lowered(schedule);
  const auto programs = lower_for_vrex(schedule);
  ASSERT_TRUE(programs.has_value());
  // On tile 0 each command reads its destination's home (0x90000 for tensor 0, 0x91000 for tensor
  // 1) and its staged source.
  const auto commands = compiler::testing::resolved_commands((*programs)[0]);
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].input_addresses, (std::vector<std::uint32_t>{0x90000, 0x50000}));
  EXPECT_EQ(commands[1].input_addresses, (std::vector<std::uint32_t>{0x91000, 0x50080}));
}

TEST(RowShardedAdd, RemoteSourcesThatOverfillOneTilesWindowAreRejected) {
  // Two 2 × 4096 sources fill tile 0's window exactly; a third has no room left.
  const auto run = [](std::size_t count) {
    std::vector<RowShardPlacement> destination, source;
    for (std::size_t i = 0; i < count; ++i) {
      const auto row_start = static_cast<std::uint16_t>(2 * i);
      destination.push_back(shard(i, 0, row_start, 2, 4096));
      source.push_back(shard(count + i, 1, row_start, 2, 4096));
    }
    Schedule schedule;
    schedule.tile_count = 2;
    return append_add_f16_row_shards_in_place(schedule, destination, source);
  };
  EXPECT_TRUE(run(2).has_value());
  const auto rejected = run(3);
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().to_string(),
            "invalid graph: row-sharded add sources received on one tile exceed the exchange window");
}

TEST(RowShardedAdd, OneSourceFeedingTwoShardsOfATileIsReceivedOnce) {
  const std::vector<RowShardPlacement> destination = {shard(0, 0, 0), shard(1, 0, 0)};
  const std::vector<RowShardPlacement> source = {shard(2, 1, 0), shard(3, 1, 0)};
  std::vector<RowShardPlacement> all = destination;
  all.insert(all.end(), source.begin(), source.end());
  Schedule schedule = holding(2, all);
  // Both destinations on tile 0 cover rows 0..3, and both sources match them. Only tensor 2 is
  // transferred, and only once.
  ASSERT_TRUE(append_add_f16_row_shards_in_place(schedule, destination, source).has_value());
  EXPECT_EQ(exchange_at(schedule, 0).transfers, (std::vector<Transfer>{{1, 0, TensorId{2}, 128}}));
  expect_sound_and_lowered(schedule);
}

TEST(RowShardedAdd, RemoteSourcesAreStagedAroundDataLiveInTheWindow) {
  const std::vector<RowShardPlacement> destination = {shard(0, 0, 0)};
  const std::vector<RowShardPlacement> source = {shard(1, 1, 0)};
  Schedule schedule = holding(2, {destination[0], source[0]});
  // Tensor 7 occupies 0x50000..0x50040 of tile 0's window for the rest of the schedule, so the
  // staged source goes right after it.
  schedule.allocations.push_back(resident_home(7, 0, 0x50000, 0x40));
  ASSERT_TRUE(append_add_f16_row_shards_in_place(schedule, destination, source).has_value());
  EXPECT_EQ(schedule.allocations.back(), staging(1, 0, 0x50040, 128, 0));
  expect_sound_and_lowered(schedule);
}

TEST(AffineLayerNorm, AffineRowsAreNeverStagedOverLiveDataInTheWindow) {
  const std::vector<RowShardPlacement> input = {{TensorId{0}, 0xa0000, 0, 0, 4, 16},
                                                {TensorId{1}, 0xa0000, 1, 4, 4, 16}};
  Schedule original;
  original.tile_count = 2;
  original.phases.push_back(Phase::Compute{OpId{0}, {}});
  // Tensor 2 lives to the end at 0x50020 on tile 1. That lies inside the 64 bytes the two 32-byte
  // affine rows need from 0x50000.
  original.allocations = {resident_home(0, 0, 0xa0000, 128), resident_home(1, 1, 0xa0000, 128),
                          resident_home(2, 1, 0x50020, 8)};
  Schedule schedule = original;
  const auto rejected = append_affine_layer_norm_f16(schedule, input, {0xa8000, 0xb0000, EPSILON_1E_6});
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(
      rejected.error().to_string(),
      "SRAM allocation failed: appended FP16 affine layer norm cannot stage its affine rows over live data "
      "on tile 1");
  EXPECT_EQ(schedule, original);

  // Data that ended before the norm's exchange is no obstacle.
  schedule.allocations[2].live_until = 1;
  const auto appended = append_affine_layer_norm_f16(schedule, input, {0xa8000, 0xb0000, EPSILON_1E_6});
  ASSERT_TRUE(appended.has_value()) << appended.error();
  expect_sound_and_lowered(schedule);
}

TEST(AffineLayerNorm, OutputsInTheExchangeWindowKeepClearOfTheStagedAffineRows) {
  // The data area is the exchange window itself: the receiving tile's output is written by the phase
  // that reads the staged rows, so it goes behind them, while the owner's output may start at the base.
  const std::vector<RowShardPlacement> input = {{TensorId{0}, 0xa0000, 0, 0, 4, 16},
                                                {TensorId{1}, 0xa0000, 1, 4, 4, 16}};
  Schedule schedule;
  schedule.tile_count = 2;
  schedule.allocations = {resident_home(0, 0, 0xa0000, 128), resident_home(1, 1, 0xa0000, 128)};
  // Each affine row is 16 × 2 = 32 bytes, so the pair takes the first 64 bytes of the window on
  // the receiving tile.
  const auto appended = append_affine_layer_norm_f16(
      schedule, input, {EXCHANGE_WINDOW_BASE, EXCHANGE_WINDOW_LIMIT, EPSILON_1E_6});
  ASSERT_TRUE(appended.has_value()) << appended.error();
  const std::uint16_t owner = appended->affine[0].tile;
  for (const RowShardPlacement& output : appended->output)
    EXPECT_EQ(output.address, output.tile == owner ? EXCHANGE_WINDOW_BASE : EXCHANGE_WINDOW_BASE + 64)
        << output;
  expect_sound_and_lowered(schedule);
}

// appended GEMM -> bias add -> blocked GeLU -> appended GEMM fed by the GeLU's A16 blocks.
TEST(BlockedGelu, FeedsTheNextAppendedGemmAfterABiasAdd) {
  Schedule schedule;
  schedule.tile_count = 8;
  std::vector<BlockPlacement> input;
  // Builds four 12 × 64 A16 blocks in a 2 × 2 grid on tiles 1, 3, 5 and 7. Each block is 12 × 64 ×
  // 2 = 1536 bytes at 0xa0000.
  for (std::uint16_t k = 0; k < 4; ++k) {
    const auto row = static_cast<std::uint16_t>(k / 2);
    const auto column = static_cast<std::uint16_t>(k % 2);
    input.push_back({TensorId{k + 1u}, static_cast<std::uint16_t>(2 * k + 1), 0xa0000, row, column,
                     static_cast<std::uint16_t>(12 * row), 12, static_cast<std::uint16_t>(64 * column), 64});
    schedule.allocations.push_back(resident_home(k + 1u, input.back().tile, 0xa0000, 12 * 64 * 2));
  }

  const auto first = append_blocked_gemm_f16_with_a16_blocks(schedule, input, f16_config(24, 128, 128, 8));
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_EQ(first->output.size(), 4u);
  ASSERT_TRUE(append_bias_f16_c16(schedule, first->output, 0xa0000, 0xe8000).has_value());
  const std::size_t gelu_phase = schedule.phases.size();
  const auto activated = append_c16_to_a16_blocks_gelu_f16(schedule, first->output, 0xa0000, 0xe8000);
  ASSERT_TRUE(activated.has_value()) << activated.error();
  // Ending the first GEMM's outputs after the GeLU has read them frees their storage before the
  // second GEMM is placed.
  ASSERT_TRUE(end_tensor_lifetimes(schedule, first->output, &BlockPlacement::tensor).has_value());
  const auto second =
      append_blocked_gemm_f16_with_a16_blocks(schedule, *activated, f16_config(24, 128, 64, 8));
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->output.size(), 2u);

  // Every GeLU output is read by a later command: the second GEMM's input placement.
  for (const BlockPlacement& block : *activated) {
    bool read = false;
    for (std::size_t phase = gelu_phase + 1; phase < schedule.phases.size(); ++phase)
      if (const auto* compute = std::get_if<Phase::Compute>(&schedule.phases[phase].value))
        for (const KernelCommand& command : compute->commands)
          read = read || std::ranges::find(command.inputs, block.tensor) != command.inputs.end();
    EXPECT_TRUE(read) << block;
  }
  expect_sound_and_lowered(schedule);
}
}  // namespace
}  // namespace yoru::compiler::rowwise
