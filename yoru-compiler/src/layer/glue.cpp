/*
 * Moves activations between block and row-shard layouts on the tile board by appending allocations
 * and phases to a Schedule. `view_a16_row_shards_as_blocks` names column slices of existing A16
 * row shards as aliasing blocks, and `row_shards_as_blocks` relabels each shard as one block;
 * neither moves data. The two append functions gather C16 or A16 blocks onto the tiles of a given
 * shard layout. They append one exchange phase, in which `receive_block` stages each remote block
 * in its destination's exchange window, and then one compute phase that converts or copies each
 * block into panels aliased inside a newly carved shard. Each reads `schedule.phases.size()` as
 * the index of the phases it will push at its end, so no phase may be appended while one runs.
 */
#include "yoru/compiler/layer/glue.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "../detail.hpp"
#include "yoru/compiler/memory.hpp"
#include "yoru/exchange/instructions.hpp"

namespace yoru::compiler::layer {
namespace {

// Each kernel command splits its work over this many workers.
constexpr std::uint8_t WORKER_COUNT = 6;
// An A16 panel is 16 columns wide, so a panel of r rows takes r × 32 bytes.
constexpr std::uint16_t PANEL_COLUMNS = 16;
// The exchange transfer limit in bytes, at 4 bytes a word.
constexpr std::uint32_t MAX_TRANSFER_BYTES = exchange::MAX_TRANSFER_WORDS * 4;

std::unexpected<CompileError> gather_error(std::string message) {
  return std::unexpected(CompileError::graph(std::move(message)));
}

bool outside(const Schedule& schedule, std::uint16_t tile) {
  return tile >= schedule.tile_count;
}

// The blocks holding `shard`'s rows, left to right, or nothing unless they run from column 0 without gap
// or overlap in 16-column multiples.
std::optional<std::vector<const BlockPlacement*>> blocks_of(std::span<const BlockPlacement> blocks,
                                                            const RowShardPlacement& shard) {
  std::vector<const BlockPlacement*> row;
  for (const BlockPlacement& block : blocks)
    if (block.row_start == shard.row_start && block.rows == shard.rows) row.push_back(&block);
  // Sorted by starting column so that the walk below can check, left to right, that each block
  // starts where the previous one ended.
  std::ranges::sort(row, {}, &BlockPlacement::column_start);
  std::uint32_t column = 0;
  for (const BlockPlacement* block : row) {
    // For example, blocks at columns 0 and 32, each 32 wide, give a width of 64, whereas a row
    // whose first block starts at 16 fails.
    if (block->column_start != column || block->columns == 0 || block->columns % PANEL_COLUMNS != 0)
      return std::nullopt;
    column += block->columns;
  }
  // An empty row means that no block has exactly the shard's rows.
  if (row.empty() || column > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return row;
}

// The split holds rows, rows / 6 and rows % 6: 20 rows give {20, 3, 2}.
KernelCommand convert_command(const BlockPlacement& block, std::uint16_t tile, TensorId output) {
  const std::uint32_t rows = block.rows;
  return {tile,
          output,
          {block.tensor},
          {rows, rows / WORKER_COUNT, rows % WORKER_COUNT},
          {"convert_f16_c16_to_a16", {block.rows, block.columns}, WORKER_COUNT, "c16-to-a16-row-shard", 8},
          {{"label", "C16 blocks to A16 row shard"},
           {"row_start", std::to_string(block.row_start)},
           {"column_start", std::to_string(block.column_start)}}};
}

// Every tile's exchange window as the gather appended next finds it: occupied by what lives there from its
// exchange until its compute phase has read the received blocks.
OccupiedByTile gather_window(const Schedule& schedule) {
  // The exchange the gather appends takes the next phase index, and the window is counted from it
  // to two past it, covering that exchange and the compute that follows.
  const std::size_t exchange_phase = schedule.phases.size();
  return occupied_intervals_by_tile(schedule.allocations, schedule.tile_count, exchange_phase,
                                    exchange_phase + 2, EXCHANGE_WINDOW_BASE, EXCHANGE_WINDOW_LIMIT);
}

// Receives `block` on `tile` in `exchange_phase`, packed upward in the tile's window around anything live
// there until the next phase reads it; a block already on `tile` stays where it is. `format` names the
// blocks in errors.
Result<void> receive_block(Schedule& schedule, OccupiedByTile& window, std::vector<Transfer>& transfers,
                           const BlockPlacement& block, std::uint16_t tile, std::size_t exchange_phase,
                           std::string_view format) {
  // A block that is already on its destination is neither transferred nor staged; the compute
  // phase reads it where it lives.
  if (block.tile == tile) return {};
  // Two bytes an element: a 16 × 128 block is 4096 bytes.
  const std::uint64_t bytes = std::uint64_t{block.rows} * block.columns * 2;
  if (bytes > MAX_TRANSFER_BYTES)
    return gather_error(std::string(format) + " block of " + std::to_string(bytes) +
                        " bytes exceeds one exchange transfer");
  // The staging space is taken low in the exchange window from the destination tile's occupied
  // set.
  const auto staged = allocate_from_occupied(
      window[tile], bytes, {EXCHANGE_WINDOW_BASE, EXCHANGE_WINDOW_LIMIT, 8, MemoryPlacement::Low});
  if (!staged)
    return gather_error(std::string(format) + " blocks received on one tile exceed the exchange window");
  // The transfer runs from the block's home tile to the destination.
  transfers.push_back({block.tile, tile, block.tensor, static_cast<std::uint32_t>(bytes)});
  // The staged copy keeps the block's tensor id on the destination tile and lives from the
  // exchange to the following phase, where the compute reads it.
  schedule.allocations.push_back({block.tensor, tile, *staged, static_cast<std::uint32_t>(bytes),
                                  exchange_phase, exchange_phase + 1,
                                  AllocationKind::ExchangeStaging{exchange_phase}});
  return {};
}

}  // namespace

Result<std::vector<BlockPlacement>> view_a16_row_shards_as_blocks(Schedule& schedule,
                                                                  std::span<const RowShardPlacement> shards,
                                                                  std::uint16_t inner_block_dimension) {
  // A shard can be cut only when the inner block divides its width and its tile lies within the
  // schedule.
  const auto cut = [&](const RowShardPlacement& shard) {
    return shard.columns % inner_block_dimension == 0 && !outside(schedule, shard.tile);
  };
  // The zero check comes first, so the modulo never divides by zero; 128 passes, while 40 fails as
  // a non-multiple of 16.
  if (inner_block_dimension == 0 || inner_block_dimension % PANEL_COLUMNS != 0 ||
      !std::ranges::all_of(shards, cut))
    return gather_error("A16 row-shard blocks require 16-column multiples that divide every shard");

  // The number of blocks to make, which is also the number of fresh tensor ids to reserve.
  std::size_t count = 0;
  for (const RowShardPlacement& shard : shards) count += shard.columns / inner_block_dimension;
  const auto first_tensor = detail::next_tensor_id(schedule.allocations, count);
  if (!first_tensor) return gather_error("A16 row-shard block tensor ID overflow");

  std::size_t next_tensor = *first_tensor;
  // The views are alive from the next phase to be appended through the one after it.
  const std::size_t phase = schedule.phases.size();
  std::vector<BlockPlacement> blocks;
  blocks.reserve(count);
  for (std::size_t s = 0; s < shards.size(); ++s) {
    const RowShardPlacement& shard = shards[s];
    const std::uint32_t bytes = std::uint32_t{shard.rows} * inner_block_dimension * 2;
    // `c` counts block columns: a 256-column shard cut at 128 gives c = 0 and c = 1.
    for (std::uint16_t c = 0; c * inner_block_dimension < shard.columns; ++c) {
      const auto column_start = static_cast<std::uint16_t>(c * inner_block_dimension);
      // A panel takes rows × 32 bytes, so the slice from column 16p starts p × rows × 32 bytes in.
      const std::uint64_t address =
          std::uint64_t{shard.address} + std::uint64_t{column_start} * shard.rows * 2;
      // For example, a 16-row shard at 0x1000 sliced at column 128 gives 0x1000 + 128 × 16 × 2 =
      // 0x2000.
      if (address + bytes > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(CompileError::memory("A16 row-shard block address overflow"));
      // `block_row` is the shard's index and `block_column` is the slice's index within it.
      const BlockPlacement& block = blocks.emplace_back(
          BlockPlacement{TensorId{next_tensor++}, shard.tile, static_cast<std::uint32_t>(address),
                         static_cast<std::uint16_t>(s), c, shard.row_start, shard.rows, column_start,
                         inner_block_dimension});
      // A HomeAlias of the shard's tensor, so this allocation names memory the shard already
      // holds.
      schedule.allocations.push_back({block.tensor, block.tile, block.address, bytes, phase, phase + 2,
                                      AllocationKind::HomeAlias{shard.tensor}});
    }
  }
  return blocks;
}

Result<std::vector<RowShardPlacement>> append_c16_blocks_to_a16_row_shards(
    Schedule& schedule, std::span<const BlockPlacement> blocks, std::span<const RowShardPlacement> layout,
    std::uint32_t data_base, std::uint32_t data_limit) {
  // Both inputs must be non-empty, the data area must start on an 8-byte boundary and it must be
  // non-empty.
  if (blocks.empty() || layout.empty() || data_base % 8 != 0 || data_base >= data_limit)
    return gather_error("C16-to-A16 row-shard gather requires blocks, row shards and aligned SRAM");
  if (std::ranges::any_of(blocks, [&](const BlockPlacement& b) { return outside(schedule, b.tile); }) ||
      std::ranges::any_of(layout, [&](const RowShardPlacement& s) { return outside(schedule, s.tile); }))
    return gather_error("C16-to-A16 row-shard gather lies on a tile outside the schedule");

  std::vector<std::vector<const BlockPlacement*>> rows_of_shard;
  std::size_t covered = 0;
  for (const RowShardPlacement& shard : layout) {
    auto row = blocks_of(blocks, shard);
    // Each shard needs a gap-free row of blocks, and every row must end at the same column as the
    // first shard's row.
    if (!row || (!rows_of_shard.empty() &&
                 row->back()->column_start + row->back()->columns !=
                     rows_of_shard.front().back()->column_start + rows_of_shard.front().back()->columns))
      return gather_error("C16 blocks do not cover the row shards with equal widths");
    covered += row->size();
    rows_of_shard.push_back(std::move(*row));
  }
  // Blocks whose rows match no shard, or that are counted under two shards with identical rows,
  // make this count differ from the number of blocks.
  if (covered != blocks.size())
    return gather_error("C16 blocks do not cover the row shards with equal widths");
  // The common width: rows of blocks at 0–64 and 64–128 give 128.
  const auto width = static_cast<std::uint16_t>(rows_of_shard.front().back()->column_start +
                                                rows_of_shard.front().back()->columns);

  // Reserves one id per new shard and one per block's panel alias.
  const auto first_tensor = detail::next_tensor_id(schedule.allocations, layout.size() + blocks.size());
  if (!first_tensor) return gather_error("C16-to-A16 row-shard gather tensor ID overflow");
  std::size_t next_tensor = *first_tensor;

  // The compute phase directly follows the exchange; both are pushed together at the end.
  const std::size_t exchange_phase = schedule.phases.size();
  const std::size_t compute_phase = exchange_phase + 1;
  // Taken before any block is staged, then passed to every `receive_block` call of this gather.
  OccupiedByTile window = gather_window(schedule);
  std::vector<Transfer> transfers;
  for (std::size_t s = 0; s < layout.size(); ++s)
    for (const BlockPlacement* block : rows_of_shard[s]) {
      if (auto received =
              receive_block(schedule, window, transfers, *block, layout[s].tile, exchange_phase, "C16");
          !received)
        return std::unexpected(received.error());
    }

  // The compute phase reads the received blocks while it writes the shards, so the shards are carved around
  // everything live from the exchange on, the received blocks among it, should the data area reach the
  // window.
  OccupiedByTile occupied = occupied_intervals_by_tile(schedule.allocations, schedule.tile_count,
                                                       exchange_phase, LIVE_TO_END, data_base, data_limit);
  std::vector<KernelCommand> commands;
  std::vector<RowShardPlacement> shards;
  shards.reserve(layout.size());
  for (std::size_t s = 0; s < layout.size(); ++s) {
    const RowShardPlacement& like = layout[s];
    const std::uint64_t shard_bytes = rowwise::row_shard_bytes(like.rows, width);
    if (shard_bytes > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(CompileError::memory("A16 row shard size overflow"));
    // The shard is carved on its layout tile within [data_base, data_limit).
    const auto address = allocate_from_occupied(occupied[like.tile], static_cast<std::uint32_t>(shard_bytes),
                                                {data_base, data_limit, 8, MemoryPlacement::Low});
    if (!address) return std::unexpected(address.error());
    const RowShardPlacement& shard =
        shards.emplace_back(TensorId{next_tensor++}, *address, like.tile, like.row_start, like.rows, width);
    // The new shard lives from the compute phase to the end.
    schedule.allocations.push_back({shard.tensor, shard.tile, shard.address,
                                    static_cast<std::uint32_t>(shard_bytes), compute_phase, LIVE_TO_END,
                                    AllocationKind::Home{}});
    for (const BlockPlacement* block : rows_of_shard[s]) {
      // The block's panels start column_start × rows × 2 bytes into the shard.
      const TensorId panels{next_tensor++};
      // For example, a 16-row shard at 0x100 with a block starting at column 64 puts the alias at
      // 0x100 + 64 × 16 × 2 = 0x900; the alias lives for the compute phase alone.
      schedule.allocations.push_back({panels, shard.tile,
                                      shard.address + std::uint32_t{block->column_start} * shard.rows * 2,
                                      std::uint32_t{block->rows} * block->columns * 2, compute_phase,
                                      compute_phase + 1, AllocationKind::HomeAlias{shard.tensor}});
      commands.push_back(convert_command(*block, shard.tile, panels));
    }
  }
  // Pushed in the order whose indexes were reserved above; the compute phase's OpId is its own
  // phase index.
  schedule.phases.push_back(Phase::Exchange{std::move(transfers)});
  schedule.phases.push_back(Phase::Compute{OpId{compute_phase}, std::move(commands)});
  return shards;
}

Result<std::vector<std::vector<RowShardPlacement>>> append_a16_blocks_to_a16_row_shards(
    Schedule& schedule, std::span<const BlockPlacement> blocks,
    std::span<const std::vector<RowShardPlacement>> layouts, std::uint32_t data_base,
    std::uint32_t data_limit) {
  // One message serves every failure of the block-to-shard coverage checks.
  const auto invalid = [] { return gather_error("A16 blocks do not cover the row shards of their parts"); };
  if (blocks.empty() || layouts.empty() || data_base % 8 != 0 || data_base >= data_limit)
    return gather_error("A16 row-shard gather requires blocks, row shards and aligned SRAM");
  // Every part's layout must be non-empty and lie on schedule tiles.
  if (std::ranges::any_of(blocks, [&](const BlockPlacement& b) { return outside(schedule, b.tile); }) ||
      std::ranges::any_of(layouts, [&](const std::vector<RowShardPlacement>& layout) {
        return layout.empty() || std::ranges::any_of(layout, [&](const RowShardPlacement& s) {
                 return outside(schedule, s.tile);
               });
      }))
    return gather_error("A16 row-shard gather lies on a tile outside the schedule");
  // The width is the rightmost end of any block.
  std::uint32_t width = 0;
  for (const BlockPlacement& block : blocks)
    width = std::max(width, std::uint32_t{block.column_start} + block.columns);
  // The width must split evenly into parts whose widths are multiples of 16: a width of 192 over 3
  // layouts gives parts of 64.
  if (width == 0 || width > std::numeric_limits<std::uint16_t>::max() || width % layouts.size() != 0 ||
      width / layouts.size() % PANEL_COLUMNS != 0)
    return invalid();
  const auto part_width = static_cast<std::uint16_t>(width / layouts.size());

  // Per part and shard, its blocks; each of a shard's 16-column panels must be covered once, row by row.
  // A block of fewer rows than its shard must be one panel wide, so that its rows lie together there.
  std::vector<std::vector<std::vector<const BlockPlacement*>>> placed(layouts.size());
  for (std::size_t part = 0; part < layouts.size(); ++part) placed[part].resize(layouts[part].size());
  for (const BlockPlacement& block : blocks) {
    // The part is chosen from the block's starting column, and a block crossing into the next part
    // is rejected: with parts of 64, a block at 48 that is 32 wide ends at 80.
    const std::size_t part = block.column_start / part_width;
    if (block.rows == 0 || block.columns == 0 || block.columns % PANEL_COLUMNS != 0 ||
        block.column_start % PANEL_COLUMNS != 0 ||
        block.column_start + block.columns > (part + 1) * part_width)
      return invalid();
    const auto& layout = layouts[part];
    // The first shard in the part holding all of the block's rows.
    const auto shard = std::ranges::find_if(layout, [&](const RowShardPlacement& s) {
      return s.row_start <= block.row_start && block.row_start + block.rows <= s.row_start + s.rows &&
             (block.rows == s.rows || block.columns == PANEL_COLUMNS);
    });
    if (shard == layout.end()) return invalid();
    placed[part][static_cast<std::size_t>(shard - layout.begin())].push_back(&block);
  }
  std::size_t count = 0;
  for (std::size_t part = 0; part < layouts.size(); ++part)
    for (std::size_t s = 0; s < layouts[part].size(); ++s) {
      const RowShardPlacement& shard = layouts[part][s];
      // One cell per shard row per panel of the part, indexed panel × shard rows + row offset: a
      // 16-row shard, panel 1, offset 4 gives cell 20.
      std::vector<bool> covered(std::size_t{shard.rows} * (part_width / PANEL_COLUMNS), false);
      for (const BlockPlacement* block : placed[part][s])
        for (std::size_t panel = 0; panel < block->columns / PANEL_COLUMNS; ++panel)
          for (std::size_t row = 0; row < block->rows; ++row) {
            const std::size_t cell =
                ((block->column_start - part * part_width) / PANEL_COLUMNS + panel) * shard.rows +
                (block->row_start - shard.row_start) + row;
            // A cell covered twice means that two blocks overlap.
            if (covered[cell]) return invalid();
            covered[cell] = true;
          }
      // An uncovered cell means a gap.
      if (!std::ranges::all_of(covered, std::identity())) return invalid();
      // Each shard takes one id for itself and one per block alias.
      count += 1 + placed[part][s].size();
    }

  const auto first_tensor = detail::next_tensor_id(schedule.allocations, count);
  if (!first_tensor) return gather_error("A16 row-shard gather tensor ID overflow");
  std::size_t next_tensor = *first_tensor;
  const std::size_t exchange_phase = schedule.phases.size();
  const std::size_t compute_phase = exchange_phase + 1;
  OccupiedByTile window = gather_window(schedule);
  std::vector<Transfer> transfers;
  // Blocks are staged in part, shard and block order, which is also the order of their transfers.
  for (std::size_t part = 0; part < layouts.size(); ++part)
    for (std::size_t s = 0; s < layouts[part].size(); ++s)
      for (const BlockPlacement* block : placed[part][s]) {
        if (auto received = receive_block(schedule, window, transfers, *block, layouts[part][s].tile,
                                          exchange_phase, "A16");
            !received)
          return std::unexpected(received.error());
      }

  // Shards are carved around everything live from the exchange on, the received blocks among it.
  OccupiedByTile occupied = occupied_intervals_by_tile(schedule.allocations, schedule.tile_count,
                                                       exchange_phase, LIVE_TO_END, data_base, data_limit);
  std::vector<KernelCommand> commands;
  std::vector<std::vector<RowShardPlacement>> parts(layouts.size());
  for (std::size_t part = 0; part < layouts.size(); ++part)
    for (std::size_t s = 0; s < layouts[part].size(); ++s) {
      const RowShardPlacement& like = layouts[part][s];
      const std::uint64_t shard_bytes = rowwise::row_shard_bytes(like.rows, part_width);
      if (shard_bytes > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(CompileError::memory("A16 row shard size overflow"));
      const auto address =
          allocate_from_occupied(occupied[like.tile], static_cast<std::uint32_t>(shard_bytes),
                                 {data_base, data_limit, 8, MemoryPlacement::Low});
      if (!address) return std::unexpected(address.error());
      const RowShardPlacement& shard = parts[part].emplace_back(TensorId{next_tensor++}, *address, like.tile,
                                                                like.row_start, like.rows, part_width);
      schedule.allocations.push_back({shard.tensor, shard.tile, shard.address,
                                      static_cast<std::uint32_t>(shard_bytes), compute_phase, LIVE_TO_END,
                                      AllocationKind::Home{}});
      for (const BlockPlacement* block : placed[part][s]) {
        const std::uint32_t bytes = std::uint32_t{block->rows} * block->columns * 2;
        // Panel c of the shard starts c × rows × 32 bytes in, and the block's first row lies
        // (its row_start - the shard's) rows into it.
        const TensorId panels{next_tensor++};
        const std::uint32_t panel = (block->column_start - part * part_width) / PANEL_COLUMNS;
        const std::uint32_t row = block->row_start - shard.row_start;
        // For example, panel 1 of a 16-row shard with row offset 4 puts the alias (1 × 16 + 4) ×
        // 32 = 640 bytes in.
        schedule.allocations.push_back({panels, shard.tile, shard.address + (panel * shard.rows + row) * 32,
                                        bytes, compute_phase, compute_phase + 1,
                                        AllocationKind::HomeAlias{shard.tensor}});
        // Copied in 8-byte units: a 16 × 16 block is 512 bytes, giving 64 units split {64, 10, 4}.
        const std::uint32_t units = bytes / 8;
        commands.push_back({shard.tile,
                            panels,
                            {block->tensor},
                            {units, units / WORKER_COUNT, units % WORKER_COUNT},
                            {"copy_u64", {units}, WORKER_COUNT, "a16-to-a16-row-shard", 8},
                            {{"label", "A16 blocks to A16 row shard"},
                             {"row_start", std::to_string(block->row_start)},
                             {"column_start", std::to_string(block->column_start)}}});
      }
    }
  // Exchange then compute, matching the reserved indexes.
  schedule.phases.push_back(Phase::Exchange{std::move(transfers)});
  schedule.phases.push_back(Phase::Compute{OpId{compute_phase}, std::move(commands)});
  return parts;
}

// Each shard becomes one full-width block at column 0 with block row s, keeping its tensor, tile
// and address; nothing is allocated.
std::vector<BlockPlacement> row_shards_as_blocks(std::span<const RowShardPlacement> shards) {
  std::vector<BlockPlacement> blocks;
  blocks.reserve(shards.size());
  for (std::size_t s = 0; s < shards.size(); ++s) {
    const RowShardPlacement& shard = shards[s];
    blocks.push_back({shard.tensor, shard.tile, shard.address, static_cast<std::uint16_t>(s), 0,
                      shard.row_start, shard.rows, 0, shard.columns});
  }
  return blocks;
}

}  // namespace yoru::compiler::layer
