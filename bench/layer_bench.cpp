// The BERT-base encoder layer (sequence 128, hidden 768, 12 heads, feed-forward 3072) composed from the
// planners for the whole VREX board: planning, planning with lowering, and the layer's run on the model;
// and a stack of twelve planned and lowered.

#include <benchmark/benchmark.h>

#include <cmath>
#include <stdexcept>

#include "yoru/compiler/encoder.hpp"
#include "yoru/compiler/layer/layer.hpp"
#include "yoru/compiler/lowering.hpp"
#include "yoru/exchange/topology.hpp"
#include "yoru/model/encoder.hpp"

namespace yoru::compiler::layer {
namespace {

constexpr std::uint16_t BOARD_TILES = 1472;
const EncoderConfig BERT_BASE{128, 768, 12, 3072};

const exchange::Topology& vrex() {
  static const exchange::Topology topology = exchange::Topology::vrex();
  return topology;
}

EncoderLayerPlan bert_plan() {
  auto plan = plan_encoder_layer(BERT_BASE, BOARD_TILES, encoder_layer_memory_policy());
  if (!plan) throw std::runtime_error(plan.error().to_string());
  return std::move(*plan);
}

void BM_PlanEncoderLayer(benchmark::State& state) {
  const MemoryPolicy memory = encoder_layer_memory_policy();
  for (auto _ : state) benchmark::DoNotOptimize(plan_encoder_layer(BERT_BASE, BOARD_TILES, memory));
}
BENCHMARK(BM_PlanEncoderLayer)->Unit(benchmark::kMillisecond);

// Argument 0: stationary weights (the default); 1: the blocked GEMMs that stream their weights.
void BM_PlanAndLowerEncoderLayer(benchmark::State& state) {
  const MemoryPolicy memory = encoder_layer_memory_policy();
  const WeightPlacement weights =
      state.range(0) == 0 ? WeightPlacement::Stationary : WeightPlacement::Streamed;
  for (auto _ : state) {
    const auto plan = plan_encoder_layer(BERT_BASE, BOARD_TILES, memory, weights);
    if (!plan) throw std::runtime_error(plan.error().to_string());
    benchmark::DoNotOptimize(plan->schedule.lower_tile_programs(vrex()));
  }
}
BENCHMARK(BM_PlanAndLowerEncoderLayer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RunEncoderLayerOnModel(benchmark::State& state) {
  const EncoderLayerPlan plan = bert_plan();
  const auto programs = plan.schedule.lower_tile_programs(vrex());
  model::HostMatrix input(BERT_BASE.sequence, BERT_BASE.hidden);
  for (std::size_t i = 0; i < input.values.size(); ++i)
    input.values[i] = static_cast<float>(std::sin(0.37 * i));
  const EncoderWeights weights = EncoderWeights::deterministic(BERT_BASE);
  for (auto _ : state)
    benchmark::DoNotOptimize(model::run_encoder_layer(plan, *programs, input, weights, vrex()));
}
BENCHMARK(BM_RunEncoderLayerOnModel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Twelve BERT-base layers in one program, post-norm with the exact GeLU: planning with lowering.
void BM_PlanAndLowerEncoderStack(benchmark::State& state) {
  const MemoryPolicy memory = encoder_layer_memory_policy();
  EncoderConfig config = BERT_BASE;
  config.norm = NormPlacement::Post;
  config.gelu = GeluForm::Erf;
  const auto layers = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    const auto plan = plan_encoder_stack(config, layers, BOARD_TILES, memory);
    if (!plan) throw std::runtime_error(plan.error().to_string());
    benchmark::DoNotOptimize(plan->schedule.lower_tile_programs(vrex()));
  }
}
BENCHMARK(BM_PlanAndLowerEncoderStack)->Arg(12)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace yoru::compiler::layer
