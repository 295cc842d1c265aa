#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <variant>

#include "yoru/exchange/error.hpp"

namespace yoru::compiler {

/// Why compiling, planning or lowering failed.
struct CompileError {
  /// Unsupported shapes, invalid configurations or options, missing blocks, id or phase overflows.
  struct Graph {
    std::string message;
    bool operator==(const Graph&) const = default;
  };
  /// Space and address problems in tile SRAM.
  struct Memory {
    std::string message;
    bool operator==(const Memory&) const = default;
  };
  /// A fabric-encoding failure, carried unchanged.
  struct Exchange {
    exchange::ExchangeError error;
    bool operator==(const Exchange&) const = default;
  };

  std::variant<Graph, Memory, Exchange> value;

  CompileError(Graph graph) : value(std::move(graph)) {}
  CompileError(Memory memory) : value(std::move(memory)) {}
  CompileError(Exchange exchange) : value(std::move(exchange)) {}
  /// Lets lowering code propagate fabric-encoding failures unchanged.
  CompileError(exchange::ExchangeError error) : value(Exchange{std::move(error)}) {}

  static CompileError graph(std::string message) { return Graph{std::move(message)}; }
  static CompileError memory(std::string message) { return Memory{std::move(message)}; }

  /// The display text, for example "SRAM allocation failed: address overflow".
  std::string to_string() const;

  bool operator==(const CompileError&) const = default;
};

/// Debug form: the alternative's name and its payload, for example `Graph("graph has no outputs")`.
std::ostream& operator<<(std::ostream& out, const CompileError& error);

/// Either the product of a compilation step or why it failed.
template <typename T>
using Result = std::expected<T, CompileError>;

}  // namespace yoru::compiler
