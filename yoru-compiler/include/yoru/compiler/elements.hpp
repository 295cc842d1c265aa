#pragma once

// How the numbers of a block or row shard are stored: the one element type and block order that the
// device model, the application package and their users share.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

namespace yoru::compiler {

/// How one element is stored: IEEE binary32, IEEE binary16, or the 8-bit "f143" weight format.
enum class ElementType { F32, F16, F8 };

/// Bytes of one element of `type`.
std::uint32_t element_bytes(ElementType type);

/// How the elements of a block follow each other: row after row, or in panels 32 bytes wide (the
/// kernel library's names for them are "rows" and "panels").
enum class BlockOrder { Rows, Panels };

/// "rows" or "panels".
std::string_view block_order_name(BlockOrder order);
/// The order named `name` ("rows" or "panels"); nothing for any other name.
std::optional<BlockOrder> block_order_named(std::string_view name);

std::ostream& operator<<(std::ostream& out, ElementType type);
std::ostream& operator<<(std::ostream& out, BlockOrder order);

}  // namespace yoru::compiler
