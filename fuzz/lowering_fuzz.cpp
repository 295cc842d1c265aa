// lower_exchanges and lower_tile_programs on arbitrary transfer sets over arbitrary schedules: every
// failure is a CompileError with a message; a success is repeatable, gives every tile with a role one
// program that starts with the entry word, ends with the return word and lasts the epoch, delivers every
// transfer, and gives one lock-step program per tile.

#include <algorithm>
#include <tuple>
#include <vector>

#include "fuzz_input.hpp"
#include "yoru/compiler/lowering.hpp"
#include "yoru/exchange/program.hpp"

using namespace yoru::compiler;
using yoru::fuzz::failed;

// Returns 0 for every input; an empty input reads all zeros and yields a schedule of zero tiles,
// no phases and no allocations.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  yoru::fuzz::FuzzInput in(data, size);
  static const yoru::exchange::Topology board = yoru::exchange::Topology::vrex();
  Schedule schedule;
  schedule.tile_count = in.in<std::uint16_t>(0, in.flag() ? 12 : 1500);
  const auto tile = [&] {
    // Ids are drawn up to tile_count itself or up to 12 regardless of the count, so tiles past the
    // schedule occur.
    return in.flag() ? in.in<std::uint16_t>(0, 12) : in.in<std::uint16_t>(0, schedule.tile_count);
  };
  // Six tensor ids are shared by transfers, commands and allocations.
  const auto tensor = [&] { return TensorId{in.in<std::size_t>(0, 5)}; };

  const std::size_t phase_count = in.in(0, 4);
  for (std::size_t p = 0; p < phase_count; ++p) {
    if (in.flag()) {
      std::vector<Transfer> transfers(in.in(0, 12));
      for (Transfer& t : transfers)
        t = {tile(), tile(), tensor(),
             in.flag() ? in.pick({0u, 4u, 6u, 64u, 256u, 1024u}) : in.in<std::uint32_t>(0, 20000)};
      schedule.phases.push_back(Phase::Exchange{std::move(transfers)});
    } else {
      std::vector<KernelCommand> commands(in.in(0, 4));
      for (KernelCommand& c : commands) {
        c.tile = tile();
        c.output = tensor();
        c.inputs.resize(in.in(0, 2));
        for (TensorId& input : c.inputs) input = tensor();
      }
      schedule.phases.push_back(Phase::Compute{OpId{p}, std::move(commands)});
    }
  }
  // Lifetime bounds are LIVE_TO_END or 0 to phase_count + 1, so moments past the last phase occur,
  // and start and end are drawn independently.
  const auto moment = [&] { return in.flag() ? LIVE_TO_END : in.in(std::size_t{0}, phase_count + 1); };
  for (std::size_t a = in.in(0, 30); a > 0; --a) {
    // Addresses are either 0x50000 plus 0x40 steps, 3 giving 0x500C0, or any 32-bit value.
    Allocation allocation{
        tensor(),
        tile(),
        in.flag() ? 0x50000 + 0x40 * in.in<std::uint32_t>(0, 64) : in.in<std::uint32_t>(0, 0xffffffff),
        in.in<std::uint32_t>(0, 0x1000),
        moment(),
        moment(),
        AllocationKind::Home{}};
    // Kind draw 0 keeps Home, 1 aliases another drawn tensor and 2 makes exchange staging with its
    // own moment.
    switch (in.in(0, 2)) {
      case 0:
        break;
      case 1:
        allocation.kind = AllocationKind::HomeAlias{tensor()};
        break;
      default:
        allocation.kind = AllocationKind::ExchangeStaging{moment()};
        break;
    }
    schedule.allocations.push_back(allocation);
  }

  const auto lowered = schedule.lower_exchanges(board);
  if (!failed(lowered)) {
    FUZZ_CHECK(schedule.lower_exchanges(board) == lowered, "lowering is not repeatable");
    for (const LoweredExchangePhase& phase : *lowered) {
      // at() and std::get throw if the named phase is out of range or not an exchange.
      const auto& transfers = std::get<Phase::Exchange>(schedule.phases.at(phase.phase).value).transfers;
      std::size_t delivered = 0;
      for (const LoweredExchangeEpoch& epoch : phase.epochs) {
        // delivered counts one destination tile per group entry over all epochs.
        for (const LoweredExchangeGroup& group : epoch.groups) delivered += group.destination_tiles.size();
        for (const auto& [t, program] : epoch.tile_rows) {
          FUZZ_CHECK(program.front() == yoru::exchange::ENTRY_WORD, "program start");
          FUZZ_CHECK(program.back() == yoru::exchange::RETURN_WORD, "program end");
          const auto cycles = yoru::exchange::plan_event_cycles(program);
          FUZZ_CHECK(cycles && *cycles == epoch.cost.estimated_cycles, "every program lasts the epoch");
        }
      }
      // Repeated transfers of one tensor to one tile share one delivery.
      std::vector<std::tuple<std::uint16_t, std::size_t, std::uint32_t, std::uint16_t>> distinct;
      // Bytes are part of the key, so two transfers of tensor 3 from tile 1 to tile 2 count once
      // with 64 bytes each but twice with 64 and 256.
      for (const Transfer& t : transfers)
        distinct.emplace_back(t.source_tile, t.tensor.value, t.bytes, t.destination_tile);
      std::ranges::sort(distinct);
      // unique moves duplicates to the back of the sorted list; the distance to its returned
      // subrange is the number of distinct keys.
      FUZZ_CHECK(delivered == static_cast<std::size_t>(std::ranges::distance(
                                  distinct.begin(), std::ranges::unique(distinct).begin())),
                 "every transfer delivered once");
    }
  }

  // Tile programs are lowered from the schedule again, independent of the result above.
  const auto programs = schedule.lower_tile_programs(board);
  if (failed(programs)) return 0;
  // A success here requires that exchange lowering also succeeded.
  FUZZ_CHECK(lowered.has_value(), "tile programs without lowered exchanges");
  FUZZ_CHECK(programs->size() == schedule.tile_count, "one program per tile");
  for (std::size_t t = 0; t < programs->size(); ++t)
    FUZZ_CHECK((*programs)[t].tile == t, "programs in tile order");
  return 0;
}
