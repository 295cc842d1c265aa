#pragma once

// The exchange colouring exactly as described, a full scan per pick: the reference that the checks and
// benchmarks hold the lowering's priority-queue colouring against.

#include <cstddef>
#include <limits>
#include <set>
#include <tuple>
#include <vector>

#include "lowering_detail.hpp"

namespace yoru::compiler::testing {

// The colouring exactly as described: adjacency from every pair of one tile's list, and a full scan of the
// uncoloured groups for the largest (saturation, degree, reversed source, reversed tensor) key, the later
// group winning a tie.
std::vector<std::size_t> quadratic_colouring(const std::vector<detail::PendingGroup>& groups,
                                             std::size_t tile_count) {
  std::vector<std::vector<std::size_t>> lists(tile_count);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    lists[groups[g].source].push_back(g);
    for (const std::uint16_t d : groups[g].destinations) lists[d].push_back(g);
  }
  std::vector<std::set<std::size_t>> adjacent(groups.size());
  for (const auto& list : lists)
    for (std::size_t i = 0; i < list.size(); ++i)
      for (std::size_t j = i + 1; j < list.size(); ++j) {
        adjacent[list[i]].insert(list[j]);
        adjacent[list[j]].insert(list[i]);
      }
  std::vector<std::set<std::size_t>> saturation(groups.size());
  std::vector<bool> coloured(groups.size(), false);
  std::vector<std::size_t> colours(groups.size(), 0);
  const auto key = [&](std::size_t g) {
    return std::tuple(saturation[g].size(), adjacent[g].size(), 0xffff - groups[g].source,
                      std::numeric_limits<std::size_t>::max() - groups[g].tensor.value);
  };
  for (std::size_t round = 0; round < groups.size(); ++round) {
    std::size_t best = groups.size();
    for (std::size_t g = 0; g < groups.size(); ++g)
      if (!coloured[g] && (best == groups.size() || key(g) >= key(best))) best = g;
    std::size_t colour = 0;
    while (saturation[best].contains(colour)) ++colour;
    colours[best] = colour;
    coloured[best] = true;
    for (const std::size_t n : adjacent[best])
      if (!coloured[n]) saturation[n].insert(colour);
  }
  return colours;
}

}  // namespace yoru::compiler::testing
