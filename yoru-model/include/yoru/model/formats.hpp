#pragma once

// The element formats and block orders of the kernel library that the device model stands in for. This
// is the one place that says how a block's numbers lie in tile SRAM; the kernels and the host helpers
// below follow it, and nothing else decides it.
//
// Numbers
//  - FP16 is IEEE binary16 (1 sign, 5 exponent, 10 mantissa bits) with subnormals, infinities and NaN.
//    Every conversion to it rounds to nearest, ties to even; values of magnitude 65520 or more become
//    infinity.
//  - FP8 "f143" is 1 sign, 4 exponent (bias 7) and 3 mantissa bits: exponent 0 holds the subnormals
//    m/8 × 2^-6, exponent 15 with mantissa 7 is NaN, there are no infinities, the largest magnitude is 448.
//    A block of FP8 weights carries a signed 8-bit scale s (the GEMM data type's `weight_scale`, handed to
//    "expand_f8_f143_to_f16" as its second argument read as unsigned 8-bit): the byte b stands for
//    f143(b) × 2^s. Encoding divides by 2^s, rounds to nearest with ties to even on the f143 grid and
//    saturates to ±448; NaN encodes as 0x7f. Expansion to FP16 multiplies by 2^s and rounds once.
//  - FP32 is IEEE binary32.
//
// Block orders (a block is `rows` × `columns` of one matrix; elements follow each other without gaps)
//  - Row order: row 0's columns left to right, then row 1's, and so on. Used by right-operand (weight)
//    blocks in FP16, FP32 and FP8, by expanded FP8 weights, and by GEMM accumulators and output blocks
//    (C16 for the 16-bit types, FP32 for F32).
//  - Panel order: the columns are cut into panels 32 bytes wide (16 FP16 or 8 FP32 columns; a last panel
//    may be narrower); panel p holds its columns of every row, in row order, and the panels follow each
//    other. Used by left-operand blocks: A16 (FP16) and A8 (the FP32 form the "gelu_c16_to_a8" kernel
//    writes), and by A16 row shards, whose 16-column panels other planners address directly.
//  - Attention buffers are laid out with the attention kernels that use them.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <vector>

#include "yoru/compiler/elements.hpp"
#include "yoru/compiler/gemm/gemm.hpp"
#include "yoru/compiler/rowwise/row_shard.hpp"
#include "yoru/model/error.hpp"
#include "yoru/model/sram.hpp"

namespace yoru::model {

/// Rounds to the nearest binary16, ties to even.
std::uint16_t f16_from_float(float value);
/// The exact value of a binary16.
float float_from_f16(std::uint16_t bits);
/// Encodes value × 2^-scale as f143 (nearest, ties to even, saturating to ±448; NaN gives 0x7f).
std::uint8_t f143_from_float(float value, std::int8_t scale);
/// The value f143(bits) × 2^scale.
float float_from_f143(std::uint8_t bits, std::int8_t scale);

// One element type and block order serve the model, the package and their users.
using compiler::BlockOrder;
using compiler::element_bytes;
using compiler::ElementType;

/// A block's element type and order; `scale` is the FP8 block scale (0 for the other types).
struct BlockFormat {
  ElementType element = ElementType::F16;
  BlockOrder order = BlockOrder::Rows;
  std::int8_t scale = 0;
  bool operator==(const BlockFormat&) const = default;
};

/// Columns of one panel: 32 bytes of elements.
std::uint32_t panel_columns(ElementType type);

/// Position, in elements, of (row, column) inside a block of `rows` × `columns` stored in `order`.
std::size_t element_index(BlockOrder order, ElementType type, std::size_t rows, std::size_t columns,
                          std::size_t row, std::size_t column);

/// The block formats of one GEMM: left operand in panels, right operand and output in rows.
struct GemmFormats {
  BlockFormat left;
  BlockFormat right;
  BlockFormat output;
  bool operator==(const GemmFormats&) const = default;
};

/// A16, FP16 weights and C16 for F16; A16, FP8 weights with the type's scale and C16 for F16F8Weights;
/// A8, FP32 weights and FP32 output for F32.
GemmFormats gemm_formats(const compiler::GemmDataType& type);

/// A dense row-major matrix on the host.
struct HostMatrix {
  std::size_t rows = 0;
  std::size_t columns = 0;
  std::vector<float> values;

  HostMatrix() = default;
  HostMatrix(std::size_t rows, std::size_t columns) : rows(rows), columns(columns), values(rows * columns) {}

  float& at(std::size_t row, std::size_t column) { return values[row * columns + column]; }
  float at(std::size_t row, std::size_t column) const { return values[row * columns + column]; }
  bool operator==(const HostMatrix&) const = default;
};

std::ostream& operator<<(std::ostream& out, const BlockFormat& format);
std::ostream& operator<<(std::ostream& out, const GemmFormats& formats);
/// The shape and the values, row by row.
std::ostream& operator<<(std::ostream& out, const HostMatrix& matrix);

/// Converts every element of a block to `format` and stores it at the block's home. Fails when a block
/// reaches outside the matrix or its home outside SRAM.
Result<void> write_blocks(BoardSram& sram, std::span<const compiler::BlockPlacement> blocks,
                          const HostMatrix& matrix, BlockFormat format);

/// Reads a `rows` × `columns` matrix back from its blocks (elements no block covers read as 0). Fails
/// like `write_blocks`.
Result<HostMatrix> read_blocks(const BoardSram& sram, std::span<const compiler::BlockPlacement> blocks,
                               std::size_t rows, std::size_t columns, BlockFormat format);

/// Stores every row shard of `matrix` at its home as an A16 block (FP16, 16-column panels), so that the
/// columns from 16 × p start at the shard's address + p × rows × 32. Fails like `write_blocks`.
Result<void> write_row_shards(BoardSram& sram, std::span<const compiler::rowwise::RowShardPlacement> shards,
                              const HostMatrix& matrix);

/// Reads a `rows` × `columns` matrix back from its A16 row shards. Fails like `write_blocks`.
Result<HostMatrix> read_row_shards(const BoardSram& sram,
                                   std::span<const compiler::rowwise::RowShardPlacement> shards,
                                   std::size_t rows, std::size_t columns);

/// Encodes values into `format`'s element type, in the given order.
std::vector<std::byte> encode_elements(std::span<const float> values, BlockFormat format);
/// Decodes bytes of `format`'s element type into values.
std::vector<float> decode_elements(std::span<const std::byte> bytes, BlockFormat format);

}  // namespace yoru::model
