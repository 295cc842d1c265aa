#pragma once

// Between compilations and application packages: what a compilation binds and the weights it carries, the
// package built from it, and the view of a package that the summary and the report draw from.

#include <cstdint>
#include <map>
#include <string>
#include <vector>
#include <yoru/model.hpp>
#include <yoru/package/package.hpp>

#include "compilation.hpp"

namespace yoru::tool {

/// The operand the tool gives binding `index` of a compilation: `model::deterministic_matrix` of the
/// binding's shape, seeded with index + 1.
model::HostMatrix deterministic_operand(const package::Binding& binding, std::size_t index);

/// The host buffer of every weight binding: its values from the compilation's `weight_values`, else its
/// deterministic operand, block by block in the weight format of the compilation's data type, then row
/// shard by row shard in 16-column panels (none for the generic compiler's layer).
std::map<std::string, std::vector<std::uint8_t>> deterministic_weights(const Compilation& compilation);

/// The package of `compilation`, its weights from `deterministic_weights`.
package::Result<package::Package> package_of(const Compilation& compilation);

/// What a package still tells of its compilation, as a compilation the report can draw: the phases and
/// allocations of `package::schedule_of`, the kernel commands from the tile programs, and every exchange
/// epoch's tile programs with the profile's cycles. Exchange groups are not packaged, so the epochs have
/// none.
Compilation compilation_of(const package::Package& package, std::string title);

}  // namespace yoru::tool
