/*
 * Assembles a Package from a schedule, its lowered programs, bindings and weight bytes.
 * build_package copies the schedule's counts and allocations and validates the bindings first. It
 * then cuts weight buffers into tile images, adds host pages and calls, and copies the programs
 * onto a command deque the package owns. Next it computes the profiles and finally validates the
 * whole package. execution_profile fills exchange phases from their transfers and times them from
 * the programs; it then takes compute-phase cycles from the run-time estimate, which is fed that
 * exchange work. memory_profile sums allocation lifetimes per tile and per phase, leaving home
 * aliases out.
 */
#include <algorithm>
#include <deque>
#include <limits>
#include <memory>
#include <numeric>
#include <span>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "command.hpp"
#include "detail.hpp"
#include "yoru/exchange/program.hpp"
#include "yoru/package/package.hpp"

namespace yoru::package {

using compiler::LoweredTileProgram;
using compiler::LoweredTileStep;
using detail::fail;

namespace {

/// Cuts every weight binding's host buffer (bindings already checked) into one segment per region, gathered
/// per tile by address.
Result<std::vector<TileImage>> weight_images(
    const std::vector<Binding>& bindings, const std::map<std::string, std::vector<std::uint8_t>>& weights) {
  // Surplus buffers, naming an unknown or non-weight binding, fail before any segment is cut.
  for (const auto& [name, bytes] : weights) {
    const auto bound = std::ranges::find(bindings, name, &Binding::name);
    if (bound == bindings.end() || bound->role != BindingRole::Weight)
      return fail("weight data for ", name, ", which is no weight binding");
  }
  std::map<std::uint16_t, std::vector<Segment>> segments;
  for (const Binding& binding : bindings) {
    if (binding.role != BindingRole::Weight) continue;
    const auto data = weights.find(binding.name);
    if (data == weights.end()) return fail("no weight data for binding ", binding.name);
    if (data->second.size() != binding_bytes(binding))
      return fail("weight data for binding ", binding.name, " holds ", data->second.size(), " bytes, not ",
                  binding_bytes(binding));
    // Each region takes the next region.bytes of the buffer in region order. For example, regions
    // of 512 and 256 bytes take [0, 512) and [512, 768) of a 768-byte buffer.
    std::size_t offset = 0;
    for (const detail::Region& region : detail::binding_regions(binding)) {
      const std::size_t size = region.bytes;
      const auto first = data->second.begin() + static_cast<std::ptrdiff_t>(offset);
      segments[region.tile].push_back(
          Segment{region.address, {first, first + static_cast<std::ptrdiff_t>(size)}});
      offset += size;
    }
  }
  std::vector<TileImage> images;
  for (auto& [tile, tile_segments] : segments) {
    // Segments of different bindings on one tile are ordered by address here. The map already
    // yields images ascending by tile. Overlaps are left to validate_package at the end of
    // build_package.
    std::ranges::stable_sort(tile_segments, {}, &Segment::address);
    images.push_back(TileImage{tile, std::move(tile_segments)});
  }
  return images;
}

/// One page per block or row shard of every input and output, and one call per binding: inputs before the
/// first phase, outputs after the last.
void add_host_transfers(Package& package) {
  // Weight bindings get no pages because their data travels in the tile images. Each call's
  // first_page is the page count before its own pages are appended, so its pages are contiguous.
  for (std::size_t index = 0; index < package.bindings.size(); ++index) {
    const Binding& binding = package.bindings[index];
    if (binding.role == BindingRole::Weight) continue;
    const bool input = binding.role == BindingRole::Input;
    HostCall call{input ? HostDirection::ToDevice : HostDirection::FromDevice, index,
                  input ? 0 : package.phase_count, package.host_pages.size(), 0};
    std::uint64_t offset = 0;
    // host_offset is the running sum of region sizes, matching the host-buffer layout of blocks,
    // then row shards, in placement order.
    for (const detail::Region& region : detail::binding_regions(binding)) {
      // Bindings are checked before this: every region lies inside tile SRAM, so its size fits 32 bits.
      package.host_pages.push_back(
          HostPage{region.tile, region.address, static_cast<std::uint32_t>(region.bytes), offset});
      offset += region.bytes;
      ++call.page_count;
    }
    package.host_calls.push_back(call);
  }
}

// Sets each exchange phase's cycles in `profile` to its longest tile program's. Its table of timed rows is
// let go before the estimate, which holds tables of its own.
Result<void> time_exchange_phases(std::span<const LoweredTileProgram> programs,
                                  std::vector<PhaseProfile>& profile) {
  // Rows are shared between steps, so each distinct row is timed once (the map serves lookup only).
  std::unordered_map<const std::vector<std::uint32_t>*, std::uint32_t> cycles_of_row;
  // One tile's cycles per phase, and the phases it sends or receives in.
  std::vector<std::uint64_t> tile_cycles(profile.size(), 0);
  std::vector<std::size_t> tile_phases;
  // Sums one tile's exchange rows per phase, then folds that sum into the phase's maximum over
  // tiles. For example, tile A with rows of 30 and 20 cycles and tile B with 70 in the same phase
  // give 70.
  for (const LoweredTileProgram& program : programs) {
    for (const LoweredTileStep& step : program.steps) {
      const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&step.value);
      // Compute steps, exchange steps without a row and phases beyond the profile contribute
      // nothing.
      if (!exchange || !exchange->row || exchange->phase >= profile.size()) continue;
      // The cache is keyed by the row's address, so a row shared by many steps is timed only once.
      auto [cached, inserted] = cycles_of_row.try_emplace(exchange->row.get(), 0);
      if (inserted) {
        const auto cycles = exchange::plan_event_cycles(*exchange->row);
        if (!cycles)
          return fail("exchange program of tile ", program.tile, " in phase ", exchange->phase,
                      " has no valid timing");
        cached->second = *cycles;
      }
      // The first contribution to a phase records it, so only the phases this tile touched are
      // folded and reset, not every phase of the profile.
      if (tile_cycles[exchange->phase] == 0) tile_phases.push_back(exchange->phase);
      tile_cycles[exchange->phase] += cached->second;
    }
    for (const std::size_t phase : tile_phases) {
      profile[phase].estimated_cycles = std::max(profile[phase].estimated_cycles, tile_cycles[phase]);
      // Resetting restores the all-zero tile_cycles that the next tile's first-visit test depends
      // on.
      tile_cycles[phase] = 0;
    }
    tile_phases.clear();
  }
  return {};
}

}  // namespace

Result<std::vector<PhaseProfile>> execution_profile(const compiler::Schedule& schedule,
                                                    std::span<const LoweredTileProgram> programs) {
  // Compute phases keep the default profile (kind Compute, all zero) until the estimate fills in
  // their cycles.
  std::vector<PhaseProfile> profile(schedule.phases.size());
  for (std::size_t phase = 0; phase < schedule.phases.size(); ++phase) {
    if (const auto* exchange = std::get_if<compiler::Phase::Exchange>(&schedule.phases[phase].value)) {
      const compiler::ExchangeWork work = compiler::transfer_work(exchange->transfers);
      profile[phase] = {PhaseKind::Exchange, 0, work.words_moved, work.busiest_tile_words,
                        static_cast<std::uint32_t>(work.busy_tiles)};
    }
  }
  // The exchange phases must be timed before the estimate, because exchange_work(profile) feeds
  // their cycles into it.
  if (Result<void> timed = time_exchange_phases(programs, profile); !timed)
    return std::unexpected(timed.error());
  const auto estimate = compiler::estimate_run_time(schedule, programs, exchange_work(profile));
  if (!estimate) return fail("run-time estimate: ", estimate.error().to_string());
  // Only compute phases are overwritten; exchange phases keep the cycles timed from the programs.
  for (const compiler::PhaseEstimate& phase : estimate->phases)
    if (!phase.exchange) profile[phase.phase].estimated_cycles = phase.cycles;
  return profile;
}

MemoryProfile memory_profile(const compiler::Schedule& schedule) {
  const std::size_t phases = schedule.phases.size();
  const std::span<const compiler::Allocation> allocations = schedule.allocations;
  const auto counted = [](const compiler::Allocation& allocation) {
    return !std::holds_alternative<compiler::AllocationKind::HomeAlias>(allocation.kind.value);
  };
  // The allocations grouped by tile (a counting sort of their indices), so that the changes of one tile are
  // summed at a time: a table of every tile's changes would hold two entries per allocation.
  constexpr std::size_t TILES = std::size_t{std::numeric_limits<std::uint16_t>::max()} + 1;
  // Counting sort. tile_start[t + 1] counts tile t's allocations, and partial_sum turns the counts
  // into start offsets. For example, allocations on tiles 2, 0, 2 give tile_start beginning 0, 1,
  // 1, 3 and by_tile = {1, 0, 2}.
  std::vector<std::size_t> tile_start(TILES + 1, 0);
  for (const compiler::Allocation& allocation : allocations)
    if (counted(allocation)) ++tile_start[allocation.tile + 1];
  std::partial_sum(tile_start.begin(), tile_start.end(), tile_start.begin());
  std::vector<std::size_t> by_tile(tile_start.back());
  {
    std::vector<std::size_t> next(tile_start.begin(), tile_start.end() - 1);
    for (std::size_t i = 0; i < allocations.size(); ++i)
      if (counted(allocations[i])) by_tile[next[allocations[i].tile]++] = i;
  }
  MemoryProfile profile;
  std::vector<std::int64_t> phase_delta(phases + 1, 0);
  // One tile's changes: the phase and the bytes that start or stop being live there.
  std::vector<std::pair<std::size_t, std::int64_t>> changes;
  for (std::size_t tile = 0; tile < TILES; ++tile) {
    if (tile_start[tile] == tile_start[tile + 1]) continue;
    changes.clear();
    for (std::size_t k = tile_start[tile]; k < tile_start[tile + 1]; ++k) {
      const compiler::Allocation& allocation = allocations[by_tile[k]];
      // Lifetimes are half-open [from, until) and clipped to the program. phase_delta has phases +
      // 1 slots, so until == phases still has a slot.
      const std::size_t from = std::min(allocation.live_from, phases);
      const std::size_t until = std::min(allocation.live_until, phases);
      if (from >= until) continue;
      const auto size = static_cast<std::int64_t>(allocation.size);
      phase_delta[from] += size;
      phase_delta[until] -= size;
      changes.emplace_back(from, size);
      changes.emplace_back(until, -size);
    }
    // Sorting by phase groups each phase's changes. Applying a whole phase before taking the peak
    // keeps an allocation that ends at a phase from stacking with one that starts there. For
    // example, A of 100 bytes over [0, 2) and B of 80 bytes over [2, 3) peak at 100, not 180.
    std::ranges::sort(changes);
    std::int64_t live = 0;
    std::int64_t peak = 0;
    // Every change of a phase first, then the peak.
    for (std::size_t i = 0; i < changes.size();) {
      const std::size_t phase = changes[i].first;
      for (; i < changes.size() && changes[i].first == phase; ++i) live += changes[i].second;
      peak = std::max(peak, live);
    }
    // Tiles are visited in ascending order, so each entry is appended at the end of the map. A
    // tile whose counted allocations all have empty lifetimes still gets an entry, with peak 0.
    profile.tile_peak_bytes.emplace_hint(profile.tile_peak_bytes.end(), static_cast<std::uint16_t>(tile),
                                         static_cast<std::uint64_t>(peak));
  }
  std::int64_t live = 0;
  // A running sum of the deltas; the slot at index `phases` only absorbs the ends and is never
  // read.
  for (std::size_t phase = 0; phase < phases; ++phase) {
    live += phase_delta[phase];
    profile.phase_live_bytes.push_back(static_cast<std::uint64_t>(live));
  }
  return profile;
}

Result<Package> build_package(const compiler::Schedule& schedule,
                              std::span<const LoweredTileProgram> programs, std::vector<Binding> bindings,
                              const std::map<std::string, std::vector<std::uint8_t>>& weights) {
  Package package;
  package.tile_count = schedule.tile_count;
  package.phase_count = schedule.phases.size();
  package.bindings = std::move(bindings);
  package.allocations = schedule.allocations;
  // Bindings are checked before weight_images and add_host_transfers, which both rely on every
  // region lying inside tile SRAM.
  if (Result<void> valid = detail::validate_bindings(package); !valid) return std::unexpected(valid.error());
  Result<std::vector<TileImage>> images = weight_images(package.bindings, weights);
  if (!images) return std::unexpected(images.error());
  package.tile_images = std::move(*images);
  add_host_transfers(package);
  // copy_program puts each program's commands onto this deque, so the package's compute steps view
  // commands it owns. Appending to a deque keeps earlier elements' references valid.
  auto commands = std::make_shared<std::deque<compiler::KernelCommand>>();
  package.programs.reserve(programs.size());
  for (const LoweredTileProgram& program : programs)
    package.programs.push_back(detail::copy_program(program, *commands));
  package.kernel_commands = std::move(commands);
  // The profile is computed from the caller's programs; they hold the same steps as the copies.
  Result<std::vector<PhaseProfile>> profile = execution_profile(schedule, programs);
  if (!profile) return std::unexpected(profile.error());
  package.execution_profile = std::move(*profile);
  package.memory_profile = memory_profile(schedule);
  // The full check runs last, over the package as it will be returned.
  if (Result<void> valid = validate_package(package); !valid) return std::unexpected(valid.error());
  return package;
}

}  // namespace yoru::package
