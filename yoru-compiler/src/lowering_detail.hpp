#pragma once

// Grouping and conflict colouring of one exchange phase, kept apart so that the colouring can be checked
// against its plain quadratic form.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "yoru/compiler/graph.hpp"
#include "yoru/compiler/schedule.hpp"

namespace yoru::compiler::detail {

/// The copies of one tensor share from one tile with one size: a single send to several tiles.
struct PendingGroup {
  std::uint16_t source = 0;
  TensorId tensor;
  std::uint32_t bytes = 0;
  /// Ascending, without repeats.
  std::vector<std::uint16_t> destinations;
  bool operator==(const PendingGroup&) const = default;
};

/// Groups the transfers by (source tile, tensor, bytes), in the order each key first appears.
std::vector<PendingGroup> group_transfers(std::span<const Transfer> transfers);

/// Colours the groups so that groups sharing a tile in any role differ: most distinct neighbour colours
/// first, then most neighbours, lowest source tile, lowest tensor, and the later group on a full tie;
/// each takes the smallest colour its neighbours lack. Every tile must be below `tile_count`. Returns
/// the colour of every group.
std::vector<std::size_t> colour_groups(std::span<const PendingGroup> groups, std::size_t tile_count);

}  // namespace yoru::compiler::detail
