// Planning and lowering board-scale blocked GEMMs and the 8-layer MLP for the VREX board. Each lowering
// reports, side by side: its time against a baseline that only writes as many words as it emits, the heap
// it holds at its peak and in its result against the bytes of those words plus the schedule, and its cost
// per emitted word and per tile step.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "yoru/compiler/gemm/gemm.hpp"
#include "yoru/compiler/lowering.hpp"
#include "yoru/compiler/mlp/mlp.hpp"
#include "yoru/exchange/topology.hpp"

// Live heap bytes of the whole program, counted in the global allocation functions so that what one step
// holds can be told apart from the rest of the process.
namespace heap {

std::atomic<std::int64_t> live{0};
std::atomic<std::int64_t> peak{0};

void* take(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) std::abort();
  const auto bytes = static_cast<std::int64_t>(malloc_usable_size(block));
  const std::int64_t now = live.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  std::int64_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
  return block;
}

void give(void* block) noexcept {
  if (block == nullptr) return;
  live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(block)), std::memory_order_relaxed);
  std::free(block);
}

// Starts a new peak at the current live bytes and returns them.
std::int64_t restart_peak() {
  const std::int64_t now = live.load(std::memory_order_relaxed);
  peak.store(now, std::memory_order_relaxed);
  return now;
}

}  // namespace heap

void* operator new(std::size_t size) {
  return heap::take(size);
}
void* operator new[](std::size_t size) {
  return heap::take(size);
}
void operator delete(void* block) noexcept {
  heap::give(block);
}
void operator delete[](void* block) noexcept {
  heap::give(block);
}
void operator delete(void* block, std::size_t) noexcept {
  heap::give(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  heap::give(block);
}

namespace yoru::compiler {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t BOARD_TILES = 1472;
constexpr std::uint16_t BLOCK = 64;
constexpr std::uint16_t INNER_BLOCK = 32;

const exchange::Topology& vrex() {
  static const exchange::Topology topology = exchange::Topology::vrex();
  return topology;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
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

// A schedule with the heap bytes it holds.
struct Planned {
  Schedule schedule;
  std::int64_t bytes = 0;
};

// Plans with `planner` and keeps only the schedule, measuring what it holds.
template <typename Planner>
Result<Planned> planned(Planner planner) {
  const std::int64_t before = heap::live.load();
  Planned result;
  {
    auto plan = planner();
    if (!plan) return std::unexpected(plan.error());
    result.schedule = std::move(plan->schedule);
  }
  result.bytes = heap::live.load() - before;
  return result;
}

void report_plan(benchmark::State& state, const Schedule& schedule) {
  state.counters["phases"] = static_cast<double>(schedule.phases.size());
  std::size_t commands = 0;
  for (const Phase& phase : schedule.phases)
    if (const auto* compute = std::get_if<Phase::Compute>(&phase.value)) commands += compute->commands.size();
  state.counters["commands"] = static_cast<double>(commands);
  state.counters["allocations"] = static_cast<double>(schedule.allocations.size());
  state.counters["peak_process_bytes"] = peak_process_bytes();
}

// Reports the heap bytes a planned schedule held, measured by releasing it.
void report_released(benchmark::State& state, std::optional<Schedule>& schedule) {
  const std::int64_t before = heap::live.load();
  schedule.reset();
  state.counters["schedule_bytes"] = static_cast<double>(before - heap::live.load());
}

// Processor seconds used so far by every thread of the process. On a shared machine this is steadier than
// the elapsed time, which counts waiting for a processor too.
double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Elapsed and processor seconds of one step.
struct Timing {
  double seconds = 0;
  double cpu_seconds = 0;
};

template <typename Step>
Timing timed(Step step) {
  const double cpu_start = process_cpu_seconds();
  const Clock::time_point start = Clock::now();
  step();
  return {seconds_since(start), process_cpu_seconds() - cpu_start};
}

// Writes `sizes` words into one growing vector per program, as the program builders do; the fastest of a
// few runs.
Timing baseline_timing(const std::vector<std::size_t>& sizes) {
  Timing fastest;
  for (int run = 0; run < 3; ++run) {
    const Timing timing = timed([&] {
      std::vector<std::vector<std::uint32_t>> programs(sizes.size());
      for (std::size_t p = 0; p < sizes.size(); ++p)
        for (std::size_t w = 0; w < sizes[p]; ++w) programs[p].push_back(static_cast<std::uint32_t>(w));
      benchmark::DoNotOptimize(programs.data());
      benchmark::ClobberMemory();
    });
    fastest = run == 0 ? timing
                       : Timing{std::min(fastest.seconds, timing.seconds),
                                std::min(fastest.cpu_seconds, timing.cpu_seconds)};
  }
  return fastest;
}

// Times the whole lowering to per-tile programs, exchange encoding included; releasing the programs
// afterwards is not timed.
void lower(benchmark::State& state, const Planned& planned) {
  const Schedule& schedule = planned.schedule;
  std::vector<std::size_t> program_sizes;
  {
    // Only their sizes are kept: the process peak counts what the lowering holds, not these.
    const auto exchanges = schedule.lower_exchanges(vrex());
    if (!exchanges) {
      state.SkipWithError(exchanges.error().to_string().c_str());
      return;
    }
    for (const LoweredExchangePhase& phase : *exchanges)
      for (const LoweredExchangeEpoch& epoch : phase.epochs)
        for (const auto& [tile, program] : epoch.tile_rows) program_sizes.push_back(program.size());
  }
  const auto words =
      static_cast<double>(std::reduce(program_sizes.begin(), program_sizes.end(), std::size_t{0}));
  const Timing baseline = baseline_timing(program_sizes);

  Timing lowering;
  std::int64_t lowering_peak = 0, programs_bytes = 0;
  std::size_t steps = 0;
  for (auto _ : state) {
    const std::int64_t before = heap::restart_peak();
    Result<std::vector<LoweredTileProgram>> programs;
    const Timing timing = timed([&] { programs = schedule.lower_tile_programs(vrex()); });
    lowering.seconds += timing.seconds;
    lowering.cpu_seconds += timing.cpu_seconds;
    if (!programs) {
      state.SkipWithError(programs.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(programs->data());
    state.PauseTiming();
    lowering_peak = std::max(lowering_peak, heap::peak.load() - before);
    programs_bytes = heap::live.load() - before;
    steps = 0;
    for (const LoweredTileProgram& program : *programs) steps += program.steps.size();
    programs = {};
    state.ResumeTiming();
  }
  const auto iterations = static_cast<double>(state.iterations());
  const double mean_seconds = lowering.seconds / iterations;
  state.counters["words"] = words;
  state.counters["steps"] = static_cast<double>(steps);
  state.counters["ns_per_word"] = mean_seconds * 1e9 / words;
  state.counters["ns_per_step"] = mean_seconds * 1e9 / static_cast<double>(steps);
  state.counters["baseline_ms"] = baseline.seconds * 1e3;
  state.counters["times_baseline"] = mean_seconds / baseline.seconds;
  // Processor time of every lowering thread against the baseline's.
  state.counters["cpu_times_baseline"] = lowering.cpu_seconds / iterations / baseline.cpu_seconds;
  state.counters["words_bytes"] = 4 * words;
  state.counters["schedule_bytes"] = static_cast<double>(planned.bytes);
  state.counters["programs_bytes"] = static_cast<double>(programs_bytes);
  state.counters["lowering_peak_bytes"] = static_cast<double>(lowering_peak);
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
  report_released(state, schedule);
}

void BM_LowerGemm(benchmark::State& state, std::uint16_t size, GemmDataType type) {
  const std::optional<BlockedGemmConfig> config = board_gemm(size, type);
  if (!config) {
    state.SkipWithError("no row block");
    return;
  }
  const auto plan = planned([&] { return plan_blocked_gemm(*config); });
  if (!plan) {
    state.SkipWithError(plan.error().to_string().c_str());
    return;
  }
  lower(state, *plan);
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
  report_released(state, schedule);
}

void BM_LowerMlp(benchmark::State& state) {
  const auto plan = planned([] { return plan_blocked_mlp(board_mlp()); });
  if (!plan) {
    state.SkipWithError(plan.error().to_string().c_str());
    return;
  }
  lower(state, *plan);
}

BENCHMARK_CAPTURE(BM_PlanGemm, f32_2048, 2048, GemmDataType::F32{})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LowerGemm, f32_2048, 2048, GemmDataType::F32{})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlanGemm, f32_4096, 4096, GemmDataType::F32{})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LowerGemm, f32_4096, 4096, GemmDataType::F32{})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanMlp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LowerMlp)->Unit(benchmark::kMillisecond);
// The cost per word and per step as F16 products grow; the two largest run once, being slow.
BENCHMARK_CAPTURE(BM_PlanGemm, f16_4096, 4096, GemmDataType::F16{})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LowerGemm, f16_2048, 2048, GemmDataType::F16{})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LowerGemm, f16_4096, 4096, GemmDataType::F16{})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LowerGemm, f16_5120, 5120, GemmDataType::F16{})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_LowerGemm, f16_8192, 8192, GemmDataType::F16{})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace yoru::compiler
