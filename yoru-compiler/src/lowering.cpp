#include "yoru/compiler/lowering.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <iomanip>
#include <limits>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>

#include "detail.hpp"
#include "lowering_detail.hpp"
#include "yoru/compiler/compile.hpp"
#include "yoru/exchange/program.hpp"
#include "yoru/log/log.hpp"

namespace yoru::compiler {
namespace {

using exchange::Row;
using exchange::Topology;
using Location = AllocationIndex::Location;
using LocationSet = std::unordered_set<Location, AllocationIndex::LocationHash>;
using detail::PendingGroup;

constexpr std::string_view LOG_TARGET = "yoru_compiler";

std::unexpected<CompileError> failure(const exchange::ExchangeError& error) {
  return std::unexpected(CompileError(CompileError::Exchange{error}));
}

// ---------------------------------------------------------------------------------------------------
// Log field text.

struct Hex {
  std::uint32_t value;
};

std::ostream& operator<<(std::ostream& out, Hex hex) {
  const auto flags = out.flags();
  out << "0x" << std::hex << hex.value;
  out.flags(flags);
  return out;
}

template <typename Items>
std::string list_text(const Items& items) {
  std::ostringstream out;
  detail::write_list(out, items);
  return out.str();
}

template <typename Words>
std::vector<Hex> hex_words(const Words& words) {
  std::vector<Hex> hex;
  for (const std::uint32_t word : words) hex.push_back({word});
  return hex;
}

std::string rows_text(std::span<const Row> rows) {
  std::vector<std::string> texts;
  for (const Row& row : rows) texts.push_back(list_text(hex_words(row)));
  return list_text(texts);
}

std::string tile_rows_text(const std::map<std::uint16_t, std::vector<std::uint32_t>>& tile_rows) {
  std::ostringstream out;
  detail::write_joined(out, '{', tile_rows, '}', [](std::ostream& o, const auto& entry) {
    detail::write_list(o << entry.first << ": ", hex_words(entry.second));
  });
  return out.str();
}

// ---------------------------------------------------------------------------------------------------
// Allocation lookups.

bool has_home(const AllocationIndex& index, TensorId tensor, std::uint16_t tile) {
  return std::ranges::any_of(index.at(tensor, tile),
                             [](const Allocation& allocation) { return allocation.kind.has_home_address(); });
}

const AllocationKind::ExchangeStaging* staging_kind(const Allocation& allocation) {
  return std::get_if<AllocationKind::ExchangeStaging>(&allocation.kind.value);
}

// Which staging buffers hold valid data at each phase. A buffer filled in exchange phase p serves as a
// source from p + 1 (or its live_from, if later) until its live_until. Every phase can be asked at any
// time, so that phases can be lowered in any order.
class StagingIntervals {
 public:
  StagingIntervals(std::span<const Allocation> allocations, std::size_t phase_count) {
    for (const Allocation& allocation : allocations) {
      const auto* staging = staging_kind(allocation);
      if (staging == nullptr) continue;
      const std::size_t after_exchange = staging->phase == LIVE_TO_END ? LIVE_TO_END : staging->phase + 1;
      const std::size_t available_from = std::max(allocation.live_from, after_exchange);
      if (available_from >= allocation.live_until || available_from >= phase_count) continue;
      intervals_.push_back({allocation.tensor.value, allocation.tile, available_from, allocation.live_until});
    }
    std::ranges::sort(intervals_);
  }

  bool holds(const Location& location, std::size_t phase) const {
    // The intervals of the location that start by the phase; any of them may still be open.
    const auto first =
        std::ranges::lower_bound(intervals_, Interval{location.tensor.value, location.tile, 0, 0});
    const auto last = std::ranges::upper_bound(
        intervals_, Interval{location.tensor.value, location.tile, phase, LIVE_TO_END});
    return std::any_of(first, last, [&](const Interval& interval) { return phase < interval.until; });
  }

 private:
  struct Interval {
    std::size_t tensor = 0;
    std::uint16_t tile = 0;
    std::size_t from = 0;
    std::size_t until = 0;
    auto operator<=>(const Interval&) const = default;
  };
  std::vector<Interval> intervals_;
};

// ---------------------------------------------------------------------------------------------------
// Slot order.

// Orders the colour classes so that each runs only once every sender in it holds its data: from before
// the phase (`held_before`, per group) or from a destination of an earlier slot.
Result<std::vector<std::vector<std::size_t>>> order_slots(std::size_t phase,
                                                          std::span<const PendingGroup> groups,
                                                          std::vector<std::vector<std::size_t>> classes,
                                                          const std::vector<bool>& held_before) {
  // Only a relayed group asks what earlier slots supplied; without one there is nothing to record.
  const bool relays = std::ranges::find(held_before, false) != held_before.end();
  LocationSet supplied;
  const auto holds_source = [&](std::size_t group) {
    return held_before[group] || supplied.contains({groups[group].tensor, groups[group].source});
  };
  std::vector<bool> placed(classes.size(), false);
  std::vector<std::vector<std::size_t>> slots;
  while (slots.size() < classes.size()) {
    std::size_t next = 0;
    while (next < classes.size() && (placed[next] || !std::ranges::all_of(classes[next], holds_source)))
      ++next;
    if (next == classes.size()) {
      std::string missing;
      for (std::size_t c = 0; c < classes.size(); ++c) {
        if (placed[c]) continue;
        for (const std::size_t group : classes[c]) {
          if (holds_source(group)) continue;
          missing += log::concat(missing.empty() ? "" : ", ", "tensor ", groups[group].tensor.value,
                                 " on tile ", groups[group].source);
        }
      }
      return std::unexpected(CompileError::graph(log::concat(
          "exchange phase ", phase, " staging dependencies contain a cycle or missing source: ", missing)));
    }
    placed[next] = true;
    for (const std::size_t group : relays ? classes[next] : std::span<const std::size_t>{}) {
      for (const std::uint16_t destination : groups[group].destinations)
        supplied.insert({groups[group].tensor, destination});
    }
    slots.push_back(std::move(classes[next]));
  }
  return slots;
}

// ---------------------------------------------------------------------------------------------------
// Encoding.

// The allocation a group sends from. Data held before the phase comes from an earlier staging buffer or
// home storage; data relayed within the phase arrived in this phase's staging buffer.
Result<std::uint32_t> source_address(const AllocationIndex& index, std::size_t phase,
                                     const PendingGroup& group, bool held_before) {
  std::optional<std::uint32_t> same_phase, earlier, home;
  for (const Allocation& allocation : index.at(group.tensor, group.source)) {
    const auto* staging = staging_kind(allocation);
    if (staging == nullptr) {
      if (!home) home = allocation.address;
    } else if (staging->phase == phase) {
      if (!same_phase) same_phase = allocation.address;
    } else if (staging->phase < phase && allocation.live_from <= phase && phase < allocation.live_until) {
      if (!earlier) earlier = allocation.address;
    }
  }
  const auto chosen = held_before ? earlier.or_else([&] { return home; }).or_else([&] { return same_phase; })
                                  : same_phase.or_else([&] { return earlier; }).or_else([&] { return home; });
  if (!chosen)
    return std::unexpected(CompileError::memory(
        log::concat("missing source allocation for tensor ", group.tensor.value, " on tile ", group.source)));
  return *chosen;
}

Result<std::vector<std::uint32_t>> destination_addresses(const AllocationIndex& index, std::size_t phase,
                                                         const PendingGroup& group) {
  std::vector<std::uint32_t> addresses;
  for (const std::uint16_t destination : group.destinations) {
    const auto candidates = index.at(group.tensor, destination);
    const auto buffer = std::ranges::find_if(candidates, [&](const Allocation& allocation) {
      const auto* staging = staging_kind(allocation);
      return staging != nullptr && staging->phase == phase;
    });
    if (buffer == candidates.end())
      return std::unexpected(CompileError::memory(log::concat("missing staging allocation for tensor ",
                                                              group.tensor.value, " on tile ", destination)));
    addresses.push_back(buffer->address);
  }
  return addresses;
}

struct GroupRows {
  Row sender{};
  std::vector<Row> receivers;
};

// A group of the first slot with one destination is a point-to-point transfer; every other group is a
// multicast shifted to start at `schedule_offset`.
Result<GroupRows> plan_rows(const Topology& topology, const PendingGroup& group, std::uint32_t words,
                            std::uint32_t schedule_offset) {
  GroupRows rows;
  if (group.destinations.size() == 1 && schedule_offset == 0) {
    auto plan = topology.point_to_point(group.source, group.destinations.front(), words);
    if (!plan) return failure(plan.error());
    auto source_physical = topology.physical(group.source);
    if (!source_physical) return failure(source_physical.error());
    auto receiver = exchange::finalize_point_receiver(plan->receiver, *source_physical);
    if (!receiver) return failure(receiver.error());
    rows.sender = plan->sender;
    rows.receivers.push_back(*receiver);
    return rows;
  }
  auto plan = topology.multicast(group.source, group.destinations, words, 0);
  if (!plan) return failure(plan.error());
  rows.sender = plan->sender;
  rows.receivers = std::move(plan->receivers);
  for (Row& row : rows.receivers) {
    if (auto shifted = exchange::offset_plan(row, schedule_offset); !shifted) return failure(shifted.error());
  }
  if (auto shifted = exchange::offset_plan(rows.sender, schedule_offset); !shifted)
    return failure(shifted.error());
  return rows;
}

// Lays the slots of exchange phase `phase` on one timeline: slot 0 starts at cycle 0 and every later slot
// one cycle after the longest program of the slots before it, so a tile's roles never overlap.
// The groups are kept only when `keep_groups` is set; the tile programs need only the rows.
Result<LoweredExchangePhase> encode_slots(const Topology& topology, const AllocationIndex& index,
                                          std::size_t phase, std::span<const PendingGroup> groups,
                                          const std::vector<std::vector<std::size_t>>& slots,
                                          const std::vector<bool>& held_before, bool keep_groups) {
  std::vector<LoweredExchangeGroup> lowered;
  if (keep_groups) lowered.reserve(groups.size());
  // One builder per tile with a role, found through a per-tile slot.
  constexpr std::size_t NO_BUILDER = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> builder_of(topology.tile_count(), NO_BUILDER);
  std::vector<exchange::PlanProgramBuilder> builders;
  const auto builder = [&](std::uint16_t tile) -> exchange::PlanProgramBuilder& {
    if (builder_of[tile] == NO_BUILDER) {
      builder_of[tile] = builders.size();
      builders.emplace_back();
    }
    return builders[builder_of[tile]];
  };
  ExchangeCost cost{.launches = slots.empty() ? 0u : 1u};
  std::uint32_t horizon = 0;

  for (const std::vector<std::size_t>& slot : slots) {
    // Row lengths are bounded by their nine delay fields, so the horizon stays far below 2^32.
    const std::uint32_t schedule_offset = horizon == 0 ? 0 : horizon + 1;
    std::uint32_t slot_horizon = horizon;
    for (const std::size_t g : slot) {
      const PendingGroup& group = groups[g];
      if (group.bytes == 0 || group.bytes % 4 != 0)
        return std::unexpected(CompileError::graph(
            log::concat("tensor ", group.tensor.value, " exchange size is not whole words")));
      const std::uint32_t words = group.bytes / 4;

      const auto source = source_address(index, phase, group, held_before[g]);
      if (!source) return std::unexpected(source.error());
      const auto destinations = destination_addresses(index, phase, group);
      if (!destinations) return std::unexpected(destinations.error());

      auto rows = plan_rows(topology, group, words, schedule_offset);
      if (!rows) return std::unexpected(rows.error());
      if (auto patched = exchange::patch_sender_address(rows->sender, *source); !patched)
        return failure(patched.error());
      for (std::size_t r = 0; r < rows->receivers.size(); ++r) {
        if (auto patched = exchange::patch_receiver_address(rows->receivers[r], (*destinations)[r]); !patched)
          return failure(patched.error());
      }
      log::emit(log::Level::Debug, LOG_TARGET, "lowered multicast rows", [&] {
        return std::vector<log::Field>{
            log::field("source", group.source),
            log::field("destinations", list_text(group.destinations)),
            log::field("destination_addresses", list_text(hex_words(*destinations))),
            log::field("sender", list_text(hex_words(rows->sender))),
            log::field("receivers", rows_text(rows->receivers)),
        };
      });

      if (auto appended = builder(group.source).append_scheduled_row(rows->sender); !appended)
        return failure(appended.error());
      for (std::size_t r = 0; r < rows->receivers.size(); ++r) {
        if (auto appended = builder(group.destinations[r]).append_scheduled_row(rows->receivers[r]);
            !appended)
          return failure(appended.error());
      }
      auto group_cycles = exchange::plan_event_cycles(rows->sender);
      if (!group_cycles) return failure(group_cycles.error());
      for (const Row& receiver : rows->receivers) {
        const auto receiver_cycles = exchange::plan_event_cycles(receiver);
        if (!receiver_cycles) return failure(receiver_cycles.error());
        *group_cycles = std::max(*group_cycles, *receiver_cycles);
      }
      slot_horizon = std::max(slot_horizon, *group_cycles);
      cost.payload_words += words;

      if (!keep_groups) continue;
      lowered.push_back(LoweredExchangeGroup{
          .source_tile = group.source,
          .destination_tiles = group.destinations,
          .tensor = group.tensor,
          .bytes = group.bytes,
          .addressing = ExchangeAddressing::Absolute,
          .sender = rows->sender,
          .receivers = std::move(rows->receivers),
      });
    }
    horizon = slot_horizon;
  }

  cost.estimated_cycles = horizon;
  std::map<std::uint16_t, std::vector<std::uint32_t>> tile_rows;
  for (std::size_t tile = 0; tile < builder_of.size(); ++tile) {
    if (builder_of[tile] == NO_BUILDER) continue;
    auto words = std::move(builders[builder_of[tile]]).finish(horizon);
    if (!words) return failure(words.error());
    tile_rows.emplace_hint(tile_rows.end(), static_cast<std::uint16_t>(tile), std::move(*words));
  }
  log::emit(log::Level::Debug, LOG_TARGET, "composed exchange programs", [&] {
    return std::vector<log::Field>{log::field("horizon", horizon),
                                   log::field("tile_rows", tile_rows_text(tile_rows))};
  });

  LoweredExchangePhase result{.phase = phase, .epochs = {}, .cost = cost};
  if (!groups.empty())
    result.epochs.push_back(
        LoweredExchangeEpoch{.groups = std::move(lowered), .tile_rows = std::move(tile_rows), .cost = cost});
  return result;
}

// Groups, colours, orders and encodes the transfers of exchange phase `phase`.
Result<LoweredExchangePhase> lower_exchange_phase(const Topology& topology, const AllocationIndex& index,
                                                  const StagingIntervals& staging, std::size_t phase,
                                                  std::span<const Transfer> transfers, bool keep_groups) {
  if (auto valid = validate_transfers(transfers); !valid) return std::unexpected(valid.error());
  // Producers keep every tile below the tile count; a schedule that breaks this is refused rather than
  // read past the conflict lists.
  for (const Transfer& transfer : transfers) {
    for (const std::uint16_t tile : {transfer.source_tile, transfer.destination_tile}) {
      if (tile >= topology.tile_count())
        return std::unexpected(CompileError::graph(log::concat(
            "exchange transfer tile ", tile, " exceeds topology tile count ", topology.tile_count())));
    }
  }

  const std::vector<PendingGroup> groups = detail::group_transfers(transfers);
  const std::vector<std::size_t> colours = detail::colour_groups(groups, topology.tile_count());
  std::vector<std::vector<std::size_t>> classes(colours.empty() ? 0 : *std::ranges::max_element(colours) + 1);
  for (std::size_t g = 0; g < groups.size(); ++g) classes[colours[g]].push_back(g);

  std::vector<bool> held_before(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    held_before[g] = staging.holds({groups[g].tensor, groups[g].source}, phase) ||
                     has_home(index, groups[g].tensor, groups[g].source);
  }
  const auto slots = order_slots(phase, groups, std::move(classes), held_before);
  if (!slots) return std::unexpected(slots.error());
  return encode_slots(topology, index, phase, groups, *slots, held_before, keep_groups);
}

std::size_t thread_count(const LoweringOptions& options) {
  // Debug records of concurrent phases would interleave; one thread keeps them in phase order.
  if (log::enabled(log::Level::Debug)) return 1;
  return options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
}

// Lowers every exchange phase of `schedule` side by side; the result is assembled in phase order, and the
// error of the first failing phase wins, exactly as one phase after another would give.
Result<std::vector<LoweredExchangePhase>> lower_exchange_phases(const Schedule& schedule,
                                                                const Topology& topology,
                                                                const AllocationIndex& index,
                                                                const LoweringOptions& options,
                                                                bool keep_groups) {
  if (topology.tile_count() < schedule.tile_count)
    return std::unexpected(CompileError::graph("exchange topology has too few tiles"));
  const std::vector<Phase>& phases = schedule.phases;
  const StagingIntervals staging(index.allocations(), phases.size());
  std::vector<std::size_t> exchange_phases;
  for (std::size_t i = 0; i < phases.size(); ++i)
    if (std::holds_alternative<Phase::Exchange>(phases[i].value)) exchange_phases.push_back(i);

  std::vector<Result<LoweredExchangePhase>> results(exchange_phases.size());
  // Phases after a failed one need not be lowered: only the first failure is reported.
  std::atomic<std::size_t> first_failure{exchange_phases.size()};
  detail::for_each_index(exchange_phases.size(), thread_count(options), [&](std::size_t e) {
    if (e > first_failure.load(std::memory_order_relaxed)) return;
    const std::size_t i = exchange_phases[e];
    results[e] = lower_exchange_phase(topology, index, staging, i,
                                      std::get<Phase::Exchange>(phases[i].value).transfers, keep_groups);
    if (results[e]) return;
    for (std::size_t seen = first_failure.load();
         e < seen && !first_failure.compare_exchange_weak(seen, e);) {
    }
  });

  std::vector<LoweredExchangePhase> lowered;
  lowered.reserve(results.size());
  for (Result<LoweredExchangePhase>& result : results) {
    if (!result) return std::unexpected(std::move(result.error()));
    lowered.push_back(std::move(*result));
  }
  log::emit(log::Level::Info, LOG_TARGET, "lowered exchange schedule", [&] {
    std::uint64_t launches = 0;
    for (const LoweredExchangePhase& phase : lowered) launches += phase.cost.launches;
    return std::vector<log::Field>{log::field("phases", lowered.size()), log::field("launches", launches)};
  });
  return lowered;
}

// Lays out every tile's lock-step program from the lowered exchanges, moving each epoch's tile rows into the
// steps that share them.
Result<std::vector<LoweredTileProgram>> assemble_tile_programs(const Schedule& schedule,
                                                               const AllocationIndex& index,
                                                               std::vector<LoweredExchangePhase>& exchanges) {
  const std::vector<Phase>& phases = schedule.phases;
  const std::uint16_t tile_count = schedule.tile_count;
  // Both lists run in phase order, so the next lowered exchange is always the one for the next exchange
  // phase met.
  auto next_exchange = exchanges.begin();

  // Every tile without a role in an epoch shares this one row.
  const auto inactive =
      std::make_shared<const std::vector<std::uint32_t>>(INACTIVE_ROW.begin(), INACTIVE_ROW.end());

  // Every tile takes one step per epoch, and per compute phase one per command or an idle marker.
  std::vector<std::size_t> step_counts(tile_count, 0);
  {
    std::size_t epochs = 0;
    for (const LoweredExchangePhase& phase : exchanges) epochs += phase.epochs.size();
    std::vector<std::size_t> commands(tile_count, 0);
    for (const Phase& phase : phases) {
      const auto* compute = std::get_if<Phase::Compute>(&phase.value);
      if (compute == nullptr) continue;
      std::ranges::fill(commands, 0);
      for (const KernelCommand& command : compute->commands)
        if (command.tile < tile_count) ++commands[command.tile];
      for (std::uint16_t tile = 0; tile < tile_count; ++tile)
        step_counts[tile] += std::max<std::size_t>(commands[tile], 1);
    }
    for (std::size_t& count : step_counts) count += epochs;
  }
  std::vector<LoweredTileProgram> programs(tile_count);
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    programs[tile].tile = tile;
    programs[tile].steps.reserve(step_counts[tile]);
  }

  std::vector<bool> active(tile_count, false);
  for (std::size_t i = 0; i < phases.size(); ++i) {
    if (std::holds_alternative<Phase::Exchange>(phases[i].value)) {
      std::vector<LoweredExchangeEpoch>& epochs = next_exchange->epochs;
      ++next_exchange;
      for (std::size_t e = 0; e < epochs.size(); ++e) {
        // A tile the schedule does not have would get no program, and its sends or receives would be lost.
        if (!epochs[e].tile_rows.empty() && epochs[e].tile_rows.rbegin()->first >= tile_count)
          return std::unexpected(
              CompileError::graph(log::concat("exchange transfer tile ", epochs[e].tile_rows.rbegin()->first,
                                              " exceeds tile count ", tile_count)));
        // The epoch's programs are held once; each tile's step points into them.
        const auto rows = std::make_shared<const std::map<std::uint16_t, std::vector<std::uint32_t>>>(
            std::move(epochs[e].tile_rows));
        auto row = rows->begin();
        for (LoweredTileProgram& program : programs) {
          const bool has_role = row != rows->end() && row->first == program.tile;
          program.steps.push_back(LoweredTileStep::Exchange{
              .phase = i,
              .epoch = e,
              .row =
                  has_role ? std::shared_ptr<const std::vector<std::uint32_t>>(rows, &row->second) : inactive,
          });
          if (has_role) ++row;
        }
      }
      continue;
    }

    const auto& compute = std::get<Phase::Compute>(phases[i].value);
    std::fill(active.begin(), active.end(), false);
    for (const KernelCommand& command : compute.commands) {
      if (command.tile >= tile_count)
        return std::unexpected(CompileError::graph(
            log::concat("compute command tile ", command.tile, " exceeds tile count ", tile_count)));
      active[command.tile] = true;
      const auto output_address = index.home_address(command.output, command.tile);
      if (!output_address) return std::unexpected(output_address.error());
      std::vector<std::uint32_t> input_addresses;
      input_addresses.reserve(command.inputs.size());
      for (const TensorId input : command.inputs) {
        const auto address = index.compute_input_address(input, command.tile, i);
        if (!address) return std::unexpected(address.error());
        input_addresses.push_back(*address);
      }
      programs[command.tile].steps.push_back(LoweredTileStep::Compute{std::make_unique<LoweredComputeCommand>(
          compute.op, i, command, *output_address, std::move(input_addresses))});
    }
    for (LoweredTileProgram& program : programs) {
      if (!active[program.tile]) program.steps.push_back(LoweredTileStep::IdleCompute{compute.op, i});
    }
  }

  log::emit(log::Level::Info, LOG_TARGET, "lowered per-tile programs",
            [&] { return std::vector<log::Field>{log::field("tiles", programs.size())}; });
  return programs;
}

}  // namespace

// -----------------------------------------------------------------------------------------------------
// Allocation index.

std::size_t AllocationIndex::LocationHash::operator()(const Location& location) const noexcept {
  return std::hash<std::size_t>{}(location.tensor.value * 0x10001 + location.tile);
}

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations)
    : allocations_(allocations), next_(allocations.size(), AllocationCandidates::END) {
  by_location_.reserve(allocations.size());
  // Walking backwards leaves the first allocation of each pair in the map and chains the rest in order.
  for (std::size_t i = allocations.size(); i-- > 0;) {
    const auto [entry, created] = by_location_.try_emplace({allocations[i].tensor, allocations[i].tile}, i);
    if (!created) {
      next_[i] = entry->second;
      entry->second = i;
    }
  }
}

AllocationCandidates AllocationIndex::at(TensorId tensor, std::uint16_t tile) const {
  const auto first = by_location_.find({tensor, tile});
  return {allocations_, next_, first == by_location_.end() ? AllocationCandidates::END : first->second};
}

Result<std::uint32_t> AllocationIndex::home_address(TensorId tensor, std::uint16_t tile) const {
  for (const Allocation& allocation : at(tensor, tile)) {
    if (allocation.kind.has_home_address()) return allocation.address;
  }
  return std::unexpected(CompileError::memory(
      log::concat("missing home allocation for tensor ", tensor.value, " on tile ", tile)));
}

Result<std::uint32_t> AllocationIndex::compute_input_address(TensorId tensor, std::uint16_t tile,
                                                             std::size_t compute_phase) const {
  for (const Allocation& allocation : at(tensor, tile)) {
    if (staging_kind(allocation) != nullptr && allocation.live_from < compute_phase &&
        compute_phase <= allocation.live_until)
      return allocation.address;
  }
  return home_address(tensor, tile);
}

// -----------------------------------------------------------------------------------------------------
// Lowered records.

std::vector<std::uint32_t> LoweredExchangeEpoch::row_for(std::uint16_t tile) const {
  const auto row = tile_rows.find(tile);
  if (row == tile_rows.end()) return {INACTIVE_ROW.begin(), INACTIVE_ROW.end()};
  return row->second;
}

bool LoweredTileStep::Exchange::operator==(const Exchange& other) const {
  const bool same_row = row == other.row || (row != nullptr && other.row != nullptr && *row == *other.row);
  return phase == other.phase && epoch == other.epoch && same_row;
}

LoweredComputeCommand::LoweredComputeCommand(OpId op, std::size_t phase, const KernelCommand& command,
                                             std::uint32_t output_address,
                                             std::vector<std::uint32_t> input_addresses)
    : op(op),
      phase(phase),
      output(command.output),
      inputs(command.inputs),
      output_address(output_address),
      input_addresses(std::move(input_addresses)),
      arguments(command.arguments),
      command_(&command) {}

bool LoweredComputeCommand::operator==(const LoweredComputeCommand& other) const {
  return op == other.op && phase == other.phase && output == other.output &&
         std::ranges::equal(inputs, other.inputs) && output_address == other.output_address &&
         input_addresses == other.input_addresses && std::ranges::equal(arguments, other.arguments) &&
         specialization() == other.specialization() && metadata() == other.metadata();
}

bool LoweredTileStep::Compute::operator==(const Compute& other) const {
  return command == other.command ||
         (command != nullptr && other.command != nullptr && *command == *other.command);
}

// -----------------------------------------------------------------------------------------------------
// Schedule lowering.

Result<std::vector<LoweredExchangePhase>> Schedule::lower_exchanges(const Topology& topology) const {
  return lower_exchanges(topology, LoweringOptions{});
}

Result<std::vector<LoweredExchangePhase>> Schedule::lower_exchanges(const Topology& topology,
                                                                    const LoweringOptions& options) const {
  return lower_exchanges_with_index(topology, AllocationIndex(allocations), options);
}

Result<std::vector<LoweredExchangePhase>> Schedule::lower_exchanges_with_index(
    const Topology& topology, const AllocationIndex& allocation_index, const LoweringOptions& options) const {
  return lower_exchange_phases(*this, topology, allocation_index, options, true);
}

Result<std::vector<LoweredTileProgram>> Schedule::lower_tile_programs(const Topology& topology) const {
  return lower_tile_programs(topology, LoweringOptions{});
}

Result<std::vector<LoweredTileProgram>> Schedule::lower_tile_programs(const Topology& topology,
                                                                      const LoweringOptions& options) const {
  const AllocationIndex index(allocations);
  auto exchanges = lower_exchange_phases(*this, topology, index, options, false);
  if (!exchanges) return std::unexpected(exchanges.error());
  return assemble_tile_programs(*this, index, *exchanges);
}

Result<LoweredSchedule> Schedule::lower(const Topology& topology, const LoweringOptions& options) const {
  const AllocationIndex index(allocations);
  auto exchanges = lower_exchange_phases(*this, topology, index, options, true);
  if (!exchanges) return std::unexpected(exchanges.error());
  auto programs = assemble_tile_programs(*this, index, *exchanges);
  if (!programs) return std::unexpected(programs.error());
  return LoweredSchedule{std::move(*exchanges), std::move(*programs)};
}

// -----------------------------------------------------------------------------------------------------
// Debug forms.

std::ostream& operator<<(std::ostream& out, ExchangeAddressing addressing) {
  return out << (addressing == ExchangeAddressing::Relative ? "Relative" : "Absolute");
}

std::ostream& operator<<(std::ostream& out, const ExchangeCost& cost) {
  return out << "ExchangeCost { launches: " << cost.launches
             << ", estimated_cycles: " << cost.estimated_cycles << ", payload_words: " << cost.payload_words
             << " }";
}

std::ostream& operator<<(std::ostream& out, const LoweredExchangeGroup& group) {
  out << "LoweredExchangeGroup { source_tile: " << group.source_tile << ", destination_tiles: ";
  detail::write_list(out, group.destination_tiles)
      << ", tensor: " << group.tensor << ", bytes: " << group.bytes << ", addressing: " << group.addressing
      << ", sender: " << list_text(hex_words(group.sender)) << ", receivers: " << rows_text(group.receivers);
  return out << " }";
}

std::ostream& operator<<(std::ostream& out, const LoweredExchangeEpoch& epoch) {
  detail::write_list(out << "LoweredExchangeEpoch { groups: ", epoch.groups);
  return out << ", tile_rows: " << tile_rows_text(epoch.tile_rows) << ", cost: " << epoch.cost << " }";
}

std::ostream& operator<<(std::ostream& out, const LoweredExchangePhase& phase) {
  out << "LoweredExchangePhase { phase: " << phase.phase << ", epochs: ";
  return detail::write_list(out, phase.epochs) << ", cost: " << phase.cost << " }";
}

std::ostream& operator<<(std::ostream& out, const LoweredComputeCommand& command) {
  out << "LoweredComputeCommand { op: " << command.op << ", phase: " << command.phase
      << ", output: " << command.output << ", inputs: ";
  detail::write_list(out, command.inputs)
      << ", output_address: " << Hex{command.output_address} << ", input_addresses: ";
  detail::write_list(out, hex_words(command.input_addresses)) << ", arguments: ";
  detail::write_list(out, command.arguments)
      << ", specialization: " << command.specialization() << ", metadata: ";
  return out << command.metadata() << " }";
}

std::ostream& operator<<(std::ostream& out, const LoweredTileStep& step) {
  std::visit(detail::Overloaded{
                 [&](const LoweredTileStep::Exchange& s) {
                   out << "Exchange { phase: " << s.phase << ", epoch: " << s.epoch << ", row: ";
                   if (s.row == nullptr)
                     out << "null";
                   else
                     detail::write_list(out, hex_words(*s.row));
                   out << " }";
                 },
                 [&](const LoweredTileStep::Compute& s) {
                   out << "Compute { command: ";
                   if (s.command == nullptr)
                     out << "null";
                   else
                     out << *s.command;
                   out << " }";
                 },
                 [&](const LoweredTileStep::IdleCompute& s) {
                   out << "IdleCompute { op: " << s.op << ", phase: " << s.phase << " }";
                 },
             },
             step.value);
  return out;
}

std::ostream& operator<<(std::ostream& out, const LoweredTileProgram& program) {
  out << "LoweredTileProgram { tile: " << program.tile << ", steps: ";
  return detail::write_list(out, program.steps) << " }";
}

std::ostream& operator<<(std::ostream& out, const LoweredSchedule& lowered) {
  out << "LoweredSchedule { exchanges: ";
  detail::write_list(out, lowered.exchanges) << ", programs: ";
  return detail::write_list(out, lowered.programs) << " }";
}

}  // namespace yoru::compiler
