#pragma once

// Grouping and conflict colouring of one exchange phase, kept apart so that the colouring can be checked
// against its plain quadratic form, and the sharing of phases between threads.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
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

/// Runs `task` for every index below `count` on up to `threads` threads, the calling one included, each
/// taking the next index not yet taken. A thread the system refuses to start leaves its share to the
/// others. An exception from a task stops the handing out of indices and, once every thread has finished,
/// leaves on the calling thread, as it would have without helpers.
template <typename Task>
void for_each_index(std::size_t count, std::size_t threads, const Task& task) {
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  const auto work = [&] {
    for (std::size_t i = next++; i < count; i = next++) {
      try {
        task(i);
      } catch (...) {
        const std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
        next = count;
      }
    }
  };
  {
    const std::size_t helper_count = std::max<std::size_t>(std::min(threads, count), 1) - 1;
    std::vector<std::jthread> helpers;
    helpers.reserve(helper_count);
    try {
      while (helpers.size() < helper_count) helpers.emplace_back(work);
    } catch (const std::system_error&) {
      // Out of threads: the ones already started and the calling one do the rest.
    }
    work();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace yoru::compiler::detail
