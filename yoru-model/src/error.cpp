/*
 * Formats a ModelError's variant in two ways, each using std::visit with one lambda per
 * alternative. to_string gives a readable line, such as "tile 3, phase 1, cycle 40, word 7: text"
 * for a fabric fault. operator<< prints a struct-like form with field names and quoted text.
 */
#include "yoru/model/error.hpp"

#include <sstream>

namespace yoru::model {

namespace {

// Merges the lambdas into one callable with every operator(), so std::visit picks the lambda
// matching the held alternative.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

std::string ModelError::to_string() const {
  std::ostringstream out;
  std::visit(Overloaded{[&](const Fabric& fault) {
                          out << "tile " << fault.tile << ", phase " << fault.phase << ", cycle "
                              << fault.cycle << ", word " << fault.word << ": " << fault.text;
                        },
                        [&](const Kernel& fault) {
                          // Kernel faults name the operation in place of a cycle and word.
                          out << "tile " << fault.tile << ", phase " << fault.phase << ", " << fault.operation
                              << ": " << fault.text;
                        },
                        [&](const Program& fault) { out << fault.text; }},
             value);
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const ModelError& error) {
  std::visit(
      Overloaded{[&](const ModelError::Fabric& fault) {
                   out << "Fabric { tile: " << fault.tile << ", phase: " << fault.phase
                       << ", cycle: " << fault.cycle << ", word: " << fault.word << ", text: \"" << fault.text
                       << "\" }";
                 },
                 [&](const ModelError::Kernel& fault) {
                   out << "Kernel { tile: " << fault.tile << ", phase: " << fault.phase << ", operation: \""
                       << fault.operation << "\", text: \"" << fault.text << "\" }";
                 },
                 [&](const ModelError::Program& fault) { out << "Program(\"" << fault.text << "\")"; }},
      error.value);
  return out;
}

}  // namespace yoru::model
