// The flash attention kernels. Buffers of one query task with r rows, d head columns padded to p, and key
// blocks of kc padded key rows (all FP16 unless said otherwise):
//  - query: r × p in panel order (A16), already scaled by 1 / sqrt(d); padding columns are zero;
//  - key, value: kc × p in panel order; rows past the block's key rows are ignored;
//  - scores: the QK result as r × kc in row order; later the PV result as r × p in row order;
//  - weights: r × kc in row order holding exp(score − row maximum) (zero past the key rows), then per row
//    8 bytes: the row maximum and the sum of the row's stored weights, both FP32;
//  - accumulator: r × d FP32 in row order, then per row 8 bytes: the running maximum and sum, both FP32;
//  - output: r × d in row order, the accumulator divided by its row sum.
// The pack kernels cut one head out of an A16 row shard: their input is the shard's panels from the one
// holding the head's first column ("source_columns" wide, the head starting "source_offset" columns in);
// they write the head into a query (scaled) or key/value buffer. The unpack kernel writes a task's output
// rows into the head's columns of an A16 row shard, leaving the other heads' columns as they are.
#include <algorithm>
#include <cmath>
#include <string>

#include "detail.hpp"
#include "yoru/model/formats.hpp"
#include "yoru/model/kernels.hpp"

namespace yoru::model {

namespace {

using detail::read_values;
using detail::reorder;

constexpr BlockFormat F16_ROWS{ElementType::F16, BlockOrder::Rows};
constexpr BlockFormat F16_PANELS{ElementType::F16, BlockOrder::Panels};
constexpr BlockFormat F32_ROWS{ElementType::F32, BlockOrder::Rows};

// The shape the planner gives every attention command, with no extent zero or beyond SRAM.
Result<std::vector<std::size_t>> attention_shape(const KernelCall& call, const KernelMemory& memory,
                                                 std::size_t extents) {
  if (call.shape.size() != extents || call.inputs.size() != 2)
    return memory.fault("needs its planned shape and two inputs");
  for (const std::size_t extent : call.shape)
    if (extent == 0 || extent > 0x10000) return memory.fault("has a shape its buffers do not hold");
  return std::vector<std::size_t>(call.shape.begin(), call.shape.end());
}

// Row-order values of a panel-order FP16 block.
std::vector<float> from_panels(const std::vector<float>& panels, std::size_t rows, std::size_t columns) {
  return reorder(panels, ElementType::F16, rows, columns, BlockOrder::Panels, BlockOrder::Rows);
}

// Shape [r, p, kc]: scores = query × keyᵀ.
Result<void> query_key(const KernelCall& call, KernelMemory& memory) {
  const auto shape = attention_shape(call, memory, 3);
  if (!shape) return std::unexpected(shape.error());
  const std::size_t rows = (*shape)[0], padded = (*shape)[1], keys = (*shape)[2];
  if (!call.output.holds(rows * keys * 2)) return memory.fault("has a shape its buffers do not hold");
  const auto query = read_values(memory, 0, 0, rows * padded, F16_PANELS);
  if (!query) return std::unexpected(query.error());
  const auto key = read_values(memory, 1, 0, keys * padded, F16_PANELS);
  if (!key) return std::unexpected(key.error());
  const std::vector<float> q = from_panels(*query, rows, padded), k = from_panels(*key, keys, padded);
  std::vector<float> scores(rows * keys, 0.0f);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t j = 0; j < keys; ++j)
      for (std::size_t c = 0; c < padded; ++c) scores[r * keys + j] += q[r * padded + c] * k[j * padded + c];
  return memory.write_output(0, encode_elements(scores, F16_ROWS));
}

// Shape [r, key rows]; the padded key columns follow from the weights' size.
Result<void> block_softmax(const KernelCall& call, KernelMemory& memory) {
  const auto shape = attention_shape(call, memory, 2);
  if (!shape) return std::unexpected(shape.error());
  const std::size_t rows = (*shape)[0], key_rows = (*shape)[1];
  const std::size_t columns = (call.output.size / rows - 8) / 2;
  if (call.output.size / rows < 8 || key_rows > columns)
    return memory.fault("has a shape its buffers do not hold");
  const auto scores = read_values(memory, 0, 0, rows * columns, F16_ROWS);
  if (!scores) return std::unexpected(scores.error());
  std::vector<float> weights(rows * columns, 0.0f);
  std::vector<float> statistics(rows * 2);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = scores->data() + r * columns;
    const float maximum = *std::max_element(row, row + key_rows);
    float sum = 0.0f;
    for (std::size_t j = 0; j < key_rows; ++j) {
      weights[r * columns + j] = float_from_f16(f16_from_float(std::exp(row[j] - maximum)));
      sum += weights[r * columns + j];
    }
    statistics[2 * r] = maximum;
    statistics[2 * r + 1] = sum;
  }
  std::vector<std::byte> bytes = encode_elements(weights, F16_ROWS);
  const std::vector<std::byte> tail = encode_elements(statistics, F32_ROWS);
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return memory.write_output(0, bytes);
}

// Shape [r, kc, p]: scores = weights × value.
Result<void> probability_value(const KernelCall& call, KernelMemory& memory) {
  const auto shape = attention_shape(call, memory, 3);
  if (!shape) return std::unexpected(shape.error());
  const std::size_t rows = (*shape)[0], keys = (*shape)[1], padded = (*shape)[2];
  if (!call.output.holds(rows * padded * 2)) return memory.fault("has a shape its buffers do not hold");
  const auto weights = read_values(memory, 0, 0, rows * keys, F16_ROWS);
  if (!weights) return std::unexpected(weights.error());
  const auto value = read_values(memory, 1, 0, keys * padded, F16_PANELS);
  if (!value) return std::unexpected(value.error());
  const std::vector<float> v = from_panels(*value, keys, padded);
  std::vector<float> product(rows * padded, 0.0f);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t j = 0; j < keys; ++j)
      for (std::size_t c = 0; c < padded; ++c)
        product[r * padded + c] += (*weights)[r * keys + j] * v[j * padded + c];
  return memory.write_output(0, encode_elements(product, F16_ROWS));
}

// Shape [r, d]: folds the block's PV result (input 0, r × p) and statistics (input 1) into the accumulator.
Result<void> merge(const KernelCall& call, KernelMemory& memory, bool first) {
  const auto shape = attention_shape(call, memory, 2);
  if (!shape) return std::unexpected(shape.error());
  const std::size_t rows = (*shape)[0], dimension = (*shape)[1];
  const std::size_t padded = (dimension + 15) / 16 * 16;
  const std::size_t key_columns = (call.inputs[1].size / rows - 8) / 2;
  if (call.inputs[1].size / rows < 8 || std::uint64_t{rows} * (dimension * 4 + 8) > call.output.size)
    return memory.fault("has a shape its buffers do not hold");
  const auto block = read_values(memory, 0, 0, rows * padded, F16_ROWS);
  if (!block) return std::unexpected(block.error());
  const auto statistics = read_values(memory, 1, rows * key_columns * 2, rows * 2, F32_ROWS);
  if (!statistics) return std::unexpected(statistics.error());
  const auto size = static_cast<std::uint32_t>(rows * (dimension * 4 + 8));
  std::vector<float> accumulator(rows * (dimension + 2), 0.0f);
  if (!first) {
    const auto before = memory.read_output(0, size);
    if (!before) return std::unexpected(before.error());
    accumulator = decode_elements(*before, F32_ROWS);
  }
  float* running = accumulator.data() + rows * dimension;
  for (std::size_t r = 0; r < rows; ++r) {
    const float block_maximum = (*statistics)[2 * r], block_sum = (*statistics)[2 * r + 1];
    const float maximum = first ? block_maximum : std::max(running[2 * r], block_maximum);
    const float old_factor = first ? 0.0f : std::exp(running[2 * r] - maximum);
    const float block_factor = std::exp(block_maximum - maximum);
    for (std::size_t c = 0; c < dimension; ++c)
      accumulator[r * dimension + c] =
          accumulator[r * dimension + c] * old_factor + (*block)[r * padded + c] * block_factor;
    running[2 * r + 1] = running[2 * r + 1] * old_factor + block_sum * block_factor;
    running[2 * r] = maximum;
  }
  return memory.write_output(0, encode_elements(accumulator, F32_ROWS));
}

// Shape [r, d]: output = accumulator / row sum, arguments [ceiling(d × r / 2)].
Result<void> finish(const KernelCall& call, KernelMemory& memory) {
  const auto shape = attention_shape(call, memory, 2);
  if (!shape) return std::unexpected(shape.error());
  const std::size_t rows = (*shape)[0], dimension = (*shape)[1];
  if (call.arguments.size() != 1 || call.arguments[0] != (rows * dimension + 1) / 2)
    return memory.fault("needs arguments [pairs of output values]");
  const auto accumulator = read_values(memory, 0, 0, rows * (dimension + 2), F32_ROWS);
  if (!accumulator) return std::unexpected(accumulator.error());
  std::vector<float> output(rows * dimension);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < dimension; ++c)
      output[r * dimension + c] =
          (*accumulator)[r * dimension + c] / (*accumulator)[rows * dimension + 2 * r + 1];
  return memory.write_output(0, encode_elements(output, F16_ROWS));
}

// Shape [rows, d], arguments [rows, source_columns, source_offset]: the head's rows times `scale` into
// a panel-order buffer p wide whose padded row count follows from its size.
Result<void> pack_head(const KernelCall& call, KernelMemory& memory, bool scale_query) {
  const auto shape = attention_shape(call, memory, 2);
  if (!shape) return std::unexpected(shape.error());
  const std::size_t rows = (*shape)[0], dimension = (*shape)[1];
  const std::size_t padded = (dimension + 15) / 16 * 16;
  const auto arguments = call.arguments;
  if (arguments.size() != 3 || arguments[0] != rows || arguments[2] + dimension > arguments[1])
    return memory.fault("needs arguments [rows, source columns, source offset]");
  const std::size_t source_columns = arguments[1], offset = arguments[2];
  const std::size_t padded_rows = call.output.size / (padded * 2);
  if (padded_rows < rows || !call.output.holds(padded_rows * padded * 2))
    return memory.fault("has a shape its buffers do not hold");
  const auto source = read_values(memory, 0, 0, rows * source_columns, F16_PANELS);
  if (!source) return std::unexpected(source.error());
  const float scale = scale_query ? 1.0f / std::sqrt(static_cast<float>(dimension)) : 1.0f;
  std::vector<float> head(padded_rows * padded, 0.0f);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < dimension; ++c)
      head[element_index(BlockOrder::Panels, ElementType::F16, padded_rows, padded, r, c)] =
          (*source)[element_index(BlockOrder::Panels, ElementType::F16, rows, source_columns, r,
                                  offset + c)] *
          scale;
  return memory.write_output(0, encode_elements(head, F16_PANELS));
}

// Shape [r, d], arguments [r, first column]: a task's output rows into their columns of an A16 row shard.
Result<void> unpack_head(const KernelCall& call, KernelMemory& memory) {
  const auto shape = attention_shape(call, memory, 2);
  if (!shape) return std::unexpected(shape.error());
  const std::size_t rows = (*shape)[0], dimension = (*shape)[1];
  const std::size_t columns = call.output.size / (rows * 2);
  if (call.arguments.size() != 2 || call.arguments[0] != rows || call.arguments[1] + dimension > columns)
    return memory.fault("needs arguments [rows, first column] inside its row shard");
  const std::size_t first = call.arguments[1];
  const auto head = read_values(memory, 0, 0, rows * dimension, F16_ROWS);
  if (!head) return std::unexpected(head.error());
  const auto size = static_cast<std::uint32_t>(rows * columns * 2);
  const auto before = memory.read_output(0, size);
  if (!before) return std::unexpected(before.error());
  std::vector<float> shard = decode_elements(*before, F16_PANELS);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < dimension; ++c)
      shard[element_index(BlockOrder::Panels, ElementType::F16, rows, columns, r, first + c)] =
          (*head)[r * dimension + c];
  return memory.write_output(0, encode_elements(shard, F16_PANELS));
}

}  // namespace

void add_attention_kernels(KernelTable& table) {
  for (const std::string query : {"large", "small"}) {
    table.add("attention_qk_init_" + query + "_rows", query_key);
    table.add("attention_pv_init_" + query + "_rows", probability_value);
    for (const std::string key : {"large", "small"})
      table.add("attention_softmax_" + query + "_query_" + key + "_key_f16", block_softmax);
    for (const std::string role : {"single", "initial", "middle", "final"})
      table.add("attention_merge_" + query + "_query_" + role + "_block_f16",
                [first = role == "single" || role == "initial"](
                    const KernelCall& call, KernelMemory& memory) { return merge(call, memory, first); });
  }
  table.add("attention_f32_to_f16", finish);
  table.add("attention_pack_query_f16",
            [](const KernelCall& call, KernelMemory& memory) { return pack_head(call, memory, true); });
  for (const char* operation : {"attention_pack_key_f16", "attention_pack_value_f16"})
    table.add(operation,
              [](const KernelCall& call, KernelMemory& memory) { return pack_head(call, memory, false); });
  table.add("attention_unpack_head_f16", unpack_head);
}

}  // namespace yoru::model
