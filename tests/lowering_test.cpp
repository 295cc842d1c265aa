/*
 * Exercises the lowering of a Schedule into exchange rows and per-tile programs: the
 * AllocationIndex that resolves where a tensor lives on a tile, the grouping and colouring of a
 * phase's transfers, the lowered epochs, the composed tile programs, the footprint estimate and
 * the log records. Small helpers build schedules from home allocations, phase staging buffers and
 * transfers. Worked cases pin exact words, costs and error texts, while random phases are checked
 * against plain restatements of the grouping and ordering rules (described_groups,
 * described_refusal) and against invariants read back from the lowered rows. Every exchange
 * lowering targets the vrex() topology fixture, whose errors name 1472 tiles.
 */
#include "yoru/compiler/lowering.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>

#include "detail.hpp"
#include "fixtures.hpp"
#include "lowering_detail.hpp"
#include "reference_colouring.hpp"
#include "yoru/compiler/compile.hpp"
#include "yoru/compiler/encoder.hpp"
#include "yoru/compiler/gemm/gemm.hpp"
#include "yoru/compiler/layer/layer.hpp"
#include "yoru/compiler/mlp/mlp.hpp"
#include "yoru/exchange/program.hpp"
#include "yoru/log/log.hpp"

namespace yoru::compiler {
namespace {

using detail::PendingGroup;
using exchange::Row;
using exchange::Topology;
using testing::vrex;
using Words = std::vector<std::uint32_t>;

// A word of a sender row is its send word when its bits under SEND_MASK equal SEND_CLASS;
// send_cycle and send_base_address both find the first such word this way.
constexpr std::uint32_t SEND_MASK = 0xf8000000;
constexpr std::uint32_t SEND_CLASS = 0x78000000;

// A home allocation of `tensor` on `tile`, live from phase 0 to LIVE_TO_END and 64 bytes unless
// given; described_refusal and the relay checks count such a tile as holding the tensor from the
// start.
Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size = 64) {
  return {TensorId{tensor}, tile, address, size, 0, LIVE_TO_END, AllocationKind::Home{}};
}

// An exchange staging buffer that receives `tensor` on `tile` in exchange phase `phase`, live from
// live_from to live_until; whether a later send or compute may read it depends on those bounds, as
// the tests below pin case by case.
Allocation staging(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::size_t phase,
                   std::size_t live_from, std::size_t live_until, std::uint32_t size = 64) {
  return {
      TensorId{tensor}, tile, address, size, live_from, live_until, AllocationKind::ExchangeStaging{phase}};
}

Transfer transfer(std::uint16_t source, std::uint16_t destination, std::size_t tensor, std::uint32_t bytes) {
  return {source, destination, TensorId{tensor}, bytes};
}

// A schedule of one exchange phase holding `transfers`, on 16 tiles unless told otherwise; tests
// that need further phases push them afterwards.
Schedule exchange_schedule(std::vector<Transfer> transfers, std::vector<Allocation> allocations,
                           std::uint16_t tile_count = 16) {
  Schedule schedule;
  schedule.phases.push_back(Phase::Exchange{std::move(transfers)});
  schedule.allocations = std::move(allocations);
  schedule.tile_count = tile_count;
  return schedule;
}

// Every transfer sent from home storage at its source into a phase-0 staging buffer at its destination.
Schedule homed_exchange(std::vector<Transfer> transfers, std::uint16_t tile_count = 16) {
  std::vector<Allocation> allocations;
  std::map<std::uint16_t, std::uint32_t> next_staging;
  std::set<std::pair<std::size_t, std::uint16_t>> homes;
  for (const Transfer& t : transfers) {
    // Only the first transfer of a tensor from a given source adds its home, so a multicast source
    // gets one; homes sit 0x40 apart by tensor, for example tensor 2 at 0x60080.
    if (homes.insert({t.tensor.value, t.source_tile}).second)
      allocations.push_back(
          home(t.tensor.value, t.source_tile, 0x60000 + 0x40 * std::uint32_t(t.tensor.value)));
    // Each destination tile hands out staging buffers from 0x50000 in transfer order, 0x400 apart:
    // its first at 0x50000, its second at 0x50400; each is a phase-0 buffer live 0..1.
    const auto [address, fresh] = next_staging.try_emplace(t.destination_tile, 0x50000);
    allocations.push_back(staging(t.tensor.value, t.destination_tile, address->second, 0, 0, 1));
    address->second += 0x400;
  }
  return exchange_schedule(std::move(transfers), std::move(allocations), tile_count);
}

// Tile t sends its own tensor t, one word, to tile t + 1, wrapping: with 16 tiles the last
// transfer is 15 -> 0, so every tile both sends and receives.
std::vector<Transfer> ring(std::uint16_t tiles) {
  std::vector<Transfer> transfers;
  for (std::uint16_t t = 0; t < tiles; ++t)
    transfers.push_back(transfer(t, static_cast<std::uint16_t>((t + 1) % tiles), t, 4));
  return transfers;
}

// Each tile sends its own tensor s, one word, to every other tile: 8 tiles give 56 transfers that
// group into 8 multicasts of 7 destinations each.
std::vector<Transfer> all_to_all(std::uint16_t tiles) {
  std::vector<Transfer> transfers;
  for (std::uint16_t s = 0; s < tiles; ++s)
    for (std::uint16_t d = 0; d < tiles; ++d)
      if (s != d) transfers.push_back(transfer(s, d, s, 4));
  return transfers;
}

// 736 disjoint one-word transfers 2i -> 2i + 1, each of its own tensor, together touching every
// tile 0..1471 exactly once.
std::vector<Transfer> board_matching() {
  std::vector<Transfer> transfers;
  for (std::uint16_t i = 0; i < 736; ++i)
    transfers.push_back(
        transfer(static_cast<std::uint16_t>(2 * i), static_cast<std::uint16_t>(2 * i + 1), i, 4));
  return transfers;
}

// INACTIVE_ROW copied into a vector so it compares directly with row_for results.
const Words inactive_row(INACTIVE_ROW.begin(), INACTIVE_ROW.end());

// The one epoch of a schedule with a single exchange phase.
LoweredExchangeEpoch single_epoch(const Schedule& schedule) {
  auto lowered = schedule.lower_exchanges(vrex());
  if (!lowered) ADD_FAILURE() << lowered.error();
  // On failure the error is reported and an empty epoch returned, so callers see a failed
  // expectation rather than index into a missing phase or epoch.
  if (!lowered || lowered->size() != 1 || (*lowered)[0].epochs.size() != 1) {
    ADD_FAILURE() << "expected one lowered phase with one epoch";
    return {};
  }
  return (*lowered)[0].epochs[0];
}

std::size_t count_word(std::span<const std::uint32_t> program, std::uint32_t word) {
  return static_cast<std::size_t>(std::ranges::count(program, word));
}

// Cycles that exchange::plan_event_cycles counts for the words; a failure is recorded as a failed
// expectation and reads as 0 cycles.
std::uint32_t event_cycles(std::span<const std::uint32_t> program) {
  const auto cycles = exchange::plan_event_cycles(program);
  EXPECT_TRUE(cycles.has_value());
  return cycles.value_or(0);
}

// Cycles before a sender row's send word: when its data leaves the tile.
std::uint32_t send_cycle(const Row& sender) {
  // Only the words before the send word are timed; a row without a send word is timed in full.
  const auto send =
      std::ranges::find_if(sender, [](std::uint32_t w) { return (w & SEND_MASK) == SEND_CLASS; });
  return event_cycles(std::span<const std::uint32_t>(sender.begin(), send));
}

std::uint32_t send_base_address(const Row& sender) {
  const auto send =
      std::ranges::find_if(sender, [](std::uint32_t w) { return (w & SEND_MASK) == SEND_CLASS; });
  // Takes 18 bits of the send word starting at bit 3 and multiplies by four; the tests compare the
  // result with the byte address of the allocation the send should read.
  return ((*send >> 3) & 0x3ffff) * 4;
}

// Source tiles of the epoch's groups in the order lowering placed them, which the tests read as
// the order the groups run in.
std::vector<std::uint16_t> sources(const LoweredExchangeEpoch& epoch) {
  std::vector<std::uint16_t> result;
  for (const LoweredExchangeGroup& group : epoch.groups) result.push_back(group.source_tile);
  return result;
}

// Class count taken as the largest colour plus one, 0 when there are no groups: colours {1, 0}
// count 2.
std::size_t colour_count(const std::vector<std::size_t>& colours) {
  return colours.empty() ? 0 : *std::ranges::max_element(colours) + 1;
}

// A random valid exchange phase: each tensor starts at home on one tile and spreads like a tree, each
// transfer sent by a tile that holds the tensor at home or receives it in this phase (a relay).
Schedule random_exchange(std::mt19937& rng, std::uint16_t tiles, std::size_t tensors, std::size_t spread) {
  // Uniform index in 0..n-1; n must be positive.
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const std::uint32_t sizes[] = {4, 64, 256, 1024};
  std::vector<Transfer> transfers;
  std::vector<Allocation> allocations;
  std::map<std::uint16_t, std::uint32_t> next_staging;
  for (std::size_t t = 0; t < tensors; ++t) {
    // The tensor's home tile is its first holder; holders grows with each destination, so a later
    // transfer may be sent by a tile that only receives the tensor in this phase.
    std::vector<std::uint16_t> holders{static_cast<std::uint16_t>(pick(tiles))};
    // Homes are 1024 bytes, 0x400 apart by tensor, so every size in `sizes` fits.
    allocations.push_back(home(t, holders[0], 0x60000 + 0x400 * static_cast<std::uint32_t>(t), 1024));
    // Between 1 and `spread` attempts; an attempt whose destination already holds the tensor is
    // skipped, so a tensor never reaches one tile twice and may get fewer transfers than attempts.
    for (std::size_t k = 1 + pick(spread); k > 0; --k) {
      const auto destination = static_cast<std::uint16_t>(pick(tiles));
      if (std::ranges::find(holders, destination) != holders.end()) continue;
      // One time in four any holder sends, possibly a relay; otherwise the home tile does.
      const std::uint16_t source = pick(4) == 0 ? holders[pick(holders.size())] : holders[0];
      transfers.push_back(transfer(source, destination, t, sizes[pick(4)]));
      holders.push_back(destination);
      // Staging on each destination is 1024 bytes from 0x50000 upward whatever the transfer's
      // size, a phase-0 buffer live 0..1.
      const auto [address, fresh] = next_staging.try_emplace(destination, 0x50000);
      allocations.push_back(staging(t, destination, address->second, 0, 0, 1, 1024));
      address->second += 1024;
    }
  }
  // Shuffling breaks tree order, so a relay's transfer may come before the one that supplies it
  // and the lowering has to order them itself.
  std::ranges::shuffle(transfers, rng);
  return exchange_schedule(std::move(transfers), std::move(allocations), tiles);
}

// The phase's groups as described: one per (source, tensor, bytes) in order of first appearance, with
// its destinations ascending and without repeats.
std::vector<PendingGroup> described_groups(const std::vector<Transfer>& transfers) {
  std::vector<PendingGroup> groups;
  for (const Transfer& t : transfers) {
    // Linear search for a group of the same source, tensor and byte count; a different size of the
    // same tensor opens a new group.
    auto group = std::ranges::find_if(groups, [&](const PendingGroup& g) {
      return g.source == t.source_tile && g.tensor == t.tensor && g.bytes == t.bytes;
    });
    if (group == groups.end()) group = groups.insert(groups.end(), {t.source_tile, t.tensor, t.bytes, {}});
    // A repeated destination is dropped; a new one is inserted at its upper bound, keeping the
    // list ascending: 0 -> 5 then 0 -> 2 give {2, 5}.
    if (std::ranges::find(group->destinations, t.destination_tile) == group->destinations.end())
      group->destinations.insert(std::ranges::upper_bound(group->destinations, t.destination_tile),
                                 t.destination_tile);
  }
  return groups;
}

// The refusal of the single exchange phase of `schedule`, or nothing when its colour classes can be run in
// the described order: each time, the first class whose senders all hold their data, from home storage or
// from a class run before. Groups and colours come from the plain descriptions, not from the library.
std::optional<std::string> described_refusal(const Schedule& schedule) {
  const auto& transfers = std::get<Phase::Exchange>(schedule.phases[0].value).transfers;
  const std::vector<PendingGroup> groups = described_groups(transfers);
  // Colours come from the reference colouring on 1472 tiles, the tile count vrex() reports in its
  // topology errors.
  const std::vector<std::size_t> colours = testing::quadratic_colouring(groups, 1472);
  // Holders start as every tile with a home address for a tensor; a staging buffer only counts
  // once a class has delivered into it.
  std::set<std::pair<std::size_t, std::uint16_t>> held;
  for (const Allocation& a : schedule.allocations)
    if (a.kind.has_home_address()) held.insert({a.tensor.value, a.tile});
  const auto holds = [&](const PendingGroup& g) { return held.contains({g.tensor.value, g.source}); };
  std::set<std::size_t> remaining(colours.begin(), colours.end());
  while (!remaining.empty()) {
    // The lowest remaining colour whose every group's source already holds its tensor; groups of
    // one class cannot supply each other, since holders grow only after a whole class runs.
    const auto runnable = std::ranges::find_if(remaining, [&](std::size_t colour) {
      for (std::size_t g = 0; g < groups.size(); ++g)
        if (colours[g] == colour && !holds(groups[g])) return false;
      return true;
    });
    // No class can run: the message lists each blocked group of every remaining class, colour by
    // colour and then group by group, joined by ", ".
    if (runnable == remaining.end()) {
      std::string message =
          "invalid graph: exchange phase 0 staging dependencies contain a cycle or missing source: ";
      const char* separator = "";
      for (const std::size_t colour : remaining)
        for (std::size_t g = 0; g < groups.size(); ++g)
          if (colours[g] == colour && !holds(groups[g])) {
            message += separator + ("tensor " + std::to_string(groups[g].tensor.value) + " on tile " +
                                    std::to_string(groups[g].source));
            separator = ", ";
          }
      return message;
    }
    // Running a class makes every destination of its groups a holder for the classes after it.
    for (std::size_t g = 0; g < groups.size(); ++g)
      if (colours[g] == *runnable)
        for (const std::uint16_t d : groups[g].destinations) held.insert({groups[g].tensor.value, d});
    remaining.erase(runnable);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------
// Allocation index

TEST(AllocationIndex, ChainsEachPairInListOrderAndResolvesAddresses) {
  // The staging buffer, the alias and the later home all belong to tensor 0 on tile 1 and chain in
  // list order, passing over the other pairs listed between them.
  const std::vector<Allocation> allocations = {
      staging(0, 1, 0x50000, 0, 0, 1),                                              // 0
      home(1, 1, 0x58000),                                                          // 1
      {TensorId{0}, 1, 0x58100, 64, 0, 5, AllocationKind::HomeAlias{TensorId{3}}},  // 2
      home(0, 2, 0x58200),                                                          // 3
      home(0, 1, 0x58300),                                                          // 4
  };
  const AllocationIndex index(allocations);
  std::vector<std::uint32_t> chain;
  for (const Allocation& a : index.at(TensorId{0}, 1)) chain.push_back(a.address);
  EXPECT_EQ(chain, (Words{0x50000, 0x58100, 0x58300}));
  // A pair with no allocation yields an empty range, not an error.
  EXPECT_EQ(std::ranges::distance(index.at(TensorId{2}, 1)), 0);
  // home_address takes the first home-addressed entry of the chain in list order, passing over the
  // staging buffer at index 0.
  EXPECT_EQ(index.home_address(TensorId{0}, 1), 0x58100u);  // the alias comes first
  EXPECT_EQ(index.home_address(TensorId{0}, 2), 0x58200u);
  // A pair with no home-addressed entry returns an error naming the tensor and tile.
  EXPECT_EQ(index.home_address(TensorId{0}, 3).error().to_string(),
            "SRAM allocation failed: missing home allocation for tensor 0 on tile 3");
}

// Tensor values far beyond the allocation count, up to the largest, are found as dense ones are.
TEST(AllocationIndex, FindsSparseTensorValues) {
  // Tensor values are looked up as keys, not positions: the largest size_t and 2^40 are found with
  // only four allocations.
  constexpr std::size_t LARGEST = std::numeric_limits<std::size_t>::max();
  const std::vector<Allocation> allocations = {home(LARGEST, 2, 0x58000),
                                               home(std::size_t{1} << 40, 2, 0x58100),
                                               staging(LARGEST, 2, 0x50000, 0, 0, 1), home(3, 7, 0x58200)};
  const AllocationIndex index(allocations);
  const auto addresses = [&](std::size_t tensor, std::uint16_t tile) {
    Words found;
    for (const Allocation& a : index.at(TensorId{tensor}, tile)) found.push_back(a.address);
    return found;
  };
  EXPECT_EQ(addresses(LARGEST, 2), (Words{0x58000, 0x50000}));
  EXPECT_EQ(addresses(std::size_t{1} << 40, 2), Words{0x58100});
  EXPECT_EQ(addresses(3, 7), Words{0x58200});
  // Near misses: the tensor next to LARGEST, LARGEST on another tile, and a missing tensor on a
  // used tile all give nothing.
  for (const auto& [tensor, tile] :
       {std::pair<std::size_t, std::uint16_t>{LARGEST - 1, 2}, {LARGEST, 3}, {4, 7}})
    EXPECT_EQ(addresses(tensor, tile), Words{}) << tensor << " on " << tile;
  // An index built from no allocations answers any lookup with an empty range.
  EXPECT_EQ(std::ranges::distance(AllocationIndex({}).at(TensorId{LARGEST}, 0)), 0);
}

TEST(AllocationIndex, ComputeInputsReadLiveStagingBeforeHome) {
  struct Case {
    std::size_t live_from, live_until;
    std::uint32_t expected;
  };
  // For a read in phase 2, staging live 1..2 and 1..5 is used, while 2..5 (starting at 2) and 0..1
  // (ending at 1) fall back to the home at 0x58000.
  for (const Case& c : {Case{1, 2, 0x50400}, Case{1, 5, 0x50400}, Case{2, 5, 0x58000}, Case{0, 1, 0x58000}}) {
    const std::vector<Allocation> allocations = {home(4, 3, 0x58000),
                                                 staging(4, 3, 0x50400, 1, c.live_from, c.live_until)};
    const AllocationIndex index(allocations);
    EXPECT_EQ(index.compute_input_address(TensorId{4}, 3, 2), c.expected)
        << c.live_from << ".." << c.live_until;
  }
  // A live buffer alone is not enough: without a home on the tile the lookup fails.
  const std::vector<Allocation> only_staging = {staging(4, 3, 0x50400, 1, 2, 5)};
  EXPECT_EQ(AllocationIndex(only_staging).compute_input_address(TensorId{4}, 3, 2).error().to_string(),
            "SRAM allocation failed: missing home allocation for tensor 4 on tile 3");
}

// ---------------------------------------------------------------------------------------------------------
// Grouping and colouring

TEST(ExchangeGrouping, GroupsBySourceTensorAndSizeInFirstAppearanceOrder) {
  // The second 0 -> 2 is dropped and the 32-byte send of tensor 0 forms its own group, placed
  // after the tensor-1 group that appears before it.
  const std::vector<Transfer> transfers = {transfer(0, 5, 0, 64), transfer(3, 4, 1, 128),
                                           transfer(0, 2, 0, 64), transfer(0, 1, 0, 32),
                                           transfer(0, 2, 0, 64)};
  const std::vector<PendingGroup> expected = {
      {0, TensorId{0}, 64, {2, 5}}, {3, TensorId{1}, 128, {4}}, {0, TensorId{0}, 32, {1}}};
  EXPECT_EQ(detail::group_transfers(transfers), expected);
}

TEST(ExchangeColouring, WorkedExamples) {
  struct Case {
    const char* name;
    std::vector<Transfer> transfers;
    std::size_t tile_count;
    std::vector<std::size_t> colours;  // empty: only the class count is checked
    std::size_t classes;
  };
  // Groups sharing any tile take different colours: the multicast and the point transfer touch
  // disjoint tiles and share colour 0; an even ring needs 2; in all-to-all every group touches
  // every tile, so 8; the board's 736 disjoint pairs share one colour. In "middle group first" the
  // group 1 -> 2 touches both others and takes colour 0, and in "relay" the returning group does.
  const Case cases[] = {
      {"multicast beside a point transfer",
       {transfer(0, 1, 0, 64), transfer(0, 2, 0, 64), transfer(3, 4, 1, 128)},
       16,
       {0, 0},
       1},
      {"one source, two sizes (a full tie goes to the later group)",
       {transfer(0, 1, 0, 64), transfer(0, 2, 0, 128)},
       16,
       {1, 0},
       2},
      {"16-tile ring", ring(16), 16, {}, 2},
      {"8-tile all-to-all", all_to_all(8), 8, {}, 8},
      {"board matching", board_matching(), 1472, std::vector<std::size_t>(736, 0), 1},
      {"middle group first",
       {transfer(0, 1, 0, 64), transfer(2, 3, 1, 64), transfer(1, 2, 2, 64)},
       16,
       {1, 1, 0},
       2},
      {"relay", {transfer(3, 1, 0, 256), transfer(1, 3, 0, 256)}, 16, {1, 0}, 2},
  };
  for (const Case& c : cases) {
    const auto groups = detail::group_transfers(c.transfers);
    const auto colours = detail::colour_groups(groups, c.tile_count);
    if (!c.colours.empty()) {
      EXPECT_EQ(colours, c.colours) << c.name;
    }
    EXPECT_EQ(colour_count(colours), c.classes) << c.name;
  }
  // Each all-to-all source reaches its 7 other tiles in a single group.
  const auto all = detail::group_transfers(all_to_all(8));
  EXPECT_TRUE(std::ranges::all_of(all, [](const PendingGroup& g) { return g.destinations.size() == 7; }));
}

TEST(ExchangeColouring, MatchesTheQuadraticScanAndSeparatesTilesOnRandomPhases) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    // Tile counts cycle through 4, 12, 40 and 1472, from crowded to sparse boards.
    const std::uint16_t tiles = std::array<std::uint16_t, 4>{4, 12, 40, 1472}[round % 4];
    const std::size_t count = std::uniform_int_distribution<std::size_t>(0, 120)(rng);
    std::vector<Transfer> transfers;
    std::set<std::pair<std::size_t, std::uint16_t>> delivered;
    std::uniform_int_distribution<std::uint16_t> tile(0, tiles - 1);
    for (std::size_t i = 0; i < count; ++i) {
      // Random endpoints, one of 10 tensors, and a size of 4 or 8 bytes.
      const Transfer t = transfer(tile(rng), tile(rng), std::uniform_int_distribution<std::size_t>(0, 9)(rng),
                                  4u << std::uniform_int_distribution<int>(0, 1)(rng));
      // Self-sends and a second delivery of one tensor to one tile are dropped, as the lowering
      // refuses both.
      if (t.source_tile != t.destination_tile &&
          delivered.insert({t.tensor.value, t.destination_tile}).second)
        transfers.push_back(t);
    }
    const auto groups = detail::group_transfers(transfers);
    const auto colours = detail::colour_groups(groups, tiles);
    // The library's colouring must equal the reference quadratic scan colour for colour.
    ASSERT_EQ(colours, testing::quadratic_colouring(groups, tiles)) << "round " << round;
    // Any two groups of one colour share no tile: b's source and destinations all lie outside a's
    // source and destinations.
    for (std::size_t a = 0; a < groups.size(); ++a)
      for (std::size_t b = a + 1; b < groups.size(); ++b) {
        if (colours[a] != colours[b]) continue;
        std::set<std::uint16_t> tiles_a(groups[a].destinations.begin(), groups[a].destinations.end());
        tiles_a.insert(groups[a].source);
        EXPECT_FALSE(tiles_a.contains(groups[b].source)) << "round " << round;
        for (const std::uint16_t d : groups[b].destinations)
          EXPECT_FALSE(tiles_a.contains(d)) << "round " << round;
      }
  }
}

// ---------------------------------------------------------------------------------------------------------
// Exchange lowering

TEST(ExchangeLowering, SingleTransferGivesExactRows) {
  // One 64-byte transfer from the home at 0x62000 on tile 0 into staging at 0x52000 on tile 1,
  // pinned to exact words.
  const Schedule schedule =
      exchange_schedule({transfer(0, 1, 0, 64)}, {home(0, 0, 0x62000), staging(0, 1, 0x52000, 0, 0, 1)});
  // Multicast rows are nine words, zero-padded: the sender uses four, the receiver six.
  const Row sender{0x41800003, 0x40a0008b, 0x79ec4001, 0x43a00000, 0, 0, 0, 0, 0};
  const Row receiver{0x41800003, 0x641c0000, 0x6403c640, 0x61194800, 0x40a00014, 0x43a00000, 0, 0, 0};
  // One launch, 186 estimated cycles and 16 payload words, the 64 bytes counted as 4-byte words.
  const ExchangeCost cost{1, 186, 16};
  // The epoch's tile_rows hold the composed programs, without the padding and for the sender with
  // one more word than its row; with a single epoch, its cost is also the phase's.
  const LoweredExchangePhase expected{
      0,
      {{{{0, {1}, TensorId{0}, 64, ExchangeAddressing::Absolute, sender, {receiver}}},
        {{0, {0x41800003, 0x40a0008b, 0x79ec4001, 0x40a0001d, 0x43a00000}},
         {1, {0x41800003, 0x641c0000, 0x6403c640, 0x61194800, 0x40a00014, 0x43a00000}}},
        cost}},
      cost};
  const auto lowered = schedule.lower_exchanges(vrex());
  ASSERT_TRUE(lowered.has_value()) << lowered.error();
  EXPECT_EQ(*lowered, std::vector<LoweredExchangePhase>{expected});
}

TEST(ExchangeLowering, MulticastBesidePointTransfer) {
  const auto epoch =
      single_epoch(homed_exchange({transfer(0, 1, 0, 64), transfer(0, 2, 0, 64), transfer(3, 4, 1, 128)}));
  // Tile 0's two deliveries of tensor 0 form one group and tile 3's point transfer the other; both
  // run in one launch.
  ASSERT_EQ(epoch.groups.size(), 2u);
  EXPECT_EQ(epoch.groups[0].destination_tiles, (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(epoch.groups[0].receivers.size(), 2u);
  EXPECT_EQ(epoch.groups[0].addressing, ExchangeAddressing::Absolute);
  EXPECT_EQ(epoch.cost.launches, 1u);
  // Payload is counted per group, not per destination: 64 / 4 + 128 / 4 = 16 + 32 = 48, though
  // tile 0's 16 words reach two tiles.
  EXPECT_EQ(epoch.cost.payload_words, 48u);
  std::vector<std::uint16_t> tiles;
  // tile_rows holds only tiles with a role, ascending; row_for gives an idle tile such as 15 the
  // inactive row and a tile with a role its own program.
  for (const auto& [tile, program] : epoch.tile_rows) tiles.push_back(tile);
  EXPECT_EQ(tiles, (std::vector<std::uint16_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(epoch.row_for(15), inactive_row);
  EXPECT_EQ(Words(inactive_row.begin(), inactive_row.begin() + 2), (Words{0x40c00000, 0x41800001}));
  EXPECT_EQ(epoch.row_for(3), epoch.tile_rows.at(3));
}

TEST(ExchangeLowering, BoardScaleAndDensePatternsLowerToOneLaunch) {
  struct Case {
    const char* name;
    std::vector<Transfer> transfers;
    std::uint16_t tile_count;
    std::size_t groups;
    std::uint64_t payload_words;
  };
  // Every transfer is one word, so the payload equals the group count however many destinations a
  // group has: all-to-all's 56 transfers carry 8 words.
  const Case cases[] = {
      {"board matching", board_matching(), 1472, 736, 736},
      {"16-tile ring", ring(16), 16, 16, 16},
      {"8-tile all-to-all", all_to_all(8), 8, 8, 8},
  };
  for (const Case& c : cases) {
    const auto epoch = single_epoch(homed_exchange(c.transfers, c.tile_count));
    EXPECT_EQ(epoch.groups.size(), c.groups) << c.name;
    EXPECT_EQ(epoch.cost.launches, 1u) << c.name;
    EXPECT_EQ(epoch.cost.payload_words, c.payload_words) << c.name;
  }
}

TEST(ExchangeLowering, ATileThatSendsAndReceivesHasOneProgram) {
  // 1 -> 2 touches both other groups, so it takes the first slot; tile 1 sends before it receives.
  const auto epoch =
      single_epoch(homed_exchange({transfer(0, 1, 0, 64), transfer(2, 3, 1, 64), transfer(1, 2, 2, 64)}));
  // Tile 1 goes first, then tile 0 sends into it and tile 2 sends to tile 3.
  EXPECT_EQ(sources(epoch), (std::vector<std::uint16_t>{1, 0, 2}));
  // Tile 1 both sends and receives yet has one program with a single entry and return word, timed
  // exactly at the epoch estimate.
  const Words& program = epoch.tile_rows.at(1);
  EXPECT_EQ(count_word(program, exchange::ENTRY_WORD), 1u);
  EXPECT_EQ(count_word(program, exchange::RETURN_WORD), 1u);
  EXPECT_EQ(event_cycles(program), epoch.cost.estimated_cycles);
}

TEST(ExchangeLowering, RelayRunsAfterTheSlotThatSuppliesIt) {
  // Tile 1 has only this phase's staging buffer, so it forwards what tile 3 sent it, from that buffer.
  const Schedule schedule = exchange_schedule(
      {transfer(3, 1, 0, 256), transfer(1, 3, 0, 256)},
      {home(0, 3, 0x62000, 256), staging(0, 1, 0x50400, 0, 0, 1, 256), staging(0, 3, 0x50000, 0, 0, 1, 256)});
  const auto epoch = single_epoch(schedule);
  // Tile 3 sends first from its home; tile 1's relay follows within the same launch.
  EXPECT_EQ(sources(epoch), (std::vector<std::uint16_t>{3, 1}));
  EXPECT_EQ(epoch.cost.launches, 1u);
  ASSERT_EQ(epoch.groups.size(), 2u);
  // The home send reads 0x62000 and the relay reads its phase-0 staging buffer at 0x50400.
  EXPECT_EQ(send_base_address(epoch.groups[0].sender), 0x62000u);
  EXPECT_EQ(send_base_address(epoch.groups[1].sender), 0x50400u);
  // The relay's data leaves no earlier than tile 1's receiver row ends.
  EXPECT_GE(send_cycle(epoch.groups[1].sender), event_cycles(epoch.groups[0].receivers[0]));
  const Words& program = epoch.tile_rows.at(1);
  EXPECT_EQ(count_word(program, exchange::ENTRY_WORD), 1u);
  EXPECT_EQ(count_word(program, exchange::RETURN_WORD), 1u);
  // Tile 1's combined program fits within the estimated horizon.
  EXPECT_LE(event_cycles(program), epoch.cost.estimated_cycles);
}

TEST(ExchangeLowering, StagingBuffersServeAsSourcesOnlyWhileTheyHoldData) {
  // Phase 0 delivers tensor 0 to tile 1; phase 1 forwards it to tile 2 from that buffer.
  const auto chain = [](std::size_t live_until) {
    Schedule schedule = exchange_schedule(
        {transfer(0, 1, 0, 64)},
        {home(0, 0, 0x62000), staging(0, 1, 0x50040, 0, 0, live_until), staging(0, 2, 0x50080, 1, 1, 2)});
    schedule.phases.push_back(Phase::Exchange{{transfer(1, 2, 0, 64)}});
    return schedule;
  };
  // With the buffer live until 2, phase 1 may send from it, and the send reads its address
  // 0x50040.
  const auto lowered = chain(2).lower_exchanges(vrex());
  ASSERT_TRUE(lowered.has_value()) << lowered.error();
  ASSERT_EQ(lowered->size(), 2u);
  EXPECT_EQ((*lowered)[1].phase, 1u);
  ASSERT_EQ((*lowered)[0].epochs.size(), 1u);
  ASSERT_EQ((*lowered)[1].epochs.size(), 1u);
  EXPECT_TRUE((*lowered)[1].epochs[0].tile_rows.contains(1));
  EXPECT_EQ(send_base_address((*lowered)[1].epochs[0].groups[0].sender), 0x50040u);

  // With the buffer ending at 1, phase 1 has no source on tile 1 and is refused, naming that
  // sender.
  EXPECT_EQ(
      chain(1).lower_exchanges(vrex()).error().to_string(),
      "invalid graph: exchange phase 1 staging dependencies contain a cycle or missing source: tensor 0 on "
      "tile 1");

  // A buffer of phase 0 is not yet a source in phase 0 itself.
  const Schedule too_early = exchange_schedule(
      {transfer(1, 2, 5, 64)}, {staging(5, 1, 0x50000, 0, 0, 2), staging(5, 2, 0x50000, 0, 0, 1)});
  EXPECT_EQ(
      too_early.lower_exchanges(vrex()).error().to_string(),
      "invalid graph: exchange phase 0 staging dependencies contain a cycle or missing source: tensor 5 on "
      "tile 1");
}

TEST(ExchangeLowering, ASenderHoldingAnEarlierCopyAndAHomeSendsFromTheCopy) {
  // Tile 1 holds tensor 0 at home (0x62400) and, from phase 0, in a receive buffer (0x50040); phase 1
  // forwards it to tile 2. While the buffer lives the send reads it, wherever the home is listed.
  struct Case {
    const char* name;
    std::size_t buffer_live_until;
    bool home_listed_first;
    std::uint32_t source;
  };
  const Case cases[] = {
      {"live buffer, home listed first", 2, true, 0x50040},
      {"live buffer, home listed last", 2, false, 0x50040},
      {"buffer dead before the send", 1, true, 0x62400},
  };
  for (const Case& c : cases) {
    std::vector<Allocation> allocations = {home(0, 0, 0x62000),
                                           staging(0, 1, 0x50040, 0, 0, c.buffer_live_until),
                                           staging(0, 2, 0x50080, 1, 1, 2)};
    // The extra home of tensor 0 on tile 1 goes first or last in the list, so the chosen source
    // cannot depend on list order.
    allocations.insert(c.home_listed_first ? allocations.begin() : allocations.end(), home(0, 1, 0x62400));
    Schedule schedule = exchange_schedule({transfer(0, 1, 0, 64)}, std::move(allocations));
    schedule.phases.push_back(Phase::Exchange{{transfer(1, 2, 0, 64)}});
    const auto lowered = schedule.lower_exchanges(vrex());
    ASSERT_TRUE(lowered.has_value()) << c.name << ": " << lowered.error();
    ASSERT_EQ(lowered->size(), 2u) << c.name;
    ASSERT_EQ((*lowered)[1].epochs.size(), 1u) << c.name;
    EXPECT_EQ(send_base_address((*lowered)[1].epochs[0].groups.at(0).sender), c.source) << c.name;
  }
}

TEST(ExchangeLowering, ReportsEveryUnsuppliedSenderOfACycle) {
  // Tiles 1 and 2 hold tensor 0 only in staging buffers each expects from the other, so neither
  // can start.
  const Schedule schedule =
      exchange_schedule({transfer(1, 2, 0, 64), transfer(2, 1, 0, 64)},
                        {staging(0, 1, 0x50000, 0, 0, 1), staging(0, 2, 0x50000, 0, 0, 1)});
  // Each blocked sender is named, in order, joined by ", ".
  EXPECT_EQ(
      schedule.lower_exchanges(vrex()).error().to_string(),
      "invalid graph: exchange phase 0 staging dependencies contain a cycle or missing source: tensor 0 on "
      "tile 1, tensor 0 on tile 2");
}

TEST(ExchangeLowering, PhasesWithoutTransfersAndComputePhases) {
  Schedule schedule;
  schedule.tile_count = 4;
  schedule.phases.push_back(Phase::Compute{OpId{0}, {}});
  schedule.phases.push_back(Phase::Exchange{{}});
  // The compute phase yields nothing; the empty exchange phase keeps its schedule index 1 and has
  // no epochs and zero cost.
  const auto lowered = schedule.lower_exchanges(vrex());
  ASSERT_TRUE(lowered.has_value()) << lowered.error();
  EXPECT_EQ(*lowered, (std::vector<LoweredExchangePhase>{{1, {}, {}}}));
}

TEST(ExchangeLowering, RefusesWhatItCannotEncode) {
  // Both allocations are 0x4100 bytes (4160 words), more than the 4149-word transfer needs, so
  // each refusal below comes from the named check rather than a buffer size.
  const std::vector<Allocation> allocations = {home(0, 0, 0x62000, 0x4100),
                                               staging(0, 1, 0x52000, 0, 0, 1, 0x4100)};
  struct Case {
    const char* name;
    Schedule schedule;
    std::string message;
  };
  // One sender delivering tensor 0 to tile 1 twice, or in 64 and then 32 bytes, is refused as a
  // double write; tile 1472 is the first past a 1472-tile topology; 6 bytes is not whole 4-byte
  // words; and a staging address of 0x60000 is refused at encoding.
  const Case cases[] = {
      {"invalid transfer", exchange_schedule({transfer(1, 1, 0, 64)}, allocations),
       "invalid graph: invalid exchange transfer"},
      {"one delivery twice", exchange_schedule({transfer(0, 1, 0, 64), transfer(0, 1, 0, 64)}, allocations),
       "invalid graph: multiple sends target one tensor region in an epoch"},
      {"one tensor to a tile in two sizes",
       exchange_schedule({transfer(0, 1, 0, 64), transfer(0, 2, 0, 64), transfer(0, 1, 0, 32)}, allocations),
       "invalid graph: multiple sends target one tensor region in an epoch"},
      {"destination beyond the board", exchange_schedule({transfer(0, 1472, 0, 64)}, allocations),
       "invalid graph: exchange transfer tile 1472 exceeds topology tile count 1472"},
      {"source beyond the board", exchange_schedule({transfer(1500, 1, 0, 64)}, allocations),
       "invalid graph: exchange transfer tile 1500 exceeds topology tile count 1472"},
      {"partial word", exchange_schedule({transfer(0, 1, 0, 6)}, allocations),
       "invalid graph: tensor 0 exchange size is not whole words"},
      {"no staging buffer", exchange_schedule({transfer(0, 2, 0, 64)}, allocations),
       "SRAM allocation failed: missing staging allocation for tensor 0 on tile 2"},
      {"too many words", exchange_schedule({transfer(0, 1, 0, 4149 * 4)}, allocations),
       "exchange lowering failed: exchange count 4149 is outside 1..=4148"},
      {"staging outside the receive window",
       exchange_schedule({transfer(0, 1, 0, 64)}, {home(0, 0, 0x62000), staging(0, 1, 0x60000, 0, 0, 1)}),
       "exchange lowering failed: tile address 0x60000 is not encodable"},
  };
  for (const Case& c : cases) {
    const auto lowered = c.schedule.lower_exchanges(vrex());
    ASSERT_FALSE(lowered.has_value()) << c.name;
    EXPECT_EQ(lowered.error().to_string(), c.message) << c.name;
  }

  // A topology created from {0, 2, 64} is refused for a 16-tile schedule even when its one phase
  // has no transfers.
  const auto small = Topology::create({0, 2, 64});
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(exchange_schedule({}, {}, 16).lower_exchanges(*small).error().to_string(),
            "invalid graph: exchange topology has too few tiles");
}

TEST(ExchangeLowering, ThreadsDoNotChangeTheResult) {
  const auto graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph.has_value()) << graph.error();
  const auto schedule = compile(*graph, CompilerOptions{});
  ASSERT_TRUE(schedule.has_value()) << schedule.error();
  // A single-threaded run is the reference; thread counts 0, 2, 3 and 16 must match it exactly.
  const LoweringOptions serial{.threads = 1};
  const auto exchanges = schedule->lower_exchanges(vrex(), serial);
  const auto programs = schedule->lower_tile_programs(vrex(), serial);
  ASSERT_TRUE(exchanges.has_value()) << exchanges.error();
  ASSERT_TRUE(programs.has_value()) << programs.error();
  for (const std::size_t threads : {0, 2, 3, 16}) {
    EXPECT_EQ(schedule->lower_exchanges(vrex(), {.threads = threads}), exchanges) << threads;
    EXPECT_EQ(schedule->lower_tile_programs(vrex(), {.threads = threads}), programs) << threads;
  }

  // However the phases are shared out, the earliest failing phase names the error.
  const Phase repeated = Phase::Exchange{{transfer(0, 1, 0, 64), transfer(2, 1, 0, 64)}};
  // `repeated` sends tensor 0 to tile 1 from two sources and `looped` sends from tile 3 to itself;
  // each fails with its own message, so the message shows which phase was reported.
  const Phase looped = Phase::Exchange{{transfer(3, 3, 0, 64)}};
  const auto first_error = [&](const std::vector<Phase>& phases, std::size_t threads) {
    Schedule failing;
    failing.tile_count = 4;
    failing.phases = phases;
    return failing.lower_exchanges(vrex(), {.threads = threads}).error().to_string();
  };
  // The phase at index 0 decides the error, though four phases of the other kind follow and
  // another thread could finish one of them first.
  for (const std::size_t threads : {1, 2, 5}) {
    EXPECT_EQ(first_error({repeated, looped, looped, looped, looped}, threads),
              "invalid graph: multiple sends target one tensor region in an epoch");
    EXPECT_EQ(first_error({looped, repeated, repeated, repeated, repeated}, threads),
              "invalid graph: invalid exchange transfer");
  }
}

TEST(ExchangeLowering, SharesPhasesOutOnceEachAndHandsAHelpersExceptionToTheCaller) {
  // Every index runs exactly once, whether no thread, one, a few or more than there is work are asked for.
  for (const std::size_t threads : {0, 1, 3, 1000}) {
    // 37 indices, so the work does not divide evenly among 3 threads.
    std::vector<int> runs(37, 0);
    detail::for_each_index(runs.size(), threads, [&](std::size_t i) { ++runs[i]; });
    EXPECT_EQ(runs, std::vector<int>(37, 1)) << threads;
  }
  // With no work the task is never called.
  detail::for_each_index(0, 4, [](std::size_t) { ADD_FAILURE() << "an index of no work ran"; });

  // A task that throws on a helper thread: the exception reaches the caller instead of ending the process.
  struct Thrown {};
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> helper_threw{false};
  // 64 indices on 2 threads: the caller spins in its first index until the helper has thrown, so
  // the throw always happens off the calling thread and must still surface from for_each_index.
  EXPECT_THROW(detail::for_each_index(64, 2,
                                      [&](std::size_t) {
                                        if (std::this_thread::get_id() != caller) {
                                          helper_threw = true;
                                          throw Thrown{};
                                        }
                                        // The calling thread holds its first index until the helper threw.
                                        while (!helper_threw) std::this_thread::yield();
                                      }),
               Thrown);
}

TEST(ExchangeLowering, RandomPhasesKeepEveryInvariant) {
  std::mt19937 rng(2024);
  // Counters confirm that the random phases exercise at least one relay and one refusal.
  std::size_t relays = 0, refusals = 0;
  for (int round = 0; round < 200; ++round) {
    const std::uint16_t tiles = std::array<std::uint16_t, 3>{6, 48, 1472}[round % 3];
    // 1 to 12 tensors and a spread of 1 to 9 attempts, cycling with the round.
    const Schedule schedule = random_exchange(rng, tiles, 1 + round % 12, 1 + round % 9);
    const auto& transfers = std::get<Phase::Exchange>(schedule.phases[0].value).transfers;
    const auto first = schedule.lower_exchanges(vrex());
    // Colours ignore relays, so a relay chain can need two classes in both orders; that phase is refused.
    if (const std::optional<std::string> refusal = described_refusal(schedule)) {
      // The reference refuses the phase, so the lowering must refuse it with the same message.
      ++refusals;
      ASSERT_FALSE(first.has_value()) << "round " << round;
      EXPECT_EQ(first.error().to_string(), *refusal) << "round " << round;
      continue;
    }
    ASSERT_TRUE(first.has_value()) << "round " << round << ": " << first.error();
    // A second lowering of the same schedule gives an equal result.
    EXPECT_EQ(schedule.lower_exchanges(vrex()), first) << "round " << round;
    if (transfers.empty()) continue;
    const LoweredExchangeEpoch& epoch = (*first)[0].epochs.at(0);

    // Every tile with a role has one program, starting with ENTRY_WORD, ending with RETURN_WORD,
    // holding each once, and taking exactly the epoch's estimated cycles.
    for (const auto& [tile, program] : epoch.tile_rows) {
      EXPECT_EQ(count_word(program, exchange::ENTRY_WORD), 1u) << "round " << round << " tile " << tile;
      EXPECT_EQ(count_word(program, exchange::RETURN_WORD), 1u) << "round " << round << " tile " << tile;
      EXPECT_EQ(program.front(), exchange::ENTRY_WORD);
      EXPECT_EQ(program.back(), exchange::RETURN_WORD);
      EXPECT_EQ(event_cycles(program), epoch.cost.estimated_cycles) << "round " << round << " tile " << tile;
    }
    std::size_t destinations = 0;
    std::uint64_t payload = 0;
    std::set<std::uint16_t> roles;
    // Where each (tensor, tile) copy arrives within the phase: the cycle its receiver row ends.
    std::map<std::pair<std::size_t, std::uint16_t>, std::uint32_t> arrivals;
    for (const LoweredExchangeGroup& group : epoch.groups) {
      destinations += group.destination_tiles.size();
      payload += group.bytes / 4;
      roles.insert(group.source_tile);
      // Groups are checked in lowered order; a sender without a home must have been supplied by an
      // earlier group, whose receiver row ended at the recorded cycle.
      const auto arrival = arrivals.find({group.tensor.value, group.source_tile});
      const bool at_home =
          schedule.allocations.end() != std::ranges::find_if(schedule.allocations, [&](const Allocation& a) {
            return a.tensor == group.tensor && a.tile == group.source_tile && a.kind.has_home_address();
          });
      ASSERT_TRUE(at_home || arrival != arrivals.end()) << "round " << round << ": sender without data";
      if (!at_home) {
        ++relays;
        // The relay's send word is reached no earlier than its data arrived.
        EXPECT_GE(send_cycle(group.sender), arrival->second) << "round " << round;
      }
      for (std::size_t r = 0; r < group.destination_tiles.size(); ++r) {
        roles.insert(group.destination_tiles[r]);
        // emplace keeps the first arrival recorded for a copy.
        arrivals.emplace(std::pair{group.tensor.value, group.destination_tiles[r]},
                         event_cycles(group.receivers[r]));
      }
    }
    // random_exchange never delivers a tensor to a tile twice, so destinations match transfers one
    // for one.
    EXPECT_EQ(destinations, transfers.size()) << "round " << round;
    EXPECT_EQ(epoch.cost.payload_words, payload) << "round " << round;
    // The tiles with a program are exactly the tiles that send or receive.
    EXPECT_EQ(roles.size(), epoch.tile_rows.size()) << "round " << round;
  }
  EXPECT_GT(relays, 0u) << "no relay was exercised";
  EXPECT_GT(refusals, 0u) << "no refusal was exercised";
}

// The single-transfer case logs one summary at Info and one row record and one composed record at
// Debug; the Debug sink captures all three.
TEST(ExchangeLowering, LogsTheScheduleAndEachGroup) {
  const auto sink = std::make_shared<log::CaptureSink>();
  const log::ScopedSink scope(sink, log::Level::Debug);
  const Schedule schedule =
      exchange_schedule({transfer(0, 1, 0, 64)}, {home(0, 0, 0x62000), staging(0, 1, 0x52000, 0, 0, 1)});
  ASSERT_TRUE(schedule.lower_exchanges(vrex()).has_value());

  const auto summary = sink->with_message("lowered exchange schedule");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].level, log::Level::Info);
  EXPECT_EQ(summary[0].target, "yoru_compiler");
  EXPECT_EQ(*summary[0].field("phases"), "1");
  EXPECT_EQ(*summary[0].field("launches"), "1");
  // The rows of the single-transfer worked case, as patched and as composed into tile programs.
  const auto rows = sink->with_message("lowered multicast rows");
  ASSERT_EQ(rows.size(), 1u);
  // Fields print words as hex lists, padding zeros as 0x0, alongside the destination's staging
  // address.
  const std::pair<const char*, const char*> row_fields[] = {
      {"source", "0"},
      {"destinations", "[1]"},
      {"destination_addresses", "[0x52000]"},
      {"sender", "[0x41800003, 0x40a0008b, 0x79ec4001, 0x43a00000, 0x0, 0x0, 0x0, 0x0, 0x0]"},
      {"receivers",
       "[[0x41800003, 0x641c0000, 0x6403c640, 0x61194800, 0x40a00014, 0x43a00000, 0x0, 0x0, 0x0]]"},
  };
  for (const auto& [name, value] : row_fields) {
    ASSERT_NE(rows[0].field(name), nullptr) << name;
    EXPECT_EQ(*rows[0].field(name), value) << name;
  }
  const auto composed = sink->with_message("composed exchange programs");
  ASSERT_EQ(composed.size(), 1u);
  EXPECT_EQ(composed[0].level, log::Level::Debug);
  // horizon equals the 186 estimated cycles of the worked case.
  EXPECT_EQ(*composed[0].field("horizon"), "186");
  ASSERT_NE(composed[0].field("tile_rows"), nullptr);
  EXPECT_EQ(*composed[0].field("tile_rows"),
            "{0: [0x41800003, 0x40a0008b, 0x79ec4001, 0x40a0001d, 0x43a00000], "
            "1: [0x41800003, 0x641c0000, 0x6403c640, 0x61194800, 0x40a00014, 0x43a00000]}");
}

// ---------------------------------------------------------------------------------------------------------
// Tile programs

TEST(TileProgramLowering, IdleTilesShareOneInactiveRow) {
  // One transfer on the default 16 tiles: every tile gets exactly one exchange step, for phase 0,
  // epoch 0.
  const Schedule schedule =
      exchange_schedule({transfer(0, 1, 0, 64)}, {home(0, 0, 0x62000), staging(0, 1, 0x52000, 0, 0, 1)});
  const auto programs = schedule.lower_tile_programs(vrex());
  ASSERT_TRUE(programs.has_value()) << programs.error();
  ASSERT_EQ(programs->size(), 16u);
  // The sender and receiver programs of the single-transfer worked case; every other tile is idle.
  const Words sender{0x41800003, 0x40a0008b, 0x79ec4001, 0x40a0001d, 0x43a00000};
  const Words receiver{0x41800003, 0x641c0000, 0x6403c640, 0x61194800, 0x40a00014, 0x43a00000};
  // An idle tile's row: nine words, zero-padded like the multicast rows.
  const Words idle_row{0x40c00000, 0x41800001, 0x43a00000, 0, 0, 0, 0, 0, 0};
  const LoweredTileStep::Exchange* idle = nullptr;
  for (std::uint16_t tile = 0; tile < 16; ++tile) {
    const LoweredTileProgram& program = (*programs)[tile];
    EXPECT_EQ(program.tile, tile);
    ASSERT_EQ(program.steps.size(), 1u);
    const auto& step = std::get<LoweredTileStep::Exchange>(program.steps[0].value);
    EXPECT_EQ(step.phase, 0u);
    EXPECT_EQ(step.epoch, 0u);
    EXPECT_EQ(*step.row, tile == 0 ? sender : tile == 1 ? receiver : idle_row) << tile;
    // Tiles 2..15 must share one row object, compared by address, not merely equal rows.
    if (tile < 2) continue;
    if (idle == nullptr) idle = &step;
    EXPECT_EQ(step.row.get(), idle->row.get()) << tile;
  }
}

TEST(TileProgramLowering, ComputePhasesResolveAddressesAndMarkIdleTiles) {
  Schedule schedule;
  schedule.tile_count = 4;
  const SpecializationKey key{"gelu", {32, 64}, 6, "body", 16};
  // Phase 0 delivers tensor 1 from tile 0 into tile 2's staging buffer at 0x50000; phase 1 runs
  // three commands, one on tile 0 and two on tile 2.
  schedule.phases.push_back(Phase::Exchange{{transfer(0, 2, 1, 64)}});
  const std::vector<KernelCommand> commands{
      KernelCommand{0, TensorId{2}, {TensorId{1}}, {5, 6}, key, {{"label", "a"}}},
      KernelCommand{2, TensorId{3}, {TensorId{1}, TensorId{0}}, {}, key, {}},
      KernelCommand{2, TensorId{4}, {}, {}, key, {}}};
  schedule.phases.push_back(Phase::Compute{OpId{7}, commands});
  schedule.allocations = {home(1, 0, 0x58000),
                          home(2, 0, 0x58100),
                          home(0, 2, 0x58200),
                          home(1, 2, 0x58300),
                          home(3, 2, 0x58400),
                          home(4, 2, 0x58500),
                          staging(1, 2, 0x50000, 0, 0, 1)};
  const auto programs = schedule.lower_tile_programs(vrex());
  ASSERT_TRUE(programs.has_value()) << programs.error();
  ASSERT_EQ(programs->size(), 4u);

  // The command of a Compute step; step 0 of every tile is phase 0's exchange, so compute steps
  // start at index 1.
  const auto compute = [&](std::uint16_t tile, std::size_t step) -> const LoweredComputeCommand& {
    return *std::get<LoweredTileStep::Compute>((*programs)[tile].steps.at(step).value).command;
  };
  // A command is viewed, not copied, so one that ends with the statement is refused when compiling.
  static_assert(std::is_constructible_v<LoweredComputeCommand, OpId, std::size_t, const KernelCommand&,
                                        std::uint32_t, std::vector<std::uint32_t>>);
  static_assert(!std::is_constructible_v<LoweredComputeCommand, OpId, std::size_t, KernelCommand,
                                         std::uint32_t, std::vector<std::uint32_t>>);
  // Equal to the same invocation of an equal command held elsewhere.
  EXPECT_EQ(compute(0, 1), (LoweredComputeCommand{OpId{7}, 1, commands[0], 0x58100, {0x58000}}));
  // Tile 0 writes tensor 2 to its home 0x58100 and reads tensor 1 from its home 0x58000, having no
  // staging buffer.
  EXPECT_EQ(compute(0, 1).output, TensorId{2});
  EXPECT_EQ(std::vector(compute(0, 1).inputs.begin(), compute(0, 1).inputs.end()),
            std::vector<TensorId>{TensorId{1}});
  EXPECT_EQ(std::vector(compute(0, 1).arguments.begin(), compute(0, 1).arguments.end()),
            (std::vector<std::uint32_t>{5, 6}));
  EXPECT_EQ(compute(0, 1).specialization(), key);
  EXPECT_EQ(compute(0, 1).metadata(), (std::map<std::string, std::string>{{"label", "a"}}));
  // Tile 2 reads tensor 1 from the buffer the exchange filled, and tensor 0 from home.
  EXPECT_EQ(compute(2, 1), (LoweredComputeCommand{OpId{7}, 1, commands[1], 0x58400, {0x50000, 0x58200}}));
  // Commands differing in any borrowed part differ.
  KernelCommand relabelled = commands[1];
  relabelled.metadata.set("label", "b");
  EXPECT_NE(compute(2, 1), (LoweredComputeCommand{OpId{7}, 1, relabelled, 0x58400, {0x50000, 0x58200}}));
  KernelCommand rekeyed = commands[1];
  rekeyed.specialization.role = "tail";
  EXPECT_NE(compute(2, 1), (LoweredComputeCommand{OpId{7}, 1, rekeyed, 0x58400, {0x50000, 0x58200}}));
  KernelCommand reargued = commands[1];
  reargued.arguments = {1};
  EXPECT_NE(compute(2, 1), (LoweredComputeCommand{OpId{7}, 1, reargued, 0x58400, {0x50000, 0x58200}}));
  // The third command has no inputs; only its output home at 0x58500 is resolved.
  EXPECT_EQ(compute(2, 2).output_address, 0x58500u);
  // Tiles 1 and 3 have no command in phase 1 and get one IdleCompute step carrying the op and
  // phase.
  for (const std::uint16_t tile : {1, 3}) {
    ASSERT_EQ((*programs)[tile].steps.size(), 2u);
    EXPECT_EQ((*programs)[tile].steps[1], LoweredTileStep(LoweredTileStep::IdleCompute{OpId{7}, 1}));
  }
  // Tile 2 has its exchange step and one step per command.
  EXPECT_EQ((*programs)[2].steps.size(), 3u);
  // Lowering twice gives equal programs.
  EXPECT_EQ(schedule.lower_tile_programs(vrex()), programs);
}

TEST(TileProgramLowering, RefusesCommandsItCannotPlace) {
  const auto lowered = [](KernelCommand command) {
    Schedule schedule;
    schedule.tile_count = 4;
    schedule.phases.push_back(Phase::Compute{OpId{0}, {std::move(command)}});
    schedule.allocations = {home(1, 0, 0x58000)};
    return schedule.lower_tile_programs(vrex());
  };
  // Tile 4 is one past the last of 4 tiles.
  EXPECT_EQ(lowered({4, TensorId{1}, {}, {}, {}, {}}).error().to_string(),
            "invalid graph: compute command tile 4 exceeds tile count 4");
  // The output and each input need a home on the command's tile; only tensor 1 has one, on tile 0,
  // while tensors 9 and 8 have none.
  EXPECT_EQ(lowered({0, TensorId{9}, {}, {}, {}, {}}).error().to_string(),
            "SRAM allocation failed: missing home allocation for tensor 9 on tile 0");
  EXPECT_EQ(lowered({0, TensorId{1}, {TensorId{8}}, {}, {}, {}}).error().to_string(),
            "SRAM allocation failed: missing home allocation for tensor 8 on tile 0");

  // A transfer to a tile the schedule does not have would lose its receive program.
  const Schedule beyond =
      exchange_schedule({transfer(0, 2, 0, 64)}, {home(0, 0, 0x62000), staging(0, 2, 0x50000, 0, 0, 1)}, 2);
  // Tile 2 lies within the topology but past the schedule's 2 tiles, and program lowering refuses
  // it.
  EXPECT_EQ(beyond.lower_tile_programs(vrex()).error().to_string(),
            "invalid graph: exchange transfer tile 2 exceeds tile count 2");
}

// Phases lowered side by side fail as one after another would: an exchange that cannot be encoded before
// any command, then the earliest phase whose steps cannot be placed.
TEST(TileProgramLowering, ReportsTheFailureOfPhasesInOrderOnAnyThreads) {
  // `looped` fails exchange encoding; `beyond` encodes, as tile 5 is within the topology, but
  // fails placement on 4 tiles; both compute phases fail placement.
  const Phase missing_output = Phase::Compute{OpId{0}, {{0, TensorId{9}, {}, {}, {}, {}}}};
  const Phase missing_input = Phase::Compute{OpId{0}, {{0, TensorId{1}, {TensorId{8}}, {}, {}, {}}}};
  const Phase looped = Phase::Exchange{{transfer(3, 3, 0, 64)}};
  const Phase beyond = Phase::Exchange{{transfer(0, 5, 0, 64)}};
  struct Case {
    std::vector<Phase> phases;
    std::string message;
  };
  // So looped in phase 1 wins over a placement failure in phase 0, while between placement
  // failures the earlier phase wins, beyond included.
  const Case cases[] = {
      {{missing_output, looped}, "invalid graph: invalid exchange transfer"},
      {{missing_output, missing_input},
       "SRAM allocation failed: missing home allocation for tensor 9 on tile 0"},
      {{missing_input, missing_output},
       "SRAM allocation failed: missing home allocation for tensor 8 on tile 0"},
      {{beyond, missing_output}, "invalid graph: exchange transfer tile 5 exceeds tile count 4"},
      {{missing_output, beyond}, "SRAM allocation failed: missing home allocation for tensor 9 on tile 0"},
  };
  for (const Case& c : cases) {
    Schedule schedule;
    schedule.tile_count = 4;
    schedule.phases = c.phases;
    // Staging for tensor 0 on tile 5 in both phases lets `beyond` encode in either position.
    schedule.allocations = {home(1, 0, 0x58000), home(0, 0, 0x62000), staging(0, 5, 0x50000, 0, 0, 2),
                            staging(0, 5, 0x50000, 1, 0, 2)};
    for (const std::size_t threads : {1, 2, 5}) {
      const auto programs = schedule.lower_tile_programs(vrex(), {.threads = threads});
      ASSERT_FALSE(programs.has_value()) << c.message;
      EXPECT_EQ(programs.error().to_string(), c.message) << threads;
    }
  }
}

// The phase a step belongs to.
std::size_t step_phase(const LoweredTileStep& step) {
  // Exchange and idle steps carry their phase; a compute step takes it from its command.
  return std::visit(detail::Overloaded{
                        [](const LoweredTileStep::Exchange& s) { return s.phase; },
                        [](const LoweredTileStep::Compute& s) { return s.command->phase; },
                        [](const LoweredTileStep::IdleCompute& s) { return s.phase; },
                    },
                    step.value);
}

TEST(TileProgramLowering, EncoderLayerRunsInLockStepOnEveryTile) {
  const auto graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph.has_value()) << graph.error();
  const auto schedule = compile(*graph, CompilerOptions{});
  ASSERT_TRUE(schedule.has_value()) << schedule.error();

  // Epoch counts by phase index, to check that each tile has one exchange step per epoch.
  const auto exchanges = schedule->lower_exchanges(vrex());
  ASSERT_TRUE(exchanges.has_value()) << exchanges.error();
  ASSERT_FALSE(exchanges->empty());
  std::map<std::size_t, std::size_t> epochs;
  for (const LoweredExchangePhase& phase : *exchanges) {
    EXPECT_GE(phase.cost.launches, 1u) << "phase " << phase.phase;
    epochs[phase.phase] = phase.epochs.size();
  }

  const auto programs = schedule->lower_tile_programs(vrex());
  ASSERT_TRUE(programs.has_value()) << programs.error();
  ASSERT_EQ(programs->size(), schedule->tile_count);
  for (const LoweredTileProgram& program : *programs) {
    EXPECT_FALSE(program.steps.empty()) << "tile " << program.tile;
    // Steps run in phase order: exactly one per epoch of an exchange phase, at least one per compute phase.
    std::vector<std::size_t> per_phase(schedule->phases.size(), 0);
    std::size_t last = 0;
    for (const LoweredTileStep& step : program.steps) {
      const std::size_t phase = step_phase(step);
      ASSERT_LT(phase, per_phase.size());
      // Phases never go backwards along a tile's steps.
      EXPECT_GE(phase, last) << "tile " << program.tile;
      last = phase;
      ++per_phase[phase];
    }
    for (std::size_t p = 0; p < per_phase.size(); ++p) {
      // An exchange phase puts exactly one step per epoch on every tile, idle or not; a compute
      // phase puts at least one, a command or an idle step.
      if (std::holds_alternative<Phase::Exchange>(schedule->phases[p].value))
        EXPECT_EQ(per_phase[p], epochs.at(p)) << "tile " << program.tile << " phase " << p;
      else
        EXPECT_GE(per_phase[p], 1u) << "tile " << program.tile << " phase " << p;
    }
  }
}

// The footprint estimate counts every step and kernel invocation the lowering makes, and its exchange words
// come close to the programs' own, on the generic compiler's layer and on the planners' GEMM, MLP and layer.
TEST(LoweringFootprint, CountsStepsAndInvocationsAndEstimatesWords) {
  // Four schedules: the generic compiler's encoder layer, a GEMM enlarged to 256 x 512 x 512 on 64
  // tiles, the MLP fixture and the planned encoder layer.
  std::vector<std::pair<std::string, Schedule>> schedules;
  const auto graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph.has_value()) << graph.error();
  const auto generic = compile(*graph, CompilerOptions{});
  ASSERT_TRUE(generic.has_value()) << generic.error();
  schedules.emplace_back("generic layer", *generic);
  BlockedGemmConfig gemm = testing::small_gemm_config();
  gemm.rows = 256;
  gemm.inner_dimension = gemm.columns = 512;
  gemm.tile_count = 64;
  gemm.row_block_dimension = 32;
  const auto gemm_plan = plan_blocked_gemm(gemm);
  ASSERT_TRUE(gemm_plan.has_value()) << gemm_plan.error();
  schedules.emplace_back("GEMM", gemm_plan->schedule);
  const auto mlp_plan = plan_blocked_mlp(testing::small_mlp_config());
  ASSERT_TRUE(mlp_plan.has_value()) << mlp_plan.error();
  schedules.emplace_back("MLP", mlp_plan->schedule);
  const auto layer_plan =
      layer::plan_encoder_layer(EncoderConfig{}, 64, layer::encoder_layer_memory_policy());
  ASSERT_TRUE(layer_plan.has_value()) << layer_plan.error();
  schedules.emplace_back("planned layer", layer_plan->schedule);

  for (const auto& [name, schedule] : schedules) {
    SCOPED_TRACE(name);
    const LoweringFootprint footprint = estimate_lowering_footprint(schedule);
    const auto programs = schedule.lower_tile_programs(vrex());
    ASSERT_TRUE(programs.has_value()) << programs.error();
    std::uint64_t steps = 0, compute_steps = 0, words = 0;
    // Each distinct row object is counted once and inactive rows not at all, since tiles may share
    // a row.
    std::set<const std::vector<std::uint32_t>*> rows;
    for (const LoweredTileProgram& program : *programs) {
      steps += program.steps.size();
      for (const LoweredTileStep& step : program.steps) {
        compute_steps += std::holds_alternative<LoweredTileStep::Compute>(step.value);
        if (const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&step.value))
          if (*exchange->row != std::vector<std::uint32_t>(INACTIVE_ROW.begin(), INACTIVE_ROW.end()) &&
              rows.insert(exchange->row.get()).second)
            words += exchange->row->size();
      }
    }
    EXPECT_EQ(footprint.steps, steps);
    EXPECT_EQ(footprint.compute_steps, compute_steps);
    // Words must lie within 70% to 140% of the counted figure, with integer division: 1000 counted
    // words allow 700 to 1400.
    EXPECT_GE(footprint.exchange_words, words * 7 / 10) << words;
    EXPECT_LE(footprint.exchange_words, words * 14 / 10) << words;
    // Orderings the totals must keep: schedule bytes over command bytes, and tile program and
    // exchange bytes over exchange program bytes.
    EXPECT_GT(footprint.schedule_bytes, footprint.command_bytes);
    EXPECT_GT(footprint.tile_program_bytes, footprint.exchange_program_bytes);
    EXPECT_GT(footprint.exchange_bytes, footprint.exchange_program_bytes);
  }
}

TEST(LoweringFootprint, MemoryTextUsesDecimalUnits) {
  // Units step by 1000: 999 stays in bytes and 1000 is 1.0 kB; 100 or more in a unit drops the
  // decimal (325 kB); 99,949,999 shows 99.9 MB; and 999.96 GB, which would round to 1000, is shown
  // as 1.0 TB.
  EXPECT_EQ(memory_text(999), "999 bytes");
  EXPECT_EQ(memory_text(1000), "1.0 kB");
  EXPECT_EQ(memory_text(325'400), "325 kB");
  EXPECT_EQ(memory_text(99'949'999), "99.9 MB");
  EXPECT_EQ(memory_text(2'600'000'000), "2.6 GB");
  EXPECT_EQ(memory_text(999'960'000'000), "1.0 TB");
}

TEST(TileProgramLowering, LogsTheProgramCount) {
  const auto sink = std::make_shared<log::CaptureSink>();
  const log::ScopedSink scope(sink, log::Level::Info);
  // A schedule with 3 tiles and no phases still lowers, logging a count of 3 and no multicast
  // rows.
  Schedule schedule;
  schedule.tile_count = 3;
  ASSERT_TRUE(schedule.lower_tile_programs(vrex()).has_value());
  const auto records = sink->with_message("lowered per-tile programs");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(*records[0].field("tiles"), "3");
  EXPECT_TRUE(sink->with_message("lowered multicast rows").empty());
}

}  // namespace
}  // namespace yoru::compiler
