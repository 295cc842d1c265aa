#pragma once

// Running a compilation on the device model with deterministic operands.

#include <cstdint>
#include <optional>
#include <ostream>
#include <yoru/model.hpp>

#include "compilation.hpp"

namespace yoru::tool {

/// What a run on the model gave.
struct RunOutcome {
  model::RunReport report;
  /// Values of the output, summed in order in 32-bit floats, and an FNV-1a hash of their bits, so runs can
  /// be compared bit for bit.
  std::size_t values = 0;
  float sum = 0;
  std::uint32_t fingerprint = 0;
  /// Largest absolute difference from the host reference over its largest magnitude, where there is one
  /// (the GEMM's host product).
  std::optional<double> relative_error;
};

/// Fills every input and weight binding with its `deterministic_operand` in its block format (the weights
/// are those a package carries), runs the lowered programs on a fresh board and reads the output back. Only
/// the planners' compilations carry the data type and blocks this needs.
Outcome<RunOutcome> run_on_model(const Compilation& compilation, const Progress& progress);

void print_run(std::ostream& out, const RunOutcome& outcome);

}  // namespace yoru::tool
