#pragma once

namespace yoru::compiler::detail {

/// Builds a visitor for std::visit out of one lambda per alternative.
template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace yoru::compiler::detail
