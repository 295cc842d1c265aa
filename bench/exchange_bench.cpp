// Plans per second for transfers spread over the whole VREX board.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "yoru/exchange/program.hpp"
#include "yoru/exchange/topology.hpp"

namespace yoru::exchange {
namespace {

constexpr std::uint16_t TILES = 1472;

// Every tile sends to the tile 37 × tile + 11 (mod 1472): a permutation without fixed points whose pairs
// cover all rows and columns.
std::uint16_t partner(std::uint16_t tile) {
  return static_cast<std::uint16_t>((tile * 37 + 11) % TILES);
}

void report(benchmark::State& state, std::int64_t plans) {
  state.counters["plans_per_second"] =
      benchmark::Counter(static_cast<double>(plans), benchmark::Counter::kIsRate);
}

void BM_PointToPoint(benchmark::State& state) {
  const Topology vrex = Topology::vrex();
  const auto count = static_cast<std::uint32_t>(state.range(0));
  std::int64_t plans = 0;
  for (auto _ : state) {
    for (std::uint16_t tile = 0; tile < TILES; ++tile) {
      auto plan = vrex.point_to_point(tile, partner(tile), count);
      benchmark::DoNotOptimize(plan);
    }
    plans += TILES;
  }
  report(state, plans);
}
BENCHMARK(BM_PointToPoint)->Arg(1)->Arg(64)->Arg(4148);

// Each tile multicasts to `range(0)` tiles spread over the board.
void BM_Multicast(benchmark::State& state) {
  const Topology vrex = Topology::vrex();
  const auto fan_out = static_cast<std::uint16_t>(state.range(0));
  std::vector<std::vector<std::uint16_t>> receivers(TILES);
  for (std::uint16_t tile = 0; tile < TILES; ++tile)
    for (std::uint16_t k = 1; k <= fan_out; ++k)
      receivers[tile].push_back(static_cast<std::uint16_t>((tile + k * (TILES / (fan_out + 1))) % TILES));
  std::int64_t plans = 0;
  for (auto _ : state) {
    for (std::uint16_t tile = 0; tile < TILES; ++tile) {
      auto plan = vrex.multicast(tile, receivers[tile], 256, 0);
      benchmark::DoNotOptimize(plan);
    }
    plans += TILES;
  }
  report(state, plans);
}
BENCHMARK(BM_Multicast)->Arg(1)->Arg(4)->Arg(16);

// One board-wide slot: tile t sends to tile t + 736, and every plan is finalised, patched and merged into
// the tile programs of the epoch.
void BM_PointToPointEpoch(benchmark::State& state) {
  const Topology vrex = Topology::vrex();
  constexpr std::uint16_t PAIRS = TILES / 2;
  std::int64_t plans = 0;
  for (auto _ : state) {
    std::vector<PlanProgramBuilder> builders(TILES);
    for (std::uint16_t tile = 0; tile < PAIRS; ++tile) {
      const auto plan = vrex.point_to_point(tile, tile + PAIRS, 64);
      if (!plan) return state.SkipWithError(plan.error().to_string().c_str());
      Row sender = plan->sender;
      auto receiver = finalize_point_receiver(plan->receiver, vrex.logical_to_physical()[tile]);
      if (!receiver || !patch_sender_address(sender, 0x60000) ||
          !patch_receiver_address(*receiver, 0x50000) || !builders[tile].append_scheduled_row(sender) ||
          !builders[tile + PAIRS].append_scheduled_row(*receiver))
        return state.SkipWithError("epoch rows rejected");
    }
    for (PlanProgramBuilder& builder : builders) {
      auto words = std::move(builder).finish(4096);
      if (!words) return state.SkipWithError(words.error().to_string().c_str());
      benchmark::DoNotOptimize(words);
    }
    plans += PAIRS;
  }
  report(state, plans);
}
BENCHMARK(BM_PointToPointEpoch);

// Builds the plan of every ordered pair of distinct tiles and checks its timing: the send cycle plus the
// time to mux is 112, and the receiver program lasts 170 + twice the receiver's row + count cycles.
void BM_EveryPairTiming(benchmark::State& state) {
  const Topology vrex = Topology::vrex();
  const auto& ids = vrex.logical_to_physical();
  constexpr auto is_send = [](std::uint32_t word) { return (word & 0xf8000000) == 0x78000000; };
  std::int64_t plans = 0;
  for (auto _ : state) {
    for (std::uint16_t sender = 0; sender < TILES; ++sender) {
      for (std::uint16_t receiver = 0; receiver < TILES; ++receiver) {
        if (sender == receiver) continue;
        const std::uint32_t count = 1 + (sender * 7u + receiver * 13u) % MAX_TRANSFER_WORDS;
        const auto plan = vrex.point_to_point(sender, receiver, count);
        if (!plan) return state.SkipWithError(plan.error().to_string().c_str());
        const auto send = std::ranges::find_if(plan->sender, is_send);
        const auto send_cycle = plan_event_cycles(std::span(plan->sender.begin(), send));
        const auto receive_cycles = plan_event_cycles(std::span(plan->receiver).subspan(1));
        const std::int32_t mux = time_to_mux(ids[sender], ids[receiver]);
        if (mux < -78 || mux > 112 || static_cast<std::int32_t>(*send_cycle) + mux != 112 ||
            *receive_cycles != 170 + (ids[receiver] >> 6) * 2u + count)
          return state.SkipWithError("pair timing relation broken");
      }
    }
    plans += std::int64_t{TILES} * (TILES - 1);
  }
  report(state, plans);
}
BENCHMARK(BM_EveryPairTiming)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace yoru::exchange
