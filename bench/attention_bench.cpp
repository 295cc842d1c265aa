// Planning, composing and lowering board-scale attention for the VREX board: BERT-base (sequence 128,
// hidden 768, 12 heads) and batch 8 × sequence 256 × hidden 1024 (16 heads), each step timed on its own.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "yoru/compiler/attention/attention.hpp"
#include "yoru/compiler/attention/compose.hpp"
#include "yoru/compiler/lowering.hpp"
#include "yoru/exchange/topology.hpp"

namespace yoru::compiler::attention {
namespace {

constexpr std::uint16_t BOARD_TILES = 1472;
// Queries, keys and values arrive as shards of this many rows, which also sets the attention's blocks.
constexpr std::uint16_t SHARD_ROWS = 16;

const exchange::Topology& vrex() {
  static const exchange::Topology topology = exchange::Topology::vrex();
  return topology;
}

struct Layer {
  std::uint16_t batch;
  std::uint16_t sequence;
  std::uint16_t hidden;
  std::uint16_t heads;
};

constexpr Layer BERT_BASE{1, 128, 768, 12};
constexpr Layer BATCH_8{8, 256, 1024, 16};

FlashAttentionConfig config_of(const Layer& layer, std::uint16_t batch, std::uint16_t block_rows) {
  return {.data_base = 0xA0000,
          .data_limit = 0xE8000,
          .batch_size = batch,
          .sequence_length = layer.sequence,
          .hidden_size = layer.hidden,
          .attention_heads = layer.heads,
          .query_block_rows = block_rows,
          .key_block_rows = block_rows,
          .tile_count = BOARD_TILES};
}

// A board schedule holding, per batch item, resident query, key and value row shards, each on a tile of its
// own at 0x58000, clear of the attention's data area.
struct ShardedLayer {
  Schedule schedule;
  std::vector<std::vector<RowShardPlacement>> query, key, value;
};

ShardedLayer sharded(const Layer& layer) {
  ShardedLayer sharded;
  sharded.schedule.tile_count = BOARD_TILES;
  const std::uint32_t bytes = (layer.hidden + 15u) / 16 * SHARD_ROWS * 32;
  std::size_t tensor = 0;
  std::uint16_t tile = 0;
  const auto shards = [&] {
    std::vector<RowShardPlacement> placed;
    for (std::uint16_t row = 0; row < layer.sequence; row += SHARD_ROWS) {
      sharded.schedule.allocations.push_back(
          {TensorId{tensor}, tile, 0x58000, bytes, 0, LIVE_TO_END, AllocationKind::Home{}});
      placed.push_back({TensorId{tensor++}, 0x58000, tile++, row, SHARD_ROWS, layer.hidden});
    }
    return placed;
  };
  for (std::uint16_t batch = 0; batch < layer.batch; ++batch) {
    sharded.query.push_back(shards());
    sharded.key.push_back(shards());
    sharded.value.push_back(shards());
  }
  return sharded;
}

// Composes every batch item's attention one after the other (composition takes one batch item at a
// time) and gathers each output into row shards.
Result<void> compose(const Layer& layer, ShardedLayer& layer_shards) {
  for (std::uint16_t batch = 0; batch < layer.batch; ++batch) {
    auto plan = append_flash_attention_from_a16_qkv(layer_shards.schedule, layer_shards.query[batch],
                                                    layer_shards.key[batch], layer_shards.value[batch],
                                                    config_of(layer, 1, 0));
    if (!plan) return std::unexpected(plan.error());
    auto output = append_flash_attention_to_a16_row_shards(layer_shards.schedule, *plan, 0xA0000, 0xE8000);
    if (!output) return std::unexpected(output.error());
  }
  return {};
}

void report(benchmark::State& state, const Schedule& schedule) {
  state.counters["phases"] = static_cast<double>(schedule.phases.size());
  state.counters["allocations"] = static_cast<double>(schedule.allocations.size());
}

void BM_PlanAttention(benchmark::State& state, Layer layer) {
  std::optional<FlashAttentionPlan> plan;
  for (auto _ : state) {
    auto planned = plan_flash_attention(config_of(layer, layer.batch, 0));
    if (!planned) {
      state.SkipWithError(planned.error().to_string().c_str());
      return;
    }
    plan = std::move(*planned);
  }
  state.counters["tasks"] = static_cast<double>(plan->tasks.size());
  report(state, plan->schedule);
}

void BM_ComposeAttention(benchmark::State& state, Layer layer) {
  const ShardedLayer input = sharded(layer);
  std::optional<ShardedLayer> composed;
  for (auto _ : state) {
    state.PauseTiming();
    composed = input;
    state.ResumeTiming();
    if (auto done = compose(layer, *composed); !done) {
      state.SkipWithError(done.error().to_string().c_str());
      return;
    }
  }
  report(state, composed->schedule);
}

// Lowers the composed layer (or, for several batch items, the stand-alone plan too).
void BM_LowerAttention(benchmark::State& state, Layer layer, bool composed) {
  Schedule schedule;
  if (composed) {
    ShardedLayer input = sharded(layer);
    if (auto done = compose(layer, input); !done) {
      state.SkipWithError(done.error().to_string().c_str());
      return;
    }
    schedule = std::move(input.schedule);
  } else {
    auto plan = plan_flash_attention(config_of(layer, layer.batch, 0));
    if (!plan) {
      state.SkipWithError(plan.error().to_string().c_str());
      return;
    }
    schedule = std::move(plan->schedule);
  }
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
  report(state, schedule);
}

BENCHMARK_CAPTURE(BM_PlanAttention, bert_base, BERT_BASE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ComposeAttention, bert_base, BERT_BASE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LowerAttention, bert_base_composed, BERT_BASE, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlanAttention, b8_s256_h1024, BATCH_8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ComposeAttention, b8_s256_h1024, BATCH_8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LowerAttention, b8_s256_h1024_planned, BATCH_8, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LowerAttention, b8_s256_h1024_composed, BATCH_8, true)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace yoru::compiler::attention
