/*
 * Converts between host floats and the stored element encodings (FP16, an FP8 with a 4-bit
 * exponent, a 3-bit mantissa and a power-of-two scale, and raw FP32), and moves matrices between
 * the host and SRAM. write_blocks cuts each placed block out of a row-order host matrix, reorders
 * it into the block's order, encodes it and writes it to its tile. read_blocks undoes those steps
 * in reverse. Panel order stores a block as consecutive strips of PANEL_BYTES-wide columns, each
 * strip row by row. gemm_formats picks the three formats a GEMM uses, and the row-shard functions
 * reuse the block path with whole-row blocks in A16.
 */
#include "yoru/model/formats.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "detail.hpp"

namespace yoru::model {

namespace {

// Width in bytes of one panel; panel_columns divides it by the element size, so a 2-byte FP16
// element gives panels 16 columns wide.
constexpr std::uint32_t PANEL_BYTES = 32;
// Code with every exponent and mantissa bit set; it decodes to NaN whatever the sign bit.
constexpr std::uint8_t F143_NAN = 0x7f;
// Exponent 15 and mantissa 6 give 1.75 × 2^8 = 448, the largest finite magnitude; larger inputs
// saturate to it rather than to infinity.
constexpr std::uint8_t F143_LARGEST = 0x7e;

// Rounds a non-negative value with few significant bits to an integer, ties to even.
float round_half_even(float value) {
  const float floor = std::floor(value);
  const float fraction = value - floor;
  // Example: 2.5 has the even floor 2 and stays 2, while 3.5 has the odd floor 3 and becomes 4.
  if (fraction > 0.5f || (fraction == 0.5f && std::fmod(floor, 2.0f) != 0.0f)) return floor + 1.0f;
  return floor;
}

// Inlined into the encoding loop, the model's most frequent conversion.
inline std::uint16_t to_f16(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000);
  const std::uint32_t magnitude = bits & 0x7fffffff;
  if (magnitude > 0x7f800000) return sign | 0x7e00;   // NaN stays NaN
  if (magnitude >= 0x477ff000) return sign | 0x7c00;  // 65520 and above round to infinity
  const std::uint32_t exponent = magnitude >> 23;
  // 113 is the binary32 exponent of 2^-14, the smallest binary16 normal.
  if (exponent < 113) {
    // Below the smallest normal: count units of 2^-24.
    if (exponent < 101) return sign;
    const std::uint32_t mantissa = (magnitude & 0x7fffff) | 0x800000;
    // The value is mantissa × 2^(exponent − 150), so the count of 2^-24 units is mantissa >> (126
    // − exponent); for exponent 112 the shift is 14.
    const std::uint32_t shift = 126 - exponent;
    std::uint32_t result = mantissa >> shift;
    const std::uint32_t rest = mantissa & ((1u << shift) - 1);
    const std::uint32_t half = 1u << (shift - 1);
    // Round to nearest on the dropped bits, with ties going to the even result. A carry out of the
    // 10 bits gives 0x400, which is the smallest normal, 2^-14.
    if (rest > half || (rest == half && (result & 1))) ++result;
    return static_cast<std::uint16_t>(sign | result);
  }
  // Adding just under half a unit, plus the kept lowest bit, carries exactly when the dropped 13 bits
  // round up to nearest, ties to even; a carry moves into the exponent.
  const std::uint32_t rounded = magnitude + 0xfff + ((magnitude >> 13) & 1);
  // Shifting leaves the binary32 exponent above 10 mantissa bits, and subtracting 112 << 10
  // rebiases 127 to 15. For 1.0f = 0x3f800000, >> 13 gives 0x1fc00, and subtracting 0x1c000 gives
  // 0x3c00.
  return static_cast<std::uint16_t>(sign | ((rounded >> 13) - (112u << 10)));
}

}  // namespace

// Public form of the conversion that the encoding loop inlines.
std::uint16_t f16_from_float(float value) {
  return to_f16(value);
}

float float_from_f16(std::uint16_t bits) {
  const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000) << 16;
  const std::uint32_t exponent = (bits >> 10) & 0x1f;
  const std::uint32_t mantissa = bits & 0x3ff;
  // Exponent 0 holds zero and subnormals, worth mantissa × 2^-24; negating a zero magnitude yields
  // −0.
  if (exponent == 0) {
    const float magnitude = std::ldexp(static_cast<float>(mantissa), -24);
    return sign ? -magnitude : magnitude;
  }
  // Exponent 31 is infinity for mantissa 0 and NaN otherwise; the mantissa moves into the binary32
  // payload bits.
  if (exponent == 31) return std::bit_cast<float>(sign | 0x7f800000 | (mantissa << 13));
  // Adding 112 rebiases 15 to 127, and the 10 mantissa bits move to the top of binary32's 23.
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

std::uint8_t f143_from_float(float value, std::int8_t scale) {
  if (std::isnan(value)) return F143_NAN;
  const std::uint8_t sign = std::signbit(value) ? 0x80 : 0;
  // The scale is a power of two: the value is divided by 2^scale here and float_from_f143
  // multiplies it back, so with scale 3 the value 24.0 is stored as 3.0.
  const float magnitude = std::ldexp(std::fabs(value), -scale);
  if (magnitude < std::ldexp(1.0f, -6)) {
    // Subnormal range: units of 2^-9; 8 units is the smallest normal, whose code is 8 as well.
    return sign | static_cast<std::uint8_t>(round_half_even(std::ldexp(magnitude, 9)));
  }
  // Infinity also lands here and keeps its sign.
  if (magnitude > 448.0f) return sign | F143_LARGEST;
  int exponent = std::ilogb(magnitude);
  // steps counts eighths of the mantissa above 1. For 3.0 the exponent is 1 and 3.0 / 2 = 1.5,
  // giving 4 steps and the code ((1 + 7) << 3) | 4 = 68.
  float steps = round_half_even((std::ldexp(magnitude, -exponent) - 1.0f) * 8.0f);
  // A mantissa of 1.9375 or more rounds to 8 steps, which is 2.0, so the exponent goes up by one
  // and the mantissa becomes 0.
  if (steps == 8.0f) {
    ++exponent;
    steps = 0.0f;
  }
  const int code = ((exponent + 7) << 3) | static_cast<int>(steps);
  return sign | static_cast<std::uint8_t>(std::min(code, int{F143_LARGEST}));
}

float float_from_f143(std::uint8_t bits, std::int8_t scale) {
  const int exponent = (bits >> 3) & 0xf;
  const int mantissa = bits & 7;
  // Only the low 7 bits are compared, so both signs decode to NaN.
  if ((bits & 0x7f) == F143_NAN) return std::numeric_limits<float>::quiet_NaN();
  // Exponent field 0 holds subnormals in units of 2^-9; other fields decode as (1 + m/8) × 2^(e −
  // 7), with bias 7.
  const float magnitude = exponent == 0
                              ? std::ldexp(static_cast<float>(mantissa), -9)
                              : std::ldexp(1.0f + static_cast<float>(mantissa) / 8.0f, exponent - 7);
  const float scaled = std::ldexp(magnitude, scale);
  return (bits & 0x80) ? -scaled : scaled;
}

std::uint32_t panel_columns(ElementType type) {
  return PANEL_BYTES / element_bytes(type);
}

// Row order is plain row-major. Panel order stores full-width panels one after another, each row
// by row, and the last panel is narrower when columns is not a multiple of the width. Example with
// 16-wide panels, 3 rows and 20 columns: element (1, 18) sits in the panel starting at column 16,
// which is 4 wide, so its index is 3 × 16 + 1 × 4 + 2 = 54.
std::size_t element_index(BlockOrder order, ElementType type, std::size_t rows, std::size_t columns,
                          std::size_t row, std::size_t column) {
  if (order == BlockOrder::Rows) return row * columns + column;
  const std::size_t width = panel_columns(type);
  const std::size_t panel_start = column / width * width;
  const std::size_t panel_width = std::min(width, columns - panel_start);
  return rows * panel_start + row * panel_width + (column - panel_start);
}

// FP32 keeps every operand in FP32. Other types put the left operand in FP16 panels and the output
// in FP16 rows. The right operand is scaled FP8 when the type expands weights and FP16 rows
// otherwise.
GemmFormats gemm_formats(const compiler::GemmDataType& type) {
  if (std::holds_alternative<compiler::GemmDataType::F32>(type.value))
    return {{ElementType::F32, BlockOrder::Panels},
            {ElementType::F32, BlockOrder::Rows},
            {ElementType::F32, BlockOrder::Rows}};
  const BlockFormat right = type.expands_weights()
                                ? BlockFormat{ElementType::F8, BlockOrder::Rows, type.weight_scale()}
                                : BlockFormat{ElementType::F16, BlockOrder::Rows};
  return {{ElementType::F16, BlockOrder::Panels}, right, {ElementType::F16, BlockOrder::Rows}};
}

namespace {

// Every binary16 pattern's value, made once: decoding is the model's most frequent conversion.
const std::array<float, 65536>& f16_values() {
  // Built on first use; a function-local static is initialised once even with concurrent callers,
  // after which each FP16 decode is a single lookup.
  static const std::array<float, 65536> values = [] {
    std::array<float, 65536> table{};
    for (std::size_t bits = 0; bits < table.size(); ++bits)
      table[bits] = float_from_f16(static_cast<std::uint16_t>(bits));
    return table;
  }();
  return values;
}

}  // namespace

std::vector<std::byte> encode_elements(std::span<const float> values, BlockFormat format) {
  // Holds one element of element_bytes per input value; multi-byte elements are stored in the
  // host's byte order.
  std::vector<std::byte> bytes(values.size() * element_bytes(format.element));
  switch (format.element) {
    case ElementType::F16:
      for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint16_t half = to_f16(values[i]);
        std::memcpy(bytes.data() + 2 * i, &half, 2);
      }
      break;
    case ElementType::F32:
      // memcpy needs valid pointers even for zero bytes, and an empty span's data pointer may be
      // null.
      if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
      break;
    case ElementType::F8:
      for (std::size_t i = 0; i < values.size(); ++i)
        bytes[i] = std::byte{f143_from_float(values[i], format.scale)};
      break;
  }
  return bytes;
}

std::vector<float> decode_elements(std::span<const std::byte> bytes, BlockFormat format) {
  const std::size_t size = element_bytes(format.element);
  // Trailing bytes that do not fill a whole element are ignored.
  std::vector<float> values(bytes.size() / size);
  switch (format.element) {
    case ElementType::F16: {
      const std::array<float, 65536>& table = f16_values();
      for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint16_t half = 0;
        std::memcpy(&half, bytes.data() + 2 * i, 2);
        values[i] = table[half];
      }
      break;
    }
    case ElementType::F32:
      if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * 4);
      break;
    case ElementType::F8:
      for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = float_from_f143(std::to_integer<std::uint8_t>(bytes[i]), format.scale);
      break;
  }
  return values;
}

namespace {

// A rows × columns matrix whose element count fits in memory's index range.
Result<void> check_shape(std::size_t rows, std::size_t columns) {
  // Dividing instead of multiplying avoids computing the product that could overflow; zero columns
  // always pass.
  if (columns != 0 && rows > std::numeric_limits<std::size_t>::max() / columns)
    return std::unexpected(ModelError::program("a matrix of " + std::to_string(rows) + " x " +
                                               std::to_string(columns) + " values is too large"));
  return {};
}

Result<void> check_block(const compiler::BlockPlacement& block, std::size_t rows, std::size_t columns,
                         BlockFormat format) {
  // The multiplication is done in 64 bits, so a large block cannot wrap before the SRAM check.
  const std::uint64_t bytes = std::uint64_t{block.rows} * block.columns * element_bytes(format.element);
  // The block must lie inside both its matrix and SRAM before any byte is copied or written.
  if (std::size_t{block.row_start} + block.rows > rows ||
      std::size_t{block.column_start} + block.columns > columns)
    return std::unexpected(ModelError::program("block of tensor " + std::to_string(block.tensor.value) +
                                               " reaches outside its matrix"));
  if (!BoardSram::contains(block.address, bytes))
    return std::unexpected(ModelError::program("block of tensor " + std::to_string(block.tensor.value) +
                                               " reaches outside SRAM"));
  return {};
}

}  // namespace

Result<void> write_blocks(BoardSram& sram, std::span<const compiler::BlockPlacement> blocks,
                          const HostMatrix& matrix, BlockFormat format) {
  if (auto checked = check_shape(matrix.rows, matrix.columns); !checked) return checked;
  // This product cannot wrap once check_shape has passed.
  if (matrix.values.size() != matrix.rows * matrix.columns)
    return std::unexpected(ModelError::program("a matrix of " + std::to_string(matrix.rows) + " x " +
                                               std::to_string(matrix.columns) + " holds " +
                                               std::to_string(matrix.values.size()) + " values"));
  // Blocks are written in order. A failing block returns at once, and the blocks before it stay
  // written.
  for (const compiler::BlockPlacement& block : blocks) {
    if (auto checked = check_block(block, matrix.rows, matrix.columns, format); !checked) return checked;
    std::vector<float> values(std::size_t{block.rows} * block.columns);
    // Copies the block's sub-rectangle out of the row-major host matrix into a compact rows ×
    // columns buffer.
    for (std::size_t r = 0; r < block.rows; ++r)
      std::copy_n(matrix.values.begin() + static_cast<std::ptrdiff_t>((block.row_start + r) * matrix.columns +
                                                                      block.column_start),
                  block.columns, values.begin() + static_cast<std::ptrdiff_t>(r * block.columns));
    // The reordering is done on floats, so the encoder receives the elements in stored order.
    const std::vector<float> ordered =
        detail::reorder(values, format.element, block.rows, block.columns, BlockOrder::Rows, format.order);
    if (auto written = sram.write(block.tile, block.address, encode_elements(ordered, format)); !written)
      return written;
  }
  return {};
}

Result<HostMatrix> read_blocks(const BoardSram& sram, std::span<const compiler::BlockPlacement> blocks,
                               std::size_t rows, std::size_t columns, BlockFormat format) {
  if (auto checked = check_shape(rows, columns); !checked) return std::unexpected(checked.error());
  // Elements that no block covers keep whatever HostMatrix's constructor gives them; where blocks
  // overlap, the later block wins.
  HostMatrix matrix(rows, columns);
  for (const compiler::BlockPlacement& block : blocks) {
    if (auto checked = check_block(block, rows, columns, format); !checked)
      return std::unexpected(checked.error());
    std::vector<std::byte> bytes(std::size_t{block.rows} * block.columns * element_bytes(format.element));
    if (auto read = sram.read(block.tile, block.address, bytes); !read) return std::unexpected(read.error());
    // Decoding ignores order, so the bytes are decoded first and then moved from the block's order
    // back to rows.
    const std::vector<float> values =
        detail::reorder(decode_elements(bytes, format), format.element, block.rows, block.columns,
                        format.order, BlockOrder::Rows);
    for (std::size_t r = 0; r < block.rows; ++r)
      std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(r * block.columns), block.columns,
                  matrix.values.begin() +
                      static_cast<std::ptrdiff_t>((block.row_start + r) * columns + block.column_start));
  }
  return matrix;
}

std::ostream& operator<<(std::ostream& out, const BlockFormat& format) {
  return out << "BlockFormat { element: " << format.element << ", order: " << format.order
             << ", scale: " << int{format.scale} << " }";
}

std::ostream& operator<<(std::ostream& out, const GemmFormats& formats) {
  return out << "GemmFormats { left: " << formats.left << ", right: " << formats.right
             << ", output: " << formats.output << " }";
}

std::ostream& operator<<(std::ostream& out, const HostMatrix& matrix) {
  out << "HostMatrix { rows: " << matrix.rows << ", columns: " << matrix.columns << ", values: [";
  for (std::size_t r = 0; r < matrix.rows; ++r) {
    // Rows are separated by "; " and the values within a row by spaces.
    out << (r ? "; " : "");
    for (std::size_t c = 0; c < matrix.columns; ++c) out << (c ? " " : "") << matrix.at(r, c);
  }
  return out << "] }";
}

namespace {

// A row shard is an A16 block over all of the matrix's columns.
std::vector<compiler::BlockPlacement> shard_blocks(
    std::span<const compiler::rowwise::RowShardPlacement> shards) {
  std::vector<compiler::BlockPlacement> blocks;
  blocks.reserve(shards.size());
  for (const auto& shard : shards)
    blocks.push_back(
        {shard.tensor, shard.tile, shard.address, 0, 0, shard.row_start, shard.rows, 0, shard.columns});
  return blocks;
}

// FP16 elements in panel order with the default scale.
constexpr BlockFormat A16{ElementType::F16, BlockOrder::Panels};

}  // namespace

// Row shards go through the same checks, reordering and encoding as GEMM blocks.
Result<void> write_row_shards(BoardSram& sram, std::span<const compiler::rowwise::RowShardPlacement> shards,
                              const HostMatrix& matrix) {
  return write_blocks(sram, shard_blocks(shards), matrix, A16);
}

Result<HostMatrix> read_row_shards(const BoardSram& sram,
                                   std::span<const compiler::rowwise::RowShardPlacement> shards,
                                   std::size_t rows, std::size_t columns) {
  return read_blocks(sram, shard_blocks(shards), rows, columns, A16);
}

}  // namespace yoru::model
