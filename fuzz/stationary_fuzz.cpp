// The stationary projection and its grid chooser on arbitrary inputs: every failure is a CompileError with a
// message and leaves the schedule's phases as they were; every projection is repeatable, passes the shared
// plan checker, never moves a weight or bias, and on up to 64 tiles lowers to one program per tile or
// fails with a message. A chosen grid fits its request.

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "plan_invariants.hpp"
#include "yoru/compiler/gemm/stationary.hpp"
#include "yoru/compiler/layer/glue.hpp"

using namespace yoru::compiler;
using yoru::fuzz::failed;

namespace {

// Half the draws give a multiple of 16, the shape the planners accept, as 16 times a draw bounded
// by limit / 16. The rest give any size up to limit, including 0.
std::uint16_t dimension(yoru::fuzz::FuzzInput& in, std::uint16_t limit) {
  return in.flag() ? static_cast<std::uint16_t>(16 * in.in(0, limit / 16)) : in.in<std::uint16_t>(0, limit);
}

// The usual arena when the flag is set. Otherwise base and limit are drawn apart, so the base may
// lie at or above the limit.
MemoryArena arena(yoru::fuzz::FuzzInput& in, MemoryArena usual) {
  if (in.flag()) return usual;
  return {in.in<std::uint32_t>(0, 0x100000), in.in<std::uint32_t>(0, 0x100000)};
}

// Row shards of `inner` columns over `rows` rows, each on some tile, resident at some address.
Schedule sharded_input(yoru::fuzz::FuzzInput& in, std::uint16_t tiles, std::uint16_t rows,
                       std::uint16_t inner, std::vector<rowwise::RowShardPlacement>& shards) {
  Schedule schedule;
  schedule.tile_count = tiles;
  // At least one row per shard, so start grows on every pass and the loop ends.
  const auto shard_rows = in.in<std::uint16_t>(1, 24);
  std::map<std::uint16_t, std::uint32_t> next_address;
  for (std::uint32_t start = 0, s = 0; start < rows; start += shard_rows, ++s) {
    // The last shard takes what is left: 50 rows in shards of 24 give 24, 24 and 2.
    const auto here = static_cast<std::uint16_t>(std::min<std::uint32_t>(shard_rows, rows - start));
    const auto tile = in.in<std::uint16_t>(0, static_cast<std::uint16_t>(std::max(1, tiles + 1) - 1));
    // Most shards are as wide as the projection's inner size; the rest take another width, so
    // mismatched shards reach the planner.
    const auto columns = static_cast<std::uint16_t>(in.flag() ? inner : dimension(in, 256));
    // Shards on one tile lie one after the other from a base of the input's choosing.
    auto [next, fresh] =
        next_address.try_emplace(tile, in.flag() ? 0x60000u : in.in<std::uint32_t>(0, 0xE8000));
    // The shard sits at its tile's running address, which then moves on by rows × columns × 2
    // bytes; 24 rows of 256 columns move it by 12288.
    const std::uint32_t address = next->second;
    next->second += std::uint32_t{here} * columns * 2;
    shards.push_back({TensorId{s + 1}, address, tile, static_cast<std::uint16_t>(start), here, columns});
    // A Home allocation from phase 0 to the end with the placement's tensor, tile, address and
    // size, so the plan checker sees the input resident throughout.
    schedule.allocations.push_back({TensorId{s + 1}, tile, address, std::uint32_t{here} * columns * 2, 0,
                                    LIVE_TO_END, AllocationKind::Home{}});
  }
  return schedule;
}

// The fields range widely and include 0, so refusals are exercised; only an accepted grid is
// checked.
void check_grid(yoru::fuzz::FuzzInput& in) {
  const StationaryGridRequest request{
      .rows = in.in<std::uint16_t>(0, 2048),
      .block_rows = in.in<std::uint16_t>(0, 64),
      .inner = dimension(in, 4096),
      .columns = dimension(in, 4096),
      .tile_count = in.in<std::uint16_t>(0, 1472),
      .input_cut = dimension(in, 4096),
      .column_multiple = in.pick({std::uint16_t{16}, std::uint16_t{64}, std::uint16_t{0}}),
      .column_part = dimension(in, 4096),
      .row_groups = in.in<std::uint16_t>(0, 20)};
  const auto grid = stationary_projection_grid(request);
  if (!grid) return;
  const std::size_t inner_slices = request.inner / grid->inner_slice;
  // Tiles used are row groups × inner slices × column slices. Inner 256 in slices of 64, columns
  // 512 in slices of 128 and 2 row groups make 2 × 4 × 4 = 32, which must not pass tile_count.
  const std::size_t slices = grid->row_groups * inner_slices * (request.columns / grid->column_slice);
  FUZZ_CHECK(grid->row_groups >= 1 && grid->row_groups <= request.row_groups, "row groups");
  FUZZ_CHECK(grid->inner_slice % 16 == 0 && request.inner % grid->inner_slice == 0, "inner slice");
  FUZZ_CHECK(grid->column_slice % 16 == 0 && request.columns % grid->column_slice == 0, "column slice");
  FUZZ_CHECK(slices <= request.tile_count, "more slices than tiles");
  FUZZ_CHECK(grid->round_rows > 0 && grid->round_rows <= request.rows, "round rows");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  yoru::fuzz::FuzzInput in(data, size);
  // One flag chooses between the grid chooser alone and a whole projection on a sharded input.
  if (in.flag()) {
    check_grid(in);
    return 0;
  }
  const auto tiles = in.flag() ? in.in<std::uint16_t>(0, 64) : in.in<std::uint16_t>(0, 1472);
  const auto rows = in.in<std::uint16_t>(0, 96);
  const auto inner = dimension(in, 256);
  std::vector<rowwise::RowShardPlacement> shards;
  const Schedule input = sharded_input(in, tiles, rows, inner, shards);
  const StationaryProjectionConfig config{
      .inner = inner,
      .columns = dimension(in, 256),
      .inner_slice = dimension(in, 128),
      .column_slice = dimension(in, 128),
      .first_tile = in.in<std::uint16_t>(0, 1500),
      .round_rows = in.flag() ? std::uint16_t{0xFFFF} : in.in<std::uint16_t>(0, 64),
      .row_groups = in.in<std::uint16_t>(0, 5),
      .gelu =
          in.pick({std::optional<GeluForm>{}, std::optional{GeluForm::Tanh}, std::optional{GeluForm::Erf}}),
      .data = arena(in, {0x60000, 0x80000})};
  MemoryPolicy memory;
  memory.resident = {arena(in, {0x88000, 0xE8000})};
  memory.transient = {config.data};
  const std::vector<BlockPlacement> blocks = layer::row_shards_as_blocks(shards);

  // Planning works on a copy, so a failure can be compared with the untouched input and a second
  // run can start from the same state.
  Schedule schedule = input;
  const auto projection = append_stationary_projection(schedule, blocks, config, memory);
  if (failed(projection)) {
    FUZZ_CHECK(schedule.phases == input.phases, "a failure appended phases");
    return 0;
  }
  // A fresh copy planned again must give the same result and the same schedule.
  Schedule again = input;
  FUZZ_CHECK(append_stationary_projection(again, blocks, config, memory) == projection && again == schedule,
             "planning is not repeatable");
  const std::vector<std::string> conflicts = yoru::compiler::testing::storage_conflicts(schedule);
  FUZZ_CHECK(conflicts.empty(), conflicts.front());
  const std::vector<std::string> unresolved = yoru::compiler::testing::unresolved_operands(schedule);
  FUZZ_CHECK(unresolved.empty(), unresolved.front());
  // Gathers every weight and bias tensor of the projection; no exchange transfer below may carry
  // one of them.
  std::set<TensorId> parameters;
  for (const auto* placements : {&projection->weights, &projection->bias})
    for (const BlockPlacement& block : *placements) parameters.insert(block.tensor);
  for (const Phase& phase : schedule.phases) {
    const auto* exchange = std::get_if<Phase::Exchange>(&phase.value);
    if (exchange == nullptr) continue;
    for (const Transfer& transfer : exchange->transfers)
      FUZZ_CHECK(!parameters.contains(transfer.tensor), "a weight or bias crosses the fabric");
  }
  // Lowering builds one program per tile, so only schedules of at most 64 tiles are lowered.
  if (schedule.tile_count > 64) return 0;
  const auto programs = yoru::fuzz::lower_on_one_thread(schedule);
  if (failed(programs)) return 0;
  FUZZ_CHECK(programs->size() == schedule.tile_count, "one program per tile");
  return 0;
}
