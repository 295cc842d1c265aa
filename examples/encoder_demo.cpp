// Builds a transformer-encoder layer, compiles it with the default options, lowers it to per-tile programs
// for the VREX board and prints what the compiler produced, followed by a checksum of the host reference on
// a fixed input. With --planners it composes the layer from the operator planners instead and can run it on
// the device model against the reference. In its gemm mode it plans one blocked GEMM instead, lowers it for
// the board and prints its blocks, waves, phases, exchange cycles and resident bytes per tile.

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <yoru/compiler.hpp>
#include <yoru/exchange.hpp>
#include <yoru/model.hpp>

namespace {

using namespace yoru::compiler;

// Printed whole by usage_exit: to standard output for --help, and after the error on standard
// error.
constexpr std::string_view USAGE =
    R"(usage: encoder_demo [--sequence N] [--hidden N] [--heads N] [--feed-forward N]
                    [--planners [--tiles T] [--run]]
       encoder_demo gemm [--m M] [--k K] [--n N] [--type f16|f16f8|f32] [--tiles T] [--row-block R] [--run]

Builds a transformer-encoder layer of the given sizes (defaults 32, 64, 4, 256), compiles it for
the YORU21 tiles with the default compiler options, lowers it for the VREX board and prints the tensors,
their layouts, the phases, the SRAM plan, the lowered exchanges and tile programs, and a checksum of the
host reference output for a deterministic input whose rows differ (values in [-1, 1]).

--planners: composes the same layer from the operator planners (appended GEMMs with their bias adds,
affine layer norms, flash attention, GeLU and residual adds) on T tiles (default 1472), lowers it for
the VREX board and prints its phases, exchange cycles and peak resident bytes per tile. With --run it
also loads the reference's deterministic weights (zero biases, identity affine rows), runs the layer on
the device model and prints what the run did, its output checksum and its relative error: the largest
absolute difference from the reference divided by the reference's largest magnitude.

gemm: plans the blocked product output[M x N] = left[M x K] x right[K x N] (defaults 2048 each) on T
tiles (default 1472) in 64-column blocks with 32-deep inner blocks, resident data in [0xa0000, 0xe8000).
The type is f32 (default), f16, or f16f8 (16-bit activations, 8-bit weights expanded before use). R is
the target rows per row block; without it the row-block tuning chooses one. The plan is lowered for the
VREX board, and the demo prints its blocks, waves, phases, the lowered exchange phases with their
estimated cycles, the tile programs and the peak resident bytes per tile. With --run it also fills the
operands with deterministic values in [-1, 1], runs the lowered programs on the device model and prints
what the run did and its relative error: the largest absolute difference from the host product divided
by the largest magnitude of the host product.
)";

// Parses `value` as the number for option `word`, or says why it is not one.
template <typename Number>
std::optional<Number> parse_number(std::string_view word, std::string_view value, std::string& error) {
  // from_chars on the unsigned types used here accepts only digits, with no sign or spaces, and
  // reports overflow as an error.
  Number number = 0;
  const auto [end, status] = std::from_chars(value.data(), value.data() + value.size(), number);
  // The whole value must be consumed, so "12x" fails even though "12" parses.
  if (status == std::errc{} && end == value.data() + value.size()) return number;
  // A bound as wide as a machine word says nothing to the reader.
  const std::string range = sizeof(Number) < sizeof(std::size_t)
                                ? "an integer from 0 to " + std::to_string(std::numeric_limits<Number>::max())
                                : "a non-negative integer";
  // For uint16_t the message reads, for example, --tiles needs an integer from 0 to 65535, not
  // "70000".
  error = std::string(word) + " needs " + range + ", not \"" + std::string(value) + "\"";
  return std::nullopt;
}

// The encoder command line: the four sizes and the planner path's options, or a request for help, or why
// it could not be read.
struct Arguments {
  // Starts from EncoderConfig's defaults; each size option overwrites one field.
  EncoderConfig config;
  bool planners = false;
  // Empty means the planner path uses 1472 tiles.
  std::optional<std::uint16_t> tiles;
  bool run = false;
  bool help = false;
  // Non-empty means parsing stopped at the first problem; usage_exit prints it.
  std::string error;
};

Arguments parse_arguments(std::span<char*> words) {
  Arguments arguments;
  // Pointers to members let one branch parse and store all four sizes.
  const std::map<std::string_view, std::size_t EncoderConfig::*> sizes = {
      {"--sequence", &EncoderConfig::sequence},
      {"--hidden", &EncoderConfig::hidden},
      {"--heads", &EncoderConfig::heads},
      {"--feed-forward", &EncoderConfig::feed_forward}};
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    // Returns at once, so --help wins over problems after it but not over ones before it.
    if (word == "--help" || word == "-h") {
      arguments.help = true;
      return arguments;
    }
    // Flags with no value; whether --run is paired with --planners is checked after the loop, so
    // their order does not matter.
    if (word == "--planners" || word == "--run") {
      (word == "--run" ? arguments.run : arguments.planners) = true;
      continue;
    }
    // Only a --tiles followed by a word is parsed here; a trailing --tiles falls through to the
    // "needs a value" error below.
    if (word == "--tiles" && i + 1 < words.size()) {
      arguments.tiles = parse_number<std::uint16_t>(word, words[++i], arguments.error);
      if (!arguments.tiles) return arguments;
      continue;
    }
    const auto size = sizes.find(word);
    // --tiles is excluded so that a trailing --tiles reports a missing value rather than an
    // unknown option.
    if (size == sizes.end() && word != "--tiles") {
      arguments.error = "unknown option " + std::string(word);
      return arguments;
    }
    if (i + 1 == words.size()) {
      arguments.error = std::string(word) + " needs a value";
      return arguments;
    }
    // Reaching here means `size` was found, since --tiles with a value already continued.
    const auto number = parse_number<std::size_t>(word, words[++i], arguments.error);
    if (!number) return arguments;
    arguments.config.*(size->second) = *number;
  }
  // After the loop, so "--run --planners" is accepted as well as the other order; the first
  // failing check sets the error.
  if ((arguments.tiles || arguments.run) && !arguments.planners)
    arguments.error = "--tiles and --run need --planners";
  else if (arguments.tiles && (*arguments.tiles == 0 || *arguments.tiles > 1472))
    arguments.error = "--tiles must be between 1 and 1472 for the VREX board";
  return arguments;
}

// The gemm command line: sizes, type, tiles and an optional row block.
struct GemmArguments {
  // Defaults of the product's three sizes, which the usage text states.
  std::uint16_t rows = 2048;
  std::uint16_t inner_dimension = 2048;
  std::uint16_t columns = 2048;
  GemmDataType type = GemmDataType::F32{};
  std::uint16_t tiles = 1472;
  // Empty means the row-block tuning chooses the rows per block.
  std::optional<std::uint16_t> row_block;
  bool run = false;
  bool help = false;
  std::string error;
};

GemmArguments parse_gemm_arguments(std::span<char*> words) {
  GemmArguments arguments;
  // --tiles sits in the same map as the sizes, so it is parsed and stored the same way.
  const std::map<std::string_view, std::uint16_t GemmArguments::*> sizes = {
      {"--m", &GemmArguments::rows},
      {"--k", &GemmArguments::inner_dimension},
      {"--n", &GemmArguments::columns},
      {"--tiles", &GemmArguments::tiles}};
  // Type names are matched exactly, so "F16" is rejected.
  const std::map<std::string_view, GemmDataType> types = {
      {"f16", GemmDataType::F16{}}, {"f16f8", GemmDataType::F16F8Weights{0}}, {"f32", GemmDataType::F32{}}};
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word == "--help" || word == "-h") {
      arguments.help = true;
      return arguments;
    }
    if (word == "--run") {
      arguments.run = true;
      continue;
    }
    // --run was handled above; every other word must be one of the options that take a value.
    const bool known = sizes.contains(word) || word == "--type" || word == "--row-block";
    if (!known) {
      arguments.error = "unknown gemm option " + std::string(word);
      return arguments;
    }
    if (i + 1 == words.size()) {
      arguments.error = std::string(word) + " needs a value";
      return arguments;
    }
    const std::string_view value = words[++i];
    if (word == "--type") {
      const auto type = types.find(value);
      if (type == types.end()) {
        arguments.error = "--type needs f16, f16f8 or f32, not \"" + std::string(value) + "\"";
        return arguments;
      }
      arguments.type = type->second;
      continue;
    }
    const auto number = parse_number<std::uint16_t>(word, value, arguments.error);
    if (!number) return arguments;
    // --row-block is not in the sizes map and would make sizes.at throw, so it is stored
    // separately.
    if (word == "--row-block")
      arguments.row_block = *number;
    else
      arguments.*(sizes.at(word)) = *number;
  }
  return arguments;
}

// Each run of consecutive tiles as "first..last", joined with ", ": "0..7", "0, 993..999".
std::string tile_text(const std::vector<std::uint16_t>& tiles) {
  std::string text;
  // Walks runs of ascending consecutive ids: {3, 4, 7} gives "3..4" and then ", 7". An empty list
  // gives an empty string.
  for (std::size_t start = 0; start < tiles.size();) {
    std::size_t end = start + 1;
    while (end < tiles.size() && tiles[end] == tiles[end - 1] + 1) ++end;
    text += (text.empty() ? "" : ", ") + std::to_string(tiles[start]);
    // A run of one tile prints without "..".
    if (end - start > 1) text += ".." + std::to_string(tiles[end - 1]);
    start = end;
  }
  return text;
}

std::string shape_text(const Shape& shape) {
  std::string text;
  // {128, 768} gives "128 x 768"; an empty shape gives an empty string.
  for (const std::size_t dimension : shape) text += (text.empty() ? "" : " x ") + std::to_string(dimension);
  return text;
}

std::string_view kind_text(TensorKind kind) {
  // Indexed by the enumerator's value, so the names must follow the declaration order of
  // TensorKind.
  static constexpr std::string_view names[] = {"input", "weight", "intermediate", "output"};
  return names[static_cast<std::size_t>(kind)];
}

std::string_view sharding_text(Sharding sharding) {
  // Indexed by the enumerator's value, so the names must follow the declaration order of Sharding.
  static constexpr std::string_view names[] = {"replicated", "rows", "columns", "heads"};
  return names[static_cast<std::size_t>(sharding)];
}

void print_graph(const Graph& graph, const Schedule& schedule) {
  std::cout << "Graph: " << graph.tensors.size() << " tensors, " << graph.ops.size() << " operations, output";
  for (const TensorId output : graph.outputs) std::cout << " " << graph.tensors[output.value].name;
  std::cout << "\n\nTensors and their layouts:\n";
  std::cout << "  id  name                  kind          shape       tiles   count  sharding\n";
  for (const Tensor& tensor : graph.tensors) {
    // Layouts are looked up by tensor id, so the schedule needs one layout for each id in the
    // graph.
    const Layout& layout = schedule.layouts[tensor.id.value];
    // std::left stays in effect for the name, kind, shape and tiles columns; std::right is
    // restored before the count.
    std::cout << "  " << std::setw(2) << tensor.id.value << "  " << std::left << std::setw(22) << tensor.name
              << std::setw(14) << kind_text(tensor.kind) << std::setw(12) << shape_text(tensor.shape)
              << std::setw(8) << tile_text(layout.tiles) << std::right << std::setw(5) << layout.tiles.size()
              << "  " << sharding_text(layout.sharding) << "\n";
  }
  std::cout << "\nOperations:\n";
  for (const Op& op : graph.ops) {
    std::string inputs;
    for (const TensorId input : op.inputs)
      inputs += (inputs.empty() ? "" : ", ") + graph.tensors[input.value].name;
    std::cout << "  " << std::setw(2) << op.id.value << "  " << std::left << std::setw(11)
              << operation_name(op.kind) << std::right << inputs << " -> "
              << graph.tensors[op.output.value].name << "\n";
  }
}

void print_phases(const Graph& graph, const Schedule& schedule) {
  std::size_t compute_phases = 0;
  std::size_t commands = 0;
  std::vector<std::string> exchanges;
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    if (const auto* compute = std::get_if<Phase::Compute>(&schedule.phases[p].value)) {
      ++compute_phases;
      commands += compute->commands.size();
      continue;
    }
    // Any phase that is not Compute is read as an Exchange.
    const auto& transfers = std::get<Phase::Exchange>(schedule.phases[p].value).transfers;
    std::uint64_t bytes = 0;
    std::vector<std::string> tensors;
    for (const Transfer& transfer : transfers) {
      bytes += transfer.bytes;
      const std::string& name = graph.tensors[transfer.tensor.value].name;
      // Names are kept once each, in the order first seen.
      if (std::ranges::find(tensors, name) == tensors.end()) tensors.push_back(name);
    }
    std::string line = "  phase " + std::to_string(p) + ": " + std::to_string(transfers.size()) +
                       " transfers, " + std::to_string(bytes) + " bytes of";
    for (const std::string& name : tensors) line += " " + name;
    // Exchange lines are collected first so the totals line can print above them.
    exchanges.push_back(line);
  }
  std::cout << "\nPhases: " << schedule.phases.size() << " (" << compute_phases << " compute, "
            << exchanges.size() << " exchange)\n";
  for (const std::string& line : exchanges) std::cout << line << "\n";
  std::cout << "  " << commands << " kernel commands using " << kernel_variants(schedule).size()
            << " kernel variants\n";
}

void print_memory(const Schedule& schedule) {
  // Indexed by the variant index of the allocation kind, so the names must follow the order of
  // AllocationKind's alternatives.
  static constexpr std::string_view kinds[] = {"Home", "HomeAlias", "ExchangeStaging"};
  std::size_t counts[std::size(kinds)] = {};
  std::uint64_t bytes[std::size(kinds)] = {};
  for (const Allocation& allocation : schedule.allocations) {
    ++counts[allocation.kind.value.index()];
    bytes[allocation.kind.value.index()] += allocation.size;
  }
  // Columns widen with their largest number.
  const auto width = [](std::uint64_t largest, int least) {
    // Digits of the largest value plus one space, at least `least`: a largest byte count of
    // 1234567 gives 8, so the column stays 10 wide.
    return std::max(least, static_cast<int>(std::to_string(largest).size()) + 1);
  };
  const int count_width = width(*std::ranges::max_element(counts), 5);
  const int bytes_width = width(*std::ranges::max_element(bytes), 10);
  std::cout << "\nAllocations: " << schedule.allocations.size() << "\n";
  for (std::size_t k = 0; k < std::size(kinds); ++k)
    std::cout << "  " << std::left << std::setw(16) << kinds[k] << std::right << std::setw(count_width)
              << counts[k] << std::setw(bytes_width) << bytes[k] << " bytes\n";

  // With no peaks the section is skipped, which also keeps front() and the mean's division away
  // from an empty list.
  if (schedule.peak_sram.empty()) return;
  const auto largest =
      std::ranges::max_element(schedule.peak_sram, {}, [](const auto& entry) { return entry.second; });
  std::vector<std::uint32_t> peaks;
  for (const auto& [tile, peak] : schedule.peak_sram) peaks.push_back(peak);
  std::ranges::sort(peaks);
  const std::uint64_t total = std::accumulate(peaks.begin(), peaks.end(), std::uint64_t{0});
  std::cout << "\nPeak SRAM per tile (bytes above the memory base):\n"
            << "  largest " << largest->second << " (0x" << std::hex << largest->second << std::dec
            << ") on tile " << largest->first << "\n"
            << "  " << peaks.size() << " tiles: smallest " << peaks.front() << ", median "
            << peaks[peaks.size() / 2] << ", mean " << total / peaks.size() << "\n";
}

// "1 group", "3 groups".
std::string counted(std::size_t count, std::string_view noun) {
  // Only adds "s": 0 gives "0 groups".
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

// Groups of a later slot have every row shifted by a leading delay of the slot's start cycle, while the rows
// of the first slot open with their multiplexer select; the distinct start cycles count the slots.
std::size_t slot_count(const LoweredExchangeEpoch& epoch) {
  // Distinct start cycles, with 0 for the unshifted first slot.
  std::set<std::uint32_t> starts;
  for (const LoweredExchangeGroup& group : epoch.groups) {
    // Reads the second word of the first receiver row, so each group needs a receiver whose row
    // has at least two words.
    const std::uint32_t second = group.receivers.front()[1];
    const bool shifted = (second & 0xfff80000) == 0x40a00000;
    // A word matching the mask pattern yields the start cycle that instruction_advance reads from
    // it; any other word counts as cycle 0.
    starts.insert(shifted ? yoru::exchange::instruction_advance(second) : 0);
  }
  return starts.size();
}

void print_lowering(const std::vector<LoweredExchangePhase>& exchanges,
                    const std::vector<LoweredTileProgram>& programs) {
  std::cout << "\nLowered for the VREX board:\n";
  for (const LoweredExchangePhase& phase : exchanges) {
    std::size_t groups = 0;
    std::size_t slots = 0;
    for (const LoweredExchangeEpoch& epoch : phase.epochs) {
      groups += epoch.groups.size();
      slots += slot_count(epoch);
    }
    std::cout << "  exchange phase " << phase.phase << ": " << counted(groups, "group") << " in "
              << counted(slots, "slot") << ", " << phase.cost.payload_words << " payload words, "
              << phase.cost.estimated_cycles << " estimated cycles\n";
  }
  // Groups tiles by program length; the map prints lengths in ascending order, each with its tiles
  // in program order.
  std::map<std::size_t, std::vector<std::uint16_t>> tiles_by_steps;
  for (const LoweredTileProgram& program : programs)
    tiles_by_steps[program.steps.size()].push_back(program.tile);
  std::cout << "  " << programs.size() << " tile programs:\n";
  for (const auto& [steps, tiles] : tiles_by_steps)
    std::cout << "    " << counted(steps, "step") << " on " << counted(tiles.size(), "tile") << " ("
              << tile_text(tiles) << ")\n";
}

// Sums the output in order in 32-bit floats and fingerprints its bits (FNV-1a) so that runs can be compared
// bit for bit.
void print_checksum(std::string_view title, const std::vector<float>& output) {
  float sum = 0.0f;
  // 2166136261 and 16777619 are the 32-bit FNV-1a offset basis and prime; each float's four bytes
  // are fed in from the lowest.
  std::uint32_t fingerprint = 2166136261u;
  for (const float value : output) {
    // Sequential float addition, so the sum depends on the output's order, which is the same on
    // every run.
    sum += value;
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8)
      fingerprint = (fingerprint ^ ((bits >> shift) & 0xFF)) * 16777619u;
  }
  // Nine significant digits are enough to tell any two floats apart; hex and the '0' fill are
  // reset afterwards so later output is unaffected.
  std::cout << "\n"
            << title << ":\n"
            << "  " << output.size() << " values, sum " << std::setprecision(9) << sum << ", FNV-1a 0x"
            << std::hex << std::setw(8) << std::setfill('0') << fingerprint << std::dec << std::setfill(' ')
            << "\n";
}

std::string_view type_text(const GemmDataType& type) {
  static constexpr std::string_view names[] = {"f16", "f16f8", "f32"};
  // Indexed by the variant index, so the names must follow the order of GemmDataType's
  // alternatives.
  return names[type.value.index()];
}

void print_gemm_blocks(const BlockedGemmConfig& config, bool tuned, const BlockedGemmPlan& plan) {
  std::cout << "GEMM: output[" << config.rows << " x " << config.columns << "] = left[" << config.rows
            << " x " << config.inner_dimension << "] x right[" << config.inner_dimension << " x "
            << config.columns << "], " << type_text(config.data_type) << ", on "
            << counted(config.tile_count, "tile") << "\n  row block " << config.row_block_dimension
            << (tuned ? " (chosen by the row-block tuning)" : " (given)") << ", " << config.block_dimension
            << "-column blocks, inner blocks of " << config.inner_block_dimension << "\n";

  // Grid sizes come from the last placement's indices, so the output and right lists must be
  // non-empty and end with their largest block indices.
  const std::size_t row_grid = plan.output.back().block_row + 1u;
  const std::size_t column_grid = plan.output.back().block_column + 1u;
  const std::size_t inner_grid = plan.right.back().block_row + 1u;
  std::map<std::uint16_t, std::size_t> row_blocks_by_rows;
  // Only column-0 blocks are counted, so each row block is counted once, keyed by its height; a
  // shorter last row block shows up as its own entry.
  for (const BlockPlacement& block : plan.output)
    if (block.block_column == 0) ++row_blocks_by_rows[block.rows];
  std::cout << "\nBlocks:\n"
            << "  left   " << std::setw(7) << plan.left.size() << " (" << row_grid << " row blocks x "
            << inner_grid << " inner blocks)\n"
            << "  right  " << std::setw(7) << plan.right.size() << " (" << inner_grid << " inner blocks x "
            << column_grid << " column blocks)\n"
            << "  output " << std::setw(7) << plan.output.size() << " (" << row_grid << " row blocks x "
            << column_grid << " column blocks)\n  row blocks:";
  const char* separator = " ";
  for (const auto& [rows, count] : row_blocks_by_rows) {
    std::cout << separator << count << " of " << rows << " rows";
    separator = ", ";
  }
  // Rounds up: 2048 output blocks on 1472 tiles give (2048 + 1471) / 1472 = 2 waves.
  const std::size_t waves = (plan.output.size() + config.tile_count - 1) / config.tile_count;
  std::cout << "\n  " << counted(waves, "wave") << " of up to " << counted(config.tile_count, "output block")
            << "\n";
}

void print_gemm_phases(const Schedule& schedule) {
  std::size_t exchanges = 0;
  std::size_t transfers = 0;
  std::size_t commands = 0;
  // Any phase that is not Compute is counted as an exchange.
  for (const Phase& phase : schedule.phases) {
    if (const auto* compute = std::get_if<Phase::Compute>(&phase.value)) {
      commands += compute->commands.size();
    } else {
      ++exchanges;
      transfers += std::get<Phase::Exchange>(phase.value).transfers.size();
    }
  }
  std::cout << "\nPhases: " << schedule.phases.size() << " (" << schedule.phases.size() - exchanges
            << " compute, " << exchanges << " exchange), " << counted(commands, "kernel command") << ", "
            << counted(transfers, "transfer") << "\n";
}

// The most bytes each tile holds at once. An allocation holds its bytes over its lifetime; an alias names
// bytes inside storage already counted, and an empty lifetime holds nothing.
void print_resident_peaks(const Schedule& schedule) {
  // One list of (phase, byte change) events per tile; an allocation's tile must be below
  // tile_count.
  std::vector<std::vector<std::pair<std::size_t, std::int64_t>>> changes(schedule.tile_count);
  for (const Allocation& a : schedule.allocations) {
    if (std::holds_alternative<AllocationKind::HomeAlias>(a.kind.value) || a.live_from >= a.live_until)
      continue;
    changes[a.tile].emplace_back(a.live_from, a.size);
    changes[a.tile].emplace_back(a.live_until, -std::int64_t{a.size});
  }
  std::vector<std::pair<std::int64_t, std::uint16_t>> peaks;
  for (std::uint16_t tile = 0; tile < changes.size(); ++tile) {
    // At one phase the storage that ends is released before the storage that begins is taken.
    std::ranges::sort(changes[tile]);
    std::int64_t held = 0;
    std::int64_t peak = 0;
    // Pairs sort by phase, then by change, so a negative release comes first: A over [0, 2) with
    // 100 bytes and B over [2, 5) with 200 give events (0, 100), (2, -100), (2, 200), (5, -200),
    // held 100, 0, 200, 0, peak 200 rather than 300.
    for (const auto& [phase, bytes] : changes[tile]) peak = std::max(peak, held += bytes);
    peaks.emplace_back(peak, tile);
  }
  // Empty only when tile_count is 0.
  if (peaks.empty()) return;
  // The first of equal peaks, so the lowest tile.
  const auto largest = std::ranges::max_element(peaks, {}, [](const auto& peak) { return peak.first; });
  std::vector<std::int64_t> bytes;
  for (const auto& [peak, tile] : peaks) bytes.push_back(peak);
  std::ranges::sort(bytes);
  const std::int64_t total = std::accumulate(bytes.begin(), bytes.end(), std::int64_t{0});
  std::cout << "\nPeak resident bytes per tile (all storage live at once, aliases counted once):\n"
            << "  largest " << largest->first << " (0x" << std::hex << largest->first << std::dec
            << ") on tile " << largest->second << "\n"
            << "  " << counted(bytes.size(), "tile") << ": smallest " << bytes.front() << ", median "
            << bytes[bytes.size() / 2] << ", mean " << total / static_cast<std::int64_t>(bytes.size())
            << "\n";
}

// Answers --help (exit 0) and rejects unreadable options with the usage (exit 2); empty when the mode
// should run.
template <typename Parsed>
std::optional<int> usage_exit(const Parsed& arguments) {
  if (arguments.help) {
    std::cout << USAGE;
    return 0;
  }
  if (!arguments.error.empty()) {
    std::cerr << "encoder_demo: " << arguments.error << "\n" << USAGE;
    // Status 2 for a usage error, apart from the status 1 that fail returns for compile, lowering
    // and model errors.
    return 2;
  }
  return std::nullopt;
}

int fail(const CompileError& error) {
  std::cerr << "encoder_demo: " << error.to_string() << "\n";
  return 1;
}

// Runs the lowered GEMM on the device model with deterministic operands and compares with the host.
int run_on_model(const BlockedGemmPlan& plan, const BlockedGemmConfig& config,
                 const yoru::exchange::Topology& topology, const std::vector<LoweredTileProgram>& programs) {
  namespace model = yoru::model;
  const model::GemmFormats formats = model::gemm_formats(config.data_type);
  // The host product below is computed from these same stored operands, so it compares against
  // exactly the values written to SRAM.
  const model::HostMatrix left =
      model::stored(model::deterministic_matrix(config.rows, config.inner_dimension, 1), formats.left);
  const model::HostMatrix right =
      model::stored(model::deterministic_matrix(config.inner_dimension, config.columns, 2), formats.right);
  const auto model_fail = [](const model::ModelError& error) {
    std::cerr << "encoder_demo: " << error.to_string() << "\n";
    return 1;
  };
  // A fresh SRAM for the plan's tiles; both operands must be written into their planned blocks
  // before run, and the output is read back from plan.output.
  model::BoardSram sram(config.tile_count);
  if (auto written = model::write_blocks(sram, plan.left, left, formats.left); !written)
    return model_fail(written.error());
  if (auto written = model::write_blocks(sram, plan.right, right, formats.right); !written)
    return model_fail(written.error());
  const auto ran = model::run(sram, topology, plan.schedule, programs);
  if (!ran) return model_fail(ran.error());
  const auto output = model::read_blocks(sram, plan.output, config.rows, config.columns, formats.output);
  if (!output) return model_fail(output.error());
  std::cout << "\nRun on the device model: " << *ran
            << "relative error: " << model::relative_error(*output, model::host_product(left, right)) << "\n";
  return 0;
}

// Shared by both encoder paths, so their reference checksums carry the same title.
constexpr std::string_view REFERENCE_TITLE = "Reference output (deterministic input and weights)";

// Rows that differ from each other even after a layer norm, so that attention shows in the output.
yoru::model::HostMatrix encoder_input(const EncoderConfig& config) {
  // Seed 1, the same seed the GEMM path uses for its left operand.
  return yoru::model::deterministic_matrix(config.sequence, config.hidden, 1);
}

// The largest exchange phase and the sum over all of them.
void print_exchange_cycles(const std::vector<LoweredExchangePhase>& exchanges) {
  std::uint64_t cycles = 0;
  const LoweredExchangePhase* longest = nullptr;
  for (const LoweredExchangePhase& phase : exchanges) {
    cycles += phase.cost.estimated_cycles;
    // The strict > keeps the first of equal longest phases; with no phases longest stays null and
    // only the total of 0 prints.
    if (longest == nullptr || phase.cost.estimated_cycles > longest->cost.estimated_cycles) longest = &phase;
  }
  std::cout << "\nLowered for the VREX board: " << counted(exchanges.size(), "exchange phase") << ", "
            << cycles << " estimated exchange cycles in all";
  if (longest != nullptr)
    std::cout << ", the longest " << longest->cost.estimated_cycles << " (phase " << longest->phase << ")";
  std::cout << "\n";
}

int run_planned_encoder(const Arguments& arguments) {
  namespace model = yoru::model;
  const EncoderConfig& config = arguments.config;
  // parse_arguments has already limited --tiles to 1 to 1472.
  const std::uint16_t tiles = arguments.tiles.value_or(1472);
  const auto plan = layer::plan_encoder_layer(config, tiles, layer::encoder_layer_memory_policy());
  if (!plan) return fail(plan.error());
  // The shard height is read from the first input block, so the plan must have at least one.
  std::cout << "Encoder layer: sequence " << config.sequence << ", hidden " << config.hidden << ", heads "
            << config.heads << ", feed-forward " << config.feed_forward << "; composed from the planners for "
            << counted(tiles, "tile") << " in row shards of " << plan->input.front().rows << " rows\n";
  print_gemm_phases(plan->schedule);
  const auto topology = yoru::exchange::Topology::vrex();
  // One call yields both the lowered exchanges and the tile programs, used for printing and for
  // the run.
  const auto lowered = plan->schedule.lower(topology);
  if (!lowered) return fail(lowered.error());
  print_exchange_cycles(lowered->exchanges);
  print_resident_peaks(plan->schedule);

  const model::HostMatrix input = encoder_input(config);
  const EncoderWeights weights = EncoderWeights::deterministic(config);
  // Computed before the --run check, so the reference checksum prints either way.
  const auto reference = encoder_reference(config, input.values, weights);
  if (!reference) return fail(reference.error());
  print_checksum(REFERENCE_TITLE, *reference);
  if (!arguments.run) return 0;
  const auto ran = model::run_encoder_layer(*plan, lowered->programs, input, weights, topology);
  if (!ran) {
    std::cerr << "encoder_demo: " << ran.error().to_string() << "\n";
    return 1;
  }
  std::cout << "\nRun on the device model: " << ran->report;
  print_checksum("Device model output", ran->output.values);
  // A sequence × hidden matrix whose values are replaced by the reference, so relative_error
  // compares two HostMatrix values.
  model::HostMatrix expected(config.sequence, config.hidden);
  expected.values = *reference;
  std::cout << "relative error: " << model::relative_error(ran->output, expected) << "\n";
  return 0;
}

int run_gemm(std::span<char*> words) {
  const GemmArguments arguments = parse_gemm_arguments(words);
  if (const std::optional<int> status = usage_exit(arguments)) return *status;
  constexpr std::uint16_t BLOCK = 64;
  constexpr std::uint16_t INNER_BLOCK = 32;
  // A given --row-block skips the tuning; the same 64 and 32 block sizes go to both the tuning and
  // the config.
  const std::optional<std::uint16_t> row_block =
      arguments.row_block ? arguments.row_block
                          : choose_gemm_row_block_for(arguments.rows, INNER_BLOCK, arguments.columns, BLOCK,
                                                      arguments.tiles, arguments.type);
  if (!row_block) {
    std::cerr << "encoder_demo: the row-block tuning finds no feasible row block for " << arguments.rows
              << " rows and " << arguments.columns << " columns on " << arguments.tiles
              << " tiles; give one with --row-block\n";
    return 1;
  }
  const BlockedGemmConfig config{.rows = arguments.rows,
                                 .inner_dimension = arguments.inner_dimension,
                                 .columns = arguments.columns,
                                 .block_dimension = BLOCK,
                                 .inner_block_dimension = INNER_BLOCK,
                                 .row_block_dimension = *row_block,
                                 .tile_count = arguments.tiles,
                                 .data_base = YORU21_RESIDENT_DATA_BASE,
                                 .data_limit = YORU21_RESIDENT_DATA_LIMIT,
                                 .data_type = arguments.type,
                                 .retain_profile_metadata = false};
  const auto plan = plan_blocked_gemm(config);
  if (!plan) return fail(plan.error());

  const auto topology = yoru::exchange::Topology::vrex();
  const auto lowered = plan->schedule.lower(topology);
  if (!lowered) return fail(lowered.error());

  // !arguments.row_block marks the row block as tuned for the printout.
  print_gemm_blocks(config, !arguments.row_block, *plan);
  print_gemm_phases(plan->schedule);
  print_memory(plan->schedule);
  print_lowering(lowered->exchanges, lowered->programs);
  std::uint64_t cycles = 0;
  for (const LoweredExchangePhase& phase : lowered->exchanges) cycles += phase.cost.estimated_cycles;
  std::cout << "  " << cycles << " estimated exchange cycles in all\n";
  print_resident_peaks(plan->schedule);
  // The device run happens only after everything else has printed.
  return arguments.run ? run_on_model(*plan, config, topology, lowered->programs) : 0;
}

int run_encoder(std::span<char*> words) {
  const Arguments arguments = parse_arguments(words);
  if (const std::optional<int> status = usage_exit(arguments)) return *status;
  // The planner path branches off before the graph is built or compiled.
  if (arguments.planners) return run_planned_encoder(arguments);
  const EncoderConfig& config = arguments.config;
  // Default-constructed options; their tile_count is what the header line reports.
  const CompilerOptions options;

  const auto graph = encoder_graph(config);
  if (!graph) return fail(graph.error());
  const auto schedule = compile(*graph, options);
  if (!schedule) return fail(schedule.error());

  std::cout << "Encoder layer: sequence " << config.sequence << ", hidden " << config.hidden << ", heads "
            << config.heads << ", feed-forward " << config.feed_forward << "; compiled for "
            << options.tile_count << " tiles\n\n";
  print_graph(*graph, *schedule);
  print_phases(*graph, *schedule);
  print_memory(*schedule);

  const auto topology = yoru::exchange::Topology::vrex();
  const auto lowered = schedule->lower(topology);
  if (!lowered) return fail(lowered.error());
  print_lowering(lowered->exchanges, lowered->programs);

  // Compiling first bounds the sizes, so the reference below only runs on a layer that fits the tiles.
  const auto output =
      encoder_reference(config, encoder_input(config).values, EncoderWeights::deterministic(config));
  if (!output) return fail(output.error());
  print_checksum(REFERENCE_TITLE, *output);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Drops argv[0], leaving only the user's words.
  const std::span<char*> words = std::span(argv, static_cast<std::size_t>(argc)).subspan(1);
  // "gemm" is a mode only as the first word: "encoder_demo --run gemm" reaches the encoder parser,
  // which rejects "gemm" as an unknown option.
  if (!words.empty() && std::string_view(words.front()) == "gemm") return run_gemm(words.subspan(1));
  return run_encoder(words);
}
