/*
 * Checks the stationary projection planner, appended to a schedule that holds row-sharded
 * activations. The result must match activations × weights + bias, with an optional GeLU, within
 * FP16 tolerance. No weight or bias may cross the exchange, and configurations it cannot plan must
 * be refused without touching the schedule. sharded_input builds the starting schedule and
 * append_stationary_projection extends it. lower_tile_programs and run then execute it against
 * host data written into a BoardSram, and host_product supplies the reference. Separate tests
 * cover refusals in the A16 gather and the grid chooser stationary_projection_grid.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "fixtures.hpp"
#include "plan_invariants.hpp"
#include "yoru/compiler.hpp"
#include "yoru/model.hpp"

namespace {

using namespace yoru::compiler;
using namespace yoru::model;
using yoru::compiler::testing::vrex;

// Activations and outputs are read and written in panel order, and weights and bias in row order.
constexpr BlockFormat FP16_ROWS{ElementType::F16, BlockOrder::Rows};
constexpr BlockFormat A16{ElementType::F16, BlockOrder::Panels};
// The transient arena; sharded_input also puts every shard at its base, 0x60000.
constexpr MemoryArena DATA{0x60000, 0x80000};

// Resident blocks go to 0x88000..0xE8000 and transient ones to DATA, so the two ranges never share
// addresses.
MemoryPolicy policy() {
  auto memory = MemoryPolicy{};
  memory.resident = {{0x88000, 0xE8000}};
  memory.transient = {DATA};
  return memory;
}

// A schedule of `tiles` tiles holding `rows` × `inner` as resident row shards of `shard_rows`, shard s on
// tile s × `spread`.
struct ShardedInput {
  Schedule schedule;
  std::vector<rowwise::RowShardPlacement> shards;
};

// Shards advance by shard_rows. The last one takes what remains, so 20 rows in shards of 6 give 6,
// 6, 6 and 2. Each shard is tensor s + 1 with a Home allocation over the whole program, at two
// bytes per FP16 element.
ShardedInput sharded_input(std::uint16_t tiles, std::uint16_t rows, std::uint16_t inner,
                           std::uint16_t shard_rows, std::uint16_t spread = 1) {
  ShardedInput input;
  input.schedule.tile_count = tiles;
  for (std::uint16_t start = 0, s = 0; start < rows;
       start = static_cast<std::uint16_t>(start + shard_rows), ++s) {
    const auto here = static_cast<std::uint16_t>(std::min<int>(shard_rows, rows - start));
    // Tiles wrap by the tile count: with spread 3 on 16 tiles, shards 0, 1 and 2 land on tiles 0,
    // 3 and 6.
    const auto tile = static_cast<std::uint16_t>(s * spread % tiles);
    input.shards.push_back({TensorId{s + 1u}, 0x60000, tile, start, here, inner});
    input.schedule.allocations.push_back({TensorId{s + 1u}, tile, 0x60000,
                                          static_cast<std::uint32_t>(here) * inner * 2, 0, LIVE_TO_END,
                                          AllocationKind::Home{}});
  }
  return input;
}

// One run: rows × inner activations in shards of shard_rows, inner × columns weights cut into
// inner_slice × column_slice blocks placed from first_tile, an optional GeLU, and row_groups
// copies of the weight grid.
struct ProjectionCase {
  const char* name;
  std::uint16_t tiles;
  std::uint16_t rows;
  std::uint16_t shard_rows;
  std::uint16_t inner;
  std::uint16_t columns;
  std::uint16_t inner_slice;
  std::uint16_t column_slice;
  std::uint16_t first_tile;
  std::optional<GeluForm> gelu;
  std::uint16_t row_groups = 1;
};

class StationaryProjectionRuns : public ::testing::TestWithParam<ProjectionCase> {};

TEST_P(StationaryProjectionRuns, MatchesTheHostAndKeepsItsWeightsInPlace) {
  const ProjectionCase& c = GetParam();
  // A spread of 3 scatters the shards so that they wrap around the tile count.
  ShardedInput input = sharded_input(c.tiles, c.rows, c.inner, c.shard_rows, 3);
  const StationaryProjectionConfig config{.inner = c.inner,
                                          .columns = c.columns,
                                          .inner_slice = c.inner_slice,
                                          .column_slice = c.column_slice,
                                          .first_tile = c.first_tile,
                                          .row_groups = c.row_groups,
                                          .gelu = c.gelu,
                                          .data = DATA};
  // The projection extends the input's own schedule and returns the block placements of its
  // weights, bias and output.
  const auto projection = append_stationary_projection(
      input.schedule, layer::row_shards_as_blocks(input.shards), config, policy());
  ASSERT_TRUE(projection.has_value()) << projection.error();
  // The appended allocations must not clash with the resident shards or with each other.
  EXPECT_TRUE(yoru::compiler::testing::storage_conflicts(input.schedule).empty());

  // No weight or bias ever crosses the fabric.
  std::set<TensorId> parameters;
  // Collects the tensor ids of every weight and bias block, so each exchange transfer can be
  // checked against them.
  for (const auto* blocks : {&projection->weights, &projection->bias})
    for (const BlockPlacement& block : *blocks) parameters.insert(block.tensor);
  for (const Phase& phase : input.schedule.phases) {
    const auto* exchange = std::get_if<Phase::Exchange>(&phase.value);
    if (exchange == nullptr) continue;
    for (const Transfer& transfer : exchange->transfers) EXPECT_FALSE(parameters.contains(transfer.tensor));
  }

  // Seeds 7, 8 and 9 give three different operands; stored puts each in its stored format, so the
  // host reference starts from the values the tiles hold.
  const HostMatrix activations = stored(deterministic_matrix(c.rows, c.inner, 7), A16);
  const HostMatrix weights = stored(deterministic_matrix(c.inner, c.columns, 8), FP16_ROWS);
  const HostMatrix bias = stored(deterministic_matrix(1, c.columns, 9), FP16_ROWS);
  BoardSram sram(c.tiles);
  ASSERT_TRUE(write_row_shards(sram, input.shards, activations).has_value());
  ASSERT_TRUE(write_blocks(sram, projection->weights, weights, FP16_ROWS).has_value());
  ASSERT_TRUE(write_blocks(sram, projection->bias, bias, FP16_ROWS).has_value());
  const auto programs = input.schedule.lower_tile_programs(vrex());
  ASSERT_TRUE(programs.has_value()) << programs.error();
  const auto report = run(sram, vrex(), input.schedule, *programs);
  ASSERT_TRUE(report.has_value()) << report.error();
  const auto output = read_blocks(sram, projection->output, c.rows, c.columns, A16);
  ASSERT_TRUE(output.has_value()) << output.error();

  // The bias is added per column before the GeLU, and the form the case asks for picks tanh or
  // erf.
  HostMatrix expected = host_product(activations, weights);
  double largest = 0;
  for (std::size_t r = 0; r < c.rows; ++r)
    for (std::size_t col = 0; col < c.columns; ++col) {
      float& value = expected.at(r, col);
      value += bias.at(0, col);
      if (c.gelu) value = *c.gelu == GeluForm::Tanh ? gelu(value) : gelu_erf(value);
      largest = std::max(largest, std::fabs(double{value}));
    }
  // Each partial rounds once to FP16 and the sum once more.
  const double tolerance = largest * 0x1p-11 * (c.inner / c.inner_slice + 2);
  for (std::size_t i = 0; i < expected.values.size(); ++i)
    ASSERT_NEAR(output->values[i], expected.values[i], tolerance) << "element " << i;
}

// A grid needs (inner / inner_slice) × (columns / column_slice) × row_groups tiles. small_tanh
// needs 2 × 6 = 12 tiles from tile 5 of 16, and board_copies needs 12 × 12 × 8 = 1152 from tile
// 1000 of 1472.
INSTANTIATE_TEST_SUITE_P(
    Grids, StationaryProjectionRuns,
    ::testing::Values(ProjectionCase{"small_tanh", 16, 24, 8, 64, 96, 32, 16, 5, GeluForm::Tanh},
                      ProjectionCase{"uneven_rows_erf", 40, 20, 6, 96, 64, 16, 32, 5, GeluForm::Erf},
                      // A grid that wraps past the last tile: senders whose receivers still select them
                      // while they start their next send.
                      ProjectionCase{"board_wide", 1472, 128, 8, 768, 768, 32, 16, 1152, std::nullopt},
                      // Copies of the weights, one taking a row block fewer than the others.
                      ProjectionCase{"uneven_copies", 40, 20, 6, 96, 64, 32, 32, 7, GeluForm::Tanh, 3},
                      ProjectionCase{"board_copies", 1472, 128, 8, 768, 768, 64, 64, 1000, std::nullopt, 8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StationaryProjection, RefusesWhatItCannotPlanBeforeChangingAnything) {
  // Each case breaks one precondition. 48 does not divide 64, and 8 is no multiple of 16. A 4 × 4
  // grid of 16-wide slices needs 16 tiles. Dropping shard 1 leaves rows 8..15 uncovered. A 65520 ×
  // 65520 FP16 weight slice holds 8,585,740,800 bytes, past 2^32.
  const struct {
    const char* name;
    std::uint16_t tiles;
    std::uint16_t extent;
    std::uint16_t inner_slice;
    std::uint16_t column_slice;
    bool drop_a_shard;
    const char* message;
  } cases[] = {
      {"slice not dividing", 64, 64, 48, 16, false, "requires 16-column slices dividing its extents"},
      {"slice not a panel multiple", 64, 64, 8, 16, false, "requires 16-column slices dividing its extents"},
      {"grid larger than the tiles", 15, 64, 16, 16, false, "needs 16 tiles, the schedule has 15"},
      {"input rows missing", 64, 64, 32, 32, true, "does not cover its rows and inner extent once"},
      {"weight slice past 32 bits", 4, 65520, 65520, 65520, false, "blocks pass 32-bit sizes or addresses"},
  };
  for (const auto& c : cases) {
    // 24 rows in shards of 8 make three shards; the extent serves as both the inner size and the
    // column count.
    ShardedInput input = sharded_input(c.tiles, 24, c.extent, 8);
    if (c.drop_a_shard) input.shards.erase(input.shards.begin() + 1);
    const Schedule before = input.schedule;
    const auto projection =
        append_stationary_projection(input.schedule, layer::row_shards_as_blocks(input.shards),
                                     {.inner = c.extent,
                                      .columns = c.extent,
                                      .inner_slice = c.inner_slice,
                                      .column_slice = c.column_slice,
                                      .first_tile = 0,
                                      .round_rows = 0xFFFF,
                                      .gelu = std::nullopt,
                                      .data = DATA},
                                     policy());
    ASSERT_FALSE(projection.has_value()) << c.name;
    EXPECT_NE(projection.error().to_string().find(c.message), std::string::npos)
        << c.name << ": " << projection.error();
    // A refusal must come before any phase or allocation is added.
    EXPECT_EQ(input.schedule, before) << c.name;
  }
}

// Blocks of no width, or wider together than a shard can be, are refused rather than divided by or wrapped.
TEST(A16Gather, RefusesBlocksThatCannotFormShards) {
  // Two shards of 8 rows × 64 columns, on tiles 0 and 1.
  ShardedInput input = sharded_input(4, 16, 64, 8);
  const std::vector<std::vector<rowwise::RowShardPlacement>> layouts{input.shards};
  std::vector<BlockPlacement> empty = layer::row_shards_as_blocks(input.shards);
  for (BlockPlacement& block : empty) block.columns = 0;
  std::vector<BlockPlacement> too_wide = layer::row_shards_as_blocks(input.shards);
  // column_start + columns = 65584, which does not fit 16 bits.
  for (BlockPlacement& block : too_wide) block.column_start = 65520, block.columns = 64;
  for (const auto& blocks : {empty, too_wide}) {
    const Schedule before = input.schedule;
    const auto shards =
        layer::append_a16_blocks_to_a16_row_shards(input.schedule, blocks, layouts, DATA.base, DATA.limit);
    ASSERT_FALSE(shards.has_value());
    EXPECT_EQ(shards.error(), CompileError::graph("A16 blocks do not cover the row shards of their parts"));
    EXPECT_EQ(input.schedule, before);
  }
}

TEST(StationaryProjection, GridsTakeTheCheapestCutThatFitsTheTilesAndTheWindow) {
  // Requests give rows, block rows, inner, columns, tile count, input cut, column multiple and row
  // groups, in the order of the named fields used further down. estimated_cycles is zeroed before
  // comparing, so only the cut itself is pinned.
  const struct {
    StationaryGridRequest request;
    StationaryGrid grid;
  } cases[] = {
      // BERT-base's projections, each in one round.
      {{128, 8, 768, 2304, 1472, 768, 16, 768}, {96, 16, 128}},
      {{128, 8, 768, 768, 1472, 768, 16, 0}, {48, 16, 128}},
      {{128, 8, 768, 3072, 1472, 768, 64, 0}, {48, 64, 128}},
      {{128, 8, 3072, 768, 1472, 64, 16, 0}, {64, 32, 128}},
      // 512 rows take rounds: the window holds the input slices of 176 rows at a time.
      {{512, 8, 1024, 1024, 1472, 1024, 16, 0}, {64, 16, 176}},
  };
  for (const auto& c : cases) {
    const auto grid = stationary_projection_grid(c.request);
    ASSERT_TRUE(grid.has_value());
    StationaryGrid cut = *grid;
    cut.estimated_cycles = 0;
    EXPECT_EQ(cut, c.grid) << c.request.inner << " x " << c.request.columns;
    // Copies of the grid, when allowed, multiply fewer row blocks a tile: never slower by the estimate.
    StationaryGridRequest copies = c.request;
    copies.row_groups = 16;
    const auto copied = stationary_projection_grid(copies);
    ASSERT_TRUE(copied.has_value());
    EXPECT_LE(copied->estimated_cycles, grid->estimated_cycles);
    // The tile bound counts every copy: row_groups × (inner / inner_slice) × (columns /
    // column_slice) must fit tile_count.
    EXPECT_LE(std::uint64_t{copied->row_groups} * (copies.inner / copied->inner_slice) *
                  (copies.columns / copied->column_slice),
              copies.tile_count);
  }
  // BERT-base's first feed-forward projection takes copies of its weights when it may.
  const auto copied = stationary_projection_grid({.rows = 128,
                                                  .block_rows = 8,
                                                  .inner = 768,
                                                  .columns = 3072,
                                                  .tile_count = 1456,
                                                  .input_cut = 768,
                                                  .column_multiple = 128,
                                                  .row_groups = 16});
  ASSERT_TRUE(copied.has_value());
  EXPECT_GT(copied->row_groups, 1u) << *copied;
  // Nothing fits when one row block's partials cannot fit the window.
  EXPECT_FALSE(stationary_projection_grid({128, 1024, 768, 768, 1472, 768, 16, 0}).has_value());
}

}  // namespace
