/*
 * Tests the YORU21 memory-map regions and the MemoryPolicy built from them, then the policy's
 * occupancy cache. MemoryPolicy::yoru21 turns an ordinary-low base, a data limit and two region
 * orders into resident and transient arena lists, and validate requires both lists to be non-empty
 * and made of non-empty arenas. occupied_all reports each tile's held byte ranges inside a [base,
 * limit) window and keeps them in a cache that copies of one policy share. The fixture folds a
 * schedule, then moves one allocation in place, so only a rebuild can show the move. Answers are
 * checked against occupied_intervals_by_tile and against a byte-by-byte marking.
 */
#include "yoru/compiler/policy.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace yoru::compiler {
namespace {

using Region = Yoru21MemoryRegion;

// Every block names tensor 0 and is a Home, so the allocations differ only in tile, bytes and
// lifetime.
Allocation block(std::uint16_t tile, std::uint32_t address, std::uint32_t size, std::size_t live_from,
                 std::size_t live_until) {
  return {TensorId{0}, tile, address, size, live_from, live_until, AllocationKind::Home{}};
}

// What `occupied_all` must return: every range any allocation holds at any phase.
OccupiedByTile held_at_any_time(const Schedule& schedule, std::uint32_t base, std::uint32_t limit) {
  // Phases 0 through LIVE_TO_END cover every lifetime, so this is an uncached reference for what
  // occupied_all must return.
  return occupied_intervals_by_tile(schedule.allocations, schedule.tile_count, 0, LIVE_TO_END, base, limit);
}

TEST(Yoru21MemoryRegion, NamesTheThreeElementsOfTheMemoryMap) {
  // With ordinary-low base 0x68000, the low arena ends at 0x80000, and the high arena starts at
  // 0x88000 and runs to whatever data limit is given (0xE8000 or 0xC0000).
  EXPECT_EQ(Region(Region::OrdinaryLow).arena(0x68000, 0xE8000), (MemoryArena{0x68000, 0x80000}));
  EXPECT_EQ(Region(Region::Interleaved).arena(0x68000, 0xE8000),
            (MemoryArena{YORU21_INTERLEAVED_MEMORY_BASE, YORU21_INTERLEAVED_MEMORY_LIMIT}));
  EXPECT_EQ(Region(Region::OrdinaryHigh).arena(0x68000, 0xC0000), (MemoryArena{0x88000, 0xC0000}));

  struct Case {
    std::vector<Region> regions;
    bool unique;
  };
  // An empty list, or any region repeated, counts as not unique; each region listed at most once,
  // in any order, counts as unique.
  const Case cases[] = {
      {{}, false},
      {{Region::Interleaved}, true},
      {{Region::OrdinaryHigh, Region::OrdinaryLow, Region::Interleaved}, true},
      {{Region::OrdinaryHigh, Region::OrdinaryHigh}, false},
      {{Region::OrdinaryLow, Region::Interleaved, Region::OrdinaryLow}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(unique_yoru21_regions(c.regions), c.unique) << c.regions.size();
}

TEST(MemoryPolicyYoru21, TheSameOrderForBothGivesTheSameThreeArenas) {
  const std::vector<Region> order{Region::OrdinaryHigh, Region::OrdinaryLow, Region::Interleaved};
  const auto policy = MemoryPolicy::yoru21(0x68000, 0xE8000, order, order);
  ASSERT_TRUE(policy.has_value()) << policy.error().to_string();
  // The order high, low, interleaved gives [0x88000, 0xE8000), then [0x68000, 0x80000), then the
  // 0x8000 bytes between them at [0x80000, 0x88000).
  const std::vector<MemoryArena> expected{{0x88000, 0xE8000}, {0x68000, 0x80000}, {0x80000, 0x88000}};
  EXPECT_EQ(policy->resident, expected);
  EXPECT_EQ(policy->transient, expected);
}

TEST(MemoryPolicyYoru21, OrdersResidentAndTransientArenasAsAsked) {
  const std::vector<Region> order{Region::OrdinaryHigh, Region::OrdinaryLow, Region::Interleaved};
  const std::vector<Region> transient_order{Region::OrdinaryLow};
  const auto policy = MemoryPolicy::yoru21(0x68000, 0xE8000, order, transient_order);
  ASSERT_TRUE(policy.has_value()) << policy.error().to_string();
  const std::vector<MemoryArena> expected{{0x88000, 0xE8000}, {0x68000, 0x80000}, {0x80000, 0x88000}};
  EXPECT_EQ(policy->resident, expected);
  // A transient order may name fewer regions than the resident order, and only the arenas it lists
  // appear.
  EXPECT_EQ(policy->transient, (std::vector<MemoryArena>{{0x68000, 0x80000}}));
  // The three half-open arenas are pairwise disjoint, because no pair has each base below the
  // other's limit.
  for (std::size_t i = 0; i < expected.size(); ++i)
    for (std::size_t j = i + 1; j < expected.size(); ++j)
      EXPECT_FALSE(expected[i].base < expected[j].limit && expected[j].base < expected[i].limit);
  // A newly built policy balances resident tiles and has not yet folded any occupancy.
  EXPECT_EQ(policy->resident_tile_assignment, ResidentTileAssignment::Balanced{});
  EXPECT_EQ(policy->allocation_occupancy.snapshot(), std::nullopt);
  EXPECT_TRUE(policy->validate().has_value());
}

TEST(MemoryPolicyYoru21, AcceptsTheBoundsAtTheirEdges) {
  const std::vector<Region> all{Region::OrdinaryLow, Region::Interleaved, Region::OrdinaryHigh};
  // Base 0x7FFFF leaves the low arena a single byte, [0x7FFFF, 0x80000), and limit 0x88001 leaves
  // the high arena a single byte, [0x88000, 0x88001); both are accepted.
  EXPECT_TRUE(MemoryPolicy::yoru21(0x7FFFF, 0x88001, all, all).has_value());
  EXPECT_TRUE(MemoryPolicy::yoru21(0, YORU21_HIGHEST_DATA_LIMIT, all, all).has_value());
}

TEST(MemoryPolicyYoru21, RejectsBadBoundsAndOrders) {
  const std::vector<Region> all{Region::OrdinaryHigh, Region::OrdinaryLow, Region::Interleaved};
  const std::vector<Region> repeated{Region::OrdinaryHigh, Region::OrdinaryHigh};
  struct Case {
    std::uint32_t ordinary_low_base;
    std::uint32_t data_limit;
    std::vector<Region> resident;
    std::vector<Region> transient;
  };
  // Each case breaks one rule: a repeated or empty order on either side, base 0x80000 leaving the
  // low arena empty, limit 0x88000 leaving the high arena empty, limit 0xE8001, or a limit below
  // the base.
  const Case cases[] = {
      {0x68000, 0xE8000, repeated, all}, {0x68000, 0xE8000, all, repeated}, {0x68000, 0xE8000, {}, all},
      {0x68000, 0xE8000, all, {}},       {0x80000, 0xE8000, all, all},      {0x68000, 0x88000, all, all},
      {0x68000, 0xE8001, all, all},      {0x68000, 0x50000, all, all},
  };
  for (const Case& c : cases) {
    const auto policy = MemoryPolicy::yoru21(c.ordinary_low_base, c.data_limit, c.resident, c.transient);
    ASSERT_FALSE(policy.has_value());
    EXPECT_EQ(policy.error().to_string(), "SRAM allocation failed: invalid allocatable YORU21 SRAM bounds");
  }
}

TEST(MemoryPolicyValidate, NeedsNonEmptyListsOfNonEmptyArenas) {
  const std::vector<MemoryArena> good{{0x1000, 0x2000}};
  struct Case {
    std::vector<MemoryArena> resident;
    std::vector<MemoryArena> transient;
  };
  // Empty lists on one side or both, an arena whose base equals its limit, and an arena whose base
  // lies above its limit.
  const Case cases[] = {
      {{}, good},
      {good, {}},
      {{}, {}},
      {{{0x1000, 0x2000}, {0x3000, 0x3000}}, good},
      {good, {{0x2000, 0x1000}}},
  };
  for (const Case& c : cases) {
    MemoryPolicy policy;
    policy.resident = c.resident;
    policy.transient = c.transient;
    const auto valid = policy.validate();
    ASSERT_FALSE(valid.has_value()) << policy;
    EXPECT_EQ(valid.error(), CompileError::memory("invalid tile-memory policy"));
  }
  // Overlapping arenas are the caller's choice.
  MemoryPolicy overlapping;
  overlapping.resident = {{0x1000, 0x2000}, {0x1800, 0x2800}};
  overlapping.transient = overlapping.resident;
  EXPECT_TRUE(overlapping.validate().has_value());

  // A region value outside the map names an empty arena, which the policy check rejects.
  const std::vector<Region> unknown{static_cast<Region::Kind>(7)};
  // The error is validate's message rather than the bounds message that RejectsBadBoundsAndOrders
  // expects.
  const auto policy = MemoryPolicy::yoru21(0x68000, 0xE8000, unknown, unknown);
  ASSERT_FALSE(policy.has_value());
  EXPECT_EQ(policy.error(), CompileError::memory("invalid tile-memory policy"));
}

// The fixture's window, [0x10000, 0x20000), is 0x10000 bytes wide, and marked_bytes keeps one flag
// for each of those bytes on each tile.
constexpr std::uint32_t BASE = 0x10000;
constexpr std::uint32_t LIMIT = 0x20000;

// A schedule whose occupancy the policy has already folded, after which its first allocation was moved
// in place: only a rebuild notices the move.
class OccupancyCache : public ::testing::Test {
 protected:
  void SetUp() override {
    schedule.tile_count = 3;
    schedule.allocations = {
        block(0, 0x10000, 0x100, 0, 2),
        block(0, 0x10100, 0x100, 5, LIVE_TO_END),  // touches the first: merged
        block(1, 0x0FF00, 0x200, 1, 2),            // clipped at the base
        block(2, 0x18000, 0x100, 0, 0),            // never live
        block(2, 0x19000, 0x100, LIVE_TO_END, LIVE_TO_END),
        block(7, 0x11000, 0x100, 0, 1),  // a tile outside the schedule
    };
    const OccupiedByTile first = policy.occupied_all(schedule, BASE, LIMIT);
    // Tile 0 merges [0x10000, 0x10100) with the touching [0x10100, 0x10200). Tile 1's [0xFF00,
    // 0x10100) is clipped to [0x10000, 0x10100). Tile 2's blocks have empty lifetimes, and tile 7
    // lies outside the three tiles, so neither adds a range.
    EXPECT_EQ(first, (OccupiedByTile{{{0x10000, 0x10200}}, {{0x10000, 0x10100}}, {}}));
    EXPECT_EQ(first, held_at_any_time(schedule, BASE, LIMIT));
    // The move leaves the allocation count unchanged, so a cache that only folds in allocations
    // appended since the last call keeps the old address.
    schedule.allocations[0].address = 0x14000;
  }

  Schedule schedule;
  MemoryPolicy policy;
};

TEST_F(OccupancyCache, FoldsInOnlyTheAllocationsAddedSinceThePreviousCall) {
  // Tile 2's [0x1F000, 0x21000) is clipped at LIMIT to [0x1F000, 0x20000). Tile 0's [0x10300,
  // 0x10400) leaves a gap after 0x10200, so it stays a separate range.
  schedule.allocations.push_back(block(2, 0x1F000, 0x2000, 3, 4));
  schedule.allocations.push_back(block(0, 0x10300, 0x100, 1, 2));
  const OccupiedByTile occupied = policy.occupied_all(schedule, BASE, LIMIT);
  // The union of what was folded before (the moved allocation at its old address) and what is new.
  EXPECT_EQ(
      occupied,
      (OccupiedByTile{{{0x10000, 0x10200}, {0x10300, 0x10400}}, {{0x10000, 0x10100}}, {{0x1F000, 0x20000}}}));
  const auto cached = policy.allocation_occupancy.snapshot();
  ASSERT_TRUE(cached.has_value());
  // The cache is keyed by the schedule object's address, and its count is the six fixture
  // allocations plus the two new ones.
  EXPECT_EQ(cached->schedule, reinterpret_cast<std::uintptr_t>(&schedule));
  EXPECT_EQ(cached->allocation_count, 8u);
  EXPECT_EQ(cached->occupied, occupied);
  // Nothing new: the same answer again.
  EXPECT_EQ(policy.occupied_all(schedule, BASE, LIMIT), occupied);
}

// Every byte range of [base, limit) held at any phase, found byte by byte: an allocation that is live at
// some phase (live_from < live_until) on a tile of the schedule marks the bytes it covers, and each run of
// marked bytes is one range.
OccupiedByTile marked_bytes(const Schedule& schedule, std::uint32_t base, std::uint32_t limit) {
  std::vector<std::vector<bool>> marked(schedule.tile_count, std::vector<bool>(limit - base, false));
  for (const Allocation& a : schedule.allocations) {
    if (a.tile >= schedule.tile_count || a.live_from >= a.live_until) continue;
    // The end is computed in 64 bits so that address + size cannot wrap.
    for (std::uint64_t byte = a.address; byte < std::uint64_t{a.address} + a.size; ++byte)
      if (byte >= base && byte < limit) marked[a.tile][byte - base] = true;
  }
  OccupiedByTile occupied(schedule.tile_count);
  for (std::size_t tile = 0; tile < marked.size(); ++tile)
    for (std::uint32_t offset = 0; offset < marked[tile].size(); ++offset) {
      if (!marked[tile][offset]) continue;
      // A marked byte directly after another marked byte extends the current run; otherwise it
      // opens a new one-byte range.
      if (offset > 0 && marked[tile][offset - 1])
        occupied[tile].back().second = base + offset + 1;
      else
        occupied[tile].push_back({base + offset, base + offset + 1});
    }
  return occupied;
}

TEST_F(OccupancyCache, RebuildsWhenTheWindowTileCountScheduleObjectOrCountChanges) {
  // Each case starts from the fixture's folded cache and moved allocation, edits the schedule (or a copy of
  // it), and asks for the windows in turn: every answer must show the move, so each must have rebuilt.
  struct Case {
    const char* name;
    void (*edit)(Schedule&);
    bool use_a_copy;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> windows;
    std::size_t allocation_count;
  };
  // allocation_count is the count the cache must record: six fixture allocations, or five after
  // pop_back.
  const Case cases[] = {
      {"another window, then the first again",
       [](Schedule&) {},
       false,
       {{0x10000, 0x18000}, {BASE, LIMIT}},
       6},
      {"another base", [](Schedule&) {}, false, {{0x14000, LIMIT}}, 6},
      {"the schedule shrinks", [](Schedule& s) { s.allocations.pop_back(); }, false, {{BASE, LIMIT}}, 5},
      {"more tiles", [](Schedule& s) { s.tile_count = 8; }, false, {{BASE, LIMIT}}, 6},
      {"fewer tiles", [](Schedule& s) { s.tile_count = 2; }, false, {{BASE, LIMIT}}, 6},
      {"another schedule object",
       [](Schedule& s) { s.allocations[0].address = 0x15000; },
       true,
       {{BASE, LIMIT}},
       6},
  };
  // The schedule as it was when first folded, with allocation 0 back at 0x10000.
  Schedule first_folded = schedule;
  first_folded.allocations[0].address = 0x10000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    schedule = first_folded;
    MemoryPolicy fresh;
    // A new policy for each case keeps one case's cache from carrying into the next.
    fresh.occupied_all(schedule, BASE, LIMIT);
    schedule.allocations[0].address = 0x14000;
    Schedule copy = schedule;
    // In the copy case, the edit moves allocation 0 to 0x15000 in the copy only, so an answer
    // served from the original's cache would not match.
    Schedule& asked = c.use_a_copy ? copy : schedule;
    c.edit(asked);
    for (const auto& [base, limit] : c.windows) {
      EXPECT_EQ(fresh.occupied_all(asked, base, limit), marked_bytes(asked, base, limit));
      const auto cached = fresh.allocation_occupancy.snapshot();
      ASSERT_TRUE(cached.has_value());
      EXPECT_EQ(cached->schedule, reinterpret_cast<std::uintptr_t>(&asked));
      EXPECT_EQ(std::tuple(cached->tile_count, cached->base, cached->limit, cached->allocation_count),
                std::tuple(asked.tile_count, base, limit, c.allocation_count));
    }
  }
  // The byte count itself, on worked values: tile 7 exists only in the 8-tile schedule, and the moved
  // allocation is counted where it now lies.
  schedule.allocations = first_folded.allocations;
  schedule.allocations[0].address = 0x14000;
  schedule.tile_count = 8;
  // With allocation 0 at 0x14000, tile 0's block at [0x10100, 0x10200) no longer touches a
  // neighbour, so tile 0 holds two ranges. Tile 7's block now counts because the schedule has
  // eight tiles.
  EXPECT_EQ(marked_bytes(schedule, BASE, LIMIT), (OccupiedByTile{{{0x10100, 0x10200}, {0x14000, 0x14100}},
                                                                 {{0x10000, 0x10100}},
                                                                 {},
                                                                 {},
                                                                 {},
                                                                 {},
                                                                 {},
                                                                 {{0x11000, 0x11100}}}));
}

TEST_F(OccupancyCache, CopiesOfAPolicyShareOneCacheAndFreshPoliciesDoNot) {
  MemoryPolicy copy = policy;
  // The copy and the move of the policy are used below to show that all three policies share one
  // cache.
  MemoryPolicy moved = std::move(copy);
  schedule.allocations.push_back(block(1, 0x12000, 0x100, 0, 1));
  const OccupiedByTile occupied = moved.occupied_all(schedule, BASE, LIMIT);
  // The original saw nothing new, yet its cache has folded the new allocation (and kept the stale one).
  EXPECT_EQ(policy.allocation_occupancy.snapshot()->allocation_count, 7u);
  EXPECT_EQ(policy.occupied_all(schedule, BASE, LIMIT), occupied);
  // A moved-from policy still shares the cache rather than holding none.
  EXPECT_EQ(copy.occupied_all(schedule, BASE, LIMIT), occupied);

  MemoryPolicy fresh;
  EXPECT_EQ(fresh.allocation_occupancy.snapshot(), std::nullopt);
  EXPECT_EQ(fresh.occupied_all(schedule, BASE, LIMIT), held_at_any_time(schedule, BASE, LIMIT));
  // The fresh policy sees allocation 0 at 0x14000, while the shared cache still holds it at
  // 0x10000, so the two answers differ.
  EXPECT_NE(fresh.occupied_all(schedule, BASE, LIMIT), occupied);
}

// Addresses from 0xF000 up to 0x21000 can cross both BASE and LIMIT. Sizes run from 16 to 527
// bytes. Lifetimes start at phase 0 to 7 and last 0 to 3 phases, so some blocks are never live.
std::vector<Allocation> scattered(std::mt19937& random, std::size_t count, std::uint16_t tile_count) {
  std::vector<Allocation> allocations;
  for (std::size_t i = 0; i < count; ++i) {
    const auto tile = static_cast<std::uint16_t>(random() % tile_count);
    const auto address = static_cast<std::uint32_t>(0xF000 + random() % 0x12000);
    const std::size_t from = random() % 8;
    allocations.push_back(block(tile, address, 16 + random() % 512, from, from + random() % 4));
  }
  return allocations;
}

TEST(OccupancyCacheThreads, CopiesUsedFromSeveralThreadsAgreeWithAFreshScan) {
  constexpr std::uint16_t TILES = 16;
  constexpr std::pair<std::uint32_t, std::uint32_t> WINDOWS[] = {{BASE, LIMIT}, {0x14000, 0x1C000}};
  // Fixed seeds make every run draw the same schedules.
  std::mt19937 random(7);
  Schedule shared;
  shared.tile_count = TILES;
  shared.allocations = scattered(random, 600, TILES);

  const MemoryPolicy policy;
  constexpr int THREADS = 8;
  // Each thread writes only its own counter, so the threads never write the same element.
  std::vector<int> mismatches(THREADS, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // Each thread captures its own copy of the policy; by the previous test, such copies share the
    // original's cache.
    threads.emplace_back([&, t, copy = policy] {
      // Each thread also grows a schedule of its own, so the shared cache keeps switching between schedule
      // objects and windows, and folding in new allocations.
      std::mt19937 own_random(100 + t);
      Schedule own;
      own.tile_count = TILES;
      for (int i = 0; i < 40; ++i) {
        // The thread's own schedule grows at i = 0, 3, 6 and so on, always before it is read, so
        // its allocation count rises between calls.
        if (i % 3 == 0)
          std::ranges::move(scattered(own_random, 5, TILES), std::back_inserter(own.allocations));
        const Schedule& schedule = i % 2 == 0 ? shared : own;
        // Even i uses the shared schedule and odd i the thread's own. The window flips every two
        // iterations and is offset by the thread index.
        const auto [base, limit] = WINDOWS[(t + i / 2) % 2];
        if (copy.occupied_all(schedule, base, limit) != held_at_any_time(schedule, base, limit))
          ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(THREADS, 0));
}

}  // namespace
}  // namespace yoru::compiler
