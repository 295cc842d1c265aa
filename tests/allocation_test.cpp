/*
 * Pins down the SRAM helpers with worked addresses: lifetime overlap over half-open phase ranges,
 * and alignment that saturates at the top of 32-bit space. It also covers find_free_region's
 * search of one tile's window from its low or high end, and allocate_region, which tries the
 * arenas in order and records into both the flat list and the per-tile index only when it
 * succeeds.
 */
#include <gtest/gtest.h>

#include "yoru/compiler/memory.hpp"

namespace yoru::compiler {
namespace {

// Lifetimes are [from, until) in phases. 0..2 and 2..4 share none, while 0..3 and 2..4 share phase
// 2. An empty range such as 5..0 or 3..3 meets nothing, and LIVE_TO_END makes 5..end meet 0..6 at
// phase 5.
TEST(Lifetimes, HalfOpenIntervalsOverlapOnlyWhenTheyShareAPhase) {
  EXPECT_FALSE(lifetimes_overlap(0, 2, 2, 4));
  EXPECT_TRUE(lifetimes_overlap(0, 3, 2, 4));
  EXPECT_FALSE(lifetimes_overlap(5, 0, 0, 10));
  EXPECT_FALSE(lifetimes_overlap(3, 3, 0, 10));
  EXPECT_FALSE(lifetimes_overlap(0, 10, 5, 3));
  EXPECT_TRUE(lifetimes_overlap(5, LIVE_TO_END, 0, 6));
}

// 0x50001 rounds up to 0x50020. The alignment need not be a power of two (7 to a multiple of 3 is
// 9), and 0 leaves the value. 0xFFFFFFF1 would round to 2^32, so it stops at 0xFFFFFFFF.
TEST(AlignU32, RoundsUpAndSaturatesInsteadOfWrapping) {
  EXPECT_EQ(align_u32(0x50001, 32), 0x50020u);
  EXPECT_EQ(align_u32(0x50020, 32), 0x50020u);
  EXPECT_EQ(align_u32(7, 3), 9u);
  EXPECT_EQ(align_u32(7, 0), 7u);
  EXPECT_EQ(align_u32(0xFFFFFFF1u, 32), 0xFFFFFFFFu);
}

// The 64-byte window is wholly taken on tile 7 by an allocation live in phases 3..5, which meets
// the request's 4..6 at phase 4.
TEST(FindFreeRegion, ReportsAFullWindowWithItsStatistics) {
  const std::vector<Allocation> allocations{{TensorId{1}, 7, 0x50000, 64, 3, 5, AllocationKind::Home{}}};
  const auto result =
      find_free_region(allocations, 7, 32, 4, 6, {0x50000, 0x50040, 32, MemoryPlacement::Low});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CompileError::memory("no 32-byte region for tile 7 in 0x50000..0x50040: 64 live "
                                                 "bytes, 0-byte largest gap"));
  // The same bytes are free on another tile and once the allocation is dead.
  EXPECT_EQ(find_free_region(allocations, 6, 32, 4, 6, {0x50000, 0x50040, 32, MemoryPlacement::Low}),
            0x50000u);
  EXPECT_EQ(find_free_region(allocations, 7, 32, 5, 6, {0x50000, 0x50040, 32, MemoryPlacement::Low}),
            0x50000u);
}

// High placement takes the top of the window: 0x54000 − 256 = 0x53F00. With that block live in the
// same phases, the next block goes just below it, at 0x53E00.
TEST(FindFreeRegion, HighPlacementPacksDownwardAndReusesDeadStorage) {
  const MemoryConstraint window{0x50000, 0x54000, 32, MemoryPlacement::High};
  std::vector<Allocation> allocations;
  const auto first = find_free_region(allocations, 0, 256, 0, 1, window);
  ASSERT_EQ(first, 0x53F00u);
  allocations.push_back({TensorId{0}, 0, *first, 256, 0, 1, AllocationKind::Home{}});

  EXPECT_EQ(find_free_region(allocations, 0, 256, 0, 1, window), 0x53E00u);
  EXPECT_EQ(find_free_region(allocations, 0, 256, 1, 2, window), 0x53F00u);
  EXPECT_EQ(find_free_region(allocations, 1, 256, 0, 1, window), 0x53F00u);
  // An unaligned gap end rounds the block down, staying inside the gap.
  allocations.push_back({TensorId{1}, 0, 0x53E10, 16, 0, 1, AllocationKind::Home{}});
  // The gap below 0x53E10 would give 0x53E10 − 256 = 0x53D10, which rounds down to a multiple of
  // 32 as 0x53D00.
  EXPECT_EQ(find_free_region(allocations, 0, 256, 0, 1, window), 0x53D00u);
}

// Tensors 0 and 1 fill 0x50000..0x50040 in the requested phases, and staging counts as taken. 32
// bytes fit from 0x50040 up to tensor 2 at 0x50060, so touching is allowed. 64 bytes would cross
// tensor 2 and go past its end, to 0x50080.
TEST(FindFreeRegion, LowPlacementSkipsTouchingAndOverlappingBlocks) {
  const std::vector<Allocation> allocations{
      {TensorId{0}, 2, 0x50000, 40, 0, 4, AllocationKind::Home{}},
      {TensorId{1}, 2, 0x50028, 24, 1, 2, AllocationKind::Home{}},
      {TensorId{2}, 2, 0x50060, 32, 0, 9, AllocationKind::ExchangeStaging{0}},
  };
  EXPECT_EQ(find_free_region(allocations, 2, 32, 1, 3, {0x50000, 0x51000, 32, MemoryPlacement::Low}),
            0x50040u);
  EXPECT_EQ(find_free_region(allocations, 2, 64, 1, 3, {0x50000, 0x51000, 32, MemoryPlacement::Low}),
            0x50080u);
}

// In order: zero size, an empty phase range, a reversed one, alignments 24 and 0, a size larger
// than the 0x4000-byte window, and a base above the limit.
TEST(FindFreeRegion, RejectsInvalidConstraints) {
  const std::vector<Allocation> none;
  struct Case {
    std::uint32_t size;
    std::size_t from, until;
    MemoryConstraint constraint;
  };
  const Case cases[] = {
      {0, 0, 1, {0x50000, 0x54000, 32, MemoryPlacement::Low}},
      {32, 1, 1, {0x50000, 0x54000, 32, MemoryPlacement::Low}},
      {32, 2, 1, {0x50000, 0x54000, 32, MemoryPlacement::High}},
      {32, 0, 1, {0x50000, 0x54000, 24, MemoryPlacement::Low}},
      {32, 0, 1, {0x50000, 0x54000, 0, MemoryPlacement::Low}},
      {0x4001, 0, 1, {0x50000, 0x54000, 1, MemoryPlacement::Low}},
      {32, 0, 1, {0x54000, 0x50000, 32, MemoryPlacement::Low}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(find_free_region(none, 0, c.size, c.from, c.until, c.constraint).error().to_string(),
              "SRAM allocation failed: invalid allocation constraint");
}

// The first arena holds 256 bytes, so 512 bytes go to 0x60000. Tensor 2, live in 2..4, reuses that
// address after tensor 1's 0..2. The 64-byte tensor, live across both, fits the first arena.
TEST(AllocateRegion, SkipsArenasTooSmallAndReusesDeadStorage) {
  const std::vector<MemoryArena> arenas{{0x58000, 0x58100}, {0x60000, 0x60400}};
  std::vector<Allocation> allocations;
  AllocationsByTile by_tile;
  ASSERT_TRUE(allocate_region(allocations, by_tile, TensorId{1}, 3, 512, 0, 2, 32, AllocationKind::Home{},
                              arenas, "large tensor"));
  ASSERT_TRUE(allocate_region(allocations, by_tile, TensorId{2}, 3, 512, 2, 4, 32, AllocationKind::Home{},
                              arenas, "later tensor"));
  ASSERT_TRUE(allocate_region(allocations, by_tile, TensorId{3}, 3, 64, 1, 3, 32, AllocationKind::Home{},
                              arenas, "small tensor"));
  EXPECT_EQ(allocations, (std::vector<Allocation>{
                             {TensorId{1}, 3, 0x60000, 512, 0, 2, AllocationKind::Home{}},
                             {TensorId{2}, 3, 0x60000, 512, 2, 4, AllocationKind::Home{}},
                             {TensorId{3}, 3, 0x58000, 64, 1, 3, AllocationKind::Home{}},
                         }));
  EXPECT_EQ(by_tile.at(3), allocations);
}

// 40-byte tensors aligned to 64: the second starts past 0x58028 at 0x58040, the third at 0x58080.
TEST(AllocateRegion, MovesPastConflictsInRecordingOrder) {
  const std::vector<MemoryArena> arena{{0x58000, 0x59000}};
  std::vector<Allocation> allocations;
  AllocationsByTile by_tile;
  for (std::size_t tensor = 0; tensor < 3; ++tensor)
    ASSERT_TRUE(allocate_region(allocations, by_tile, TensorId{tensor}, 0, 40, 0, LIVE_TO_END, 64,
                                AllocationKind::Home{}, arena, "t"));
  EXPECT_EQ(allocations[1].address, 0x58040u);
  EXPECT_EQ(allocations[2].address, 0x58080u);
}

TEST(AllocateRegion, FailsWithoutRecordingAnything) {
  std::vector<Allocation> allocations;
  AllocationsByTile by_tile;
  const std::vector<MemoryArena> small{{0x58000, 0x58100}};
  const auto full = allocate_region(allocations, by_tile, TensorId{4}, 9, 512, 0, 1, 32,
                                    AllocationKind::Home{}, small, "big weights");
  EXPECT_EQ(full.error().to_string(),
            "SRAM allocation failed: tile 9 has no arena for 512 bytes allocating big weights");

  const std::vector<MemoryArena> top{{0xFFFFFF00u, 0xFFFFFFFFu}};
  const auto overflow = allocate_region(allocations, by_tile, TensorId{4}, 9, 0x100, 0, 1, 32,
                                        AllocationKind::Home{}, top, "t");
  EXPECT_EQ(overflow.error().to_string(), "SRAM allocation failed: address overflow");
  // Neither failure leaves an entry in the flat list or the per-tile index.
  EXPECT_TRUE(allocations.empty());
  EXPECT_TRUE(by_tile[9].empty());
}

TEST(AllocationKind, OnlyHomeStorageHasAHomeAddress) {
  EXPECT_TRUE(AllocationKind(AllocationKind::Home{}).has_home_address());
  EXPECT_TRUE(AllocationKind(AllocationKind::HomeAlias{TensorId{2}}).has_home_address());
  EXPECT_FALSE(AllocationKind(AllocationKind::ExchangeStaging{3}).has_home_address());
}

}  // namespace
}  // namespace yoru::compiler
