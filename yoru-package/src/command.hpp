#pragma once

// Everything that reads or builds the fields of a lowered step lives behind these functions, so that a
// change to the lowering's records touches one file.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "detail.hpp"
#include "yoru/compiler/lowering.hpp"
#include "yoru/package/package.capnp.h"
#include "yoru/package/package.hpp"

namespace yoru::package::detail {

/// The text's bytes, embedded NULs included.
inline std::string text(capnp::Text::Reader in) {
  return std::string(in.cStr(), in.size());
}

/// The text's bytes in place, embedded NULs included; valid while the message is.
inline std::string_view text_view(capnp::Text::Reader in) {
  return {in.cStr(), in.size()};
}

/// `text` for the wire, every byte of it: a plain string converts through its C string and would stop at
/// the first NUL.
inline capnp::Text::Reader wire_text(const std::string& text) {
  return capnp::Text::Reader(text.data(), text.size());
}

/// The phase `step` belongs to, after checking that it holds what it points to: a row of words, or a
/// command with one SRAM address per input and every address inside tile SRAM.
Result<std::size_t> validated_step_phase(const compiler::LoweredTileStep& step);

/// A deep copy of `program` whose compute steps view copies of their commands appended to `commands`;
/// exchange rows stay shared.
compiler::LoweredTileProgram copy_program(const compiler::LoweredTileProgram& program,
                                          std::deque<compiler::KernelCommand>& commands);

/// The kernel variant `command` runs.
const compiler::SpecializationKey& kernel_key(const compiler::LoweredComputeCommand& command);

void encode_kernel_key(const compiler::SpecializationKey& key, wire::KernelKey::Builder out);
compiler::SpecializationKey decode_kernel_key(wire::KernelKey::Reader in);

/// Writes `command` with its kernel variant given as index `kernel` into the package's kernel table; its
/// metadata goes apart, through `encode_metadata`.
void encode_command(const compiler::LoweredComputeCommand& command, std::uint32_t kernel,
                    wire::ComputeCommand::Builder out);
void encode_metadata(const compiler::LoweredComputeCommand& command, wire::CommandMetadata::Builder out);
/// Reads a command of `tile` whose kernel index must name one of `kernels`, with `metadata` (none when
/// the reader leaves it packed), into `commands`, and returns the lowered command viewing it; the copied
/// key is charged to `budget`.
Result<compiler::LoweredComputeCommand> decode_command(
    wire::ComputeCommand::Reader in, capnp::List<wire::MetadataEntry>::Reader metadata,
    const std::vector<compiler::SpecializationKey>& kernels, Budget& budget, std::uint16_t tile,
    std::deque<compiler::KernelCommand>& commands);

}  // namespace yoru::package::detail
