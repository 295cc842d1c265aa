/*
 * Adds a per-column FP16 bias to blocked GEMM output, and patches the scales of FP8
 * weight-expansion commands in a schedule. append_bias_f16_c16_in_arenas gives each block column
 * one bias tensor homed on the tile of that column's first output block. It appends an exchange
 * phase that ships the bias to every other tile holding a block of that column, then a compute
 * phase that adds it to each block in place. set_f8_weight_block_scales_in_phases writes each
 * listed block's scale into the expansion commands that read that block within a phase range.
 */
#include "yoru/compiler/gemm/bias.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "../detail.hpp"
#include "yoru/log/log.hpp"

namespace yoru::compiler {
namespace {

// Only 64-column output blocks are accepted, which makes every bias 64 × 2 = 128 bytes.
constexpr std::uint16_t BIAS_BLOCK_COLUMNS = 64;
// Each bias add splits a block's rows across this many workers.
constexpr std::uint8_t WORKER_COUNT = 6;
// Scale patching touches only commands whose operation matches this name exactly.
constexpr std::string_view EXPANSION_OPERATION = "expand_f8_f143_to_f16";

}  // namespace

Result<std::vector<BlockPlacement>> append_bias_f16_c16(Schedule& schedule,
                                                        std::span<const BlockPlacement> output,
                                                        std::uint32_t data_base, std::uint32_t data_limit) {
  // The single range [data_base, data_limit) is the only arena.
  const MemoryArena data{data_base, data_limit};
  return append_bias_f16_c16_in_arenas(schedule, output, std::span(&data, 1));
}

Result<std::vector<BlockPlacement>> append_bias_f16_c16_in_arenas(Schedule& schedule,
                                                                  std::span<const BlockPlacement> output,
                                                                  std::span<const MemoryArena> arenas) {
  // Occupancy is clipped to the span from the lowest base to the highest limit; empty arenas give
  // [0, 0) and fail the check below.
  const std::uint32_t data_base = arenas.empty() ? 0 : std::ranges::min(arenas, {}, &MemoryArena::base).base;
  const std::uint32_t data_limit =
      arenas.empty() ? 0 : std::ranges::max(arenas, {}, &MemoryArena::limit).limit;
  // Every output block must be 64 columns wide and the lowest base must be 8-aligned.
  if (output.empty() || data_base % 8 != 0 || data_base >= data_limit ||
      std::ranges::any_of(output,
                          [](const BlockPlacement& block) { return block.columns != BIAS_BLOCK_COLUMNS; }))
    return std::unexpected(
        CompileError::graph("C16 bias add requires 64-column output blocks and aligned SRAM"));

  const std::size_t first_new = schedule.allocations.size();
  const std::size_t exchange_phase = schedule.phases.size();
  const std::size_t compute_phase = exchange_phase + 1;
  // Everything the schedule holds is treated as live to its end, so new biases avoid all existing
  // storage on their tile.
  OccupiedByTile occupied = occupied_intervals_by_tile(schedule.allocations, schedule.tile_count, 0,
                                                       LIVE_TO_END, data_base, data_limit);

  // The first output block of each column owns that column's bias.
  const std::uint16_t last_column = std::ranges::max(output, {}, &BlockPlacement::block_column).block_column;
  // Owners are indexed by block column up to the largest one present. Example: columns 0, 1 and 3
  // give four slots; slot 2 stays null, which is refused.
  std::vector<const BlockPlacement*> owners(std::size_t{last_column} + 1, nullptr);
  for (const BlockPlacement& block : output)
    if (owners[block.block_column] == nullptr) owners[block.block_column] = &block;
  if (std::ranges::find(owners, nullptr) != owners.end())
    return std::unexpected(CompileError::graph("C16 output has a missing column block"));

  // New tensors are numbered after the largest the schedule holds, one per column block.
  const std::optional<std::size_t> first_tensor = detail::next_tensor_id(schedule.allocations, owners.size());
  // One new id is reserved per column block; running past the id range is an error.
  if (!first_tensor) return std::unexpected(CompileError::graph("C16 bias tensor ID overflow"));
  std::size_t next_tensor = *first_tensor;
  // A tile outside the schedule is the caller's mistake; it gets an empty list rather than a wild read.
  occupied.resize(
      std::max<std::size_t>(occupied.size(), std::ranges::max(output, {}, &BlockPlacement::tile).tile + 1));

  std::vector<BlockPlacement> biases;
  biases.reserve(owners.size());
  for (const BlockPlacement* owner : owners) {
    // Two bytes per FP16 element, 128 bytes for a 64-column block.
    const std::uint32_t size = std::uint32_t{owner->columns} * 2;
    // Carved low in the arenas on the owner's tile, at 8-byte alignment.
    const auto address =
        allocate_from_occupied_arenas(occupied[owner->tile], size, arenas, 8, MemoryPlacement::Low);
    if (!address) return std::unexpected(address.error());
    // Each bias takes its owner's tile, block_row and column range. Its block_column is its index
    // in biases, which equals the column because owners is walked in column order.
    const BlockPlacement bias{TensorId{next_tensor++},
                              owner->tile,
                              *address,
                              owner->block_row,
                              static_cast<std::uint16_t>(biases.size()),
                              0,
                              1,
                              owner->column_start,
                              owner->columns};
    // The home spans phase 0 to LIVE_TO_END, covering the whole schedule.
    schedule.allocations.push_back(
        {bias.tensor, bias.tile, bias.address, size, 0, LIVE_TO_END, AllocationKind::Home{}});
    biases.push_back(bias);
  }

  std::map<std::uint16_t, std::uint32_t> cursors;
  // Output blocks wrap around the tiles, so one tile may hold several blocks of a column: it receives
  // that column's bias once and every block there reads the one copy.
  std::set<std::pair<TensorId, std::uint16_t>> staged;
  std::vector<Transfer> transfers;
  std::vector<KernelCommand> commands;
  commands.reserve(output.size());
  for (const BlockPlacement& block : output) {
    // Indexing by block_column is valid because every column up to the largest has a bias.
    const BlockPlacement& bias = biases[block.block_column];
    const std::uint32_t bytes = std::uint32_t{block.columns} * 2;
    // A tile receives a given column's bias at most once. Further blocks of that column on the
    // same tile read the one staged copy, and the owner's own tile reads the home.
    if (bias.tile != block.tile && staged.emplace(bias.tensor, block.tile).second) {
      // A per-tile bump cursor that starts at EXCHANGE_WINDOW_BASE the first time a tile stages
      // anything.
      std::uint32_t& cursor = cursors.try_emplace(block.tile, EXCHANGE_WINDOW_BASE).first->second;
      const std::uint32_t staging_address = cursor;
      std::uint32_t end = 0;
      if (__builtin_add_overflow(cursor, bytes, &end))
        return std::unexpected(CompileError::memory("C16 bias staging address overflow"));
      // With 128-byte biases, successive stagings on a tile sit at BASE, BASE + 128 and so on,
      // until a cursor passes EXCHANGE_WINDOW_LIMIT.
      cursor = align_u32(end, 32);
      if (cursor > EXCHANGE_WINDOW_LIMIT)
        return std::unexpected(CompileError::memory(
            log::concat("C16 bias staging exhausts tile ", block.tile, " exchange window")));
      transfers.push_back({bias.tile, block.tile, bias.tensor, bytes});
      schedule.allocations.push_back({bias.tensor, block.tile, staging_address, bytes, exchange_phase,
                                      compute_phase, AllocationKind::ExchangeStaging{exchange_phase}});
    }
    // Rows are split across workers; 64 rows give 10 per worker with 4 left over.
    const std::uint32_t rows = block.rows;
    // The add writes the output block in place and reads the bias under its own tensor id, from
    // the home or from the staged copy on this tile.
    commands.push_back({block.tile,
                        block.tensor,
                        {block.tensor, bias.tensor},
                        {rows, rows / WORKER_COUNT, rows % WORKER_COUNT},
                        {"add_bias_f16_c16", {block.rows, block.columns}, WORKER_COUNT, "blocked-bias", 8},
                        {{"label", "blocked bias add"},
                         {"row_start", std::to_string(block.row_start)},
                         {"column_start", std::to_string(block.column_start)}}});
  }
  schedule.phases.emplace_back(Phase::Exchange{std::move(transfers)});
  schedule.phases.emplace_back(Phase::Compute{OpId{compute_phase}, std::move(commands)});
  // Checks the staging allocations appended from first_new on against data still live in the
  // schedule.
  if (auto clear = detail::check_staging_clear_of_live_data(schedule, first_new); !clear)
    return std::unexpected(std::move(clear.error()));
  // One bias per block column, in column order.
  return biases;
}

Result<void> set_f8_weight_block_scales(Schedule& schedule, std::span<const BlockPlacement> blocks,
                                        std::span<const std::int8_t> scales) {
  // Covers every phase of the schedule.
  return set_f8_weight_block_scales_in_phases(schedule, 0, schedule.phases.size(), blocks, scales);
}

Result<void> set_f8_weight_block_scales_in_phases(Schedule& schedule, std::size_t first_phase,
                                                  std::size_t end_phase,
                                                  std::span<const BlockPlacement> blocks,
                                                  std::span<const std::int8_t> scales) {
  if (blocks.size() != scales.size())
    return std::unexpected(CompileError::graph("FP8 weight block and scale counts differ"));
  // Maps each block's tensor to its scale; a tensor listed twice is refused rather than given two
  // scales.
  std::map<TensorId, std::int8_t> scale_of;
  for (std::size_t i = 0; i < blocks.size(); ++i)
    if (!scale_of.emplace(blocks[i].tensor, scales[i]).second)
      return std::unexpected(CompileError::graph("FP8 weight block tensors are not unique"));
  // The range is half-open, [first_phase, end_phase), and must lie within the schedule.
  if (first_phase > end_phase || end_phase > schedule.phases.size())
    return std::unexpected(CompileError::graph("FP8 scale patch phase range is outside the schedule"));

  std::set<TensorId> applied;
  for (std::size_t phase = first_phase; phase < end_phase; ++phase) {
    auto* compute = std::get_if<Phase::Compute>(&schedule.phases[phase].value);
    if (compute == nullptr) continue;
    for (KernelCommand& command : compute->commands) {
      // A command is matched by operation name, and its first input names the weight block it
      // expands.
      if (command.specialization.operation != EXPANSION_OPERATION || command.inputs.empty()) continue;
      const auto scale = scale_of.find(command.inputs.front());
      if (scale == scale_of.end()) continue;
      if (command.arguments.size() < 2)
        return std::unexpected(CompileError::graph("FP8 expansion command has no scale argument"));
      // The signed scale is stored as its byte bit pattern, so −3 becomes 253.
      command.arguments[1] = static_cast<std::uint8_t>(scale->second);
      // The metadata records the signed value, such as "-3", and only when the command already
      // carries metadata.
      if (!command.metadata.empty()) command.metadata.set("f143_scale", std::to_string(int{scale->second}));
      applied.insert(scale->first);
    }
  }
  // Every listed block must be reached by at least one expansion command in the range; a block
  // read by several commands is patched in each of them. Patches written before an error is
  // returned stay in the schedule.
  if (applied.size() < scale_of.size())
    return std::unexpected(CompileError::graph("some FP8 weight blocks have no expansion command"));
  return {};
}

}  // namespace yoru::compiler
