/*
 * Measures a compiled schedule or a package. occupancy turns allocation lifetimes into bytes held
 * per tile and phase, and tile_peaks reduces that to each tile's largest figure. The three public
 * summarize overloads gather the same parts from a package, a package outline or an unpackaged
 * compilation and pass them to one private summarize, which counts exchange phases, used tiles,
 * the peak tile and the binding lines. print_text and print_json then render a Summary, sharing
 * helpers for number formatting, JSON quoting and line wrapping.
 */
#include "summary.hpp"

#include <algorithm>
#include <iomanip>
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
  // With no phases or no tiles the two vectors are empty and nothing is indexed.
  if (cells == 0) return result;
  // Changes at the phase an allocation starts and ends, summed up afterwards; a row of changes has one more
  // entry than phases, for what ends with the program.
  const std::size_t stride = result.phases + 1;
  std::vector<std::int64_t> home(result.tiles * stride, 0);
  std::vector<std::int64_t> staging(result.tiles * stride, 0);
  for (const Allocation& allocation : schedule.allocations) {
    // An alias is skipped so its bytes are counted once, under the storage it names; allocations
    // on tiles beyond the schedule's count are dropped.
    if (std::holds_alternative<AllocationKind::HomeAlias>(allocation.kind.value) ||
        allocation.tile >= result.tiles)
      continue;
    // Clipping to the phase count sends a lifetime that outlives the program to the extra column.
    // Example: phases 5, live_from 2, live_until 10 gives +size at index 2 and -size at index 5,
    // so phases 2 to 4 hold it.
    const std::size_t from = std::min(allocation.live_from, result.phases);
    const std::size_t until = std::min(allocation.live_until, result.phases);
    // An empty or inverted lifetime adds nothing.
    if (from >= until) continue;
    // Kinds with a home address go to home, every other kind to staging.
    auto& changes = allocation.kind.has_home_address() ? home : staging;
    const std::size_t row = allocation.tile * stride;
    changes[row + from] += allocation.size;
    changes[row + until] -= allocation.size;
  }
  // Running sums over each row turn the changes into bytes held; the column at index phases is
  // never read.
  for (std::size_t tile = 0; tile < result.tiles; ++tile) {
    std::int64_t home_held = 0;
    std::int64_t staging_held = 0;
    for (std::size_t phase = 0; phase < result.phases; ++phase) {
      const std::size_t cell = tile * result.phases + phase;
      // Within one allocation the addition sits at a lower index than its subtraction, so the
      // running sum cannot go below zero before the cast.
      result.home[cell] = static_cast<std::uint64_t>(home_held += home[tile * stride + phase]);
      result.staging[cell] = static_cast<std::uint64_t>(staging_held += staging[tile * stride + phase]);
    }
  }
  return result;
}

std::vector<TilePeak> tile_peaks(const Occupancy& occupancy) {
  std::vector<TilePeak> peaks;
  // A tile that never holds bytes keeps bytes 0 at phase 0.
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

// What programs add up to in a summary.
struct ProgramCounts {
  std::size_t steps = 0;
  std::map<std::string, std::size_t> kernels;
  std::set<std::uint16_t> computing_tiles;
};

ProgramCounts counts_of(std::span<const LoweredTileProgram> programs) {
  ProgramCounts counts;
  // Steps come from the first program alone; an empty span leaves 0.
  if (!programs.empty()) counts.steps = programs.front().steps.size();
  for (const LoweredTileProgram& program : programs)
    for (const LoweredTileStep& step : program.steps)
      if (const auto* compute = std::get_if<LoweredTileStep::Compute>(&step.value)) {
        counts.computing_tiles.insert(program.tile);
        ++counts.kernels[compute->command->specialization().operation];
      }
  return counts;
}

// What a package of these parts holds, in brief.
Summary summarize(std::string title, std::uint16_t tile_count, std::size_t phases, ProgramCounts programs,
                  std::span<const package::PhaseProfile> execution_profile,
                  const package::MemoryProfile& memory_profile, std::span<const package::Binding> bindings,
                  compiler::Result<compiler::RunTimeEstimate> estimate,
                  std::optional<std::uint32_t> clock_mhz) {
  Summary summary;
  summary.title = std::move(title);
  summary.clock_mhz = clock_mhz;
  // A failed estimate is kept as its error text so the printers can report why there is none.
  if (estimate)
    summary.estimate = std::move(*estimate);
  else
    summary.estimate = std::unexpected(estimate.error().to_string());
  summary.phases = phases;
  summary.tile_count = tile_count;
  summary.program_steps = programs.steps;
  summary.kernels = std::move(programs.kernels);
  for (const package::PhaseProfile& phase : execution_profile) {
    // Only exchange phases are tallied; the printers derive compute phases as phases minus
    // exchange phases.
    if (phase.kind != package::PhaseKind::Exchange) continue;
    ++summary.exchange_phases;
    summary.exchange_cycles += phase.estimated_cycles;
    summary.words_moved += phase.words_moved;
  }
  // A tile counts as used if it runs a kernel or holds any bytes; the set merges the two sources
  // without duplicates.
  std::set<std::uint16_t> used = std::move(programs.computing_tiles);
  for (const auto& [tile, bytes] : memory_profile.tile_peak_bytes) {
    if (bytes > 0) used.insert(tile);
    // The strict comparison keeps the first tile met in tile_peak_bytes' iteration order; with no
    // bytes anywhere, peak_bytes and peak_tile stay 0.
    if (bytes > summary.peak_bytes) {
      summary.peak_bytes = bytes;
      summary.peak_tile = tile;
    }
  }
  summary.tiles_used = used.size();
  // Both tables are indexed by the enum's integer value, so their order must follow the enums'
  // values.
  static constexpr std::string_view roles[] = {"input", "output", "weight"};
  static constexpr std::string_view types[] = {"f32", "f16", "f8"};
  // shape.at throws std::out_of_range for a shape of fewer than two dimensions. A binding with row
  // shards reports their count instead of its blocks.
  for (const package::Binding& binding : bindings)
    summary.bindings.push_back(
        binding.name + ": " + std::string(roles[static_cast<int>(binding.role)]) + " " +
        std::string(types[static_cast<int>(binding.element_type)]) + " " +
        std::to_string(binding.shape.at(0)) + " x " + std::to_string(binding.shape.at(1)) + ", " +
        (binding.row_shards.empty() ? count_of(binding.blocks.size(), "block")
                                    : count_of(binding.row_shards.size(), "row shard")));
  // The note appears when even one kernel is generic.
  if (std::ranges::any_of(summary.kernels,
                          [](const auto& kernel) { return compiler::kernels::is_generic(kernel.first); }))
    summary.note =
        "The generic compiler's schedule is a layout skeleton: it neither moves all data nor runs.";
  return summary;
}

}  // namespace

Summary summarize(const package::Package& package, std::string title,
                  std::optional<std::uint32_t> clock_mhz) {
  // The estimate and the program counts are computed here from the whole package.
  return summarize(std::move(title), package.tile_count, package.phase_count, counts_of(package.programs),
                   package.execution_profile, package.memory_profile, package.bindings,
                   package::run_time_estimate(package), clock_mhz);
}

Summary summarize(const package::PackageOutline& outline, std::string title,
                  std::optional<std::uint32_t> clock_mhz) {
  const package::Package& package = outline.package;
  // The outline carries counts and an estimate already made, so its programs are not walked again.
  return summarize(std::move(title), package.tile_count, package.phase_count,
                   {outline.program_steps, outline.kernels, outline.computing_tiles},
                   package.execution_profile, package.memory_profile, package.bindings, outline.estimate,
                   clock_mhz);
}

package::Result<Summary> summarize(const Compilation& compilation, std::optional<std::uint32_t> clock_mhz) {
  // The exchange profile can fail; its error is returned and nothing else is measured.
  const auto profile = package::execution_profile(compilation.schedule, compilation.programs);
  if (!profile) return std::unexpected(profile.error());
  // The estimate takes its exchange work from the same profile that feeds the summary, keeping the
  // two consistent.
  return summarize(compilation.title, compilation.schedule.tile_count, compilation.schedule.phases.size(),
                   counts_of(compilation.programs), *profile, package::memory_profile(compilation.schedule),
                   compilation.bindings,
                   compiler::estimate_run_time(compilation.schedule, compilation.programs,
                                               package::exchange_work(*profile)),
                   clock_mhz);
}

void print_wrapped(std::ostream& out, std::span<const std::string> entries, std::size_t indent) {
  constexpr std::size_t WIDTH = 110;
  std::size_t column = indent;
  for (const std::string& entry : entries) {
    // A break is made only after something was printed on the line, so an entry longer than the
    // width still prints alone. Example: indent 15, column 100 and a 10-character entry gives 111,
    // past 110, so it starts a new line.
    if (column > indent && column + 1 + entry.size() > WIDTH) {
      out << "\n" << std::string(indent, ' ');
      column = indent;
    }
    // The comma operator writes the separating space and counts its column together.
    if (column > indent) out << " ", ++column;
    out << entry;
    column += entry.size();
  }
  out << "\n";
}

std::string count_of(std::size_t count, std::string_view noun) {
  // Only a count of exactly 1 is singular: 0 gives "0 blocks".
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

std::string hex(std::uint64_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

namespace {

// How many operations the text summary breaks the estimate into.
constexpr std::size_t BREAKDOWN_LINES = 5;

std::string fixed(double value, int digits) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(digits) << value;
  return text.str();
}

std::string percent(std::uint64_t part, std::uint64_t whole) {
  // A zero whole shows as 0.0% rather than dividing by zero.
  return fixed(whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole), 1) + "%";
}

// Cycles at `mhz`, in the unit that keeps the figure readable.
std::string duration(std::uint64_t cycles, std::uint32_t mhz) {
  // Cycles over MHz give microseconds. Example: 1,500,000 cycles at 1000 MHz is 1500 us, shown as
  // "1.500 ms".
  const double microseconds = static_cast<double>(cycles) / mhz;
  return microseconds < 1000.0 ? fixed(microseconds, 2) + " us" : fixed(microseconds / 1000.0, 3) + " ms";
}

void print_estimate(std::ostream& out, const Summary& s) {
  if (!s.estimate) {
    out << "  estimate     none: " << s.estimate.error() << "\n";
    return;
  }
  const compiler::RunTimeEstimate& e = *s.estimate;
  out << "  estimate     " << e.total_cycles << " cycles: exchange " << e.exchange_cycles << ", compute "
      << e.compute_cycles << "\n";
  if (e.unestimated_commands > 0)
    out << "               not estimated: " << e.unestimated_commands
        << " commands without arguments (generic compiler); the compute figure counts only phase barriers\n";
  if (s.clock_mhz)
    out << "  time         " << duration(e.total_cycles, *s.clock_mhz) << " at " << *s.clock_mhz << " MHz\n";
  // At most five operations are listed, in the estimate's own order, and the name column is as
  // wide as the longest shown.
  const std::size_t shown = std::min(e.operations.size(), BREAKDOWN_LINES);
  std::size_t width = 0;
  for (std::size_t i = 0; i < shown; ++i) width = std::max(width, e.operations[i].operation.size());
  for (std::size_t i = 0; i < shown; ++i) {
    const compiler::OperationEstimate& operation = e.operations[i];
    // The padding leaves at least two spaces after the widest name.
    out << "    " << operation.operation << std::string(width - operation.operation.size() + 2, ' ')
        << std::setw(12) << operation.cycles << " cycles " << std::setw(6)
        << percent(operation.cycles, e.total_cycles) << "\n";
  }
  // Operations past the first five are only counted.
  if (e.operations.size() > shown) out << "    (" << e.operations.size() - shown << " more operations)\n";
  out << "  bounds       compute " << e.compute_bound_cycles << " cycles (estimate "
      << fixed(e.ratio_to_compute_bound(), 2) << "x), fabric " << e.fabric_bound_cycles
      << " cycles (estimate " << fixed(e.ratio_to_fabric_bound(), 2) << "x)\n";
}

}  // namespace

void print_text(std::ostream& out, const Summary& s) {
  out << s.title << "\n"
      << "  phases       " << s.phases << " (" << s.exchange_phases << " exchange, "
      << s.phases - s.exchange_phases << " compute); " << s.program_steps << " steps per tile program\n"
      << "  tiles        " << s.tiles_used << " used of " << s.tile_count << "\n"
      << "  peak SRAM    " << s.peak_bytes << " bytes held on tile " << s.peak_tile << "\n"
      << "  exchange     " << s.exchange_cycles << " cycles, " << s.words_moved << " words moved\n";
  print_estimate(out, s);
  out << "  kernels      ";
  std::vector<std::string> kernels;
  for (const auto& [name, count] : s.kernels) kernels.push_back(name + " x" + std::to_string(count));
  // An indent of 15 equals the width of "  kernels      ", so wrapped lines line up under the
  // first kernel.
  print_wrapped(out, kernels, 15);
  for (const std::string& binding : s.bindings) out << "  binding      " << binding << "\n";
  if (!s.note.empty()) out << "  note         " << s.note << "\n";
}

namespace {

// Names and titles hold no quotes or control characters, but escape them all the same.
std::string json_string(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    // A quote or backslash gets a backslash before it; control characters take the branch below
    // instead.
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

namespace {

// The estimate as one JSON object, or null with the reason beside it.
void print_estimate_json(std::ostream& out, const Summary& s) {
  if (!s.estimate) {
    // The value is null, and the reason is written as a sibling key in the enclosing object, which
    // print_json leaves open.
    out << "null, \"estimate_error\": " << json_string(s.estimate.error());
    return;
  }
  const compiler::RunTimeEstimate& e = *s.estimate;
  out << "{\"total_cycles\": " << e.total_cycles << ", \"exchange_cycles\": " << e.exchange_cycles
      << ", \"compute_cycles\": " << e.compute_cycles << ", \"flops\": " << e.flops
      << ", \"words_moved\": " << e.words_moved << ", \"compute_bound_cycles\": " << e.compute_bound_cycles
      << ", \"fabric_bound_cycles\": " << e.fabric_bound_cycles
      << ", \"ratio_to_compute_bound\": " << fixed(e.ratio_to_compute_bound(), 4)
      << ", \"ratio_to_fabric_bound\": " << fixed(e.ratio_to_fabric_bound(), 4)
      << ", \"unestimated_commands\": " << e.unestimated_commands;
  if (s.clock_mhz)
    out << ", \"clock_mhz\": " << *s.clock_mhz
        << ", \"seconds\": " << static_cast<double>(e.total_cycles) / (*s.clock_mhz * 1e6);
  out << ", \"operations\": [";
  // The separator starts empty and turns into a comma after the first element, so no comma trails.
  const char* separator = "";
  for (const compiler::OperationEstimate& operation : e.operations) {
    out << separator << "{\"operation\": " << json_string(operation.operation)
        << ", \"commands\": " << operation.commands << ", \"cycles\": " << operation.cycles
        << ", \"flops\": " << operation.flops << ", \"words_moved\": " << operation.words_moved << "}";
    separator = ", ";
  }
  out << "], \"phases\": [";
  separator = "";
  for (const compiler::PhaseEstimate& phase : e.phases) {
    out << separator << "{\"phase\": " << phase.phase << ", \"kind\": \""
        << (phase.exchange ? "exchange" : "compute") << "\", \"cycles\": " << phase.cycles
        << ", \"operation\": " << json_string(phase.operation) << ", \"busy_tiles\": " << phase.busy_tiles
        << ", \"flops\": " << phase.flops << ", \"words_moved\": " << phase.words_moved << "}";
    separator = ", ";
  }
  out << "]}";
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
  out << "], \"estimate\": ";
  // This writes the estimate's value, and on failure also the estimate_error key, before the
  // object closes.
  print_estimate_json(out, s);
  if (!s.note.empty()) out << ", \"note\": " << json_string(s.note);
  out << "}\n";
}

}  // namespace yoru::tool
