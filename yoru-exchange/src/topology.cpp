/*
 * Maps logical tiles to physical ids and computes fabric distance and timing between physical ids.
 * Topology holds only the mapping: create validates any mapping it is given, while vrex builds the
 * board's fixed one directly. route_displacement and time_to_mux read only the bit fields of the
 * two ids, using fold_column and edge to fold the mirrored column half. direction and the planners
 * in instructions.cpp build on these two functions.
 */
#include "yoru/exchange/topology.hpp"

#include <algorithm>
#include <bitset>
#include <cstdlib>

namespace yoru::exchange {
namespace {

constexpr std::uint32_t VREX_TILES = 1472;
constexpr std::uint32_t VREX_ROWS = 23;

// Column groups 8–15 mirror groups 7–0, so both halves fold onto 0–7.
std::int32_t fold_column(std::int32_t raw) {
  // Example: group 9 folds to 6, and 15 folds to 0.
  return raw > 7 ? raw ^ 15 : raw;
}

std::int32_t edge(std::int32_t raw) {
  // Equals fold_column(raw) × 4, because 0x3c is 15 shifted left by 2. Example: 9 gives 36 ^ 0x3c
  // = 24.
  return raw > 7 ? (raw * 4) ^ 0x3c : raw * 4;
}

std::int32_t row_of(std::uint32_t id) {
  return static_cast<std::int32_t>((id >> 6) & 31);
}

std::int32_t raw_group(std::uint32_t id) {
  return static_cast<std::int32_t>((id >> 2) & 15);
}

}  // namespace

ExchangeResult<Topology> Topology::create(std::vector<std::uint16_t> logical_to_physical) {
  // Sized to the limit, so the id test after the range check cannot go out of bounds.
  std::bitset<PHYSICAL_ID_LIMIT> seen;
  for (std::size_t logical = 0; logical < logical_to_physical.size(); ++logical) {
    const std::uint16_t id = logical_to_physical[logical];
    // Every earlier id is distinct and below the limit, so `logical` is at most the limit and fits u16.
    if (id >= PHYSICAL_ID_LIMIT)
      return std::unexpected(ExchangeError::tile(static_cast<std::uint16_t>(logical)));
    if (seen.test(id)) return std::unexpected(ExchangeError::duplicate_tile());
    seen.set(id);
  }
  return Topology(std::move(logical_to_physical));
}

Topology Topology::vrex() {
  // The board's mapping is built directly, without going through create's checks.
  std::vector<std::uint16_t> mapping(VREX_TILES);
  for (std::uint32_t logical = 0; logical < VREX_TILES; ++logical)
    mapping[logical] = vrex_logical_to_physical(static_cast<std::uint16_t>(logical));
  return Topology(std::move(mapping));
}

ExchangeResult<std::uint16_t> Topology::physical(std::uint16_t logical) const {
  if (logical >= logical_to_physical_.size()) return std::unexpected(ExchangeError::tile(logical));
  return logical_to_physical_[logical];
}

std::ostream& operator<<(std::ostream& out, const Topology& topology) {
  out << "Topology { logical_to_physical: [";
  const char* separator = "";
  for (const std::uint16_t id : topology.logical_to_physical()) {
    out << separator << id;
    separator = ", ";
  }
  return out << "] }";
}

std::uint16_t vrex_logical_to_physical(std::uint16_t logical) {
  const std::uint32_t pair = logical >> 1;
  const std::uint32_t lane = logical & 1;
  const std::uint32_t block = pair / VREX_ROWS;
  // Odd blocks run their rows in reverse. Example: logical 47 is pair 23 and lane 1, so block 1
  // and row 22. With column 1 this gives physical 22 × 64 + 1 + 2 = 1411.
  const std::uint32_t row = block % 2 == 1 ? VREX_ROWS - 1 - pair % VREX_ROWS : pair % VREX_ROWS;
  // 736 pairs make 32 blocks. Block b maps to column (b / 2) × 4 + b % 2, and lane 1 adds two more
  // columns.
  const std::uint32_t column = (block >> 1) * 4 + (block & 1);
  return static_cast<std::uint16_t>(row * 64 + column + lane * 2);
}

std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) {
  const std::int32_t source_raw = raw_group(source);
  const std::int32_t destination_raw = raw_group(destination);
  // The source's multiplexer is its folded group, plus one when the half bit differs from lane bit
  // 0.
  const std::int32_t source_mux =
      fold_column(source_raw) + ((source_raw >> 3) ^ static_cast<std::int32_t>(source & 1));
  // Each folded column group between the two tiles counts six hops.
  const std::int32_t base = (fold_column(destination_raw) - source_mux) * 6;
  const std::int32_t destination_lane = static_cast<std::int32_t>(destination & 3);
  const std::int32_t destination_half = destination_raw >> 3;
  // Lanes 2 and 3 add 2 or 4 hops; lanes 0 and 1 add 1 or 5, chosen by whether the half bit
  // matches the lane bit.
  if (destination_lane > 1)
    return base + (destination_half == static_cast<std::int32_t>(destination & 1) ? 2 : 4);
  return base + (destination_half == destination_lane ? 1 : 5);
}

std::uint32_t direction(std::uint32_t source, std::uint32_t destination) {
  // A displacement of 0 counts as below 1 and gives direction 2.
  return route_displacement(source, destination) < 1 ? 2 : 1;
}

std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) {
  const std::int32_t source_raw = raw_group(source);
  const std::int32_t destination_raw = raw_group(destination);
  const std::int32_t source_low = static_cast<std::int32_t>((source >> 2) & 7);
  const std::int32_t local = static_cast<std::int32_t>(((source >> 2) & 8) | ((source >> 3) & 3));
  const std::int32_t crossing = local - destination_raw + ((source_low >> 1) ^ 3);
  const bool same_region = ((source ^ destination) & 0x20) == 0;
  // The turn term depends on whether bit 5, the column half, is the same for both ids.
  const std::int32_t turn = same_region ? source_low + 1 : 16 - source_low;
  const std::int32_t group_delta = (row_of(source) - row_of(destination)) * 2;
  // Adds the crossing, edge and turn terms, two cycles per row of difference and the absolute hop
  // count, then subtracts a fixed 34.
  return crossing + edge(source_raw) + turn - edge(destination_raw) + group_delta +
         std::abs(route_displacement(source, destination)) - 34;
}

}  // namespace yoru::exchange
