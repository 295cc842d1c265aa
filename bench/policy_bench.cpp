// Cost of MemoryPolicy::occupied_all over a chain of appends to one schedule: with the shared cache each
// call folds in only what the append added, against a fresh cache per call that rescans the schedule.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "yoru/compiler/policy.hpp"

namespace yoru::compiler {
namespace {

constexpr std::uint16_t TILES = 1472;
constexpr std::uint32_t BASE = 0x10000;
constexpr std::uint32_t LIMIT = YORU21_HIGHEST_DATA_LIMIT;
constexpr int APPENDS_PER_CHAIN = 16;

// Appends `count` resident 64-byte blocks, dealt round-robin over the tiles and packed behind what each
// tile already holds, as the append planners leave them.
void append_blocks(Schedule& schedule, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t index = schedule.allocations.size();
    schedule.allocations.push_back({TensorId{index}, static_cast<std::uint16_t>(index % TILES),
                                    static_cast<std::uint32_t>(BASE + index / TILES * 64), 64, 0, LIVE_TO_END,
                                    AllocationKind::Home{}});
  }
}

// Times a chain of appends of state.range(1) allocations each to a schedule that starts with
// state.range(0) allocations, calling occupied_all after each append with `policy_for_call` (the shared
// policy, or a fresh one).
template <typename PolicyForCall>
void run_chain(benchmark::State& state, PolicyForCall policy_for_call) {
  const auto existing = static_cast<std::size_t>(state.range(0));
  const auto added = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    Schedule schedule;
    schedule.tile_count = TILES;
    // Room for the whole chain, so that no reallocation of the schedule lands in the timed appends.
    schedule.allocations.reserve(existing + APPENDS_PER_CHAIN * added);
    append_blocks(schedule, existing);
    const MemoryPolicy shared;
    benchmark::DoNotOptimize(shared.occupied_all(schedule, BASE, LIMIT));

    const auto start = std::chrono::steady_clock::now();
    for (int append = 0; append < APPENDS_PER_CHAIN; ++append) {
      append_blocks(schedule, added);
      benchmark::DoNotOptimize(policy_for_call(shared).occupied_all(schedule, BASE, LIMIT));
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["existing_allocations"] = static_cast<double>(existing);
  state.counters["added_per_call"] = static_cast<double>(added);
  state.counters["calls"] = benchmark::Counter(static_cast<double>(state.iterations()) * APPENDS_PER_CHAIN);
}

void BM_OccupiedAllChainCached(benchmark::State& state) {
  run_chain(state, [](const MemoryPolicy& shared) -> const MemoryPolicy& { return shared; });
}

void BM_OccupiedAllChainRescan(benchmark::State& state) {
  run_chain(state, [](const MemoryPolicy&) { return MemoryPolicy{}; });
}

// Times are for a whole chain of 16 appends. The cached chain follows what each append adds and barely
// notices the schedule's size; the rescan follows the size of the schedule.
BENCHMARK(BM_OccupiedAllChainCached)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->ArgsProduct({{4096, 32768, 262144}, {256}})
    ->ArgsProduct({{262144}, {64, 1024, 4096}});
BENCHMARK(BM_OccupiedAllChainRescan)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->ArgsProduct({{4096, 32768, 262144}, {256}});

}  // namespace
}  // namespace yoru::compiler
