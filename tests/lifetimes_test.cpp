/*
 * Tests make_tensors_resident and end_tensor_lifetimes on small schedules from one_tile_schedule,
 * whose first argument sets the phase count that ended tensors stop at. Making a tensor resident
 * stretches its Home allocation from phase 0 to LIVE_TO_END, unless other storage would overlap it
 * at other phases. Ending a tensor sets live_until to the phase count, and also ends resident
 * Homes lying wholly inside the released bytes. Some refusals leave the schedule unchanged, while
 * others keep the changes made before the failing tensor, as each test checks.
 */
#include "yoru/compiler/rowwise/lifetimes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "fixtures.hpp"
#include "yoru/compiler/gemm/gemm.hpp"

namespace yoru::compiler::rowwise {
namespace {

using compiler::testing::one_tile_schedule;

// A Home on the given tile, live from phase 0 to LIVE_TO_END, that is already resident.
Allocation resident(std::size_t tensor, std::uint32_t address, std::uint32_t size, std::uint16_t tile = 0) {
  return {TensorId{tensor}, tile, address, size, 0, LIVE_TO_END, AllocationKind::Home{}};
}

TEST(MakeTensorsResident, StretchesAHomeOverTheWholeProgram) {
  // A Home live only from phase 1 to 2 must become live from 0 to LIVE_TO_END.
  Schedule schedule = one_tile_schedule(1, {{TensorId{4}, 0, 0x80000, 128, 1, 2, AllocationKind::Home{}}});
  ASSERT_TRUE(make_tensors_resident(schedule, {TensorId{4}}).has_value());
  EXPECT_EQ(schedule.allocations[0].live_from, 0u);
  EXPECT_EQ(schedule.allocations[0].live_until, LIVE_TO_END);
}

TEST(MakeTensorsResident, AnUnknownTensorFailsAfterTheKnownOnesAreResident) {
  // A staging buffer is not a home: a tensor that has only one is unknown here.
  Schedule schedule =
      one_tile_schedule(3, {{TensorId{1}, 0, 0x60000, 64, 1, 2, AllocationKind::Home{}},
                            {TensorId{2}, 0, 0x50000, 64, 1, 2, AllocationKind::ExchangeStaging{1}}});
  // Tensors are handled in order: tensor 1 is stretched before tensor 2, which has only a staging
  // buffer, is found unknown.
  const auto result = make_tensors_resident(schedule, std::vector{TensorId{1}, TensorId{2}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CompileError::graph("cannot retain unknown tensor 2"));
  // The stretch of tensor 1 stays in place after the failure, and the staging buffer keeps its
  // end.
  EXPECT_EQ(schedule.allocations[0].live_until, LIVE_TO_END);
  EXPECT_EQ(schedule.allocations[1].live_until, 2u);
}

// Tensor 4 holds 0x80000..0x80080 of tile 0 in phases 2 and 3 of five; stretching it must not give it bytes
// that another allocation holds at other phases, as loading it before the run would be overwritten.
TEST(MakeTensorsResident, RefusesToStretchOverStorageUsedAtOtherPhases) {
  struct Case {
    const char* name;
    Allocation other;
    std::vector<TensorId> retained;
    const char* refusal;  // null when the tensors may be retained
  };
  // Half-open phases 2 to 4 over the half-open bytes 0x80000 to 0x80080.
  const Allocation home{TensorId{4}, 0, 0x80000, 128, 2, 4, AllocationKind::Home{}};
  constexpr const char* FOUR_OVER_FIVE =
      "cannot retain tensor 4: tile 0 holds tensor 5 in its storage at other phases";
  // Byte overlap is half-open. Staging at 0x8007f covers home's last byte and is refused, while a
  // start at 0x80080 only touches it and is allowed. An alias of tensor 4, or an allocation live
  // from 1 to 1 that is never live, does not block the stretch.
  const Case cases[] = {
      {"earlier user",
       {TensorId{5}, 0, 0x80040, 64, 0, 2, AllocationKind::Home{}},
       {TensorId{4}},
       FOUR_OVER_FIVE},
      {"later user",
       {TensorId{5}, 0, 0x80000, 8, 4, 5, AllocationKind::Home{}},
       {TensorId{4}},
       FOUR_OVER_FIVE},
      {"staging at an earlier phase",
       {TensorId{5}, 0, 0x8007f, 4, 0, 1, AllocationKind::ExchangeStaging{0}},
       {TensorId{4}},
       FOUR_OVER_FIVE},
      {"both retained",
       {TensorId{5}, 0, 0x80040, 64, 0, 1, AllocationKind::Home{}},
       {TensorId{4}, TensorId{5}},
       "cannot retain tensor 5: tile 0 holds tensor 4 in its storage at other phases"},
      {"the same tensor at other phases",
       {TensorId{4}, 0, 0x80000, 128, 0, 1, AllocationKind::Home{}},
       {TensorId{4}},
       "cannot retain tensor 4: tile 0 holds tensor 4 in its storage at other phases"},
      {"adjacent bytes", {TensorId{5}, 0, 0x80080, 64, 0, 2, AllocationKind::Home{}}, {TensorId{4}}, nullptr},
      {"other tile", {TensorId{5}, 1, 0x80000, 128, 0, 2, AllocationKind::Home{}}, {TensorId{4}}, nullptr},
      {"its own alias",
       {TensorId{5}, 0, 0x80000, 64, 0, 1, AllocationKind::HomeAlias{TensorId{4}}},
       {TensorId{4}},
       nullptr},
      {"sharing it already",
       {TensorId{5}, 0, 0x80000, 64, 3, 5, AllocationKind::Home{}},
       {TensorId{4}},
       nullptr},
      {"never live", {TensorId{5}, 0, 0x80000, 64, 1, 1, AllocationKind::Home{}}, {TensorId{4}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule = one_tile_schedule(5, {home, c.other});
    // Two tiles, so the other-tile case names a tile that exists.
    schedule.tile_count = 2;
    const Schedule before = schedule;
    const auto result = make_tensors_resident(schedule, c.retained);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(result.has_value()) << result.error();
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CompileError::memory(c.refusal));
    // Every refusal leaves the schedule exactly as it was.
    EXPECT_EQ(schedule, before);
  }
}

TEST(EndTensorLifetimes, EndsTheNamedTensorAtTheCurrentPhaseCount) {
  // One phase, so tensor 0 ends at 1 while tensor 1 stays resident.
  Schedule schedule = one_tile_schedule(1, {resident(0, 0xa0000, 128), resident(1, 0xb0000, 128)});
  ASSERT_TRUE(end_tensor_lifetimes(schedule, {TensorId{0}}).has_value());
  EXPECT_EQ(schedule.allocations[0].live_until, 1u);
  EXPECT_EQ(schedule.allocations[1].live_until, LIVE_TO_END);
}

TEST(EndTensorLifetimes, AResidentHomeWhollyInsideTheReleasedBytesEndsToo) {
  struct Case {
    const char* name;
    std::vector<Allocation> released;
    Allocation other;
    bool ends;
  };
  // One byte past the end is 0x600c1 + 64 = 0x60101, beyond 0x60100. Touching ranges together
  // cover 0x60000 to 0x60200, which holds 0x600f0 to 0x60110. A one-byte gap at 0x60100 breaks
  // that cover.
  const Case cases[] = {
      {"inside", {resident(0, 0x60000, 256)}, resident(7, 0x60040, 64), true},
      {"same range", {resident(0, 0x60000, 256)}, resident(7, 0x60000, 256), true},
      {"one byte past the end", {resident(0, 0x60000, 256)}, resident(7, 0x600c1, 64), false},
      {"one byte before the start", {resident(0, 0x60000, 256)}, resident(7, 0x5ffff, 64), false},
      {"other tile", {resident(0, 0x60000, 256)}, resident(7, 0x60040, 64, 1), false},
      {"across touching ranges",
       {resident(0, 0x60000, 256), resident(1, 0x60100, 256)},
       resident(7, 0x600f0, 32),
       true},
      {"across a gap",
       {resident(0, 0x60000, 256), resident(1, 0x60101, 256)},
       resident(7, 0x600f0, 32),
       false},
  };
  for (const Case& c : cases) {
    std::vector<Allocation> allocations = c.released;
    allocations.push_back(c.other);
    Schedule schedule = one_tile_schedule(2, allocations);
    // Two tiles, so the other-tile case is valid.
    schedule.tile_count = 2;
    std::vector<TensorId> tensors;
    for (const Allocation& allocation : c.released) tensors.push_back(allocation.tensor);
    ASSERT_TRUE(end_tensor_lifetimes(schedule, tensors).has_value()) << c.name;
    for (std::size_t i = 0; i < c.released.size(); ++i) EXPECT_EQ(schedule.allocations[i].live_until, 2u);
    EXPECT_EQ(schedule.allocations.back().live_until, c.ends ? 2u : LIVE_TO_END) << c.name;
  }
}

TEST(EndTensorLifetimes, LeavesFiniteLifetimesAliasesAndStagingAlone) {
  const std::vector<Allocation> untouched = {
      {TensorId{0}, 0, 0x60000, 64, 0, 1, AllocationKind::Home{}},
      {TensorId{5}, 0, 0x60000, 64, 0, LIVE_TO_END, AllocationKind::HomeAlias{TensorId{0}}},
      {TensorId{6}, 0, 0x60000, 64, 0, LIVE_TO_END, AllocationKind::ExchangeStaging{0}},
  };
  std::vector<Allocation> allocations = untouched;
  allocations.push_back(resident(0, 0x60000, 256));
  Schedule schedule = one_tile_schedule(2, allocations);
  // A tensor known only by a staging buffer still counts as found.
  ASSERT_TRUE(end_tensor_lifetimes(schedule, std::array{TensorId{0}, TensorId{6}, TensorId{0}}).has_value());
  EXPECT_EQ(std::vector(schedule.allocations.begin(), schedule.allocations.begin() + 3), untouched);
  EXPECT_EQ(schedule.allocations[3].live_until, 2u);
}

TEST(EndTensorLifetimes, TakesTheTensorsOfBlockPlacements) {
  Schedule schedule =
      one_tile_schedule(3, {resident(0, 0x60000, 64), resident(1, 0x60040, 64), resident(2, 0x60080, 64)});
  const std::vector<BlockPlacement> blocks = {{.tensor = TensorId{0}}, {.tensor = TensorId{2}}};
  // A member pointer picks the tensor out of each block. Tensor 1, not listed, stays resident.
  ASSERT_TRUE(end_tensor_lifetimes(schedule, blocks, &BlockPlacement::tensor).has_value());
  EXPECT_EQ(schedule.allocations[0].live_until, 3u);
  EXPECT_EQ(schedule.allocations[1].live_until, LIVE_TO_END);
  EXPECT_EQ(schedule.allocations[2].live_until, 3u);
  // The same projection works in reverse, bringing tensor 2 back to LIVE_TO_END.
  ASSERT_TRUE(make_tensors_resident(schedule, blocks, &BlockPlacement::tensor).has_value());
  EXPECT_EQ(schedule.allocations[2].live_until, LIVE_TO_END);
}

TEST(EndTensorLifetimes, AnUnknownTensorChangesNothing) {
  Schedule schedule = one_tile_schedule(1, {resident(0, 0x60000, 64)});
  const Schedule before = schedule;
  // Unlike make_tensors_resident, an unknown tensor anywhere in the list leaves the schedule
  // unchanged.
  const auto result = end_tensor_lifetimes(schedule, {TensorId{0}, TensorId{9}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CompileError::graph("cannot end unknown tensor 9"));
  EXPECT_EQ(schedule, before);
}

TEST(EndTensorLifetimes, AnAliasThatStartsAtTheEndFails) {
  // With zero phases, a tensor would end at phase 0 and is refused.
  Schedule empty = one_tile_schedule(0, {resident(0, 0x60000, 64)});
  const auto result = end_tensor_lifetimes(empty, {TensorId{0}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CompileError::graph("tensor cannot end before an alias becomes live"));

  // Allocations earlier in schedule order have already ended when the late alias is met.
  Schedule schedule = one_tile_schedule(
      2, {resident(0, 0x60000, 256), {TensorId{3}, 0, 0x60040, 64, 2, LIVE_TO_END, AllocationKind::Home{}}});
  ASSERT_FALSE(end_tensor_lifetimes(schedule, {TensorId{0}}).has_value());
  // Tensor 0 keeps its new end after the failure.
  EXPECT_EQ(schedule.allocations[0].live_until, 2u);
  EXPECT_EQ(schedule.allocations[1].live_until, LIVE_TO_END);
}

TEST(EndTensorLifetimes, StorageAtTheTopOfTheAddressSpaceSaturates) {
  // 0xFFFFFF00 + 0x200 passes 2^32. The end saturates instead of wrapping, so tensor 1 near the
  // top still counts as inside and ends at phase 1.
  Schedule schedule = one_tile_schedule(1, {resident(0, 0xFFFFFF00, 0x200), resident(1, 0xFFFFFFF0, 0x10)});
  ASSERT_TRUE(end_tensor_lifetimes(schedule, {TensorId{0}}).has_value());
  EXPECT_EQ(schedule.allocations[1].live_until, 1u);
}

}  // namespace
}  // namespace yoru::compiler::rowwise
