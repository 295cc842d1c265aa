#pragma once

// Running an application package on the device model: the package's SRAM images load the weights, the
// host's matrices fill the inputs, the programs run, and the outputs are read back as matrices.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include "yoru/exchange/topology.hpp"
#include "yoru/model/formats.hpp"
#include "yoru/model/run.hpp"
#include "yoru/package/package.hpp"

namespace yoru::runner {

/// Why a package could not be run.
struct RunError {
  std::string message;

  /// The display text, for example "cannot run the package: no value for input left".
  std::string to_string() const;

  bool operator==(const RunError&) const = default;
};

template <typename T>
using Result = std::expected<T, RunError>;

/// Matrices by binding name, each row-major in its binding's shape.
using Matrices = std::map<std::string, model::HostMatrix, std::less<>>;

/// The most elements the host matrices of one run may hold together: 1 GiB of floats.
inline constexpr std::uint64_t HOST_ELEMENTS = std::uint64_t{1} << 28;

struct RunOptions {
  /// Told of each phase as it starts, with the phase count; may be empty.
  model::PhaseObserver on_phase;
  /// The block scale FP8 bindings are read and written with (the package does not carry it).
  std::int8_t f8_scale = 0;
};

/// What a run gave.
struct PackageRun {
  model::RunReport report;
  /// Every output binding's values as the run left them, by name.
  Matrices outputs;
  /// Every input as written (rounded to its element type) and every weight as the package loaded it.
  Matrices operands;
};

/// How `binding`'s blocks hold their elements: its element type and order, with `f8_scale` for F8.
model::BlockFormat block_format(const package::Binding& binding, std::int8_t f8_scale = 0);

/// Checks that the model can run `package` whole: it binds an output, moves data between the host and
/// the device only before the first phase and after the last, and its bindings hold at most
/// `HOST_ELEMENTS` elements together. A caller can check before it makes the inputs.
Result<void> check_runnable(const package::Package& package);

/// Loads `package`'s SRAM images on a fresh board of the VREX topology, writes `inputs[name]` into every
/// input binding in the binding's element type and order (row shards as A16), runs the programs on
/// `package::schedule_of(package)` and reads every output binding back. Fails where `check_runnable`
/// does, on an input missing, of another shape or bound to nothing, and on any fault of the model.
Result<PackageRun> run_package(const package::Package& package, const Matrices& inputs,
                               const RunOptions& options = {});

std::ostream& operator<<(std::ostream& out, const RunError& error);

}  // namespace yoru::runner
