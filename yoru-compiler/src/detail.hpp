#pragma once

#include <iomanip>
#include <map>
#include <ostream>
#include <ranges>
#include <string>

namespace yoru::compiler::detail {

/// Builds a visitor for std::visit out of one lambda per alternative.
template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

/// Writes `items` as a bracketed, comma-and-space separated list: "[32, 64]".
template <std::ranges::input_range Items>
std::ostream& write_list(std::ostream& out, const Items& items) {
  out << '[';
  const char* separator = "";
  for (const auto& item : items) {
    out << separator << item;
    separator = ", ";
  }
  return out << ']';
}

/// Writes command metadata in key order: {"label": "x", "wave": "0"}.
inline std::ostream& write_metadata(std::ostream& out, const std::map<std::string, std::string>& metadata) {
  out << '{';
  const char* separator = "";
  for (const auto& [key, value] : metadata) {
    out << separator << std::quoted(key) << ": " << std::quoted(value);
    separator = ", ";
  }
  return out << '}';
}

}  // namespace yoru::compiler::detail
