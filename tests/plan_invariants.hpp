#pragma once

// Checks of what the lowering relies on in a planned schedule, shared by the planner tests.

#include <algorithm>
#include <cstddef>
#include <map>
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

// Every pair of allocations on one tile that are live together and share bytes, except an alias inside
// its source. An allocation with an empty lifetime only names an address (an evacuation chunk inside its
// accumulator) and holds nothing.
inline std::vector<std::string> storage_conflicts(const Schedule& schedule) {
  std::map<std::uint16_t, std::vector<const Allocation*>> by_tile;
  for (const Allocation& a : schedule.allocations)
    if (a.live_from < a.live_until) by_tile[a.tile].push_back(&a);
  std::vector<std::string> conflicts;
  for (auto& [tile, allocations] : by_tile) {
    // Sweep the tile's allocations in order of their first phase, comparing each with those still live.
    std::ranges::stable_sort(allocations, {}, [](const Allocation* a) { return a->live_from; });
    std::vector<const Allocation*> live;
    for (const Allocation* a : allocations) {
      std::erase_if(live, [&](const Allocation* b) { return b->live_until <= a->live_from; });
      for (const Allocation* b : live)
        if (ranges_intersect(a->address, a->size, b->address, b->size) && !alias_inside_source(*a, *b) &&
            !alias_inside_source(*b, *a))
          conflicts.push_back(log::concat(*b, " overlaps ", *a));
      live.push_back(a);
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
