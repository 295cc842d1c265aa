/*
 * Turns a compile error (a graph, memory or exchange failure) into text in two forms: a readable
 * message naming the failed stage, and a debug form naming the alternative.
 */
#include "yoru/compiler/error.hpp"

#include <iomanip>

#include "detail.hpp"

namespace yoru::compiler {

std::string CompileError::to_string() const {
  // The exchange case takes its wording from the nested error's own to_string.
  return std::visit(detail::Overloaded{
                        [](const Graph& e) { return "invalid graph: " + e.message; },
                        [](const Memory& e) { return "SRAM allocation failed: " + e.message; },
                        [](const Exchange& e) { return "exchange lowering failed: " + e.error.to_string(); },
                    },
                    value);
}

std::ostream& operator<<(std::ostream& out, const CompileError& error) {
  // std::quoted wraps each message in quotes and escapes quotes inside it.
  std::visit(detail::Overloaded{
                 [&](const CompileError::Graph& e) { out << "Graph(" << std::quoted(e.message) << ")"; },
                 [&](const CompileError::Memory& e) { out << "Memory(" << std::quoted(e.message) << ")"; },
                 [&](const CompileError::Exchange& e) { out << "Exchange(" << e.error << ")"; },
             },
             error.value);
  return out;
}

}  // namespace yoru::compiler
