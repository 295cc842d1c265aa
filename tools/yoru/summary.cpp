#include "summary.hpp"

#include <algorithm>
#include <set>
#include <span>
#include <sstream>
#include <variant>

namespace yoru::tool {

using namespace compiler;

Occupancy occupancy(const Schedule& schedule) {
  Occupancy result;
  result.phases = schedule.phases.size();
  result.tiles = schedule.tile_count;
  const std::size_t cells = result.phases * result.tiles;
  result.home.assign(cells, 0);
  result.staging.assign(cells, 0);
  if (cells == 0) return result;
  // Changes at the phase an allocation starts and ends, summed up afterwards; a row of changes has one more
  // entry than phases, for what ends with the program.
  const std::size_t stride = result.phases + 1;
  std::vector<std::int64_t> home(result.tiles * stride, 0);
  std::vector<std::int64_t> staging(result.tiles * stride, 0);
  for (const Allocation& allocation : schedule.allocations) {
    if (std::holds_alternative<AllocationKind::HomeAlias>(allocation.kind.value) ||
        allocation.tile >= result.tiles)
      continue;
    const std::size_t from = std::min(allocation.live_from, result.phases);
    const std::size_t until = std::min(allocation.live_until, result.phases);
    if (from >= until) continue;
    auto& changes = allocation.kind.has_home_address() ? home : staging;
    const std::size_t row = allocation.tile * stride;
    changes[row + from] += allocation.size;
    changes[row + until] -= allocation.size;
  }
  for (std::size_t tile = 0; tile < result.tiles; ++tile) {
    std::int64_t home_held = 0;
    std::int64_t staging_held = 0;
    for (std::size_t phase = 0; phase < result.phases; ++phase) {
      const std::size_t cell = tile * result.phases + phase;
      result.home[cell] = static_cast<std::uint64_t>(home_held += home[tile * stride + phase]);
      result.staging[cell] = static_cast<std::uint64_t>(staging_held += staging[tile * stride + phase]);
    }
  }
  return result;
}

std::vector<TilePeak> tile_peaks(const Occupancy& occupancy) {
  std::vector<TilePeak> peaks;
  for (std::uint16_t tile = 0; tile < occupancy.tiles; ++tile) {
    TilePeak peak{.tile = tile};
    for (std::size_t phase = 0; phase < occupancy.phases; ++phase)
      if (const std::uint64_t held = occupancy.held(tile, phase); held > peak.bytes)
        peak = {tile, held, phase};
    peaks.push_back(peak);
  }
  return peaks;
}

namespace {

// What a package of these parts holds, in brief.
Summary summarize(std::string title, std::uint16_t tile_count, std::size_t phases,
                  std::span<const LoweredTileProgram> programs,
                  std::span<const package::PhaseProfile> execution_profile,
                  const package::MemoryProfile& memory_profile, std::span<const package::Binding> bindings) {
  Summary summary;
  summary.title = std::move(title);
  summary.phases = phases;
  summary.tile_count = tile_count;
  if (!programs.empty()) summary.program_steps = programs.front().steps.size();
  for (const package::PhaseProfile& phase : execution_profile) {
    if (phase.kind != package::PhaseKind::Exchange) continue;
    ++summary.exchange_phases;
    summary.exchange_cycles += phase.estimated_cycles;
    summary.words_moved += phase.words_moved;
  }
  std::set<std::uint16_t> used;
  for (const auto& [tile, bytes] : memory_profile.tile_peak_bytes) {
    if (bytes > 0) used.insert(tile);
    if (bytes > summary.peak_bytes) {
      summary.peak_bytes = bytes;
      summary.peak_tile = tile;
    }
  }
  for (const LoweredTileProgram& program : programs)
    for (const LoweredTileStep& step : program.steps)
      if (const auto* compute = std::get_if<LoweredTileStep::Compute>(&step.value)) {
        used.insert(program.tile);
        ++summary.kernels[compute->command->specialization().operation];
      }
  summary.tiles_used = used.size();
  static constexpr std::string_view roles[] = {"input", "output", "weight"};
  static constexpr std::string_view types[] = {"f32", "f16", "f8"};
  for (const package::Binding& binding : bindings)
    summary.bindings.push_back(
        binding.name + ": " + std::string(roles[static_cast<int>(binding.role)]) + " " +
        std::string(types[static_cast<int>(binding.element_type)]) + " " +
        std::to_string(binding.shape.at(0)) + " x " + std::to_string(binding.shape.at(1)) + ", " +
        (binding.row_shards.empty() ? std::to_string(binding.blocks.size()) + " blocks"
                                    : std::to_string(binding.row_shards.size()) + " row shards"));
  return summary;
}

}  // namespace

Summary summarize(const package::Package& package, std::string title) {
  return summarize(std::move(title), package.tile_count, package.phase_count, package.programs,
                   package.execution_profile, package.memory_profile, package.bindings);
}

package::Result<Summary> summarize(const Compilation& compilation) {
  const auto profile = package::execution_profile(compilation.schedule, compilation.programs);
  if (!profile) return std::unexpected(profile.error());
  return summarize(compilation.title, compilation.schedule.tile_count, compilation.schedule.phases.size(),
                   compilation.programs, *profile, package::memory_profile(compilation.schedule),
                   compilation.bindings);
}

std::string hex(std::uint64_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

void print_text(std::ostream& out, const Summary& s) {
  out << s.title << "\n"
      << "  phases       " << s.phases << " (" << s.exchange_phases << " exchange, "
      << s.phases - s.exchange_phases << " compute); " << s.program_steps << " steps per tile program\n"
      << "  tiles        " << s.tiles_used << " used of " << s.tile_count << "\n"
      << "  peak SRAM    " << s.peak_bytes << " bytes held on tile " << s.peak_tile << "\n"
      << "  exchange     " << s.exchange_cycles << " cycles, " << s.words_moved << " words moved\n"
      << "  kernels     ";
  for (const auto& [name, count] : s.kernels) out << " " << name << " x" << count;
  out << "\n";
  for (const std::string& binding : s.bindings) out << "  binding      " << binding << "\n";
}

namespace {

// Names and titles hold no quotes or control characters, but escape them all the same.
std::string json_string(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      quoted += "\\u00" + std::string{"0123456789abcdef"[c >> 4], "0123456789abcdef"[c & 15]};
      continue;
    }
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

void print_json(std::ostream& out, const Summary& s) {
  out << "{\"title\": " << json_string(s.title) << ", \"phases\": " << s.phases
      << ", \"exchange_phases\": " << s.exchange_phases
      << ", \"compute_phases\": " << s.phases - s.exchange_phases
      << ", \"program_steps\": " << s.program_steps << ", \"tile_count\": " << s.tile_count
      << ", \"tiles_used\": " << s.tiles_used << ", \"peak_sram\": {\"bytes\": " << s.peak_bytes
      << ", \"tile\": " << s.peak_tile << "}, \"exchange_cycles\": " << s.exchange_cycles
      << ", \"words_moved\": " << s.words_moved << ", \"kernels\": {";
  const char* separator = "";
  for (const auto& [name, count] : s.kernels) {
    out << separator << json_string(name) << ": " << count;
    separator = ", ";
  }
  out << "}, \"bindings\": [";
  separator = "";
  for (const std::string& binding : s.bindings) {
    out << separator << json_string(binding);
    separator = ", ";
  }
  out << "]}\n";
}

}  // namespace yoru::tool
