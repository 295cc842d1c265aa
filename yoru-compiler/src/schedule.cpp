#include "yoru/compiler/schedule.hpp"

#include <iomanip>

#include "detail.hpp"

namespace yoru::compiler {

std::ostream& operator<<(std::ostream& out, Sharding sharding) {
  static constexpr const char* names[] = {"Replicated", "Rows", "Columns", "Heads"};
  return out << names[static_cast<std::size_t>(sharding)];
}

std::ostream& operator<<(std::ostream& out, const Layout& layout) {
  out << "Layout { tensor: " << layout.tensor << ", tiles: ";
  return detail::write_list(out, layout.tiles)
         << ", sharding: " << layout.sharding << ", alignment: " << layout.alignment << " }";
}

std::ostream& operator<<(std::ostream& out, const Transfer& t) {
  return out << "Transfer { source_tile: " << t.source_tile << ", destination_tile: " << t.destination_tile
             << ", tensor: " << t.tensor << ", bytes: " << t.bytes << " }";
}

std::ostream& operator<<(std::ostream& out, const SpecializationKey& key) {
  out << "SpecializationKey { operation: " << std::quoted(key.operation) << ", shape: ";
  return detail::write_list(out, key.shape)
         << ", worker_count: " << unsigned{key.worker_count} << ", role: " << std::quoted(key.role)
         << ", alignment: " << key.alignment << " }";
}

std::ostream& operator<<(std::ostream& out, const KernelCommand& command) {
  out << "KernelCommand { tile: " << command.tile << ", output: " << command.output << ", inputs: ";
  detail::write_list(out, command.inputs) << ", arguments: ";
  detail::write_list(out, command.arguments)
      << ", specialization: " << command.specialization << ", metadata: ";
  return detail::write_metadata(out, command.metadata) << " }";
}

std::ostream& operator<<(std::ostream& out, const Phase& phase) {
  std::visit(detail::Overloaded{
                 [&](const Phase::Exchange& p) {
                   detail::write_list(out << "Exchange { transfers: ", p.transfers) << " }";
                 },
                 [&](const Phase::Compute& p) {
                   detail::write_list(out << "Compute { op: " << p.op << ", commands: ", p.commands) << " }";
                 },
             },
             phase.value);
  return out;
}

std::ostream& operator<<(std::ostream& out, const Schedule& schedule) {
  out << "Schedule { layouts: ";
  detail::write_list(out, schedule.layouts) << ", phases: ";
  detail::write_list(out, schedule.phases) << ", allocations: ";
  detail::write_list(out, schedule.allocations) << ", tile_count: " << schedule.tile_count << ", peak_sram: ";
  return detail::write_map(out, schedule.peak_sram) << " }";
}

std::ostream& operator<<(std::ostream& out, const CompilerOptions& options) {
  out << "CompilerOptions { tile_count: " << options.tile_count
      << ", exchange_base: " << options.exchange_base << ", exchange_limit: " << options.exchange_limit
      << ", data_arenas: ";
  return detail::write_list(out, options.data_arenas) << " }";
}

}  // namespace yoru::compiler
