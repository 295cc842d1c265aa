/*
 * Joins schedules and prints schedule types. append_child_schedule renumbers every phase reference
 * in a child by the parent's phase count. These are allocation lifetimes, exchange staging tags
 * and compute op IDs. It then moves the child's allocations and phases onto the parent and merges
 * peak SRAM per tile. The child is left empty of allocations, phases and peaks. The stream
 * operators print each type as a braced field list.
 */
#include "yoru/compiler/schedule.hpp"

#include <algorithm>
#include <iomanip>
#include <iterator>
#include <optional>
#include <vector>

#include "detail.hpp"

namespace yoru::compiler {

namespace {

// Adds `base` to a phase number; nothing when the sum does not fit a machine word.
std::optional<std::size_t> shifted(std::size_t phase, std::size_t base) {
  std::size_t sum = 0;
  if (__builtin_add_overflow(phase, base, &sum)) return std::nullopt;
  return sum;
}

// Moves `items` to the end of `target`, growing it at most once and geometrically, so that a long chain
// of appends costs in proportion to what is appended.
template <typename T>
void append_moved(std::vector<T>& target, std::vector<T>& items) {
  const std::size_t needed = target.size() + items.size();
  // Example: capacity 100, size 90, appending 20 needs 110, so 200 is reserved.
  if (needed > target.capacity()) target.reserve(std::max(needed, 2 * target.capacity()));
  std::ranges::move(items, std::back_inserter(target));
}

}  // namespace

// Consumes the child on success, leaving its allocations, phases and peak table empty.
Result<void> append_child_schedule(Schedule& parent, Schedule& child) {
  // Consuming the child would empty the parent.
  if (&parent == &child)
    return std::unexpected(CompileError::graph("a schedule cannot be appended to itself"));
  if (parent.tile_count != child.tile_count)
    return std::unexpected(CompileError::graph("composed schedules have different tile counts"));
  // Child phase k becomes parent phase base + k.
  const std::size_t base = parent.phases.size();

  // Renumber the child fully before touching the parent, so an overflow leaves the parent as it was.
  for (Allocation& allocation : child.allocations) {
    // An allocation live for the whole program keeps phase 0, so it stays live from the parent's
    // start. Example: with base 3, a child allocation live 1..2 becomes 4..5, while 0..LIVE_TO_END
    // stays as it is.
    const bool whole_program = allocation.live_from == 0 && allocation.live_until == LIVE_TO_END;
    if (!whole_program) {
      const auto from = shifted(allocation.live_from, base);
      if (!from) return std::unexpected(CompileError::graph("allocation phase overflow"));
      allocation.live_from = *from;
    }
    // LIVE_TO_END is a sentinel and is never shifted.
    if (allocation.live_until != LIVE_TO_END) {
      const auto until = shifted(allocation.live_until, base);
      if (!until) return std::unexpected(CompileError::graph("allocation phase overflow"));
      allocation.live_until = *until;
    }
    // The staging tag names an exchange phase, so it moves with the phases.
    if (auto* staging = std::get_if<AllocationKind::ExchangeStaging>(&allocation.kind.value)) {
      const auto phase = shifted(staging->phase, base);
      if (!phase) return std::unexpected(CompileError::graph("staging phase overflow"));
      staging->phase = *phase;
    }
  }
  // Only compute phases carry an op ID; exchange phases are left untouched.
  for (Phase& phase : child.phases) {
    auto* compute = std::get_if<Phase::Compute>(&phase.value);
    if (compute == nullptr) continue;
    const auto op = shifted(compute->op.value, base);
    if (!op) return std::unexpected(CompileError::graph("operation ID overflow"));
    compute->op = OpId{*op};
  }

  append_moved(parent.allocations, child.allocations);
  append_moved(parent.phases, child.phases);
  child.allocations.clear();
  child.phases.clear();
  // Peak SRAM per tile takes the larger of the two schedules' peaks.
  for (const auto& [tile, peak] : child.peak_sram) {
    auto [entry, inserted] = parent.peak_sram.try_emplace(tile, peak);
    if (!inserted) entry->second = std::max(entry->second, peak);
  }
  child.peak_sram.clear();
  return {};
}

std::ostream& operator<<(std::ostream& out, Sharding sharding) {
  // Indexed by the enum's underlying value, so this order has to follow the enumerators' values.
  static constexpr const char* names[] = {"Replicated", "Rows", "Columns", "Heads"};
  return out << names[static_cast<std::size_t>(sharding)];
}

std::ostream& operator<<(std::ostream& out, const Layout& layout) {
  out << "Layout { tensor: " << layout.tensor << ", tiles: ";
  return detail::write_list(out, layout.tiles)
         << ", sharding: " << layout.sharding << ", alignment: " << layout.alignment << " }";
}

std::ostream& operator<<(std::ostream& out, const Transfer& t) {
  return out << "Transfer { source_tile: " << t.source_tile << ", destination_tile: " << t.destination_tile
             << ", tensor: " << t.tensor << ", bytes: " << t.bytes << " }";
}

std::ostream& operator<<(std::ostream& out, const SpecializationKey& key) {
  out << "SpecializationKey { operation: " << std::quoted(key.operation) << ", shape: ";
  return detail::write_list(out, key.shape)
         << ", worker_count: " << unsigned{key.worker_count} << ", role: " << std::quoted(key.role)
         << ", alignment: " << key.alignment << " }";
}

std::ostream& operator<<(std::ostream& out, const KernelCommand& command) {
  out << "KernelCommand { tile: " << command.tile << ", output: " << command.output << ", inputs: ";
  detail::write_list(out, command.inputs) << ", arguments: ";
  return detail::write_list(out, command.arguments)
         << ", specialization: " << command.specialization << ", metadata: " << command.metadata << " }";
}

std::ostream& operator<<(std::ostream& out, const Phase& phase) {
  // Each phase alternative prints under its own name with its own list.
  std::visit(detail::Overloaded{
                 [&](const Phase::Exchange& p) {
                   detail::write_list(out << "Exchange { transfers: ", p.transfers) << " }";
                 },
                 [&](const Phase::Compute& p) {
                   detail::write_list(out << "Compute { op: " << p.op << ", commands: ", p.commands) << " }";
                 },
             },
             phase.value);
  return out;
}

std::ostream& operator<<(std::ostream& out, const Schedule& schedule) {
  out << "Schedule { layouts: ";
  detail::write_list(out, schedule.layouts) << ", phases: ";
  detail::write_list(out, schedule.phases) << ", allocations: ";
  detail::write_list(out, schedule.allocations) << ", tile_count: " << schedule.tile_count << ", peak_sram: ";
  return detail::write_map(out, schedule.peak_sram) << " }";
}

std::ostream& operator<<(std::ostream& out, const CompilerOptions& options) {
  out << "CompilerOptions { tile_count: " << options.tile_count
      << ", exchange_base: " << options.exchange_base << ", exchange_limit: " << options.exchange_limit
      << ", data_arenas: ";
  return detail::write_list(out, options.data_arenas) << " }";
}

}  // namespace yoru::compiler
