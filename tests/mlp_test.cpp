/*
 * Tests the blocked MLP planner, which chains one blocked GEMM per layer and joins consecutive
 * layers, and the last layer to the output, with a boundary of an exchange phase followed by a
 * GeLU compute phase. The whole-plan tests check tensor numbering, phase order, allocations,
 * metadata tags and per-tile lowering at several sizes, plus the exact error text for each
 * rejected configuration. The MlpSteps tests drive the steps the planner composes one at a time:
 * appending a child schedule with shifted phase references, deferring a single-wave GEMM's output
 * to its accumulators, building one activation transition, and measuring where a plan's resident
 * data ends. The two append steps are also checked to leave their output vectors untouched when
 * they fail.
 */
#include "yoru/compiler/mlp/mlp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "detail.hpp"
#include "fixtures.hpp"
#include "plan_checks.hpp"

namespace yoru::compiler {
namespace {

using testing::compute_at;
using testing::exchange_at;
using testing::expect_sound;
using testing::lower_for_vrex;
using testing::resolved_commands;
using testing::ResolvedCommand;
using testing::small_gemm_config;
using testing::small_mlp_config;
using testing::storage_conflicts;
using testing::unresolved_operands;

// Collects the tensor IDs of a placement list in order, so block numbering can be compared as one
// vector.
std::vector<std::size_t> tensors_of(const std::vector<BlockPlacement>& blocks) {
  std::vector<std::size_t> tensors;
  for (const BlockPlacement& block : blocks) tensors.push_back(block.tensor.value);
  return tensors;
}

TEST(BlockedMlp, TwoLayersForwardAccumulatorsAndEvacuateOnlyTheLast) {
  // The small configuration is two layers of 24 × 128 on four tiles, the same GEMM the
  // single-layer test spells out by hand, giving a 2 × 2 grid of 12 × 64 blocks.
  const auto plan = plan_blocked_mlp(small_mlp_config());
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const Schedule& schedule = plan->schedule;

  // Layer 0 uses tensors 0..26 (its last evacuation chunk is 20 + 2 × 3), layer 1 starts at 27, and the
  // MLP output follows layer 1's last chunk 53.
  EXPECT_EQ(tensors_of(plan->input), (std::vector<std::size_t>{0, 1, 2, 3}));
  ASSERT_EQ(plan->weights.size(), 2u);
  EXPECT_EQ(tensors_of(plan->weights[0]), (std::vector<std::size_t>{4, 5, 6, 7}));
  EXPECT_EQ(tensors_of(plan->weights[1]), (std::vector<std::size_t>{31, 32, 33, 34}));
  EXPECT_EQ(tensors_of(plan->output), (std::vector<std::size_t>{54, 55, 56, 57}));

  // Layer 0's four GEMM phases, its boundary, layer 1's six phases, the final boundary.
  ASSERT_EQ(schedule.phases.size(), 14u);
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    // Exchange and compute phases alternate, starting with an exchange, and a compute phase's OpId
    // equals its phase index, so phase 5 carries OpId 5.
    EXPECT_EQ(std::holds_alternative<Phase::Exchange>(schedule.phases[p].value), p % 2 == 0) << p;
    if (const auto* compute = std::get_if<Phase::Compute>(&schedule.phases[p].value)) {
      EXPECT_EQ(compute->op, OpId{p});
    }
  }

  // The first boundary moves nothing: accumulator i was computed on tile i, where left block i of layer 1
  // lives.
  EXPECT_TRUE(exchange_at(schedule, 4).transfers.empty());
  const Phase::Compute& forward = compute_at(schedule, 5);
  ASSERT_EQ(forward.commands.size(), 4u);
  // Each boundary GeLU reads accumulator 12 + i for both inputs and writes layer 1's left block 27
  // + i; block i sits at grid row i / 2 and column i % 2, so tile 3 holds row 1, column 1.
  for (std::uint16_t i = 0; i < 4; ++i) {
    const KernelCommand& gelu = forward.commands[i];
    EXPECT_EQ(gelu.tile, i);
    EXPECT_EQ(gelu.output, TensorId{27u + i});
    EXPECT_EQ(gelu.inputs, (std::vector<TensorId>{TensorId{12u + i}, TensorId{12u + i}}));
    EXPECT_EQ(gelu.arguments, (std::vector<std::uint32_t>{12, 2, 0}));
    EXPECT_EQ(gelu.specialization, (SpecializationKey{"gelu_f16_c16_to_a16", {12, 64}, 6, "layer-0", 8}));
    EXPECT_EQ(gelu.metadata.at("label"), "MLP layer 0 GeLU");
    EXPECT_EQ(gelu.metadata.at("output_block_row"), std::to_string(i / 2));
    EXPECT_EQ(gelu.metadata.at("output_block_column"), std::to_string(i % 2));
  }

  // Only layer 1 is evacuated; the final boundary brings output block i from tile i + 1 to tile i.
  EXPECT_EQ(compute_at(schedule, 11).commands.front().specialization.operation, "copy_u64");
  const Phase::Exchange& last = exchange_at(schedule, 12);
  ASSERT_EQ(last.transfers.size(), 4u);
  // Tile (i + 1) % 4 sends, so tile 3 receives from tile 0; each transfer is 12 × 64 F16 values,
  // 12 × 64 × 2 = 1536 bytes.
  for (std::uint16_t i = 0; i < 4; ++i)
    EXPECT_EQ(last.transfers[i],
              (Transfer{static_cast<std::uint16_t>((i + 1) % 4), i, TensorId{35u + i}, 1536}));
  for (std::uint16_t i = 0; i < 4; ++i) {
    EXPECT_EQ(plan->output[i].tile, i);
    EXPECT_EQ(compute_at(schedule, 13).commands[i].specialization.role, "layer-1");
  }

  // Layer 1's first accumulators and staged operands moved with its phases.
  for (const Allocation& a : schedule.allocations) {
    // Tensors 39..42 must be live over 6..11, the phase numbers layer 1's GEMM occupies in the
    // combined schedule, not the 0-based numbers of its own schedule.
    if (a.tensor.value >= 39 && a.tensor.value <= 42) {
      EXPECT_EQ(a.live_from, 6u);
      EXPECT_EQ(a.live_until, 11u);
    }
    // Layer 1's chunk 47 + 2k stores into layer 1's output block 35 + k.
    if (const auto* alias = std::get_if<AllocationKind::HomeAlias>(&a.kind.value)) {
      // Chunks 47, 49, 51 and 53 map to blocks 35..38; for chunk 53, (53 - 47) / 2 = 3 gives block
      // 38.
      EXPECT_EQ(alias->source, TensorId{35 + (a.tensor.value - 47) / 2}) << a;
    }
  }
  expect_sound(schedule);
}

// Lowered, the forwarding GeLU reads each accumulator where the GEMM left it, and the final GeLU reads the
// evacuated block from its receive buffer.
TEST(BlockedMlp, LowersWithEveryGeluReadingWhereItsInputLies) {
  const auto plan = plan_blocked_mlp(small_mlp_config());
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const Schedule& schedule = plan->schedule;
  // Lowering yields one program per tile, so four here.
  const auto programs = lower_for_vrex(schedule);
  ASSERT_TRUE(programs.has_value()) << programs.error();
  ASSERT_EQ(programs->size(), 4u);
  for (std::uint16_t i = 0; i < 4; ++i) {
    // The phase-5 GeLU's output is layer 1's left block on tile i, and its home allocation on that
    // tile gives the address the GeLU must write.
    const TensorId next_left = compute_at(schedule, 5).commands[i].output;
    const auto home = std::ranges::find_if(
        schedule.allocations, [&](const Allocation& a) { return a.tensor == next_left && a.tile == i; });
    ASSERT_NE(home, schedule.allocations.end());
    std::vector<ResolvedCommand> gelus = resolved_commands((*programs)[i]);
    // Only GeLU commands are kept: the forwarding one at phase 5, whose inputs are at the
    // accumulator address 0x80000, and the final one at phase 13, whose inputs are at the receive
    // address 0x50000.
    std::erase_if(gelus, [](const ResolvedCommand& c) { return !c.operation.starts_with("gelu_"); });
    EXPECT_EQ(gelus, (std::vector<ResolvedCommand>{
                         {5, "gelu_f16_c16_to_a16", home->address, {0x80000, 0x80000}},
                         {13, "gelu_f16_c16_to_a16", plan->output[i].address, {0x50000, 0x50000}}}));
  }
}

TEST(BlockedMlp, LabelsCarryTheirLayer) {
  const auto plan = plan_blocked_mlp(small_mlp_config());
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const std::vector<Phase>& phases = plan->schedule.phases;
  ASSERT_EQ(phases.size(), 14u);
  // Layer 0 is its four GEMM phases and the boundary GeLU of its accumulators (phases 0..5); layer 1 is its
  // six phases and the final GeLU of its output (6..13).
  const auto layer_of_phase = [](std::size_t phase) { return phase < 6 ? 0 : 1; };
  for (std::size_t p = 0; p < phases.size(); ++p) {
    const auto* compute = std::get_if<Phase::Compute>(&phases[p].value);
    if (compute == nullptr) continue;
    const std::string layer = std::to_string(layer_of_phase(p));
    for (const KernelCommand& command : compute->commands) {
      // The trace names the phase in every failure from this command's checks.
      SCOPED_TRACE("phase " + std::to_string(p));
      EXPECT_EQ(command.metadata.at("layer"), layer);
      const std::string label(command.metadata.at("label"));
      if (command.specialization.operation.starts_with("gelu_")) {
        EXPECT_EQ(label, "MLP layer " + layer + " GeLU");
        EXPECT_EQ(command.specialization.role, "layer-" + layer);
      } else {
        EXPECT_TRUE(label.starts_with("MLP layer " + layer + ": ")) << label;
      }
      // A GEMM multiplies by the weights of its own layer.
      for (std::size_t l = 0; l < plan->weights.size(); ++l)
        for (const BlockPlacement& weight : plan->weights[l])
          if (std::ranges::find(command.inputs, weight.tensor) != command.inputs.end()) {
            // Any weight tensor found among a command's inputs must belong to the layer of its
            // phase, so a command wired to the other layer's weights fails and reports its label.
            EXPECT_EQ(l, layer_of_phase(p)) << label;
          }
    }
  }
}

// The MLP plans each layer's GEMM with its commands tagged as they are built; they must read as a plain
// GEMM plan tagged afterwards: the F8 weights add expansion commands, several waves store commands.
TEST(BlockedMlp, LayerGemmsAreTaggedAsAnnotatingAPlainPlan) {
  BlockedGemmConfig expanding = small_gemm_config();
  expanding.data_type = GemmDataType::F16F8Weights{3};
  BlockedGemmConfig waves = small_gemm_config();
  // One tile for the GEMM's blocks forces several waves; the F8 copy adds expansion commands;
  // together with the default these cover each kind of command the tagging must reach.
  waves.tile_count = 1;
  BlockedGemmConfig bare = small_gemm_config();
  bare.retain_profile_metadata = false;
  for (const BlockedGemmConfig& config : {small_gemm_config(), expanding, waves}) {
    SCOPED_TRACE(::testing::PrintToString(config));
    auto plain = plan_blocked_gemm(config);
    const auto tagged = detail::plan_blocked_gemm_as_mlp_layer(config, 7);
    ASSERT_TRUE(plain.has_value()) << plain.error();
    ASSERT_TRUE(tagged.has_value()) << tagged.error();
    // annotate_layer edits plain's schedule in place, which is why plain is the one non-const
    // result.
    mlp::annotate_layer(plain->schedule, 7);
    EXPECT_EQ(tagged->schedule, plain->schedule);
  }
  // Without retained metadata there is nothing to tag.
  const auto plain = plan_blocked_gemm(bare);
  const auto tagged = detail::plan_blocked_gemm_as_mlp_layer(bare, 7);
  ASSERT_TRUE(plain.has_value() && tagged.has_value());
  // With retain_profile_metadata off, the layer call must add no tags, so it equals the untouched
  // plain plan.
  EXPECT_EQ(tagged->schedule, plain->schedule);
}

TEST(BlockedMlp, SingleLayerIsTheGemmThenTheFinalGelu) {
  BlockedMlpConfig config = small_mlp_config();
  config.layers = 1;
  const auto plan = plan_blocked_mlp(config);
  ASSERT_TRUE(plan.has_value()) << plan.error();

  // This GEMM is the single layer's GEMM: its six phases, and with them tensors 0..26, must form
  // the MLP's prefix exactly.
  auto gemm = plan_blocked_gemm({.rows = 24,
                                 .inner_dimension = 128,
                                 .columns = 128,
                                 .block_dimension = 64,
                                 .inner_block_dimension = 64,
                                 .row_block_dimension = 12,
                                 .tile_count = 4,
                                 .data_base = 0xA0000,
                                 .data_limit = 0xE8000,
                                 .data_type = GemmDataType::F16{},
                                 .retain_profile_metadata = true});
  ASSERT_TRUE(gemm.has_value()) << gemm.error();
  // The GEMM's six phases come first, every command tagged as layer 0.
  for (Phase& phase : gemm->schedule.phases)
    if (auto* compute = std::get_if<Phase::Compute>(&phase.value))
      for (KernelCommand& command : compute->commands) {
        // Mirrors the MLP's tagging: a layer key plus the original label behind an "MLP layer 0: "
        // prefix.
        command.metadata.set(
            {{"layer", "0"}, {"label", "MLP layer 0: " + std::string(command.metadata.at("label"))}});
      }
  const std::vector<Phase>& phases = plan->schedule.phases;
  ASSERT_EQ(gemm->schedule.phases.size(), 6u);
  ASSERT_EQ(phases.size(), 8u);
  // Only the first six MLP phases are compared; the remaining two are the final exchange and GeLU
  // checked below.
  EXPECT_TRUE(std::equal(gemm->schedule.phases.begin(), gemm->schedule.phases.end(), phases.begin()));

  // The GEMM leaves output block i (tensor 8 + i, 12 × 64 F16) on tile i + 1; its resident data ends at
  // 0xa2c00, where the MLP's output blocks (tensors 27..30, one per tile) begin. The final boundary brings
  // block i to tile i, into the receive window, and runs the GeLU there.
  std::vector<Allocation> allocations = gemm->schedule.allocations;
  std::vector<Transfer> transfers;
  for (std::uint16_t i = 0; i < 4; ++i) {
    const auto row = static_cast<std::uint16_t>(i / 2), column = static_cast<std::uint16_t>(i % 2);
    EXPECT_EQ(plan->output[i], (BlockPlacement{TensorId{27u + i}, i, 0xA2C00, row, column,
                                               static_cast<std::uint16_t>(12 * row), 12,
                                               static_cast<std::uint16_t>(64 * column), 64}));
    // Output blocks live from phase 0 to the end, so their storage stays reserved across the whole
    // program.
    allocations.push_back({TensorId{27u + i}, i, 0xA2C00, 1536, 0, LIVE_TO_END, AllocationKind::Home{}});
  }
  for (std::uint16_t i = 0; i < 4; ++i) {
    transfers.push_back({static_cast<std::uint16_t>((i + 1) % 4), i, TensorId{8u + i}, 1536});
    // Each staging buffer lives only over phases 6..7, the exchange that fills it and the GeLU
    // that reads it; ExchangeStaging{6} names that exchange.
    allocations.push_back({TensorId{8u + i}, i, 0x50000, 1536, 6, 7, AllocationKind::ExchangeStaging{6}});
  }
  // Order counts in this comparison: GEMM allocations, then the four output homes, then the four
  // staging buffers.
  EXPECT_EQ(plan->schedule.allocations, allocations);
  EXPECT_EQ(exchange_at(plan->schedule, 6).transfers, transfers);
  const Phase::Compute& gelu = compute_at(plan->schedule, 7);
  EXPECT_EQ(gelu.op, OpId{7});
  ASSERT_EQ(gelu.commands.size(), 4u);
  for (std::uint16_t i = 0; i < 4; ++i) {
    const std::map<std::string, std::string> metadata{{"label", "MLP layer 0 GeLU"},
                                                      {"layer", "0"},
                                                      {"rows", "12"},
                                                      {"columns", "64"},
                                                      {"output_block_row", std::to_string(i / 2)},
                                                      {"output_block_column", std::to_string(i % 2)}};
    EXPECT_EQ(gelu.commands[i], (KernelCommand{i,
                                               TensorId{27u + i},
                                               {TensorId{8u + i}, TensorId{8u + i}},
                                               {12, 2, 0},
                                               {"gelu_f16_c16_to_a16", {12, 64}, 6, "layer-0", 8},
                                               metadata}));
  }
  EXPECT_EQ(plan->schedule.tile_count, 4u);
  expect_sound(plan->schedule);
}

TEST(BlockedMlp, BoardScaleF32StackPlans) {
  const std::optional<std::uint16_t> row_block = choose_gemm_row_block(512, 64, 2048, 64, 1472);
  // The chosen row block is asserted so that a change in choose_gemm_row_block shows up here
  // rather than as an unexplained plan failure below.
  ASSERT_EQ(row_block, 13);
  const auto plan = plan_blocked_mlp({.batch = 512,
                                      .width = 2048,
                                      .layers = 8,
                                      .block_dimension = 64,
                                      .inner_block_dimension = 64,
                                      .row_block_dimension = *row_block,
                                      .tile_count = 1472,
                                      .data_base = 0xA0000,
                                      .data_limit = 0xE8000,
                                      .data_type = GemmDataType::F32{}});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  EXPECT_EQ(plan->weights.size(), 8u);
  ASSERT_EQ(plan->input.size(), plan->output.size());
  for (std::size_t i = 0; i < plan->input.size(); ++i) {
    // Each output block must cover the same rows and columns as the input block at the same index.
    EXPECT_EQ(plan->input[i].row_start, plan->output[i].row_start);
    EXPECT_EQ(plan->input[i].rows, plan->output[i].rows);
    EXPECT_EQ(plan->input[i].column_start, plan->output[i].column_start);
    EXPECT_EQ(plan->input[i].columns, plan->output[i].columns);
  }
  int gelu_phases = 0, copy_phases = 0;
  for (const Phase& phase : plan->schedule.phases) {
    const auto* compute = std::get_if<Phase::Compute>(&phase.value);
    if (compute == nullptr || compute->commands.empty()) continue;
    const std::string& operation = compute->commands.front().specialization.operation;
    // With F32 data every boundary runs gelu_c16_to_a8, one phase per layer for eight; only the
    // last layer is evacuated, so exactly one phase starts with copy_u64.
    gelu_phases += operation == "gelu_c16_to_a8";
    copy_phases += operation == "copy_u64";
  }
  EXPECT_EQ(gelu_phases, 8);
  EXPECT_EQ(copy_phases, 1);
  for (const Allocation& a : plan->schedule.allocations) {
    // Only allocations at or above data_base are held to data_limit; the accumulators at 0x80000
    // and staging at 0x50000 lie below that window.
    if (a.address >= 0xA0000) {
      EXPECT_LE(a.address + a.size, 0xE8000u) << a;
    }
  }
  expect_sound(plan->schedule);
}

// The board-scale stack above takes most of a minute to lower under the sanitizers, so the lowering is
// checked here on an 8-layer 32-bit stack of 96 × 256 filling one wave of 32 tiles; the benchmark lowers the
// board-scale one.
TEST(BlockedMlp, EightLayerF32StackLowersInLockStep) {
  const std::optional<std::uint16_t> row_block = choose_gemm_row_block(96, 64, 256, 64, 32);
  ASSERT_EQ(row_block, 12);
  const auto plan = plan_blocked_mlp({.batch = 96,
                                      .width = 256,
                                      .layers = 8,
                                      .block_dimension = 64,
                                      .inner_block_dimension = 64,
                                      .row_block_dimension = *row_block,
                                      .tile_count = 32,
                                      .data_base = 0xA0000,
                                      .data_limit = 0xE8000,
                                      .data_type = GemmDataType::F32{}});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  expect_sound(plan->schedule);
  const auto programs = lower_for_vrex(plan->schedule);
  ASSERT_TRUE(programs.has_value()) << programs.error();
  ASSERT_EQ(programs->size(), 32u);

  // Every tile runs one kernel in every compute phase and takes part in every exchange that moves data.
  std::size_t steps = 0;
  for (const Phase& phase : plan->schedule.phases) {
    const auto* exchange = std::get_if<Phase::Exchange>(&phase.value);
    // A compute phase always counts as a step, but an exchange only when it has transfers,
    // matching the per-tile step count asserted below.
    steps += exchange == nullptr || !exchange->transfers.empty();
  }
  for (const LoweredTileProgram& program : *programs) {
    EXPECT_EQ(program.steps.size(), steps) << "tile " << program.tile;
    const std::vector<ResolvedCommand> commands = resolved_commands(program);
    // Every tile runs the eight GeLUs, one per layer, not only the tiles that hold some block.
    EXPECT_EQ(std::ranges::count_if(commands,
                                    [](const ResolvedCommand& c) { return c.operation == "gelu_c16_to_a8"; }),
              8)
        << "tile " << program.tile;
  }
}

TEST(BlockedMlp, OneTileKeepsEveryBoundaryLocal) {
  BlockedMlpConfig config = small_mlp_config();
  // With width 64, row block 24 and one tile, each layer is a single 24 × 64 block, so every
  // boundary sends from tile 0 to tile 0.
  config.width = 64;
  config.row_block_dimension = 24;
  config.tile_count = 1;
  const auto plan = plan_blocked_mlp(config);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const std::size_t count = plan->schedule.phases.size();
  // Layer 0 (exchange, GEMM), boundary, layer 1 with evacuation, final boundary.
  ASSERT_EQ(count, 10u);
  // Phase 2 is layer 0's boundary and count - 2 = 8 the final one; neither may move data.
  for (const std::size_t boundary : {std::size_t{2}, count - 2})
    EXPECT_TRUE(exchange_at(plan->schedule, boundary).transfers.empty()) << boundary;
  expect_sound(plan->schedule);
  // The last layer's block is stored from its accumulator on the tile itself, so the plan lowers.
  const auto programs = lower_for_vrex(plan->schedule);
  ASSERT_TRUE(programs.has_value()) << programs.error();
  EXPECT_EQ(programs->size(), 1u);
}

TEST(BlockedMlp, RejectsWithTheFailureMessages) {
  struct Case {
    const char* name;
    BlockedMlpConfig config;
    std::string message;
  };
  // Each case edits a fresh copy of the small configuration, so the edits never accumulate.
  const auto with = [](auto edit) {
    BlockedMlpConfig config = small_mlp_config();
    edit(config);
    return config;
  };
  const Case cases[] = {
      {"no layers", with([](auto& c) { c.layers = 0; }),
       "invalid graph: blocked MLP requires at least one layer"},
      {"GEMM errors pass through", with([](auto& c) { c.batch = 22; }),
       "invalid graph: blocked GEMM requires at least 12 rows in every balanced row shard"},
      {"intermediate layer over two waves", with([](auto& c) { c.tile_count = 3; }),
       "invalid graph: MLP accumulator forwarding requires a single-wave GEMM"},
      {"last layer sends two blocks to one tile", with([](auto& c) {
         c.layers = 1;
         c.tile_count = 3;
       }),
       "invalid graph: MLP transition assigns multiple blocks to one destination tile"},
      {"output blocks twice as wide as the next layer's left blocks", with([](auto& c) {
         c.block_dimension = 128;
         c.width = 256;
       }),
       "invalid graph: MLP activation block counts differ between layers"},
      // One F16 layer of 24 × 64 on 2 tiles ends its resident data at 0xa2c00; the two 1536-byte output
      // blocks then reach 0xa3200.
      {"outputs past the window", with([](auto& c) {
         c.layers = 1;
         c.width = 64;
         c.tile_count = 2;
         c.data_limit = 0xA3000;
       }),
       "SRAM allocation failed: MLP resident data exhausts tile 0: 0xa3200 exceeds 0xa3000"},
      // One F16 layer of 48 × 128 on one tile keeps its resident data in [0x70000, 0x7e000); the 12 KiB
      // output block then reaches the accumulators at 0x80000.
      {"outputs over the accumulators",
       {.batch = 48,
        .width = 128,
        .layers = 1,
        .block_dimension = 128,
        .inner_block_dimension = 32,
        .row_block_dimension = 95,
        .tile_count = 1,
        .data_base = 0x70000,
        .data_limit = 0xA0000,
        .data_type = GemmDataType::F16{}},
       "SRAM allocation failed: MLP outputs do not fit their required YORU21 memory elements"},
      {"outputs past 32 bits", with([](auto& c) {
         c.layers = 1;
         c.width = 64;
         c.tile_count = 2;
         c.data_base = 0xFFFFD3E0;
         c.data_limit = 0xFFFFFFFF;
       }),
       "SRAM allocation failed: MLP output address overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = plan_blocked_mlp(c.config);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().to_string(), c.message);
  }
}

TEST(MlpSteps, AppendScheduleShiftsEveryPhaseReferenceButWholeProgramMarkers) {
  using Kind = AllocationKind;
  // Three phases already exist, so the child's references move by 3: tensor 1's 0..2 becomes 3..5,
  // staging phase 0 becomes 3, OpId 1 becomes 4, while the 0..LIVE_TO_END lifetime of tensor 0
  // stays as it is.
  std::vector<Phase> phases{Phase::Exchange{{}}, Phase::Compute{OpId{1}, {}}, Phase::Exchange{{}}};
  std::vector<Allocation> allocations;
  Schedule child{{},
                 {Phase::Exchange{{}}, Phase::Compute{OpId{1}, {}}},
                 {{TensorId{0}, 0, 0xA0000, 64, 0, LIVE_TO_END, Kind::Home{}},
                  {TensorId{1}, 0, 0x80000, 64, 0, 2, Kind::Home{}},
                  {TensorId{2}, 0, 0x50000, 64, 0, 1, Kind::ExchangeStaging{0}},
                  {TensorId{3}, 0, 0xA0100, 64, 1, LIVE_TO_END, Kind::Home{}}},
                 1,
                 {}};
  ASSERT_TRUE(mlp::append_schedule(phases, allocations, child).has_value());
  // A lifetime starting at the child's first phase moves too: left at 0 it would overlap every earlier
  // phase and collide with the storage the earlier layers reuse at the same addresses.
  EXPECT_EQ(allocations,
            (std::vector<Allocation>{{TensorId{0}, 0, 0xA0000, 64, 0, LIVE_TO_END, Kind::Home{}},
                                     {TensorId{1}, 0, 0x80000, 64, 3, 5, Kind::Home{}},
                                     {TensorId{2}, 0, 0x50000, 64, 3, 4, Kind::ExchangeStaging{3}},
                                     {TensorId{3}, 0, 0xA0100, 64, 4, LIVE_TO_END, Kind::Home{}}}));
  ASSERT_EQ(phases.size(), 5u);
  EXPECT_EQ(std::get<Phase::Compute>(phases[4].value).op, OpId{4});

  struct Case {
    Schedule child;
    std::string message;
  };
  // After the first append five phases exist; each case holds one reference two below LIVE_TO_END
  // and expects its shift by five to be reported as an overflow.
  const std::size_t near_end = LIVE_TO_END - 2;
  const Case failures[] = {
      {{{}, {}, {{TensorId{0}, 0, 0, 8, near_end, LIVE_TO_END, Kind::Home{}}}, 1, {}},
       "invalid graph: MLP allocation phase overflow"},
      {{{}, {}, {{TensorId{0}, 0, 0, 8, 1, near_end, Kind::Home{}}}, 1, {}},
       "invalid graph: MLP allocation phase overflow"},
      {{{}, {}, {{TensorId{0}, 0, 0, 8, 1, 2, Kind::ExchangeStaging{near_end}}}, 1, {}},
       "invalid graph: MLP staging phase overflow"},
      {{{}, {Phase::Compute{OpId{near_end}, {}}}, {}, 1, {}}, "invalid graph: MLP operation ID overflow"},
  };
  for (const Case& c : failures) {
    // Snapshots taken before each call show that a failing append leaves no partly shifted phases
    // or allocations behind.
    const std::vector<Phase> phases_before = phases;
    const std::vector<Allocation> allocations_before = allocations;
    const auto appended = mlp::append_schedule(phases, allocations, c.child);
    ASSERT_FALSE(appended.has_value()) << c.message;
    EXPECT_EQ(appended.error().to_string(), c.message);
    EXPECT_EQ(phases, phases_before);
    EXPECT_EQ(allocations, allocations_before);
  }
}

TEST(MlpSteps, DeferringOutputNeedsOneWaveAndItsAccumulators) {
  // A 24 × 64 result in 12-row blocks gives two blocks for two tiles, the single wave that
  // deferral requires.
  BlockedGemmConfig config{.rows = 24,
                           .inner_dimension = 64,
                           .columns = 64,
                           .block_dimension = 64,
                           .inner_block_dimension = 64,
                           .row_block_dimension = 12,
                           .tile_count = 2,
                           .data_base = 0xA0000,
                           .data_limit = 0xE8000,
                           .data_type = GemmDataType::F16{}};
  const BlockedGemmPlan plan = *plan_blocked_gemm(config);

  BlockedGemmPlan forwarded = plan;
  // After deferral the plan keeps two phases, tensors 3 and 4 disappear, and each returned
  // placement keeps its output block's ranges but points at accumulator 5 + i at 0x80000 on tile
  // i.
  const auto accumulators = mlp::defer_single_wave_output(forwarded);
  ASSERT_TRUE(accumulators.has_value()) << accumulators.error();
  ASSERT_EQ(accumulators->size(), 2u);
  for (std::uint16_t i = 0; i < 2; ++i) {
    BlockPlacement expected = plan.output[i];
    expected.tensor = TensorId{5u + i};
    expected.tile = i;
    expected.address = 0x80000;
    EXPECT_EQ((*accumulators)[i], expected);
  }
  EXPECT_EQ(forwarded.schedule.phases.size(), 2u);
  for (const Allocation& a : forwarded.schedule.allocations) {
    EXPECT_LT(a.live_from, 2u) << a;
    EXPECT_NE(a.tensor, TensorId{3});
    EXPECT_NE(a.tensor, TensorId{4});
  }

  struct Case {
    const char* name;
    BlockedGemmPlan plan;
    std::string message;
  };
  const auto with = [&](auto edit) {
    BlockedGemmPlan edited = plan;
    edit(edited);
    return edited;
  };
  // One tile makes the two blocks need two waves; resizing to two phases removes a phase deferral
  // needs; popping a command leaves the last GEMM phase short of a block; erasing tensor 6 removes
  // an accumulator's home.
  const Case failures[] = {
      {"more blocks than tiles", with([](auto& p) { p.schedule.tile_count = 1; }),
       "invalid graph: MLP accumulator forwarding requires a single-wave GEMM"},
      {"too few phases", with([](auto& p) { p.schedule.phases.resize(2, Phase::Exchange{{}}); }),
       "invalid graph: MLP accumulator forwarding requires a single-wave GEMM"},
      {"last GEMM phase missing a block",
       with([](auto& p) { std::get<Phase::Compute>(p.schedule.phases[1].value).commands.pop_back(); }),
       "invalid graph: MLP could not identify the final GEMM accumulator phase"},
      {"accumulator home gone", with([](auto& p) {
         std::erase_if(p.schedule.allocations, [](const Allocation& a) { return a.tensor == TensorId{6}; });
       }),
       "invalid graph: MLP accumulator has no home allocation"},
  };
  // Each case is copied so the call works on a non-const plan while failures stays const.
  for (Case c : failures) {
    SCOPED_TRACE(c.name);
    const auto result = mlp::defer_single_wave_output(c.plan);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), c.message);
  }
}

TEST(MlpSteps, TransitionChecksBlockRangesAndAppendsNothingOnFailure) {
  const BlockPlacement source{TensorId{1}, 0, 0x80000, 0, 0, 0, 12, 0, 64};
  BlockPlacement destination{TensorId{2}, 1, 0xA0000, 0, 0, 0, 12, 0, 64};
  std::vector<Phase> phases;
  std::vector<Allocation> allocations;
  // The block moves from tile 0 to tile 1; its 12 × 64 F32 values, 12 × 64 × 4 = 3072 bytes, are
  // staged at 0x50000 on tile 1 for the exchange at phase 0 and the GeLU at phase 1.
  ASSERT_TRUE(mlp::append_activation_transition(phases, allocations, std::span(&source, 1),
                                                std::span(&destination, 1), 3, GemmDataType::F32{})
                  .has_value());
  EXPECT_EQ(
      allocations,
      (std::vector<Allocation>{{TensorId{1}, 1, 0x50000, 3072, 0, 1, AllocationKind::ExchangeStaging{0}}}));
  EXPECT_EQ(std::get<Phase::Exchange>(phases.at(0).value).transfers,
            (std::vector<Transfer>{{0, 1, TensorId{1}, 3072}}));
  const KernelCommand& gelu = std::get<Phase::Compute>(phases.at(1).value).commands.at(0);
  EXPECT_EQ(gelu.specialization, (SpecializationKey{"gelu_c16_to_a8", {12, 64}, 6, "layer-3", 8}));

  // A destination starting at row 12 no longer matches the source's rows, and the failed call must
  // append neither phases nor allocations.
  destination.row_start = 12;
  EXPECT_EQ(mlp::append_activation_transition(phases, allocations, std::span(&source, 1),
                                              std::span(&destination, 1), 3, GemmDataType::F32{})
                .error()
                .to_string(),
            "invalid graph: MLP activation block layouts differ between layers");
  EXPECT_EQ(phases.size(), 2u);
  EXPECT_EQ(allocations.size(), 1u);
}

TEST(MlpSteps, ResidentEndMeasuresEveryBlock) {
  BlockedGemmPlan plan;
  // A plan with no blocks at all has no end to measure and is rejected.
  EXPECT_EQ(mlp::resident_end(plan, 2).error().to_string(), "invalid graph: empty GEMM plan in MLP");
  plan.right.push_back({TensorId{0}, 0, 0xA0000, 0, 0, 0, 64, 0, 64});  // weights counted at 4 bytes
  plan.left.push_back({TensorId{1}, 1, 0xA1000, 0, 0, 0, 12, 0, 64});
  // The weights end at 0xA0000 + 64 × 64 × 4 = 0xA4000, past the left block that starts at
  // 0xA1000, so that end is returned.
  EXPECT_EQ(mlp::resident_end(plan, 4), 0xA4000u);
  // A 64 × 64 output block at 0xFFFFF000 runs past 32 bits; the test expects this reported as an
  // overflow, not wrapped to a small end.
  plan.output.push_back({TensorId{2}, 0, 0xFFFFF000, 0, 0, 0, 64, 0, 64});
  EXPECT_EQ(mlp::resident_end(plan, 4).error().to_string(),
            "SRAM allocation failed: MLP resident range overflow");
}

}  // namespace
}  // namespace yoru::compiler
