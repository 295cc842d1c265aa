#pragma once

// Checks of what the lowering relies on in a planned schedule, shared by the planner tests.

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "yoru/compiler/lowering.hpp"
#include "yoru/compiler/memory.hpp"
#include "yoru/compiler/schedule.hpp"
#include "yoru/exchange/topology.hpp"
#include "yoru/log/log.hpp"

namespace yoru::compiler::testing {

// A HomeAlias names bytes inside its source's home on purpose; that pair is the one allowed overlap.
inline bool alias_inside_source(const Allocation& alias, const Allocation& home) {
  const auto* kind = std::get_if<AllocationKind::HomeAlias>(&alias.kind.value);
  return kind != nullptr && kind->source == home.tensor &&
         std::holds_alternative<AllocationKind::Home>(home.kind.value) && home.address <= alias.address &&
         std::uint64_t{alias.address} + alias.size <= std::uint64_t{home.address} + home.size;
}

// Two HomeAliases of one source are views of the same storage, which neither of them owns, so they may
// share bytes.
inline bool aliases_of_one_source(const Allocation& a, const Allocation& b) {
  const auto* a_kind = std::get_if<AllocationKind::HomeAlias>(&a.kind.value);
  const auto* b_kind = std::get_if<AllocationKind::HomeAlias>(&b.kind.value);
  return a_kind != nullptr && b_kind != nullptr && a_kind->source == b_kind->source;
}

// The phases [from, until) over which each allocation holds its bytes: its lifetime, widened to every
// phase at which the lowering reads or writes it. A compute command reads an input from the first staging
// copy with live_from < phase <= live_until, otherwise from the tensor's first home on the tile, and
// writes its output to that home; a transfer sends from an earlier staging copy live at its phase,
// otherwise from the home, into the staging buffer of its phase. A staging buffer filled in phase p is
// thus read at p + 1 even when it lives over [p, p + 1), and bytes handed to another tensor at p + 1
// would be overwritten while still read.
inline std::vector<std::pair<std::size_t, std::size_t>> held_spans(const Schedule& schedule) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  spans.reserve(schedule.allocations.size());
  std::map<std::pair<std::size_t, std::uint16_t>, std::vector<std::size_t>> at;
  for (std::size_t i = 0; i < schedule.allocations.size(); ++i) {
    const Allocation& a = schedule.allocations[i];
    spans.emplace_back(a.live_from, a.live_until);
    at[{a.tensor.value, a.tile}].push_back(i);
  }
  // How far `phase` lies outside allocation i's lifetime (0 inside it).
  const auto distance = [&](std::size_t i, std::size_t phase) -> std::size_t {
    const auto [from, until] = spans[i];
    return phase < from ? from - phase : phase < until ? 0 : phase - until + 1;
  };
  const auto widen = [&](std::size_t i, std::size_t phase) {
    spans[i] = {std::min(spans[i].first, phase), std::max(spans[i].second, phase + 1)};
  };
  const auto access = [&](TensorId tensor, std::uint16_t tile, std::size_t phase, auto&& prefer) {
    const auto found = at.find({tensor.value, tile});
    if (found == at.end()) return;
    const std::vector<std::size_t>& candidates = found->second;
    const auto& allocations = schedule.allocations;
    if (const auto copy =
            std::ranges::find_if(candidates, [&](std::size_t i) { return prefer(allocations[i]); });
        copy != candidates.end())
      return widen(*copy, phase);
    const auto home = std::ranges::find_if(
        candidates, [&](std::size_t i) { return allocations[i].kind.has_home_address(); });
    if (home == candidates.end()) return;
    // The lowering takes the first home's address. A tensor may hold that address in several lifetimes (an
    // expanded weight per inner block); the access belongs to the nearest of them. One with an empty
    // lifetime names bytes another allocation holds and holds nothing itself.
    std::optional<std::size_t> holder;
    for (const std::size_t i : candidates) {
      const Allocation& a = allocations[i];
      if (!a.kind.has_home_address() || a.address != allocations[*home].address ||
          a.live_from >= a.live_until)
        continue;
      if (!holder || distance(i, phase) < distance(*holder, phase)) holder = i;
    }
    if (holder) widen(*holder, phase);
  };
  const auto staging_phase = [](const Allocation& a) {
    const auto* staging = std::get_if<AllocationKind::ExchangeStaging>(&a.kind.value);
    return staging != nullptr ? std::optional(staging->phase) : std::nullopt;
  };
  const auto none = [](const Allocation&) { return false; };
  for (std::size_t phase = 0; phase < schedule.phases.size(); ++phase) {
    if (const auto* exchange = std::get_if<Phase::Exchange>(&schedule.phases[phase].value)) {
      const auto earlier_copy = [&](const Allocation& a) {
        return staging_phase(a) < phase && a.live_from <= phase && phase < a.live_until;
      };
      const auto this_phase = [&](const Allocation& a) { return staging_phase(a) == phase; };
      for (const Transfer& t : exchange->transfers) {
        access(t.tensor, t.source_tile, phase, earlier_copy);
        access(t.tensor, t.destination_tile, phase, this_phase);
      }
      continue;
    }
    const auto live_copy = [&](const Allocation& a) {
      return staging_phase(a).has_value() && a.live_from < phase && phase <= a.live_until;
    };
    for (const KernelCommand& command : std::get<Phase::Compute>(schedule.phases[phase].value).commands) {
      access(command.output, command.tile, phase, none);
      for (const TensorId input : command.inputs) access(input, command.tile, phase, live_copy);
    }
  }
  return spans;
}

// Every pair of allocations on one tile that hold bytes in common at a common phase, except an alias
// inside its source and two aliases of one source. What an allocation holds is its lifetime widened by
// the phases that read or write it (`held_spans`); an allocation with an empty lifetime only names an
// address (an evacuation chunk inside its accumulator) and holds nothing.
inline std::vector<std::string> storage_conflicts(const Schedule& schedule) {
  const std::vector<std::pair<std::size_t, std::size_t>> spans = held_spans(schedule);
  std::map<std::uint16_t, std::vector<std::size_t>> by_tile;
  for (std::size_t i = 0; i < schedule.allocations.size(); ++i)
    if (spans[i].first < spans[i].second) by_tile[schedule.allocations[i].tile].push_back(i);
  std::vector<std::string> conflicts;
  for (auto& [tile, indices] : by_tile) {
    // Sweep the tile's allocations in order of their first phase, comparing each with those still held.
    std::ranges::stable_sort(indices, {}, [&](std::size_t i) { return spans[i].first; });
    std::vector<std::size_t> held;
    for (const std::size_t i : indices) {
      const Allocation& a = schedule.allocations[i];
      std::erase_if(held, [&](std::size_t j) { return spans[j].second <= spans[i].first; });
      for (const std::size_t j : held) {
        const Allocation& b = schedule.allocations[j];
        if (ranges_intersect(a.address, a.size, b.address, b.size) && !alias_inside_source(a, b) &&
            !alias_inside_source(b, a) && !aliases_of_one_source(a, b))
          conflicts.push_back(log::concat(b, " overlaps ", a));
      }
      held.push_back(i);
    }
  }
  return conflicts;
}

// Every compute command's output has a home on its tile; every input has a staging copy live at the
// command's phase (live_from < phase <= live_until) or a home on the tile; every transfer's source has a
// home on the sending tile and its destination a staging buffer of that exchange phase.
inline std::vector<std::string> unresolved_operands(const Schedule& schedule) {
  // The allocations sorted by (tensor, tile), searched by range.
  const auto key = [](const Allocation* a) { return std::pair{a->tensor.value, a->tile}; };
  std::vector<const Allocation*> at;
  at.reserve(schedule.allocations.size());
  for (const Allocation& a : schedule.allocations) at.push_back(&a);
  std::ranges::sort(at, {}, key);
  const auto find = [&](TensorId tensor, std::uint16_t tile, auto&& accept) {
    const auto range = std::ranges::equal_range(at, std::pair{tensor.value, tile}, {}, key);
    return std::ranges::any_of(range, [&](const Allocation* a) { return accept(*a); });
  };
  const auto home = [](const Allocation& a) { return a.kind.has_home_address(); };

  std::vector<std::string> problems;
  for (std::size_t phase = 0; phase < schedule.phases.size(); ++phase) {
    if (const auto* exchange = std::get_if<Phase::Exchange>(&schedule.phases[phase].value)) {
      for (const Transfer& t : exchange->transfers) {
        const auto staged_here = [&](const Allocation& a) {
          const auto* staging = std::get_if<AllocationKind::ExchangeStaging>(&a.kind.value);
          return staging != nullptr && staging->phase == phase && a.size == t.bytes;
        };
        if (!find(t.tensor, t.source_tile, home) || !find(t.tensor, t.destination_tile, staged_here))
          problems.push_back(log::concat("phase ", phase, ": ", t));
      }
      continue;
    }
    const auto& compute = std::get<Phase::Compute>(schedule.phases[phase].value);
    const auto live_copy_or_home = [&](const Allocation& a) {
      return home(a) || (!a.kind.has_home_address() && a.live_from < phase && phase <= a.live_until);
    };
    for (const KernelCommand& command : compute.commands) {
      bool resolved = find(command.output, command.tile, home);
      for (const TensorId input : command.inputs)
        resolved = resolved && find(input, command.tile, live_copy_or_home);
      if (!resolved) problems.push_back(log::concat("phase ", phase, ": ", command));
    }
  }
  return problems;
}

// The schedule lowered to per-tile programs for the VREX board.
inline Result<std::vector<LoweredTileProgram>> lower_for_vrex(const Schedule& schedule) {
  static const exchange::Topology topology = exchange::Topology::vrex();
  return schedule.lower_tile_programs(topology);
}

// A kernel invocation as the lowering resolved it: its phase, operation and addresses.
struct ResolvedCommand {
  std::size_t phase = 0;
  std::string operation;
  std::uint32_t output_address = 0;
  std::vector<std::uint32_t> input_addresses;
  bool operator==(const ResolvedCommand&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const ResolvedCommand& c) {
    out << "phase " << c.phase << " " << c.operation << " -> " << std::hex << c.output_address << " from";
    for (const std::uint32_t address : c.input_addresses) out << " " << address;
    return out << std::dec;
  }
};

// The kernel invocations of one tile's program, in order.
inline std::vector<ResolvedCommand> resolved_commands(const LoweredTileProgram& program) {
  std::vector<ResolvedCommand> commands;
  for (const LoweredTileStep& step : program.steps) {
    if (const auto* compute = std::get_if<LoweredTileStep::Compute>(&step.value)) {
      const LoweredComputeCommand& c = *compute->command;
      commands.push_back({c.phase, c.specialization().operation, c.output_address, c.input_addresses});
    }
  }
  return commands;
}

}  // namespace yoru::compiler::testing
