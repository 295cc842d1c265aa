#include "yoru/compiler/estimate.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "yoru/compiler/compile.hpp"
#include "yoru/compiler/encoder.hpp"
#include "yoru/compiler/layer/layer.hpp"
#include "yoru/compiler/lowering.hpp"

namespace yoru::compiler {
namespace {

using testing::vrex;

// Each operation on one worked shape at the default rates: 64 FP16 or 16 FP32 MACs a cycle; a vector of
// 8 bytes costs a worker 6 cycles per instruction (1 element-wise, 4 row-wise, 6 transcendental); every
// command 50 cycles more. `work` is the same work spread over the tile without the 50.
TEST(KernelCost, MatchesHandComputationsForEveryKindOfWork) {
  struct Case {
    std::string operation;
    std::vector<std::size_t> shape;
    std::vector<std::uint32_t> arguments;
    std::uint32_t output_bytes;
    std::vector<std::uint32_t> input_bytes;
    KernelCost expected;
  };
  const std::vector<Case> cases{
      // 32 × 64 × 64 = 131072 MACs / 64.
      {"gemm_f16_init_large_rows", {32, 64, 64}, {}, 0, {}, {2048 + 50, 2048, 262144}},
      // No shape: 16 × 32 × 64 FP32 from the buffers, 32768 MACs / 16.
      {"gemm_f32_accumulate_small_rows",
       {},
       {},
       16 * 64 * 4,
       {16 * 32 * 4, 32 * 64 * 4},
       {2048 + 50, 2048, 65536}},
      {"attention_qk_init_small_rows", {16, 64, 128}, {}, 0, {}, {2048 + 50, 2048, 262144}},
      // 32 rows of 128 bytes: the slowest worker 6 rows = 96 vectors × 6 cycles; all 512 vectors.
      {"add_bias_f16_c16", {32, 64}, {32, 5, 2}, 32 * 128, {32 * 128, 128}, {576 + 50, 512, 2048}},
      // 16 rows of 768: 3 rows = 576 vectors × 4 × 6; all 3072 vectors × 4; 8 FLOPs a value.
      {"layer_norm_affine_f16",
       {},
       {16, 768, 10737},
       16 * 1536,
       {16 * 1536, 1536},
       {13824 + 50, 12288, 98304}},
      // No shape: 64 columns from the 2048-byte output; 3 rows = 48 vectors × 6 × 6.
      {"gelu_f16_c16_to_a16", {}, {16, 2, 4}, 2048, {2048}, {1728 + 50, 1536, 8192}},
      {"gelu_erf_f16_c16_to_a16", {16, 64}, {16, 2, 4}, 2048, {2048}, {1728 + 50, 1536, 8192}},
      // 100 pairs: 17 pairs = 68 bytes = 9 vectors × 6; all 400 bytes = 50 vectors.
      {"add_f16", {}, {100, 16, 4}, 400, {400, 400}, {54 + 50, 50, 200}},
      {"copy_u64", {}, {12, 2, 0}, 96, {96, 96}, {12 + 50, 12, 0}},
      // 16 rows of 128 keys: 3 rows = 96 vectors × 6 × 6; 3 FLOPs a value.
      {"attention_softmax_small_query_large_key_f16", {16, 128}, {}, 0, {}, {3456 + 50, 3072, 6144}},
      // 2048 values over 6 workers: 342 values = 684 bytes = 86 vectors × 4 × 6.
      {"expand_f8_f143_to_f16", {}, {2048, 0}, 4096, {2048, 2048}, {2064 + 50, 2048, 0}},
  };
  for (const Case& c : cases) {
    const KernelInvocation invocation{c.operation, c.shape, c.arguments, 6, c.output_bytes, c.input_bytes};
    const auto cost = kernel_cost(invocation, MachineRates{});
    ASSERT_TRUE(cost.has_value()) << c.operation << ": " << cost.error().to_string();
    ASSERT_TRUE(cost->has_value()) << c.operation;
    EXPECT_EQ(**cost, c.expected) << c.operation;
  }
}

TEST(KernelCost, RefusesWhatItCannotEstimateAndLeavesOutTheGenericOperations) {
  const std::vector<std::size_t> huge{std::size_t{1} << 30, std::size_t{1} << 30, std::size_t{1} << 30};
  const struct {
    std::string operation;
    std::vector<std::size_t> shape;
    std::vector<std::uint32_t> arguments;
    std::string message;
  } failures[] = {
      {"frobnicate_f16", {}, {}, "invalid graph: kernel operation \"frobnicate_f16\" has no cost model"},
      {"attention_pv_init_large_rows",
       {},
       {},
       "invalid graph: kernel operation \"attention_pv_init_large_rows\" has "
       "arguments or buffers that give no shape"},
      {"copy_u64",
       {},
       {0, 0, 0},
       "invalid graph: kernel operation \"copy_u64\" has arguments or buffers that give no shape"},
      {"gemm_f16_init_large_rows",
       huge,
       {},
       "invalid graph: kernel operation \"gemm_f16_init_large_rows\" costs more "
       "than 2^64 cycles"},
  };
  for (const auto& f : failures) {
    const auto cost = kernel_cost({f.operation, f.shape, f.arguments, 6, 0, {}}, MachineRates{});
    ASSERT_FALSE(cost.has_value()) << f.operation;
    EXPECT_EQ(cost.error().to_string(), f.message);
  }
  const std::vector<std::uint32_t> operands{64, 64};
  const auto generic = kernel_cost({"matmul", {}, {}, 1, 64, operands}, MachineRates{});
  ASSERT_TRUE(generic.has_value());
  EXPECT_FALSE(generic->has_value());
}

// Two tiles: an exchange of 64 bytes from tile 0 to tile 1, a phase where tile 1 adds 600 pairs and tile 0
// 6, and a phase where only tile 1 copies.
Schedule two_tile_schedule() {
  Schedule schedule;
  schedule.tile_count = 2;
  const auto home = [&](std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size) {
    schedule.allocations.push_back(
        {TensorId{tensor}, tile, address, size, 0, LIVE_TO_END, AllocationKind::Home{}});
  };
  home(1, 0, 0xA0000, 64);
  schedule.allocations.push_back({TensorId{1}, 1, 0x52000, 64, 0, 1, AllocationKind::ExchangeStaging{0}});
  home(2, 0, 0xA1000, 2400);
  home(2, 1, 0xA1000, 2400);
  home(3, 0, 0xA2000, 2400);
  home(3, 1, 0xA2000, 2400);
  const auto add = [](std::uint16_t tile, std::uint32_t pairs) {
    return KernelCommand{tile,
                         TensorId{2},
                         {TensorId{2}, TensorId{3}},
                         {pairs, pairs / 6, pairs % 6},
                         {"add_f16", {}, 6, "residual", 4},
                         {}};
  };
  schedule.phases.emplace_back(Phase::Exchange{{{0, 1, TensorId{1}, 64}}});
  schedule.phases.emplace_back(Phase::Compute{OpId{1}, {add(0, 6), add(1, 600)}});
  schedule.phases.emplace_back(Phase::Compute{
      OpId{2}, {{1, TensorId{3}, {TensorId{2}}, {12, 2, 0}, {"copy_u64", {}, 6, "copy", 8}, {}}}});
  return schedule;
}

TEST(RunTimeEstimate, AddsUpPhasesWithTheSlowestTileSettingEachComputePhase) {
  const Schedule schedule = two_tile_schedule();
  const auto exchanges = schedule.lower_exchanges(vrex());
  const auto programs = schedule.lower_tile_programs(vrex());
  ASSERT_TRUE(exchanges.has_value() && programs.has_value());
  const ExchangeWorkByPhase work = exchange_work(schedule, *exchanges);
  ASSERT_EQ(work.size(), 1u);
  const ExchangeWork& exchange = work.at(0);
  EXPECT_EQ(exchange.words_moved, 16u);
  EXPECT_EQ(exchange.busiest_tile_words, 16u);
  EXPECT_EQ(exchange.busy_tiles, 2u);
  EXPECT_GT(exchange.cycles, 0u);

  const auto estimate = estimate_run_time(schedule, *programs, work);
  ASSERT_TRUE(estimate.has_value()) << estimate.error().to_string();
  // Tile 1's 600 pairs: 100 pairs = 400 bytes = 50 vectors × 6 cycles, + 50; the barrier 100.
  const std::uint64_t add_phase = 100 + 300 + 50;
  // 12 units: 2 per worker = 2 vectors × 6, + 50, + 100.
  const std::uint64_t copy_phase = 100 + 12 + 50;
  EXPECT_EQ(estimate->exchange_cycles, exchange.cycles);
  EXPECT_EQ(estimate->compute_cycles, add_phase + copy_phase);
  EXPECT_EQ(estimate->total_cycles, exchange.cycles + add_phase + copy_phase);
  ASSERT_EQ(estimate->phases.size(), 3u);
  EXPECT_EQ(estimate->phases[1].slowest_tile, 1u);
  EXPECT_EQ(estimate->phases[1].busy_tiles, 2u);
  EXPECT_EQ(estimate->phases[1].cycles, add_phase);
  EXPECT_EQ(estimate->phases[1].flops, 1212u);
  EXPECT_EQ(estimate->phases[2].busy_tiles, 1u);
  // Work: 600 + 6 pairs = 303 vectors, 12 copies = 12 vectors, over 2 tiles; 16 words on the fabric.
  EXPECT_EQ(estimate->compute_bound_cycles, (303 + 12 + 1) / 2);
  EXPECT_EQ(estimate->fabric_bound_cycles, 16u);
  EXPECT_EQ(estimate->unestimated_commands, 0u);
  // The add with its barrier leads (tile 0's add is off the critical path), then the exchange, then the copy.
  ASSERT_EQ(estimate->operations.size(), 3u);
  EXPECT_EQ(estimate->operations[0].operation, "add_f16");
  EXPECT_EQ(estimate->operations[0].cycles, add_phase);
  EXPECT_EQ(estimate->operations[0].commands, 2u);
  EXPECT_EQ(estimate->operations[1].operation, "exchange");
  EXPECT_EQ(estimate->operations[1].words_moved, 16u);
  EXPECT_EQ(estimate->operations[2].operation, "copy_u64");
  EXPECT_EQ(estimate->operations[2].cycles, copy_phase);
}

TEST(RunTimeEstimate, ThePlannedEncoderLayerIsFullyEstimatedAndTheGenericOneSaysWhatIsLeftOut) {
  const EncoderConfig config{};
  const auto plan = layer::plan_encoder_layer(config, 64, layer::encoder_layer_memory_policy());
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  const auto exchanges = plan->schedule.lower_exchanges(vrex());
  const auto programs = plan->schedule.lower_tile_programs(vrex());
  ASSERT_TRUE(exchanges.has_value() && programs.has_value());
  const auto planned =
      estimate_run_time(plan->schedule, *programs, exchange_work(plan->schedule, *exchanges));
  ASSERT_TRUE(planned.has_value()) << planned.error().to_string();
  EXPECT_EQ(planned->unestimated_commands, 0u);
  EXPECT_EQ(planned->total_cycles, planned->exchange_cycles + planned->compute_cycles);
  EXPECT_GT(planned->compute_cycles, 0u);
  EXPECT_GE(planned->total_cycles, std::max(planned->compute_bound_cycles, planned->fabric_bound_cycles));
  // Exactly the same again: the estimate depends on nothing but its inputs.
  EXPECT_EQ(estimate_run_time(plan->schedule, *programs, exchange_work(plan->schedule, *exchanges)), planned);

  const auto graph = encoder_graph(config);
  ASSERT_TRUE(graph.has_value());
  const auto schedule = compile(*graph, CompilerOptions{});
  ASSERT_TRUE(schedule.has_value());
  const auto generic_programs = schedule->lower_tile_programs(vrex());
  const auto generic_exchanges = schedule->lower_exchanges(vrex());
  ASSERT_TRUE(generic_programs.has_value() && generic_exchanges.has_value());
  const auto generic =
      estimate_run_time(*schedule, *generic_programs, exchange_work(*schedule, *generic_exchanges));
  ASSERT_TRUE(generic.has_value()) << generic.error().to_string();
  std::size_t commands = 0;
  std::size_t compute_phases = 0;
  for (const Phase& phase : schedule->phases)
    if (const auto* compute = std::get_if<Phase::Compute>(&phase.value)) {
      commands += compute->commands.size();
      ++compute_phases;
    }
  EXPECT_EQ(generic->unestimated_commands, commands);
  // Only the barriers are counted for phases whose commands are not estimated.
  EXPECT_EQ(generic->compute_cycles, 100 * compute_phases);
}

}  // namespace
}  // namespace yoru::compiler
