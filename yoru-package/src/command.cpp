/*
 * Converts lowered tile steps and compute commands between the compiler's in-memory records and
 * the package's Cap'n Proto wire form, and checks steps before they are written. A lowered compute
 * command refers to a KernelCommand it does not hold. Both copy_program and decode_command append
 * that KernelCommand to a deque the caller supplies and hand the new command a reference to the
 * appended element. Appending at the end of a deque leaves earlier elements in place, so those
 * references stay valid for as long as the deque lives. Kernel keys are written once into a table,
 * and each command carries an index into it. A command's metadata travels apart from the command,
 * through encode_metadata.
 */
#include "command.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

namespace yoru::package::detail {

using compiler::KernelCommand;
using compiler::LoweredComputeCommand;
using compiler::LoweredTileProgram;
using compiler::LoweredTileStep;
using compiler::OpId;
using compiler::SpecializationKey;
using compiler::TensorId;

namespace {

/// The values of a wire list, allocated once.
template <typename Value, typename List>
std::vector<Value> vector_of(List list) {
  // Reserving the list's size up front means the vector allocates once however long the wire list
  // is.
  std::vector<Value> values;
  values.reserve(list.size());
  // Brace-initialising wraps each raw wire integer in the target type, such as a TensorId, or
  // keeps it as a plain std::uint32_t.
  for (const auto value : list) values.push_back(Value{value});
  return values;
}

// Returns the command's phase when it has exactly one SRAM address per input, and its output
// address and every input address lie below TILE_SRAM_LIMIT.
Result<std::size_t> validated_command_phase(const LoweredComputeCommand& command) {
  if (command.input_addresses.size() != command.inputs.size())
    return fail("command at phase ", command.phase, " has ", command.input_addresses.size(),
                " input addresses for ", command.inputs.size(), " inputs");
  // Each start address is compared against the limit, so an address of TILE_SRAM_LIMIT - 1 passes
  // and one of TILE_SRAM_LIMIT fails.
  const bool outside = command.output_address >= TILE_SRAM_LIMIT ||
                       std::ranges::any_of(command.input_addresses,
                                           [](std::uint32_t address) { return address >= TILE_SRAM_LIMIT; });
  if (outside) return fail("command at phase ", command.phase, " addresses memory outside tile SRAM");
  return command.phase;
}

}  // namespace

// An exchange step fails when its row is null or holds no words, and a compute step fails when its
// command is null. Any other step gives its phase unchecked.
Result<std::size_t> validated_step_phase(const LoweredTileStep& step) {
  if (const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&step.value)) {
    if (!exchange->row || exchange->row->empty())
      return fail("exchange step at phase ", exchange->phase, " has no words");
    return exchange->phase;
  }
  if (const auto* compute = std::get_if<LoweredTileStep::Compute>(&step.value)) {
    if (!compute->command) return fail("compute step without a command");
    return validated_command_phase(*compute->command);
  }
  // This takes the variant to hold IdleCompute. std::get throws std::bad_variant_access if it
  // holds any other alternative.
  return std::get<LoweredTileStep::IdleCompute>(step.value).phase;
}

// Exchange and idle steps are copied as they are. A compute step whose command is null stays null
// in the copy.
LoweredTileProgram copy_program(const LoweredTileProgram& program, std::deque<KernelCommand>& commands) {
  LoweredTileProgram copy{program.tile, {}};
  copy.steps.reserve(program.steps.size());
  for (const LoweredTileStep& step : program.steps) {
    if (const auto* compute = std::get_if<LoweredTileStep::Compute>(&step.value)) {
      std::unique_ptr<LoweredComputeCommand> command;
      if (const LoweredComputeCommand* source = compute->command.get()) {
        // The tile is taken from the program, not from the source command.
        const KernelCommand& owned =
            commands.emplace_back(KernelCommand{program.tile,
                                                source->output,
                                                {source->inputs.begin(), source->inputs.end()},
                                                {source->arguments.begin(), source->arguments.end()},
                                                source->specialization(),
                                                source->metadata()});
        // The new command refers to the deque's copy rather than to the source's kernel command,
        // so the copy does not depend on how long the source program lives.
        command = std::make_unique<LoweredComputeCommand>(source->op, source->phase, owned,
                                                          source->output_address, source->input_addresses);
      }
      copy.steps.emplace_back(LoweredTileStep::Compute{std::move(command)});
    } else if (const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&step.value)) {
      copy.steps.emplace_back(*exchange);
    } else {
      copy.steps.emplace_back(std::get<LoweredTileStep::IdleCompute>(step.value));
    }
  }
  return copy;
}

const SpecializationKey& kernel_key(const LoweredComputeCommand& command) {
  return command.specialization();
}

// wire_text passes each text with its length, so embedded NULs reach the wire. The shape list is
// allocated at exactly the key's extent count.
void encode_kernel_key(const SpecializationKey& key, wire::KernelKey::Builder out) {
  out.setOperation(wire_text(key.operation));
  auto shape = out.initShape(key.shape.size());
  for (std::size_t i = 0; i < key.shape.size(); ++i) shape.set(i, key.shape[i]);
  out.setWorkerCount(key.worker_count);
  out.setRole(wire_text(key.role));
  out.setAlignment(key.alignment);
}

// Reads the fields encode_kernel_key writes, in the same order.
SpecializationKey decode_kernel_key(wire::KernelKey::Reader in) {
  SpecializationKey key;
  key.operation = text(in.getOperation());
  for (const std::uint64_t extent : in.getShape()) key.shape.push_back(extent);
  key.worker_count = in.getWorkerCount();
  key.role = text(in.getRole());
  key.alignment = in.getAlignment();
  return key;
}

// Ids are written as their raw integer values. `kernel` is not checked here; decode_command
// rejects an index past the kernel table.
void encode_command(const LoweredComputeCommand& command, std::uint32_t kernel,
                    wire::ComputeCommand::Builder out) {
  out.setOp(command.op.value);
  out.setPhase(command.phase);
  out.setOutput(command.output.value);
  auto inputs = out.initInputs(command.inputs.size());
  for (std::size_t i = 0; i < command.inputs.size(); ++i) inputs.set(i, command.inputs[i].value);
  out.setOutputAddress(command.output_address);
  auto addresses = out.initInputAddresses(command.input_addresses.size());
  for (std::size_t i = 0; i < command.input_addresses.size(); ++i)
    addresses.set(i, command.input_addresses[i]);
  auto arguments = out.initArguments(command.arguments.size());
  for (std::size_t i = 0; i < command.arguments.size(); ++i) arguments.set(i, command.arguments[i]);
  out.setKernel(kernel);
}

// Entries are written in the order the command's metadata iterates, and `entry` indexes the list
// that initEntries sized to that count.
void encode_metadata(const LoweredComputeCommand& command, wire::CommandMetadata::Builder out) {
  auto entries = out.initEntries(command.metadata().size());
  std::size_t entry = 0;
  for (const auto& [key, value] : command.metadata()) {
    // Metadata texts are views into one packed block, with no NUL behind them: copy them in.
    std::ranges::copy(key, entries[entry].initKey(static_cast<unsigned>(key.size())).begin());
    std::ranges::copy(value, entries[entry].initValue(static_cast<unsigned>(value.size())).begin());
    ++entry;
  }
}

// Checks the kernel index before anything is charged or built, so an index past the table
// allocates nothing.
Result<LoweredComputeCommand> decode_command(wire::ComputeCommand::Reader in,
                                             capnp::List<wire::MetadataEntry>::Reader metadata,
                                             const std::vector<SpecializationKey>& kernels, Budget& budget,
                                             std::uint16_t tile, std::deque<KernelCommand>& commands) {
  if (in.getKernel() >= kernels.size())
    return fail("command at phase ", in.getPhase(), " names kernel ", in.getKernel(), " of ", kernels.size());
  const SpecializationKey& key = kernels[in.getKernel()];
  // This charges the key's text bytes plus one std::size_t per extent. Where std::size_t is 8
  // bytes, an operation of 6 bytes, a role of 4 and a 2-extent shape charge 6 + 4 + 2 × 8 = 26
  // bytes.
  if (Result<void> charged = budget.charge(
          key.operation.size() + key.role.size() + key.shape.size() * sizeof(std::size_t), "kernel keys");
      !charged)
    return std::unexpected(charged.error());

  // Metadata starts empty and is filled once every entry has been checked.
  KernelCommand command{tile,
                        TensorId{in.getOutput()},
                        vector_of<TensorId>(in.getInputs()),
                        vector_of<std::uint32_t>(in.getArguments()),
                        key,
                        {}};
  // These entries view text inside the message, so they stay valid only while the message does.
  std::vector<std::pair<std::string_view, std::string_view>> entries;
  for (const auto entry : metadata) {
    const std::string_view entry_key = text_view(entry.getKey());
    // Each key must be strictly greater than the one before. This rejects a repeated key as well
    // as keys out of order.
    if (!entries.empty() && entry_key <= entries.back().first)
      return fail("command at phase ", in.getPhase(), " metadata keys are not ascending at \"", entry_key,
                  "\"");
    entries.emplace_back(entry_key, text_view(entry.getValue()));
  }
  command.metadata = entries;
  // The KernelCommand is moved into the deque, and the returned command refers to that deque
  // element.
  return LoweredComputeCommand(OpId{in.getOp()}, in.getPhase(), commands.emplace_back(std::move(command)),
                               in.getOutputAddress(), vector_of<std::uint32_t>(in.getInputAddresses()));
}

}  // namespace yoru::package::detail
