/*
 * Tests plan_blocked_gemm and the row-block tuning functions. plan_blocked_gemm splits a GEMM into
 * left, right and output blocks placed on tiles, and returns a Schedule of exchange and compute
 * phases along with its allocations. The tuning functions pick the row-block height. A small F16
 * plan is compared field by field, and plans are lowered with lower_for_vrex to check the
 * addresses each kernel resolves to. Further tests cover every rejection message, F32/F16 sizing,
 * FP8 weight expansion, evacuation chunking and the properties of tuning candidates. Most plans
 * are also passed to expect_sound.
 */
#include "yoru/compiler/gemm/gemm.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "plan_checks.hpp"

namespace yoru::compiler {
namespace {

using testing::BOARD_TILES;
using testing::expect_sound;
using testing::lower_for_vrex;
using testing::resolved_commands;
using testing::ResolvedCommand;
using testing::small_gemm_config;
using testing::storage_conflicts;
using testing::unresolved_operands;

// A size × size × size problem with 64-column blocks and the given inner block, row block, tile
// count and type. The data window runs from 0xA0000 to 0xE8000, and profile metadata is not
// retained.
BlockedGemmConfig square_config(std::uint16_t size, std::uint16_t inner_block, std::uint16_t row_block,
                                std::uint16_t tiles, GemmDataType type) {
  return {.rows = size,
          .inner_dimension = size,
          .columns = size,
          .block_dimension = 64,
          .inner_block_dimension = inner_block,
          .row_block_dimension = row_block,
          .tile_count = tiles,
          .data_base = 0xA0000,
          .data_limit = 0xE8000,
          .data_type = type,
          .retain_profile_metadata = false};
}

// Returns the compute phases in order, as pointers into the schedule; exchange phases are skipped.
std::vector<const Phase::Compute*> compute_phases(const Schedule& schedule) {
  std::vector<const Phase::Compute*> phases;
  for (const Phase& phase : schedule.phases)
    if (const auto* compute = std::get_if<Phase::Compute>(&phase.value)) phases.push_back(compute);
  return phases;
}

// An FP8-weight GEMM keeps 2-byte elements and uses the F16 kernels; only its weights are stored
// at 1 byte. In kernel_operation, the first argument picks init over accumulate and the second
// picks the small-row kernel, in the order the names array lists.
TEST(GemmDataType, FormatsAndKernelNames) {
  struct Case {
    GemmDataType type;
    std::uint32_t element_bytes;
    std::uint32_t weight_element_bytes;
    bool expands;
    std::int8_t scale;
    const char* names[4];  // (init, small), (init, large), (accumulate, small), (accumulate, large)
  };
  const Case cases[] = {
      {GemmDataType::F16{},
       2,
       2,
       false,
       0,
       {"gemm_f16_init_small_rows", "gemm_f16_init_large_rows", "gemm_f16_accumulate_small_rows",
        "gemm_f16_accumulate_large_rows"}},
      {GemmDataType::F16F8Weights{-7},
       2,
       1,
       true,
       -7,
       {"gemm_f16_init_small_rows", "gemm_f16_init_large_rows", "gemm_f16_accumulate_small_rows",
        "gemm_f16_accumulate_large_rows"}},
      {GemmDataType::F32{},
       4,
       4,
       false,
       0,
       {"gemm_f32_init_small_rows", "gemm_f32_init_large_rows", "gemm_f32_accumulate_small_rows",
        "gemm_f32_accumulate_large_rows"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(c.type.element_bytes(), c.element_bytes);
    EXPECT_EQ(c.type.weight_element_bytes(), c.weight_element_bytes);
    EXPECT_EQ(c.type.expands_weights(), c.expands);
    EXPECT_EQ(c.type.weight_scale(), c.scale);
    EXPECT_EQ(c.type.kernel_operation(true, true), c.names[0]);
    EXPECT_EQ(c.type.kernel_operation(true, false), c.names[1]);
    EXPECT_EQ(c.type.kernel_operation(false, true), c.names[2]);
    EXPECT_EQ(c.type.kernel_operation(false, false), c.names[3]);
  }
}

// The expected GEMM command of the worked example. On `tile` it computes output block (block_row,
// 0) into `accumulator` from left block `left` and right block 2, with shape 12 rows × inner block
// 32 × 64 columns. output_bytes is 12 × 64 × 2 = 1536.
KernelCommand worked_gemm(std::uint16_t tile, std::size_t accumulator, std::size_t left, int block_row) {
  const std::string row = std::to_string(block_row);
  return {tile,
          TensorId{accumulator},
          {TensorId{left}, TensorId{2}},
          {},
          {"gemm_f16_init_small_rows", {12, 32, 64}, 6, "blocked-gemm", 32},
          {{"label", "GEMM block (" + row + ", 0) inner block 0"},
           {"wave", "0"},
           {"output_block_row", row},
           {"output_block_column", "0"},
           {"inner_block", "0"},
           {"row_start", std::to_string(12 * block_row)},
           {"rows", "12"},
           {"output_bytes", "1536"},
           {"block_dimension", "64"},
           {"inner_block_dimension", "32"}}};
}

// The expected store of an evacuated chunk: the chunk's id is also the output, which resolves
// through a home alias to the output block. 192 is 1536 bytes in 8-byte units, and then 192 / 6 =
// 32 and 192 % 6 = 0, the pattern every copy's arguments follow.
KernelCommand worked_copy(std::uint16_t tile, std::size_t chunk, int block_row) {
  const std::string row = std::to_string(block_row);
  return {tile,
          TensorId{chunk},
          {TensorId{chunk}, TensorId{chunk}},
          {192, 32, 0},
          {"copy_u64", {192}, 6, "output-wave-0-rows-0..12", 8},
          {{"label", "store GEMM block (" + row + ", 0) rows 0..12"},
           {"wave", "0"},
           {"output_block_row", row},
           {"output_block_column", "0"},
           {"row_start", std::to_string(12 * block_row)},
           {"rows", "12"},
           {"bytes", "1536"}}};
}

// Ids run: left 0..1, right 2, output 3..4, accumulators 5..6, then evacuation chunks 9 and 11
// (see the chunk-id rule in the evacuation test). Output row block 0 is homed on tile 1 and row
// block 1 on tile 0, so each computed block crosses the exchange.
TEST(BlockedGemm, WorkedF16ExampleIsExact) {
  using Kind = AllocationKind;
  const auto plan = plan_blocked_gemm(small_gemm_config());
  ASSERT_TRUE(plan.has_value()) << plan.error();

  const std::vector<BlockPlacement> left{{TensorId{0}, 0, 0xA0000, 0, 0, 0, 12, 0, 32},
                                         {TensorId{1}, 1, 0xA0000, 1, 0, 12, 12, 0, 32}};
  const std::vector<BlockPlacement> right{{TensorId{2}, 0, 0xA0300, 0, 0, 0, 32, 0, 64}};
  const std::vector<BlockPlacement> output{{TensorId{3}, 1, 0xA0300, 0, 0, 0, 12, 0, 64},
                                           {TensorId{4}, 0, 0xA1300, 1, 0, 12, 12, 0, 64}};
  // Sizes are: left 12 × 32 × 2 = 768, right 32 × 64 × 2 = 4096, and output and accumulator 12 ×
  // 64 × 2 = 1536. Each chunk first sits at the sending tile's accumulator address in phase 2,
  // then is staged at 0x50000 on the receiving tile, then becomes a HomeAlias of the output block
  // for the copy in phase 3.
  const std::vector<Allocation> allocations{
      {TensorId{0}, 0, 0xA0000, 768, 0, LIVE_TO_END, Kind::Home{}},
      {TensorId{1}, 1, 0xA0000, 768, 0, LIVE_TO_END, Kind::Home{}},
      {TensorId{2}, 0, 0xA0300, 4096, 0, LIVE_TO_END, Kind::Home{}},
      {TensorId{3}, 1, 0xA0300, 1536, 0, LIVE_TO_END, Kind::Home{}},
      {TensorId{4}, 0, 0xA1300, 1536, 0, LIVE_TO_END, Kind::Home{}},
      {TensorId{5}, 0, 0x80000, 1536, 0, 3, Kind::Home{}},
      {TensorId{6}, 1, 0x80000, 1536, 0, 3, Kind::Home{}},
      {TensorId{2}, 1, 0x50300, 4096, 0, 1, Kind::ExchangeStaging{0}},
      {TensorId{9}, 0, 0x80000, 1536, 2, 2, Kind::Home{}},
      {TensorId{9}, 1, 0x50000, 1536, 2, 3, Kind::ExchangeStaging{2}},
      {TensorId{9}, 1, 0xA0300, 1536, 3, 4, Kind::HomeAlias{TensorId{3}}},
      {TensorId{11}, 1, 0x80000, 1536, 2, 2, Kind::Home{}},
      {TensorId{11}, 0, 0x50000, 1536, 2, 3, Kind::ExchangeStaging{2}},
      {TensorId{11}, 0, 0xA1300, 1536, 3, 4, Kind::HomeAlias{TensorId{4}}},
  };
  // The right block goes to tile 1, both tiles run their GEMM, each sends its result to the owning
  // tile, and each copies the received chunk into that block's home.
  const std::vector<Phase> phases{
      Phase::Exchange{{{0, 1, TensorId{2}, 4096}}},
      Phase::Compute{OpId{1}, {worked_gemm(0, 5, 0, 0), worked_gemm(1, 6, 1, 1)}},
      Phase::Exchange{{{0, 1, TensorId{9}, 1536}, {1, 0, TensorId{11}, 1536}}},
      Phase::Compute{OpId{3}, {worked_copy(1, 9, 0), worked_copy(0, 11, 1)}},
  };
  const BlockedGemmPlan expected{{{}, phases, allocations, 2, {}}, left, right, output};
  EXPECT_EQ(*plan, expected);
  EXPECT_EQ(plan_blocked_gemm(small_gemm_config()), plan) << "planning is deterministic";
  expect_sound(plan->schedule);
}

// Lowered, each kernel reads an operand from its live staged copy, else from its home.
TEST(BlockedGemm, WorkedF16ExampleLowersToTheAddressesItPlanned) {
  const auto plan = plan_blocked_gemm(small_gemm_config());
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const auto programs = lower_for_vrex(plan->schedule);
  ASSERT_TRUE(programs.has_value()) << programs.error();
  ASSERT_EQ(programs->size(), 2u);
  // Tile 0 holds the right block, tile 1 multiplies by the copy received at 0x50300; each stores the
  // other tile's block from its receive buffer.
  EXPECT_EQ(resolved_commands((*programs)[0]),
            (std::vector<ResolvedCommand>{{1, "gemm_f16_init_small_rows", 0x80000, {0xA0000, 0xA0300}},
                                          {3, "copy_u64", 0xA1300, {0x50000, 0x50000}}}));
  EXPECT_EQ(resolved_commands((*programs)[1]),
            (std::vector<ResolvedCommand>{{1, "gemm_f16_init_small_rows", 0x80000, {0xA0000, 0x50300}},
                                          {3, "copy_u64", 0xA0300, {0x50000, 0x50000}}}));
  // One step per phase, exchange phases included.
  for (const LoweredTileProgram& program : *programs) EXPECT_EQ(program.steps.size(), 4u);
}

// On one tile every block is computed where it lives: nothing crosses the exchange, and one copy stores
// the whole block from its accumulator, which stays live until that copy has read it.
TEST(BlockedGemm, OneTileStoresEachBlockStraightFromItsAccumulator) {
  for (const GemmDataType type :
       {GemmDataType{GemmDataType::F32{}}, GemmDataType{GemmDataType::F16F8Weights{0}}}) {
    SCOPED_TRACE(type);
    // Two waves of one 128-row block; shipped, an F32 block of 128 rows would need two chunks.
    const BlockedGemmConfig config{.rows = 256,
                                   .inner_dimension = 64,
                                   .columns = 64,
                                   .block_dimension = 64,
                                   .inner_block_dimension = 32,
                                   .row_block_dimension = 128,
                                   .tile_count = 1,
                                   .data_base = 0xA0000,
                                   .data_limit = 0xE8000,
                                   .data_type = type,
                                   .retain_profile_metadata = true};
    const auto plan = plan_blocked_gemm(config);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    expect_sound(plan->schedule);
    const std::vector<Phase>& phases = plan->schedule.phases;
    for (const Phase& phase : phases) {
      if (const auto* exchange = std::get_if<Phase::Exchange>(&phase.value)) {
        EXPECT_TRUE(exchange->transfers.empty());
      }
    }

    // The phases split evenly into two waves, and each wave ends with its copy. The GEMM that
    // fills the accumulator sits two phases before the copy, with the evacuation exchange in
    // between.
    const std::size_t phases_per_wave = phases.size() / 2;
    // The whole block in 8-byte units. F32 gives 128 × 64 × 4 / 8 = 4096, so the arguments are
    // {4096, 682, 4}. The 2-byte element of the F8-weight type gives 2048.
    const std::uint32_t units = 128 * 64 * type.element_bytes() / 8;
    std::vector<ResolvedCommand> copies;
    for (std::size_t w = 0; w < 2; ++w) {
      const std::size_t copy_phase = (w + 1) * phases_per_wave - 1;
      const auto& copy = std::get<Phase::Compute>(phases.at(copy_phase).value);
      const TensorId accumulator =
          std::get<Phase::Compute>(phases.at(copy_phase - 2).value).commands.at(0).output;
      ASSERT_EQ(copy.commands.size(), 1u);
      EXPECT_EQ(copy.commands[0].output, plan->output[w].tensor);
      EXPECT_EQ(copy.commands[0].inputs, (std::vector<TensorId>{accumulator, accumulator}));
      EXPECT_EQ(copy.commands[0].arguments, (std::vector<std::uint32_t>{units, units / 6, units % 6}));
      EXPECT_EQ(copy.commands[0].specialization.role, "output-wave-" + std::to_string(w) + "-rows-0..128");
      const auto home = std::ranges::find(plan->schedule.allocations, accumulator, &Allocation::tensor);
      ASSERT_NE(home, plan->schedule.allocations.end());
      EXPECT_LT(copy_phase, home->live_until) << "the accumulator is read by the copy";
      // Once lowered, the copy reads the accumulator in place at 0x80000 and writes straight to
      // the output home.
      copies.push_back({copy_phase, "copy_u64", plan->output[w].address, {0x80000, 0x80000}});
    }

    const auto programs = lower_for_vrex(plan->schedule);
    ASSERT_TRUE(programs.has_value()) << programs.error();
    ASSERT_EQ(programs->size(), 1u);
    std::vector<ResolvedCommand> lowered_copies = resolved_commands(programs->front());
    // Only copies are compared; GEMM and expansion steps are dropped.
    std::erase_if(lowered_copies, [](const ResolvedCommand& c) { return c.operation != "copy_u64"; });
    EXPECT_EQ(lowered_copies, copies);
  }
}

TEST(BlockedGemm, ShapesAndMetadataOnlyWhenRetained) {
  BlockedGemmConfig config = small_gemm_config();
  config.retain_profile_metadata = false;
  const auto plan = plan_blocked_gemm(config);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  for (const Phase::Compute* phase : compute_phases(plan->schedule)) {
    for (const KernelCommand& command : phase->commands) {
      // Without retained metadata, shapes are empty too, and the copy's role loses its wave and
      // row range.
      EXPECT_TRUE(command.specialization.shape.empty());
      EXPECT_TRUE(command.metadata.empty());
      if (command.specialization.operation == "copy_u64") {
        EXPECT_EQ(command.specialization.role, "gemm-output");
      }
    }
  }
  // Everything else is the same plan.
  const auto with_metadata = plan_blocked_gemm(small_gemm_config());
  ASSERT_TRUE(with_metadata.has_value());
  EXPECT_EQ(plan->schedule.allocations, with_metadata->schedule.allocations);
  EXPECT_EQ(plan->output, with_metadata->output);
}

TEST(BlockedGemm, RejectsWithTheFailureMessages) {
  const std::string shape16 =
      "invalid graph: blocked GEMM requires a supported column block and inner blocks divisible by 16";
  const std::string memory_map =
      "SRAM allocation failed: GEMM operands do not fit their required YORU21 memory elements";
  struct Case {
    const char* name;
    BlockedGemmConfig config;
    std::string message;
  };
  // Copies the small worked config and applies one edit, so each case differs in a single field
  // from a plan that succeeds.
  const auto with = [](auto edit) {
    BlockedGemmConfig config = small_gemm_config();
    edit(config);
    return config;
  };
  // Worked sizes for the cases without their own comment: a window ending at 0xA0400 holds 1024
  // bytes, less than a 768-byte left block plus a 4096-byte right block. A base of 0x7FF00 runs
  // into the accumulators at 0x80000. The 65-row F8 case needs 65 × 128 × 2 = 16640 accumulator
  // bytes plus 64 × 128 × 2 = 16384 expanded weight bytes, which is 33024, more than
  // 0x80000..0x88000 holds.
  const Case cases[] = {
      {"F32 with 128-column blocks", with([](auto& c) {
         // F16 accepts 128-column blocks, as the evacuation test shows, but F32 does not. Its
         // message names 8 where F16's names 16.
         c.data_type = GemmDataType::F32{};
         c.block_dimension = 128;
         c.columns = 128;
       }),
       "invalid graph: blocked GEMM requires a supported column block and inner blocks divisible by 8"},
      {"F16 inner block of 24", with([](auto& c) {
         // 24 isn't a multiple of 16. The inner dimension is raised to 48 so that only the block
         // size is at fault.
         c.inner_block_dimension = 24;
         c.inner_dimension = 48;
       }),
       shape16},
      {"96-column block", with([](auto& c) { c.block_dimension = 96; }), shape16},
      {"no rows", with([](auto& c) { c.rows = 0; }), shape16},
      {"columns off the block grid", with([](auto& c) { c.columns = 96; }), shape16},
      {"inner dimension off the inner grid", with([](auto& c) { c.inner_dimension = 48; }), shape16},
      {"inner block of 0", with([](auto& c) { c.inner_block_dimension = 0; }), shape16},
      {"empty data window", with([](auto& c) { c.data_limit = c.data_base; }), shape16},
      {"11-row shards", with([](auto& c) {
         // 22 rows in 16-row blocks make two shards of 11 rows, under the 12-row minimum.
         c.rows = 22;
         c.row_block_dimension = 16;
       }),
       "invalid graph: blocked GEMM requires at least 12 rows in every balanced row shard"},
      {"row block 0", with([](auto& c) { c.row_block_dimension = 0; }),
       "invalid graph: blocked GEMM requires a non-zero row block and tile count"},
      {"no tiles", with([](auto& c) { c.tile_count = 0; }),
       "invalid graph: blocked GEMM requires a non-zero row block and tile count"},
      {"right block over one transfer", with([](auto& c) {
         // A single 256 × 64 F16 right block is 32768 bytes, more than one transfer carries.
         c.inner_dimension = 256;
         c.inner_block_dimension = 256;
       }),
       "invalid graph: 32768-byte GEMM blocks exceed one exchange transfer"},
      {"per-tile data end past 32 bits", with([](auto& c) {
         // With the base at 0xFFFFFF00, the end of the per-tile data cannot be represented in 32
         // bits.
         c.data_base = 0xFFFFFF00;
         c.data_limit = 0xFFFFFFFF;
       }),
       "SRAM allocation failed: GEMM per-tile data address overflow"},
      {"data cursor past 32 bits",
       [] {
         // On one tile this F32 problem needs 0x30000 bytes of resident data, which runs the
         // cursor past 0xFFFFFFFF when it starts at 0xFFFF0000.
         BlockedGemmConfig c = square_config(128, 32, 64, 1, GemmDataType::F32{});
         c.data_base = 0xFFFF0000;
         c.data_limit = 0xFFFFFFFF;
         return c;
       }(),
       "SRAM allocation failed: GEMM data address overflow"},
      {"unaligned data base", with([](auto& c) { c.data_base = 0xA0010; }), memory_map},
      {"data window too small for one block pair", with([](auto& c) { c.data_limit = 0xA0400; }), memory_map},
      {"data window reaching the accumulator", with([](auto& c) { c.data_base = 0x7FF00; }), memory_map},
      {"expanded weights past the interleaved element",
       {.rows = 65,
        .inner_dimension = 64,
        .columns = 128,
        .block_dimension = 128,
        .inner_block_dimension = 64,
        .row_block_dimension = 65,
        .tile_count = 2,
        .data_base = 0xA0000,
        .data_limit = 0xE8000,
        .data_type = GemmDataType::F16F8Weights{0}},
       memory_map},
      {"resident data past the window",
       [] {
         // Resident data totals 8 left and 8 right blocks of 8192 bytes plus 4 output blocks of
         // 16384 bytes, 196608 bytes in all. Tile 0's 0x18000 bytes, half of that, end at 0xb8000.
         BlockedGemmConfig c = square_config(128, 32, 64, 2, GemmDataType::F32{});
         c.data_limit = 0xA8000;
         return c;
       }(),
       "SRAM allocation failed: GEMM resident data exhausts tile 0: 0xb8000 exceeds 0xa8000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = plan_blocked_gemm(c.config);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().to_string(), c.message);
  }
}

// Home data is packed past the one block pair the memory-map check measures; it must still stay clear of
// the receive buffers at 0x50000 and the accumulators at 0x80000, or received data would overwrite it.
TEST(BlockedGemm, RejectsHomeDataRunningIntoBuffers) {
  // This F32 problem packs 0x30000 bytes of home data onto one tile. From 0x40000 it ends at
  // 0x70000, over the receive buffers; from 0x70000 it ends at 0xA0000, over the accumulators.
  for (const std::uint32_t data_base : {0x40000u, 0x70000u}) {
    BlockedGemmConfig config = square_config(128, 32, 64, 1, GemmDataType::F32{});
    config.data_base = data_base;
    const auto plan = plan_blocked_gemm(config);
    ASSERT_FALSE(plan.has_value()) << std::hex << data_base;
    EXPECT_EQ(plan.error().to_string(),
              "SRAM allocation failed: GEMM operands do not fit their required YORU21 memory elements");
  }
}

TEST(BlockedGemm, F32BoardProblemAlternatesExchangeAndCompute) {
  BlockedGemmConfig config = square_config(128, 32, 64, BOARD_TILES, GemmDataType::F32{});
  config.retain_profile_metadata = true;
  const auto plan = plan_blocked_gemm(config);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // Two row blocks × four inner blocks of 32 give 8 left blocks. Four inner × two column blocks
  // give 8 right blocks. The 2 × 2 output blocks each get a tile of their own.
  EXPECT_EQ(plan->left.size(), 8u);
  EXPECT_EQ(plan->right.size(), 8u);
  ASSERT_EQ(plan->output.size(), 4u);
  std::set<std::uint16_t> output_tiles;
  for (const BlockPlacement& block : plan->output) {
    EXPECT_GE(block.address, 0xA0000u);
    EXPECT_LT(block.address, 0xE8000u);
    output_tiles.insert(block.tile);
  }
  EXPECT_EQ(output_tiles.size(), 4u);

  const std::vector<Phase>& phases = plan->schedule.phases;
  ASSERT_EQ(phases.size(), 10u);
  for (std::size_t p = 0; p < phases.size(); ++p)
    EXPECT_EQ(std::holds_alternative<Phase::Exchange>(phases[p].value), p % 2 == 0) << "phase " << p;
  for (const Phase& phase : phases) {
    if (const auto* exchange = std::get_if<Phase::Exchange>(&phase.value)) {
      // No transfer may carry more than 16592 bytes.
      for (const Transfer& transfer : exchange->transfers) EXPECT_LE(transfer.bytes, 16592u);
    }
  }
  for (const Phase::Compute* phase : compute_phases(plan->schedule)) {
    for (const KernelCommand& command : phase->commands) {
      const std::string& operation = command.specialization.operation;
      EXPECT_EQ(command.inputs.size(), 2u);
      if (operation == "copy_u64") {
        const auto units = static_cast<std::uint32_t>(command.specialization.shape.at(0));
        // With metadata retained, the shape keeps the copy's unit count, which its arguments must
        // repeat and split by 6.
        EXPECT_EQ(command.arguments, (std::vector<std::uint32_t>{units, units / 6, units % 6}));
      } else {
        EXPECT_TRUE(operation.starts_with("gemm_f32_")) << operation;
        // GEMM kernels take no arguments.
        EXPECT_TRUE(command.arguments.empty());
      }
      for (const char* key : {"label", "wave", "output_block_row", "output_block_column"})
        EXPECT_TRUE(command.metadata.contains(key)) << key;
    }
  }
  const auto* copies = std::get_if<Phase::Compute>(&phases.back().value);
  ASSERT_NE(copies, nullptr);
  EXPECT_EQ(copies->commands.front().specialization.operation, "copy_u64");
  expect_sound(plan->schedule);
}

TEST(BlockedGemm, TunedSquareProblemsCoverEveryRow) {
  for (const std::uint16_t size : {64, 128, 256, 1024, 1920, 2048, 2304, 4096}) {
    SCOPED_TRACE(size);
    const std::optional<std::uint16_t> row_block = choose_gemm_row_block(size, 32, size, 64, BOARD_TILES);
    ASSERT_TRUE(row_block.has_value());
    const auto plan =
        plan_blocked_gemm(square_config(size, 32, *row_block, BOARD_TILES, GemmDataType::F32{}));
    ASSERT_TRUE(plan.has_value()) << plan.error();

    // Walking column 0's blocks in order, each block must start where the previous one ended, the
    // blocks must cover every row, and their heights may differ by at most one.
    std::uint32_t next_row = 0;
    std::uint16_t fewest = size, most = 0;
    for (const BlockPlacement& block : plan->output) {
      if (block.block_column != 0) continue;
      EXPECT_EQ(block.row_start, next_row);
      next_row = block.row_start + block.rows;
      fewest = std::min(fewest, block.rows);
      most = std::max(most, block.rows);
    }
    EXPECT_EQ(next_row, size);
    EXPECT_LE(most - fewest, 1);
    for (const Phase::Compute* phase : compute_phases(plan->schedule)) {
      std::map<std::uint16_t, int> per_tile;
      // No tile runs more than two kernels in a single compute phase.
      for (const KernelCommand& command : phase->commands) EXPECT_LE(++per_tile[command.tile], 2);
    }
    expect_sound(plan->schedule);
  }
}

TEST(BlockedGemm, F16HalvesEveryF32Size) {
  const auto f32 = plan_blocked_gemm(square_config(128, 64, 64, 16, GemmDataType::F32{}));
  const auto f16 = plan_blocked_gemm(square_config(128, 64, 64, 16, GemmDataType::F16{}));
  ASSERT_TRUE(f32.has_value()) << f32.error();
  ASSERT_TRUE(f16.has_value()) << f16.error();
  const std::vector<Allocation>& wide = f32->schedule.allocations;
  const std::vector<Allocation>& narrow = f16->schedule.allocations;
  // The allocations match in order, tensor and tile, with each F16 size half of the F32 one.
  ASSERT_EQ(wide.size(), narrow.size());
  for (std::size_t n = 0; n < wide.size(); ++n) {
    EXPECT_EQ(narrow[n].tensor, wide[n].tensor);
    EXPECT_EQ(narrow[n].tile, wide[n].tile);
    EXPECT_EQ(2 * narrow[n].size, wide[n].size);
  }
  for (const Phase::Compute* phase : compute_phases(f16->schedule))
    for (const KernelCommand& command : phase->commands)
      EXPECT_TRUE(command.specialization.operation.starts_with("gemm_f16_") ||
                  command.specialization.operation == "copy_u64");
  expect_sound(f16->schedule);
}

TEST(BlockedGemm, F8WeightsAreExpandedOnTheComputingTile) {
  BlockedGemmConfig config{.rows = 320,
                           .inner_dimension = 64,
                           .columns = 64,
                           .block_dimension = 64,
                           .inner_block_dimension = 64,
                           .row_block_dimension = 64,
                           .tile_count = 4,
                           .data_base = 0xA0000,
                           .data_limit = 0xE8000,
                           .data_type = GemmDataType::F16F8Weights{-7},
                           .retain_profile_metadata = true};
  const auto plan = plan_blocked_gemm(config);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // 320 rows in 64-row blocks make 5 output blocks, more than the 4 tiles can take at once, so
  // there are two waves.
  EXPECT_EQ(plan->output.size(), 5u);
  EXPECT_EQ(plan->schedule.phases.size(), 10u);  // 2 waves of exchange, expansion, GEMM, evacuation, copy
  ASSERT_EQ(plan->right.size(), 1u);
  const TensorId weights = plan->right.front().tensor;
  for (const Allocation& a : plan->schedule.allocations) {
    if (a.tensor == weights && std::holds_alternative<AllocationKind::Home>(a.kind.value)) {
      // The resident right block keeps its 1-byte weights: 64 × 64 = 4096 bytes.
      EXPECT_EQ(a.size, 4096u);
    }
  }

  std::set<TensorId> expanded;
  for (std::size_t p = 0; p < plan->schedule.phases.size(); ++p) {
    const auto* compute = std::get_if<Phase::Compute>(&plan->schedule.phases[p].value);
    if (compute == nullptr || compute->commands.front().specialization.operation != "expand_f8_f143_to_f16")
      continue;
    for (const KernelCommand& command : compute->commands) {
      EXPECT_EQ(command.inputs, (std::vector<TensorId>{weights, weights}));
      EXPECT_EQ(command.arguments, (std::vector<std::uint32_t>{4096, 249}));  // -7 read as a byte
      EXPECT_EQ(command.specialization.role, "weight-expansion");
      EXPECT_EQ(command.specialization.alignment, 4u);
      // Expanded to 2-byte elements, the 4096 weights take 8192 bytes.
      EXPECT_EQ(command.metadata.at("bytes"), "8192");
      expanded.insert(command.output);
    }
    // The GEMM of the next phase multiplies by the expanded copy made on its own tile.
    const auto& gemm = std::get<Phase::Compute>(plan->schedule.phases.at(p + 1).value);
    // Expansion n and GEMM n must run on the same tile and appear in matching order.
    for (std::size_t n = 0; n < gemm.commands.size(); ++n) {
      EXPECT_EQ(gemm.commands[n].inputs.at(1), compute->commands[n].output);
      EXPECT_EQ(gemm.commands[n].tile, compute->commands[n].tile);
    }
  }
  // There is one expanded copy per output block, each 8192 bytes and inside 0x80000..0x88000,
  // beside the accumulator.
  EXPECT_EQ(expanded.size(), 5u);
  for (const Allocation& a : plan->schedule.allocations) {
    if (!expanded.contains(a.tensor)) continue;
    EXPECT_EQ(a.size, 8192u);
    EXPECT_GE(a.address, 0x80000u);
    EXPECT_LE(a.address + a.size, 0x88000u);
  }
  expect_sound(plan->schedule);

  // The worked scale 0 gives the expansion argument 0 and changes nothing else.
  BlockedGemmConfig unscaled_config = config;
  unscaled_config.data_type = GemmDataType::F16F8Weights{0};
  auto unscaled = plan_blocked_gemm(unscaled_config);
  ASSERT_TRUE(unscaled.has_value()) << unscaled.error();
  std::size_t expansions = 0;
  for (Phase& phase : unscaled->schedule.phases) {
    auto* compute = std::get_if<Phase::Compute>(&phase.value);
    if (compute == nullptr) continue;
    for (KernelCommand& command : compute->commands) {
      if (command.specialization.operation != "expand_f8_f143_to_f16") continue;
      ++expansions;
      EXPECT_EQ(command.arguments, (std::vector<std::uint32_t>{4096, 0}));
      // Setting argument 1 to the scaled plan's 249 must then reproduce that plan exactly.
      command.arguments[1] = 249;
    }
  }
  EXPECT_EQ(expansions, 5u);
  EXPECT_EQ(unscaled->schedule, plan->schedule);

  // With two inner and two column blocks the left operands come from other tiles as well, and their
  // copies must outlive the expansion phase.
  config.inner_dimension = config.columns = 128;
  const auto wider = plan_blocked_gemm(config);
  ASSERT_TRUE(wider.has_value()) << wider.error();
  expect_sound(wider->schedule);

  // Lowered, every expansion writes behind the accumulator and every GEMM reads its weights there.
  for (const BlockedGemmPlan* lowered : {&*plan, &*wider}) {
    const auto programs = lower_for_vrex(lowered->schedule);
    ASSERT_TRUE(programs.has_value()) << programs.error();
    for (const LoweredTileProgram& program : *programs) {
      for (const ResolvedCommand& command : resolved_commands(program)) {
        if (command.operation == "expand_f8_f143_to_f16") {
          // The accumulator is 64 × 64 × 2 = 8192 = 0x2000 bytes at 0x80000, so the expanded
          // weights start at 0x82000.
          EXPECT_EQ(command.output_address, 0x82000u) << command;
        }
        if (command.operation.starts_with("gemm_")) {
          EXPECT_EQ(command.input_addresses.at(1), 0x82000u) << command;
        }
      }
    }
  }
}

TEST(BlockedGemm, BalancesRowBlocks) {
  BlockedGemmConfig config = square_config(128, 32, 64, 4, GemmDataType::F32{});
  config.rows = 100;
  const auto plan = plan_blocked_gemm(config);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  std::vector<std::pair<std::uint16_t, std::uint16_t>> row_blocks;
  for (const BlockPlacement& block : plan->output)
    if (block.block_column == 0) row_blocks.emplace_back(block.row_start, block.rows);
  // 100 rows with a 64-row target need two shards, which balance to 50 rows each rather than 64
  // and 36.
  EXPECT_EQ(row_blocks, (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{0, 50}, {50, 50}}));
}

// An output block leaves its tile in at most two evacuation chunks, numbered with the two ids reserved
// for it. The accumulator has to fit the 32 KiB interleaved element, which two chunks always cover, so the
// tallest block that plans needs exactly two chunks and a block needing a third is rejected.
TEST(BlockedGemm, EvacuationNeverNeedsMoreThanTwoChunksPerBlock) {
  struct Case {
    GemmDataType type;
    std::uint16_t block_dimension;
    std::uint16_t tallest_rows;
    std::uint32_t first_chunk_rows;
  };
  // first_chunk_rows is the most whole rows that fit in 16592 bytes. For F16 at 64 columns that is
  // 129 × 128 = 16512 bytes (130 rows would be 16640). For 256-byte rows it is 64 × 256 = 16384.
  // Every tallest block is then 32768 bytes.
  const Case cases[] = {{GemmDataType::F16{}, 64, 256, 129},
                        {GemmDataType::F16{}, 128, 128, 64},
                        {GemmDataType::F32{}, 64, 128, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    BlockedGemmConfig config{.rows = c.tallest_rows,
                             .inner_dimension = 16,
                             .columns = static_cast<std::uint16_t>(2 * c.block_dimension),
                             .block_dimension = c.block_dimension,
                             .inner_block_dimension = 16,
                             .row_block_dimension = c.tallest_rows,
                             .tile_count = 2,
                             .data_base = 0xA0000,
                             .data_limit = 0xE8000,
                             .data_type = c.type};
    const auto plan = plan_blocked_gemm(config);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    // Chunk ids start at left + right + 3 × the output count, here 1 + 2 + 3 × 2 = 9, and run on
    // consecutively, two per block.
    const std::size_t evacuation_base = plan->left.size() + plan->right.size() + 3 * plan->output.size();
    // Phase 2 is the evacuation exchange, which follows the first exchange and the GEMM.
    const auto& evacuation = std::get<Phase::Exchange>(plan->schedule.phases.at(2).value);
    const std::uint32_t row_bytes = c.block_dimension * c.type.element_bytes();
    ASSERT_EQ(evacuation.transfers.size(), 4u);
    for (std::size_t n = 0; n < 4; ++n) {
      EXPECT_EQ(evacuation.transfers[n].tensor, TensorId{evacuation_base + n});
      EXPECT_LE(evacuation.transfers[n].bytes, 16592u);
      // Even-numbered transfers carry a block's first chunk, and odd-numbered ones carry its
      // remainder.
      const std::uint32_t rows = n % 2 == 0 ? c.first_chunk_rows : c.tallest_rows - c.first_chunk_rows;
      EXPECT_EQ(evacuation.transfers[n].bytes, rows * row_bytes);
    }
    expect_sound(plan->schedule);

    // One row past two first chunks. For F16 at 64 columns this gives 259 × 128 = 33152 bytes,
    // over 32768, so the plan is rejected.
    config.rows = config.row_block_dimension = static_cast<std::uint16_t>(2 * c.first_chunk_rows + 1);
    const auto taller = plan_blocked_gemm(config);
    ASSERT_FALSE(taller.has_value());
    EXPECT_EQ(taller.error().to_string(),
              "SRAM allocation failed: GEMM operands do not fit their required YORU21 memory elements");
  }
}

TEST(GemmRowBlockTuning, WorkedChoices) {
  const std::map<std::uint16_t, std::uint16_t> chosen{
      {64, 13}, {1920, 40}, {2048, 45}, {2304, 58}, {4096, 90}};
  for (const auto& [size, row_block] : chosen)
    EXPECT_EQ(choose_gemm_row_block(size, 32, size, 64, BOARD_TILES), row_block) << size;
  // Each candidate is the balanced height for one shard count: 64 rows in 5, 4, 3, 2 and 1 shards
  // give 13, 16, 22, 32 and 64.
  EXPECT_EQ(gemm_row_block_candidates(64, 32, 64, 64, BOARD_TILES),
            (std::vector<std::uint16_t>{13, 16, 22, 32, 64}));
  // For 300 rows, 25 shards give 12 and 3 shards give 100. Two shards would give 150, above the
  // 128-row limit that the candidates test asserts.
  EXPECT_EQ(gemm_row_block_candidates(300, 32, 64, 64, BOARD_TILES),
            (std::vector<std::uint16_t>{12, 13, 14, 15, 16, 17, 18, 19, 20, 22, 24,
                                        25, 28, 30, 34, 38, 43, 50, 60, 75, 100}));
  // The MLP's layers: 512 rows of 2048-wide activations with 64-row inner blocks.
  EXPECT_EQ(choose_gemm_row_block(512, 64, 2048, 64, BOARD_TILES), 13);
}

// Row blocks and waves of a blocking of `rows` x `columns` with `target`-row blocks on `tiles` tiles.
std::pair<std::uint64_t, std::uint64_t> rows_and_waves(std::uint32_t rows, std::uint32_t columns,
                                                       std::uint16_t target, std::uint32_t tiles) {
  // For example, 2304 rows at target 58 give 40 shards with the tallest at ceil(2304 / 40) = 58.
  // Blocks are shards × 64-column blocks, and waves are those blocks spread over the tiles,
  // rounded up.
  const std::uint32_t shards = (rows + target - 1) / target;
  const std::uint64_t tallest = (rows + shards - 1) / shards;
  const std::uint64_t blocks = std::uint64_t{shards} * (columns / 64);
  return {tallest, (blocks + tiles - 1) / tiles};
}

// Every wave adds phases, tile program steps and exchange words to the lowering, so a blocking that needs
// more waves for about the same rows per tile multiplies them for nothing: the tuning takes fewer waves
// unless they cost more rows than a right block takes to receive.
TEST(GemmRowBlockTuning, FewerWavesWinAtAboutTheSameRows) {
  // 2304 x 2304 in F32: one wave of 58-row blocks, not three of 19-row blocks (57 rows per tile, three
  // times the phases).
  EXPECT_EQ(rows_and_waves(2304, 2304, *choose_gemm_row_block(2304, 32, 2304, 64, BOARD_TILES), BOARD_TILES),
            (std::pair<std::uint64_t, std::uint64_t>{58, 1}));
  // 4096 x 8192 x 8192 with FP8 weights took 21 waves of 17-row blocks (357 rows per tile) where 2 waves of
  // 179 rows (358) do; its lowering outgrew the machine.
  const auto f8 = choose_gemm_row_block_for(4096, 32, 8192, 64, BOARD_TILES, GemmDataType::F16F8Weights{});
  ASSERT_TRUE(f8.has_value());
  EXPECT_EQ(rows_and_waves(4096, 8192, *f8, BOARD_TILES).second, 2u) << *f8;
  // Across sizes and tile counts, no candidate with fewer waves costs at most as many rows per tile.
  for (const std::uint16_t rows : {64, 300, 1000, 2048, 2304, 4096})
    for (const std::uint16_t columns : {64, 512, 2304, 8192})
      for (const std::uint16_t tiles : {std::uint16_t{64}, std::uint16_t{500}, BOARD_TILES}) {
        SCOPED_TRACE(::testing::Message() << rows << " x " << columns << " on " << tiles);
        const auto chosen = choose_gemm_row_block_for(rows, 32, columns, 64, tiles, GemmDataType::F16{});
        ASSERT_TRUE(chosen.has_value());
        const auto [tallest, waves] = rows_and_waves(rows, columns, *chosen, tiles);
        for (const std::uint16_t other :
             gemm_row_block_candidates_for(rows, 32, columns, 64, tiles, GemmDataType::F16{})) {
          const auto [other_tallest, other_waves] = rows_and_waves(rows, columns, other, tiles);
          // waves × tallest stands for the rows each tile computes. A candidate with fewer waves
          // and no more rows per tile would beat the tuning's choice.
          EXPECT_FALSE(other_waves < waves && other_waves * other_tallest <= waves * tallest) << other;
        }
      }
}

TEST(GemmRowBlockTuning, CandidatesGiveDistinctFeasibleBlockings) {
  for (const std::uint16_t size : {64, 128, 256, 1024, 1920, 2048, 2304, 4096}) {
    SCOPED_TRACE(size);
    const std::vector<std::uint16_t> candidates = gemm_row_block_candidates(size, 32, size, 64, BOARD_TILES);
    ASSERT_FALSE(candidates.empty());
    EXPECT_TRUE(std::ranges::is_sorted(candidates, std::ranges::less_equal{}) &&
                std::ranges::adjacent_find(candidates) == candidates.end());
    std::set<std::uint32_t> row_block_counts;
    for (const std::uint16_t target : candidates) {
      const std::uint32_t shards = (size + target - 1) / target;
      // Every shard keeps at least 12 rows; floor division gives the shortest shard.
      EXPECT_GE(size / shards, 12u);
      EXPECT_LE(target, 128) << "an F32 output block must fit the exchange window";
      row_block_counts.insert(shards);
    }
    // Distinct shard counts mean no two candidates give the same blocking.
    EXPECT_EQ(row_block_counts.size(), candidates.size());
    EXPECT_TRUE(std::ranges::find(candidates, *choose_gemm_row_block(size, 32, size, 64, BOARD_TILES)) !=
                candidates.end());
  }
}

TEST(GemmRowBlockTuning, DegenerateProblems) {
  // 65 columns isn't a multiple of the 64-column block.
  EXPECT_EQ(choose_gemm_row_block(65, 32, 65, 64, BOARD_TILES), std::nullopt) << "columns off the block grid";
  EXPECT_EQ(choose_gemm_row_block(64, 32, 64, 0, BOARD_TILES), std::nullopt);
  EXPECT_TRUE(gemm_row_block_candidates(64, 32, 64, 64, 0).empty());
  EXPECT_TRUE(gemm_row_block_candidates(64, 0, 64, 64, BOARD_TILES).empty());
  // From 12 to 23 rows, two shards would drop below 12 rows, so the only candidate is a single
  // shard of all the rows.
  for (std::uint16_t rows = 12; rows < 24; ++rows)
    EXPECT_EQ(gemm_row_block_candidates(rows, 32, 64, 64, BOARD_TILES), std::vector<std::uint16_t>{rows});
  // Below 12 rows no blocking exists, so there are no candidates and no choice.
  for (std::uint16_t rows = 0; rows < 12; ++rows) {
    EXPECT_TRUE(gemm_row_block_candidates(rows, 32, 64, 64, BOARD_TILES).empty()) << rows;
    EXPECT_EQ(choose_gemm_row_block(rows, 32, 64, 64, BOARD_TILES), std::nullopt) << rows;
  }
  // 16-bit data halves the element size, so taller blocks fit one transfer and the window.
  EXPECT_EQ(gemm_row_block_candidates_for(4096, 32, 64, 64, BOARD_TILES, GemmDataType::F16{}).back(), 256);
}

}  // namespace
}  // namespace yoru::compiler
