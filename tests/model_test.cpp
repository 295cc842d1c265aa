/*
 * Tests the yoru::model simulator against host arithmetic. It covers the FP16 and 8-bit number
 * formats, element placement in panel and row orders, the sparse per-tile SRAM, the fabric that
 * runs lowered exchange words cycle by cycle, blocked GEMMs and MLPs, and kernel argument
 * checking. Most tests follow one order of calls: plan or build a Schedule, lower it to tile
 * programs, write operands into a fresh BoardSram, run, then read the results back and compare
 * them with a host product. The helpers editable_row and find_word give tests a private copy of an
 * exchange row to corrupt, so each corrupted run must fault or give other numbers.
 */
#include "yoru/model.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "fixtures.hpp"
#include "yoru/compiler.hpp"
#include "yoru/exchange/instructions.hpp"

namespace {

using namespace yoru::compiler;
using namespace yoru::model;
using yoru::compiler::testing::resident_home;
using yoru::compiler::testing::staging;
using yoru::compiler::testing::vrex;

// ---------------------------------------------------------------------------------------------------------
// Number formats and block orders

TEST(ModelFormats, Fp16RoundsToNearestEven) {
  // 2^-24 is the smallest positive FP16 subnormal. The cases probe rounding at the subnormal end,
  // at the top of the finite range, and at mantissa ties near 1. For example, 65519 lies below the
  // midpoint 65520 between 65504 and the next step 65536, so it rounds down, while 65520 is a tie
  // that goes to the even pattern, infinity. 1 + 2^-11 is exactly halfway between 1 and the next
  // FP16 value 1 + 2^-10.
  const float smallest = std::ldexp(1.0f, -24);
  const struct {
    float value;
    std::uint16_t bits;
  } cases[] = {{1.0f, 0x3c00},
               {-2.0f, 0xc000},
               {65504.0f, 0x7bff},
               {65519.0f, 0x7bff},
               {65520.0f, 0x7c00},
               {std::numeric_limits<float>::infinity(), 0x7c00},
               {std::ldexp(1.0f, -14), 0x0400},
               {smallest, 0x0001},
               {smallest / 2, 0x0000},     // a tie goes to the even zero
               {smallest * 1.5f, 0x0002},  // a tie goes to the even 2
               {smallest * 1.25f, 0x0001},
               {1.0f + std::ldexp(1.0f, -11), 0x3c00},      // tie, stays even
               {1.0f + 3 * std::ldexp(1.0f, -11), 0x3c02},  // tie, rounds up to even
               {1.0f + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -20), 0x3c01},
               {0.1f, 0x2e66},
               {std::ldexp(1.0f, -30), 0x0000},
               {std::numeric_limits<float>::quiet_NaN(), 0x7e00}};
  // Streaming the input value makes a failing case name the float that was converted, not just the
  // mismatched bits.
  for (const auto& [value, bits] : cases) EXPECT_EQ(f16_from_float(value), bits) << value;
  EXPECT_EQ(float_from_f16(0x3555), 0.333251953125f);
  EXPECT_EQ(float_from_f16(0x0001), smallest);
  EXPECT_EQ(float_from_f16(0x83ff), -1023 * smallest);
  EXPECT_EQ(float_from_f16(0xfc00), -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(float_from_f16(0x7e00)));
  // Patterns 0 through 0x7bff are every non-negative finite FP16 value. Each must decode and
  // encode back to itself, so decoding is exact and encoding inverts it on the whole finite range.
  for (std::uint32_t bits = 0; bits < 0x7c00; ++bits)
    ASSERT_EQ(f16_from_float(float_from_f16(static_cast<std::uint16_t>(bits))), bits);
}

TEST(ModelFormats, F143WithScale) {
  const struct {
    float value;
    std::int8_t scale;
    std::uint8_t bits;
  } cases[] = {{1.0f, 0, 0x38},
               {-2.0f, 0, 0xc0},
               {448.0f, 0, 0x7e},
               {1000.0f, 0, 0x7e},  // saturates
               {-1000.0f, 0, 0xfe},
               {std::ldexp(1.0f, -9), 0, 0x01},
               {std::ldexp(1.0f, -10), 0, 0x00},      // a tie goes to the even zero
               {3 * std::ldexp(1.0f, -10), 0, 0x02},  // a tie goes to the even 2
               {std::ldexp(1.0f, -6), 0, 0x08},
               {0.1f, 0, 0x1d},
               {1.0625f, 0, 0x38},   // halfway between 1 and 1.125: even mantissa
               {1.1875f, 0, 0x3a},   // halfway between 1.125 and 1.25: even mantissa
               {1.96875f, 0, 0x40},  // rounds up into the next exponent
               {4.0f, 2, 0x38},
               {std::ldexp(1.0f, -7), -7, 0x38},
               {std::numeric_limits<float>::quiet_NaN(), 0, 0x7f}};
  for (const auto& [value, scale, bits] : cases) EXPECT_EQ(f143_from_float(value, scale), bits) << value;
  EXPECT_EQ(float_from_f143(0x38, 0), 1.0f);
  // 0.1 has no exact 8-bit form. Its pattern 0x1d decodes to 0.1015625, the nearest value the
  // encoder chose.
  EXPECT_EQ(float_from_f143(0x1d, 0), 0.1015625f);
  EXPECT_EQ(float_from_f143(0x01, 0), std::ldexp(1.0f, -9));
  EXPECT_EQ(float_from_f143(0xfe, 0), -448.0f);
  EXPECT_EQ(float_from_f143(0x38, -7), std::ldexp(1.0f, -7));
  // 0x40 is 2.0 at scale 0, the pattern 1.96875 rounds up to. At scale 3 it decodes as 2 × 2^3 =
  // 16.
  EXPECT_EQ(float_from_f143(0x40, 3), 16.0f);
  // 0xff is the NaN pattern with the sign bit set, and it decodes to NaN as well.
  EXPECT_TRUE(std::isnan(float_from_f143(0xff, 0)));
  // With the same scale of 5 on both sides, every non-negative non-NaN pattern 0 through 0x7e must
  // survive decoding and re-encoding unchanged.
  for (std::uint32_t bits = 0; bits < 0x7f; ++bits)
    ASSERT_EQ(f143_from_float(float_from_f143(static_cast<std::uint8_t>(bits), 5), 5), bits);
}

TEST(ModelFormats, PanelOrderCutsColumnsIntoThirtyTwoByteStrips) {
  // 3 rows of 20 FP16 columns: a 16-column panel, then a 4-column one.
  EXPECT_EQ(element_index(BlockOrder::Panels, ElementType::F16, 3, 20, 0, 0), 0u);
  // A 32-byte strip holds 16 FP16 columns. Inside a panel, rows follow each other, so (1, 0) is 1
  // × 16 = 16 and (2, 15) is 2 × 16 + 15 = 47. The first panel holds 3 × 16 = 48 elements, so
  // column 16 starts at 48. The second panel is only 4 columns wide, so (1, 17) is 48 + 1 × 4 + 1
  // = 53.
  EXPECT_EQ(element_index(BlockOrder::Panels, ElementType::F16, 3, 20, 1, 0), 16u);
  EXPECT_EQ(element_index(BlockOrder::Panels, ElementType::F16, 3, 20, 2, 15), 47u);
  EXPECT_EQ(element_index(BlockOrder::Panels, ElementType::F16, 3, 20, 0, 16), 48u);
  EXPECT_EQ(element_index(BlockOrder::Panels, ElementType::F16, 3, 20, 1, 17), 53u);
  // FP32 strips hold 8 columns. Column 9 lies in panel 1, which starts after 3 × 8 = 24 elements,
  // plus row 1 × 8, plus column 1 within the panel.
  EXPECT_EQ(element_index(BlockOrder::Panels, ElementType::F32, 3, 16, 1, 9), 24u + 8 + 1);
  // Row order is plain row-major: 2 × 20 + 5 = 45.
  EXPECT_EQ(element_index(BlockOrder::Rows, ElementType::F16, 3, 20, 2, 5), 45u);
}

// The SRAM holds data only for regions that were written. Unwritten bytes read as zero, and any
// access past the address limit or on a tile index not below the count given at construction is an
// error.
TEST(ModelSram, HoldsOnlyWhatWasWrittenAndRefusesOutsideAddresses) {
  BoardSram sram(1472);
  EXPECT_EQ(sram.resident_bytes(), 0u);
  const std::vector<std::byte> bytes(10, std::byte{7});
  // The write ends exactly at SRAM_LIMIT on the last of the 1472 tiles, so it is the largest
  // in-range address.
  ASSERT_TRUE(sram.write(1471, SRAM_LIMIT - 10, bytes).has_value());
  // A 10-byte write makes 4096 bytes resident, so residency is counted in units larger than the
  // write itself.
  EXPECT_EQ(sram.resident_bytes(), 4096u);
  std::vector<std::byte> back(11);
  // The read starts one byte before the written range, so its first byte was never written and
  // must read as zero.
  ASSERT_TRUE(sram.read(1471, SRAM_LIMIT - 11, back).has_value());
  EXPECT_EQ(back.front(), std::byte{0});
  EXPECT_EQ(back[1], std::byte{7});
  EXPECT_EQ(back.back(), std::byte{7});
  // Starting one byte later makes the 10 bytes end one byte past the limit. The message shows that
  // address as 0xe7ff7 = SRAM_LIMIT - 9.
  const auto outside = sram.write(0, SRAM_LIMIT - 9, bytes);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().to_string(), "tile 0 has no SRAM at 0xe7ff7 for 10 bytes");
  // With 1472 tiles the valid indexes are 0 through 1471, so tile 1472 is refused.
  EXPECT_FALSE(sram.read(1472, 0, back).has_value());
}

TEST(ModelFormats, BlocksRoundTripThroughTheirHomes) {
  BlockedGemmConfig config{.rows = 50,
                           .inner_dimension = 64,
                           .columns = 64,
                           .block_dimension = 64,
                           .inner_block_dimension = 32,
                           .row_block_dimension = 16,
                           .tile_count = 3,
                           .data_base = 0xA0000,
                           .data_limit = 0xE8000,
                           .data_type = GemmDataType::F16{}};
  // The plan places the blocks of the 50 × 64 left operand across 3 tiles inside the window
  // 0xA0000 to 0xE8000.
  const auto plan = plan_blocked_gemm(config);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // The operand is passed through stored() first, so it already holds only FP16-representable
  // values. The read-back can then equal it exactly instead of approximately.
  const HostMatrix left = stored(deterministic_matrix(50, 64, 1), {ElementType::F16, BlockOrder::Panels});
  BoardSram sram(3);
  ASSERT_TRUE(write_blocks(sram, plan->left, left, {ElementType::F16, BlockOrder::Panels}).has_value());
  const auto back = read_blocks(sram, plan->left, 50, 64, {ElementType::F16, BlockOrder::Panels});
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, left);
  // A matrix with one row fewer than the plan's blocks expect makes the last row block reach past
  // the matrix. The write is refused rather than reading past the values.
  const auto too_small =
      write_blocks(sram, plan->left, HostMatrix(49, 64), {ElementType::F16, BlockOrder::Panels});
  ASSERT_FALSE(too_small.has_value());
  EXPECT_EQ(too_small.error().to_string(), "block of tensor 6 reaches outside its matrix");
  // A hand-made matrix whose values do not fill its shape, or a shape whose values cannot be counted.
  HostMatrix unfilled = left;
  // Dropping one value leaves 3199 values against the 50 × 64 = 3200 the shape claims. The check
  // on the value count fires before any block is written.
  unfilled.values.pop_back();
  const auto short_values = write_blocks(sram, plan->left, unfilled, {ElementType::F16, BlockOrder::Panels});
  ASSERT_FALSE(short_values.has_value());
  EXPECT_EQ(short_values.error().to_string(), "a matrix of 50 x 64 holds 3199 values");
  // 2^33 × 2^33 = 2^66 does not fit in a 64-bit size_t, so the element count cannot be formed and
  // the read is refused.
  const std::size_t huge = std::size_t{1} << 33;
  const auto uncountable = read_blocks(sram, plan->left, huge, huge, {ElementType::F16, BlockOrder::Panels});
  ASSERT_FALSE(uncountable.has_value());
  EXPECT_EQ(uncountable.error().to_string(), "a matrix of 8589934592 x 8589934592 values is too large");
}

TEST(ModelFormats, RowShardsKeepSixteenColumnPanels) {
  // Two shards of 3 and 2 rows of 40 columns; a panel of 16 columns takes rows × 32 bytes, so panel 1 of
  // the first shard (columns 16..31) starts 96 bytes in and panel 2 of the second (columns 32..39, 8 wide)
  // 128 bytes in.
  const std::vector<rowwise::RowShardPlacement> shards{{TensorId{0}, 0x60000, 0, 0, 3, 40},
                                                       {TensorId{1}, 0x60000, 1, 3, 2, 40}};
  // The matrix is rounded to FP16 values in row order, so the shards' FP16 copy of it can be
  // compared exactly after the round trip.
  const HostMatrix matrix = stored(deterministic_matrix(5, 40, 9), {ElementType::F16, BlockOrder::Rows});
  BoardSram sram(2);
  ASSERT_TRUE(write_row_shards(sram, shards, matrix).has_value());
  std::vector<std::byte> panel(2);
  ASSERT_TRUE(sram.read(0, 0x60000 + 96 + 2 * 32 + 2 * 1, panel).has_value());  // row 2, column 17
  // The two bytes are reassembled in host byte order, which matches the order the shard writer
  // used if the comparison is to hold.
  EXPECT_EQ(std::bit_cast<std::uint16_t>(std::array{panel[0], panel[1]}), f16_from_float(matrix.at(2, 17)));
  // Row 4 is row 1 of the second shard, whose rows start at matrix row 3. Its last panel is 8
  // columns, or 16 bytes, wide, so the row adds 16 and column 39, being 7 columns into the panel,
  // adds 14.
  ASSERT_TRUE(sram.read(1, 0x60000 + 128 + 1 * 16 + 2 * 7, panel).has_value());  // row 4, column 39
  EXPECT_EQ(std::bit_cast<std::uint16_t>(std::array{panel[0], panel[1]}), f16_from_float(matrix.at(4, 39)));
  const auto back = read_row_shards(sram, shards, 5, 40);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, matrix);
}

// ---------------------------------------------------------------------------------------------------------
// The fabric

// One exchange phase on 16 tiles: 64 bytes of tensor 0 from tile 0 (0x62000) to tile 1 (0x52000).
Schedule single_transfer() {
  Schedule schedule;
  schedule.tile_count = 16;
  schedule.phases.push_back(Phase::Exchange{{Transfer{0, 1, TensorId{0}, 64}}});
  schedule.allocations = {resident_home(0, 0, 0x62000, 64), staging(0, 1, 0x52000, 64, 0)};
  return schedule;
}

std::vector<std::byte> counting_bytes(std::size_t size, std::uint8_t start) {
  std::vector<std::byte> bytes(size);
  // The cast to uint8_t makes the pattern wrap after 256 bytes, so any size gives a known,
  // position-dependent pattern.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = std::byte(static_cast<std::uint8_t>(start + i));
  return bytes;
}

// The words of a tile's exchange step, to be edited.
std::vector<std::uint32_t>& editable_row(std::vector<LoweredTileProgram>& programs, std::uint16_t tile,
                                         std::size_t step) {
  // std::get throws if the step is not an exchange step, so callers must name an exchange step.
  auto& exchange = std::get<LoweredTileStep::Exchange>(programs[tile].steps[step].value);
  // The row is held through a shared pointer that other holders may also point to. Swapping in a
  // private copy before returning it keeps an edit from reaching them. The reference stays valid
  // only until this step is made editable again, which replaces the copy.
  auto copy = std::make_shared<std::vector<std::uint32_t>>(*exchange.row);
  exchange.row = copy;
  return *copy;
}

TEST(ModelFabric, MovesASingleTransferFromTheWordsAlone) {
  const Schedule schedule = single_transfer();
  // The fabric run sees only the lowered words, not the transfer list, so a correct delivery shows
  // that the words themselves encode the move.
  const auto programs = schedule.lower_tile_programs(vrex());
  ASSERT_TRUE(programs.has_value()) << programs.error();
  BoardSram sram(16);
  ASSERT_TRUE(sram.write(0, 0x62000, counting_bytes(64, 1)).has_value());
  // Only tile 0's source is written beforehand. Tile 1's destination starts unwritten, so matching
  // bytes can only have come through the fabric.
  const auto report = run(sram, vrex(), schedule, *programs);
  ASSERT_TRUE(report.has_value()) << report.error();
  std::vector<std::byte> received(64);
  ASSERT_TRUE(sram.read(1, 0x52000, received).has_value());
  EXPECT_EQ(received, counting_bytes(64, 1));
  ASSERT_EQ(report->phases.size(), 1u);
  // The expected report holds 16, which is 64 bytes as 4-byte words, and 186, the epoch end cycle
  // named in the broken-program messages below.
  EXPECT_EQ(report->phases[0], (PhaseReport{0, true, 16, 186, 0, 0}));
}

TEST(ModelFabric, ReportsBrokenProgramsWithTileCycleAndWord) {
  // Tile 0: 41800003 40a0008b 79ec4001 40a0001d 43a00000; tile 1: 41800003 641c0000 6403c640 61194800
  // 40a00014 43a00000. The send leaves at cycle 140 and its 16 words pass tile 1's multiplexer at
  // cycles 112..127.
  struct Edit {
    std::uint16_t tile;
    std::size_t word;
    std::uint32_t replacement;
  };
  const struct {
    const char* name;
    std::vector<Edit> edits;
    const char* message;
  } cases[] = {
      {"sender silent",
       {{0, 2, 0x40a0000f}},
       "tile 1, phase 0, cycle 164, word 3: receive window gets no data"},
      {"send a cycle late",
       {{0, 1, 0x40a0008c}, {0, 3, 0x40a0001c}},
       "tile 0, phase 0, cycle 156, word 2: sent word reaches no receive window"},
      {"select opens late",
       {{1, 1, 0x641c4000}, {1, 4, 0x40a00013}},
       "tile 0, phase 0, cycle 140, word 2: sent word reaches no receive window"},
      {"select names another tile",
       {{1, 1, 0x641c0040}},
       "tile 1, phase 0, cycle 164, word 3: receive window gets no data"},
      {"receive target without flags",
       {{1, 3, 0x61180800}},
       "tile 1, phase 0, cycle 129, word 3: receive target 0x61180800 lacks its flag bits"},
      {"receive window at its end",
       {{1, 3, 0x61195ffc}},
       "tile 1, phase 0, cycle 164, word 3: receive window runs past the exchange window"},
      {"send outside SRAM",
       {{0, 2, 0x79fffff9}},
       "tile 0, phase 0, cycle 140, word 2: send reads outside SRAM at 0xffffc"},
      {"receiver program short",
       {{1, 4, 0x40a00013}},
       "tile 1, phase 0, cycle 185, word 5: program ends before the epoch's end at cycle 186"},
      {"both sides 20 cycles later",
       {{0, 1, 0x40a0009f}, {0, 3, 0x40a00009}, {1, 1, 0x64210000}, {1, 4, 0x40a00000}},
       "tile 1, phase 0, cycle 186, word 5: data lands after the program ends"},
      {"unknown word",
       {{1, 4, 0x12345678}},
       "tile 1, phase 0, cycle 165, word 4: unknown exchange word 0x12345678"},
      {"no return word",
       {{0, 4, 0x40a00000}},
       "tile 0, phase 0, cycle 187, word 5: program has no return word"},
  };
  // Each case lowers the schedule afresh, so edits from one case never carry into the next. All
  // edits target step 0, the single exchange phase.
  const Schedule schedule = single_transfer();
  for (const auto& c : cases) {
    auto programs = schedule.lower_tile_programs(vrex());
    ASSERT_TRUE(programs.has_value()) << programs.error();
    // A case with several edits changes all of them before the run, so compensating delay changes
    // can keep a program's total length.
    for (const Edit& edit : c.edits) editable_row(*programs, edit.tile, 0)[edit.word] = edit.replacement;
    BoardSram sram(16);
    const auto report = run(sram, vrex(), schedule, *programs);
    ASSERT_FALSE(report.has_value()) << c.name;
    EXPECT_EQ(report.error().to_string(), c.message) << c.name;
    // Besides the message, the error must be the Fabric variant, which separates faults in the
    // words from other kinds of model error.
    EXPECT_TRUE(std::holds_alternative<ModelError::Fabric>(report.error().value)) << c.name;
  }
}

TEST(ModelFabric, ReportsMisroutedData) {
  // 64 bytes 0 -> 1 and 64 bytes 2 -> 3 in one slot; tile 1's program is as in the single transfer.
  Schedule schedule = single_transfer();
  // The second transfer uses tensor 1 on tiles 2 and 3 at the same addresses as the first pair.
  // Tile 1 could therefore receive from tile 2 if its select moved there.
  std::get<Phase::Exchange>(schedule.phases[0].value).transfers.push_back(Transfer{2, 3, TensorId{1}, 64});
  schedule.allocations.push_back(resident_home(1, 2, 0x62000, 64));
  schedule.allocations.push_back(staging(1, 3, 0x52000, 64, 0));
  const struct {
    const char* name;
    std::uint16_t tile;
    std::size_t word;
    std::uint32_t replacement;
    const char* message;
  } cases[] = {
      {"send towards the other side", 0, 2, 0x79ec4002,
       "tile 1, phase 0, cycle 112, word 1: selects tile 0 whose send is not directed at it"},
      {"receive window opens a cycle late", 1, 3, 0x61214800,
       "tile 1, phase 0, cycle 164, word 1: data arrives outside a receive window"},
      {"select moves on to tile 2", 1, 2, 0x6403c040,
       "tile 1, phase 0, cycle 180, word 3: receive window takes data from two sends"},
  };
  for (const auto& c : cases) {
    // As above, each case starts from freshly lowered programs and edits a private copy of one
    // row.
    auto programs = schedule.lower_tile_programs(vrex());
    ASSERT_TRUE(programs.has_value()) << programs.error();
    std::vector<std::uint32_t>& row = editable_row(*programs, c.tile, 0);
    row[c.word] = c.replacement;
    // Keep the program's length: a longer PIC word takes its cycle from the delay after it.
    if (c.tile == 1 && c.word == 3) row[4] -= 1;
    BoardSram sram(16);
    const auto report = run(sram, vrex(), schedule, *programs);
    ASSERT_FALSE(report.has_value()) << c.name;
    EXPECT_EQ(report.error().to_string(), c.message) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------------------
// GEMMs on the model

struct GemmCase {
  const char* name;
  std::uint16_t rows;
  std::uint16_t inner_dimension;
  std::uint16_t columns;
  std::uint16_t block_dimension;
  std::uint16_t inner_block_dimension;
  std::uint16_t row_block_dimension;
  std::uint16_t tile_count;
  // Defaults to true, so only cases that set it explicitly plan without profile metadata.
  bool retain_profile_metadata = true;
};

// Every case uses the same data window, 0xA0000 up to 0xE8000, the limit the SRAM test shows as
// SRAM_LIMIT. Only the shape, tiling and data type vary.
BlockedGemmConfig config_of(const GemmCase& c, GemmDataType type) {
  return {.rows = c.rows,
          .inner_dimension = c.inner_dimension,
          .columns = c.columns,
          .block_dimension = c.block_dimension,
          .inner_block_dimension = c.inner_block_dimension,
          .row_block_dimension = c.row_block_dimension,
          .tile_count = c.tile_count,
          .data_base = 0xA0000,
          .data_limit = 0xE8000,
          .data_type = type,
          .retain_profile_metadata = c.retain_profile_metadata};
}

// What a GEMM on the model gave next to the host product of the operands as stored.
struct GemmOutcome {
  HostMatrix model;
  HostMatrix host;
  // Per element, the sum of |left × right| terms.
  HostMatrix magnitudes;
  RunReport report;
};

GemmOutcome run_case(const GemmCase& c, GemmDataType type) {
  // The plan and the run use EXPECT, not ASSERT. A failure is recorded and an empty outcome
  // returned, so the loop over cases still runs the rest.
  const auto plan = plan_blocked_gemm(config_of(c, type));
  EXPECT_TRUE(plan.has_value()) << c.name << ": " << plan.error();
  if (!plan) return {};
  const GemmFormats formats = gemm_formats(type);
  // Both operands are rounded to their stored formats before the run. The host product and the
  // magnitudes are then taken from exactly the values the model sees, and only the model's own
  // arithmetic differs.
  const HostMatrix left = stored(deterministic_matrix(c.rows, c.inner_dimension, 3), formats.left);
  const HostMatrix right = stored(deterministic_matrix(c.inner_dimension, c.columns, 4), formats.right);
  auto ran = run_blocked_gemm(*plan, type, left, right, vrex());
  EXPECT_TRUE(ran.has_value()) << c.name << ": " << ran.error();
  if (!ran) return {};
  // Multiplying the absolute operands gives, per element, the sum of |left × right| terms. The
  // FP16 error bound below scales with that sum.
  HostMatrix absolute_left = left;
  HostMatrix absolute_right = right;
  for (float& value : absolute_left.values) value = std::fabs(value);
  for (float& value : absolute_right.values) value = std::fabs(value);
  return {std::move(ran->output), host_product(left, right), host_product(absolute_left, absolute_right),
          std::move(ran->report)};
}

// Fields follow GemmCase: rows, inner dimension, columns, block, inner block, row block, tiles. In
// the second case, 50 rows with row blocks of at most 16 need ceil(50 / 16) = 4 blocks, shared out
// as 13, 13, 12, 12. The last case has 1472 tiles but only two 13-row blocks of 64 columns, so
// most tiles have no block.
const GemmCase GEMM_CASES[] = {
    {"two tiles, one inner block", 24, 32, 64, 64, 32, 12, 2},
    {"uneven row blocks 13, 13, 12, 12", 50, 64, 128, 64, 32, 16, 8},
    {"one tile", 40, 64, 128, 64, 32, 16, 1},
    {"several waves", 60, 96, 128, 64, 32, 12, 3},
    {"without profile metadata", 50, 64, 128, 64, 16, 16, 8, false},
    {"board tiles, few blocks", 26, 64, 64, 64, 32, 13, 1472},
};

TEST(ModelGemm, RelativeErrorIsInfiniteForNonFiniteValuesOrOtherShapes) {
  HostMatrix reference(2, 2);
  reference.values = {1.0F, -2.0F, 3.0F, 4.0F};
  HostMatrix close = reference;
  close.values[3] = 4.5F;
  // One element moves from 4 to 4.5, and the expected 0.125 is that difference, 0.5, over the
  // reference value 4.
  EXPECT_DOUBLE_EQ(relative_error(close, reference), 0.125);
  // Two all-zero matrices give 0 rather than a 0 / 0 NaN.
  EXPECT_EQ(relative_error(HostMatrix(2, 2), HostMatrix(2, 2)), 0.0);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (const float bad : {nan, inf, -inf}) {
    HostMatrix broken = reference;
    broken.values[1] = bad;
    // Any NaN or infinity on either side yields infinity, so a result containing one can never
    // pass a finite bound.
    EXPECT_EQ(relative_error(broken, reference), INFINITY) << bad;
    EXPECT_EQ(relative_error(reference, broken), INFINITY) << bad;
  }
  HostMatrix shorter(1, 2);
  shorter.values = {1.0F, -2.0F};
  EXPECT_EQ(relative_error(shorter, reference), INFINITY);
  EXPECT_EQ(relative_error(reference, shorter), INFINITY);
  HostMatrix transposed(2, 2);
  transposed.values = reference.values;
  // Same values and count, but a 4 × 1 shape against 2 × 2. The shape itself is compared, not only
  // the number of values.
  transposed.rows = 4;
  transposed.columns = 1;
  EXPECT_EQ(relative_error(transposed, reference), INFINITY);
}

TEST(ModelGemm, F32MatchesTheHostProduct) {
  for (const GemmCase& c : GEMM_CASES) {
    const GemmOutcome outcome = run_case(c, GemmDataType::F32{});
    EXPECT_LE(relative_error(outcome.model, outcome.host), 1e-5) << c.name;
    // The F32 path must actually move data through the copy_u64 kernel. at() throws if the
    // operation was never recorded.
    EXPECT_GT(outcome.report.invocations.at("copy_u64"), 0u) << c.name;
  }
}

// FP16 accumulators: every inner block ends with one rounding of the accumulator to FP16 (at most half an
// FP16 ulp, 2^-11 of a value that never exceeds the sum of |terms|), and FP32 sums of `inner` products add
// at most inner × 2^-24 of the same. So |model − host| ≤ (inner_blocks × 2^-11 + inner × 2^-24) × Σ|terms|
// for every element.
void expect_within_fp16_rounding(const GemmCase& c, const GemmOutcome& outcome) {
  // Integer division of the two uint16_t fields happens before the conversion to double. Every
  // case here divides evenly: 32/32, 64/32, 96/32 and 64/16 give 1, 2, 3 and 4 inner blocks.
  const double inner_blocks = c.inner_dimension / c.inner_block_dimension;
  // For example, inner 64 in blocks of 32 gives 2 × 2^-11 + 64 × 2^-24 = 2^-10 + 2^-18 of Σ|terms|
  // per element.
  const double unit = inner_blocks * std::ldexp(1.0, -11) + c.inner_dimension * std::ldexp(1.0, -24);
  for (std::size_t i = 0; i < outcome.host.values.size(); ++i)
    ASSERT_LE(std::fabs(outcome.model.values[i] - outcome.host.values[i]),
              unit * outcome.magnitudes.values[i])
        << c.name << " element " << i;
  // The whole-matrix check allows twice the per-block rounding for each inner block. For 2 inner
  // blocks that is 2 × 2^-11 × 2 = 2^-9.
  EXPECT_LE(relative_error(outcome.model, outcome.host), 2 * std::ldexp(1.0, -11) * inner_blocks) << c.name;
}

TEST(ModelGemm, F16MatchesTheHostProductWithinFp16Rounding) {
  for (const GemmCase& c : GEMM_CASES) expect_within_fp16_rounding(c, run_case(c, GemmDataType::F16{}));
}

TEST(ModelGemm, F16WithF8WeightsMatchesTheHostProductWithinFp16Rounding) {
  for (const GemmCase& c : GEMM_CASES) {
    // The same FP16 bound is kept with 8-bit weights. The weights are rounded to their stored
    // format in run_case, so the host product already includes that rounding.
    const GemmOutcome outcome = run_case(c, GemmDataType::F16F8Weights{-2});
    expect_within_fp16_rounding(c, outcome);
    EXPECT_GT(outcome.report.invocations.at("expand_f8_f143_to_f16"), 0u) << c.name;
  }
}

TEST(ModelGemm, BoardScaleProductOnEveryTile) {
  // 1472 output blocks of 13 rows: one full wave over the board.
  const GemmCase c{"board scale", 1196, 64, 1024, 64, 32, 13, 1472};
  const GemmOutcome outcome = run_case(c, GemmDataType::F16{});
  expect_within_fp16_rounding(c, outcome);
  // Exactly one init call per tile confirms that each of the 1472 tiles computed one block.
  EXPECT_EQ(outcome.report.invocations.at("gemm_f16_init_small_rows"), 1472u);
}

// ---------------------------------------------------------------------------------------------------------
// Teeth: a lowered GEMM with one word or address changed must fault or give other numbers.

struct Lowered {
  BlockedGemmPlan plan;
  std::vector<LoweredTileProgram> programs;
  HostMatrix left;
  HostMatrix right;
};

Lowered lowered_gemm() {
  const GemmCase c{"teeth", 24, 32, 64, 64, 32, 12, 2};
  // The shape is the first GEMM case's, in F32. The comparisons below then separate corrupted
  // runs, with errors above 1e-3, from correct ones, within 1e-5.
  auto plan = plan_blocked_gemm(config_of(c, GemmDataType::F32{}));
  EXPECT_TRUE(plan.has_value());
  auto programs = plan->schedule.lower_tile_programs(vrex());
  EXPECT_TRUE(programs.has_value());
  // The operands are not passed through stored(). In F32 the host product of the same matrices is
  // the reference.
  return {std::move(*plan), std::move(*programs), deterministic_matrix(24, 32, 5),
          deterministic_matrix(32, 64, 6)};
}

yoru::model::Result<HostMatrix> run_lowered(const Lowered& lowered) {
  // Each call uses a fresh two-tile SRAM, so a corrupted run never sees memory left by another
  // run. The order is left blocks, right blocks, the run, then reading the 24 × 64 output.
  BoardSram sram(2);
  const GemmFormats formats = gemm_formats(GemmDataType::F32{});
  if (auto written = write_blocks(sram, lowered.plan.left, lowered.left, formats.left); !written)
    return std::unexpected(written.error());
  if (auto written = write_blocks(sram, lowered.plan.right, lowered.right, formats.right); !written)
    return std::unexpected(written.error());
  if (auto ran = run(sram, vrex(), lowered.plan.schedule, lowered.programs); !ran)
    return std::unexpected(ran.error());
  return read_blocks(sram, lowered.plan.output, 24, 64, formats.output);
}

// The first word of the first exchange step of `tile` that `matches`.
std::uint32_t* find_word(Lowered& lowered, std::uint16_t tile, auto matches) {
  // The returned pointer points into a private copy made by editable_row. Every exchange step
  // scanned is copied, even if no word in it matches. The pointer stays valid only while `lowered`
  // lives and that step is not made editable again.
  auto& steps = lowered.programs[tile].steps;
  for (std::size_t step = 0; step < steps.size(); ++step) {
    if (!std::holds_alternative<LoweredTileStep::Exchange>(steps[step].value)) continue;
    std::vector<std::uint32_t>& row = editable_row(lowered.programs, tile, step);
    for (std::uint32_t& word : row)
      if (matches(word)) return &word;
  }
  return nullptr;
}

TEST(ModelTeeth, TheUnchangedProgramsGiveTheHostProduct) {
  const Lowered lowered = lowered_gemm();
  const auto output = run_lowered(lowered);
  ASSERT_TRUE(output.has_value()) << output.error();
  // Without this baseline, the faults and wrong numbers below could come from the setup rather
  // than from the single edited word.
  EXPECT_LE(relative_error(*output, host_product(lowered.left, lowered.right)), 1e-5);
}

TEST(ModelTeeth, ADelayOneCycleLongerFaults) {
  Lowered lowered = lowered_gemm();
  // Tile 0 sends the right block to tile 1 in phase 0; its sender waits one cycle longer.
  std::uint32_t* delay =
      find_word(lowered, 0, [](std::uint32_t word) { return (word & 0xfff80000) == 0x40a00000; });
  ASSERT_NE(delay, nullptr);
  // Incrementing the matched word lengthens its delay by one cycle. The reported epoch end moves
  // to 2219, past where the other tile's program ends, at 2218.
  ++*delay;
  const auto output = run_lowered(lowered);
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().to_string(),
            "tile 1, phase 0, cycle 2218, word 5: program ends before the epoch's end at cycle 2219");
}

TEST(ModelTeeth, ASendWordOfOtherCountFaults) {
  Lowered lowered = lowered_gemm();
  std::uint32_t* send =
      find_word(lowered, 0, [](std::uint32_t word) { return (word & 0xf8000000) == 0x78000000; });
  ASSERT_NE(send, nullptr);
  *send -= 1u << 21;  // one word fewer
  const auto output = run_lowered(lowered);
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().to_string(),
            "tile 0, phase 0, cycle 2217, word 5: program ends before the epoch's end at cycle 2218");
}

TEST(ModelTeeth, AShiftedSourceAddressGivesOtherNumbers) {
  Lowered lowered = lowered_gemm();
  std::uint32_t* send =
      find_word(lowered, 0, [](std::uint32_t word) { return (word & 0xf8000000) == 0x78000000; });
  ASSERT_NE(send, nullptr);
  *send += 1u << 3;  // one word further on
  const auto output = run_lowered(lowered);
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_GT(relative_error(*output, host_product(lowered.left, lowered.right)), 1e-3);
}

TEST(ModelTeeth, AShiftedReceiveAddressGivesOtherNumbers) {
  Lowered lowered = lowered_gemm();
  std::uint32_t* target =
      find_word(lowered, 1, [](std::uint32_t word) { return (word & 0xfc000000) == 0x60000000; });
  ASSERT_NE(target, nullptr);
  *target += 1;
  const auto output = run_lowered(lowered);
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_GT(relative_error(*output, host_product(lowered.left, lowered.right)), 1e-3);
}

// ---------------------------------------------------------------------------------------------------------
// Kernels and whole schedules

TEST(ModelKernels, UnknownOperationsAndWritesPastTheOutputAreErrors) {
  // One tile, one compute phase: the output is 32 bytes at 0x61000 and both inputs are the same 64
  // bytes at 0x60000.
  const auto schedule_with = [](std::string operation, std::uint32_t units) {
    Schedule schedule;
    schedule.tile_count = 1;
    schedule.allocations = {resident_home(0, 0, 0x60000, 64), resident_home(1, 0, 0x61000, 32)};
    // The arguments are the unit count followed by its quotient and remainder by 6, as the split
    // helper below also builds them.
    KernelCommand command{0, TensorId{1}, {TensorId{0}, TensorId{0}}, {units, units / 6, units % 6}, {}, {}};
    command.specialization.operation = std::move(operation);
    schedule.phases.push_back(Phase::Compute{OpId{0}, {command}});
    return schedule;
  };
  const struct {
    std::string operation;
    std::uint32_t units;
    std::string message;
  } cases[] = {
      {"copy_u64", 4, ""},
      {"copy_u64", 5, "tile 0, phase 0, copy_u64: writes 40 bytes at offset 0 past its output of 32 bytes"},
      {"copy_u64", 9, "tile 0, phase 0, copy_u64: reads 72 bytes at offset 0 of its input 0 of 64 bytes"},
      {"frobnicate", 4, "tile 0, phase 0, frobnicate: no kernel for this operation"}};
  // At 8 bytes a unit, 4 units fill the 32-byte output exactly. 5 units write 40 bytes, past the
  // output. 9 units would pass both limits, and the read of 72 bytes from the 64-byte input is the
  // error reported.
  for (const auto& c : cases) {
    const Schedule schedule = schedule_with(c.operation, c.units);
    const auto programs = schedule.lower_tile_programs(vrex());
    ASSERT_TRUE(programs.has_value()) << programs.error();
    BoardSram sram(1);
    const auto report = run(sram, vrex(), schedule, *programs);
    // An empty message marks the one case that must succeed and count exactly one invocation of
    // its operation.
    if (c.message.empty()) {
      ASSERT_TRUE(report.has_value()) << report.error();
      EXPECT_EQ(report->invocations.at(c.operation), 1u);
    } else {
      ASSERT_FALSE(report.has_value()) << c.operation << " " << c.units;
      EXPECT_EQ(report.error().to_string(), c.message);
    }
  }
}

TEST(ModelKernels, ShapesAndArgumentsBeyondTheirBuffersAreErrors) {
  // Kernels called as a caller of the table may call them: any shape, argument or buffer must end in an
  // error, never in a division by zero, a wrapped size or a buffer larger than SRAM.
  const auto split = [](std::uint32_t count) {
    return std::vector<std::uint32_t>{count, count / 6, count % 6};
  };
  // `small` is 64 bytes, while `whole` claims the entire 32-bit address range, so only the
  // kernels' own checks can keep it from being used.
  const Buffer small{0x60000, 64};
  const Buffer whole{0, 0xffffffff};
  const char* const unheld = "has a shape its buffers do not hold";
  const struct {
    const char* name;
    const char* operation;
    std::vector<std::size_t> shape;
    std::vector<std::uint32_t> arguments;
    Buffer output;
    std::vector<Buffer> inputs;
    const char* message;
  } cases[] = {
      {"GeLU rows whose bytes wrap to 0",
       "gelu_c16_to_a8",
       {},
       split(1u << 30),
       small,
       {small, small},
       unheld},
      {"bias rows whose bytes wrap to 0",
       "add_bias_f16_c16",
       {},
       split(1u << 31),
       small,
       {small, small},
       unheld},
      {"copy units whose bytes wrap to 8", "copy_u64", {}, split(0x20000001), small, {small, small}, unheld},
      {"a read larger than SRAM",
       "add_bias_f16_c16",
       {0x10000, 0x7fff},
       split(0x10000),
       whole,
       {whole, whole},
       "reads outside SRAM"},
      {"scores larger than SRAM",
       "attention_qk_init_large_rows",
       {0x10000, 1, 0x10000},
       {},
       whole,
       {{0x60000, 0x20000}, {0x80000, 0x20000}},
       unheld},
      {"a packed head larger than SRAM",
       "attention_pack_key_f16",
       {1, 16},
       {1, 16, 0},
       whole,
       {small, small},
       unheld},
      {"a block product larger than SRAM",
       "gemm_f16_init_small_rows",
       {},
       {},
       {0, 0xfffffffe},
       {{0, 0xfffffffe}, {0, 2}},
       unheld},
  };
  // The kernels are called directly through the table rather than through a schedule. find() is
  // dereferenced unchecked, so each name in the cases must be present in the standard table.
  const KernelTable kernels = standard_kernels();
  for (const auto& c : cases) {
    BoardSram sram(1);
    const KernelCall call{0, 0, c.operation, c.shape, c.arguments, c.output, c.inputs};
    // KernelMemory ties the kernel's reads and writes to this SRAM and this call's buffers.
    KernelMemory memory(sram, call);
    const auto ran = kernels.find(c.operation)->kernel(call, memory);
    ASSERT_FALSE(ran.has_value()) << c.name;
    EXPECT_EQ(ran.error().to_string(), std::string("tile 0, phase 0, ") + c.operation + ": " + c.message)
        << c.name;
    // Zero resident bytes after each refused call shows that no kernel wrote anything before
    // reporting its error.
    EXPECT_EQ(sram.resident_bytes(), 0u) << c.name;
  }
}

TEST(ModelRun, DefaultEncoderExchangesRunWithoutFabricFaults) {
  const auto graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph.has_value());
  const auto schedule = compile(*graph, CompilerOptions{});
  ASSERT_TRUE(schedule.has_value()) << schedule.error();
  const auto programs = schedule->lower_tile_programs(vrex());
  ASSERT_TRUE(programs.has_value()) << programs.error();
  // The SRAM is sized by the compiled schedule's tile count, so every tile the programs name
  // exists.
  BoardSram sram(schedule->tile_count);
  const auto report = run(sram, vrex(), *schedule, *programs);
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_GT(report->words_moved(), 0u);
  // No kernel was invoked, and matmul and softmax phases were recorded as skipped. Under the
  // default options, this run exercises the exchanges only.
  EXPECT_TRUE(report->invocations.empty());
  EXPECT_TRUE(report->skipped.contains("matmul"));
  EXPECT_TRUE(report->skipped.contains("softmax"));
  // The decoded epochs last what the lowering estimated, and move what it planned.
  const auto lowered = schedule->lower_exchanges(vrex());
  ASSERT_TRUE(lowered.has_value());
  ASSERT_EQ(lowered->size(), 2u);
  for (const LoweredExchangePhase& phase : *lowered) {
    EXPECT_EQ(report->phases[phase.phase].exchange_cycles, phase.cost.estimated_cycles);
    std::uint64_t delivered = 0;
    // Only epoch 0 of each phase is counted. Each group delivers its bytes as 4-byte words to
    // every destination, so 64 bytes sent to 3 tiles count 48 words.
    for (const LoweredExchangeGroup& group : phase.epochs.at(0).groups)
      delivered += std::uint64_t{group.bytes} / 4 * group.destination_tiles.size();
    EXPECT_EQ(report->phases[phase.phase].words_moved, delivered);
  }
}

TEST(ModelRun, ProgramsOutOfLockStepAreRefused) {
  const Schedule schedule = single_transfer();
  auto programs = schedule.lower_tile_programs(vrex());
  ASSERT_TRUE(programs.has_value());
  (*programs)[5].steps.push_back(LoweredTileStep::IdleCompute{OpId{1}, 1});
  BoardSram sram(16);
  // The schedule has one phase, but tile 5 now has a second step. The run refuses it before
  // executing, naming step 1, the first step past the schedule.
  const auto report = run(sram, vrex(), schedule, *programs);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().to_string(), "tile 5 step 1 is out of lock step with the schedule");
}

// ---------------------------------------------------------------------------------------------------------
// The blocked MLP

// The MLP on the host with the model's roundings: each layer's product stored in the accumulator's type,
// then the GeLU stored in the activation type.
HostMatrix host_mlp(HostMatrix activations, const std::vector<HostMatrix>& weights, BlockFormat format) {
  // Activations are taken by value and replaced layer by layer: each product is rounded to the
  // given format, passed through GeLU, then rounded again.
  for (const HostMatrix& weight : weights) {
    HostMatrix product = stored(host_product(activations, weight), format);
    for (float& value : product.values) value = gelu(value);
    activations = stored(product, format);
  }
  return activations;
}

TEST(ModelMlp, BlockedMlpMatchesTheHostMlp) {
  for (const GemmDataType type : {GemmDataType{GemmDataType::F32{}}, GemmDataType{GemmDataType::F16{}}}) {
    const BlockedMlpConfig config{.batch = 48,
                                  .width = 128,
                                  .layers = 3,
                                  .block_dimension = 64,
                                  .inner_block_dimension = 64,
                                  .row_block_dimension = 24,
                                  .tile_count = 4,
                                  .data_base = 0xA0000,
                                  .data_limit = 0xE8000,
                                  .data_type = type};
    const auto plan = plan_blocked_mlp(config);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    const auto programs = plan->schedule.lower_tile_programs(vrex());
    ASSERT_TRUE(programs.has_value()) << programs.error();
    const GemmFormats formats = gemm_formats(type);
    BoardSram sram(config.tile_count);
    const HostMatrix input = stored(deterministic_matrix(48, 128, 7), formats.left);
    ASSERT_TRUE(write_blocks(sram, plan->input, input, formats.left).has_value());
    std::vector<HostMatrix> weights;
    for (std::size_t layer = 0; layer < config.layers; ++layer) {
      HostMatrix weight = deterministic_matrix(128, 128, 8 + static_cast<std::uint32_t>(layer));
      // The weights are scaled before stored() rounds them, so the model and host_mlp both use the
      // same rounded, scaled weights.
      for (float& value : weight.values) value *= 0.25f;
      weights.push_back(stored(weight, formats.right));
      ASSERT_TRUE(write_blocks(sram, plan->weights[layer], weights.back(), formats.right).has_value());
    }
    const auto report = run(sram, vrex(), plan->schedule, *programs);
    ASSERT_TRUE(report.has_value()) << report.error();
    // The output is read in the left operand's format, the one the input was written in.
    const auto output = read_blocks(sram, plan->output, 48, 128, formats.left);
    ASSERT_TRUE(output.has_value()) << output.error();
    const HostMatrix expected = host_mlp(input, weights, formats.output);
    // F32 differs from the host only in summation order; F16 may in addition land one FP16 rounding step
    // apart per layer.
    const double bound =
        formats.output.element == ElementType::F32 ? 1e-5 : config.layers * std::ldexp(1.0, -10);
    EXPECT_LE(relative_error(*output, expected), bound) << type;
    // invocations is keyed by operation name, so this counts distinct operations the MLP ran, not
    // calls.
    EXPECT_EQ(report->invocations.size(), 4u);
  }
}

}  // namespace
