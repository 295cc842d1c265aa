#include "yoru/compiler/rowwise/lifetimes.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "yoru/log/log.hpp"

namespace yoru::compiler::rowwise {

namespace {

using ByteRange = std::pair<std::uint32_t, std::uint32_t>;

std::uint32_t saturating_end(const Allocation& allocation) {
  std::uint32_t end = 0;
  if (__builtin_add_overflow(allocation.address, allocation.size, &end))
    return std::numeric_limits<std::uint32_t>::max();
  return end;
}

bool is_home(const Allocation& allocation) {
  return std::holds_alternative<AllocationKind::Home>(allocation.kind.value);
}

// The smallest requested tensor missing from `found`, so the error names the same tensor every time.
std::optional<TensorId> first_unknown(const TensorSet& tensors, const TensorSet& found) {
  std::optional<TensorId> unknown;
  for (const TensorId tensor : tensors)
    if (!found.contains(tensor) && (!unknown || tensor < *unknown)) unknown = tensor;
  return unknown;
}

// Sorts the ranges and joins overlapping or touching ones.
std::vector<ByteRange> merged(std::vector<ByteRange> ranges) {
  std::ranges::sort(ranges);
  std::vector<ByteRange> result;
  for (const ByteRange& range : ranges) {
    if (!result.empty() && range.first <= result.back().second)
      result.back().second = std::max(result.back().second, range.second);
    else
      result.push_back(range);
  }
  return result;
}

// True when [address, end) lies wholly inside one of the sorted, disjoint `ranges`.
bool inside(const std::vector<ByteRange>& ranges, std::uint32_t address, std::uint32_t end) {
  // Only the last range starting at or below `address` can contain it.
  auto after = std::ranges::upper_bound(ranges, address, {}, &ByteRange::first);
  if (after == ranges.begin()) return false;
  return end <= std::prev(after)->second;
}

// A home of a tensor being made resident, and another allocation that would come to share its bytes.
struct Clash {
  const Allocation* home;
  const Allocation* other;
};

// The first allocation that shares bytes of a home to be stretched without sharing its lifetime today, but
// would once every named home covers the whole program: another tensor's, or another home of the same
// tensor (a scratch buffer refilled each wave holds other contents at other phases). Sharing that already
// exists is left alone (an alias of the home, or a planner's own reuse), and so are the home's own aliases.
std::optional<Clash> first_clash(const Schedule& schedule, const TensorSet& tensors) {
  std::unordered_map<std::uint16_t, std::vector<const Allocation*>> stretched;
  for (const Allocation& allocation : schedule.allocations)
    if (is_home(allocation) && tensors.contains(allocation.tensor))
      stretched[allocation.tile].push_back(&allocation);
  for (const Allocation& other : schedule.allocations) {
    const auto homes = stretched.find(other.tile);
    if (homes == stretched.end()) continue;
    const auto* alias = std::get_if<AllocationKind::HomeAlias>(&other.kind.value);
    // Once stretched, a home lives in every phase, so it meets any allocation that lives at all.
    const bool other_lives =
        (is_home(other) && tensors.contains(other.tensor)) || other.live_from < other.live_until;
    for (const Allocation* home : homes->second) {
      if (&other == home || (alias && alias->source == home->tensor)) continue;
      if (ranges_intersect(home->address, home->size, other.address, other.size) && other_lives &&
          !lifetimes_overlap(home->live_from, home->live_until, other.live_from, other.live_until))
        return Clash{home, &other};
    }
  }
  return std::nullopt;
}

}  // namespace

Result<void> end_tensor_lifetimes(Schedule& schedule, const TensorSet& tensors) {
  if (tensors.empty()) return {};
  const std::size_t phase = schedule.phases.size();
  TensorSet found;
  // A schedule holds many more allocations than the few tensors ended and the resident homes that may lie
  // in their storage, so one pass over it picks both out: other tensors are passed over by comparing them
  // with the named ones' bounds, and the released ranges are kept by tile.
  std::vector<std::vector<ByteRange>> released;
  std::vector<Allocation*> resident;
  const auto [lowest, highest] = std::ranges::minmax(tensors);
  for (Allocation& allocation : schedule.allocations) {
    if (is_home(allocation) && allocation.live_until == LIVE_TO_END) resident.push_back(&allocation);
    if (allocation.tensor < lowest || highest < allocation.tensor || !tensors.contains(allocation.tensor))
      continue;
    found.insert(allocation.tensor);
    if (!is_home(allocation)) continue;
    if (allocation.tile >= released.size()) released.resize(allocation.tile + std::size_t{1});
    released[allocation.tile].emplace_back(allocation.address, saturating_end(allocation));
  }
  if (const auto unknown = first_unknown(tensors, found))
    return std::unexpected(
        CompileError::graph("cannot end unknown tensor " + std::to_string(unknown->value)));
  for (std::vector<ByteRange>& ranges : released) ranges = merged(std::move(ranges));

  for (Allocation* allocation : resident) {
    if (allocation->tile >= released.size() ||
        !inside(released[allocation->tile], allocation->address, saturating_end(*allocation)))
      continue;
    if (allocation->live_from >= phase)
      return std::unexpected(CompileError::graph("tensor cannot end before an alias becomes live"));
    allocation->live_until = phase;
  }
  return {};
}

Result<void> make_tensors_resident(Schedule& schedule, const TensorSet& tensors) {
  if (const auto clash = first_clash(schedule, tensors))
    return std::unexpected(CompileError::memory(
        log::concat("cannot retain tensor ", clash->home->tensor.value, ": tile ", clash->home->tile,
                    " holds tensor ", clash->other->tensor.value, " in its storage at other phases")));
  TensorSet found;
  for (Allocation& allocation : schedule.allocations) {
    if (!is_home(allocation) || !tensors.contains(allocation.tensor)) continue;
    found.insert(allocation.tensor);
    allocation.live_from = 0;
    allocation.live_until = LIVE_TO_END;
  }
  if (const auto unknown = first_unknown(tensors, found))
    return std::unexpected(
        CompileError::graph("cannot retain unknown tensor " + std::to_string(unknown->value)));
  return {};
}

}  // namespace yoru::compiler::rowwise
