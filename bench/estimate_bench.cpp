// The run-time estimate of the BERT-base encoder layer (sequence 128, hidden 768, 12 heads, feed-forward
// 3072) on the whole VREX board, next to the lowering it reads: the estimate should cost a small fraction.

#include <benchmark/benchmark.h>

#include <stdexcept>

#include "yoru/compiler/encoder.hpp"
#include "yoru/compiler/estimate.hpp"
#include "yoru/compiler/layer/layer.hpp"
#include "yoru/compiler/lowering.hpp"
#include "yoru/exchange/topology.hpp"

namespace yoru::compiler {
namespace {

// Times the run-time estimate of the BERT-base encoder layer next to the two lowerings it reads.
// bert_base builds one shared Lowered on its first call: it plans the layer, then lowers that
// schedule to exchange phases and tile programs. One benchmark repeats both lowerings from the
// shared schedule. The other derives exchange work from the stored exchanges, estimates run time
// from it, and reports the cycle counts. Any failure to plan, lower or estimate throws.
constexpr std::uint16_t BOARD_TILES = 1472;
const EncoderConfig BERT_BASE{128, 768, 12, 3072};

struct Lowered {
  Schedule schedule;
  std::vector<LoweredExchangePhase> exchanges;
  std::vector<LoweredTileProgram> programs;
};

// A function-local static set by a lambda, so planning and lowering run once and later calls reuse
// the result; if the lambda throws, the next call tries again.
const Lowered& bert_base() {
  static const Lowered lowered = [] {
    auto plan = layer::plan_encoder_layer(BERT_BASE, BOARD_TILES, layer::encoder_layer_memory_policy());
    if (!plan) throw std::runtime_error(plan.error().to_string());
    Lowered result{std::move(plan->schedule), {}, {}};
    const auto topology = exchange::Topology::vrex();
    auto exchanges = result.schedule.lower_exchanges(topology);
    auto programs = result.schedule.lower_tile_programs(topology);
    // Both lowerings read the same schedule and topology, and a failure in either one rejects the
    // layer.
    if (!exchanges || !programs) throw std::runtime_error("the BERT-base layer does not lower");
    result.exchanges = std::move(*exchanges);
    result.programs = std::move(*programs);
    return result;
  }();
  return lowered;
}

void BM_LowerEncoderLayerForTheEstimate(benchmark::State& state) {
  const Lowered& layer = bert_base();
  const auto topology = exchange::Topology::vrex();
  for (auto _ : state) {
    // Each iteration runs both lowerings and discards them, giving the cost the estimate is
    // measured against.
    benchmark::DoNotOptimize(layer.schedule.lower_exchanges(topology));
    benchmark::DoNotOptimize(layer.schedule.lower_tile_programs(topology));
  }
}
BENCHMARK(BM_LowerEncoderLayerForTheEstimate)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EstimateEncoderLayer(benchmark::State& state) {
  const Lowered& layer = bert_base();
  // Starts as an error only so it has a value; after the loop it holds the last iteration's
  // estimate.
  Result<RunTimeEstimate> estimate = std::unexpected(CompileError::graph("not run"));
  for (auto _ : state) {
    // exchange_work runs inside the loop, so its cost counts toward the estimate.
    estimate =
        estimate_run_time(layer.schedule, layer.programs, exchange_work(layer.schedule, layer.exchanges));
    benchmark::DoNotOptimize(estimate);
  }
  // Checked only after timing, so a failed estimate is still timed before it throws.
  if (!estimate) throw std::runtime_error(estimate.error().to_string());
  state.counters["total_cycles"] = static_cast<double>(estimate->total_cycles);
  state.counters["exchange_cycles"] = static_cast<double>(estimate->exchange_cycles);
  state.counters["compute_cycles"] = static_cast<double>(estimate->compute_cycles);
  state.counters["compute_bound"] = static_cast<double>(estimate->compute_bound_cycles);
  state.counters["fabric_bound"] = static_cast<double>(estimate->fabric_bound_cycles);
}
BENCHMARK(BM_EstimateEncoderLayer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace yoru::compiler
