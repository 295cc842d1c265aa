#include "yoru/compiler/lowering.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <iomanip>
#include <iterator>
#include <limits>
#include <numeric>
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

// `tile_rows` holds (tile, program) entries.
template <typename TileRows>
std::string tile_rows_text(const TileRows& tile_rows) {
  std::ostringstream out;
  detail::write_joined(out, '{', tile_rows, '}', [](std::ostream& o, const auto& entry) {
    detail::write_list(o << entry.first << ": ", hex_words(entry.second));
  });
  return out.str();
}

// ---------------------------------------------------------------------------------------------------
// Allocation lookups.

std::unexpected<CompileError> missing_home(TensorId tensor, std::uint16_t tile) {
  return std::unexpected(CompileError::memory(
      log::concat("missing home allocation for tensor ", tensor.value, " on tile ", tile)));
}

const AllocationKind::ExchangeStaging* staging_kind(const Allocation& allocation) {
  return std::get_if<AllocationKind::ExchangeStaging>(&allocation.kind.value);
}

// Where a group's sender holds the data to send, found in one walk of its allocations.
struct SourceStorage {
  /// The first staging buffer filled in this phase (data relayed within it).
  std::optional<std::uint32_t> same_phase;
  /// The first staging buffer of an earlier exchange that is live at this phase.
  std::optional<std::uint32_t> earlier;
  std::optional<std::uint32_t> home;
  /// The data is there before the phase starts: in home storage, or in a staging buffer filled by an
  /// earlier exchange that serves from the phase after it (or its live_from, if later) to its live_until.
  bool held_before = false;
};

SourceStorage source_storage(const AllocationIndex& index, std::size_t phase, const PendingGroup& group) {
  SourceStorage storage;
  for (const Allocation& allocation : index.at(group.tensor, group.source)) {
    const auto* staging = staging_kind(allocation);
    if (staging == nullptr) {
      if (!storage.home) storage.home = allocation.address;
      storage.held_before = true;
      continue;
    }
    const std::size_t after_exchange = staging->phase == LIVE_TO_END ? LIVE_TO_END : staging->phase + 1;
    const bool live = phase < allocation.live_until;
    if (live && std::max(allocation.live_from, after_exchange) <= phase) storage.held_before = true;
    if (staging->phase == phase) {
      if (!storage.same_phase) storage.same_phase = allocation.address;
    } else if (staging->phase < phase && allocation.live_from <= phase && live) {
      if (!storage.earlier) storage.earlier = allocation.address;
    }
  }
  return storage;
}

// ---------------------------------------------------------------------------------------------------
// Transfer checks.

// Whether two of the transfers grouped into `groups` deliver one tensor to one tile: a group whose
// destinations lost a repeat, or two groups of one tensor with a destination in common.
bool repeats_delivery(std::span<const PendingGroup> groups, std::size_t transfer_count) {
  const std::size_t delivered =
      std::transform_reduce(groups.begin(), groups.end(), std::size_t{0}, std::plus{},
                            [](const PendingGroup& group) { return group.destinations.size(); });
  if (delivered != transfer_count) return true;
  std::vector<const PendingGroup*> by_tensor;
  for (const PendingGroup& group : groups) by_tensor.push_back(&group);
  std::ranges::sort(by_tensor, {}, [](const PendingGroup* group) { return group->tensor.value; });
  std::vector<std::uint16_t> tiles;
  for (auto run = by_tensor.begin(); run != by_tensor.end();) {
    const auto run_end = std::find_if(
        run, by_tensor.end(), [&](const PendingGroup* group) { return group->tensor != (*run)->tensor; });
    if (run_end - run > 1) {
      tiles.clear();
      for (auto group = run; group != run_end; ++group)
        tiles.insert(tiles.end(), (*group)->destinations.begin(), (*group)->destinations.end());
      std::ranges::sort(tiles);
      if (std::ranges::adjacent_find(tiles) != tiles.end()) return true;
    }
    run = run_end;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------------
// Slot order.

// Orders the colour classes so that each runs only once every sender in it holds its data: from before
// the phase (per group, `sources`) or from a destination of an earlier slot.
Result<std::vector<std::vector<std::size_t>>> order_slots(std::size_t phase,
                                                          std::span<const PendingGroup> groups,
                                                          std::vector<std::vector<std::size_t>> classes,
                                                          std::span<const SourceStorage> sources) {
  // Only a relayed group asks what earlier slots supplied; without one there is nothing to record.
  const bool relays = !std::ranges::all_of(sources, &SourceStorage::held_before);
  LocationSet supplied;
  const auto holds_source = [&](std::size_t group) {
    return sources[group].held_before || supplied.contains({groups[group].tensor, groups[group].source});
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
Result<std::uint32_t> source_address(const PendingGroup& group, const SourceStorage& storage) {
  const auto chosen =
      storage.held_before
          ? storage.earlier.or_else([&] { return storage.home; }).or_else([&] { return storage.same_phase; })
          : storage.same_phase.or_else([&] { return storage.earlier; }).or_else([&] { return storage.home; });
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

// The finished programs of one epoch by ascending tile. A flat list costs far less per tile than a map;
// it becomes the epoch's `tile_rows` only for callers that ask for the exchanges alone.
using TileRows = std::vector<std::pair<std::uint16_t, std::vector<std::uint32_t>>>;

// An exchange phase lowered, the programs of its epoch (if any) held apart from it.
struct EncodedPhase {
  LoweredExchangePhase lowered;
  TileRows tile_rows;
};

// Lays the slots of exchange phase `phase` on one timeline: slot 0 starts at cycle 0 and every later slot
// one cycle after the longest program of the slots before it, so a tile's roles never overlap.
// The groups are kept only when `keep_groups` is set; the tile programs need only the rows.
Result<EncodedPhase> encode_slots(const Topology& topology, const AllocationIndex& index, std::size_t phase,
                                  std::span<const PendingGroup> groups,
                                  const std::vector<std::vector<std::size_t>>& slots,
                                  std::span<const SourceStorage> sources, bool keep_groups) {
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

  // Per tile, the cycle of its own timeline until which a receiver of one of its earlier sends may still
  // select it: a later send of that tile must not start before it, or that receiver would see it too.
  std::vector<std::int64_t> released(topology.tile_count(), -1);
  for (const std::vector<std::size_t>& slot : slots) {
    // Row lengths are bounded by their nine delay fields, so the horizon stays far below 2^32.
    std::uint32_t schedule_offset = horizon == 0 ? 0 : horizon + 1;
    for (const std::size_t g : slot)
      schedule_offset = std::max(schedule_offset, static_cast<std::uint32_t>(released[groups[g].source] + 1));
    std::uint32_t slot_horizon = horizon;
    for (const std::size_t g : slot) {
      const PendingGroup& group = groups[g];
      if (group.bytes == 0 || group.bytes % 4 != 0)
        return std::unexpected(CompileError::graph(
            log::concat("tensor ", group.tensor.value, " exchange size is not whole words")));
      const std::uint32_t words = group.bytes / 4;

      const auto source = source_address(group, sources[g]);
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

      // A program that takes a row ends where the row alone would, so the group ends where the last of its
      // tiles' programs does.
      std::uint32_t group_cycles = 0;
      const auto append = [&](std::uint16_t tile, const Row& row) -> exchange::ExchangeResult<void> {
        exchange::PlanProgramBuilder& program = builder(tile);
        if (auto appended = program.append_scheduled_row(row); !appended) return appended;
        group_cycles = std::max(group_cycles, program.event_cycles());
        return {};
      };
      if (auto appended = append(group.source, rows->sender); !appended) return failure(appended.error());
      const auto sender_physical = topology.physical(group.source);
      if (!sender_physical) return failure(sender_physical.error());
      for (std::size_t r = 0; r < rows->receivers.size(); ++r) {
        const std::uint16_t destination = group.destinations[r];
        if (auto appended = append(destination, rows->receivers[r]); !appended) return failure(appended.error());
        const auto receiver_physical = topology.physical(destination);
        if (!receiver_physical) return failure(receiver_physical.error());
        // The receiver selects the sender until its row ends, which the sender's timeline reaches
        // time_to_mux cycles earlier (later, when that is negative).
        const std::int64_t release = std::int64_t{builder(destination).event_cycles()} -
                                     exchange::time_to_mux(*sender_physical, *receiver_physical);
        released[group.source] = std::max<std::int64_t>(released[group.source], release);
      }
      slot_horizon = std::max(slot_horizon, group_cycles);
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
  TileRows tile_rows;
  tile_rows.reserve(builders.size());
  for (std::size_t tile = 0; tile < builder_of.size(); ++tile) {
    if (builder_of[tile] == NO_BUILDER) continue;
    auto words = std::move(builders[builder_of[tile]]).finish(horizon);
    if (!words) return failure(words.error());
    tile_rows.emplace_back(static_cast<std::uint16_t>(tile), std::move(*words));
  }
  log::emit(log::Level::Debug, LOG_TARGET, "composed exchange programs", [&] {
    return std::vector<log::Field>{log::field("horizon", horizon),
                                   log::field("tile_rows", tile_rows_text(tile_rows))};
  });

  EncodedPhase result{.lowered = {.phase = phase, .epochs = {}, .cost = cost},
                      .tile_rows = std::move(tile_rows)};
  if (!groups.empty())
    result.lowered.epochs.push_back(
        LoweredExchangeEpoch{.groups = std::move(lowered), .tile_rows = {}, .cost = cost});
  return result;
}

// Groups, colours, orders and encodes the transfers of exchange phase `phase`.
Result<EncodedPhase> lower_exchange_phase(const Topology& topology, const AllocationIndex& index,
                                          std::size_t phase, std::span<const Transfer> transfers,
                                          bool keep_groups) {
  // Faults are rare, so plain checks look for one cheaply, and only then does the full check tell which
  // comes first in the list.
  const std::vector<PendingGroup> groups = detail::group_transfers(transfers);
  const bool invalid = std::ranges::any_of(transfers, [](const Transfer& transfer) {
    return transfer.source_tile == transfer.destination_tile || transfer.bytes == 0;
  });
  if (invalid || repeats_delivery(groups, transfers.size())) {
    if (auto valid = validate_transfers(transfers); !valid) return std::unexpected(valid.error());
  }
  // Producers keep every tile below the tile count; a schedule that breaks this is refused rather than
  // read past the conflict lists.
  for (const Transfer& transfer : transfers) {
    for (const std::uint16_t tile : {transfer.source_tile, transfer.destination_tile}) {
      if (tile >= topology.tile_count())
        return std::unexpected(CompileError::graph(log::concat(
            "exchange transfer tile ", tile, " exceeds topology tile count ", topology.tile_count())));
    }
  }

  const std::vector<std::size_t> colours = detail::colour_groups(groups, topology.tile_count());
  std::vector<std::vector<std::size_t>> classes(colours.empty() ? 0 : *std::ranges::max_element(colours) + 1);
  for (std::size_t g = 0; g < groups.size(); ++g) classes[colours[g]].push_back(g);

  std::vector<SourceStorage> sources;
  sources.reserve(groups.size());
  for (const PendingGroup& group : groups) sources.push_back(source_storage(index, phase, group));
  const auto slots = order_slots(phase, groups, std::move(classes), sources);
  if (!slots) return std::unexpected(slots.error());
  return encode_slots(topology, index, phase, groups, *slots, sources, keep_groups);
}

std::size_t thread_count(const LoweringOptions& options) {
  // Debug records of concurrent phases would interleave; one thread keeps them in phase order.
  if (log::enabled(log::Level::Debug)) return 1;
  return options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
}

// A kernel invocation with its addresses resolved, and the tile that runs it.
struct ResolvedCommand {
  std::uint16_t tile = 0;
  std::unique_ptr<LoweredComputeCommand> command;
};
// A compute phase's invocations, in command order.
using ResolvedCommands = std::vector<ResolvedCommand>;

// Resolves the addresses of every command of compute phase `phase`; the first failing command names the
// error.
Result<ResolvedCommands> resolve_commands(const Schedule& schedule, const AllocationIndex& index,
                                          std::size_t phase) {
  const auto& compute = std::get<Phase::Compute>(schedule.phases[phase].value);
  ResolvedCommands resolved;
  resolved.reserve(compute.commands.size());
  for (const KernelCommand& command : compute.commands) {
    if (command.tile >= schedule.tile_count)
      return std::unexpected(CompileError::graph(
          log::concat("compute command tile ", command.tile, " exceeds tile count ", schedule.tile_count)));
    const auto output_address = index.home_address(command.output, command.tile);
    if (!output_address) return std::unexpected(output_address.error());
    std::vector<std::uint32_t> input_addresses;
    input_addresses.reserve(command.inputs.size());
    for (const TensorId input : command.inputs) {
      const auto address = index.compute_input_address(input, command.tile, phase);
      if (!address) return std::unexpected(address.error());
      input_addresses.push_back(*address);
    }
    resolved.push_back(
        {command.tile, std::make_unique<LoweredComputeCommand>(compute.op, phase, command, *output_address,
                                                               std::move(input_addresses))});
  }
  return resolved;
}

// The phases of a schedule, each lowered on its own, in phase order.
struct LoweredPhases {
  std::vector<EncodedPhase> exchanges;
  /// Empty unless the commands were asked for; a failed phase keeps its error until the programs are laid
  /// out, where the phases before it may fail first.
  std::vector<Result<ResolvedCommands>> computes;
};

// Lowers every exchange phase of `schedule`, and resolves every compute phase's commands when
// `with_commands` is set, side by side. The error of the first failing exchange phase wins, exactly as
// one phase after another would give.
Result<LoweredPhases> lower_phases(const Schedule& schedule, const Topology& topology,
                                   const AllocationIndex& index, const LoweringOptions& options,
                                   bool keep_groups, bool with_commands) {
  if (topology.tile_count() < schedule.tile_count)
    return std::unexpected(CompileError::graph("exchange topology has too few tiles"));
  const std::vector<Phase>& phases = schedule.phases;
  // The phases to lower, and each one's place among the phases of its kind.
  std::vector<std::size_t> work;
  std::vector<std::size_t> place(phases.size());
  std::size_t exchange_count = 0, compute_count = 0;
  for (std::size_t i = 0; i < phases.size(); ++i) {
    const bool exchange = std::holds_alternative<Phase::Exchange>(phases[i].value);
    place[i] = exchange ? exchange_count++ : compute_count++;
    if (exchange || with_commands) work.push_back(i);
  }

  std::vector<Result<EncodedPhase>> exchanges(exchange_count);
  std::vector<Result<ResolvedCommands>> computes(with_commands ? compute_count : 0);
  // Once an exchange phase fails, only the exchange phases before it still matter: the first failure among
  // them is reported, ahead of anything the compute phases would.
  std::atomic<std::size_t> first_failure{exchange_count};
  detail::for_each_index(work.size(), thread_count(options), [&](std::size_t w) {
    const std::size_t i = work[w];
    const std::size_t p = place[i];
    if (const auto* exchange = std::get_if<Phase::Exchange>(&phases[i].value)) {
      if (p > first_failure.load(std::memory_order_relaxed)) return;
      exchanges[p] = lower_exchange_phase(topology, index, i, exchange->transfers, keep_groups);
      if (exchanges[p]) return;
      for (std::size_t seen = first_failure.load();
           p < seen && !first_failure.compare_exchange_weak(seen, p);) {
      }
      return;
    }
    if (first_failure.load(std::memory_order_relaxed) == exchange_count)
      computes[p] = resolve_commands(schedule, index, i);
  });

  LoweredPhases lowered{.exchanges = {}, .computes = std::move(computes)};
  lowered.exchanges.reserve(exchanges.size());
  for (Result<EncodedPhase>& result : exchanges) {
    if (!result) return std::unexpected(std::move(result.error()));
    lowered.exchanges.push_back(std::move(*result));
  }
  log::emit(log::Level::Info, LOG_TARGET, "lowered exchange schedule", [&] {
    std::uint64_t launches = 0;
    for (const EncodedPhase& phase : lowered.exchanges) launches += phase.lowered.cost.launches;
    return std::vector<log::Field>{log::field("phases", lowered.exchanges.size()),
                                   log::field("launches", launches)};
  });
  return lowered;
}

// As above, with an index of its own, released before the programs are laid out.
Result<LoweredPhases> lower_phases(const Schedule& schedule, const Topology& topology,
                                   const LoweringOptions& options, bool keep_groups, bool with_commands) {
  const AllocationIndex index(schedule.allocations);
  return lower_phases(schedule, topology, index, options, keep_groups, with_commands);
}

// Lays out every tile's lock-step program from the lowered phases, moving each epoch's tile rows and each
// resolved command into the steps.
Result<std::vector<LoweredTileProgram>> assemble_tile_programs(const Schedule& schedule,
                                                               LoweredPhases& lowered) {
  const std::vector<Phase>& phases = schedule.phases;
  const std::uint16_t tile_count = schedule.tile_count;
  // The lists run in phase order, so the next entry of a list is always the one for the next phase of its
  // kind met.
  auto next_exchange = lowered.exchanges.begin();
  auto next_compute = lowered.computes.begin();

  // Every tile without a role in an epoch shares this one row.
  const auto inactive =
      std::make_shared<const std::vector<std::uint32_t>>(INACTIVE_ROW.begin(), INACTIVE_ROW.end());

  // Every tile takes one step per epoch, and per compute phase one per command or an idle marker.
  std::vector<std::size_t> step_counts(tile_count, 0);
  {
    std::size_t epochs = 0;
    for (const EncodedPhase& phase : lowered.exchanges) epochs += phase.lowered.epochs.size();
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
      EncodedPhase& exchange = *next_exchange++;
      // A phase has at most one epoch.
      for (std::size_t e = 0; e < exchange.lowered.epochs.size(); ++e) {
        // A tile the schedule does not have would get no program, and its sends or receives would be lost.
        if (!exchange.tile_rows.empty() && exchange.tile_rows.back().first >= tile_count)
          return std::unexpected(
              CompileError::graph(log::concat("exchange transfer tile ", exchange.tile_rows.back().first,
                                              " exceeds tile count ", tile_count)));
        // The epoch's programs are held once; each tile's step points into them.
        const auto rows = std::make_shared<const TileRows>(std::move(exchange.tile_rows));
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

    Result<ResolvedCommands>& resolved = *next_compute++;
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    std::fill(active.begin(), active.end(), false);
    for (auto& [tile, command] : *resolved) {
      active[tile] = true;
      programs[tile].steps.push_back(LoweredTileStep::Compute{std::move(command)});
    }
    const OpId op = std::get<Phase::Compute>(phases[i].value).op;
    for (LoweredTileProgram& program : programs) {
      if (!active[program.tile]) program.steps.push_back(LoweredTileStep::IdleCompute{op, i});
    }
    *resolved = ResolvedCommands();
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
  // One pass over the (large) records gathers what the index is built from.
  std::vector<std::size_t> row_of(allocations.size());
  std::vector<std::uint16_t> tile_of(allocations.size());
  for (std::size_t a = 0; a < allocations.size(); ++a) {
    row_of[a] = allocations[a].tensor.value;
    tile_of[a] = allocations[a].tile;
  }
  // Tensor values are graph indices, dense from 0, so a value is its own row; values far beyond the
  // allocation count (a hand-built schedule) are renumbered to keep the table as small as the list.
  const std::size_t largest = row_of.empty() ? 0 : *std::ranges::max_element(row_of);
  if (largest > 2 * allocations.size() + 1024) {
    row_tensors_ = row_of;
    std::ranges::sort(row_tensors_);
    row_tensors_.erase(std::ranges::unique(row_tensors_).begin(), row_tensors_.end());
    for (std::size_t& row : row_of)
      row = static_cast<std::size_t>(std::ranges::lower_bound(row_tensors_, row) - row_tensors_.begin());
  }
  const std::size_t rows = row_tensors_.empty() ? (row_of.empty() ? 0 : largest + 1) : row_tensors_.size();

  // The allocations by row, in list order: a counting sort.
  std::vector<std::size_t> row_start(rows + 1, 0);
  for (const std::size_t row : row_of) ++row_start[row + 1];
  std::partial_sum(row_start.begin(), row_start.end(), row_start.begin());
  std::vector<std::size_t> order(allocations.size());
  {
    std::vector<std::size_t> next_slot(row_start.begin(), row_start.end() - 1);
    for (std::size_t a = 0; a < allocations.size(); ++a) order[next_slot[row_of[a]]++] = a;
  }

  // Within a row, each tile's allocations form a pair, chained in list order; the row's pairs then go in
  // tile order. `tail` holds the last allocation of the row's pair on each tile.
  std::vector<std::size_t> tail(allocations.empty() ? 0 : std::size_t{*std::ranges::max_element(tile_of)} + 1,
                                AllocationCandidates::END);
  std::vector<std::pair<std::uint16_t, std::size_t>> row_pairs;
  first_pair_.reserve(rows + 1);
  // At most one pair per allocation; the room left unwritten is seldom backed by memory.
  pair_tiles_.reserve(allocations.size());
  pair_heads_.reserve(allocations.size());
  for (std::size_t row = 0; row < rows; ++row) {
    first_pair_.push_back(pair_heads_.size());
    row_pairs.clear();
    for (std::size_t m = row_start[row]; m < row_start[row + 1]; ++m) {
      const std::size_t a = order[m];
      std::size_t& last = tail[tile_of[a]];
      if (last == AllocationCandidates::END)
        row_pairs.emplace_back(tile_of[a], a);
      else
        next_[last] = a;
      last = a;
    }
    std::ranges::sort(row_pairs);
    for (const auto& [tile, head] : row_pairs) {
      tail[tile] = AllocationCandidates::END;
      pair_tiles_.push_back(tile);
      pair_heads_.push_back(head);
    }
  }
  first_pair_.push_back(pair_heads_.size());
}

std::optional<std::size_t> AllocationIndex::tensor_row(TensorId tensor) const {
  if (row_tensors_.empty()) {
    if (tensor.value >= first_pair_.size() - 1) return std::nullopt;
    return tensor.value;
  }
  const auto found = std::ranges::lower_bound(row_tensors_, tensor.value);
  if (found == row_tensors_.end() || *found != tensor.value) return std::nullopt;
  return static_cast<std::size_t>(found - row_tensors_.begin());
}

AllocationCandidates AllocationIndex::at(TensorId tensor, std::uint16_t tile) const {
  const std::optional<std::size_t> row = tensor_row(tensor);
  if (!row) return {allocations_, next_, AllocationCandidates::END};
  const auto tiles =
      std::span(pair_tiles_).subspan(first_pair_[*row], first_pair_[*row + 1] - first_pair_[*row]);
  const auto found = std::ranges::lower_bound(tiles, tile);
  if (found == tiles.end() || *found != tile) return {allocations_, next_, AllocationCandidates::END};
  return {allocations_, next_,
          pair_heads_[first_pair_[*row] + static_cast<std::size_t>(found - tiles.begin())]};
}

Result<std::uint32_t> AllocationIndex::home_address(TensorId tensor, std::uint16_t tile) const {
  for (const Allocation& allocation : at(tensor, tile)) {
    if (allocation.kind.has_home_address()) return allocation.address;
  }
  return missing_home(tensor, tile);
}

Result<std::uint32_t> AllocationIndex::compute_input_address(TensorId tensor, std::uint16_t tile,
                                                             std::size_t compute_phase) const {
  // One walk of the pair finds both a serving buffer and the home storage to fall back on.
  std::optional<std::uint32_t> home;
  for (const Allocation& allocation : at(tensor, tile)) {
    if (allocation.kind.has_home_address()) {
      if (!home) home = allocation.address;
    } else if (allocation.live_from < compute_phase && compute_phase <= allocation.live_until) {
      return allocation.address;
    }
  }
  if (!home) return missing_home(tensor, tile);
  return *home;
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
  auto lowered = lower_phases(*this, topology, allocation_index, options, true, false);
  if (!lowered) return std::unexpected(lowered.error());
  std::vector<LoweredExchangePhase> exchanges;
  exchanges.reserve(lowered->exchanges.size());
  for (EncodedPhase& phase : lowered->exchanges) {
    // A phase has at most one epoch, and only an epoch has programs.
    for (auto& [tile, row] : phase.tile_rows) {
      auto& tile_rows = phase.lowered.epochs.front().tile_rows;
      tile_rows.emplace_hint(tile_rows.end(), tile, std::move(row));
    }
    exchanges.push_back(std::move(phase.lowered));
  }
  return exchanges;
}

Result<std::vector<LoweredTileProgram>> Schedule::lower_tile_programs(const Topology& topology) const {
  return lower_tile_programs(topology, LoweringOptions{});
}

Result<std::vector<LoweredTileProgram>> Schedule::lower_tile_programs(const Topology& topology,
                                                                      const LoweringOptions& options) const {
  auto lowered = lower_phases(*this, topology, options, false, true);
  if (!lowered) return std::unexpected(lowered.error());
  return assemble_tile_programs(*this, *lowered);
}

Result<LoweredSchedule> Schedule::lower(const Topology& topology, const LoweringOptions& options) const {
  auto phases = lower_phases(*this, topology, options, true, true);
  if (!phases) return std::unexpected(phases.error());
  auto programs = assemble_tile_programs(*this, *phases);
  if (!programs) return std::unexpected(programs.error());
  LoweredSchedule lowered{.exchanges = {}, .programs = std::move(*programs)};
  lowered.exchanges.reserve(phases->exchanges.size());
  for (EncodedPhase& phase : phases->exchanges) lowered.exchanges.push_back(std::move(phase.lowered));
  return lowered;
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
