#pragma once

// Running an application package on the device model with deterministic operands.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>
#include <yoru/model.hpp>
#include <yoru/package/package.hpp>

#include "compilation.hpp"

namespace yoru::tool {

/// What one output binding held after the run: its values summed in order in 32-bit floats, and an FNV-1a
/// hash of their bits, so runs can be compared bit for bit.
struct OutputChecksum {
  std::string name;
  std::size_t values = 0;
  float sum = 0;
  std::uint32_t fingerprint = 0;
};

/// What a run on the model gave.
struct RunOutcome {
  model::RunReport report;
  /// One per output binding, in binding order.
  std::vector<OutputChecksum> outputs;
  /// What the output was held against ("the host product"), when the package is of a kind with a host
  /// reference.
  std::optional<std::string_view> reference;
  /// Largest absolute difference from the reference over its largest magnitude.
  double relative_error = 0;
};

/// Loads the package's SRAM images on a fresh board, writes every input binding's `deterministic_operand`
/// in the binding's element type and order (row shards as A16), runs the programs on
/// `package::schedule_of(package)`, reads every output binding back and, where the package's kind has a host
/// reference, compares against it (inputs as written, weights as loaded). Fails on a package the run cannot
/// drive: no output, host calls in the middle of the program, an element order the model does not know,
/// operands too large for the host, or any fault of the model.
Outcome<RunOutcome> run_package(const package::Package& package, const Progress& progress);

void print_run(std::ostream& out, const RunOutcome& outcome);

}  // namespace yoru::tool
