/*
 * Tests appending a blocked F16 GEMM onto a parent schedule whose A16 input already sits in
 * resident blocks, built with the a16_parent fixture. The append adds an exchange phase that
 * stages each block held on a tile other than the one the GEMM wants. It then adds a prelude
 * compute phase whose copy_u64 commands place those blocks as GEMM left operands, followed by the
 * GEMM's own phases, with tensor ids numbered above the parent's. The tests check transfers,
 * staging order, lifetimes, arena placement and what a failed append leaves behind. Further tests
 * cover choosing a tile rotation, rotating a plan's tiles and shifting its tensor ids.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fixtures.hpp"
#include "plan_checks.hpp"
#include "yoru/compiler/gemm/append.hpp"
#include "yoru/compiler/rowwise/lifetimes.hpp"

namespace yoru::compiler {
namespace {

using testing::a16_parent;
using testing::A16Parent;
using testing::expect_sound_and_lowered;
using testing::f16_config;
using testing::lower_for_vrex;
using testing::storage_conflicts;
using testing::unresolved_operands;

// Collects the ExchangeStaging allocations that phase `phase` delivers to `tile`, in schedule
// order. The pointers refer into schedule.allocations, so they go stale if that vector
// reallocates.
std::vector<const Allocation*> staging_of_phase(const Schedule& schedule, std::size_t phase,
                                                std::uint16_t tile) {
  std::vector<const Allocation*> staging;
  for (const Allocation& a : schedule.allocations) {
    const auto* kind = std::get_if<AllocationKind::ExchangeStaging>(&a.kind.value);
    if (kind != nullptr && kind->phase == phase && a.tile == tile) staging.push_back(&a);
  }
  return staging;
}

// Four tiles, with the parent holding 128 bytes on tile 0, and two child blocks on tiles 0 and 1.
// Rotation r moves a block from tile t to (t + r) % 4, and each block adds 64 bytes to its tile's
// load.
TEST(ResidentTileRotation, SpreadsChildBlocksAwayFromLoadedTiles) {
  Schedule parent;
  parent.tile_count = 4;
  parent.allocations = {{TensorId{0}, 0, 0xA0000, 128, 0, LIVE_TO_END, AllocationKind::Home{}}};
  const std::vector<BlockPlacement> child = {{.tensor = TensorId{}, .tile = 0, .rows = 1, .columns = 32},
                                             {.tensor = TensorId{}, .tile = 1, .rows = 1, .columns = 32}};
  const std::vector<MemoryArena> arenas = {{0xA0000, 0xE8000}};
  // Loads [192, 64, 0, 0] (rotation 0) and [192, 0, 0, 64] (rotation 3) lose to [128, 64, 64, 0];
  // rotations 1 and 2 tie on both sums and the smaller wins.
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(parent, child, 2, arenas, 0), 1);
  // Storage outside every arena, or before the window start, weighs nothing.
  const std::vector<MemoryArena> elsewhere = {{0xB0000, 0xC0000}};
  // The only arena starts above the parent's allocation at 0xA0000, so tile 0 carries no parent
  // load and no rotation beats 0.
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(parent, child, 2, elsewhere, 0), 0);
  // With a window start of 1, the same allocation, live from phase 0, is likewise not counted.
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(parent, child, 2, arenas, 1), 0);
  Schedule empty;
  // A parent with no allocations gives no tile a load, so rotation 0 stands.
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(empty, child, 2, arenas, 0), 0);
}

TEST(ResidentTileRotation, GapsBetweenArenasDoNotCount) {
  Schedule parent;
  parent.tile_count = 2;
  // Tile 0 holds 0x100 bytes inside the arenas, tile 1 a larger block mostly in the gap between them.
  parent.allocations = {{TensorId{0}, 0, 0xA0000, 0x100, 0, LIVE_TO_END, AllocationKind::Home{}},
                        {TensorId{1}, 1, 0xA0F80, 0x1000, 0, LIVE_TO_END, AllocationKind::Home{}}};
  // Tile 1's block spans 0xA0F80 to 0xA1F80. Only 0xA0F80..0xA1000, which is 0x80 bytes, falls in
  // the first arena, and none of it reaches 0xC0000.
  const std::vector<MemoryArena> arenas = {{0xA0000, 0xA1000}, {0xC0000, 0xC1000}};
  const std::vector<BlockPlacement> child = {{.tensor = TensorId{}, .tile = 0, .rows = 1, .columns = 32}};
  // Tile 1 counts 0x80 bytes, fewer than tile 0's 0x100, so the block moves to tile 1.
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(parent, child, 2, arenas, 0), 1);
}

TEST(AppendedGemm, ASingleRemoteBlockIsStagedCopiedAndMultiplied) {
  // One 12 × 64 block, tensor 1, sits on tile 1 at 0xA0000.
  A16Parent parent = a16_parent(2, 0, 12, 64, 64, [](std::size_t) { return std::uint16_t{1}; });
  const auto appended =
      append_blocked_gemm_f16_with_a16_blocks(parent.schedule, parent.blocks, f16_config(12, 64, 64, 2));
  ASSERT_TRUE(appended.has_value()) << appended.error();
  ASSERT_EQ(appended->output.size(), 1u);
  ASSERT_EQ(appended->right.size(), 1u);
  const Schedule& schedule = parent.schedule;
  // The parent has no phases, so the appended exchange is phase 0 and the prelude is phase 1.
  const auto& exchange = std::get<Phase::Exchange>(schedule.phases[0].value);
  ASSERT_EQ(exchange.transfers.size(), 1u);
  // Tensor 1 crosses from tile 1 to tile 0, carrying 12 × 64 × 2 = 1536 bytes.
  EXPECT_EQ(exchange.transfers[0], (Transfer{1, 0, TensorId{1}, 12 * 64 * 2}));
  const auto& prelude = std::get<Phase::Compute>(schedule.phases[1].value);
  EXPECT_EQ(prelude.op, OpId{1});
  ASSERT_EQ(prelude.commands.size(), 1u);
  const KernelCommand& copy = prelude.commands[0];
  // The copy runs on tile 0 and takes tensor 1 as input; 192 is those 1536 bytes counted in 8-byte
  // units.
  EXPECT_EQ(copy,
            (KernelCommand{
                0,
                copy.output,
                {TensorId{1}, TensorId{1}},
                {192, 32, 0},
                {"copy_u64", {192}, 6, "distributed A16 GEMM input placement", 8},
                {{"label", "place distributed GEMM input"}, {"row_start", "0"}, {"column_start", "0"}}}));
  // The GEMM's tensors are numbered above the parent's only tensor.
  EXPECT_EQ(copy.output, TensorId{2});
  // The copied left block gets its own home, which starts after phase 0 and ends before
  // LIVE_TO_END, so it does not keep its bytes for the rest of the program.
  bool left_home_seen = false;
  for (const Allocation& a : schedule.allocations) {
    if (a.tensor != copy.output || !std::holds_alternative<AllocationKind::Home>(a.kind.value)) continue;
    left_home_seen = true;
    EXPECT_GT(a.live_from, 0u);
    EXPECT_NE(a.live_until, LIVE_TO_END);
  }
  EXPECT_TRUE(left_home_seen);
  expect_sound_and_lowered(schedule);

  // Works on a copy of the schedule. After the output lifetimes are ended, every home lying within
  // the output block's 1536 bytes on its tile must stop being live to the end.
  Schedule ended = schedule;
  ASSERT_TRUE(rowwise::end_tensor_lifetimes(ended, appended->output, &BlockPlacement::tensor).has_value());
  const BlockPlacement& output = appended->output[0];
  for (const Allocation& a : ended.allocations)
    if (std::holds_alternative<AllocationKind::Home>(a.kind.value) && a.tile == output.tile &&
        output.address <= a.address && a.address + a.size <= output.address + 12u * 64 * 2) {
      EXPECT_NE(a.live_until, LIVE_TO_END) << a;
    }
}

TEST(AppendedGemm, StagingOverDataLiveInTheExchangeWindowIsRefused) {
  A16Parent parent = a16_parent(2, 0, 12, 64, 64, [](std::size_t) { return std::uint16_t{1}; });
  // Tensor 9 lives to the end on tile 0, 8 bytes into the exchange window, which is where the
  // block crossing to tile 0 would be staged. The expected message fixes the tile and the live
  // tensor but leaves the staged tensor's id open between the prefix and the suffix.
  parent.schedule.allocations.push_back(testing::resident_home(9, 0, EXCHANGE_WINDOW_BASE + 8, 8));
  const auto appended =
      append_blocked_gemm_f16_with_a16_blocks(parent.schedule, parent.blocks, f16_config(12, 64, 64, 2));
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().to_string().find("SRAM allocation failed: tile 0 receives tensor "), 0u)
      << appended.error();
  EXPECT_TRUE(appended.error().to_string().ends_with(" in its exchange window over live tensor 9"))
      << appended.error();
}

TEST(AppendedGemm, ArenasInTheExchangeWindowDoNotPlaceBlocksOverItsStaging) {
  // Arenas in the window put the left block at its base, where the prelude receives the remote input
  // block that the copy reads in the phase the left block starts.
  A16Parent parent = a16_parent(2, 0, 12, 64, 64, [](std::size_t) { return std::uint16_t{1}; });
  MemoryPolicy memory;
  memory.resident = {{0xB0000, 0xE8000}};
  memory.transient = {{EXCHANGE_WINDOW_BASE, EXCHANGE_WINDOW_LIMIT}};
  const auto appended = append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
      parent.schedule, parent.blocks, f16_config(12, 64, 64, 2), memory);
  ASSERT_FALSE(appended.has_value());
  // Tensor 2 is the left block that the copy produces; it is reported as live under tensor 1's
  // staging.
  EXPECT_EQ(appended.error().to_string(),
            "SRAM allocation failed: tile 0 receives tensor 1 in its exchange window over live tensor 2");
}

TEST(AppendedGemm, StagingOfSeveralBlocksIsPackedInOrderOnEachTile) {
  // Every input block sits on the tile that does not hold its left block, so all six cross.
  A16Parent parent =
      a16_parent(2, 0, 24, 192, 64, [](std::size_t k) { return static_cast<std::uint16_t>((k + 1) % 2); });
  // Splitting 24 × 192 into 64-column blocks gives 2 × 3 = 6 blocks, and block k sits on tile (k +
  // 1) % 2.
  const auto appended =
      append_blocked_gemm_f16_with_a16_blocks(parent.schedule, parent.blocks, f16_config(24, 192, 64, 2));
  ASSERT_TRUE(appended.has_value()) << appended.error();
  for (const std::uint16_t tile : {0, 1}) {
    const std::vector<const Allocation*> staging = staging_of_phase(parent.schedule, 0, tile);
    EXPECT_GT(staging.size(), 1u) << "tile " << tile;
    // On each tile, each staging allocation starts at or after the end of the one before it, so
    // they are packed in order without overlap.
    for (std::size_t i = 1; i < staging.size(); ++i)
      EXPECT_GE(staging[i]->address, staging[i - 1]->address + staging[i - 1]->size);
  }
  expect_sound_and_lowered(parent.schedule);
}

TEST(AppendedGemm, LifetimesFollowThePreludeAndTheGemm) {
  // The parent has three empty phases, so the exchange is phase 3, the prelude is phase 4, and the
  // GEMM starts at phase 5.
  const std::size_t p = 3;
  A16Parent parent =
      a16_parent(2, p, 24, 128, 64, [](std::size_t k) { return static_cast<std::uint16_t>(k % 2); });
  const BlockedGemmConfig config = f16_config(24, 128, 128, 2);
  // Planning the same config on its own gives the GEMM's phase count, which must follow the
  // exchange and the prelude unchanged.
  const std::size_t gemm_phases = plan_blocked_gemm(config)->schedule.phases.size();
  const auto appended = append_blocked_gemm_f16_with_a16_blocks(parent.schedule, parent.blocks, config);
  ASSERT_TRUE(appended.has_value()) << appended.error();
  const Schedule& schedule = parent.schedule;
  ASSERT_EQ(schedule.phases.size(), p + 2 + gemm_phases);
  const auto& prelude = std::get<Phase::Compute>(schedule.phases[p + 1].value);
  EXPECT_EQ(prelude.op, OpId{p + 1});

  std::unordered_set<TensorId> left, right, output;
  // Splitting 24 × 128 into 64-column blocks gives 2 × 2 = 4 input blocks, so four copies make
  // four left tensors.
  for (const KernelCommand& copy : prelude.commands) left.insert(copy.output);
  for (const BlockPlacement& block : appended->right) right.insert(block.tensor);
  for (const BlockPlacement& block : appended->output) output.insert(block.tensor);
  EXPECT_EQ(left.size(), 4u);
  for (const Allocation& a : schedule.allocations) {
    if (!std::holds_alternative<AllocationKind::Home>(a.kind.value)) continue;
    const std::pair lifetime(a.live_from, a.live_until);
    // Left blocks live from the prelude to the end of the appended phases, weights for the whole
    // program, and outputs from p + 3 to the end.
    if (left.contains(a.tensor)) {
      EXPECT_EQ(lifetime, std::pair(p + 1, p + 2 + gemm_phases));
    }
    if (right.contains(a.tensor)) {
      EXPECT_EQ(lifetime, std::pair(std::size_t{0}, LIVE_TO_END));
    }
    if (output.contains(a.tensor)) {
      EXPECT_EQ(lifetime, std::pair(p + 3, LIVE_TO_END));
    }
  }
  expect_sound_and_lowered(schedule);
}

TEST(AppendedGemm, WeightsLandHighInResidentArenasAndActivationsLowInFreeTransientBytes) {
  // One 12 × 64 block sits on tile 0, and the parent has one phase, so the prelude read below is
  // phase 2.
  A16Parent parent = a16_parent(2, 1, 12, 64, 64, [](std::size_t) { return std::uint16_t{0}; });
  // Something the parent still holds at the bottom of the transient arena, and something it held before.
  parent.schedule.allocations.push_back(
      {TensorId{7}, 0, 0xB0000, 0x100, 0, LIVE_TO_END, AllocationKind::Home{}});
  // Tensor 8 held 0xB0000 on tile 1 only in phase 0, so that address is free again when the output
  // is placed there.
  parent.schedule.allocations.push_back({TensorId{8}, 1, 0xB0000, 0x100, 0, 1, AllocationKind::Home{}});
  MemoryPolicy memory;
  memory.resident = {{0xC0000, 0xD0000}};
  memory.transient = {{0xB0000, 0xC0000}};
  memory.resident_tile_assignment = ResidentTileAssignment::Fixed{};
  const auto appended = append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
      parent.schedule, parent.blocks, f16_config(12, 64, 64, 2), memory);
  ASSERT_TRUE(appended.has_value()) << appended.error();
  // Fixed assignment keeps the planner's tiles: the weight on tile 1, the output on tile 1.
  EXPECT_EQ(appended->right[0].tile, 1);
  // The 64 × 64 weight is 8192 bytes, so it sits at 0xCE000 and ends at the resident arena's top,
  // 0xD0000.
  EXPECT_EQ(appended->right[0].address, 0xD0000u - 64 * 64 * 2);
  EXPECT_EQ(appended->output[0].tile, 1);
  EXPECT_EQ(appended->output[0].address, 0xB0000u);
  const auto& copy = std::get<Phase::Compute>(parent.schedule.phases[2].value).commands[0];
  for (const Allocation& a : parent.schedule.allocations)
    if (a.tensor == copy.output && std::holds_alternative<AllocationKind::Home>(a.kind.value)) {
      // The left copy on tile 0 starts just past tensor 7's 0x100 bytes, at the bottom of the
      // transient arena.
      EXPECT_EQ(a.address, 0xB0100u);
    }
  expect_sound_and_lowered(parent.schedule);
}

TEST(AppendedGemm, InArenasPutsWeightsInTheArenasAndActivationsInTheDataWindow) {
  A16Parent parent =
      a16_parent(2, 0, 24, 128, 64, [](std::size_t k) { return static_cast<std::uint16_t>(k % 2); });
  // The arenas are listed out of address order, and the first one listed is the one expected to
  // take the weights.
  const std::vector<MemoryArena> arenas = {{0xD0000, 0xD8000}, {0xC8000, 0xD0000}};
  BlockedGemmConfig config = f16_config(24, 128, 128, 2);
  // This confines activations to 0xB0000..0xC8000, below both arenas.
  config.data_limit = 0xC8000;
  const auto appended =
      append_blocked_gemm_f16_with_a16_blocks_in_arenas(parent.schedule, parent.blocks, config, arenas);
  ASSERT_TRUE(appended.has_value()) << appended.error();
  // The first arena has room for every weight, packed down from its top on each tile.
  for (const BlockPlacement& block : appended->right) {
    EXPECT_GE(block.address, 0xD0000u);
    EXPECT_LE(block.address + 64u * 64 * 2, 0xD8000u);
  }
  for (const BlockPlacement& block : appended->output) {
    EXPECT_GE(block.address, 0xB0000u);
    EXPECT_LE(block.address + 12u * 64 * 2, 0xC8000u);
  }
  expect_sound_and_lowered(parent.schedule);
}

TEST(AppendedGemm, FailuresAndWhatTheyLeave) {
  struct Case {
    const char* name;
    BlockedGemmConfig config;
    MemoryPolicy memory;
    std::size_t dropped_block;  // index of an input block left out, or past the end
    std::string message;
    bool phases_pushed;
  };
  // The valid policy uses resident 0xC0000..0xE8000 and transient 0xB0000..0xC0000, and each case
  // below breaks one thing. An index of 99 is past the six blocks, so those cases drop nothing.
  MemoryPolicy valid;
  valid.resident = {{0xC0000, 0xE8000}};
  valid.transient = {{0xB0000, 0xC0000}};
  MemoryPolicy no_resident = valid;
  no_resident.resident.clear();
  MemoryPolicy tiny_resident = valid;
  tiny_resident.resident = {{0xC0000, 0xC1000}};
  BlockedGemmConfig f32 = f16_config(24, 192, 64, 2);
  f32.data_type = GemmDataType::F32{};
  // With three column blocks per row block, dropping block 4 removes row block 1, column block 1.
  // The tiny arena's 4096 bytes cannot hold an 8192-byte weight.
  const Case cases[] = {
      {"f32", f32, valid, 99, "invalid graph: A16 block composition requires an FP16 GEMM", false},
      {"policy", f16_config(24, 192, 64, 2), no_resident, 99,
       "SRAM allocation failed: invalid tile-memory policy", false},
      {"missing", f16_config(24, 192, 64, 2), valid, 4, "invalid graph: GEMM input block (1, 1) is missing",
       false},
      {"no room", f16_config(24, 192, 64, 2), tiny_resident, 99,
       "SRAM allocation failed: cannot place 8192-byte resident GEMM tensor 6 on tile 0: SRAM allocation "
       "failed: no arena can hold a 8192-byte SRAM allocation",
       false},
  };
  for (const Case& c : cases) {
    A16Parent parent =
        a16_parent(2, 1, 24, 192, 64, [](std::size_t k) { return static_cast<std::uint16_t>((k + 1) % 2); });
    std::vector<BlockPlacement> input = parent.blocks;
    if (c.dropped_block < input.size()) input.erase(input.begin() + c.dropped_block);
    const Schedule before = parent.schedule;
    const auto result = append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(parent.schedule, input,
                                                                                   c.config, c.memory);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().to_string(), c.message) << c.name;
    // A failure must leave the phases as they were and the parent's allocations intact at the
    // front; anything added after them may only be staging.
    EXPECT_EQ(parent.schedule.phases, before.phases) << c.name;
    // Only staging of blocks met before the missing one may remain.
    const std::vector<Allocation> kept(parent.schedule.allocations.begin(),
                                       parent.schedule.allocations.begin() + before.allocations.size());
    EXPECT_EQ(kept, before.allocations) << c.name;
    for (std::size_t i = before.allocations.size(); i < parent.schedule.allocations.size(); ++i)
      EXPECT_TRUE(
          std::holds_alternative<AllocationKind::ExchangeStaging>(parent.schedule.allocations[i].kind.value));
  }
}

TEST(AppendedGemm, StagingBeyondTheExchangeWindowFailsWithoutPhases) {
  // Sixteen 3072-byte input blocks cross to each tile: eleven already pass the 32 KiB window.
  A16Parent parent =
      a16_parent(2, 0, 24, 2048, 128, [](std::size_t k) { return static_cast<std::uint16_t>((k + 1) % 2); });
  // Splitting 24 × 2048 into 128-column blocks gives 32 blocks of 12 × 128 × 2 = 3072 bytes, and
  // every one of them crosses. On one tile, 11 × 3072 = 33792 already exceeds 32768.
  BlockedGemmConfig config = f16_config(24, 2048, 64, 2);
  config.inner_block_dimension = 128;
  const std::size_t parent_allocations = parent.schedule.allocations.size();
  const auto result = append_blocked_gemm_f16_with_a16_blocks(parent.schedule, parent.blocks, config);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            CompileError::memory("distributed A16 GEMM input staging exhausts tile 0 exchange window"));
  // The parent had no phases and none were added.
  EXPECT_TRUE(parent.schedule.phases.empty());
  // The staging of the twenty blocks met before the failing one stays.
  EXPECT_EQ(parent.schedule.allocations.size(), parent_allocations + 20);
}

TEST(AppendedGemm, ScratchOverStorageTheParentStillHoldsIsRefused) {
  // The first GEMM's weight lands at the top of the interleaved element; the second GEMM's 100 × 128
  // accumulator, which always starts at the element's base, would reach into it.
  A16Parent parent = a16_parent(1, 0, 12, 64, 64, [](std::size_t) { return std::uint16_t{0}; });
  MemoryPolicy memory;
  memory.resident = {{0x80000, 0x88000}, {0xC8000, 0xE8000}};
  memory.transient = {{0xA0000, 0xC8000}};
  memory.resident_tile_assignment = ResidentTileAssignment::Fixed{};
  BlockedGemmConfig first = f16_config(12, 64, 64, 1);
  first.data_limit = 0xC8000;
  const auto weights = append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
      parent.schedule, parent.blocks, first, memory);
  ASSERT_TRUE(weights.has_value()) << weights.error();
  // 0x86000 is 0x88000 minus 8192, the top of the first resident arena.
  ASSERT_EQ(weights->right[0].address, 0x86000u);

  BlockedGemmConfig second = f16_config(100, 64, 128, 1);
  second.block_dimension = 128;
  second.row_block_dimension = 100;
  second.data_limit = 0xC8000;
  // A 100 × 64 input of 12800 bytes sits on tile 0 at 0xC0000, recorded as a home that lives to
  // the end.
  const BlockPlacement input{TensorId{1}, 0, 0xC0000, 0, 0, 0, 100, 0, 64};
  parent.schedule.allocations.push_back(
      {TensorId{1}, 0, 0xC0000, 100 * 64 * 2, 0, LIVE_TO_END, AllocationKind::Home{}});
  const Schedule before = parent.schedule;
  const auto result = append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
      parent.schedule, std::span(&input, 1), second, memory);
  // If the append wrongly succeeds, the failure message shows the first storage conflict it
  // created.
  ASSERT_FALSE(result.has_value()) << storage_conflicts(parent.schedule).front();
  EXPECT_EQ(result.error(), CompileError::memory(
                                "appended GEMM scratch overlaps storage the schedule still holds on tile 0"));
  // The refusal leaves the whole schedule exactly as it was.
  EXPECT_EQ(parent.schedule, before);
}

TEST(RotateGemmPlanTiles, MovesEveryTileAndRefusesCollidingPeaks) {
  BlockedGemmPlan plan = *plan_blocked_gemm(f16_config(24, 128, 128, 3));
  BlockedGemmPlan rotated = plan;
  // Rotation 0 leaves the plan unchanged.
  ASSERT_TRUE(rotate_gemm_plan_tiles(rotated, 0).has_value());
  EXPECT_EQ(rotated, plan);
  ASSERT_TRUE(rotate_gemm_plan_tiles(rotated, 2).has_value());
  // Rotation 2 maps tile t to (t + 2) % 3; for example, tile 2 becomes tile 1.
  const auto moved = [](std::uint16_t tile) { return static_cast<std::uint16_t>((tile + 2) % 3); };
  for (std::size_t i = 0; i < plan.output.size(); ++i)
    EXPECT_EQ(rotated.output[i].tile, moved(plan.output[i].tile));
  for (std::size_t i = 0; i < plan.right.size(); ++i)
    EXPECT_EQ(rotated.right[i].tile, moved(plan.right[i].tile));
  for (std::size_t i = 0; i < plan.schedule.allocations.size(); ++i)
    EXPECT_EQ(rotated.schedule.allocations[i].tile, moved(plan.schedule.allocations[i].tile));
  const auto& transfer = std::get<Phase::Exchange>(plan.schedule.phases[0].value).transfers.at(0);
  const auto& rotated_transfer = std::get<Phase::Exchange>(rotated.schedule.phases[0].value).transfers.at(0);
  EXPECT_EQ(rotated_transfer.source_tile, moved(transfer.source_tile));
  EXPECT_EQ(rotated_transfer.destination_tile, moved(transfer.destination_tile));
  const auto& command = std::get<Phase::Compute>(plan.schedule.phases[1].value).commands.at(0);
  EXPECT_EQ(std::get<Phase::Compute>(rotated.schedule.phases[1].value).commands.at(0).tile,
            moved(command.tile));

  plan.schedule.peak_sram = {{0, 1}, {2, 2}};
  // peak_sram keys move with their tiles: under rotation 1, key 0 becomes 1 and key 2 becomes 0,
  // and the values stay the same.
  ASSERT_TRUE(rotate_gemm_plan_tiles(plan, 1).has_value());
  EXPECT_EQ(plan.schedule.peak_sram, (std::map<std::uint16_t, std::uint32_t>{{1, 1}, {0, 2}}));
  // Tile 3 of a 3-tile plan wraps onto tile 0's entry.
  plan.schedule.peak_sram = {{0, 1}, {3, 2}};
  // (0 + 1) % 3 and (3 + 1) % 3 are both 1, so two entries would share key 1.
  const auto collided = rotate_gemm_plan_tiles(plan, 1);
  ASSERT_FALSE(collided.has_value());
  EXPECT_EQ(collided.error(), CompileError::graph("GEMM tile rotation produced duplicate peak SRAM entries"));
}

TEST(RemapGemmTensors, ShiftsEveryIdOrNothing) {
  BlockedGemmPlan plan = *plan_blocked_gemm(f16_config(12, 64, 64, 2));
  const BlockedGemmPlan original = plan;
  // Shifting by max − 2 overflows the plan's larger ids, and the failure must leave every id
  // unshifted.
  const auto overflow = remap_gemm_tensors(plan, std::numeric_limits<std::size_t>::max() - 2);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error(), CompileError::memory("GEMM tensor ID overflow"));
  EXPECT_EQ(plan, original);

  ASSERT_TRUE(remap_gemm_tensors(plan, 100).has_value());
  EXPECT_EQ(plan.left[0].tensor, TensorId{original.left[0].tensor.value + 100});
  EXPECT_EQ(plan.output[0].tensor, TensorId{original.output[0].tensor.value + 100});
  for (std::size_t i = 0; i < plan.schedule.allocations.size(); ++i) {
    const Allocation& a = plan.schedule.allocations[i];
    EXPECT_EQ(a.tensor.value, original.schedule.allocations[i].tensor.value + 100);
    // Aliases point at the output tensor, and their source is shifted along with it.
    if (const auto* alias = std::get_if<AllocationKind::HomeAlias>(&a.kind.value)) {
      EXPECT_EQ(alias->source, plan.output[0].tensor);
    }
  }
  const auto& command = std::get<Phase::Compute>(plan.schedule.phases[1].value).commands.at(0);
  const auto& before = std::get<Phase::Compute>(original.schedule.phases[1].value).commands.at(0);
  // Command outputs and inputs are shifted by the same offset as the allocations.
  EXPECT_EQ(command.output.value, before.output.value + 100);
  EXPECT_EQ(command.inputs[0].value, before.inputs[0].value + 100);
}

}  // namespace
}  // namespace yoru::compiler
