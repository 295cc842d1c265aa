/*
 * Gives element types their byte widths and display names, and converts block orders to and from
 * the lowercase names that block_order_named searches; the stream operators print both enums with
 * a capitalised name.
 */
#include "yoru/compiler/elements.hpp"

namespace yoru::compiler {

std::uint32_t element_bytes(ElementType type) {
  switch (type) {
    case ElementType::F32:
      return 4;
    case ElementType::F16:
      return 2;
    case ElementType::F8:
      return 1;
  }
  // A value outside the three listed cases falls out of the switch and is given a width of 0
  // bytes.
  return 0;
}

std::string_view block_order_name(BlockOrder order) {
  return order == BlockOrder::Rows ? "rows" : "panels";
}

std::optional<BlockOrder> block_order_named(std::string_view name) {
  for (const BlockOrder order : {BlockOrder::Rows, BlockOrder::Panels})
    if (block_order_name(order) == name) return order;
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, ElementType type) {
  switch (type) {
    case ElementType::F32:
      return out << "F32";
    case ElementType::F16:
      return out << "F16";
    case ElementType::F8:
      return out << "F8";
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, BlockOrder order) {
  return out << (order == BlockOrder::Rows ? "Rows" : "Panels");
}

}  // namespace yoru::compiler
