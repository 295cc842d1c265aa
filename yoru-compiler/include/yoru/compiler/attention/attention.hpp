#pragma once

// FlashAttention planning: softmax(Q·Kᵀ)·V computed block by block, one query task per tile, so that no
// tile ever holds a whole score matrix.

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "yoru/compiler/error.hpp"
#include "yoru/compiler/graph.hpp"
#include "yoru/compiler/schedule.hpp"

namespace yoru::compiler::attention {

/// The sizes of one multi-head attention layer and the SRAM it may use.
struct FlashAttentionConfig {
  /// First SRAM address the planner may use on every tile; a multiple of 8.
  std::uint32_t data_base = 0;
  /// SRAM address no tile's data may pass.
  std::uint32_t data_limit = 0;
  std::uint16_t batch_size = 0;
  /// Query rows per head; 0 means equal to `sequence_length`, otherwise at least 6.
  std::uint16_t query_sequence_length = 0;
  /// Key and value rows per head.
  std::uint16_t sequence_length = 0;
  /// Model width; a multiple of `attention_heads`.
  std::uint16_t hidden_size = 0;
  std::uint16_t attention_heads = 0;
  /// Query rows per task; 0 selects automatically.
  std::uint16_t query_block_rows = 0;
  /// Key rows per key block; 0 selects automatically.
  std::uint16_t key_block_rows = 0;
  std::uint16_t tile_count = 0;

  bool operator==(const FlashAttentionConfig&) const = default;
};

/// One query task: one query block of one head of one batch item, on a tile of its own.
struct AttentionTaskPlacement {
  TensorId query;
  TensorId accumulator;
  TensorId scores;
  TensorId weights;
  TensorId output;
  std::uint32_t query_address = 0;
  std::uint32_t accumulator_address = 0;
  std::uint32_t scores_address = 0;
  std::uint32_t weights_address = 0;
  std::uint32_t output_address = 0;
  std::uint16_t batch = 0;
  std::uint16_t head = 0;
  std::uint16_t query_row_start = 0;
  std::uint16_t query_rows = 0;
  std::uint16_t tile = 0;

  bool operator==(const AttentionTaskPlacement&) const = default;
};

/// One key block of one head: its key and value matrices, each `matrix_size` bytes, on one tile.
struct AttentionKeyValuePlacement {
  TensorId key_tensor;
  TensorId value_tensor;
  std::uint32_t key_address = 0;
  std::uint32_t value_address = 0;
  std::uint32_t matrix_size = 0;
  std::uint16_t batch = 0;
  std::uint16_t head = 0;
  std::uint16_t key_row_start = 0;
  std::uint16_t key_rows = 0;
  std::uint16_t tile = 0;

  bool operator==(const AttentionKeyValuePlacement&) const = default;
};

/// A complete attention schedule, where its buffers live and the block sizes finally used.
struct FlashAttentionPlan {
  Schedule schedule;
  /// In creation order: batch, then head, then query block.
  std::vector<AttentionTaskPlacement> tasks;
  /// In creation order: batch, then head, then key block.
  std::vector<AttentionKeyValuePlacement> key_values;
  std::uint16_t head_dimension = 0;
  std::uint16_t padded_head_dimension = 0;
  std::uint16_t query_block_rows = 0;
  std::uint16_t key_block_rows = 0;
  std::uint16_t key_block_columns = 0;

  bool operator==(const FlashAttentionPlan&) const = default;
};

/// Plans the layer: automatic or given query and key blocking, task i on tile i, key and value blocks
/// striped over all tiles (a head of one task) or over the head's task tiles, every buffer bump-allocated
/// from data_base, then per key block an exchange and the QK, softmax, PV and merge compute phases, and a
/// final phase converting each accumulator into FP16 output rows.
Result<FlashAttentionPlan> plan_flash_attention(const FlashAttentionConfig& config);

/// Accepts a config with non-zero batch, sequence, hidden size, heads and tiles, a query sequence of 0 or
/// at least 6 rows, whole heads, and data_base < data_limit with data_base a multiple of 8.
Result<void> validate(const FlashAttentionConfig& config);

/// A run of consecutive rows.
struct RowRange {
  std::uint16_t start = 0;
  std::uint16_t count = 0;
  bool operator==(const RowRange&) const = default;
};

/// Part `index` of `total` rows cut into `parts` balanced parts; the first total mod parts parts hold one
/// row more. Zero parts give an empty range.
RowRange balanced_partition(std::uint16_t total, std::uint16_t parts, std::uint16_t index);

/// The key block rows, 1 .. maximum_rows, that minimise the padded key storage with a 16-row charge per
/// block, then the storage alone, then prefer the larger block; 0 when maximum_rows is 0.
std::uint16_t select_key_block_rows(std::uint16_t sequence_length, std::uint16_t maximum_rows);

/// Bytes of one key or value block of `rows` rows: the rows rounded up to 16, times the padded dimension,
/// in FP16.
std::uint64_t key_value_block_bytes(std::uint32_t rows, std::uint32_t padded_dimension);

/// Bytes of `storage_rows` FP16 rows of the padded dimension.
std::uint64_t matrix_storage_bytes(std::uint32_t storage_rows, std::uint32_t padded_dimension);

/// Bytes of a task's score scratch, shared by the QK and the PV results.
std::uint64_t attention_scratch_bytes(std::uint32_t query_rows, std::uint32_t key_block_columns,
                                      std::uint32_t padded_head_dimension);

/// Bump allocation: rounds `cursor` up to a multiple of `alignment` (0 counts as 1), returns that address and
/// moves the cursor past `size` bytes. Fails with "attention allocation overflow" when the end passes 32
/// bits, leaving the cursor unchanged.
Result<std::uint32_t> allocate(std::uint32_t& cursor, std::uint64_t size, std::uint32_t alignment);

/// The metadata of a task's softmax, PV and merge commands for key block `block`.
Metadata task_metadata(const AttentionTaskPlacement& task, const AttentionKeyValuePlacement& block,
                       const FlashAttentionConfig& config, std::uint16_t head_dimension,
                       std::string_view label);

std::ostream& operator<<(std::ostream& out, const FlashAttentionConfig& config);
std::ostream& operator<<(std::ostream& out, const AttentionTaskPlacement& task);
std::ostream& operator<<(std::ostream& out, const AttentionKeyValuePlacement& block);
std::ostream& operator<<(std::ostream& out, const FlashAttentionPlan& plan);
std::ostream& operator<<(std::ostream& out, const RowRange& range);

}  // namespace yoru::compiler::attention
