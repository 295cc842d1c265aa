#pragma once

// What a compilation holds, measured: SRAM held per tile and phase, and the short summary the tool prints.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <yoru/package/package.hpp>

#include "compilation.hpp"

namespace yoru::tool {

/// Bytes held on every tile at every phase, split into home storage (an alias counted once, with the
/// storage it names) and receive buffers.
struct Occupancy {
  std::size_t phases = 0;
  std::uint16_t tiles = 0;
  /// Tile-major: entry tile × phases + phase.
  std::vector<std::uint64_t> home;
  std::vector<std::uint64_t> staging;

  std::uint64_t held(std::uint16_t tile, std::size_t phase) const {
    return home[tile * phases + phase] + staging[tile * phases + phase];
  }
};

/// An allocation holds its bytes over [live_from, live_until), clipped to the schedule's phases.
Occupancy occupancy(const compiler::Schedule& schedule);

/// The most bytes a tile holds at once, and the first phase it holds them.
struct TilePeak {
  std::uint16_t tile = 0;
  std::uint64_t bytes = 0;
  std::size_t phase = 0;
};

/// One peak per tile, in tile order.
std::vector<TilePeak> tile_peaks(const Occupancy& occupancy);

/// What a package holds, in brief.
struct Summary {
  std::string title;
  std::size_t phases = 0;
  std::size_t exchange_phases = 0;
  /// Steps of every tile's lock-step program.
  std::size_t program_steps = 0;
  std::uint16_t tile_count = 0;
  /// Tiles that hold storage or run a kernel.
  std::size_t tiles_used = 0;
  /// The most bytes any tile holds at once, on the lowest tile that holds them.
  std::uint64_t peak_bytes = 0;
  std::uint16_t peak_tile = 0;
  std::uint64_t exchange_cycles = 0;
  /// Words delivered to receiving tiles, a multicast counted once per destination.
  std::uint64_t words_moved = 0;
  /// Kernel invocations by operation name.
  std::map<std::string, std::size_t> kernels;
  /// "name: role type rows x columns, N blocks" (or "N row shards"), in binding order.
  std::vector<std::string> bindings;
  /// The run-time estimate at the nominal rates, or why there is none.
  std::expected<compiler::RunTimeEstimate, std::string> estimate;
  /// Turns cycles into time when given.
  std::optional<std::uint32_t> clock_mhz;
  /// One sentence a person should know about what the package is, or nothing.
  std::string note;
};

Summary summarize(const package::Package& package, std::string title,
                  std::optional<std::uint32_t> clock_mhz = std::nullopt);
/// The summary of a package from its outline, equal to that of the whole package.
Summary summarize(const package::PackageOutline& outline, std::string title,
                  std::optional<std::uint32_t> clock_mhz = std::nullopt);
/// What the package of `compilation` would hold, without building it: equal to the summary of that
/// package, titled as the compilation.
package::Result<Summary> summarize(const Compilation& compilation,
                                   std::optional<std::uint32_t> clock_mhz = std::nullopt);

/// A few aligned lines for a person.
void print_text(std::ostream& out, const Summary& summary);
/// One JSON object.
void print_json(std::ostream& out, const Summary& summary);

/// `entries` separated by spaces, continued on lines indented by `indent` so that none runs past 110
/// columns (the first line starts at column `indent`), then a newline.
void print_wrapped(std::ostream& out, std::span<const std::string> entries, std::size_t indent);

/// "1 block", "2 blocks".
std::string count_of(std::size_t count, std::string_view noun);

/// "0x" and lowercase hexadecimal digits.
std::string hex(std::uint64_t value);

}  // namespace yoru::tool
