/*
 * Appends row-wise elementwise steps to an existing schedule. A blocked GeLU writes each 64-column
 * block into new storage on its own tile, and an in-place residual add first ships remote source
 * shards into their destination tile's exchange window. Both find free addresses by carving from
 * per-tile occupied intervals computed over the lifetimes of the new data. They then append
 * allocations, an optional exchange phase and a compute phase whose op id equals its phase index.
 */
#include "yoru/compiler/rowwise/elementwise.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "detail.hpp"

namespace yoru::compiler::rowwise {
namespace {

constexpr std::uint8_t WORKER_COUNT = 6;
constexpr std::uint16_t GELU_BLOCK_COLUMNS = 64;

Result<std::vector<RowShardPlacement>> add_error(const char* message) {
  return std::unexpected(CompileError::graph(message));
}

// The erf form selects the exact kernel, its tag and label, and any other form selects the
// approximate one. The source tensor fills both input slots, and the output stays on the source
// tile.
KernelCommand gelu_command(const BlockPlacement& source, TensorId output, GeluForm form) {
  const std::uint32_t rows = source.rows;
  const bool exact = form == GeluForm::Erf;
  return {source.tile,
          output,
          {source.tensor, source.tensor},
          {rows, rows / WORKER_COUNT, rows % WORKER_COUNT},
          {exact ? "gelu_erf_f16_c16_to_a16" : "gelu_f16_c16_to_a16",
           {source.rows, source.columns},
           WORKER_COUNT,
           exact ? "blocked-gelu-erf" : "blocked-gelu",
           8},
          {{"label", exact ? "blocked exact GeLU" : "blocked GeLU"},
           {"row_start", std::to_string(source.row_start)},
           {"column_start", std::to_string(source.column_start)}}};
}

// The add reads the destination and source and writes back into the destination. Its work is split
// in units: 8 rows by 64 columns of f16 is 1024 bytes, or 256 units, giving 42 per worker and 4
// left over.
KernelCommand add_command(const RowShardPlacement& destination, TensorId source, std::uint32_t units) {
  return {destination.tile,
          destination.tensor,
          {destination.tensor, source},
          {units, units / WORKER_COUNT, units % WORKER_COUNT},
          {"add_f16", {destination.rows, destination.columns}, WORKER_COUNT, "row-sharded-residual", 4},
          {{"label", "row-sharded residual add"},
           {"row_start", std::to_string(destination.row_start)},
           {"rows", std::to_string(destination.rows)},
           {"columns", std::to_string(destination.columns)}}};
}

}  // namespace

Result<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16(Schedule& schedule,
                                                                      std::span<const BlockPlacement> source,
                                                                      std::uint32_t data_base,
                                                                      std::uint32_t data_limit,
                                                                      GeluForm form) {
  // Rejects an empty list, a base not aligned to 8, a base not below the limit, and any block that
  // is not 64 columns wide.
  if (source.empty() || data_base % 8 != 0 || data_base >= data_limit ||
      std::ranges::any_of(source, [](const BlockPlacement& b) { return b.columns != GELU_BLOCK_COLUMNS; }))
    return std::unexpected(
        CompileError::graph("blocked C16-to-A16 GeLU requires 64-column blocks and aligned SRAM"));
  // A block elsewhere would have no occupied list to carve from.
  if (std::ranges::any_of(source, [&](const BlockPlacement& b) { return b.tile >= schedule.tile_count; }))
    return std::unexpected(
        CompileError::graph("blocked C16-to-A16 GeLU block lies on a tile outside the schedule"));

  // Reserves one fresh tensor id per block after those the allocations already use, and fails when
  // they would overflow.
  const std::optional<std::size_t> first_tensor = detail::next_tensor_id(schedule.allocations, source.size());
  if (!first_tensor)
    return std::unexpected(CompileError::graph("blocked C16-to-A16 GeLU tensor ID overflow"));

  const std::size_t phase = schedule.phases.size();
  std::size_t next_tensor = *first_tensor;
  // Free space is judged against everything live from the new phase to the end inside the given
  // bounds, since the results are kept for the rest of the program.
  OccupiedByTile occupied = occupied_intervals_by_tile(schedule.allocations, schedule.tile_count, phase,
                                                       LIVE_TO_END, data_base, data_limit);
  std::vector<BlockPlacement> output;
  output.reserve(source.size());
  std::vector<KernelCommand> commands;
  for (const BlockPlacement& block : source) {
    // Two bytes per f16 element.
    const std::uint32_t bytes = std::uint32_t{block.rows} * block.columns * 2;
    const auto address =
        allocate_from_occupied(occupied[block.tile], bytes, {data_base, data_limit, 8, MemoryPlacement::Low});
    if (!address) return std::unexpected(address.error());
    BlockPlacement& result = output.emplace_back(block);
    result.tensor = TensorId{next_tensor++};
    result.address = *address;
    // Each result gets a Home allocation that lives from the new phase to the end.
    schedule.allocations.push_back(
        {result.tensor, block.tile, *address, bytes, phase, LIVE_TO_END, AllocationKind::Home{}});
    commands.push_back(gelu_command(block, result.tensor, form));
  }
  schedule.phases.push_back(Phase::Compute{OpId{phase}, std::move(commands)});
  return output;
}

Result<std::vector<RowShardPlacement>> append_add_f16_row_shards_in_place(
    Schedule& schedule, std::span<const RowShardPlacement> destination,
    std::span<const RowShardPlacement> source) {
  // Destination and source must be non-empty and of equal length.
  if (destination.empty() || destination.size() != source.size())
    return add_error("row-sharded add requires matching non-empty inputs");

  // Transfers and staging name tiles by index; a shard elsewhere would stage outside the schedule.
  const auto outside = [&](const RowShardPlacement& shard) { return shard.tile >= schedule.tile_count; };
  if (std::ranges::any_of(destination, outside) || std::ranges::any_of(source, outside))
    return add_error("row-sharded add shard lies on a tile outside the schedule");

  // Phase indices are taken before anything is appended, so the exchange and compute phases land
  // exactly there.
  const std::size_t exchange_phase = schedule.phases.size();
  const std::size_t compute_phase = exchange_phase + 1;
  std::vector<Transfer> transfers;
  std::vector<KernelCommand> commands;
  // Remote sources are received into their destination tile's exchange window, packed upward from its
  // base around anything live there until the add has read them, so that no two share bytes.
  OccupiedByTile window =
      occupied_intervals_by_tile(schedule.allocations, schedule.tile_count, exchange_phase, compute_phase + 1,
                                 EXCHANGE_WINDOW_BASE, EXCHANGE_WINDOW_LIMIT);
  // (source tensor, receiving tile) pairs already staged: a second destination reads the same copy.
  std::set<std::pair<TensorId, std::uint16_t>> staged;

  for (const RowShardPlacement& target : destination) {
    // Sources are matched to destinations by row range rather than by position; the first match
    // wins.
    const auto found = std::ranges::find_if(source, [&](const RowShardPlacement& s) {
      return s.row_start == target.row_start && s.rows == target.rows;
    });
    if (found == source.end()) return add_error("row-sharded add source is missing");
    const RowShardPlacement& from = *found;
    // Even columns make the byte count a multiple of 4, so dividing into 4-byte units below leaves
    // no remainder.
    if (from.columns != target.columns || target.columns % 2 != 0)
      return add_error("row-sharded add inputs have incompatible columns");

    // The size is computed in 64 bits so an oversized shard is caught by the window check instead
    // of wrapping.
    const std::uint64_t bytes = std::uint64_t{target.rows} * target.columns * 2;
    // A source on the same tile is read in place. A source already staged on this tile is not sent
    // again, and the add reads the existing copy by its tensor.
    if (from.tile != target.tile && staged.insert({from.tensor, target.tile}).second) {
      if (bytes > EXCHANGE_WINDOW_LIMIT - EXCHANGE_WINDOW_BASE)
        return add_error("row-sharded add source exceeds the exchange window");
      const auto size = static_cast<std::uint32_t>(bytes);
      const auto address = allocate_from_occupied(
          window[target.tile], size, {EXCHANGE_WINDOW_BASE, EXCHANGE_WINDOW_LIMIT, 4, MemoryPlacement::Low});
      if (!address)
        return add_error("row-sharded add sources received on one tile exceed the exchange window");
      transfers.push_back({from.tile, target.tile, from.tensor, size});
      schedule.allocations.push_back({from.tensor, target.tile, *address, size, exchange_phase, compute_phase,
                                      AllocationKind::ExchangeStaging{exchange_phase}});
    }
    // The unit count is the shard's bytes divided by 4.
    commands.push_back(add_command(target, from.tensor, static_cast<std::uint32_t>(bytes / 4)));
  }

  schedule.phases.push_back(Phase::Exchange{std::move(transfers)});
  schedule.phases.push_back(Phase::Compute{OpId{compute_phase}, std::move(commands)});
  // The add works in place, so the destination shards are returned unchanged.
  return std::vector<RowShardPlacement>(destination.begin(), destination.end());
}

}  // namespace yoru::compiler::rowwise
