#include "summary.hpp"

#include <algorithm>
#include <set>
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

Summary summarize(const Compilation& compilation) {
  const Schedule& schedule = compilation.schedule;
  Summary summary;
  summary.title = compilation.title;
  summary.phases = schedule.phases.size();
  summary.tile_count = schedule.tile_count;
  summary.allocations = schedule.allocations.size();
  std::set<std::uint16_t> used;
  for (const Allocation& allocation : schedule.allocations) {
    used.insert(allocation.tile);
    summary.highest_address = std::max(summary.highest_address, allocation.address + allocation.size);
  }
  for (const Phase& phase : schedule.phases) {
    if (const auto* compute = std::get_if<Phase::Compute>(&phase.value)) {
      for (const KernelCommand& command : compute->commands) {
        used.insert(command.tile);
        ++summary.kernels[command.specialization.operation];
      }
    } else {
      ++summary.exchange_phases;
    }
  }
  summary.tiles_used = used.size();
  for (const TilePeak& peak : tile_peaks(occupancy(schedule)))
    if (peak.bytes > summary.peak.bytes) summary.peak = peak;
  for (const LoweredExchangePhase& phase : compilation.exchanges) {
    summary.exchange_cycles += phase.cost.estimated_cycles;
    summary.payload_words += phase.cost.payload_words;
    for (const LoweredExchangeEpoch& epoch : phase.epochs) summary.exchange_groups += epoch.groups.size();
  }
  if (!compilation.programs.empty()) summary.program_steps = compilation.programs.front().steps.size();
  return summary;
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
      << "  SRAM         " << s.allocations << " allocations; peak " << s.peak.bytes << " bytes held on tile "
      << s.peak.tile << " at phase " << s.peak.phase << "; highest address " << hex(s.highest_address) << "\n"
      << "  exchange     " << s.exchange_cycles << " cycles, " << s.payload_words << " words in "
      << s.exchange_groups << " groups\n"
      << "  kernels     ";
  for (const auto& [name, count] : s.kernels) out << " " << name << " x" << count;
  out << "\n";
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
      << ", \"tiles_used\": " << s.tiles_used << ", \"allocations\": " << s.allocations
      << ", \"peak_sram\": {\"bytes\": " << s.peak.bytes << ", \"tile\": " << s.peak.tile
      << ", \"phase\": " << s.peak.phase << "}, \"highest_address\": " << s.highest_address
      << ", \"exchange_cycles\": " << s.exchange_cycles << ", \"payload_words\": " << s.payload_words
      << ", \"exchange_groups\": " << s.exchange_groups << ", \"kernels\": {";
  const char* separator = "";
  for (const auto& [name, count] : s.kernels) {
    out << separator << json_string(name) << ": " << count;
    separator = ", ";
  }
  out << "}}\n";
}

}  // namespace yoru::tool
