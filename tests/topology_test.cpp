/*
 * Checks the exchange topology. It covers the vrex mapping of 1472 logical tiles onto physical
 * ids, lookups with their out-of-range errors, and how Topology::create validates custom mappings.
 * It also checks the fabric timing functions route_displacement, direction and time_to_mux on
 * known pairs, over every pair of board tiles, and on ids with high bits set.
 */
#include "yoru/exchange/topology.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace yoru::exchange {
namespace {

TEST(Topology, VrexMapsLogicalTilesOntoEveryPhysicalIdOnce) {
  const Topology vrex = Topology::vrex();
  ASSERT_EQ(vrex.tile_count(), 1472u);
  // Sorting the mapping and matching it against 0..1471 shows it is a permutation, with each
  // physical id used once.
  std::vector<std::uint16_t> ids = vrex.logical_to_physical();
  std::ranges::sort(ids);
  for (std::uint16_t i = 0; i < 1472; ++i) ASSERT_EQ(ids[i], i);

  struct Case {
    std::uint16_t logical;
    std::uint16_t physical;
  };
  for (const Case c : {Case{0, 0},
                       {1, 2},
                       {2, 64},
                       {44, 1408},
                       {45, 1410},
                       {46, 1409},
                       {47, 1411},
                       {92, 4},
                       {1470, 61},
                       {1471, 63}}) {
    // The free function and the Topology method must agree on every sampled id.
    EXPECT_EQ(vrex_logical_to_physical(c.logical), c.physical) << c.logical;
    EXPECT_EQ(vrex.physical(c.logical), c.physical) << c.logical;
  }
}

TEST(Topology, PhysicalRejectsTilesBeyondTheMapping) {
  const Topology vrex = Topology::vrex();
  // Both the first id past the board and the largest 16-bit value are refused with an error naming
  // that logical tile.
  for (const std::uint16_t logical : {std::uint16_t{1472}, std::uint16_t{65535}}) {
    const auto physical = vrex.physical(logical);
    ASSERT_FALSE(physical.has_value());
    EXPECT_EQ(physical.error(), ExchangeError::tile(logical));
  }
  EXPECT_EQ(vrex.physical(1472).error().to_string(), "logical tile 1472 is out of range");
}

TEST(Topology, CreateKeepsAValidMappingAndRejectsRepeatedOrUnplaceableIds) {
  // A mapping may leave gaps among physical ids; its tile count is its length, and lookups past
  // that length fail.
  const auto small = Topology::create({5, 0, 2047, 64});
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->tile_count(), 4u);
  EXPECT_EQ(small->physical(2), 2047);
  EXPECT_FALSE(small->physical(4).has_value());
  EXPECT_TRUE(Topology::create({}).has_value());

  EXPECT_EQ(Topology::create({3, 1, 3}).error(), ExchangeError::duplicate_tile());
  EXPECT_EQ(Topology::create({0, 0}).error(), ExchangeError::duplicate_tile());
  // Id 2048 has no row of its own: the timing arithmetic would place it on row 0.
  EXPECT_EQ(Topology::create({0, 1, 2048}).error(), ExchangeError::tile(2));
  // The error names the position of the rejected id in the list, here 0, as 2 was for 2048 above.
  EXPECT_EQ(Topology::create({65535}).error(), ExchangeError::tile(0));
  // Recreating vrex from its own mapping gives an equal topology.
  EXPECT_EQ(Topology::create(Topology::vrex().logical_to_physical()), Topology::vrex());
}

TEST(FabricTiming, DisplacementDirectionAndTimeToMuxOfKnownPairs) {
  struct Case {
    std::uint32_t source;
    std::uint32_t destination;
    std::int32_t displacement;
    std::uint32_t direction;
    std::int32_t time;
  };
  const Case cases[] = {
      {0, 2, 2, 1, -28},    {2, 0, 1, 1, -29},    {0, 64, 1, 1, -31},
      {0, 1409, 5, 1, -69}, {134, 0, -5, 2, -16}, {328, 0, -11, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.source << " -> " << c.destination);
    EXPECT_EQ(route_displacement(c.source, c.destination), c.displacement);
    EXPECT_EQ(direction(c.source, c.destination), c.direction);
    EXPECT_EQ(time_to_mux(c.source, c.destination), c.time);
  }
}

TEST(FabricTiming, StaysWithinTheBoardRangesForEveryPair) {
  std::int32_t displacement_low = 0, displacement_high = 0, time_low = 0, time_high = 0;
  for (std::uint32_t source = 0; source < 1472; ++source) {
    for (std::uint32_t destination = 0; destination < 1472; ++destination) {
      if (source == destination) continue;
      const std::int32_t displacement = route_displacement(source, destination);
      const std::int32_t time = time_to_mux(source, destination);
      displacement_low = std::min(displacement_low, displacement);
      displacement_high = std::max(displacement_high, displacement);
      time_low = std::min(time_low, time);
      time_high = std::max(time_high, time);
      // Direction follows only the sign: a displacement of 1 or more is direction 1, and 0 or less
      // is direction 2.
      ASSERT_EQ(direction(source, destination), displacement < 1 ? 2u : 1u);
    }
  }
  EXPECT_EQ(displacement_low, -47);
  EXPECT_EQ(displacement_high, 47);
  EXPECT_EQ(time_low, -78);
  EXPECT_EQ(time_high, 112);
}

TEST(FabricTiming, ArithmeticIsTotalOverEveryInput) {
  // Every field is masked, so ids far off the board give the same answers as their low bits.
  for (const std::uint32_t high : {0x800u, 0xfffff800u}) {
    EXPECT_EQ(route_displacement(high | 134, 0), -5);
    EXPECT_EQ(time_to_mux(high | 328, 0), 1);
  }
}

}  // namespace
}  // namespace yoru::exchange
