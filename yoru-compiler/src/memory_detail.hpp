#pragma once

#include <cstdint>
#include <optional>

#include "yoru/compiler/memory.hpp"

namespace yoru::compiler::detail {

/// The allocation's bytes [address, address + size) clipped to [base, limit), the sum saturating at the
/// 32-bit maximum, or nothing when no byte is left.
std::optional<OccupiedInterval> clip_allocation(const Allocation& allocation, std::uint32_t base,
                                                std::uint32_t limit);

/// Sorts `list` and coalesces overlapping or touching intervals.
void merge_intervals(OccupiedList& list);

}  // namespace yoru::compiler::detail
