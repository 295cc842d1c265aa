// Cost of lowering board-scale exchange phases and the default encoder layer, per phase and per emitted
// program word, next to a baseline that only writes as many words; and the saturation colouring of
// board-wide phases against the plain scan over every uncoloured group that it replaces.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <tuple>
#include <variant>
#include <vector>

#include "lowering_detail.hpp"
#include "reference_colouring.hpp"
#include "yoru/compiler/compile.hpp"
#include "yoru/compiler/encoder.hpp"
#include "yoru/compiler/lowering.hpp"
#include "yoru/exchange/topology.hpp"

namespace yoru::compiler {
namespace {

// The board scenarios use tile ids 0 to 1471; halving it gives the 736 pairs of the matching.
constexpr std::uint16_t BOARD_TILES = 1472;
// Every transfer moves this many bytes, and each staging buffer on a destination advances the next
// free address by it.
constexpr std::uint32_t BYTES = 64;

// Built once on the first call and reused, so the timed loops never rebuild the topology.
const exchange::Topology& vrex() {
  static const exchange::Topology topology = exchange::Topology::vrex();
  return topology;
}

// One exchange phase: each sender's tensor from its home storage into a phase-0 staging buffer on every
// destination.
Schedule exchange_phase(const std::vector<Transfer>& transfers) {
  Schedule schedule;
  schedule.tile_count = BOARD_TILES;
  // Each destination's next free staging address starts at 0x50000 and moves up by BYTES for each
  // transfer it receives, so buffers on one tile never overlap: in the neighbour multicast a tile
  // receives from eight senders and gets buffers at 0x50000, 0x50040, up to 0x501c0.
  std::vector<std::uint32_t> next_staging(BOARD_TILES, 0x50000);
  std::set<std::size_t> homed;
  for (const Transfer& t : transfers) {
    // insert(...).second is true only the first time a tensor id is seen, so a tensor sent to
    // eight destinations gets one home allocation at 0x60000 on the source of its first transfer,
    // but a staging buffer on each destination.
    if (homed.insert(t.tensor.value).second)
      schedule.allocations.push_back(
          {t.tensor, t.source_tile, 0x60000, BYTES, 0, LIVE_TO_END, AllocationKind::Home{}});
    // Staging lives from phase 0 until 1, just across the one exchange phase, and is tagged with
    // phase 0.
    schedule.allocations.push_back({t.tensor, t.destination_tile, next_staging[t.destination_tile], BYTES, 0,
                                    1, AllocationKind::ExchangeStaging{0}});
    next_staging[t.destination_tile] += BYTES;
  }
  // The whole transfer list becomes a single exchange phase; the schedule has no compute phases.
  schedule.phases.push_back(Phase::Exchange{transfers});
  return schedule;
}

// Tile 2i sends to tile 2i + 1: 736 tile-disjoint pairs.
Schedule board_matching() {
  std::vector<Transfer> transfers;
  // The largest i is 735, so 2i + 1 reaches 1471 and fits in the uint16_t casts.
  for (std::uint16_t i = 0; i < BOARD_TILES / 2; ++i)
    transfers.push_back(
        {static_cast<std::uint16_t>(2 * i), static_cast<std::uint16_t>(2 * i + 1), TensorId{i}, BYTES});
  return exchange_phase(transfers);
}

// Every tile sends its own tensor to the next eight tiles, wrapping around the board.
Schedule board_neighbour_multicast() {
  std::vector<Transfer> transfers;
  for (std::uint16_t t = 0; t < BOARD_TILES; ++t)
    for (std::uint16_t k = 1; k <= 8; ++k)
      transfers.push_back({t, static_cast<std::uint16_t>((t + k) % BOARD_TILES), TensorId{t}, BYTES});
  return exchange_phase(transfers);
}

// Every tile sends a separate tensor to each of the next eight tiles: eight times as many groups.
Schedule board_neighbour_unicast() {
  std::vector<Transfer> transfers;
  for (std::uint16_t t = 0; t < BOARD_TILES; ++t)
    for (std::uint16_t k = 1; k <= 8; ++k)
      transfers.push_back(
          {t, static_cast<std::uint16_t>((t + k) % BOARD_TILES), TensorId{8u * t + k}, BYTES});
  return exchange_phase(transfers);
}

Schedule default_encoder() {
  const auto graph = encoder_graph(EncoderConfig{});
  // A graph or compile error yields an empty Schedule instead of stopping the benchmark binary.
  if (!graph) return {};
  return compile(*graph, CompilerOptions{}).value_or(Schedule{});
}

// Words of every tile program of every lowered exchange phase.
std::size_t emitted_words(const std::vector<LoweredExchangePhase>& phases) {
  // Adds up the lengths of each tile row in each epoch; this is the count the baseline writes and
  // the rate counters divide.
  std::size_t words = 0;
  for (const LoweredExchangePhase& phase : phases)
    for (const LoweredExchangeEpoch& epoch : phase.epochs)
      for (const auto& [tile, program] : epoch.tile_rows) words += program.size();
  return words;
}

// Counts only the phases holding the Exchange alternative; compute phases are left out of the
// per-phase rate.
std::size_t exchange_phase_count(const Schedule& schedule) {
  return static_cast<std::size_t>(std::ranges::count_if(schedule.phases, [](const Phase& phase) {
    return std::holds_alternative<Phase::Exchange>(phase.value);
  }));
}

void report(benchmark::State& state, std::size_t phases, std::size_t words) {
  // An iteration-invariant rate multiplies the value by the iteration count and divides by the
  // elapsed time; with kInvert the phase rate turns into seconds per phase.
  const auto per_run = benchmark::Counter::kIsIterationInvariantRate;
  state.counters["phases"] = static_cast<double>(phases);
  state.counters["words"] = static_cast<double>(words);
  state.counters["seconds_per_phase"] =
      benchmark::Counter(static_cast<double>(phases), per_run | benchmark::Counter::kInvert);
  state.counters["words_per_second"] = benchmark::Counter(static_cast<double>(words), per_run);
}

using Scenario = Schedule (*)();

void BM_LowerExchanges(benchmark::State& state, Scenario scenario) {
  // Lowered once before timing, both to skip with the lowering's error and to count the emitted
  // words; the timed loop repeats the same lowering and discards it.
  const Schedule schedule = scenario();
  const auto lowered = schedule.lower_exchanges(vrex());
  if (!lowered) {
    state.SkipWithError(lowered.error().to_string().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(schedule.lower_exchanges(vrex()));
  report(state, exchange_phase_count(schedule), emitted_words(*lowered));
}

void BM_LowerTilePrograms(benchmark::State& state, Scenario scenario) {
  const Schedule schedule = scenario();
  const auto lowered = schedule.lower_exchanges(vrex());
  // Both lowerings must succeed before timing; the message is fixed because the failure could come
  // from either call.
  if (!lowered || !schedule.lower_tile_programs(vrex())) {
    state.SkipWithError("the schedule does not lower");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(schedule.lower_tile_programs(vrex()));
  report(state, exchange_phase_count(schedule), emitted_words(*lowered));
}

// Writes as many words as the lowering emits, one growing vector per program as the builders do.
void BM_WriteWordsBaseline(benchmark::State& state, Scenario scenario) {
  const Schedule schedule = scenario();
  const auto lowered = schedule.lower_exchanges(vrex());
  if (!lowered) {
    state.SkipWithError(lowered.error().to_string().c_str());
    return;
  }
  // The size of each program, in the order the lowering emitted them, so the baseline writes the
  // same number of vectors and words.
  std::vector<std::size_t> program_sizes;
  for (const LoweredExchangePhase& phase : *lowered)
    for (const LoweredExchangeEpoch& epoch : phase.epochs)
      for (const auto& [tile, program] : epoch.tile_rows) program_sizes.push_back(program.size());
  for (auto _ : state) {
    // Fresh empty vectors each iteration, grown by push_back without reserve, so the baseline pays
    // the same regrowth as a builder; DoNotOptimize and ClobberMemory keep the writes from being
    // dropped.
    std::vector<std::vector<std::uint32_t>> programs(program_sizes.size());
    for (std::size_t p = 0; p < program_sizes.size(); ++p)
      for (std::size_t w = 0; w < program_sizes[p]; ++w) programs[p].push_back(static_cast<std::uint32_t>(w));
    benchmark::DoNotOptimize(programs.data());
    benchmark::ClobberMemory();
  }
  report(state, exchange_phase_count(schedule), emitted_words(*lowered));
}

std::vector<detail::PendingGroup> first_phase_groups(const Schedule& schedule) {
  // Reads phases[0] as an Exchange phase; exchange_phase builds exactly one such phase, and
  // std::get throws bad_variant_access for any other alternative.
  return detail::group_transfers(std::get<Phase::Exchange>(schedule.phases[0].value).transfers);
}

void BM_Colour(benchmark::State& state, Scenario scenario) {
  const auto groups = first_phase_groups(scenario());
  // Groups are formed once outside the loop, so only the colouring is timed.
  for (auto _ : state) benchmark::DoNotOptimize(detail::colour_groups(groups, BOARD_TILES));
  state.counters["groups"] = static_cast<double>(groups.size());
}

void BM_ColourByScan(benchmark::State& state, Scenario scenario) {
  const auto groups = first_phase_groups(scenario());
  // The scan is timed only when it gives the same colouring as colour_groups; otherwise the run is
  // skipped.
  if (testing::quadratic_colouring(groups, BOARD_TILES) != detail::colour_groups(groups, BOARD_TILES)) {
    state.SkipWithError("the two colourings differ");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(testing::quadratic_colouring(groups, BOARD_TILES));
  state.counters["groups"] = static_cast<double>(groups.size());
}

// Each scenario is captured as a function pointer and built inside the benchmark, outside the
// timed loop.
BENCHMARK_CAPTURE(BM_LowerExchanges, board_matching, &board_matching)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_WriteWordsBaseline, board_matching, &board_matching)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_LowerExchanges, board_neighbour_multicast, &board_neighbour_multicast)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_WriteWordsBaseline, board_neighbour_multicast, &board_neighbour_multicast)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_LowerExchanges, default_encoder, &default_encoder)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_LowerTilePrograms, default_encoder, &default_encoder)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_WriteWordsBaseline, default_encoder, &default_encoder)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Colour, board_neighbour_multicast, &board_neighbour_multicast)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ColourByScan, board_neighbour_multicast, &board_neighbour_multicast)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Colour, board_neighbour_unicast, &board_neighbour_unicast)
    ->Unit(benchmark::kMicrosecond);
// The scan over the unicast phase's groups reports in milliseconds, every other registration in
// microseconds.
BENCHMARK_CAPTURE(BM_ColourByScan, board_neighbour_unicast, &board_neighbour_unicast)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace yoru::compiler
