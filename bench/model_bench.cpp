// Running a board-scale F16 GEMM on the device model: simulated fabric words per second and kernel
// GFLOP/s over the whole run (lowering and operand writes happen once, outside the timed loop).

#include <benchmark/benchmark.h>

#include <cstdint>

#include "yoru/compiler/gemm/gemm.hpp"
#include "yoru/compiler/lowering.hpp"
#include "yoru/exchange/topology.hpp"
#include "yoru/model.hpp"

namespace yoru::model {
namespace {

// Times only model::run: the row block is tuned, the plan lowered and the operands built before
// the loop, and per-iteration SRAM setup is paused.
void BM_ModelGemmF16_1024(benchmark::State& state) {
  constexpr std::uint16_t SIZE = 1024;
  constexpr std::uint16_t TILES = 1472;
  const compiler::GemmDataType type = compiler::GemmDataType::F16{};
  // The argument order is rows, inner block, columns, block, tiles, type, as in the demo's gemm
  // mode.
  const auto row_block = compiler::choose_gemm_row_block_for(SIZE, 32, SIZE, 64, TILES, type);
  const compiler::BlockedGemmConfig config{.rows = SIZE,
                                           .inner_dimension = SIZE,
                                           .columns = SIZE,
                                           .block_dimension = 64,
                                           .inner_block_dimension = 32,
                                           .row_block_dimension = row_block.value_or(0),
                                           .tile_count = TILES,
                                           .data_base = 0xA0000,
                                           .data_limit = 0xE8000,
                                           .data_type = type};
  const auto topology = exchange::Topology::vrex();
  const auto plan = compiler::plan_blocked_gemm(config);
  // SkipWithError returns void, so it can be returned directly from this void function.
  if (!plan) return state.SkipWithError(plan.error().to_string().c_str());
  const auto programs = plan->schedule.lower_tile_programs(topology);
  if (!programs) return state.SkipWithError(programs.error().to_string().c_str());
  const GemmFormats formats = gemm_formats(type);
  const HostMatrix left = deterministic_matrix(SIZE, SIZE, 1);
  const HostMatrix right = deterministic_matrix(SIZE, SIZE, 2);
  std::uint64_t words = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh SRAM per iteration, with both operands rewritten, so every timed run starts from the
    // same contents.
    BoardSram sram(TILES);
    const bool written = write_blocks(sram, plan->left, left, formats.left).has_value() &&
                         write_blocks(sram, plan->right, right, formats.right).has_value();
    state.ResumeTiming();
    // Timing has already resumed here, so a failed write is checked after ResumeTiming.
    if (!written) return state.SkipWithError("operands do not fit their blocks");
    const auto report = run(sram, topology, plan->schedule, *programs);
    if (!report) return state.SkipWithError(report.error().to_string().c_str());
    // Words moved are summed over all iterations for the rate counter below.
    words += report->words_moved();
  }
  // 2N³ operations per product: 2 × 1024³ = 2147483648, about 2.15 GFLOP per iteration; kIsRate
  // divides by elapsed time.
  const double flops = 2.0 * SIZE * SIZE * SIZE * static_cast<double>(state.iterations());
  state.counters["fabric_words_per_s"] =
      benchmark::Counter(static_cast<double>(words), benchmark::Counter::kIsRate);
  state.counters["kernel_GFLOP_per_s"] = benchmark::Counter(flops / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ModelGemmF16_1024)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace yoru::model
