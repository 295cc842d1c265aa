#pragma once

// Between compilations and application packages: what a compilation binds and the weights it carries, the
// package built from it, and the view of a package that the summary and the report draw from.

#include <cstdint>
#include <map>
#include <string>
#include <vector>
#include <yoru/package/package.hpp>

#include "compilation.hpp"

namespace yoru::tool {

/// Deterministic host buffers for every weight binding: element i of the binding with index b holds
/// ((i × 37 + b) mod 17 − 8) / 16, stored as IEEE binary32, binary16 or FP8 E4M3 (all these values are
/// exact in each).
std::map<std::string, std::vector<std::uint8_t>> deterministic_weights(
    const std::vector<package::Binding>& bindings);

/// The package of `compilation`, its weights from `deterministic_weights`.
package::Result<package::Package> package_of(const Compilation& compilation);

/// What a package still tells of its compilation, as a compilation the report can draw: the phases and
/// kernel commands from the tile programs, the bound blocks as home storage live for the whole program, and
/// every exchange epoch's tile programs with the profile's cycles. Exchange groups are not packaged, so the
/// epochs have none.
Compilation compilation_of(const package::Package& package, std::string title);

}  // namespace yoru::tool
