#pragma once

// Helpers the host kernels share: reading an input as values and rearranging a block between its orders.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "yoru/model/formats.hpp"
#include "yoru/model/kernels.hpp"

namespace yoru::model::detail {

/// `count` elements of `format` from byte `offset` of input `input`; fails outside the input or SRAM.
inline Result<std::vector<float>> read_values(const KernelMemory& memory, std::size_t input,
                                              std::uint64_t offset, std::uint64_t count, BlockFormat format) {
  const std::uint64_t bytes = count * element_bytes(format.element);
  if (offset + bytes > SRAM_LIMIT) return memory.fault("reads outside SRAM");
  const auto read =
      memory.read_input(input, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(bytes));
  if (!read) return std::unexpected(read.error());
  return decode_elements(*read, format);
}

/// The values of a `rows` × `columns` block of `type` held in order `from`, laid out in order `to`.
/// Precondition: values.size() == rows × columns.
inline std::vector<float> reorder(std::span<const float> values, ElementType type, std::size_t rows,
                                  std::size_t columns, BlockOrder from, BlockOrder to) {
  if (from == to) return {values.begin(), values.end()};
  // Panel by panel, each row's run of panel columns moves as one piece.
  std::vector<float> result(values.size());
  const std::size_t width = panel_columns(type);
  for (std::size_t start = 0; start < columns; start += width) {
    const std::size_t panel = std::min(width, columns - start);
    for (std::size_t r = 0; r < rows; ++r) {
      const std::size_t in_rows = r * columns + start;
      const std::size_t in_panels = rows * start + r * panel;
      if (from == BlockOrder::Rows)
        std::copy_n(values.begin() + in_rows, panel, result.begin() + in_panels);
      else
        std::copy_n(values.begin() + in_panels, panel, result.begin() + in_rows);
    }
  }
  return result;
}

}  // namespace yoru::model::detail
