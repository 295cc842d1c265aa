#include "yoru/compiler/gemm/stationary.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "../detail.hpp"
#include "yoru/compiler/memory.hpp"
#include "yoru/exchange/instructions.hpp"
#include "yoru/log/log.hpp"

namespace yoru::compiler {
namespace {

constexpr std::uint8_t WORKER_COUNT = 6;
constexpr std::uint16_t PANEL_COLUMNS = 16;
constexpr std::uint32_t OPERAND_ALIGNMENT = 32;
constexpr std::uint32_t MAX_TRANSFER_BYTES = exchange::MAX_TRANSFER_WORDS * 4;
// What one exchange phase may receive on a tile: three quarters of the window, so that data other
// planners keep there rarely stands in the way.
constexpr std::uint32_t RECEIVE_BUDGET = (EXCHANGE_WINDOW_LIMIT - EXCHANGE_WINDOW_BASE) / 4 * 3;

std::unexpected<CompileError> projection_error(std::string message) {
  return std::unexpected(CompileError::graph(std::move(message)));
}

// The input blocks of one row block, by column, and its rows.
struct RowBlock {
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::vector<const BlockPlacement*> blocks;
};

// The input's row blocks in row order, each covering [0, inner) with columns cut at `slice` multiples, or
// nothing when the blocks do not cover rows × inner once that way.
std::optional<std::vector<RowBlock>> row_blocks_of(std::span<const BlockPlacement> input, std::uint16_t inner,
                                                   std::uint16_t slice) {
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::vector<const BlockPlacement*>> by_rows;
  for (const BlockPlacement& block : input) {
    if (block.rows == 0 || block.columns == 0 || block.column_start % slice != 0 ||
        block.columns % slice != 0)
      return std::nullopt;
    by_rows[{block.row_start, block.rows}].push_back(&block);
  }
  std::vector<RowBlock> rows;
  std::uint32_t next_row = 0;
  for (auto& [range, blocks] : by_rows) {
    if (range.first != next_row) return std::nullopt;
    std::ranges::sort(blocks, {}, &BlockPlacement::column_start);
    std::uint32_t column = 0;
    for (const BlockPlacement* block : blocks) {
      if (block->column_start != column) return std::nullopt;
      column += block->columns;
    }
    if (column != inner) return std::nullopt;
    next_row += range.second;
    rows.push_back({range.first, range.second, std::move(blocks)});
  }
  if (rows.empty() || next_row > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return rows;
}

// The block of `row` that holds columns [column, column + slice).
const BlockPlacement& block_at(const RowBlock& row, std::uint32_t column) {
  return **std::ranges::find_if(row.blocks, [&](const BlockPlacement* block) {
    return block->column_start <= column && column < std::uint32_t{block->column_start} + block->columns;
  });
}

std::string_view reduce_kernel(const std::optional<GeluForm>& gelu) {
  if (!gelu) return REDUCE_BIAS_KERNEL;
  return *gelu == GeluForm::Tanh ? REDUCE_BIAS_GELU_KERNEL : REDUCE_BIAS_GELU_ERF_KERNEL;
}

// Builds the projection round by round; a failure keeps the allocations made so far and appends no phase.
class Builder {
 public:
  Builder(Schedule& schedule, const StationaryProjectionConfig& config, const MemoryPolicy& memory,
          std::vector<RowBlock> rows, std::size_t first_tensor)
      : schedule_(schedule),
        config_(config),
        memory_(memory),
        rows_(std::move(rows)),
        inner_slices_(config.inner / config.inner_slice),
        column_slices_(config.columns / config.column_slice),
        copies_(config.row_groups),
        next_tensor_(first_tensor) {}

  Result<StationaryProjection> build() {
    const std::size_t first_new = schedule_.allocations.size();
    choose_grid_tiles();
    if (auto placed = place_resident(); !placed) return std::unexpected(placed.error());
    slices_.resize(rows_.size());
    partials_.assign(rows_.size(), std::vector<TensorId>(inner_slices_ * column_slices_));
    const std::size_t first_phase = schedule_.phases.size();
    for (std::size_t first = 0; first < rows_.size(); first = end_) {
      // A round takes row blocks while their rows fit the round.
      std::uint32_t round_rows = rows_[first].rows;
      end_ = first + 1;
      while (end_ < rows_.size() && round_rows + rows_[end_].rows <= config_.round_rows)
        round_rows += rows_[end_++].rows;
      first_ = first;
      exchange_in_ = first_phase + phases_.size();
      if (auto appended = plan_round(); !appended) return std::unexpected(appended.error());
    }
    if (auto clear = detail::check_staging_clear_of_live_data(schedule_, first_new); !clear)
      return std::unexpected(clear.error());
    std::ranges::move(phases_, std::back_inserter(schedule_.phases));
    return std::move(result_);
  }

 private:
  // The four phases of the row blocks [first_, end_), from phase exchange_in_ on.
  Result<void> plan_round() {
    window_ = occupied_intervals_by_tile(schedule_.allocations, schedule_.tile_count, exchange_in_,
                                         reduce_phase() + 1, EXCHANGE_WINDOW_BASE, EXCHANGE_WINDOW_LIMIT);
    data_ = occupied_intervals_by_tile(schedule_.allocations, schedule_.tile_count, exchange_in_, LIVE_TO_END,
                                       config_.data.base, config_.data.limit);
    auto multicast = multicast_input();
    if (!multicast) return std::unexpected(multicast.error());
    auto multiply = multiply_slices();
    if (!multiply) return std::unexpected(multiply.error());
    auto gather = gather_partials();
    if (!gather) return std::unexpected(gather.error());
    auto reduce = reduce_partials();
    if (!reduce) return std::unexpected(reduce.error());
    phases_.push_back(Phase::Exchange{std::move(*multicast)});
    phases_.push_back(Phase::Compute{OpId{multiply_phase()}, std::move(*multiply)});
    phases_.push_back(Phase::Exchange{std::move(*gather)});
    phases_.push_back(Phase::Compute{OpId{reduce_phase()}, std::move(*reduce)});
    return {};
  }

  std::size_t multiply_phase() const { return exchange_in_ + 1; }
  std::size_t gather_phase() const { return exchange_in_ + 2; }
  std::size_t reduce_phase() const { return exchange_in_ + 3; }

  // Where slice (p, q) of copy c lies in the grid and among the weights.
  std::size_t slot(std::size_t c, std::size_t p, std::size_t q) const {
    return (c * inner_slices_ + p) * column_slices_ + q;
  }

  // Slice (p, q) of the copy that multiplies row block r.
  std::uint16_t grid_tile(std::size_t p, std::size_t q, std::size_t r) const {
    return grid_[slot(copy_of(r), p, q)];
  }

  std::size_t copy_of(std::size_t r) const { return r % copies_; }
  std::size_t grid_size() const { return copies_ * inner_slices_ * column_slices_; }

  // The grid's tiles from `first_tile` on, wrapping, past the tiles that hold input when enough others
  // remain: a tile that both sends input slices and receives them takes twice the exchange slots.
  void choose_grid_tiles() {
    std::vector<bool> holds_input(schedule_.tile_count, false);
    for (const RowBlock& row : rows_)
      for (const BlockPlacement* block : row.blocks) holds_input[block->tile] = true;
    const std::size_t free = static_cast<std::size_t>(std::ranges::count(holds_input, false));
    const bool skip_input = free >= grid_size();
    for (std::size_t i = 0; grid_.size() < grid_size(); ++i) {
      const auto tile = static_cast<std::uint16_t>((config_.first_tile + i) % schedule_.tile_count);
      if (!skip_input || !holds_input[tile]) grid_.push_back(tile);
    }
  }

  // Row block r is reduced where an inner slice of its copy keeps its partial, so that one partial stays
  // put; a copy's row blocks take its inner slices in turn.
  std::size_t reducing_slice(std::size_t r) const { return r / copies_ % inner_slices_; }

  TensorId fresh() { return TensorId{next_tensor_++}; }

  Result<void> place_resident() {
    const std::uint32_t base = std::ranges::min(memory_.resident, {}, &MemoryArena::base).base;
    const std::uint32_t limit = std::ranges::max(memory_.resident, {}, &MemoryArena::limit).limit;
    OccupiedByTile resident = memory_.occupied_all(schedule_, base, limit);
    const auto place = [&](std::uint16_t tile, std::uint32_t bytes,
                           BlockPlacement block) -> Result<BlockPlacement> {
      const auto address = allocate_from_occupied_arenas(resident[tile], bytes, memory_.resident,
                                                         OPERAND_ALIGNMENT, MemoryPlacement::High);
      if (!address) return std::unexpected(address.error());
      block.tensor = fresh();
      block.tile = tile;
      block.address = *address;
      schedule_.allocations.push_back(
          {block.tensor, tile, *address, bytes, 0, LIVE_TO_END, AllocationKind::Home{}});
      return block;
    };
    const std::uint16_t k = config_.inner_slice;
    const std::uint16_t n = config_.column_slice;
    for (std::size_t c = 0; c < copies_; ++c)
      for (std::size_t p = 0; p < inner_slices_; ++p)
        for (std::size_t q = 0; q < column_slices_; ++q) {
          auto weight = place(grid_tile(p, q, c), std::uint32_t{k} * n * 2,
                              {{},
                               0,
                               0,
                               static_cast<std::uint16_t>(p),
                               static_cast<std::uint16_t>(q),
                               static_cast<std::uint16_t>(p * k),
                               k,
                               static_cast<std::uint16_t>(q * n),
                               n});
          if (!weight) return std::unexpected(weight.error());
          result_.weights.push_back(*weight);
        }
    for (std::size_t r = 0; r < rows_.size(); ++r)
      for (std::size_t q = 0; q < column_slices_; ++q) {
        auto bias =
            place(grid_tile(reducing_slice(r), q, r), std::uint32_t{n} * 2,
                  {{}, 0, 0, 0, static_cast<std::uint16_t>(q), 0, 1, static_cast<std::uint16_t>(q * n), n});
        if (!bias) return std::unexpected(bias.error());
        result_.bias.push_back(*bias);
      }
    return {};
  }

  // `bytes` of the data area on `tile`, free from this round on.
  Result<std::uint32_t> carve(std::uint16_t tile, std::uint32_t bytes) {
    return allocate_from_occupied(
        data_[tile], bytes, {config_.data.base, config_.data.limit, OPERAND_ALIGNMENT, MemoryPlacement::Low});
  }

  // Receives `bytes` of `tensor` from `source` on `destination` in exchange phase `phase`, read in the next.
  Result<void> receive(std::vector<Transfer>& transfers, OccupiedByTile& window, TensorId tensor,
                       std::uint16_t source, std::uint16_t destination, std::uint32_t bytes,
                       std::size_t phase) {
    if (bytes > MAX_TRANSFER_BYTES)
      return projection_error(
          log::concat("stationary projection slice of ", bytes, " bytes exceeds one exchange transfer"));
    const auto staged = allocate_from_occupied(
        window[destination], bytes,
        {EXCHANGE_WINDOW_BASE, EXCHANGE_WINDOW_LIMIT, OPERAND_ALIGNMENT, MemoryPlacement::Low});
    if (!staged)
      return projection_error(log::concat("stationary projection receives more on tile ", destination,
                                          " than its exchange window holds"));
    transfers.push_back({source, destination, tensor, bytes});
    schedule_.allocations.push_back(
        {tensor, destination, *staged, bytes, phase, phase + 1, AllocationKind::ExchangeStaging{phase}});
    return {};
  }

  // Names each row block's inner slices in place and multicasts them to the grid tiles of their slice.
  Result<std::vector<Transfer>> multicast_input() {
    std::vector<Transfer> transfers;
    OccupiedByTile window = window_;
    const std::uint16_t k = config_.inner_slice;
    for (std::size_t r = first_; r < end_; ++r)
      for (std::size_t p = 0; p < inner_slices_; ++p) {
        const BlockPlacement& block = block_at(rows_[r], p * k);
        const std::uint32_t bytes = std::uint32_t{rows_[r].rows} * k * 2;
        // A panel takes rows × 32 bytes, so the slice from column 16c starts c × rows × 32 bytes in.
        const std::uint32_t address =
            block.address + (p * k - block.column_start) * std::uint32_t{block.rows} * 2;
        const TensorId slice = fresh();
        slices_[r].push_back(slice);
        schedule_.allocations.push_back({slice, block.tile, address, bytes, exchange_in_,
                                         multiply_phase() + 1, AllocationKind::HomeAlias{block.tensor}});
        for (std::size_t q = 0; q < column_slices_; ++q) {
          const std::uint16_t tile = grid_tile(p, q, r);
          if (tile == block.tile) continue;
          if (auto received = receive(transfers, window, slice, block.tile, tile, bytes, exchange_in_);
              !received)
            return std::unexpected(received.error());
        }
      }
    return transfers;
  }

  // One partial product per row block of its copy on every grid tile.
  Result<std::vector<KernelCommand>> multiply_slices() {
    std::vector<KernelCommand> commands;
    const std::uint16_t k = config_.inner_slice;
    const std::uint16_t n = config_.column_slice;
    const std::uint16_t tallest = std::ranges::max(rows_, {}, &RowBlock::rows).rows;
    for (std::size_t c = 0; c < copies_; ++c)
      for (std::size_t p = 0; p < inner_slices_; ++p)
        for (std::size_t q = 0; q < column_slices_; ++q) {
          const std::uint16_t tile = grid_[slot(c, p, q)];
          const BlockPlacement& weight = result_.weights[slot(c, p, q)];
          for (std::size_t r = first_; r < end_; ++r) {
            if (copy_of(r) != c) continue;
            const std::uint32_t rows = rows_[r].rows;
            const std::uint32_t bytes = rows * n * 2;
            const auto address = carve(tile, bytes);
            if (!address) return std::unexpected(address.error());
            const TensorId partial = fresh();
            partials_[r][p * column_slices_ + q] = partial;
            schedule_.allocations.push_back({partial, tile, *address, bytes, multiply_phase(),
                                             reduce_phase() + 1, AllocationKind::Home{}});
            const char* operation = rows == tallest ? "gemm_f16_init_large_rows" : "gemm_f16_init_small_rows";
            commands.push_back(
                {tile,
                 partial,
                 {slices_[r][p], weight.tensor},
                 {},
                 {operation, {rows, k, n}, WORKER_COUNT, "stationary-projection", OPERAND_ALIGNMENT},
                 {{"label", "stationary projection partial product"},
                  {"row_start", std::to_string(rows_[r].row_start)},
                  {"inner_slice", std::to_string(p)},
                  {"column_slice", std::to_string(q)}}});
          }
        }
    return commands;
  }

  // Brings every partial of a row block and column slice to the tile that reduces them.
  Result<std::vector<Transfer>> gather_partials() {
    std::vector<Transfer> transfers;
    OccupiedByTile window = window_;
    for (std::size_t r = first_; r < end_; ++r)
      for (std::size_t q = 0; q < column_slices_; ++q) {
        const std::uint16_t reducer = grid_tile(reducing_slice(r), q, r);
        const std::uint32_t bytes = std::uint32_t{rows_[r].rows} * config_.column_slice * 2;
        for (std::size_t p = 0; p < inner_slices_; ++p) {
          const std::uint16_t tile = grid_tile(p, q, r);
          if (tile == reducer) continue;
          if (auto received = receive(transfers, window, partials_[r][p * column_slices_ + q], tile, reducer,
                                      bytes, gather_phase());
              !received)
            return std::unexpected(received.error());
        }
      }
    return transfers;
  }

  // Sums each output block's partials with its bias into a fresh A16 block.
  Result<std::vector<KernelCommand>> reduce_partials() {
    std::vector<KernelCommand> commands;
    const std::uint16_t n = config_.column_slice;
    for (std::size_t r = first_; r < end_; ++r)
      for (std::size_t q = 0; q < column_slices_; ++q) {
        const std::uint16_t tile = grid_tile(reducing_slice(r), q, r);
        const std::uint32_t rows = rows_[r].rows;
        const std::uint32_t bytes = rows * n * 2;
        const auto address = carve(tile, bytes);
        if (!address) return std::unexpected(address.error());
        const BlockPlacement& output = result_.output.emplace_back(
            fresh(), tile, *address, static_cast<std::uint16_t>(r), static_cast<std::uint16_t>(q),
            rows_[r].row_start, rows_[r].rows, static_cast<std::uint16_t>(q * n), n);
        schedule_.allocations.push_back(
            {output.tensor, tile, *address, bytes, reduce_phase(), LIVE_TO_END, AllocationKind::Home{}});
        std::vector<TensorId> inputs{result_.bias[r * column_slices_ + q].tensor};
        for (std::size_t p = 0; p < inner_slices_; ++p)
          inputs.push_back(partials_[r][p * column_slices_ + q]);
        commands.push_back({tile,
                            output.tensor,
                            std::move(inputs),
                            {rows, rows / WORKER_COUNT, rows % WORKER_COUNT},
                            {std::string(reduce_kernel(config_.gelu)),
                             {rows, n},
                             WORKER_COUNT,
                             "stationary-projection",
                             OPERAND_ALIGNMENT},
                            {{"label", "stationary projection reduction"},
                             {"row_start", std::to_string(output.row_start)},
                             {"column_start", std::to_string(output.column_start)}}});
      }
    return commands;
  }

  Schedule& schedule_;
  const StationaryProjectionConfig& config_;
  const MemoryPolicy& memory_;
  std::vector<RowBlock> rows_;
  std::size_t inner_slices_;
  std::size_t column_slices_;
  std::size_t copies_;
  std::size_t next_tensor_;
  // The phases planned so far; appended to the schedule once every round is planned.
  std::vector<Phase> phases_;
  // Slice (p, q) of copy c lives on tile grid_[slot(c, p, q)].
  std::vector<std::uint16_t> grid_;
  // The round being appended: its row blocks and its first phase.
  std::size_t first_ = 0;
  std::size_t end_ = 0;
  std::size_t exchange_in_ = 0;
  OccupiedByTile window_;
  OccupiedByTile data_;
  // Per row block, the tensor naming each inner slice of it.
  std::vector<std::vector<TensorId>> slices_;
  // Per row block, the partial product of each grid tile, inner slice major.
  std::vector<std::vector<TensorId>> partials_;
  StationaryProjection result_;
};

// What a grid's exchanges and multiplies take, roughly: a tile receives one input slice per row block of
// its copy and an exchange slot costs its words and about SLOT_CYCLES more; a reducing tile receives a
// partial from every other inner slice and sends one for every other row block of its copy, one slot
// each; a multiply costs its MACs at 64 a cycle and a command's fixed cycles. `blocks` counts a copy's.
constexpr std::uint64_t SLOT_CYCLES = 150;
constexpr std::uint64_t COMMAND_CYCLES = 50;

std::uint64_t projection_cycles(std::uint64_t blocks, std::uint64_t block_rows, std::uint64_t inner_slices,
                                std::uint64_t k, std::uint64_t n) {
  const std::uint64_t multicast = blocks * (block_rows * k / 2 + SLOT_CYCLES);
  const std::uint64_t gather = (blocks - 1 + inner_slices - 1) * (block_rows * n / 2 + SLOT_CYCLES);
  const std::uint64_t multiply = blocks * (block_rows * k * n / 64 + COMMAND_CYCLES);
  return multicast + gather + multiply;
}

bool divides_in_panels(std::uint16_t slice, std::uint16_t extent) {
  return slice != 0 && slice % PANEL_COLUMNS == 0 && extent % slice == 0;
}

}  // namespace

std::optional<StationaryGrid> stationary_projection_grid(const StationaryGridRequest& request) {
  if (request.rows == 0 || request.block_rows == 0 || request.column_multiple == 0) return std::nullopt;
  const std::uint32_t blocks = (request.rows + request.block_rows - 1) / request.block_rows;
  const std::uint32_t part = request.column_part == 0 ? request.columns : request.column_part;
  std::optional<StationaryGrid> best;
  std::tuple<std::uint64_t, std::size_t, std::uint16_t, std::uint16_t> best_score{};
  for (std::uint32_t copies = 1; copies <= std::min<std::uint32_t>(request.row_groups, blocks); copies *= 2) {
    const std::uint32_t copy_blocks = (blocks + copies - 1) / copies;
    for (std::uint32_t k = PANEL_COLUMNS; k <= request.inner; k += PANEL_COLUMNS) {
      // The fewest rounds whose input slices fit the window, with the blocks spread evenly over them.
      const std::uint64_t blocks_a_round =
          RECEIVE_BUDGET / (std::uint64_t{k} * 2 * request.block_rows) * copies;
      if (!divides_in_panels(static_cast<std::uint16_t>(k), request.inner) || request.input_cut % k != 0 ||
          blocks_a_round == 0)
        continue;
      const auto rounds = static_cast<std::uint32_t>((blocks + blocks_a_round - 1) / blocks_a_round);
      const std::uint32_t round_rows =
          std::min<std::uint32_t>(request.rows, (blocks + rounds - 1) / rounds * request.block_rows);
      const std::size_t inner_slices = request.inner / k;
      for (std::uint32_t n = PANEL_COLUMNS; n <= request.columns; n += PANEL_COLUMNS) {
        const std::size_t slices = copies * inner_slices * (request.columns / n);
        if (!divides_in_panels(static_cast<std::uint16_t>(n), request.columns) || part % n != 0 ||
            n % request.column_multiple != 0 || slices > request.tile_count ||
            std::uint64_t{inner_slices} * request.block_rows * n * 2 > RECEIVE_BUDGET)
          continue;
        const std::uint64_t cycles = projection_cycles(copy_blocks, request.block_rows, inner_slices, k, n);
        // Fewest estimated cycles, then most slices, then the fewest copies, then the widest inner slice.
        const std::tuple score{std::numeric_limits<std::uint64_t>::max() - cycles, slices,
                               static_cast<std::uint16_t>(std::numeric_limits<std::uint16_t>::max() - copies),
                               static_cast<std::uint16_t>(k)};
        if (!best || score > best_score)
          best = StationaryGrid{static_cast<std::uint16_t>(k), static_cast<std::uint16_t>(n),
                                static_cast<std::uint16_t>(round_rows), static_cast<std::uint16_t>(copies),
                                cycles},
          best_score = score;
      }
    }
  }
  return best;
}

Result<StationaryProjection> append_stationary_projection(Schedule& schedule,
                                                          std::span<const BlockPlacement> input,
                                                          const StationaryProjectionConfig& config,
                                                          const MemoryPolicy& memory) {
  if (!divides_in_panels(config.inner_slice, config.inner) ||
      !divides_in_panels(config.column_slice, config.columns) || config.row_groups == 0 ||
      schedule.tile_count == 0 || config.data.base % OPERAND_ALIGNMENT != 0 ||
      config.data.base >= config.data.limit)
    return projection_error("stationary projection requires 16-column slices dividing its extents");
  const std::size_t inner_slices = config.inner / config.inner_slice;
  const std::size_t column_slices = config.columns / config.column_slice;
  const std::size_t grid = std::size_t{config.row_groups} * inner_slices * column_slices;
  if (grid > schedule.tile_count)
    return projection_error(
        log::concat("stationary projection needs ", grid, " tiles, the schedule has ", schedule.tile_count));
  if (std::ranges::any_of(input, [&](const BlockPlacement& b) { return b.tile >= schedule.tile_count; }))
    return projection_error("stationary projection input lies on a tile outside the schedule");
  auto rows = row_blocks_of(input, config.inner, config.inner_slice);
  if (!rows)
    return projection_error(
        "stationary projection input does not cover its rows and inner extent once in "
        "row blocks cut at slice boundaries");
  // Every size and address below is taken in 32 bits: a block past them would wrap.
  constexpr std::uint64_t WORD_LIMIT = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t tallest = std::ranges::max(*rows, {}, &RowBlock::rows).rows;
  const std::uint64_t widest = std::max(config.inner_slice, config.column_slice);
  if (std::uint64_t{config.inner_slice} * config.column_slice * 2 > WORD_LIMIT ||
      tallest * widest * 2 > WORD_LIMIT || std::ranges::any_of(input, [&](const BlockPlacement& b) {
        return b.address + std::uint64_t{b.rows} * b.columns * 2 > WORD_LIMIT;
      }))
    return projection_error("stationary projection blocks pass 32-bit sizes or addresses");
  if (auto valid = memory.validate(); !valid) return std::unexpected(valid.error());
  // Weights, then per row block its slices, partials, biases and outputs.
  const std::size_t count = grid + rows->size() * (inner_slices * (1 + column_slices) + 2 * column_slices);
  const auto first_tensor = detail::next_tensor_id(schedule.allocations, count);
  if (!first_tensor) return projection_error("stationary projection tensor ID overflow");
  return Builder(schedule, config, memory, std::move(*rows), *first_tensor).build();
}

std::ostream& operator<<(std::ostream& out, const StationaryGrid& grid) {
  return out << "StationaryGrid { inner_slice: " << grid.inner_slice
             << ", column_slice: " << grid.column_slice << ", round_rows: " << grid.round_rows
             << ", row_groups: " << grid.row_groups << ", estimated_cycles: " << grid.estimated_cycles
             << " }";
}

std::ostream& operator<<(std::ostream& out, const StationaryProjectionConfig& config) {
  out << "StationaryProjectionConfig { inner: " << config.inner << ", columns: " << config.columns
      << ", inner_slice: " << config.inner_slice << ", column_slice: " << config.column_slice
      << ", first_tile: " << config.first_tile << ", round_rows: " << config.round_rows
      << ", row_groups: " << config.row_groups << ", gelu: ";
  if (config.gelu)
    out << (*config.gelu == GeluForm::Tanh ? "tanh" : "erf");
  else
    out << "none";
  return out << ", data: " << config.data << " }";
}

std::ostream& operator<<(std::ostream& out, const StationaryProjection& projection) {
  detail::write_list(out << "StationaryProjection { weights: ", projection.weights);
  detail::write_list(out << ", bias: ", projection.bias);
  return detail::write_list(out << ", output: ", projection.output) << " }";
}

}  // namespace yoru::compiler
