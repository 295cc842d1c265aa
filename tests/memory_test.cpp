#include "yoru/compiler/memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <random>
#include <ranges>
#include <vector>

namespace yoru::compiler {
namespace {

Allocation block(std::uint16_t tile, std::uint32_t address, std::uint32_t size, std::size_t live_from,
                 std::size_t live_until) {
  return {TensorId{0}, tile, address, size, live_from, live_until, AllocationKind::Home{}};
}

// Sorted by start, and every interval ends at or before the next one starts.
bool sorted_and_disjoint(const OccupiedList& list) {
  return std::ranges::adjacent_find(list, [](const OccupiedInterval& a, const OccupiedInterval& b) {
           return a.second > b.first;
         }) == list.end();
}

static_assert(std::forward_iterator<AllocationCandidates::Iterator>);
static_assert(std::ranges::forward_range<AllocationCandidates>);
static_assert(std::ranges::borrowed_range<AllocationCandidates>);

TEST(AllocationCandidates, FollowsTheChainAndStopsAtAnyIndexOutsideTheViews) {
  const std::vector<Allocation> allocations{block(0, 0, 8, 0, 1), block(1, 16, 8, 0, 1),
                                            block(0, 32, 8, 0, 1), block(0, 48, 8, 0, 1)};
  const auto addresses = [](const AllocationCandidates& candidates) {
    std::vector<std::uint32_t> out;
    for (const Allocation& a : candidates) out.push_back(a.address);
    return out;
  };
  const std::vector<std::size_t> next{2, AllocationCandidates::END, 3, AllocationCandidates::END};
  const AllocationCandidates chain{allocations, next, 0};
  EXPECT_EQ(addresses(chain), (std::vector<std::uint32_t>{0, 32, 48}));
  // Copies walk independently, and a walk can be repeated.
  AllocationCandidates::Iterator it = chain.begin();
  const AllocationCandidates::Iterator saved = it++;
  EXPECT_EQ(saved->address, 0u);
  EXPECT_EQ(it->address, 32u);
  EXPECT_EQ(std::ranges::distance(chain), 3);
  EXPECT_EQ(std::ranges::find(chain, 48u, &Allocation::address)->address, 48u);

  EXPECT_EQ(addresses({allocations, next, AllocationCandidates::END}), std::vector<std::uint32_t>{});
  EXPECT_EQ(addresses({allocations, next, 9}), std::vector<std::uint32_t>{});
  // A link past the allocations, or a `next` table shorter than the chain, ends it instead of reading
  // past either view.
  const std::vector<std::size_t> broken{7, 0};
  EXPECT_EQ(addresses({allocations, broken, 1}), (std::vector<std::uint32_t>{16, 0}));
  EXPECT_EQ(addresses({allocations, broken, 2}), (std::vector<std::uint32_t>{32}));
}

TEST(OccupiedIntervalsByTile, SelectsLiveStorageClipsToTheWindowAndMerges) {
  const std::vector<Allocation> allocations{
      block(0, 0x1040, 0x40, 0, 4),       // touches the next one: merged
      block(0, 0x1000, 0x40, 2, 3),       //
      block(0, 0x1060, 0x10, 0, 9),       // inside the merged interval
      block(0, 0x1100, 0x40, 5, 9),       // dead before the window's phases
      block(0, 0x0F00, 0x200, 0, 1),      // clipped at the base
      block(1, 0x1FF0, 0x40, 0, 1),       // clipped at the limit
      block(1, 0x2000, 0x40, 0, 1),       // wholly above the window
      block(1, 0xFFFFFF00, 0x200, 0, 1),  // end saturates instead of wrapping
      block(2, 0x1200, 0x40, 0, 1),       // a tile outside the schedule
  };
  EXPECT_EQ(occupied_intervals_by_tile(allocations, 2, 0, 5, 0x1000, 0x2000),
            (OccupiedByTile{{{0x1000, 0x1100}}, {{0x1FF0, 0x2000}}}));
  EXPECT_EQ(occupied_intervals_by_tile(allocations, 2, 1, 5, 0x1000, 0x2000),
            (OccupiedByTile{{{0x1000, 0x1080}}, {}}));
  EXPECT_EQ(occupied_intervals_by_tile(allocations, 2, 0, 1, 0xFFFFFF80u, 0xFFFFFFFFu),
            (OccupiedByTile{{}, {{0xFFFFFF80u, 0xFFFFFFFFu}}}));
  EXPECT_EQ(occupied_intervals_by_tile(allocations, 0, 0, 5, 0, 0xFFFFFFFFu), OccupiedByTile{});
}

TEST(MergeOccupiedIntervals, SortsAndCoalescesOverlappingTouchingAndNestedIntervals) {
  OccupiedByTile occupied{
      {{50, 60}, {0, 10}, {10, 20}, {30, 45}, {32, 34}, {40, 50}, {70, 80}}, {}, {{5, 6}}};
  merge_occupied_intervals(occupied);
  EXPECT_EQ(occupied, (OccupiedByTile{{{0, 20}, {30, 60}, {70, 80}}, {}, {{5, 6}}}));
}

TEST(AllocateFromOccupied, CarvesFromEitherEndAndInsertsInSortedPosition) {
  struct Case {
    OccupiedList occupied;
    std::uint32_t size;
    MemoryConstraint constraint;
    std::uint32_t address;
  };
  const Case cases[] = {
      // High with nothing occupied: 0x2000 - 100 rounded down to 64.
      {{}, 100, {0x1000, 0x2000, 64, MemoryPlacement::High}, 0x1F80},
      {{}, 100, {0x1000, 0x2000, 64, MemoryPlacement::Low}, 0x1000},
      // Low skips a gap that is too small once aligned, then takes the next one.
      {{{0x1000, 0x1010}, {0x1040, 0x1100}, {0x1200, 0x1300}},
       0x40,
       {0x1000, 0x2000, 32, MemoryPlacement::Low},
       0x1100},
      // Low falls through to the tail behind the last interval.
      {{{0x1000, 0x1F00}}, 0x40, {0x1000, 0x2000, 64, MemoryPlacement::Low}, 0x1F00},
      // High skips the gap above the top interval when it is too small, and falls back to the head.
      {{{0x1080, 0x1FE0}}, 0x40, {0x1000, 0x2000, 32, MemoryPlacement::High}, 0x1040},
      // Exactly the gap between touching neighbours.
      {{{0x1000, 0x1040}, {0x1080, 0x1100}}, 0x40, {0x1000, 0x1100, 64, MemoryPlacement::High}, 0x1040},
      // Intervals straddling or outside the window never lead to an address outside it.
      {{{0x0800, 0x1000}, {0x1FC0, 0x3000}}, 0x40, {0x1000, 0x2000, 64, MemoryPlacement::Low}, 0x1000},
      {{{0x0800, 0x0900}}, 0x40, {0x1000, 0x1080, 64, MemoryPlacement::High}, 0x1040},
      // The window's end at the top of the address space.
      {{}, 0x40, {0xFFFFFF00u, 0xFFFFFFFFu, 64, MemoryPlacement::High}, 0xFFFFFF80u},
      {{}, 0x40, {0xFFFFFF00u, 0xFFFFFFFFu, 64, MemoryPlacement::Low}, 0xFFFFFF00u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.constraint << " size " << c.size);
    OccupiedList occupied = c.occupied;
    ASSERT_EQ(allocate_from_occupied(occupied, c.size, c.constraint), c.address);
    OccupiedList expected = c.occupied;
    expected.push_back({c.address, c.address + c.size});
    std::ranges::sort(expected);
    EXPECT_EQ(occupied, expected);
  }
}

TEST(AllocateFromOccupied, FailureNamesTheSizeAndLeavesTheListUnchanged) {
  const OccupiedList before{{0x1000, 0x1030}, {0x1050, 0x1F00}, {0x1F20, 0x2000}};
  for (const MemoryPlacement placement : {MemoryPlacement::Low, MemoryPlacement::High}) {
    OccupiedList occupied = before;
    const auto result = allocate_from_occupied(occupied, 64, {0x1000, 0x2000, 32, placement});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "SRAM allocation failed: no 64-byte region in SRAM arena");
    EXPECT_EQ(occupied, before);
  }
  // A block larger than the window, an empty window, and windows whose only room lies outside them
  // because the list holds intervals beyond the window.
  struct Case {
    OccupiedList occupied;
    std::uint32_t size;
    MemoryConstraint constraint;
  };
  const Case cases[] = {
      {{}, 0x2000, {0x1000, 0x2000, 1, MemoryPlacement::High}},
      {{}, 0x2000, {0x1000, 0x2000, 1, MemoryPlacement::Low}},
      {{}, 1, {0x2000, 0x1000, 1, MemoryPlacement::Low}},
      {{{0x1000, 0x1020}, {0x3000, 0x3100}}, 0x40, {0x1000, 0x1040, 64, MemoryPlacement::Low}},
      {{{0x0800, 0x0900}, {0x1010, 0x1040}}, 0x40, {0x1000, 0x1040, 64, MemoryPlacement::High}},
  };
  for (const Case& c : cases) {
    OccupiedList occupied = c.occupied;
    EXPECT_FALSE(allocate_from_occupied(occupied, c.size, c.constraint).has_value()) << c.constraint;
    EXPECT_EQ(occupied, c.occupied);
  }
}

TEST(AllocateFromOccupiedArenas, SpillsToALaterArenaKeepingTheListSorted) {
  const std::vector<MemoryArena> arenas{{4096, 4160}, {8192, 8320}};
  OccupiedList occupied{{4096, 4160}};
  const auto address = allocate_from_occupied_arenas(occupied, 32, arenas, 16, MemoryPlacement::Low);
  ASSERT_EQ(address, 8192u);
  EXPECT_EQ(occupied, (OccupiedList{{4096, 4160}, {8192, 8224}}));
  EXPECT_TRUE(sorted_and_disjoint(occupied));
}

TEST(AllocateFromOccupiedArenas, TriesArenasInListOrderAndNeverStraddlesTwo) {
  // The listed order wins over the address order.
  const std::vector<MemoryArena> high_first{{0x2000, 0x3000}, {0x1000, 0x2000}};
  OccupiedList occupied;
  EXPECT_EQ(allocate_from_occupied_arenas(occupied, 0x100, high_first, 64, MemoryPlacement::Low), 0x2000u);
  EXPECT_EQ(allocate_from_occupied_arenas(occupied, 0x100, high_first, 64, MemoryPlacement::High), 0x2F00u);
  EXPECT_EQ(occupied, (OccupiedList{{0x2000, 0x2100}, {0x2F00, 0x3000}}));

  // Two adjacent arenas hold 128 free bytes in a row, yet no single arena holds 96.
  const std::vector<MemoryArena> adjacent{{0, 64}, {64, 128}};
  OccupiedList free_list;
  const auto result = allocate_from_occupied_arenas(free_list, 96, adjacent, 1, MemoryPlacement::Low);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(),
            "SRAM allocation failed: no arena can hold a 96-byte SRAM allocation");
  EXPECT_TRUE(free_list.empty());

  // An interval spanning the arenas' boundary blocks the right part of each.
  OccupiedList spanning{{16, 100}};
  EXPECT_EQ(allocate_from_occupied_arenas(spanning, 28, adjacent, 4, MemoryPlacement::Low), 100u);
  EXPECT_EQ(spanning, (OccupiedList{{16, 100}, {100, 128}}));
}

TEST(AllocateFromOccupiedArenas, RejectsInvalidRequestsWithoutTouchingTheList) {
  struct Case {
    std::uint32_t size;
    std::vector<MemoryArena> arenas;
    std::uint32_t alignment;
  };
  const Case cases[] = {
      {0, {{0x1000, 0x2000}}, 16},
      {64, {}, 16},
      {64, {{0x1000, 0x2000}}, 24},
      {64, {{0x1000, 0x2000}}, 0},
      {64, {{0x1000, 0x2000}, {0x3000, 0x3000}}, 16},
      {64, {{0x2000, 0x1000}}, 16},
  };
  const OccupiedList before{{0x1000, 0x1100}};
  for (const Case& c : cases) {
    for (const MemoryPlacement placement : {MemoryPlacement::Low, MemoryPlacement::High}) {
      OccupiedList occupied = before;
      const auto result = allocate_from_occupied_arenas(occupied, c.size, c.arenas, c.alignment, placement);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), CompileError::memory("invalid SRAM arena allocation"));
      EXPECT_EQ(occupied, before);
    }
  }
}

// The lowest (Low) or highest (High) aligned address of the first arena, in list order, at which `size`
// bytes meet no occupied interval, found by trying every aligned address.
std::optional<std::uint32_t> brute_force_carve(const OccupiedList& occupied, std::uint32_t size,
                                               const std::vector<MemoryArena>& arenas,
                                               std::uint32_t alignment, MemoryPlacement placement) {
  for (const MemoryArena& arena : arenas) {
    std::optional<std::uint32_t> best;
    for (std::uint32_t a = align_u32(arena.base, alignment); a + size <= arena.limit; a += alignment) {
      const bool free = std::ranges::none_of(
          occupied, [&](const OccupiedInterval& i) { return a < i.second && i.first < a + size; });
      if (free && (!best || placement == MemoryPlacement::High)) best = a;
    }
    if (best) return best;
  }
  return std::nullopt;
}

TEST(AllocateFromOccupiedArenas, AgreesWithAnExhaustiveSearchOverManyCarves) {
  std::mt19937 random(20240611);
  const auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  for (int round = 0; round < 200; ++round) {
    std::vector<MemoryArena> arenas;
    for (std::uint32_t i = 0, count = 1 + below(3); i < count; ++i) {
      const std::uint32_t base = 512 * below(8) + below(64);
      arenas.push_back({base, base + 1 + below(600)});
    }
    OccupiedList occupied;
    for (int carve = 0; carve < 12; ++carve) {
      const std::uint32_t size = 1 + below(96);
      const std::uint32_t alignment = 1u << below(6);
      const MemoryPlacement placement = below(2) == 0 ? MemoryPlacement::Low : MemoryPlacement::High;
      const OccupiedList before = occupied;
      const auto expected = brute_force_carve(before, size, arenas, alignment, placement);
      const auto address = allocate_from_occupied_arenas(occupied, size, arenas, alignment, placement);
      ASSERT_EQ(address.has_value(), expected.has_value());
      if (!address) {
        EXPECT_EQ(occupied, before);
        continue;
      }
      ASSERT_EQ(*address, *expected);
      EXPECT_EQ(occupied.size(), before.size() + 1);
      EXPECT_TRUE(sorted_and_disjoint(occupied));
    }
  }
}

TEST(FindFreeRegionInArenas, ReusesDeadStorageButNotResidentStorage) {
  const std::vector<MemoryArena> arenas{{4096, 4352}};
  const std::vector<Allocation> allocations{block(0, 4096, 64, 0, 1), block(1, 4160, 64, 0, LIVE_TO_END)};
  EXPECT_EQ(find_free_region_in_arenas(allocations, 0, 64, 1, 2, arenas, 16, MemoryPlacement::Low), 4096u);
  EXPECT_EQ(find_free_region_in_arenas(allocations, 0, 64, 0, LIVE_TO_END, arenas, 16, MemoryPlacement::Low),
            4160u);
  // Tile 1's storage does not matter on tile 0, and the search records nothing.
  EXPECT_EQ(find_free_region_in_arenas(allocations, 0, 64, 0, 1, arenas, 16, MemoryPlacement::High), 4288u);
  EXPECT_EQ(find_free_region_in_arenas(allocations, 1, 64, 0, 1, arenas, 16, MemoryPlacement::Low), 4096u);
}

TEST(FindFreeRegionInArenas, SearchesTheArenasInOrderWithinTheirOverallSpan) {
  const std::vector<MemoryArena> arenas{{0x3000, 0x3100}, {0x1000, 0x1100}};
  const std::vector<Allocation> allocations{block(2, 0x3000, 0xC0, 0, LIVE_TO_END),
                                            block(2, 0x2000, 0x400, 0, LIVE_TO_END)};
  EXPECT_EQ(find_free_region_in_arenas(allocations, 2, 0x40, 0, 1, arenas, 64, MemoryPlacement::Low),
            0x30C0u);
  EXPECT_EQ(find_free_region_in_arenas(allocations, 2, 0x80, 0, 1, arenas, 64, MemoryPlacement::Low),
            0x1000u);
}

TEST(FindFreeRegionInArenas, RejectsMissingAndInvalidArenas) {
  const std::vector<Allocation> allocations{block(0, 0x1000, 64, 0, 1)};
  const auto none = find_free_region_in_arenas(allocations, 0, 64, 0, 1, {}, 16, MemoryPlacement::Low);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "SRAM allocation failed: allocation requires an SRAM arena");

  const std::vector<MemoryArena> inverted{{0x2000, 0x1000}};
  const auto invalid =
      find_free_region_in_arenas(allocations, 0, 64, 0, 1, inverted, 16, MemoryPlacement::Low);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(), CompileError::memory("invalid SRAM arena allocation"));

  const std::vector<MemoryArena> tiny{{0x1000, 0x1080}};
  const auto full = find_free_region_in_arenas(allocations, 0, 128, 0, 1, tiny, 16, MemoryPlacement::Low);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), CompileError::memory("no arena can hold a 128-byte SRAM allocation"));
}

}  // namespace
}  // namespace yoru::compiler
