// Planning and lowering board-scale blocked GEMMs and the 8-layer MLP for the VREX board: the time of each
// step, the words the lowering emits per second, and the peak memory of the process.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "yoru/compiler/gemm.hpp"
#include "yoru/compiler/lowering.hpp"
#include "yoru/compiler/mlp/mlp.hpp"
#include "yoru/exchange/topology.hpp"

namespace yoru::compiler {
namespace {

constexpr std::uint16_t BOARD_TILES = 1472;
constexpr std::uint16_t BLOCK = 64;
constexpr std::uint16_t INNER_BLOCK = 32;

const exchange::Topology& vrex() {
  static const exchange::Topology topology = exchange::Topology::vrex();
  return topology;
}

// A square product on the whole board with the tuned row block.
std::optional<BlockedGemmConfig> board_gemm(std::uint16_t size, GemmDataType type) {
  const std::optional<std::uint16_t> row_block =
      choose_gemm_row_block_for(size, INNER_BLOCK, size, BLOCK, BOARD_TILES, type);
  if (!row_block) return std::nullopt;
  return BlockedGemmConfig{.rows = size,
                           .inner_dimension = size,
                           .columns = size,
                           .block_dimension = BLOCK,
                           .inner_block_dimension = INNER_BLOCK,
                           .row_block_dimension = *row_block,
                           .tile_count = BOARD_TILES,
                           .data_base = 0xA0000,
                           .data_limit = 0xE8000,
                           .data_type = type,
                           .retain_profile_metadata = false};
}

// Eight 32-bit layers of 512 × 2048 activations, each one wave on the board.
BlockedMlpConfig board_mlp() {
  return {.batch = 512,
          .width = 2048,
          .layers = 8,
          .block_dimension = BLOCK,
          .inner_block_dimension = BLOCK,
          .row_block_dimension = choose_gemm_row_block(512, BLOCK, 2048, BLOCK, BOARD_TILES).value_or(0),
          .tile_count = BOARD_TILES,
          .data_base = 0xA0000,
          .data_limit = 0xE8000,
          .data_type = GemmDataType::F32{}};
}

// The largest resident set the process has had so far, in bytes. It never falls, so a benchmark run on its
// own (--benchmark_filter) shows its own peak.
double peak_process_bytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

// Words of every tile program of every lowered exchange phase.
std::size_t emitted_words(const std::vector<LoweredExchangePhase>& phases) {
  std::size_t words = 0;
  for (const LoweredExchangePhase& phase : phases)
    for (const LoweredExchangeEpoch& epoch : phase.epochs)
      for (const auto& [tile, program] : epoch.tile_rows) words += program.size();
  return words;
}

void report_plan(benchmark::State& state, const Schedule& schedule) {
  state.counters["phases"] = static_cast<double>(schedule.phases.size());
  state.counters["allocations"] = static_cast<double>(schedule.allocations.size());
  state.counters["peak_process_bytes"] = peak_process_bytes();
}

// Times the whole lowering to per-tile programs, exchange encoding included; releasing the programs
// afterwards is not timed.
void lower(benchmark::State& state, const Schedule& schedule) {
  const auto exchanges = schedule.lower_exchanges(vrex());
  if (!exchanges) {
    state.SkipWithError(exchanges.error().to_string().c_str());
    return;
  }
  const std::size_t words = emitted_words(*exchanges);
  for (auto _ : state) {
    auto programs = schedule.lower_tile_programs(vrex());
    if (!programs) {
      state.SkipWithError(programs.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(programs->data());
    state.PauseTiming();
    programs = {};
    state.ResumeTiming();
  }
  state.counters["words"] = static_cast<double>(words);
  state.counters["words_per_second"] =
      benchmark::Counter(static_cast<double>(words), benchmark::Counter::kIsIterationInvariantRate);
  report_plan(state, schedule);
}

void BM_PlanGemm(benchmark::State& state, std::uint16_t size, GemmDataType type) {
  const std::optional<BlockedGemmConfig> config = board_gemm(size, type);
  if (!config) {
    state.SkipWithError("no row block");
    return;
  }
  std::optional<Schedule> schedule;
  for (auto _ : state) {
    auto plan = plan_blocked_gemm(*config);
    if (!plan) {
      state.SkipWithError(plan.error().to_string().c_str());
      return;
    }
    schedule = std::move(plan->schedule);
  }
  state.counters["row_block"] = config->row_block_dimension;
  report_plan(state, *schedule);
}

void BM_LowerGemm(benchmark::State& state, std::uint16_t size, GemmDataType type) {
  const std::optional<BlockedGemmConfig> config = board_gemm(size, type);
  const auto plan =
      config ? plan_blocked_gemm(*config) : std::unexpected(CompileError::graph("no row block"));
  if (!plan) {
    state.SkipWithError(plan.error().to_string().c_str());
    return;
  }
  lower(state, plan->schedule);
}

void BM_PlanMlp(benchmark::State& state) {
  std::optional<Schedule> schedule;
  for (auto _ : state) {
    auto plan = plan_blocked_mlp(board_mlp());
    if (!plan) {
      state.SkipWithError(plan.error().to_string().c_str());
      return;
    }
    schedule = std::move(plan->schedule);
  }
  report_plan(state, *schedule);
}

void BM_LowerMlp(benchmark::State& state) {
  const auto plan = plan_blocked_mlp(board_mlp());
  if (!plan) {
    state.SkipWithError(plan.error().to_string().c_str());
    return;
  }
  lower(state, plan->schedule);
}

BENCHMARK_CAPTURE(BM_PlanGemm, f32_2048, 2048, GemmDataType::F32{})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LowerGemm, f32_2048, 2048, GemmDataType::F32{})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlanGemm, f16_4096, 4096, GemmDataType::F16{})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LowerGemm, f16_4096, 4096, GemmDataType::F16{})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlanGemm, f32_4096, 4096, GemmDataType::F32{})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LowerGemm, f32_4096, 4096, GemmDataType::F32{})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanMlp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LowerMlp)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace yoru::compiler
