/*
 * Tests for the compiler: `compile` turns a graph and `CompilerOptions` into a `Schedule` of
 * layouts, phases, allocations and per-tile SRAM peaks, or into an error. Most tests pin the
 * default encoder's schedule exactly. Others check the single steps on their own: `choose_layout`,
 * `worker_count`, `local_bytes`, `validate_transfers`, `plan_memory` and `kernel_variants`. The
 * order of error checks is tested too, with graph validation before option checks, along with the
 * log records that `compile` emits.
 */
#include "yoru/compiler/compile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <ranges>

#include "plan_invariants.hpp"
#include "yoru/compiler/encoder.hpp"
#include "yoru/compiler/kernels.hpp"
#include "yoru/log/log.hpp"

namespace yoru::log {
// Lets GoogleTest print a `log::Field` as `name=value` in failure messages, such as the
// field-vector comparisons in the log test; it finds the overload by argument-dependent lookup in
// `yoru::log`.
void PrintTo(const Field& field, std::ostream* out) {
  *out << field.name << "=" << field.value;
}
}  // namespace yoru::log

namespace yoru::compiler {
namespace {

// Throws (and so fails the test) when the encoder does not compile.
Schedule compile_default_encoder() {
  return compile(encoder_graph(EncoderConfig{}).value(), CompilerOptions{}).value();
}

// x [4] -> y = gelu(x), marked as output: everything fits on tile 0.
Graph single_gelu_graph() {
  Graph graph;
  const TensorId x = graph.input("x", {4});
  graph.mark_output(*graph.gelu("y", x));
  return graph;
}

// Compiling the same graph twice must give equal schedules, so the compiler is deterministic.
TEST(CompileEncoder, TwoCompilationsAreEqualAndHaveTheExpectedPhases) {
  const Schedule schedule = compile_default_encoder();
  EXPECT_EQ(schedule, compile_default_encoder());
  EXPECT_EQ(schedule.tile_count, 64);
  // There are 15 compute phases, one per op, plus two exchanges inserted at phases 7 and 12, which
  // shifts the op numbering after each one.
  ASSERT_EQ(schedule.phases.size(), 17u);

  // Exchanges precede "attention_context" (op 7) and "ffn_up" (op 11).
  const std::map<std::size_t, std::size_t> op_of_phase = {{0, 0},   {1, 1},   {2, 2},   {3, 3},   {4, 4},
                                                          {5, 5},   {6, 6},   {8, 7},   {9, 8},   {10, 9},
                                                          {11, 10}, {13, 11}, {14, 12}, {15, 13}, {16, 14}};
  // Each phase must be a compute phase exactly when the map lists it; the unlisted phases 7 and 12
  // must be exchanges.
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    const auto* compute = std::get_if<Phase::Compute>(&schedule.phases[p].value);
    ASSERT_EQ(compute != nullptr, op_of_phase.contains(p)) << "phase " << p;
    if (compute != nullptr) {
      EXPECT_EQ(compute->op, OpId{op_of_phase.at(p)}) << "phase " << p;
    }
  }

  // Tensor 13 sits on tiles 0–3, and its reader needs it on tiles 0–7. Each new tile i receives
  // 1024 bytes from tile i-4, so tile 4 gets it from 0 and tile 7 from 3.
  std::vector<Transfer> softmax_transfers;
  for (std::uint16_t i = 4; i < 8; ++i)
    softmax_transfers.push_back(Transfer{static_cast<std::uint16_t>(i - 4), i, TensorId{13}, 1024});
  EXPECT_EQ(schedule.phases[7], Phase(Phase::Exchange{softmax_transfers}));
  std::vector<Transfer> norm2_transfers;
  // Tensor 17 sits on eight tiles and is spread to tiles 8–31 for a 32-tile reader; tile i copies
  // from tile i % 8, so tile 8 gets it from 0 and tile 31 from 7.
  for (std::uint16_t i = 8; i < 32; ++i)
    norm2_transfers.push_back(Transfer{static_cast<std::uint16_t>(i % 8), i, TensorId{17}, 1024});
  EXPECT_EQ(schedule.phases[12], Phase(Phase::Exchange{norm2_transfers}));
}

// Every tensor is laid out on tiles 0..n-1 with a 16 alignment. Unlisted tensors take eight tiles
// with row sharding, and the listed weights and wide results take more or fewer tiles.
TEST(CompileEncoder, LayoutsSpreadTensorsOverTheLowestTiles) {
  const Schedule schedule = compile_default_encoder();
  const std::map<std::string, std::pair<std::size_t, Sharding>> special = {
      {"wq", {16, Sharding::Columns}},           {"wk", {16, Sharding::Columns}},
      {"wv", {16, Sharding::Columns}},           {"wo", {16, Sharding::Columns}},
      {"w1", {64, Sharding::Columns}},           {"w2", {64, Sharding::Columns}},
      {"ffn_up", {32, Sharding::Rows}},          {"ffn_gelu", {32, Sharding::Rows}},
      {"attention_scores", {4, Sharding::Rows}}, {"attention_softmax", {4, Sharding::Rows}}};
  const Graph graph = *encoder_graph(EncoderConfig{});
  ASSERT_EQ(schedule.layouts.size(), graph.tensors.size());
  for (std::size_t i = 0; i < graph.tensors.size(); ++i) {
    const std::string& name = graph.tensors[i].name;
    const auto found = special.find(name);
    // Falls back to eight row-sharded tiles for any tensor name absent from `special`.
    const auto [tiles, sharding] =
        found == special.end() ? std::pair{std::size_t{8}, Sharding::Rows} : found->second;
    std::vector<std::uint16_t> expected_tiles(tiles);
    std::iota(expected_tiles.begin(), expected_tiles.end(), std::uint16_t{0});
    EXPECT_EQ(schedule.layouts[i], (Layout{TensorId{i}, expected_tiles, sharding, 16})) << name;
  }
}

// Each compute phase must issue one kernel command per tile of its output layout, in layout order.
// Only the last command uses the "tail" variant and the others use "body". For every encoder op
// the key carries a worker count of 6.
TEST(CompileEncoder, CommandsRunOnEveryOutputTileWithTheTailLast) {
  const Schedule schedule = compile_default_encoder();
  const Graph graph = *encoder_graph(EncoderConfig{});
  for (const Phase& phase : schedule.phases) {
    const auto* compute = std::get_if<Phase::Compute>(&phase.value);
    if (compute == nullptr) continue;
    const Op& op = graph.ops[compute->op.value];
    const Layout& layout = schedule.layouts[op.output.value];
    ASSERT_EQ(compute->commands.size(), layout.tiles.size()) << op.name;
    for (std::size_t i = 0; i < layout.tiles.size(); ++i) {
      // The key combines the op kind's name, the output shape, the worker count, the body/tail
      // variant and the alignment; commands carry the op's inputs unchanged and leave the other
      // fields empty.
      const SpecializationKey key{operation_name(op.kind), graph.tensors[op.output.value].shape, 6,
                                  i + 1 == layout.tiles.size() ? "tail" : "body", 16};
      EXPECT_EQ(compute->commands[i], (KernelCommand{layout.tiles[i], op.output, op.inputs, {}, key, {}}))
          << op.name;
    }
  }
  // "attention_scores" on its four tiles, spelled out.
  const auto& scores = std::get<Phase::Compute>(schedule.phases[5].value);
  // Phase 5 computes op 5, "attention_scores", whose 32×32 result spans four tiles, so command 3
  // is the tail.
  ASSERT_EQ(scores.commands.size(), 4u);
  EXPECT_EQ(scores.commands[3].specialization, (SpecializationKey{"matmul", {32, 32}, 6, "tail", 16}));
  EXPECT_EQ(scores.commands[3].inputs, (std::vector<TensorId>{TensorId{8}, TensorId{11}}));
}

// Checks the whole memory plan of the encoder: no overlapping live storage, the home allocations
// inside the default arenas, the lifetimes per tensor, the exchange staging, and a per-tile peak
// that matches the allocations.
TEST(CompileEncoder, MemoryPlanKeepsLiveStorageApartAndStagesOnlyDuringExchanges) {
  const Schedule schedule = compile_default_encoder();
  EXPECT_EQ(testing::storage_conflicts(schedule), std::vector<std::string>{});

  std::size_t homes = 0;
  std::vector<Allocation> staging;
  std::map<std::size_t, std::pair<std::size_t, std::size_t>> lifetimes;
  for (const Allocation& a : schedule.allocations) {
    // Allocations without a home address are exchange staging; the plan must list them after every
    // home allocation.
    if (!a.kind.has_home_address()) {
      staging.push_back(a);
      continue;
    }
    ASSERT_TRUE(staging.empty()) << "home allocations come first";
    ++homes;
    // Home allocations must fit wholly in one of the two default data arenas, with ranges treated
    // as half-open.
    const bool in_arena = (a.address >= 0x58000 && a.address + a.size <= 0x80000) ||
                          (a.address >= 0x88000 && a.address + a.size <= 0xE0000);
    EXPECT_TRUE(in_arena) << a;
    EXPECT_EQ(a.address % 16, 0u) << a;
    // The first allocation of a tensor records its lifetime, and every later tile's allocation of
    // that tensor must match it, so the lifetime is per tensor and not per tile.
    const auto [entry, inserted] = lifetimes.try_emplace(a.tensor.value, a.live_from, a.live_until);
    EXPECT_EQ(entry->second, std::pair(a.live_from, a.live_until)) << a;
  }
  // 360 home allocations, one per tensor per tile of its layout.
  EXPECT_EQ(homes, 360u);

  // Inputs and weights live from phase 0, results from their phase to one past their last reader (an
  // exchange counts as a reader), the output to the end.
  const std::map<std::size_t, std::pair<std::size_t, std::size_t>> expected = {
      {0, {0, 11}}, {1, {0, 2}}, {5, {0, 14}}, {13, {6, 9}}, {17, {11, 14}}, {21, {16, 17}}};
  // For example, tensor 13 is produced in phase 6 and read by the exchange in phase 7 and the
  // compute in phase 8, so it lives over [6, 9).
  for (const auto& [tensor, lifetime] : expected) EXPECT_EQ(lifetimes.at(tensor), lifetime) << tensor;

  // Each receiving tile gets one staging buffer at the exchange base 0x50000, sized as the
  // transfer, live only over the exchange phase [p, p+1), and tagged with that phase.
  std::vector<Allocation> expected_staging;
  for (std::uint16_t tile = 4; tile < 8; ++tile)
    expected_staging.push_back({TensorId{13}, tile, 0x50000, 1024, 7, 8, AllocationKind::ExchangeStaging{7}});
  for (std::uint16_t tile = 8; tile < 32; ++tile)
    expected_staging.push_back(
        {TensorId{17}, tile, 0x50000, 1024, 12, 13, AllocationKind::ExchangeStaging{12}});
  EXPECT_EQ(staging, expected_staging);

  // Every one of the 64 tiles has a peak entry, even tiles that hold little.
  ASSERT_EQ(schedule.peak_sram.size(), 64u);
  for (const auto& [tile, peak] : schedule.peak_sram) {
    EXPECT_LT(peak, 0x8E000u) << "tile " << tile;
    // The peak is the highest end address of any allocation on the tile, measured from the
    // exchange base 0x50000, and not the sum of the sizes.
    std::uint32_t reach = 0;
    for (const Allocation& a : schedule.allocations)
      if (a.tile == tile) reach = std::max(reach, a.address + a.size - 0x50000);
    EXPECT_EQ(peak, reach) << "tile " << tile;
  }
}

// A four-element tensor fits on tile 0, so both tensors are replicated there. The 16 elements are
// below 96, so the worker count is 1. Homes are placed back to back from the arena start 0x58000.
TEST(Compile, SmallGraphGivesTheWholeScheduleExactly) {
  const auto schedule = compile(single_gelu_graph(), CompilerOptions{});
  ASSERT_TRUE(schedule.has_value()) << schedule.error();
  Schedule expected;
  expected.layouts = {Layout{TensorId{0}, {0}, Sharding::Replicated, 16},
                      Layout{TensorId{1}, {0}, Sharding::Replicated, 16}};
  expected.phases = {Phase::Compute{
      OpId{0}, {KernelCommand{0, TensorId{1}, {TensorId{0}}, {}, {"gelu", {4}, 1, "tail", 16}, {}}}}};
  expected.allocations = {{TensorId{0}, 0, 0x58000, 16, 0, 1, AllocationKind::Home{}},
                          {TensorId{1}, 0, 0x58010, 16, 0, 1, AllocationKind::Home{}}};
  expected.tile_count = 64;
  // The peak is 0x58020 - 0x50000 = 0x8020: the end of the second 16-byte home minus the exchange
  // base.
  expected.peak_sram = {{0, 0x8020}};
  EXPECT_EQ(*schedule, expected);
}

TEST(Compile, ResultNobodyReadsKeepsItsBytesWhileItsKernelWritesThem) {
  // "dead" is neither read nor an output; were its lifetime empty it would land on x's bytes while x is
  // still needed by "y".
  Graph graph;
  const TensorId x = graph.input("x", {4});
  ASSERT_TRUE(graph.gelu("dead", x).has_value());
  graph.mark_output(*graph.gelu("y", x));

  const auto schedule = compile(graph, CompilerOptions{});
  ASSERT_TRUE(schedule.has_value()) << schedule.error();
  // Lifetimes are half-open. "dead" lives over [0, 1) only for its own kernel, which lets "y" over
  // [1, 2) reuse 0x58010, while x stays reserved through phase 1.
  const std::vector<Allocation> expected = {
      {TensorId{0}, 0, 0x58000, 16, 0, 2, AllocationKind::Home{}},
      {TensorId{1}, 0, 0x58010, 16, 0, 1, AllocationKind::Home{}},
      {TensorId{2}, 0, 0x58010, 16, 1, 2, AllocationKind::Home{}},
  };
  EXPECT_EQ(schedule->allocations, expected);
  EXPECT_EQ(testing::storage_conflicts(*schedule), std::vector<std::string>{});
}

// Each option set below must be rejected with the option error when the graph is valid. With a
// graph that has no outputs, the graph error must win, so options are checked only after the
// graph.
TEST(Compile, RejectsEveryBadOptionSetButOnlyAfterTheGraphValidated) {
  const auto options_with = [](auto change) {
    CompilerOptions options;
    change(options);
    return options;
  };
  using Arenas = std::vector<MemoryArena>;
  // The bad sets cover: zero tiles, moved or empty exchange regions, no arenas, an empty arena,
  // overlapping arenas, arenas out of ascending order, two arenas with the same start, and arenas
  // that reach into or below the exchange region.
  const CompilerOptions bad[] = {
      options_with([](CompilerOptions& o) { o.tile_count = 0; }),
      options_with([](CompilerOptions& o) { o.exchange_base = 0x4FFF0; }),
      options_with([](CompilerOptions& o) {
        o.exchange_limit = 0x58010;
        o.data_arenas = Arenas{{0x60000, 0x80000}};
      }),
      options_with([](CompilerOptions& o) { o.exchange_base = o.exchange_limit = 0x54000; }),
      options_with([](CompilerOptions& o) { o.data_arenas.clear(); }),
      options_with([](CompilerOptions& o) {
        o.data_arenas = Arenas{{0x60000, 0x60000}};
      }),
      options_with([](CompilerOptions& o) {
        o.data_arenas = Arenas{{0x58000, 0x80000}, {0x70000, 0x90000}};
      }),
      options_with([](CompilerOptions& o) {
        o.data_arenas = Arenas{{0x88000, 0xE0000}, {0x58000, 0x80000}};
      }),
      options_with([](CompilerOptions& o) {
        o.data_arenas = Arenas{{0x58000, 0x60000}, {0x58000, 0x70000}};
      }),
      options_with([](CompilerOptions& o) {
        o.data_arenas = Arenas{{0x57000, 0x80000}};
      }),
      options_with([](CompilerOptions& o) {
        o.data_arenas = Arenas{{0x58000, 0x80000}, {0x40000, 0x50000}};
      }),
  };
  Graph no_outputs;
  no_outputs.input("x", {4});
  // Both graphs are compiled with every option set, so the order of checks is tested for each kind
  // of bad option.
  for (const CompilerOptions& options : bad) {
    const auto rejected = compile(single_gelu_graph(), options);
    ASSERT_FALSE(rejected.has_value()) << options;
    EXPECT_EQ(rejected.error().to_string(), "invalid graph: invalid compiler options") << options;
    const auto graph_first = compile(no_outputs, options);
    ASSERT_FALSE(graph_first.has_value()) << options;
    EXPECT_EQ(graph_first.error().to_string(), "invalid graph: graph has no outputs") << options;
  }

  // Touching arenas and a smaller exchange region are fine.
  const auto touching = compile(single_gelu_graph(), options_with([](CompilerOptions& o) {
                                  // Ranges are half-open, so an exchange region ending at 0x52000
                                  // may touch an arena starting there, and two arenas may share
                                  // the boundary 0x58000.
                                  o.exchange_base = 0x51000;
                                  o.exchange_limit = 0x52000;
                                  o.data_arenas = Arenas{{0x52000, 0x58000}, {0x58000, 0x60000}};
                                }));
  ASSERT_TRUE(touching.has_value()) << touching.error();
  EXPECT_EQ(touching->allocations[0].address, 0x52000u);
  // The peak counts from the moved exchange base: 0x52020 - 0x51000 = 0x1020.
  EXPECT_EQ(touching->peak_sram.at(0), 0x1020u);
}

// Each failure must come back as an error value carrying its message, and never as a schedule.
TEST(Compile, ReturnsTransferAndMemoryErrorsWithNoPartialSchedule) {
  // Reading one small tensor twice into a wider result sends it twice to the same tile.
  Graph duplicated;
  const TensorId x = duplicated.input("x", {4});
  // A reshape of x read twice into 512 elements would send x twice to the same tile in one
  // exchange, which transfer validation rejects.
  duplicated.mark_output(*duplicated.op("r", OpKind::Reshape{{512}}, {x, x}, {512}));

  Graph too_large;
  too_large.mark_output(*too_large.gelu("y", too_large.input("x", {1024, 1024})));
  Graph overflowing;
  overflowing.mark_output(
      *overflowing.gelu("y", overflowing.input("x", {std::size_t{1} << 40, std::size_t{1} << 40})));
  CompilerOptions one_tile;
  one_tile.tile_count = 1;
  CompilerOptions tiny_exchange;
  // Moving the exchange base up to 0x57FF0 makes the encoder's first 1024-byte staging buffer, on
  // tile 4, fail to allocate.
  tiny_exchange.exchange_base = 0x57FF0;

  struct Case {
    Graph graph;
    CompilerOptions options;
    std::string message;
  };
  // On one tile, 1024×1024 floats need 4194304 bytes in one piece. The 2^40×2^40 shape is reported
  // as an address overflow and not as a size failure.
  const Case cases[] = {
      {duplicated, {}, "invalid graph: multiple sends target one tensor region in an epoch"},
      {too_large, one_tile, "SRAM allocation failed: tile 0 has no arena for 4194304 bytes allocating x"},
      {overflowing, {}, "SRAM allocation failed: address overflow"},
      {*encoder_graph(EncoderConfig{}), tiny_exchange,
       "SRAM allocation failed: tile 4 has no arena for 1024 bytes allocating tensor 13 exchange staging"},
  };
  for (const Case& c : cases) {
    const auto result = compile(c.graph, c.options);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().to_string(), c.message);
  }
}

TEST(Compile, RejectsAnOutputListNamingNoTensor) {
  // Validation leaves the output list unchecked; the memory plan must not index with it.
  Graph graph = single_gelu_graph();
  graph.outputs.push_back(TensorId{7});
  const auto result = compile(graph, CompilerOptions{});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "invalid graph: unknown tensor or operation in memory plan");
}

// The tile count is the tensor's byte size divided by 1 KiB, rounded up, and then clamped to [1,
// tile_count]. The sharding follows from rank and kind.
TEST(ChooseLayout, SpreadsAboutOneKibPerTileOverTheLowestTiles) {
  struct Case {
    Shape shape;
    TensorKind kind;
    std::uint16_t tile_count;
    std::size_t tiles;
    Sharding sharding;
  };
  // For example, {32, 64} floats take 8192 bytes and so 8 tiles. 257 floats take 1028 bytes and so
  // 2 tiles. {128, 256} would need 128 tiles but is capped at 64, and a tile count of 0 still
  // gives one tile. One-dimensional tensors are replicated, two-dimensional weights use columns
  // and other 2-D tensors use rows, and three-dimensional tensors use heads.
  const Case cases[] = {
      {{32, 64}, TensorKind::Input, 64, 8, Sharding::Rows},
      {{4}, TensorKind::Input, 64, 1, Sharding::Replicated},
      {{128, 256}, TensorKind::Intermediate, 64, 64, Sharding::Rows},
      {{64, 64}, TensorKind::Weight, 64, 16, Sharding::Columns},
      {{2, 4, 8}, TensorKind::Output, 64, 1, Sharding::Heads},
      {{4, 64, 64}, TensorKind::Weight, 64, 64, Sharding::Heads},
      {{1000}, TensorKind::Weight, 64, 4, Sharding::Replicated},
      {{256}, TensorKind::Input, 64, 1, Sharding::Replicated},
      {{257}, TensorKind::Input, 64, 2, Sharding::Replicated},
      {{32, 64}, TensorKind::Intermediate, 3, 3, Sharding::Rows},
      {{32, 64}, TensorKind::Intermediate, 0, 1, Sharding::Rows},
  };
  for (const Case& c : cases) {
    const Tensor tensor{TensorId{5}, "t", DType::F32, c.shape, c.kind, std::nullopt};
    std::vector<std::uint16_t> tiles(c.tiles);
    std::iota(tiles.begin(), tiles.end(), std::uint16_t{0});
    EXPECT_EQ(choose_layout(tensor, c.tile_count), (Layout{TensorId{5}, tiles, c.sharding, 16})) << tensor;
  }
}

// For the worker count, only the element count matters and not the shape: 95 elements give 1
// worker, while 96, flat or as 8×12, give 6.
TEST(ChooseLayout, WorkerCountAndLocalBytes) {
  const auto tensor = [](Shape shape) {
    return Tensor{TensorId{0}, "t", DType::F32, shape, TensorKind::Input, {}};
  };
  EXPECT_EQ(worker_count(tensor({95})), 1);
  EXPECT_EQ(worker_count(tensor({96})), 6);
  EXPECT_EQ(worker_count(tensor({8, 12})), 6);

  const auto on_tiles = [](std::size_t count) {
    return Layout{TensorId{0}, std::vector<std::uint16_t>(count), Sharding::Rows, 16};
  };
  // Local bytes are the tensor's bytes divided by the tile count, rounded up: 7 floats are 28
  // bytes, and 28 / 3 rounds up to 10.
  EXPECT_EQ(local_bytes(tensor({7}), on_tiles(3)), 10u);
  EXPECT_EQ(local_bytes(tensor({32, 64}), on_tiles(8)), 1024u);
  // A layout with no tiles counts as one tile, so all 32 bytes stay local instead of dividing by
  // zero.
  EXPECT_EQ(local_bytes(tensor({8}), on_tiles(0)), 32u);
  // A per-tile size beyond 32 bits saturates at 0xFFFFFFFF.
  EXPECT_EQ(local_bytes(tensor({std::size_t{1} << 40, std::size_t{1} << 40}), on_tiles(64)), 0xFFFFFFFFu);
}

// A transfer is invalid if it sends to its own tile or has zero bytes. Two deliveries of the same
// tensor to the same destination tile in one call are duplicates. Sharing only a source, or only a
// destination with another tensor, is allowed.
TEST(ValidateTransfers, RejectsSelfCopiesEmptyCopiesAndRepeatedDeliveries) {
  const Transfer to_one{0, 1, TensorId{0}, 16};
  struct Case {
    std::vector<Transfer> transfers;
    std::string message;
  };
  // The last two cases show that transfers are checked in list order and the first problem found
  // is reported: a duplicate seen before a self-copy gives the duplicate message, and the reverse
  // order gives the invalid-transfer message.
  const Case cases[] = {
      {{}, ""},
      {{to_one, {0, 2, TensorId{0}, 16}, {0, 1, TensorId{1}, 16}}, ""},
      {{{3, 3, TensorId{0}, 16}}, "invalid graph: invalid exchange transfer"},
      {{{0, 1, TensorId{0}, 0}}, "invalid graph: invalid exchange transfer"},
      {{to_one, {2, 1, TensorId{0}, 16}},
       "invalid graph: multiple sends target one tensor region in an epoch"},
      {{to_one, to_one, {3, 3, TensorId{0}, 16}},
       "invalid graph: multiple sends target one tensor region in an epoch"},
      {{to_one, {3, 3, TensorId{0}, 16}, to_one}, "invalid graph: invalid exchange transfer"},
  };
  for (const Case& c : cases) {
    const auto result = validate_transfers(c.transfers);
    EXPECT_EQ(result.has_value() ? "" : result.error().to_string(), c.message);
  }
}

TEST(PlanMemory, StagesATensorOncePerTileAndPhaseAndRejectsForeignReferences) {
  const Graph graph = single_gelu_graph();
  const std::vector<Layout> layouts = {choose_layout(graph.tensors[0], 64),
                                       choose_layout(graph.tensors[1], 64)};
  // `plan_memory` is called directly, without `validate_transfers`, so two sends of tensor 0 into
  // tile 1 in one exchange are accepted here.
  const std::vector<Phase> phases = {
      Phase::Exchange{{{0, 1, TensorId{0}, 16}, {2, 1, TensorId{0}, 16}}},
      Phase::Compute{OpId{0}, {}},
  };
  const auto planned = plan_memory(graph, layouts, phases, CompilerOptions{});
  ASSERT_TRUE(planned.has_value()) << planned.error();
  // Two home allocations plus a single staging buffer: repeated deliveries of a tensor to a tile
  // in the same phase share one buffer.
  ASSERT_EQ(planned->size(), 3u);
  EXPECT_EQ(planned->back(),
            (Allocation{TensorId{0}, 1, 0x50000, 16, 0, 1, AllocationKind::ExchangeStaging{0}}));

  const std::vector<Phase> foreign_op = {Phase::Compute{OpId{1}, {}}};
  const std::vector<Phase> foreign_tensor = {Phase::Exchange{{{0, 1, TensorId{2}, 16}}}};
  const std::string message = "invalid graph: unknown tensor or operation in memory plan";
  EXPECT_EQ(plan_memory(graph, layouts, foreign_op, {}).error().to_string(), message);
  EXPECT_EQ(plan_memory(graph, layouts, foreign_tensor, {}).error().to_string(), message);
  // A layout list shorter than the graph's tensor list is treated like an unknown tensor.
  EXPECT_EQ(plan_memory(graph, std::span(layouts).first(1), phases, {}).error().to_string(), message);
}

// All "body" commands of both gelu ops share one key, and all "tail" commands share another, so
// only two variants come back, with body first because the first command of each phase is body.
TEST(KernelVariants, ListsEachDistinctKeyOnceInOrderOfFirstUse) {
  Graph graph;
  const TensorId x = graph.input("x", {32, 64});
  const TensorId a = *graph.gelu("a", x);
  graph.mark_output(*graph.gelu("b", a));
  const auto schedule = compile(graph, CompilerOptions{});
  ASSERT_TRUE(schedule.has_value()) << schedule.error();
  EXPECT_EQ(kernel_variants(*schedule), (std::vector<SpecializationKey>{{"gelu", {32, 64}, 6, "body", 16},
                                                                        {"gelu", {32, 64}, 6, "tail", 16}}));
}

// The inner block limits the first capture sink, at debug level, to one compilation: exactly one
// start, one plan and one completion record.
TEST(CompileLog, RecordsStartPlanAndCompletionWithTheirFields) {
  auto sink = std::make_shared<log::CaptureSink>();
  {
    const log::ScopedSink guard(sink, log::Level::Debug);
    const Schedule schedule = compile_default_encoder();
    const std::string peak = std::to_string(std::ranges::max(schedule.peak_sram | std::views::values));

    const std::vector<log::Record> records = sink->records();
    ASSERT_EQ(records.size(), 3u);
    for (const log::Record& record : records) EXPECT_EQ(record.target, "yoru_compiler");
    EXPECT_EQ(records[0].message, "compiling graph");
    EXPECT_EQ(records[0].level, log::Level::Info);
    EXPECT_EQ(records[0].fields,
              (std::vector<log::Field>{{"operations", "15"}, {"tensors", "22"}, {"tiles", "64"}}));
    EXPECT_EQ(records[1].message, "planned tile SRAM");
    EXPECT_EQ(records[1].level, log::Level::Debug);
    EXPECT_EQ(records[1].fields, (std::vector<log::Field>{{"peak_bytes", peak}}));
    EXPECT_EQ(records[2].message, "graph compilation completed");
    EXPECT_EQ(records[2].level, log::Level::Info);
    // 388 allocations are the 360 homes plus 4 + 24 staging buffers from the two exchanges.
    EXPECT_EQ(records[2].fields,
              (std::vector<log::Field>{{"phases", "17"}, {"allocations", "388"}, {"peak_bytes", peak}}));
  }

  // At information level the debug record is not written; a failed compilation still announces its start.
  auto info = std::make_shared<log::CaptureSink>();
  // This sink takes over for the rest of the test at info level, so debug records such as "planned
  // tile SRAM" are filtered out.
  const log::ScopedSink guard(info, log::Level::Info);
  compile_default_encoder();
  EXPECT_TRUE(info->with_message("planned tile SRAM").empty());
  EXPECT_EQ(info->with_message("graph compilation completed").size(), 1u);

  Graph no_outputs;
  no_outputs.input("x", {4});
  ASSERT_FALSE(compile(no_outputs, CompilerOptions{}).has_value());
  const auto started = info->with_message("compiling graph");
  // Two starts: one from the encoder compiled above and one from the failed graph, which gets no
  // completion record, so that count stays at 1.
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1].fields,
            (std::vector<log::Field>{{"operations", "0"}, {"tensors", "1"}, {"tiles", "64"}}));
  EXPECT_EQ(info->with_message("graph compilation completed").size(), 1u);
}

}  // namespace
}  // namespace yoru::compiler
