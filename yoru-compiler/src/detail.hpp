#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <ranges>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "yoru/compiler/error.hpp"
#include "yoru/compiler/memory.hpp"
#include "yoru/compiler/schedule.hpp"
#include "yoru/log/log.hpp"

namespace yoru::compiler {
struct BlockedGemmConfig;
struct BlockedGemmPlan;
}  // namespace yoru::compiler

namespace yoru::compiler::detail {

/// `plan_blocked_gemm` with every command tagged as layer `layer` of an MLP, as `mlp::annotate_layer` tags
/// it (commands without retained metadata are left bare).
Result<BlockedGemmPlan> plan_blocked_gemm_as_mlp_layer(const BlockedGemmConfig& config, std::uint16_t layer);

/// Builds a visitor for std::visit out of one lambda per alternative.
template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

/// a / b rounded up, without the overflow of (a + b - 1) / b.
constexpr std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) {
  return a / b + (a % b != 0);
}

/// Writes `items` between `open` and `close`, separated by ", ", each through `write_item(out, item)`.
template <std::ranges::input_range Items, typename WriteItem>
std::ostream& write_joined(std::ostream& out, char open, const Items& items, char close,
                           WriteItem write_item) {
  out << open;
  const char* separator = "";
  for (const auto& item : items) {
    write_item(out << separator, item);
    separator = ", ";
  }
  return out << close;
}

/// Writes `items` as a bracketed, comma-and-space separated list: "[32, 64]".
template <std::ranges::input_range Items>
std::ostream& write_list(std::ostream& out, const Items& items) {
  return write_joined(out, '[', items, ']', [](std::ostream& o, const auto& item) { o << item; });
}

/// Writes a map in key order as "{key: value, ...}".
template <typename Key, typename Value>
std::ostream& write_map(std::ostream& out, const std::map<Key, Value>& map) {
  return write_joined(out, '{', map, '}',
                      [](std::ostream& o, const auto& entry) { o << entry.first << ": " << entry.second; });
}

/// Where a planner extending a schedule starts numbering the `count` tensors it adds: one more than the
/// largest tensor id among `allocations`, or 1 when there are none. Nothing when the last of them would
/// not fit a tensor id.
inline std::optional<std::size_t> next_tensor_id(std::span<const Allocation> allocations,
                                                 std::size_t count = 1) {
  const std::size_t largest =
      allocations.empty() ? 0 : std::ranges::max(allocations, {}, &Allocation::tensor).tensor.value;
  if (largest > std::numeric_limits<std::size_t>::max() - count) return std::nullopt;
  return largest + 1;
}

/// Calls `visit` on every tensor id `schedule` names: each allocation's tensor and the source of a home
/// alias, each transfer's tensor, each command's output and inputs.
template <typename Visit>
void for_each_tensor_id(Schedule& schedule, Visit&& visit) {
  for (Allocation& allocation : schedule.allocations) {
    visit(allocation.tensor);
    if (auto* alias = std::get_if<AllocationKind::HomeAlias>(&allocation.kind.value)) visit(alias->source);
  }
  for (Phase& phase : schedule.phases) {
    std::visit(Overloaded{
                   [&](Phase::Exchange& exchange) {
                     for (Transfer& transfer : exchange.transfers) visit(transfer.tensor);
                   },
                   [&](Phase::Compute& compute) {
                     for (KernelCommand& command : compute.commands) {
                       visit(command.output);
                       for (TensorId& input : command.inputs) visit(input);
                     }
                   },
               },
               phase.value);
  }
}

/// Fails when a staging buffer among the allocations from `first_new` on shares bytes and a phase with data
/// held in the exchange window: planners receive at fixed places there, while a caller may have given
/// earlier data a home in the window that is still live, or arenas that let the planner's own new homes
/// land there. Only window data that lives on into the new phases is compared, tile by tile, so a
/// board-sized schedule costs a few passes.
inline Result<void> check_staging_clear_of_live_data(const Schedule& schedule, std::size_t first_new) {
  const std::span<const Allocation> allocations(schedule.allocations);
  const auto earlier = allocations.first(std::min(first_new, allocations.size()));
  const auto added = allocations.subspan(earlier.size());
  const auto is_staging = [](const Allocation& a) {
    return std::holds_alternative<AllocationKind::ExchangeStaging>(a.kind.value);
  };
  std::size_t first_received = std::numeric_limits<std::size_t>::max();
  for (const Allocation& staged : added)
    if (is_staging(staged)) first_received = std::min(first_received, staged.live_from);
  const auto in_window = [&](const Allocation& a) {
    return a.live_until > first_received && ranges_intersect(a.address, a.size, EXCHANGE_WINDOW_BASE,
                                                             EXCHANGE_WINDOW_LIMIT - EXCHANGE_WINDOW_BASE);
  };
  std::vector<const Allocation*> held;
  for (const Allocation& a : earlier)
    if (in_window(a)) held.push_back(&a);
  for (const Allocation& a : added)
    if (!is_staging(a) && in_window(a)) held.push_back(&a);
  if (held.empty()) return {};
  std::ranges::stable_sort(held, {}, &Allocation::tile);
  for (const Allocation& staged : added) {
    if (!is_staging(staged)) continue;
    // A staging buffer is read in the phase its lifetime ends with, so it holds its bytes through it.
    const std::size_t read_until = std::max(staged.live_until, staged.live_until + 1);
    for (const Allocation* h : std::ranges::equal_range(held, staged.tile, {}, &Allocation::tile))
      if (lifetimes_overlap(h->live_from, h->live_until, staged.live_from, read_until) &&
          ranges_intersect(h->address, h->size, staged.address, staged.size))
        return std::unexpected(
            CompileError::memory(log::concat("tile ", staged.tile, " receives tensor ", staged.tensor.value,
                                             " in its exchange window over live tensor ", h->tensor.value)));
  }
  return {};
}

}  // namespace yoru::compiler::detail
