/*
 * Plans blocked attention for a grid of tiles. derive_blocking validates the config and resolves
 * the query and key block sizes, and Planner turns that blocking into a FlashAttentionPlan.
 * Planner gives each batch, head and query block its own task tile, then spreads each head's key
 * and value blocks over that head's task tiles. Both kinds of buffer are bump-allocated through
 * one per-tile cursor that starts at data_base. After a memory check, Planner records each
 * buffer's home, emits five phases per key block (exchange, QK, softmax, PV, merge) and ends with
 * one FP16 conversion phase.
 */
#include "yoru/compiler/attention/attention.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "detail.hpp"
#include "yoru/compiler/policy.hpp"
#include "yoru/exchange/error.hpp"
#include "yoru/log/log.hpp"

namespace yoru::compiler::attention {
namespace {

// Every task's score scratch sits at the start of the interleaved element; key and value blocks are
// received at the start of the exchange window.
constexpr std::uint32_t SCORE_SCRATCH_ADDRESS = YORU21_INTERLEAVED_MEMORY_BASE;
// The fixed score scratch must end at or below this address; place_tasks rejects a task whose
// scratch would pass it.
constexpr std::uint32_t SCORE_SCRATCH_LIMIT = YORU21_INTERLEAVED_MEMORY_LIMIT;
// The exchange transfer limit in bytes, at four bytes to each transfer word.
constexpr std::uint32_t TRANSFER_LIMIT = exchange::MAX_TRANSFER_WORDS * 4;
constexpr std::uint32_t DATA_ALIGNMENT = 8;
// Passed into every kernel command's descriptor by command().
constexpr std::uint8_t WORKER_COUNT = 6;
// Exchange, QK, softmax, PV and merge: the phases lay_out_key_block appends for one key block.
constexpr std::size_t PHASES_PER_KEY_BLOCK = 5;

// Rounds up to a multiple of 16, e.g. 17 becomes 32, 16 stays 16 and 0 stays 0.
std::uint64_t round_up_16(std::uint64_t value) {
  return (value + 15) / 16 * 16;
}

using detail::ceil_div;

std::unexpected<CompileError> graph_error(std::string message) {
  return std::unexpected(CompileError::graph(std::move(message)));
}

std::unexpected<CompileError> memory_error(std::string message) {
  return std::unexpected(CompileError::memory(std::move(message)));
}

// The block sizes a validated config resolves to.
struct Blocking {
  // Falls back to sequence_length when the config leaves it 0.
  std::uint16_t query_sequence_length = 0;
  std::uint16_t head_dimension = 0;
  // head_dimension rounded up to 16, the width at which query, key and value rows are stored.
  std::uint16_t padded_head_dimension = 0;
  std::uint16_t query_block_rows = 0;
  std::uint16_t query_blocks = 0;
  std::uint16_t key_block_rows = 0;
  // key_block_rows rounded up to 16, the stored width of one score row.
  std::uint16_t key_block_columns = 0;
  std::uint16_t key_blocks = 0;
  // Bytes of one key or value block: key_block_columns rows of padded_head_dimension FP16 values.
  std::uint32_t matrix_size = 0;

  // One past the last phase index, and so the phase count: key blocks fill phases 0 to 5 ×
  // key_blocks − 1 and the output conversion takes the next one. For example, 2 key blocks use
  // phases 0 to 10 and this returns 11.
  std::size_t final_phase() const { return std::size_t{key_blocks} * PHASES_PER_KEY_BLOCK + 1; }
};

// The first query block size, from min(6, rows) upwards, that gives every head's query blocks a tile.
std::optional<std::uint16_t> automatic_query_block_rows(std::uint16_t query_sequence_length,
                                                        std::uint64_t head_count, std::uint16_t tile_count) {
  // Tries each block size from min(6, rows) up to the whole sequence. For example, with 100 query
  // rows, 8 heads and 64 tiles, 12 rows need 8 × 9 = 72 tiles and 13 rows need 8 × 8 = 64, so 13
  // is returned. If even one block per head needs more tiles than exist, it gives nullopt.
  for (std::uint32_t rows = std::min<std::uint32_t>(6, query_sequence_length); rows <= query_sequence_length;
       ++rows)
    if (head_count * ceil_div(query_sequence_length, rows) <= tile_count)
      return static_cast<std::uint16_t>(rows);
  return std::nullopt;
}

// Resolves every block size, from the config's explicit values or automatically. It rejects a
// config in which some task gets no tile or a key block does not fit one exchange transfer.
Result<Blocking> derive_blocking(const FlashAttentionConfig& c) {
  if (auto valid = validate(c); !valid) return std::unexpected(valid.error());
  Blocking b;
  b.query_sequence_length = c.query_sequence_length != 0 ? c.query_sequence_length : c.sequence_length;
  // This division is exact, because validate requires hidden_size to be a multiple of
  // attention_heads.
  b.head_dimension = c.hidden_size / c.attention_heads;
  if (b.head_dimension % 2 != 0)
    return graph_error("FP16 attention finalization requires an even head dimension");

  // Widened to 64 bits so that batch × heads cannot wrap at 16 bits.
  const std::uint64_t head_count = std::uint64_t{c.batch_size} * c.attention_heads;
  std::uint16_t query_block_rows = c.query_block_rows;
  if (query_block_rows == 0) {
    const auto automatic = automatic_query_block_rows(b.query_sequence_length, head_count, c.tile_count);
    if (!automatic)
      return graph_error(
          log::concat("attention needs at least ", head_count, " tiles, one for each batch/head"));
    query_block_rows = *automatic;
  }
  // An explicit size larger than the sequence is clamped, giving one block per head.
  b.query_block_rows = std::min(query_block_rows, b.query_sequence_length);
  // balanced_partition then splits the rows evenly over this many blocks, e.g. 100 rows in blocks
  // of 13 give 8 blocks of 13, 13, 13, 13, 12, 12, 12 and 12 rows.
  b.query_blocks = static_cast<std::uint16_t>(ceil_div(b.query_sequence_length, b.query_block_rows));
  const std::uint64_t task_count = head_count * b.query_blocks;
  // Each task takes the tile numbered by its creation order, so there must be at least as many
  // tiles as tasks.
  if (task_count > c.tile_count)
    return graph_error(log::concat("attention needs ", task_count, " query tasks but only ", c.tile_count,
                                   " tiles are available; increase query_block_rows"));

  // Block bytes grow with the rows, so the longest run of fitting rows ends at the largest 16-row multiple
  // that one transfer carries, or at the sequence length.
  const std::uint64_t padded_head_dimension = round_up_16(b.head_dimension);
  // The number of key rows one transfer carries, at two bytes per padded column, rounded down to a
  // multiple of 16. For example, a padded dimension of 64 makes a row 128 bytes, so the count is
  // the limit divided by 128, rounded down to 16.
  const std::uint64_t transfer_columns = TRANSFER_LIMIT / (padded_head_dimension * 2) / 16 * 16;
  // This is zero whenever fewer than 16 rows fit in one transfer.
  if (transfer_columns == 0) return graph_error("one attention key row exceeds the exchange limit");
  b.padded_head_dimension = static_cast<std::uint16_t>(padded_head_dimension);
  const auto maximum_key_rows =
      static_cast<std::uint16_t>(std::min<std::uint64_t>(transfer_columns, c.sequence_length));

  // A zero key_block_rows asks select_key_block_rows to choose.
  const std::uint16_t key_block_rows =
      c.key_block_rows != 0 ? c.key_block_rows : select_key_block_rows(c.sequence_length, maximum_key_rows);
  b.key_block_rows = std::min(key_block_rows, c.sequence_length);
  // Only an explicit size can be rejected here, since a selected size lies between 1 and
  // maximum_key_rows.
  if (b.key_block_rows == 0 || b.key_block_rows > maximum_key_rows)
    return graph_error(log::concat("attention key blocks may contain at most ", maximum_key_rows,
                                   " rows for head dimension ", b.head_dimension));
  // The key rows get the same balanced partition as the queries, so key blocks differ by at most
  // one row.
  b.key_blocks = static_cast<std::uint16_t>(ceil_div(c.sequence_length, b.key_block_rows));
  b.key_block_columns = static_cast<std::uint16_t>(round_up_16(b.key_block_rows));
  b.matrix_size =
      static_cast<std::uint32_t>(matrix_storage_bytes(b.key_block_columns, b.padded_head_dimension));
  return b;
}

// A balanced partition's shorter blocks run the "small" kernel variant, e.g. the 12-row blocks
// when blocks are nominally 13 rows.
std::string_view block_size(std::uint16_t rows, std::uint16_t block_rows) {
  return rows == block_rows ? "large" : "small";
}

// Names the merge kernel variant by the block's position: a lone block is "single", and of three
// blocks, 0, 1 and 2 are "initial", "middle" and "final".
std::string_view merge_role(std::uint16_t key_block, std::uint16_t key_blocks) {
  const bool first = key_block == 0;
  const bool last = key_block + 1 == key_blocks;
  return first ? (last ? "single" : "initial") : (last ? "final" : "middle");
}

// Returns the counter's value and advances it, so ids within one plan run consecutively from 0 in
// creation order.
TensorId fresh_tensor(std::size_t& next) {
  return TensorId{next++};
}

Allocation home(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                std::size_t live_from, std::size_t live_until) {
  return {tensor, tile, address, size, live_from, live_until, AllocationKind::Home{}};
}

// The kernel descriptor is built from operation, shape, worker count, role and alignment;
// arguments default to none.
KernelCommand command(std::uint16_t tile, TensorId output, std::vector<TensorId> inputs,
                      std::string operation, std::vector<std::size_t> shape, std::string role,
                      Metadata metadata, std::vector<std::uint32_t> arguments = {}) {
  return {tile,
          output,
          std::move(inputs),
          std::move(arguments),
          {std::move(operation), std::move(shape), WORKER_COUNT, std::move(role), DATA_ALIGNMENT},
          std::move(metadata)};
}

// Builds one plan from a config whose blocking has been resolved.
class Planner {
 public:
  // One cursor per tile, each starting at data_base. place_tasks and place_key_values advance them
  // in turn, so a tile's key and value blocks lie above its task buffers.
  Planner(const FlashAttentionConfig& config, const Blocking& blocking)
      : c_(config), b_(blocking), cursors_(config.tile_count, config.data_base) {}

  // Consumes the planner. The steps run in this order for three reasons: key and value blocks are
  // spread over the task tiles, the data check needs the final cursors, and the phases number
  // themselves from the phase count so far. Any failure returns before phases are emitted.
  Result<FlashAttentionPlan> plan() && {
    if (auto placed = place_tasks(); !placed) return std::unexpected(placed.error());
    if (auto placed = place_key_values(); !placed) return std::unexpected(placed.error());
    if (auto checked = check_data(); !checked) return std::unexpected(checked.error());
    record_homes();
    for (std::uint16_t key_block = 0; key_block < b_.key_blocks; ++key_block) lay_out_key_block(key_block);
    lay_out_output();
    for (std::uint16_t tile = 0; tile < c_.tile_count; ++tile)
      if (cursors_[tile] > c_.data_base) plan_.schedule.peak_sram[tile] = cursors_[tile] - c_.data_base;
    plan_.schedule.tile_count = c_.tile_count;
    plan_.head_dimension = b_.head_dimension;
    plan_.padded_head_dimension = b_.padded_head_dimension;
    plan_.query_block_rows = b_.query_block_rows;
    plan_.key_block_rows = b_.key_block_rows;
    plan_.key_block_columns = b_.key_block_columns;
    return std::move(plan_);
  }

 private:
  std::size_t final_phase() const { return b_.final_phase(); }
  std::uint64_t scratch_bytes(const AttentionTaskPlacement& task) const {
    return attention_scratch_bytes(task.query_rows, b_.key_block_columns, b_.padded_head_dimension);
  }
  // Byte sizes of a task's query, accumulator, weights and output, in allocation order.
  std::array<std::uint64_t, 4> task_buffer_bytes(std::uint64_t rows) const {
    // The query is FP16 at the padded width. The accumulator is FP32 per head column plus 8 bytes
    // a row. The weights are FP16 per key column plus 8 bytes a row. The output is FP16 at the
    // head width. For example, 13 rows, head 64 and 128 key columns give 1664, 3432, 3432 and 1664
    // bytes.
    return {b_.padded_head_dimension * rows * 2, rows * (b_.head_dimension * 4 + 8),
            rows * (b_.key_block_columns * 2 + 8), b_.head_dimension * rows * 2};
  }
  const AttentionKeyValuePlacement& key_value_of(const AttentionTaskPlacement& task,
                                                 std::uint16_t key_block) const {
    // key_values is ordered by batch, head and key block, as place_key_values appends it. For
    // example, with 8 heads and 3 key blocks, batch 1, head 2, block 1 sits at index (1 × 8 + 2) ×
    // 3 + 1 = 31.
    const std::size_t global_head = std::size_t{task.batch} * c_.attention_heads + task.head;
    return plan_.key_values[global_head * b_.key_blocks + key_block];
  }

  // Creates tasks in batch, head, query block order, giving task n tile n.
  Result<void> place_tasks() {
    plan_.tasks.reserve(std::size_t{c_.batch_size} * c_.attention_heads * b_.query_blocks);
    for (std::uint16_t batch = 0; batch < c_.batch_size; ++batch) {
      for (std::uint16_t head = 0; head < c_.attention_heads; ++head) {
        for (std::uint16_t query_block = 0; query_block < b_.query_blocks; ++query_block) {
          const RowRange rows = balanced_partition(b_.query_sequence_length, b_.query_blocks, query_block);
          AttentionTaskPlacement task;
          task.batch = batch;
          task.head = head;
          task.query_row_start = rows.start;
          task.query_rows = rows.count;
          task.tile = static_cast<std::uint16_t>(plan_.tasks.size());
          std::uint32_t& cursor = cursors_[task.tile];
          const auto sizes = task_buffer_bytes(rows.count);
          for (auto [address, size] : {std::pair{&task.query_address, sizes[0]},
                                       {&task.accumulator_address, sizes[1]},
                                       {&task.weights_address, sizes[2]},
                                       {&task.output_address, sizes[3]}}) {
            // The four buffers are bumped in turn from the tile's cursor at 8-byte alignment.
            auto placed = allocate(cursor, size, DATA_ALIGNMENT);
            if (!placed) return std::unexpected(placed.error());
            *address = *placed;
          }
          // All tasks share one score scratch address, each on its own tile, outside the bumped
          // data area.
          task.scores_address = SCORE_SCRATCH_ADDRESS;
          if (SCORE_SCRATCH_ADDRESS + scratch_bytes(task) > SCORE_SCRATCH_LIMIT)
            return memory_error(
                log::concat("attention score block for tile ", task.tile, " exceeds interleaved SRAM"));
          // Five fresh ids per task, in a fixed order.
          for (TensorId* tensor : {&task.query, &task.accumulator, &task.scores, &task.weights, &task.output})
            *tensor = fresh_tensor(next_tensor_);
          plan_.tasks.push_back(task);
        }
      }
    }
    return {};
  }

  Result<void> place_key_values() {
    plan_.key_values.reserve(std::size_t{c_.batch_size} * c_.attention_heads * b_.key_blocks);
    // Walks the tasks in step with the batch and head loops below.
    auto head_task = plan_.tasks.begin();
    for (std::uint16_t batch = 0; batch < c_.batch_size; ++batch) {
      for (std::uint16_t head = 0; head < c_.attention_heads; ++head) {
        // Tasks are created head by head, so this head's tasks are the next query_blocks ones.
        const auto head_tasks = std::span(head_task, b_.query_blocks);
        head_task += b_.query_blocks;
        const std::uint64_t global_head = std::uint64_t{batch} * c_.attention_heads + head;
        for (std::uint16_t key_block = 0; key_block < b_.key_blocks; ++key_block) {
          // A head of one task has no tiles of its own to spread its blocks over, so they go round the board.
          const std::uint16_t tile =
              head_tasks.size() == 1
                  ? static_cast<std::uint16_t>((b_.key_blocks * global_head + key_block) % c_.tile_count)
                  : head_tasks[key_block % head_tasks.size()].tile;
          const RowRange rows = balanced_partition(c_.sequence_length, b_.key_blocks, key_block);
          AttentionKeyValuePlacement block;
          block.matrix_size = b_.matrix_size;
          block.batch = batch;
          block.head = head;
          block.key_row_start = rows.start;
          block.key_rows = rows.count;
          block.tile = tile;
          for (std::uint32_t* address : {&block.key_address, &block.value_address}) {
            // Key then value, each matrix_size bytes, bumped from the chosen tile's cursor.
            auto placed = allocate(cursors_[tile], b_.matrix_size, DATA_ALIGNMENT);
            if (!placed) return std::unexpected(placed.error());
            *address = *placed;
          }
          block.key_tensor = fresh_tensor(next_tensor_);
          block.value_tensor = fresh_tensor(next_tensor_);
          plan_.key_values.push_back(block);
        }
      }
    }
    return {};
  }

  Result<void> check_data() const {
    // A cursor past data_limit means the bumped buffers ended above the data area.
    const auto full =
        std::ranges::find_if(cursors_, [&](std::uint32_t cursor) { return cursor > c_.data_limit; });
    if (full != cursors_.end())
      return memory_error(log::concat("attention data exhausts tile ", full - cursors_.begin(), ": 0x",
                                      std::hex, *full, " exceeds 0x", c_.data_limit));
    // A data area reaching down into the fixed score scratch or the staged key and value blocks would
    // have its contents overwritten by them.
    const std::uint32_t staging_bytes = 2 * b_.matrix_size;
    for (const AttentionTaskPlacement& task : plan_.tasks) {
      const std::uint32_t data_bytes = cursors_[task.tile] - c_.data_base;
      // Only a task that receives some block from another tile stages anything, so only then must
      // its data stay clear of the window.
      const bool receives = std::ranges::any_of(
          std::views::iota(std::uint16_t{0}, b_.key_blocks),
          [&](std::uint16_t key_block) { return key_value_of(task, key_block).tile != task.tile; });
      if (ranges_intersect(c_.data_base, data_bytes, SCORE_SCRATCH_ADDRESS,
                           static_cast<std::uint32_t>(scratch_bytes(task))) ||
          (receives && ranges_intersect(c_.data_base, data_bytes, EXCHANGE_WINDOW_BASE, staging_bytes)))
        return memory_error(log::concat("attention data on tile ", task.tile,
                                        " overlaps its score scratch or exchange staging"));
    }
    return {};
  }

  // Records every task buffer and key/value buffer as a home live for the whole plan. Each output
  // is the exception: it is live only in the final output phase.
  void record_homes() {
    std::vector<Allocation>& allocations = plan_.schedule.allocations;
    // Five homes per task, up to two staging records per task and key block, and two homes per
    // key/value block.
    allocations.reserve(plan_.tasks.size() * (5 + 2 * std::size_t{b_.key_blocks}) +
                        plan_.key_values.size() * 2);
    const std::size_t end = final_phase();
    for (const AttentionTaskPlacement& task : plan_.tasks) {
      // Every buffer was bump-allocated below 4 GiB, so its size fits 32 bits.
      std::array<std::uint32_t, 4> sizes{};
      // The same sizes place_tasks allocated, narrowed to 32 bits.
      std::ranges::transform(task_buffer_bytes(task.query_rows), sizes.begin(),
                             [](std::uint64_t size) { return static_cast<std::uint32_t>(size); });
      allocations.push_back(home(task.query, task.tile, task.query_address, sizes[0], 0, end));
      allocations.push_back(home(task.accumulator, task.tile, task.accumulator_address, sizes[1], 0, end));
      allocations.push_back(home(task.scores, task.tile, task.scores_address,
                                 static_cast<std::uint32_t>(scratch_bytes(task)), 0, end));
      allocations.push_back(home(task.weights, task.tile, task.weights_address, sizes[2], 0, end));
      allocations.push_back(home(task.output, task.tile, task.output_address, sizes[3], end - 1, end));
    }
    for (const AttentionKeyValuePlacement& block : plan_.key_values) {
      allocations.push_back(home(block.key_tensor, block.tile, block.key_address, block.matrix_size, 0, end));
      allocations.push_back(
          home(block.value_tensor, block.tile, block.value_address, block.matrix_size, 0, end));
    }
  }

  // Appends the five phases for one key block, numbered from the current phase count. Blocks must
  // therefore be laid out in order 0, 1, …, with nothing else appending phases in between.
  void lay_out_key_block(std::uint16_t key_block) {
    std::vector<Phase>& phases = plan_.schedule.phases;
    const std::size_t exchange_phase = phases.size();
    const std::size_t qk_phase = exchange_phase + 1;
    const std::size_t softmax_phase = exchange_phase + 2;
    const std::size_t pv_phase = exchange_phase + 3;
    const std::size_t merge_phase = exchange_phase + 4;
    // Chooses the merge variant shared by every task in this block.
    const std::string_view role = merge_role(key_block, b_.key_blocks);

    Phase::Exchange exchange;
    Phase::Compute qk{OpId{qk_phase}, {}};
    Phase::Compute softmax{OpId{softmax_phase}, {}};
    Phase::Compute pv{OpId{pv_phase}, {}};
    Phase::Compute merge{OpId{merge_phase}, {}};
    for (const AttentionTaskPlacement& task : plan_.tasks) {
      const AttentionKeyValuePlacement& block = key_value_of(task, key_block);
      // A block on the task's own tile is read where it lives; any other block is sent and staged.
      if (block.tile != task.tile) {
        exchange.transfers.push_back({block.tile, task.tile, block.key_tensor, block.matrix_size});
        exchange.transfers.push_back({block.tile, task.tile, block.value_tensor, block.matrix_size});
        // The key lands at the window base and is staged until QK reads it.
        plan_.schedule.allocations.push_back({block.key_tensor, task.tile, EXCHANGE_WINDOW_BASE,
                                              block.matrix_size, exchange_phase, qk_phase,
                                              AllocationKind::ExchangeStaging{exchange_phase}});
        // The value lands right after the key and stays staged through to the PV phase.
        plan_.schedule.allocations.push_back(
            {block.value_tensor, task.tile, EXCHANGE_WINDOW_BASE + block.matrix_size, block.matrix_size,
             exchange_phase, pv_phase, AllocationKind::ExchangeStaging{exchange_phase}});
      }
      const std::string_view query_size = block_size(task.query_rows, b_.query_block_rows);
      const std::string rows_role =
          log::concat("-batch-", task.batch, "-head-", task.head, "-queries-", task.query_row_start, "-",
                      task.query_row_start + task.query_rows, "-keys-", block.key_row_start, "-",
                      block.key_row_start + block.key_rows);
      const std::string head_role = log::concat("-batch-", task.batch, "-head-", task.head);
      // QK writes scores from the query and the key; the shape uses padded widths on both sides.
      qk.commands.push_back(command(task.tile, task.scores, {task.query, block.key_tensor},
                                    log::concat("attention_qk_init_", query_size, "_rows"),
                                    {task.query_rows, b_.padded_head_dimension, b_.key_block_columns},
                                    "attention-qk" + rows_role,
                                    {{"label", "FlashAttention QK AMP"},
                                     {"batch", std::to_string(task.batch)},
                                     {"head", std::to_string(task.head)},
                                     {"query_rows", std::to_string(task.query_rows)},
                                     {"key_rows", std::to_string(block.key_rows)}}));
      // Softmax turns the scores into weights, shaped by the block's real key rows. The kernel
      // name records whether the query block and the key block are full or short.
      softmax.commands.push_back(
          command(task.tile, task.weights, {task.scores, task.scores},
                  log::concat("attention_softmax_", query_size, "_query_",
                              block_size(block.key_rows, b_.key_block_rows), "_key_f16"),
                  {task.query_rows, block.key_rows}, "attention-softmax" + rows_role,
                  task_metadata(task, block, c_, b_.head_dimension, "FlashAttention block softmax")));
      // PV writes its result back into the scores buffer. This is why the score scratch is as wide
      // as the larger of the key columns and the padded head dimension.
      pv.commands.push_back(command(
          task.tile, task.scores, {task.weights, block.value_tensor},
          log::concat("attention_pv_init_", query_size, "_rows"),
          {task.query_rows, b_.key_block_columns, b_.padded_head_dimension}, "attention-pv" + head_role,
          task_metadata(task, block, c_, b_.head_dimension, "FlashAttention PV AMP")));
      // The merge folds the PV result and the weights into the FP32 accumulator; its kernel name
      // carries the merge role.
      merge.commands.push_back(
          command(task.tile, task.accumulator, {task.scores, task.weights},
                  log::concat("attention_merge_", query_size, "_query_", role, "_block_f16"),
                  {task.query_rows, b_.head_dimension}, "attention-merge" + head_role,
                  task_metadata(task, block, c_, b_.head_dimension, "FlashAttention FP32 block merge")));
    }
    // Appended in the same order as the phase indices assigned above.
    phases.emplace_back(std::move(exchange));
    for (Phase::Compute* phase : {&qk, &softmax, &pv, &merge}) phases.emplace_back(std::move(*phase));
  }

  // One command per task, converting its FP32 accumulator into the FP16 output.
  void lay_out_output() {
    const std::size_t phase = plan_.schedule.phases.size();
    Phase::Compute output{OpId{phase}, {}};
    output.commands.reserve(plan_.tasks.size());
    for (const AttentionTaskPlacement& task : plan_.tasks) {
      // The single argument is the count of FP16 values halved, rounded up, e.g. head 64 and 13
      // rows give 416.
      const auto halves =
          static_cast<std::uint32_t>(ceil_div(std::uint64_t{b_.head_dimension} * task.query_rows, 2));
      output.commands.push_back(
          command(task.tile, task.output, {task.accumulator, task.query}, "attention_f32_to_f16",
                  {task.query_rows, b_.head_dimension},
                  log::concat("batch-", task.batch, "-head-", task.head, "-queries-", task.query_row_start,
                              "-", task.query_row_start + task.query_rows),
                  {{"label", "Attention FP16 output"},
                   {"batch", std::to_string(task.batch)},
                   {"head", std::to_string(task.head)},
                   {"query_row_start", std::to_string(task.query_row_start)},
                   {"query_rows", std::to_string(task.query_rows)}},
                  {halves}));
    }
    plan_.schedule.phases.emplace_back(std::move(output));
  }

  // c_ and b_ are references, so a Planner must not outlive the config or blocking it was built
  // from.
  const FlashAttentionConfig& c_;
  const Blocking& b_;
  std::vector<std::uint32_t> cursors_;
  // The counter behind fresh_tensor; each plan's tensor ids start at 0.
  std::size_t next_tensor_ = 0;
  FlashAttentionPlan plan_;
};

}  // namespace

// Checks nonzero sizes and a head count that divides the hidden size. The query length must be 0
// (meaning sequence_length) or at least 6, and the data base must be 8-byte aligned and below the
// data limit.
Result<void> validate(const FlashAttentionConfig& c) {
  const bool valid = c.batch_size != 0 && c.sequence_length != 0 && c.hidden_size != 0 &&
                     c.attention_heads != 0 && c.tile_count != 0 &&
                     (c.query_sequence_length == 0 || c.query_sequence_length >= 6) &&
                     c.hidden_size % c.attention_heads == 0 && c.data_base < c.data_limit &&
                     c.data_base % DATA_ALIGNMENT == 0;
  if (!valid)
    return graph_error("flash attention requires non-zero dimensions, integral heads, and aligned memory");
  return {};
}

Result<FlashAttentionPlan> plan_flash_attention(const FlashAttentionConfig& config) {
  const auto blocking = derive_blocking(config);
  if (!blocking) return std::unexpected(blocking.error());
  // The planner is a temporary used at once, so its references to config and the local blocking
  // stay valid.
  return Planner(config, *blocking).plan();
}

// Splits total rows into parts whose sizes differ by at most one, larger parts first. For example,
// 10 rows in 3 parts give starts 0, 4 and 7 with counts 4, 3 and 3. Zero parts give an empty
// range.
RowRange balanced_partition(std::uint16_t total, std::uint16_t parts, std::uint16_t index) {
  if (parts == 0) return {};
  const std::uint32_t base = total / parts;
  const std::uint32_t larger = total % parts;
  return {static_cast<std::uint16_t>(index * base + std::min<std::uint32_t>(index, larger)),
          static_cast<std::uint16_t>(base + (index < larger ? 1 : 0))};
}

// Picks the block size with the fewest stored key columns plus 16 per block, then the fewest
// stored columns, then the most rows. For example, with 100 rows and at most 64 per block, every
// size from 49 to 64 gives 2 blocks of 64 columns, costing 160, against 192 for sizes 34 to 48;
// the tie goes to 64. Returns 0 when maximum_rows is 0.
std::uint16_t select_key_block_rows(std::uint16_t sequence_length, std::uint16_t maximum_rows) {
  const auto key = [&](std::uint32_t rows) {
    const std::uint64_t blocks = ceil_div(sequence_length, rows);
    const std::uint64_t storage = blocks * round_up_16(rows);
    return std::tuple{storage + blocks * 16, storage, maximum_rows - rows};
  };
  std::uint16_t best = 0;
  for (std::uint32_t rows = 1; rows <= maximum_rows; ++rows)
    if (best == 0 || key(rows) < key(best)) best = static_cast<std::uint16_t>(rows);
  return best;
}

// Bytes for a block of the given rows, stored at the row count rounded up to 16.
std::uint64_t key_value_block_bytes(std::uint32_t rows, std::uint32_t padded_dimension) {
  return matrix_storage_bytes(static_cast<std::uint32_t>(round_up_16(rows)), padded_dimension);
}

// Two bytes per FP16 value.
std::uint64_t matrix_storage_bytes(std::uint32_t storage_rows, std::uint32_t padded_dimension) {
  return std::uint64_t{storage_rows} * padded_dimension * 2;
}

std::uint64_t attention_scratch_bytes(std::uint32_t query_rows, std::uint32_t key_block_columns,
                                      std::uint32_t padded_head_dimension) {
  // The buffer holds the scores first and the PV result after, so it is sized for the wider of the
  // two.
  return std::uint64_t{query_rows} * std::max(key_block_columns, padded_head_dimension) * 2;
}

// Aligns the cursor up, reserves size bytes and moves the cursor past them. For example, cursor
// 13, alignment 8 and size 10 return 16 and leave the cursor at 26. Alignment 0 counts as 1. A
// block that would reach past the 32-bit range fails and leaves the cursor unchanged.
Result<std::uint32_t> allocate(std::uint32_t& cursor, std::uint64_t size, std::uint32_t alignment) {
  const std::uint64_t step = std::max<std::uint32_t>(alignment, 1);
  const std::uint64_t address = (std::uint64_t{cursor} + step - 1) / step * step;
  if (address + size > std::numeric_limits<std::uint32_t>::max())
    return memory_error("attention allocation overflow");
  cursor = static_cast<std::uint32_t>(address + size);
  return static_cast<std::uint32_t>(address);
}

Metadata task_metadata(const AttentionTaskPlacement& task, const AttentionKeyValuePlacement& block,
                       const FlashAttentionConfig& config, std::uint16_t head_dimension,
                       std::string_view label) {
  // The keys that every kernel metadata map shares; causal is fixed at "false".
  return {{"label", std::string(label)},
          {"batch", std::to_string(task.batch)},
          {"head", std::to_string(task.head)},
          {"sequence_length", std::to_string(config.sequence_length)},
          {"head_dimension", std::to_string(head_dimension)},
          {"query_row_start", std::to_string(task.query_row_start)},
          {"query_rows", std::to_string(task.query_rows)},
          {"key_row_start", std::to_string(block.key_row_start)},
          {"key_rows", std::to_string(block.key_rows)},
          {"causal", "false"}};
}

std::ostream& operator<<(std::ostream& out, const FlashAttentionConfig& c) {
  return out << "FlashAttentionConfig { data_base: " << c.data_base << ", data_limit: " << c.data_limit
             << ", batch_size: " << c.batch_size << ", query_sequence_length: " << c.query_sequence_length
             << ", sequence_length: " << c.sequence_length << ", hidden_size: " << c.hidden_size
             << ", attention_heads: " << c.attention_heads << ", query_block_rows: " << c.query_block_rows
             << ", key_block_rows: " << c.key_block_rows << ", tile_count: " << c.tile_count << " }";
}

std::ostream& operator<<(std::ostream& out, const AttentionTaskPlacement& t) {
  return out << "AttentionTaskPlacement { query: " << t.query << ", accumulator: " << t.accumulator
             << ", scores: " << t.scores << ", weights: " << t.weights << ", output: " << t.output
             << ", query_address: " << t.query_address << ", accumulator_address: " << t.accumulator_address
             << ", scores_address: " << t.scores_address << ", weights_address: " << t.weights_address
             << ", output_address: " << t.output_address << ", batch: " << t.batch << ", head: " << t.head
             << ", query_row_start: " << t.query_row_start << ", query_rows: " << t.query_rows
             << ", tile: " << t.tile << " }";
}

std::ostream& operator<<(std::ostream& out, const AttentionKeyValuePlacement& b) {
  return out << "AttentionKeyValuePlacement { key_tensor: " << b.key_tensor
             << ", value_tensor: " << b.value_tensor << ", key_address: " << b.key_address
             << ", value_address: " << b.value_address << ", matrix_size: " << b.matrix_size
             << ", batch: " << b.batch << ", head: " << b.head << ", key_row_start: " << b.key_row_start
             << ", key_rows: " << b.key_rows << ", tile: " << b.tile << " }";
}

// Lists tasks and key/value blocks through detail::write_list between the scalar fields.
std::ostream& operator<<(std::ostream& out, const FlashAttentionPlan& plan) {
  out << "FlashAttentionPlan { schedule: " << plan.schedule << ", tasks: ";
  detail::write_list(out, plan.tasks) << ", key_values: ";
  return detail::write_list(out, plan.key_values)
         << ", head_dimension: " << plan.head_dimension
         << ", padded_head_dimension: " << plan.padded_head_dimension
         << ", query_block_rows: " << plan.query_block_rows << ", key_block_rows: " << plan.key_block_rows
         << ", key_block_columns: " << plan.key_block_columns << " }";
}

std::ostream& operator<<(std::ostream& out, const RowRange& range) {
  return out << "RowRange { start: " << range.start << ", count: " << range.count << " }";
}

}  // namespace yoru::compiler::attention
