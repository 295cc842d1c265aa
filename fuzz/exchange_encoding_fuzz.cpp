// The fabric encoders on arbitrary arguments: plans, finalising, patching, offsets and program building.
// Every failure is an ExchangeError with a message; every executable row starts with the entry word, and
// a finished program starts with the entry word, ends with the return word and lasts its horizon.

#include <algorithm>
#include <vector>

#include "fuzz_input.hpp"
#include "yoru/exchange.hpp"

using namespace yoru::exchange;
using yoru::fuzz::failed;

namespace {

// The return word may sit anywhere in a row; only the finished program must end with it.
void check_executable(const Row& row) {
  FUZZ_CHECK(row.front() == ENTRY_WORD, "an executable row without the entry word");
  FUZZ_CHECK(std::ranges::find(row, RETURN_WORD) != row.end(), "an executable row without the return word");
}

}  // namespace

// Returns 0 for every input; only a broken invariant aborts. An empty input reads all zeros: the
// board topology, one multicast step from tile 0 to no receivers, count 0.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  yoru::fuzz::FuzzInput in(data, size);
  static const Topology board = Topology::vrex();
  Topology topology = board;
  if (in.flag()) {
    std::vector<std::uint16_t> map(in.in(0, 24));
    // Each physical id takes two bytes and is bounded either by 1471 or by the full 16-bit range.
    for (std::uint16_t& physical : map) physical = in.in<std::uint16_t>(0, in.flag() ? 1471 : 0xffff);
    const auto made = Topology::create(std::move(map));
    if (failed(made)) return 0;
    topology = *made;
  }
  const auto tile = [&] {
    // Draws ids up to tile_count() + 1, so ids at and just past the tile count reach the encoders.
    return in.in<std::uint16_t>(0, static_cast<std::uint16_t>(topology.tile_count() + 1));
  };
  const auto count = [&] {
    return in.flag() ? in.in<std::uint32_t>(0, 4200) : in.in<std::uint32_t>(0, 0xffffffff);
  };

  std::vector<Row> executable;
  for (std::size_t step = in.in(1, 6); step > 0; --step) {
    if (in.flag()) {
      const std::uint16_t sender = tile();
      const auto plan = topology.point_to_point(sender, tile(), count());
      if (failed(plan)) continue;
      check_executable(plan->sender);
      // The receiver row is finalised with the sender's physical id, so a sender without one ends
      // the step.
      const auto physical = topology.physical(sender);
      if (failed(physical)) continue;
      const auto receiver = finalize_point_receiver(plan->receiver, *physical);
      if (failed(receiver)) continue;
      check_executable(*receiver);
      executable.push_back(plan->sender);
      executable.push_back(*receiver);
    } else {
      std::vector<std::uint16_t> receivers(in.in(0, 6));
      for (std::uint16_t& r : receivers) r = tile();
      const auto plan = topology.multicast(tile(), receivers, count(), in.in<std::uint32_t>(0, 3000));
      if (failed(plan)) continue;
      FUZZ_CHECK(plan->receivers.size() == receivers.size(), "one receiver row per receiver");
      check_executable(plan->sender);
      std::ranges::for_each(plan->receivers, check_executable);
      executable.push_back(plan->sender);
      executable.insert(executable.end(), plan->receivers.begin(), plan->receivers.end());
    }
  }

  PlanProgramBuilder builder;
  std::uint32_t longest = 0;
  for (Row& row : executable) {
    const std::uint32_t address =
        in.flag() ? in.in<std::uint32_t>(0, 0xffffffff) : 0x50000 + 4 * in.in(0, 0x2000);
    (void)failed(in.flag() ? patch_sender_address(row, address) : patch_receiver_address(row, address));
    // Failures of the patch and of this optional offset are ignored beyond failed() requiring a
    // message; the row still goes on to the builder.
    if (in.flag()) (void)failed(offset_plan(row, in.in<std::uint32_t>(0, in.flag() ? 5000 : 0xffffffff)));
    const auto cycles = plan_event_cycles(row);
    if (failed(cycles)) continue;
    // longest counts only rows the builder accepted, so it is the cycle count of the longest
    // appended row.
    if (!failed(builder.append_scheduled_row(row))) longest = std::max(longest, *cycles);
  }
  // The horizon is either that longest count or any 32-bit value, which finish may reject.
  const std::uint32_t horizon = in.flag() ? longest : in.in<std::uint32_t>(0, 0xffffffff);
  const auto program = std::move(builder).finish(horizon);
  if (failed(program)) return 0;
  FUZZ_CHECK(program->front() == ENTRY_WORD && program->back() == RETURN_WORD, "program bounds");
  const auto cycles = plan_event_cycles(*program);
  FUZZ_CHECK(cycles.has_value() && *cycles == horizon, "a finished program lasts its horizon");
  return 0;
}
