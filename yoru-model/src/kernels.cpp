/*
 * Implements the kernels that tile programs call. Each kernel reads its input buffers from the
 * calling tile's SRAM through KernelMemory, computes on host floats and writes its output buffer.
 * KernelMemory's read and write methods bound each access by the buffer size and the SRAM range,
 * and turn any failure into a kernel fault naming the tile, phase and operation. Kernels check
 * their arguments and shapes, decode with the formats code, convert between row and panel order
 * with reorder, and encode their result once. The add_* functions register kernels under operation
 * names, and standard_kernels collects them into one table.
 */
#include "yoru/model/kernels.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>

#include "detail.hpp"
#include "yoru/compiler/encoder.hpp"
#include "yoru/compiler/gemm/stationary.hpp"
#include "yoru/model/formats.hpp"

namespace yoru::model {

Result<std::vector<std::byte>> KernelMemory::read(Buffer buffer, std::string_view what, std::uint32_t offset,
                                                  std::uint32_t size) const {
  // Offset and size are added in 64 bits, so a sum past 2^32 cannot wrap below the buffer size.
  if (std::uint64_t{offset} + size > buffer.size)
    return fault("reads " + std::to_string(size) + " bytes at offset " + std::to_string(offset) + " of its " +
                 std::string(what) + " of " + std::to_string(buffer.size) + " bytes");
  // Checked before the buffer is made, so that an allocation larger than SRAM costs no memory.
  if (!BoardSram::contains(buffer.address, std::uint64_t{offset} + size)) return fault("reads outside SRAM");
  std::vector<std::byte> bytes(size);
  // Reads come from the calling tile, at the buffer's address plus the offset.
  if (auto read = sram_.read(call_.tile, buffer.address + offset, bytes); !read)
    return fault(read.error().to_string());
  return bytes;
}

Result<std::vector<std::byte>> KernelMemory::read_input(std::size_t input, std::uint32_t offset,
                                                        std::uint32_t size) const {
  // A missing input becomes a fault rather than an out-of-range index.
  if (input >= call_.inputs.size()) return fault("has no input " + std::to_string(input));
  return read(call_.inputs[input], "input " + std::to_string(input), offset, size);
}

Result<std::vector<std::byte>> KernelMemory::read_output(std::uint32_t offset, std::uint32_t size) const {
  return read(call_.output, "output", offset, size);
}

Result<void> KernelMemory::write_output(std::uint32_t offset, std::span<const std::byte> bytes) {
  // Same 64-bit bound as for reads, measured against the output buffer's size.
  if (std::uint64_t{offset} + bytes.size() > call_.output.size)
    return fault("writes " + std::to_string(bytes.size()) + " bytes at offset " + std::to_string(offset) +
                 " past its output of " + std::to_string(call_.output.size) + " bytes");
  if (!BoardSram::contains(call_.output.address, std::uint64_t{offset} + bytes.size()))
    return fault("writes outside SRAM");
  if (auto written = sram_.write(call_.tile, call_.output.address + offset, bytes); !written)
    return fault(written.error().to_string());
  return {};
}

// Each kernel error carries the call's tile, phase and operation together with the text.
std::unexpected<ModelError> KernelMemory::fault(std::string text) const {
  return std::unexpected(
      ModelError(ModelError::Kernel{call_.tile, call_.phase, std::string(call_.operation), std::move(text)}));
}

std::ostream& operator<<(std::ostream& out, const Buffer& buffer) {
  return out << "Buffer { address: 0x" << std::hex << buffer.address << std::dec << ", size: " << buffer.size
             << " }";
}

const KernelTable::Entry* KernelTable::find(std::string_view operation) const {
  // Returns a pointer into the table, or null for an unknown operation.
  const auto found = kernels_.find(operation);
  return found == kernels_.end() ? nullptr : &found->second;
}

namespace {

using detail::read_values;
using detail::reorder;

constexpr std::uint32_t WORKERS = 6;

// The leading element count of (count, count / 6, count % 6) arguments.
Result<std::uint32_t> worker_split_count(const KernelCall& call, const KernelMemory& memory) {
  const auto arguments = call.arguments;
  // Example: 20 elements must arrive as [20, 3, 2]; any other split is rejected.
  if (arguments.size() < 3 || arguments[1] != arguments[0] / WORKERS ||
      arguments[2] != arguments[0] % WORKERS)
    return memory.fault("arguments do not split a count over 6 workers");
  return arguments[0];
}

// Rows, inner extent and columns of a GEMM block product: from the shape when the planner kept it, else
// from the three buffers, whose sizes are rows × inner, inner × columns and rows × columns elements.
Result<std::array<std::size_t, 3>> gemm_shape(const KernelCall& call, const KernelMemory& memory,
                                              std::uint32_t bytes) {
  if (call.inputs.size() != 2) return memory.fault("needs two inputs");
  // A kept shape is used as given; the fits check in gemm still tests it against the buffers.
  if (call.shape.size() == 3) return std::array{call.shape[0], call.shape[1], call.shape[2]};
  const std::uint64_t output = call.output.size / bytes;
  const std::uint64_t left = call.inputs[0].size / bytes;
  const std::uint64_t right = call.inputs[1].size / bytes;
  if (output == 0 || left == 0 || right == 0) return memory.fault("has an empty operand");
  // rows² × right = output × left; the square root of a perfect square below 2^62 rounds to it exactly.
  const std::uint64_t square = output * left;
  const auto rows = static_cast<std::uint64_t>(std::llround(std::sqrt(static_cast<double>(square / right))));
  // Integer division and rounding can hide a mismatch, so the product is rechecked exactly, and
  // rows must divide both buffers.
  if (rows == 0 || rows * rows * right != square || left % rows != 0 || output % rows != 0)
    return memory.fault("cannot tell its block shape from its buffers");
  return std::array<std::size_t, 3>{rows, left / rows, output / rows};
}

// Four floats in one register; both GCC and clang take the vector extension.
using Floats4 = float __attribute__((vector_size(16)));

// Columns [first, first + 4 × Vectors) of left × right added into `out`, every sum over ascending k: the
// sums stay in registers through the k loop instead of going back to memory after each product.
template <std::size_t Vectors>
void multiply_columns(const float* left, const float* right, float* out, std::size_t rows, std::size_t inner,
                      std::size_t columns, std::size_t first) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = out + r * columns + first;
    // Sums start from what out already holds, so the function adds into out rather than
    // overwriting it.
    Floats4 sums[Vectors];
    // memcpy moves floats into and out of the vector type without any alignment requirement. The
    // caller must leave at least 4 × Vectors columns from first.
    std::memcpy(sums, row, sizeof(sums));
    for (std::size_t k = 0; k < inner; ++k) {
      const float a = left[r * inner + k];
      // Broadcasts the left element so that one multiply covers four columns.
      const Floats4 scale = {a, a, a, a};
      const float* b = right + k * columns + first;
#pragma GCC unroll 8
      for (std::size_t v = 0; v < Vectors; ++v) {
        Floats4 terms;
        std::memcpy(&terms, b + 4 * v, sizeof(terms));
        sums[v] += scale * terms;
      }
    }
    std::memcpy(row, sums, sizeof(sums));
  }
}

// left (rows × inner) × right (inner × columns) added into `out`, all row order, in 32-column chunks, then
// one column at a time; each element sums its products in ascending k as a plain loop would.
void multiply_block(const float* left, const float* right, float* out, std::size_t rows, std::size_t inner,
                    std::size_t columns) {
  std::size_t first = 0;
  // 32 columns is 8 vectors of 4. Example with 70 columns: chunks start at 0 and 32, and then
  // columns 64 to 69 are done one at a time.
  for (; first + 32 <= columns; first += 32)
    multiply_columns<8>(left, right, out, rows, inner, columns, first);
  // The remaining columns use the scalar loop, which still adds products into out in ascending k.
  for (; first < columns; ++first)
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t k = 0; k < inner; ++k)
        out[r * columns + first] += left[r * inner + k] * right[k * columns + first];
}

Result<void> gemm(const KernelCall& call, KernelMemory& memory, ElementType type, bool initialize) {
  const std::uint32_t bytes = element_bytes(type);
  const auto shape = gemm_shape(call, memory, bytes);
  if (!shape) return std::unexpected(shape.error());
  const auto [rows, inner, columns] = *shape;
  // Each dimension must be positive and at most SRAM_LIMIT, and the buffer must hold a × b
  // elements.
  const auto fits = [bytes](std::size_t a, std::size_t b, const Buffer& buffer) {
    return a > 0 && b > 0 && a <= SRAM_LIMIT && b <= SRAM_LIMIT && buffer.holds(std::uint64_t{a} * b * bytes);
  };
  if (!fits(rows, inner, call.inputs[0]) || !fits(inner, columns, call.inputs[1]) ||
      !fits(rows, columns, call.output))
    return memory.fault("has a shape its buffers do not hold");
  const BlockFormat format{type, BlockOrder::Rows};
  // Input 0 holds panel order. Decoding ignores order, so the values are read flat and reordered
  // to rows below.
  const auto left_panels = read_values(memory, 0, 0, rows * inner, format);
  if (!left_panels) return std::unexpected(left_panels.error());
  const auto right_values = read_values(memory, 1, 0, inner * columns, format);
  if (!right_values) return std::unexpected(right_values.error());
  const std::vector<float> left =
      reorder(*left_panels, type, rows, inner, BlockOrder::Panels, BlockOrder::Rows);
  const std::vector<float>& right = *right_values;
  // Starts at zero because multiply_block adds into its output.
  std::vector<float> product(rows * columns, 0.0f);
  multiply_block(left.data(), right.data(), product.data(), rows, inner, columns);
  const auto output_size = static_cast<std::uint32_t>(rows * columns * bytes);
  // When accumulating, the earlier output is decoded and added after the product, and the sum is
  // encoded once. The init variants overwrite whatever the output held.
  if (!initialize) {
    const auto before = memory.read_output(0, output_size);
    if (!before) return std::unexpected(before.error());
    const std::vector<float> accumulator = decode_elements(*before, format);
    for (std::size_t i = 0; i < product.size(); ++i) product[i] += accumulator[i];
  }
  return memory.write_output(0, encode_elements(product, format));
}

Result<void> expand_f8(const KernelCall& call, KernelMemory& memory) {
  if (call.arguments.size() != 2 || call.arguments[1] > 0xff)
    return memory.fault("needs arguments [count, scale byte]");
  const std::uint32_t count = call.arguments[0];
  // The scale byte is read as a signed two's-complement value, so 0xfe means scale −2.
  const auto scale = static_cast<std::int8_t>(static_cast<std::uint8_t>(call.arguments[1]));
  // Each F8 byte decodes to its value × 2^scale and is written out as FP16 in row order.
  const auto values = read_values(memory, 0, 0, count, {ElementType::F8, BlockOrder::Rows, scale});
  if (!values) return std::unexpected(values.error());
  return memory.write_output(0, encode_elements(*values, {ElementType::F16, BlockOrder::Rows}));
}

Result<void> copy_u64(const KernelCall& call, KernelMemory& memory) {
  const auto units = worker_split_count(call, memory);
  if (!units) return std::unexpected(units.error());
  // The count is in 8-byte units, and the bytes go unchanged from input 0 to the output.
  const std::uint64_t size = std::uint64_t{*units} * 8;
  if (size > SRAM_LIMIT) return memory.fault("has a shape its buffers do not hold");
  const auto bytes = memory.read_input(0, 0, static_cast<std::uint32_t>(size));
  if (!bytes) return std::unexpected(bytes.error());
  return memory.write_output(0, *bytes);
}

// `apply` to every element of a row-order block of `rows` rows, written as a panel-order block of the
// same shape.
Result<void> to_panels(const KernelCall& call, KernelMemory& memory, ElementType type,
                       float (*apply)(float)) {
  const auto rows = worker_split_count(call, memory);
  if (!rows) return std::unexpected(rows.error());
  const std::uint32_t bytes = element_bytes(type);
  if (*rows == 0) return memory.fault("has no rows");
  // Without a kept shape, columns = output bytes / (rows × element size): 4 FP16 rows with a
  // 256-byte output give 32 columns.
  const std::size_t columns =
      call.shape.size() == 2 ? call.shape[1] : call.output.size / (std::uint64_t{*rows} * bytes);
  // Input 0 must hold the whole rows × columns block.
  if (call.inputs.empty() || columns == 0 || columns > SRAM_LIMIT ||
      std::uint64_t{*rows} * columns * bytes > call.inputs[0].size)
    return memory.fault("has a shape its buffers do not hold");
  auto values = read_values(memory, 0, 0, *rows * columns, {type, BlockOrder::Rows});
  if (!values) return std::unexpected(values.error());
  // apply acts on each element alone, so running it before the reorder gives the same result.
  std::ranges::transform(*values, values->begin(), apply);
  return memory.write_output(
      0, encode_elements(reorder(*values, type, *rows, columns, BlockOrder::Rows, BlockOrder::Panels),
                         {type, BlockOrder::Panels}));
}

// Rows and columns of an element-wise kernel over `rows` rows of FP16: the columns from the shape when the
// planner kept it, else from the output's size.
Result<std::size_t> fp16_columns(const KernelCall& call, const KernelMemory& memory, std::uint32_t rows) {
  if (rows == 0) return memory.fault("has no rows");
  const std::size_t columns =
      call.shape.size() == 2 ? call.shape[1] : call.output.size / (std::uint64_t{rows} * 2);
  // Here the output bounds the shape; the input reads are bounded by KernelMemory.
  if (columns == 0 || columns > SRAM_LIMIT || std::uint64_t{rows} * columns * 2 > call.output.size)
    return memory.fault("has a shape its buffers do not hold");
  return columns;
}

// Row-order and panel-order FP16 formats shared by the row-wise kernels.
constexpr BlockFormat F16_ROWS{ElementType::F16, BlockOrder::Rows};
constexpr BlockFormat F16_PANELS{ElementType::F16, BlockOrder::Panels};

// Adds the bias row (input 1) to every row of the row-order C16 block, in place.
Result<void> add_bias_f16_c16(const KernelCall& call, KernelMemory& memory) {
  const auto rows = worker_split_count(call, memory);
  if (!rows) return std::unexpected(rows.error());
  const auto columns = fp16_columns(call, memory, *rows);
  if (!columns) return std::unexpected(columns.error());
  auto values = read_values(memory, 0, 0, *rows * *columns, F16_ROWS);
  if (!values) return std::unexpected(values.error());
  const auto bias = read_values(memory, 1, 0, *columns, F16_ROWS);
  if (!bias) return std::unexpected(bias.error());
  // i % columns is the column of element i in row order, so bias element c is added to column c of
  // every row.
  for (std::size_t i = 0; i < values->size(); ++i) (*values)[i] += (*bias)[i % *columns];
  return memory.write_output(0, encode_elements(*values, F16_ROWS));
}

// Adds input 1 into input 0 (the output), element by element; arguments count pairs of FP16 values.
Result<void> add_f16(const KernelCall& call, KernelMemory& memory) {
  const auto units = worker_split_count(call, memory);
  if (!units) return std::unexpected(units.error());
  // Each unit is two FP16 values: a count of 10 adds 20 values, 40 bytes.
  const std::uint64_t count = std::uint64_t{*units} * 2;
  // count * 2 is the byte count of each operand.
  if (count * 2 > SRAM_LIMIT) return memory.fault("has a shape its buffers do not hold");
  auto values = read_values(memory, 0, 0, count, F16_ROWS);
  if (!values) return std::unexpected(values.error());
  const auto addend = read_values(memory, 1, 0, count, F16_ROWS);
  if (!addend) return std::unexpected(addend.error());
  std::ranges::transform(*values, *addend, values->begin(), std::plus<>());
  return memory.write_output(0, encode_elements(*values, F16_ROWS));
}

// Sums the C16 partial products (inputs 1 ..) in FP32 in input order, adds the bias row (input 0), applies
// `activation` and writes the rows as an A16 block.
Result<void> reduce_bias_f16_c16_to_a16(const KernelCall& call, KernelMemory& memory,
                                        float (*activation)(float)) {
  const auto rows = worker_split_count(call, memory);
  if (!rows) return std::unexpected(rows.error());
  const auto columns = fp16_columns(call, memory, *rows);
  if (!columns) return std::unexpected(columns.error());
  if (call.inputs.size() < 2) return memory.fault("needs a bias and at least one partial product");
  const auto bias = read_values(memory, 0, 0, *columns, F16_ROWS);
  if (!bias) return std::unexpected(bias.error());
  // Partials decode exactly into float. The sums, the bias and the activation are computed in
  // FP32, and the result is rounded to FP16 only at the end.
  std::vector<float> sums(*rows * *columns, 0.0f);
  // Adding in the fixed order 1, 2, … makes the float sums reproducible.
  for (std::size_t input = 1; input < call.inputs.size(); ++input) {
    const auto partial = read_values(memory, input, 0, sums.size(), F16_ROWS);
    if (!partial) return std::unexpected(partial.error());
    std::ranges::transform(sums, *partial, sums.begin(), std::plus<>());
  }
  // The bias is added before the activation is applied.
  for (std::size_t i = 0; i < sums.size(); ++i) sums[i] = activation(sums[i] + (*bias)[i % *columns]);
  return memory.write_output(0, encode_elements(reorder(sums, ElementType::F16, *rows, *columns,
                                                        BlockOrder::Rows, BlockOrder::Panels),
                                                F16_PANELS));
}

// Normalises every row of an A16 row shard (input 0) and applies the affine rows: input 1 holds row 0
// (the scale) and, directly behind it, row 1 (the shift). Arguments [rows, columns, epsilon × 2^30].
// Statistics are taken in FP32 as the encoder reference does; the output is an A16 row shard.
Result<void> layer_norm_affine_f16(const KernelCall& call, KernelMemory& memory) {
  // Rows and columns must both be non-zero.
  if (call.arguments.size() != 3 || call.arguments[0] == 0 || call.arguments[1] == 0)
    return memory.fault("needs arguments [rows, columns, epsilon]");
  const std::size_t rows = call.arguments[0];
  const std::size_t columns = call.arguments[1];
  // Only the output size is checked here; the reads of inputs 0 and 1 are bounded by KernelMemory.
  if (std::uint64_t{rows} * columns * 2 > call.output.size || call.inputs.size() != 2)
    return memory.fault("has a shape its buffers do not hold");
  const auto panels = read_values(memory, 0, 0, rows * columns, F16_PANELS);
  if (!panels) return std::unexpected(panels.error());
  // Reads 2 × columns values: the scale row, then the shift row.
  const auto affine = read_values(memory, 1, 0, 2 * columns, F16_ROWS);
  if (!affine) return std::unexpected(affine.error());
  // Epsilon is fixed point with 30 fraction bits, so an argument of 1024 gives 2^-20.
  const float epsilon = static_cast<float>(std::ldexp(static_cast<double>(call.arguments[2]), -30));
  auto normalised = compiler::layer_norm(
      reorder(*panels, ElementType::F16, rows, columns, BlockOrder::Panels, BlockOrder::Rows), rows, columns,
      epsilon);
  // A row that compiler::layer_norm cannot normalise becomes a kernel fault.
  if (!normalised) return memory.fault("cannot normalise a row");
  for (std::size_t i = 0; i < normalised->size(); ++i)
    (*normalised)[i] = (*normalised)[i] * (*affine)[i % columns] + (*affine)[columns + i % columns];
  return memory.write_output(0, encode_elements(reorder(*normalised, ElementType::F16, rows, columns,
                                                        BlockOrder::Rows, BlockOrder::Panels),
                                                F16_PANELS));
}

}  // namespace

void add_gemm_kernels(KernelTable& table) {
  // Two precisions × init or accumulate × large or small rows register 8 names, such as
  // gemm_f16_accumulate_small_rows; both row variants run the same kernel.
  for (const auto& [precision, type] :
       {std::pair{"f16", ElementType::F16}, std::pair{"f32", ElementType::F32}})
    for (const bool initialize : {true, false})
      for (const char* rows : {"large", "small"})
        table.add(
            std::string("gemm_") + precision + (initialize ? "_init_" : "_accumulate_") + rows + "_rows",
            [type, initialize](const KernelCall& call, KernelMemory& memory) {
              // type and initialize are captured by value, so each name keeps its own pair after
              // the loops move on.
              return gemm(call, memory, type, initialize);
            });
  table.add("expand_f8_f143_to_f16", expand_f8);
  table.add("copy_u64", copy_u64);
}

void add_mlp_kernels(KernelTable& table) {
  table.add("gelu_f16_c16_to_a16", [](const KernelCall& call, KernelMemory& memory) {
    return to_panels(call, memory, ElementType::F16, compiler::gelu);
  });
  table.add("gelu_erf_f16_c16_to_a16", [](const KernelCall& call, KernelMemory& memory) {
    return to_panels(call, memory, ElementType::F16, compiler::gelu_erf);
  });
  table.add("gelu_c16_to_a8", [](const KernelCall& call, KernelMemory& memory) {
    // Runs to_panels with FP32 elements, unlike the two FP16 entries above.
    return to_panels(call, memory, ElementType::F32, compiler::gelu);
  });
}

void add_rowwise_kernels(KernelTable& table) {
  table.add("add_bias_f16_c16", add_bias_f16_c16);
  table.add("add_f16", add_f16);
  table.add("layer_norm_affine_f16", layer_norm_affine_f16, KernelInputs{.pair_behind = 1});
  // The reduction kernels differ only in the activation applied after the bias; the plain one
  // passes its value through.
  const std::pair<std::string_view, float (*)(float)> reductions[] = {
      {compiler::REDUCE_BIAS_KERNEL, [](float value) { return value; }},
      {compiler::REDUCE_BIAS_GELU_KERNEL, compiler::gelu},
      {compiler::REDUCE_BIAS_GELU_ERF_KERNEL, compiler::gelu_erf}};
  for (const auto& [name, activation] : reductions)
    table.add(std::string(name), [activation](const KernelCall& call, KernelMemory& memory) {
      return reduce_bias_f16_c16_to_a16(call, memory, activation);
    });
  table.add("convert_f16_c16_to_a16", [](const KernelCall& call, KernelMemory& memory) {
    // With the identity function, the only effect left is the change from row to panel order.
    return to_panels(call, memory, ElementType::F16, [](float value) { return value; });
  });
}

// The groups are added in this order to one table.
KernelTable standard_kernels() {
  KernelTable table;
  add_gemm_kernels(table);
  add_mlp_kernels(table);
  add_rowwise_kernels(table);
  add_attention_kernels(table);
  return table;
}

}  // namespace yoru::model
