// Appending a board-scale F16 GEMM to a parent schedule that already holds a few thousand allocations: the
// thread CPU time of the whole append, split into the rotation search, the relocation into free SRAM and the
// composition (prelude, renumbering and splicing).

#include <benchmark/benchmark.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "yoru/compiler/gemm/append.hpp"

namespace yoru::compiler {
namespace {

constexpr std::uint16_t BOARD_TILES = 1472;
constexpr std::uint16_t SIZE = 2048;
constexpr std::uint16_t BLOCK = 64;
constexpr std::uint16_t INNER_BLOCK = 64;

BlockedGemmConfig appended_config() {
  const GemmDataType type = GemmDataType::F16{};
  return {.rows = SIZE,
          .inner_dimension = SIZE,
          .columns = SIZE,
          .block_dimension = BLOCK,
          .inner_block_dimension = INNER_BLOCK,
          .row_block_dimension =
              choose_gemm_row_block_for(SIZE, INNER_BLOCK, SIZE, BLOCK, BOARD_TILES, type).value_or(0),
          .tile_count = BOARD_TILES,
          .data_base = 0xA0000,
          .data_limit = 0xC8000,
          .data_type = type,
          .retain_profile_metadata = false};
}

MemoryPolicy board_policy() {
  MemoryPolicy memory;
  memory.resident = {{0xC8000, 0xE8000}};
  memory.transient = {{0xA0000, 0xC8000}};
  return memory;
}

// A parent of some earlier work: two resident blocks per tile, one dead scratch block per tile, and the
// GEMM's A16 input cut like its left blocks, spread over the board from tile 7 on.
struct Parent {
  Schedule schedule;
  std::vector<BlockPlacement> input;
};

std::optional<Parent> board_parent(const BlockedGemmConfig& config) {
  const auto plan = plan_blocked_gemm(config);
  if (!plan) return std::nullopt;
  Parent parent;
  Schedule& schedule = parent.schedule;
  schedule.tile_count = BOARD_TILES;
  for (int phase = 0; phase < 4; ++phase) schedule.phases.push_back(Phase::Exchange{});
  std::vector<std::uint32_t> cursors(BOARD_TILES, 0xA0000);
  std::size_t tensor = 1;
  for (std::uint16_t tile = 0; tile < BOARD_TILES; ++tile) {
    schedule.allocations.push_back(
        {TensorId{tensor++}, tile, 0xE0000, 0x1000, 0, LIVE_TO_END, AllocationKind::Home{}});
    schedule.allocations.push_back(
        {TensorId{tensor++}, tile, 0xA0000, 0x800, 0, LIVE_TO_END, AllocationKind::Home{}});
    schedule.allocations.push_back({TensorId{tensor++}, tile, 0xA0800, 0x2000, 1, 3, AllocationKind::Home{}});
    cursors[tile] = 0xA0800;
  }
  for (std::size_t k = 0; k < plan->left.size(); ++k) {
    BlockPlacement block = plan->left[k];
    block.tensor = TensorId{tensor++};
    block.tile = static_cast<std::uint16_t>((k + 7) % BOARD_TILES);
    block.address = cursors[block.tile];
    const std::uint32_t bytes = std::uint32_t{block.rows} * block.columns * 2;
    cursors[block.tile] += bytes;
    schedule.allocations.push_back(
        {block.tensor, block.tile, block.address, bytes, 0, LIVE_TO_END, AllocationKind::Home{}});
    parent.input.push_back(block);
  }
  return parent;
}

// CPU time of this thread, in seconds: on a shared machine it, unlike the wall clock, counts only our work.
double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double seconds_since(double start) {
  return thread_seconds() - start;
}

void BM_AppendGemm(benchmark::State& state) {
  const BlockedGemmConfig config = appended_config();
  const std::optional<Parent> parent = board_parent(config);
  if (!parent) {
    state.SkipWithError("no board parent");
    return;
  }
  double rotation = 0, relocation = 0, composition = 0;
  std::size_t allocations = 0;
  for (auto _ : state) {
    // The steps the append performs, timed one by one; the append itself is the reported time.
    const auto plan_start = thread_seconds();
    const auto plan = plan_blocked_gemm(config);
    const double planning = seconds_since(plan_start);
    const auto rotation_start = thread_seconds();
    const MemoryPolicy memory = board_policy();
    benchmark::DoNotOptimize(
        choose_resident_tile_rotation_in_arenas(parent->schedule, plan->right, 2, memory.resident, 0));
    const double searching = seconds_since(rotation_start);
    const auto relocation_start = thread_seconds();
    const auto relocated =
        plan_appended_blocked_gemm_with_memory_policy(parent->schedule, config, board_policy());
    const double planned_and_relocated = seconds_since(relocation_start);

    Schedule schedule = parent->schedule;
    const auto append_start = thread_seconds();
    const auto appended = append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(schedule, parent->input,
                                                                                     config, board_policy());
    const double appending = seconds_since(append_start);
    if (!plan || !relocated || !appended) {
      state.SkipWithError("append failed");
      return;
    }
    state.SetIterationTime(appending);
    rotation += searching;
    relocation += planned_and_relocated - planning - searching;
    composition += appending - planned_and_relocated;
    allocations = schedule.allocations.size();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["rotation_ms"] = rotation / iterations * 1e3;
  state.counters["relocation_ms"] = relocation / iterations * 1e3;
  state.counters["composition_ms"] = composition / iterations * 1e3;
  state.counters["parent_allocations"] = static_cast<double>(parent->schedule.allocations.size());
  state.counters["allocations"] = static_cast<double>(allocations);
}

BENCHMARK(BM_AppendGemm)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace yoru::compiler
