/*
 * Renders a compilation and its summary as a single HTML page of inline SVG pictures and tables.
 * html_report first computes occupancy, tensor names by id and a name for every phase, then passes
 * them to the section builders: an SRAM heat map of tiles against phases, exchange timelines per
 * epoch, stacked cycles per phase, the run-time estimate tables and the tiles with the highest
 * peak. Each picture goes through Svg, which appends shapes to a string and wraps them in an svg
 * element at the end. Large schedules are merged into bands of tiles and runs of phases so that
 * pictures keep within fixed row, column and cell budgets.
 */
#include "report.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string_view>
#include <variant>
#include <vector>
#include <yoru/exchange.hpp>

#include "summary.hpp"

namespace yoru::tool {

namespace {

using namespace compiler;

// Drawing area of every picture, in pixels, and the margin left of it for labels.
constexpr double PLOT_WIDTH = 900;
constexpr double LABEL_WIDTH = 110;
// At most this many rows of tiles and columns of phases in the heat map; more are merged into bands.
constexpr std::size_t HEAT_ROWS = 64;
constexpr std::size_t HEAT_COLUMNS = 160;
// This caps rows × columns of the heat map; together with HEAT_COLUMNS it decides how many phases
// one column merges.
constexpr std::size_t HEAT_CELLS = 4000;
// At most this many epochs in the exchange overview, and groups drawn one by one for the first few epochs.
constexpr std::size_t TIMELINE_ROWS = 400;
constexpr std::size_t DETAILED_EPOCHS = 6;
constexpr std::size_t DETAILED_GROUPS = 160;
// The cycles chart has at most this many bars; more phases are summed into runs.
constexpr std::size_t CYCLE_COLUMNS = 450;
// TOP_TILES is how many tiles the peak SRAM chart and table list. LISTED_ALLOCATIONS is how many
// allocations a heat-map hover names before counting the rest.
constexpr std::size_t TOP_TILES = 12;
constexpr std::size_t LISTED_ALLOCATIONS = 3;
// Rows of the tables of the most expensive exchange phases.
constexpr std::size_t TABLE_ROWS = 12;
// A phase name lists at most this many operations.
constexpr std::size_t NAMED_OPERATIONS = 3;

// HOME_COLOUR also tints the shade key and the peak bars. STAGING_COLOUR marks heat-map cells
// where receive buffers hold more than home storage.
constexpr std::string_view HOME_COLOUR = "#2b6cb0";
constexpr std::string_view STAGING_COLOUR = "#dd6b20";
// Exchange slots take these two colours by slot parity.
constexpr std::string_view SLOT_COLOURS[] = {"#2f855a", "#6b46c1"};

// Every coordinate and percentage passes through here, so each SVG number has exactly one decimal:
// 12.345 gives "12.3" and 5 gives "5.0".
std::string number(double value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1).ptr;
  return std::string(text, end);
}

// Escapes the characters that would break element text or a double-quoted attribute; every
// attribute written here is double-quoted.
std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// "13.8%".
std::string percent(std::uint64_t part, std::uint64_t whole) {
  // percent(138, 1000) gives "13.8%". A whole of 0 is taken as 1, so the division never has a zero
  // divisor.
  return number(100.0 * static_cast<double>(part) / static_cast<double>(std::max<std::uint64_t>(1, whole))) +
         "%";
}

// "3" or "3–7".
std::string span_text(std::size_t first, std::size_t last) {
  return first == last ? std::to_string(first) : std::to_string(first) + "–" + std::to_string(last);
}

// Rounds the quotient up, as in ceil_div(10, 4) = 3; b must not be zero.
std::size_t ceil_div(std::size_t a, std::size_t b) {
  return (a + b - 1) / b;
}

// An SVG picture built up shape by shape.
class Svg {
 public:
  // Width and height set both the displayed size and the viewBox, so one unit is one pixel.
  Svg(double width, double height) : width_(width), height_(height) {}

  void rect(double x, double y, double w, double h, std::string_view fill, double opacity = 1,
            std::string_view title = "") {
    // fill-opacity is written only below 1. A non-empty title becomes a child title element, shown
    // on hover; otherwise the rect closes itself.
    body_ += "<rect x=\"" + number(x) + "\" y=\"" + number(y) + "\" width=\"" + number(w) + "\" height=\"" +
             number(h) + "\" fill=\"" + std::string(fill) + "\"";
    if (opacity < 1) body_ += " fill-opacity=\"" + number(opacity) + "\"";
    if (title.empty()) {
      body_ += "/>";
      return;
    }
    body_ += "><title>" + escaped(title) + "</title></rect>";
  }
  // The text is anchored at its end by default, which right-aligns labels against the left label
  // margin.
  void text(double x, double y, std::string_view content, std::string_view anchor = "end") {
    body_ += "<text x=\"" + number(x) + "\" y=\"" + number(y) + "\" text-anchor=\"" + std::string(anchor) +
             "\">" + escaped(content) + "</text>";
  }
  std::string finish(std::string_view label) const {
    // The label becomes aria-label. body_ goes in unescaped because rect and text have already
    // escaped their own text.
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" aria-label=\"" + escaped(label) +
           "\" width=\"" + number(width_) + "\" height=\"" + number(height_) + "\" viewBox=\"0 0 " +
           number(width_) + " " + number(height_) + "\">" + body_ + "</svg>\n";
  }

 private:
  double width_;
  double height_;
  std::string body_;
};

std::string_view kind_name(const AllocationKind& kind) {
  static constexpr std::string_view names[] = {"home", "alias", "receive buffer"};
  // The name is looked up by the variant's alternative index, so the array follows the order of
  // AllocationKind's alternatives.
  return names[kind.value.index()];
}

// ---- names ----

// What a kernel does, by a part of its operation's name; the first entry that matches names it. A kernel
// that reads weights or biases is also named by the bound tensors it reads.
struct OperationName {
  // part is searched for as a substring of the operation's name.
  std::string_view part;
  std::string_view name;
  // When reads_parameters is set, command_name appends the first bound tensor the command reads.
  bool reads_parameters = false;
};

// The first match wins, so order matters. "reduce_bias" and "add_bias" come before "add", so a
// bias kernel is not named a residual add.
constexpr OperationName OPERATION_NAMES[] = {
    {"reduce_bias", "partial sums and bias", true},
    {"layer_norm", "layer norm"},
    {"attention", "attention"},
    {"add_bias", "bias add", true},
    {"add", "residual add"},
    {"gelu", "GeLU"},
    {"expand_f8", "FP8 weight expansion"},
    {"gemm", "GEMM", true},
    {"matmul", "matmul"},
    {"convert_f16_c16_to_a16", "gather into row shards"},
    {"copy", "copy home"},
    {"softmax", "softmax"},
    {"transpose", "transpose"},
    {"reshape", "reshape"},
    {"mul", "multiply"},
};

// What a GEMM reading a weight of this name (after any "layer2." prefix) is in an encoder layer.
constexpr std::pair<std::string_view, std::string_view> WEIGHT_ROLES[] = {
    {"wq", "Q projection"},      {"wk", "K projection"},    {"wv", "V projection"},
    {"wo", "output projection"}, {"w1", "feed-forward up"}, {"w2", "feed-forward down"},
};

// The names of the tensors the bindings place, by tensor id.
using TensorNames = std::map<std::size_t, std::string>;

TensorNames tensor_names(const std::vector<package::Binding>& bindings) {
  TensorNames names;
  for (const package::Binding& binding : bindings) {
    // emplace keeps the first binding that places a tensor id, so a later binding placing the same
    // tensor does not rename it.
    for (const BlockPlacement& block : binding.blocks) names.emplace(block.tensor.value, binding.name);
    for (const rowwise::RowShardPlacement& shard : binding.row_shards)
      names.emplace(shard.tensor.value, binding.name);
  }
  return names;
}

// "wq", or "tensor 678" for a tensor no binding names.
std::string tensor_name(const TensorNames& names, TensorId tensor) {
  const auto found = names.find(tensor.value);
  return found == names.end() ? "tensor " + std::to_string(tensor.value) : found->second;
}

// What one command does: its operation's name, and for a GEMM, bias add or sum of partial products the
// named tensors it reads ("Q projection (wq)").
std::string command_name(const KernelCommand& command, const TensorNames& names) {
  const std::string& operation = command.specialization.operation;
  // The match is on substrings, so any operation name that contains "layer_norm" is named layer
  // norm.
  const auto known = std::ranges::find_if(
      OPERATION_NAMES, [&](const OperationName& entry) { return operation.contains(entry.part); });
  const std::string name = known == std::end(OPERATION_NAMES) ? operation : std::string(known->name);
  // Unknown operations keep their raw name, and known ones that read no parameters get no tensor
  // suffix.
  if (known == std::end(OPERATION_NAMES) || !known->reads_parameters) return name;
  // Only the first input that a binding names decides the suffix; unnamed inputs are skipped.
  for (const TensorId input : command.inputs) {
    const auto found = names.find(input.value);
    if (found == names.end()) continue;
    const std::string& weight = found->second;
    // The role key is the text after the last dot: "layer2.wq" gives "wq". With no dot, rfind's
    // npos plus one wraps to 0, so the whole name is used.
    const std::string_view last = std::string_view(weight).substr(weight.rfind('.') + 1);
    const auto role =
        std::ranges::find(WEIGHT_ROLES, last, &std::pair<std::string_view, std::string_view>::first);
    // Only a GEMM takes the role, as in "Q projection (layer2.wq)". A bias add, or a GEMM on a
    // weight with no known role, keeps its operation name, as in "bias add (b1)".
    if (known->name == "GEMM" && role != std::end(WEIGHT_ROLES))
      return std::string(role->second) + " (" + weight + ")";
    return name + " (" + weight + ")";
  }
  return name;
}

// A name for every phase: a compute phase by what its commands do ("layer norm", "Q projection (wq)",
// "attention"), an exchange phase by the compute phase it feeds ("exchange for attention").
std::vector<std::string> phase_names(const Schedule& schedule, const TensorNames& names) {
  std::vector<std::string> result(schedule.phases.size());
  // Moving a result into place is named after the operation that made it.
  constexpr std::string_view GLUE[] = {"copy home", "gather into row shards"};
  // previous holds the name of the last compute phase that was not glue; a glue phase names itself
  // after it.
  std::string previous;
  for (std::size_t phase = 0; phase < schedule.phases.size(); ++phase) {
    const auto* compute = std::get_if<Phase::Compute>(&schedule.phases[phase].value);
    if (!compute) continue;
    std::vector<std::string> parts;
    // Repeated names collapse, and the first-seen order is kept.
    for (const KernelCommand& command : compute->commands)
      if (std::string part = command_name(command, names); std::ranges::find(parts, part) == parts.end())
        parts.push_back(std::move(part));
    // Parts {layer norm, GEMM, attention, copy home, bias add} give "layer norm, GEMM, attention
    // and 2 more".
    for (std::size_t i = 0; i < std::min(parts.size(), NAMED_OPERATIONS); ++i)
      result[phase] += (i == 0 ? "" : ", ") + parts[i];
    if (parts.size() > NAMED_OPERATIONS)
      result[phase] += " and " + std::to_string(parts.size() - NAMED_OPERATIONS) + " more";
    if (parts.empty()) result[phase] = "no kernels";
    // A phase whose every part is glue becomes, for example, "copy home after attention", and it
    // does not replace previous. An empty phase never counts as glue.
    const bool glue = !parts.empty() && std::ranges::all_of(parts, [&](const std::string& part) {
      return std::ranges::find(GLUE, part) != std::end(GLUE);
    });
    if (!glue)
      previous = result[phase];
    else if (!previous.empty())
      result[phase] += " after " + previous;
  }
  // The backward pass gives each exchange phase the name of the nearest compute phase after it, or
  // "the end" if none follows; consecutive exchange phases all take the same name.
  std::string next = "the end";
  // phase-- > 0 visits phases from last to first without wrapping the unsigned index.
  for (std::size_t phase = schedule.phases.size(); phase-- > 0;) {
    if (std::holds_alternative<Phase::Exchange>(schedule.phases[phase].value))
      result[phase] = "exchange for " + next;
    else
      next = result[phase];
  }
  return result;
}

// "phase 12 (layer norm)".
std::string phase_title(const std::vector<std::string>& names, std::size_t phase) {
  // A phase beyond the names gets only its number.
  return "phase " + std::to_string(phase) + (phase < names.size() ? " (" + names[phase] + ")" : "");
}

// A table of figures, searchable and printable.
std::string figure_table(std::span<const std::string_view> headings,
                         const std::vector<std::vector<std::string>>& rows) {
  std::string table = "<table class=\"figures\"><tr>";
  for (const std::string_view heading : headings) table += "<th>" + escaped(heading) + "</th>";
  table += "</tr>";
  for (const std::vector<std::string>& row : rows) {
    table += "<tr>";
    for (const std::string& cell : row) table += "<td>" + escaped(cell) + "</td>";
    table += "</tr>";
  }
  return table + "</table>\n";
}

// ---- SRAM heat map ----

// The hover text of one cell: the tile that holds most in it, and the largest allocations it holds then.
std::string cell_text(const Schedule& schedule, const TensorNames& names,
                      const std::vector<std::size_t>& tile_allocations, const Occupancy& occupancy,
                      std::uint16_t tile, std::size_t phase) {
  // Occupancy is stored tile-major. Tile 3, phase 5 of 20 phases is cell 3 × 20 + 5 = 65.
  const std::size_t cell = tile * occupancy.phases + phase;
  std::string text = std::to_string(occupancy.held(tile, phase)) + " bytes held on tile " +
                     std::to_string(tile) + " (home " + std::to_string(occupancy.home[cell]) +
                     ", receive buffers " + std::to_string(occupancy.staging[cell]) + ")";
  std::vector<const Allocation*> live;
  for (const std::size_t index : tile_allocations) {
    const Allocation& allocation = schedule.allocations[index];
    // An allocation is live on the half-open range live_from ≤ phase < live_until.
    if (allocation.live_from <= phase && phase < allocation.live_until) live.push_back(&allocation);
  }
  // Largest allocations come first; the stable sort keeps allocation order among equal sizes.
  std::ranges::stable_sort(live, std::ranges::greater{}, &Allocation::size);
  for (std::size_t i = 0; i < std::min(live.size(), LISTED_ALLOCATIONS); ++i)
    text += "\n" + tensor_name(names, live[i]->tensor) + " at " + hex(live[i]->address) + ", " +
            std::to_string(live[i]->size) + " bytes (" + std::string(kind_name(live[i]->kind)) + ")";
  if (live.size() > LISTED_ALLOCATIONS)
    text += "\nand " + std::to_string(live.size() - LISTED_ALLOCATIONS) + " more";
  return text;
}

// The ten shades with the share of SRAM each stands for.
std::string shade_key(std::uint64_t capacity) {
  std::string key = "<p class=\"legend\">";
  // The opacity 0.1 + 0.09 × shade matches the heat-map cells: shade 1 is 0.19 and shade 10 is
  // 1.0.
  for (int shade = 1; shade <= 10; ++shade)
    key += "<span style=\"background:" + std::string(HOME_COLOUR) + ";opacity:" + number(0.1 + 0.09 * shade) +
           "\"></span> " + std::string(shade == 1 ? "up to " : "") + std::to_string(shade * 10) + "% ";
  return key + "of " + std::to_string(capacity) + " bytes</p>\n";
}

std::string sram_heat_map(const Schedule& schedule, const Occupancy& occupancy, const TensorNames& names,
                          const std::vector<std::string>& phase_names) {
  // Returning early here keeps the divisions by tiles and phases below away from zero.
  if (occupancy.phases == 0 || occupancy.tiles == 0) return "<p>The schedule has no phases.</p>\n";
  // With 1472 tiles, each band holds ceil(1472 / 64) = 23 tiles, giving 64 rows; with 100 tiles
  // the band is 2 and there are 50 rows.
  const std::size_t band = ceil_div(occupancy.tiles, HEAT_ROWS);
  const std::size_t rows = ceil_div(occupancy.tiles, band);
  // Runs of phases keep the cell count within budget; an even run keeps each exchange with the compute
  // phase after it, so that neighbouring cells look alike and merge.
  std::size_t run =
      std::max(ceil_div(occupancy.phases, HEAT_COLUMNS), ceil_div(occupancy.phases * rows, HEAT_CELLS));
  // With 1000 phases and 50 rows, the run is max(ceil(1000 / 160), ceil(50000 / 4000)) = max(7,
  // 13) = 13. It is rounded up to 14, giving 72 columns. A run of 1 stays 1.
  if (run > 1) run += run % 2;
  const std::size_t columns = ceil_div(occupancy.phases, run);
  const double cell_width = PLOT_WIDTH / static_cast<double>(columns);
  // Rows share 480 pixels, clamped to 8 to 22 per row: 64 rows get 8 pixels (7.5 clamped) and 10
  // rows get 22.
  const double cell_height = std::clamp(480.0 / static_cast<double>(rows), 8.0, 22.0);
  // Shades are fractions of the tile's SRAM, so a pale picture means room to spare.
  constexpr std::uint64_t capacity = package::TILE_SRAM_LIMIT;
  // most is the fullest cell's home plus staging. It appears only in the legend, because shades
  // are measured against capacity.
  std::uint64_t most = 0;
  for (std::size_t cell = 0; cell < occupancy.home.size(); ++cell)
    most = std::max(most, occupancy.home[cell] + occupancy.staging[cell]);

  // Allocation indices are grouped per tile so that hover text scans only that tile's allocations.
  // Allocations on tiles at or beyond occupancy.tiles are left out.
  std::vector<std::vector<std::size_t>> by_tile(occupancy.tiles);
  for (std::size_t i = 0; i < schedule.allocations.size(); ++i)
    if (schedule.allocations[i].tile < occupancy.tiles) by_tile[schedule.allocations[i].tile].push_back(i);

  // The 36 pixels below the plot hold the phase axis and its caption.
  Svg svg(LABEL_WIDTH + PLOT_WIDTH + 10, cell_height * static_cast<double>(rows) + 36);
  svg.rect(LABEL_WIDTH, 0, PLOT_WIDTH, cell_height * static_cast<double>(rows), "#edf2f7");
  for (std::size_t row = 0; row < rows; ++row) {
    const std::size_t first_tile = row * band;
    // The last band is clipped to the tile count.
    const std::size_t last_tile = std::min<std::size_t>(first_tile + band, occupancy.tiles) - 1;
    const double y = cell_height * static_cast<double>(row);
    const std::string tiles = (band == 1 ? "tile " : "tiles ") + span_text(first_tile, last_tile);
    // Below 10 pixels per row, only every ceil(10 / height)-th row is labelled, for example every
    // second row at 8 pixels, so labels do not overlap.
    if (cell_height >= 10 || row % ceil_div(10, static_cast<std::size_t>(cell_height)) == 0)
      svg.text(LABEL_WIDTH - 4, y + std::min(cell_height, 12.0), tiles);
    // Neighbouring cells of one colour and shade become one rectangle, described by its fullest cell.
    struct Run {
      std::size_t first_column = 0;
      std::size_t end_column = 0;
      std::uint16_t tile = 0;
      std::size_t phase = 0;
      std::string_view fill;
      int shade = 0;
    };
    std::optional<Run> pending;
    // emit draws the pending run, if any, as one rectangle and clears it. Its hover text names the
    // run's phase span and its fullest tile and phase.
    const auto emit = [&] {
      if (!pending) return;
      const std::size_t first_phase = pending->first_column * run;
      // The last column may cover fewer phases, so the span is clipped to the phase count.
      const std::size_t last_phase = std::min(pending->end_column * run, occupancy.phases) - 1;
      svg.rect(
          LABEL_WIDTH + cell_width * static_cast<double>(pending->first_column), y,
          cell_width * static_cast<double>(pending->end_column - pending->first_column), cell_height,
          pending->fill, 0.1 + 0.09 * pending->shade,
          tiles + ", " +
              (first_phase == last_phase ? phase_title(phase_names, first_phase)
                                         : "phases " + span_text(first_phase, last_phase) + ", fullest at " +
                                               phase_title(phase_names, pending->phase)) +
              ": " +
              cell_text(schedule, names, by_tile[pending->tile], occupancy, pending->tile, pending->phase));
      pending.reset();
    };
    for (std::size_t column = 0; column < columns; ++column) {
      // The fullest tile of the band over the column's phases stands for the cell.
      std::uint16_t tile = static_cast<std::uint16_t>(first_tile);
      // The search starts at the band's first tile and the column's first phase. Only a strictly
      // greater amount replaces it, so ties keep the first found in tile-then-phase order.
      std::size_t phase = column * run;
      for (std::size_t t = first_tile; t <= last_tile; ++t)
        for (std::size_t p = column * run; p < std::min((column + 1) * run, occupancy.phases); ++p)
          if (occupancy.held(static_cast<std::uint16_t>(t), p) > occupancy.held(tile, phase)) {
            tile = static_cast<std::uint16_t>(t);
            phase = p;
          }
      const std::uint64_t held = occupancy.held(tile, phase);
      // An empty cell is not drawn and ends any pending run, so the background shows through.
      if (held == 0) {
        emit();
        continue;
      }
      const std::size_t cell = tile * occupancy.phases + phase;
      // The colour follows whichever of home and staging holds more in the fullest cell; a tie
      // counts as home.
      const std::string_view fill =
          occupancy.home[cell] >= occupancy.staging[cell] ? HOME_COLOUR : STAGING_COLOUR;
      // Shades 1 to 10 of the tile's SRAM.
      const int shade = static_cast<int>(std::min<std::uint64_t>(10, ceil_div(held * 10, capacity)));
      // A run extends only over adjacent columns with the same fill and shade, and its
      // representative moves to the fuller cell.
      if (pending && pending->fill == fill && pending->shade == shade) {
        pending->end_column = column + 1;
        if (held > occupancy.held(pending->tile, pending->phase)) {
          pending->tile = tile;
          pending->phase = phase;
        }
        continue;
      }
      emit();
      pending = Run{column, column + 1, tile, phase, fill, shade};
    }
    // The row's last run still has to be drawn.
    emit();
  }
  const double axis = cell_height * static_cast<double>(rows) + 14;
  // About ten phase labels are drawn, each column's label being its first phase.
  const std::size_t tick = std::max<std::size_t>(1, ceil_div(columns, 10));
  for (std::size_t column = 0; column < columns; column += tick)
    svg.text(LABEL_WIDTH + cell_width * static_cast<double>(column), axis, std::to_string(column * run),
             "start");
  svg.text(LABEL_WIDTH + PLOT_WIDTH, axis + 16, "phase", "end");
  return "<p class=\"legend\"><span style=\"background:" + std::string(HOME_COLOUR) +
         "\"></span> most bytes in home storage <span style=\"background:" + std::string(STAGING_COLOUR) +
         "\"></span> most bytes in receive buffers; ten shades of the tile's " + std::to_string(capacity) +
         " bytes of SRAM (addresses below " + hex(capacity) +
         "), darker holds more; the fullest cell holds " + std::to_string(most) + " bytes, " +
         percent(most, capacity) + " of it" +
         (band > 1 ? "; each row is a band of " + std::to_string(band) + " tiles, drawn as its fullest tile"
                   : "") +
         (run > 1 ? "; each column is a run of " + std::to_string(run) + " phases" : "") +
         ". Hover over a cell for its tensors, addresses and sizes.</p>\n" + shade_key(capacity) +
         svg.finish("SRAM held per tile and phase");
}

// ---- exchange timelines ----

struct GroupSpan {
  // start and end are cycles within the epoch.
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  // slot is the rank of the group's start among the distinct starts of its epoch.
  std::size_t slot = 0;
};

// A group of a later slot has every row shifted by a leading delay of its slot's start cycle; a group of the
// first slot opens with its multiplexer select. It ends with the last event of its rows.
std::vector<GroupSpan> group_spans(const LoweredExchangeEpoch& epoch) {
  std::vector<GroupSpan> spans;
  if (epoch.groups.empty()) {
    // Without its groups an epoch still has its tile programs: one span per tile, to its last event.
    for (const auto& [tile, row] : epoch.tile_rows) {
      // A row for which plan_event_cycles yields nothing spans from cycle 0 to cycle 0.
      const auto cycles = exchange::plan_event_cycles(row);
      spans.push_back(GroupSpan{0, cycles ? *cycles : 0, 0});
    }
    return spans;
  }
  std::set<std::uint64_t> starts;
  for (const LoweredExchangeGroup& group : epoch.groups) {
    GroupSpan span;
    // The start is read from the second word of the first receiver row, but only when that word
    // matches the masked pattern; otherwise, or with no receivers, it is 0.
    const std::uint32_t second = group.receivers.empty() ? 0 : group.receivers.front()[1];
    if ((second & 0xfff80000) == 0x40a00000) span.start = exchange::instruction_advance(second);
    // The end is the latest event of the sender and of every receiver row, and it is never before
    // the start.
    span.end = span.start;
    const auto last_event = [&](const exchange::Row& row) {
      if (const auto cycles = exchange::plan_event_cycles(row))
        span.end = std::max<std::uint64_t>(span.end, *cycles);
    };
    last_event(group.sender);
    std::ranges::for_each(group.receivers, last_event);
    // The set holds the distinct starts in ascending order.
    starts.insert(span.start);
    spans.push_back(span);
  }
  // Groups starting at cycles 0, 40, 40 and 90 get slots 0, 1, 1 and 2.
  for (GroupSpan& span : spans)
    span.slot = static_cast<std::size_t>(std::distance(starts.begin(), starts.find(span.start)));
  return spans;
}

// "tile 7 → 12, 13" for a group with few receivers, "tile 7 → 12 +5" for more, to fit the label margin.
std::string lane_label(const LoweredExchangeGroup& group) {
  // Destinations {12} give "tile 7 → 12", and {12, 13, 14} give "tile 7 → 12 +2", the count after
  // the first.
  std::string label = "tile " + std::to_string(group.source_tile) + " → ";
  if (group.destination_tiles.empty()) return label + "none";
  label += std::to_string(group.destination_tiles.front());
  if (group.destination_tiles.size() == 2) return label + ", " + std::to_string(group.destination_tiles[1]);
  if (group.destination_tiles.size() > 2) label += " +" + std::to_string(group.destination_tiles.size() - 1);
  return label;
}

// One epoch drawn group by group (or, from a package, tile program by tile program) on its own time scale.
std::string epoch_detail(const LoweredExchangePhase& phase, const TensorNames& names,
                         const std::vector<std::string>& phase_names) {
  // Only the first epoch is drawn, so the phase must have at least one epoch.
  const LoweredExchangeEpoch& epoch = phase.epochs.front();
  const std::vector<GroupSpan> spans = group_spans(epoch);
  const bool without_groups = epoch.groups.empty();
  // Slots are consecutive ranks, so the count is the highest slot plus one.
  const std::size_t slots = spans.empty() ? 0 : std::ranges::max(spans, {}, &GroupSpan::slot).slot + 1;
  constexpr double LANE = 12;
  // Each detail uses the epoch's own estimated cycles as its time scale, with at least 1.
  const double epoch_scale =
      PLOT_WIDTH / static_cast<double>(std::max<std::uint64_t>(1, epoch.cost.estimated_cycles));
  Svg picture(LABEL_WIDTH + PLOT_WIDTH + 10, LANE * static_cast<double>(spans.size()) + 4);
  // Without groups, the spans were built from tile_rows in map order, so this iterator steps with
  // g and pairs each span with its tile.
  auto tile_row = epoch.tile_rows.begin();
  for (std::size_t g = 0; g < spans.size(); ++g) {
    const double y_lane = LANE * static_cast<double>(g);
    const double x = LABEL_WIDTH + epoch_scale * static_cast<double>(spans[g].start);
    // Every bar is at least one pixel wide, so zero-length spans still show.
    const double width = std::max(1.0, epoch_scale * static_cast<double>(spans[g].end - spans[g].start));
    if (without_groups) {
      const auto& [tile, row] = *tile_row++;
      picture.text(LABEL_WIDTH - 4, y_lane + 10, "tile " + std::to_string(tile));
      picture.rect(x, y_lane + 1, width, LANE - 2, SLOT_COLOURS[0], 1,
                   "tile " + std::to_string(tile) + ": program of " + std::to_string(row.size()) +
                       " words, last event at cycle " + std::to_string(spans[g].end));
      continue;
    }
    const LoweredExchangeGroup& group = epoch.groups[g];
    std::string destinations;
    for (const std::uint16_t tile : group.destination_tiles)
      destinations += (destinations.empty() ? "" : ", ") + std::to_string(tile);
    picture.text(LABEL_WIDTH - 4, y_lane + 10, lane_label(group));
    picture.rect(x, y_lane + 1, width, LANE - 2, SLOT_COLOURS[spans[g].slot % 2], 1,
                 "tile " + std::to_string(group.source_tile) + " → " + destinations + ": " +
                     tensor_name(names, group.tensor) + ", " + std::to_string(group.bytes) +
                     " bytes, cycles " + std::to_string(spans[g].start) + "–" + std::to_string(spans[g].end) +
                     " (slot " + std::to_string(spans[g].slot) + ")");
  }
  std::string heading = phase_title(phase_names, phase.phase);
  // The phase title is capitalised for the heading: "phase 3 (…)" becomes "Phase 3 (…)".
  heading[0] = 'P';
  return "<h3>" + escaped(heading) + ": " +
         (without_groups ? count_of(spans.size(), "tile program") + ", "
                         : count_of(spans.size(), "group") + " in " + std::to_string(slots) +
                               (slots == 1 ? " slot, " : " slots, ")) +
         std::to_string(epoch.cost.estimated_cycles) + " cycles</h3>\n" +
         picture.finish("exchange groups of phase " + std::to_string(phase.phase));
}

std::string exchange_timelines(const std::vector<LoweredExchangePhase>& exchanges, const TensorNames& names,
                               const std::vector<std::string>& phase_names) {
  std::vector<const LoweredExchangePhase*> active;
  // Only phases that have an epoch are drawn or counted.
  for (const LoweredExchangePhase& phase : exchanges)
    if (!phase.epochs.empty()) active.push_back(&phase);
  if (active.empty()) return "<p>No exchange phase moves any data.</p>\n";
  const std::size_t shown = std::min(active.size(), TIMELINE_ROWS);
  std::uint64_t horizon = 1;
  // horizon is the largest estimate among all active phases, including those not drawn, and at
  // least 1; every row shares this time scale.
  for (const LoweredExchangePhase* phase : active) horizon = std::max(horizon, phase->cost.estimated_cycles);
  const double scale = PLOT_WIDTH / static_cast<double>(horizon);
  // Rows share 600 pixels, clamped to 4 to 18 per row.
  const double row_height = std::clamp(600.0 / static_cast<double>(shown), 4.0, 18.0);
  // A package keeps the tile programs but not the groups.
  const bool without_groups = active.front()->epochs.front().groups.empty();

  Svg overview(LABEL_WIDTH + PLOT_WIDTH + 10, row_height * static_cast<double>(shown) + 36);
  for (std::size_t row = 0; row < shown; ++row) {
    const LoweredExchangePhase& phase = *active[row];
    const LoweredExchangeEpoch& epoch = phase.epochs.front();
    const std::vector<GroupSpan> spans = group_spans(epoch);
    const double y = row_height * static_cast<double>(row);
    if (row_height >= 10 || row % ceil_div(10, static_cast<std::size_t>(row_height)) == 0)
      overview.text(LABEL_WIDTH - 4, y + std::min(row_height, 12.0), "phase " + std::to_string(phase.phase));
    const std::size_t slots = spans.empty() ? 0 : std::ranges::max(spans, {}, &GroupSpan::slot).slot + 1;
    // Each slot is drawn as one bar, from the earliest start to the latest end of its groups.
    // Every slot up to the highest has a group, so start always falls from UINT64_MAX.
    for (std::size_t slot = 0; slot < slots; ++slot) {
      std::uint64_t start = UINT64_MAX;
      std::uint64_t end = 0;
      std::size_t groups = 0;
      std::uint64_t words = 0;
      for (std::size_t g = 0; g < spans.size(); ++g) {
        if (spans[g].slot != slot) continue;
        start = std::min(start, spans[g].start);
        end = std::max(end, spans[g].end);
        ++groups;
        // Words are each group's bytes divided by 4, rounded down. Without groups, the phase's
        // payload_words is shown instead.
        if (!epoch.groups.empty()) words += epoch.groups[g].bytes / 4;
      }
      const std::string what =
          epoch.groups.empty() ? count_of(groups, "tile") + " with a role" : count_of(groups, "group");
      overview.rect(LABEL_WIDTH + scale * static_cast<double>(start), y + 1,
                    std::max(1.0, scale * static_cast<double>(end - start)), std::max(1.0, row_height - 2),
                    SLOT_COLOURS[slot % 2], 1,
                    phase_title(phase_names, phase.phase) + ", slot " + std::to_string(slot) + " of " +
                        std::to_string(slots) + ": " + what + ", cycles " + std::to_string(start) + "–" +
                        std::to_string(end) + ", " +
                        std::to_string(epoch.groups.empty() ? phase.cost.payload_words : words) + " words");
    }
  }
  const double axis = row_height * static_cast<double>(shown) + 14;
  // Five ticks mark 0, ¼, ½, ¾ and the whole horizon; the last is end-anchored so it stays inside
  // the plot.
  for (int tick = 0; tick <= 4; ++tick)
    overview.text(LABEL_WIDTH + PLOT_WIDTH * tick / 4, axis, std::to_string(horizon * tick / 4),
                  tick == 4 ? "end" : "start");
  overview.text(LABEL_WIDTH + PLOT_WIDTH, axis + 16, "cycle", "end");

  // The most expensive epochs small enough to draw group by group, most expensive first.
  std::vector<const LoweredExchangePhase*> costly;
  // Only epochs with at most DETAILED_GROUPS lanes qualify, and group_spans is computed again for
  // each.
  for (const LoweredExchangePhase* phase : active)
    if (group_spans(phase->epochs.front()).size() <= DETAILED_GROUPS) costly.push_back(phase);
  // The stable sort keeps phase order among equal costs.
  std::ranges::stable_sort(costly, std::ranges::greater{},
                           [](const LoweredExchangePhase* phase) { return phase->cost.estimated_cycles; });
  // The count is taken before truncation so that the note can report how many epochs were
  // drawable.
  const std::size_t drawable = costly.size();
  costly.resize(std::min(costly.size(), DETAILED_EPOCHS));
  std::string details;
  std::string listed;
  for (const LoweredExchangePhase* phase : costly) {
    details += epoch_detail(*phase, names, phase_names);
    listed += (listed.empty() ? "" : ", ") + std::to_string(phase->phase);
  }

  std::string note =
      without_groups
          ? "<p>One row per exchange epoch. A package keeps every tile's exchange program but not the groups "
            "it was encoded from, so each bar spans the programs of an epoch and each lane below is one "
            "tile's program (a report written at compile time, with --report, shows the groups and slots)."
          : "<p>One row per exchange epoch; each bar is a slot of groups that use disjoint tiles, laid one "
            "after another on the epoch's timeline.";
  // A sentence is added only when TIMELINE_ROWS cut off some epochs.
  if (shown < active.size())
    note +=
        " The first " + std::to_string(shown) + " of " + std::to_string(active.size()) + " epochs are drawn.";
  note +=
      "</p>\n<p class=\"legend\"><span style=\"background:" + std::string(SLOT_COLOURS[0]) +
      "\"></span> first, third, ... slot <span style=\"background:" + std::string(SLOT_COLOURS[1]) +
      "\"></span> second, fourth, ... slot (neighbouring slots alternate colours). Hover over a bar for its "
      "phase, groups, cycles and words.</p>\n";
  const std::string detail_note =
      costly.empty()
          ? "<p>No epoch is small enough to draw group by group (at most " + std::to_string(DETAILED_GROUPS) +
                " groups).</p>\n"
          : "<h3>The most expensive epochs in detail</h3>\n<p>Shown: the " + std::to_string(costly.size()) +
                " most expensive of the " + std::to_string(active.size()) + " epochs" +
                (drawable < active.size()
                     ? " (of the " + std::to_string(drawable) + " with at most " +
                           std::to_string(DETAILED_GROUPS) + " groups, which draw legibly)"
                     : std::string()) +
                ", most expensive first: phases " + listed + ". Each lane is " +
                (without_groups ? "one tile's program" : "one group, labelled sender → receivers") +
                ".</p>\n";
  return note + overview.finish("exchange timeline of every epoch") + detail_note + details;
}

// The most expensive exchange phases as a table.
std::string exchange_table(const std::vector<LoweredExchangePhase>& exchanges,
                           const std::vector<std::string>& phase_names) {
  std::vector<const LoweredExchangePhase*> phases;
  for (const LoweredExchangePhase& phase : exchanges)
    if (phase.cost.estimated_cycles > 0) phases.push_back(&phase);
  // An empty string leaves the cycles section with just its chart.
  if (phases.empty()) return "";
  std::ranges::stable_sort(phases, std::ranges::greater{},
                           [](const LoweredExchangePhase* phase) { return phase->cost.estimated_cycles; });
  // The table lists at most TABLE_ROWS phases, most cycles first.
  const std::size_t rows = std::min(phases.size(), TABLE_ROWS);
  std::vector<std::vector<std::string>> cells;
  for (std::size_t i = 0; i < rows; ++i) {
    const LoweredExchangePhase& phase = *phases[i];
    cells.push_back({std::to_string(phase.phase),
                     phase.phase < phase_names.size() ? phase_names[phase.phase] : "",
                     std::to_string(phase.cost.estimated_cycles), std::to_string(phase.cost.payload_words)});
  }
  constexpr std::string_view headings[] = {"phase", "name", "cycles", "words"};
  return "<p>The " + std::to_string(rows) + " most expensive of " + std::to_string(phases.size()) +
         " exchange phases:</p>\n" + figure_table(headings, cells);
}

// ---- cycles per phase ----

constexpr std::string_view EXCHANGE_COLOUR = "#3182ce";
constexpr std::string_view COMPUTE_COLOUR = "#dd6b20";

// Exchange cycles from the lowering and, stacked on them, compute cycles from the estimate, per phase or
// summed over runs of phases.
std::string cycles_per_phase(const Schedule& schedule, const std::vector<LoweredExchangePhase>& exchanges,
                             const Summary& summary, const std::vector<std::string>& phase_names) {
  const std::size_t phases = schedule.phases.size();
  if (phases == 0) return "<p>The schedule has no phases.</p>\n";
  std::vector<std::uint64_t> exchange_cycles(phases, 0);
  std::vector<std::uint64_t> compute_cycles(phases, 0);
  for (const LoweredExchangePhase& phase : exchanges)
    if (phase.phase < phases) exchange_cycles[phase.phase] = phase.cost.estimated_cycles;
  if (summary.estimate)
    for (const compiler::PhaseEstimate& phase : summary.estimate->phases)
      if (!phase.exchange && phase.phase < phases) compute_cycles[phase.phase] = phase.cycles;
  // With 1000 phases, the run is ceil(1000 / 450) = 3 and there are ceil(1000 / 3) = 334 bars.
  const std::size_t run = ceil_div(phases, CYCLE_COLUMNS);
  const std::size_t columns = ceil_div(phases, run);
  std::vector<std::uint64_t> exchange_summed(columns, 0);
  std::vector<std::uint64_t> compute_summed(columns, 0);
  for (std::size_t p = 0; p < phases; ++p) {
    exchange_summed[p / run] += exchange_cycles[p];
    compute_summed[p / run] += compute_cycles[p];
  }
  // most starts at 1, so bar heights never divide by zero.
  std::uint64_t most = 1;
  for (std::size_t column = 0; column < columns; ++column)
    most = std::max(most, exchange_summed[column] + compute_summed[column]);
  constexpr double HEIGHT = 160;
  const double width = PLOT_WIDTH / static_cast<double>(columns);
  // With most at 1000, 250 cycles give 40 pixels. Any nonzero count gets at least one pixel, and
  // zero draws nothing.
  const auto bar_height = [&](std::uint64_t cycles) {
    return cycles == 0 ? 0.0
                       : std::max(1.0, HEIGHT * static_cast<double>(cycles) / static_cast<double>(most));
  };
  Svg svg(LABEL_WIDTH + PLOT_WIDTH + 10, HEIGHT + 36);
  svg.rect(LABEL_WIDTH, 0, PLOT_WIDTH, HEIGHT, "#f7fafc");
  for (std::size_t column = 0; column < columns; ++column) {
    const std::size_t first = column * run;
    const std::size_t last = std::min(first + run, phases) - 1;
    const std::string where =
        (first == last ? phase_title(phase_names, first) : "phases " + span_text(first, last)) + ": ";
    const double x = LABEL_WIDTH + width * static_cast<double>(column);
    const double exchange_height = bar_height(exchange_summed[column]);
    const double compute_height = bar_height(compute_summed[column]);
    if (exchange_height > 0) {
      std::string title = where + std::to_string(exchange_summed[column]) + " exchange cycles";
      // A single-phase bar also counts the transfers of that phase.
      if (first == last)
        title += ", " +
                 std::to_string(std::get<Phase::Exchange>(schedule.phases[first].value).transfers.size()) +
                 " transfers";
      svg.rect(x, HEIGHT - exchange_height, std::max(1.0, width - 0.5), exchange_height, EXCHANGE_COLOUR, 1,
               title);
    }
    // The compute bar is stacked on top, starting where the exchange bar ends.
    if (compute_height > 0)
      svg.rect(x, HEIGHT - exchange_height - compute_height, std::max(1.0, width - 0.5), compute_height,
               COMPUTE_COLOUR, 1,
               where + std::to_string(compute_summed[column]) + " estimated compute cycles");
  }
  // The y axis is labelled only at its top, with most, and at zero.
  svg.text(LABEL_WIDTH - 4, 12, std::to_string(most) + " cycles");
  svg.text(LABEL_WIDTH - 4, HEIGHT, "0");
  const std::size_t tick = std::max<std::size_t>(1, ceil_div(columns, 10));
  for (std::size_t column = 0; column < columns; column += tick)
    svg.text(LABEL_WIDTH + width * static_cast<double>(column), HEIGHT + 14, std::to_string(column * run),
             "start");
  svg.text(LABEL_WIDTH + PLOT_WIDTH, HEIGHT + 30, "phase", "end");
  return std::string("<p class=\"legend\"><span style=\"background:") + std::string(EXCHANGE_COLOUR) +
         "\"></span> exchange cycles (lowered) <span style=\"background:" + std::string(COMPUTE_COLOUR) +
         "\"></span> compute cycles (estimated)" +
         (run > 1 ? "; each bar sums a run of " + std::to_string(run) + " phases" : "") + "</p>\n" +
         svg.finish("exchange and compute cycles per phase");
}

// ---- estimated run time ----

// The estimate's totals and bounds, its breakdown by operation and its most expensive phases, as tables.
std::string estimate_tables(const Summary& summary, const std::vector<std::string>& phase_names) {
  // When the summary holds no estimate, its error() text is shown instead.
  if (!summary.estimate) return "<p>No estimate: " + escaped(summary.estimate.error()) + "</p>\n";
  const compiler::RunTimeEstimate& e = *summary.estimate;
  std::string html =
      "<p>" + std::to_string(e.total_cycles) + " cycles: exchange " + std::to_string(e.exchange_cycles) +
      " (lowered), compute " + std::to_string(e.compute_cycles) +
      " (estimated at the nominal tile rates). Compute bound " + std::to_string(e.compute_bound_cycles) +
      " cycles (estimate " + number(e.ratio_to_compute_bound()) + "×), fabric bound " +
      std::to_string(e.fabric_bound_cycles) + " cycles (estimate " + number(e.ratio_to_fabric_bound()) +
      "×).";
  // Commands without arguments are only counted here.
  if (e.unestimated_commands > 0)
    html += " " + std::to_string(e.unestimated_commands) +
            " commands carry no arguments (generic compiler) and are not estimated.";
  std::vector<std::vector<std::string>> operations;
  for (const compiler::OperationEstimate& operation : e.operations)
    operations.push_back({operation.operation, std::to_string(operation.commands),
                          std::to_string(operation.cycles), percent(operation.cycles, e.total_cycles),
                          std::to_string(operation.flops), std::to_string(operation.words_moved)});
  constexpr std::string_view operation_headings[] = {"operation", "commands", "cycles",
                                                     "share",     "FLOPs",    "words moved"};
  std::vector<const compiler::PhaseEstimate*> costliest;
  for (const compiler::PhaseEstimate& phase : e.phases) costliest.push_back(&phase);
  // Phases are ranked by cycles, with the stable sort keeping phase order among ties, and then cut
  // to TABLE_ROWS.
  std::ranges::stable_sort(costliest, std::ranges::greater{}, &compiler::PhaseEstimate::cycles);
  costliest.resize(std::min(costliest.size(), TABLE_ROWS));
  std::vector<std::vector<std::string>> phases;
  for (const compiler::PhaseEstimate* phase : costliest)
    phases.push_back({std::to_string(phase->phase),
                      phase->phase < phase_names.size() ? phase_names[phase->phase] : "", phase->operation,
                      std::to_string(phase->cycles), percent(phase->cycles, e.total_cycles),
                      std::to_string(phase->busy_tiles), std::to_string(phase->flops),
                      std::to_string(phase->words_moved)});
  constexpr std::string_view phase_headings[] = {
      "phase", "name", "slowest operation", "cycles", "share", "busy tiles", "FLOPs", "words moved"};
  return html + "</p>\n<h3>By operation</h3>\n" + figure_table(operation_headings, operations) + "<h3>The " +
         std::to_string(costliest.size()) + " most expensive of " + std::to_string(e.phases.size()) +
         " phases</h3>\n" + figure_table(phase_headings, phases);
}

// ---- top tiles ----

std::string top_tiles(const Occupancy& occupancy, const std::vector<std::string>& phase_names) {
  std::vector<TilePeak> peaks = tile_peaks(occupancy);
  std::ranges::stable_sort(peaks, std::ranges::greater{}, &TilePeak::bytes);
  peaks.resize(std::min(peaks.size(), TOP_TILES));
  // Zero peaks sort last, so erasing them after truncation leaves only tiles that hold something.
  std::erase_if(peaks, [](const TilePeak& peak) { return peak.bytes == 0; });
  if (peaks.empty()) return "<p>No tile holds any SRAM.</p>\n";
  constexpr double BAR = 18;
  // After sorting, the first peak is the largest and is nonzero, so it can scale every bar.
  const double most = static_cast<double>(peaks.front().bytes);
  Svg svg(LABEL_WIDTH + PLOT_WIDTH + 10, BAR * static_cast<double>(peaks.size()) + 4);
  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    const TilePeak& peak = peaks[i];
    const std::size_t cell = peak.tile * occupancy.phases + peak.phase;
    const double y = BAR * static_cast<double>(i);
    // The longest bar is PLOT_WIDTH − 140 = 760 pixels, leaving room for its byte label; half the
    // top peak gives 380 pixels.
    const double width = (PLOT_WIDTH - 140) * static_cast<double>(peak.bytes) / most;
    svg.text(LABEL_WIDTH - 4, y + 13, "tile " + std::to_string(peak.tile));
    svg.rect(LABEL_WIDTH, y + 2, std::max(1.0, width), BAR - 4, HOME_COLOUR, 1,
             "tile " + std::to_string(peak.tile) + ": " + std::to_string(peak.bytes) + " bytes at " +
                 phase_title(phase_names, peak.phase) + " (home " + std::to_string(occupancy.home[cell]) +
                 ", receive buffers " + std::to_string(occupancy.staging[cell]) + ")");
    svg.text(LABEL_WIDTH + width + 6, y + 13, std::to_string(peak.bytes) + " bytes", "start");
    rows.push_back({std::to_string(peak.tile), std::to_string(peak.bytes),
                    percent(peak.bytes, package::TILE_SRAM_LIMIT), phase_title(phase_names, peak.phase),
                    std::to_string(occupancy.home[cell]), std::to_string(occupancy.staging[cell])});
  }
  constexpr std::string_view headings[] = {"tile",     "peak bytes", "of SRAM",
                                           "first at", "home",       "receive buffers"};
  return svg.finish("tiles with the highest peak SRAM") + figure_table(headings, rows);
}

std::string summary_table(const Summary& s) {
  std::string kernels;
  for (const auto& [name, count] : s.kernels)
    kernels += (kernels.empty() ? "" : ", ") + name + " × " + std::to_string(count);
  std::string bindings;
  for (const std::string& binding : s.bindings) bindings += (bindings.empty() ? "" : "; ") + binding;
  // Rows with an empty value are left out, such as kernels when there are none or the note when it
  // is empty; bindings shows "none" so that its row stays.
  const std::pair<std::string_view, std::string> rows[] = {
      {"phases", std::to_string(s.phases) + " (" + std::to_string(s.exchange_phases) + " exchange, " +
                     std::to_string(s.phases - s.exchange_phases) + " compute), " +
                     std::to_string(s.program_steps) + " steps per tile program"},
      {"tiles", std::to_string(s.tiles_used) + " used of " + std::to_string(s.tile_count)},
      {"peak SRAM", std::to_string(s.peak_bytes) + " bytes held on tile " + std::to_string(s.peak_tile) +
                        ", " + percent(s.peak_bytes, package::TILE_SRAM_LIMIT) + " of its " +
                        std::to_string(package::TILE_SRAM_LIMIT) + " bytes"},
      {"exchange",
       std::to_string(s.exchange_cycles) + " cycles, " + std::to_string(s.words_moved) + " words moved"},
      {"estimate", s.estimate ? std::to_string(s.estimate->total_cycles) + " cycles: exchange " +
                                    std::to_string(s.estimate->exchange_cycles) + ", compute " +
                                    std::to_string(s.estimate->compute_cycles)
                              : "none: " + s.estimate.error()},
      {"kernels", kernels},
      {"bindings", bindings.empty() ? "none" : bindings},
      {"note", s.note},
  };
  std::string table = "<table>";
  for (const auto& [name, value] : rows)
    if (!value.empty()) table += "<tr><th>" + std::string(name) + "</th><td>" + escaped(value) + "</td></tr>";
  return table + "</table>\n";
}

// The legend rule gives the colour swatches of every legend their size.
constexpr std::string_view STYLE = R"(<style>
body{font:14px/1.4 system-ui,sans-serif;margin:24px;color:#1a202c;max-width:1060px}
h1{font-size:20px}h2{font-size:17px;margin-top:28px}h3{font-size:14px}
table{border-collapse:collapse}th{text-align:left;padding:2px 14px 2px 0;vertical-align:top}
table.figures{margin:8px 0}table.figures td{padding:1px 14px 1px 0;font-variant-numeric:tabular-nums}
svg{display:block;font-size:11px}svg text{fill:#4a5568}
.legend span{display:inline-block;width:12px;height:12px;vertical-align:middle}
</style>)";

}  // namespace

std::string html_report(const Compilation& compilation, const Summary& summary) {
  // Occupancy, tensor names and phase names are computed once and shared by every section.
  const Occupancy held = occupancy(compilation.schedule);
  const TensorNames names = tensor_names(compilation.bindings);
  const std::vector<std::string> phases = phase_names(compilation.schedule, names);
  const std::string title = escaped(compilation.title);
  // The page's sections in order: a heading and its body. Tables of figures sit beside the pictures they
  // summarise; a new section (a table of its own) joins this list.
  const std::pair<std::string_view, std::string> sections[] = {
      {"SRAM held per tile over the phases", sram_heat_map(compilation.schedule, held, names, phases)},
      {"Exchange timeline of each epoch", exchange_timelines(compilation.exchanges, names, phases)},
      {"Cycles per phase", cycles_per_phase(compilation.schedule, compilation.exchanges, summary, phases) +
                               exchange_table(compilation.exchanges, phases)},
      {"Estimated run time", estimate_tables(summary, phases)},
      {"Tiles with the highest peak SRAM", top_tiles(held, phases)},
  };
  // The title is escaped once and used in both the title element and the page heading.
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>yoru report: " + title +
      "</title>" + std::string(STYLE) + "</head><body>\n<h1>" + title + "</h1>\n" + summary_table(summary);
  for (const auto& [heading, body] : sections) page += "<h2>" + std::string(heading) + "</h2>\n" + body;
  return page + "</body></html>\n";
}

}  // namespace yoru::tool
