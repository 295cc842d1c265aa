#include <algorithm>
#include <functional>
#include <numeric>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lowering_detail.hpp"

namespace yoru::compiler::detail {
namespace {

// The uncoloured groups of a colouring, largest (saturation, rank) on top; a group's saturation can be
// raised in place. Ranks are distinct, so the order is total.
class SelectionHeap {
 public:
  /// Every group with saturation 0.
  explicit SelectionHeap(std::vector<std::size_t> rank)
      : rank_(std::move(rank)), saturation_(rank_.size(), 0), position_(rank_.size()), heap_(rank_.size()) {
    // With equal saturations the descending rank order is already a heap.
    for (std::size_t g = 0; g < rank_.size(); ++g) place(g, rank_.size() - 1 - rank_[g]);
  }

  bool empty() const { return heap_.empty(); }

  /// Removes and returns the group to colour next.
  std::size_t pop() {
    const std::size_t top = heap_.front();
    const std::size_t last = heap_.back();
    heap_.pop_back();
    if (!heap_.empty()) sift_down(last, 0);
    return top;
  }

  /// One more distinct colour among the neighbours of `group`, which must still be in the heap.
  void raise(std::size_t group) {
    ++saturation_[group];
    sift_up(group, position_[group]);
  }

 private:
  bool before(std::size_t a, std::size_t b) const {
    return saturation_[a] != saturation_[b] ? saturation_[a] > saturation_[b] : rank_[a] > rank_[b];
  }
  void place(std::size_t group, std::size_t at) {
    heap_[at] = group;
    position_[group] = at;
  }
  void sift_up(std::size_t group, std::size_t at) {
    for (; at > 0 && before(group, heap_[(at - 1) / 2]); at = (at - 1) / 2) place(heap_[(at - 1) / 2], at);
    place(group, at);
  }
  void sift_down(std::size_t group, std::size_t at) {
    for (std::size_t child = 2 * at + 1; child < heap_.size(); child = 2 * at + 1) {
      if (child + 1 < heap_.size() && before(heap_[child + 1], heap_[child])) ++child;
      if (!before(heap_[child], group)) break;
      place(heap_[child], at);
      at = child;
    }
    place(group, at);
  }

  std::vector<std::size_t> rank_;
  std::vector<std::size_t> saturation_;
  std::vector<std::size_t> position_;
  std::vector<std::size_t> heap_;
};

}  // namespace

std::vector<PendingGroup> group_transfers(std::span<const Transfer> transfers) {
  struct Key {
    std::uint16_t source;
    TensorId tensor;
    std::uint32_t bytes;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept {
      return std::hash<std::size_t>{}((key.tensor.value * 0x10001 + key.source) * 0x100000001 + key.bytes);
    }
  };
  std::vector<PendingGroup> groups;
  std::unordered_map<Key, std::size_t, KeyHash> group_of;
  group_of.reserve(transfers.size());
  // A group's transfers usually come one after another, so the group of the previous one is tried first.
  std::size_t last = 0;
  for (const Transfer& transfer : transfers) {
    const Key key{transfer.source_tile, transfer.tensor, transfer.bytes};
    if (groups.empty() || key != Key{groups[last].source, groups[last].tensor, groups[last].bytes}) {
      const auto [entry, created] = group_of.try_emplace(key, groups.size());
      if (created) groups.push_back({transfer.source_tile, transfer.tensor, transfer.bytes, {}});
      last = entry->second;
    }
    groups[last].destinations.push_back(transfer.destination_tile);
  }
  for (PendingGroup& group : groups) {
    std::ranges::sort(group.destinations);
    const auto repeats = std::ranges::unique(group.destinations);
    group.destinations.erase(repeats.begin(), repeats.end());
  }
  return groups;
}

// Saturation colouring with the uncoloured groups in a max-heap of their selection keys, so that picking the
// next group is a pop instead of a scan over every uncoloured group; the keys order exactly as the scan
// compares them.
std::vector<std::size_t> colour_groups(std::span<const PendingGroup> groups, std::size_t tile_count) {
  // The groups touching each tile, in group order: those of tile t at touching[first_touch[t]] up to
  // touching[first_touch[t + 1]].
  std::vector<std::size_t> first_touch(tile_count + 1, 0);
  for (const PendingGroup& group : groups) {
    ++first_touch[group.source + 1];
    for (const std::uint16_t destination : group.destinations) ++first_touch[destination + 1];
  }
  std::partial_sum(first_touch.begin(), first_touch.end(), first_touch.begin());
  std::vector<std::size_t> touching(first_touch.back());
  {
    std::vector<std::size_t> next_touch(first_touch.begin(), first_touch.end() - 1);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      touching[next_touch[groups[g].source]++] = g;
      for (const std::uint16_t destination : groups[g].destinations) touching[next_touch[destination]++] = g;
    }
  }
  // Groups sharing any tile, each listed once (`seen_by` marks who collected it last).
  std::vector<std::vector<std::size_t>> neighbours(groups.size());
  std::vector<std::size_t> seen_by(groups.size(), groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    seen_by[g] = g;
    const auto collect = [&](std::uint16_t tile) {
      for (const std::size_t n :
           std::span(touching).subspan(first_touch[tile], first_touch[tile + 1] - first_touch[tile])) {
        if (seen_by[n] == g) continue;
        seen_by[n] = g;
        neighbours[g].push_back(n);
      }
    };
    collect(groups[g].source);
    for (const std::uint16_t destination : groups[g].destinations) collect(destination);
  }

  // Beyond saturation the choice rests on fixed properties, so the groups are ranked by them once: most
  // neighbours, then lowest source tile, lowest tensor, and the later group; a higher rank is picked first.
  std::vector<std::size_t> by_rank(groups.size());
  std::iota(by_rank.begin(), by_rank.end(), std::size_t{0});
  std::ranges::sort(by_rank, [&](std::size_t a, std::size_t b) {
    return std::tuple(neighbours[a].size(), groups[b].source, groups[b].tensor.value, a) <
           std::tuple(neighbours[b].size(), groups[a].source, groups[a].tensor.value, b);
  });
  std::vector<std::size_t> rank(groups.size());
  for (std::size_t r = 0; r < by_rank.size(); ++r) rank[by_rank[r]] = r;

  // Per group, the distinct colours of its coloured neighbours, ascending.
  std::vector<std::vector<std::size_t>> saturation(groups.size());
  SelectionHeap uncoloured(std::move(rank));
  std::vector<std::size_t> colours(groups.size(), 0);
  std::vector<bool> coloured(groups.size(), false);
  while (!uncoloured.empty()) {
    const std::size_t g = uncoloured.pop();
    std::size_t colour = 0;
    for (const std::size_t used : saturation[g]) {
      if (used != colour) break;
      ++colour;
    }
    colours[g] = colour;
    coloured[g] = true;
    for (const std::size_t n : neighbours[g]) {
      if (coloured[n]) continue;
      std::vector<std::size_t>& used = saturation[n];
      const auto position = std::ranges::lower_bound(used, colour);
      if (position != used.end() && *position == colour) continue;
      used.insert(position, colour);
      uncoloured.raise(n);
    }
  }
  return colours;
}

}  // namespace yoru::compiler::detail
