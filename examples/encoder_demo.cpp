// Builds a transformer-encoder layer, compiles it with the default options and prints what the compiler
// produced, followed by a checksum of the host reference on a fixed input.

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <map>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <yoru/compiler.hpp>

namespace {

using namespace yoru::compiler;

constexpr std::string_view USAGE =
    R"(usage: encoder_demo [--sequence N] [--hidden N] [--heads N] [--feed-forward N]

Builds a transformer-encoder layer of the given sizes (defaults 32, 64, 4, 256), compiles it for
the YORU21 tiles with the default compiler options and prints the tensors, their layouts, the phases,
the SRAM plan and a checksum of the host reference output for input[i] = (i - 9) / 16.
)";

// The command line: the four sizes, or a request for help, or why it could not be read.
struct Arguments {
  EncoderConfig config;
  bool help = false;
  std::string error;
};

Arguments parse_arguments(std::span<char*> words) {
  Arguments arguments;
  const std::map<std::string_view, std::size_t EncoderConfig::*> sizes = {
      {"--sequence", &EncoderConfig::sequence},
      {"--hidden", &EncoderConfig::hidden},
      {"--heads", &EncoderConfig::heads},
      {"--feed-forward", &EncoderConfig::feed_forward}};
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word == "--help" || word == "-h") {
      arguments.help = true;
      return arguments;
    }
    const auto size = sizes.find(word);
    if (size == sizes.end()) {
      arguments.error = "unknown option " + std::string(word);
      return arguments;
    }
    if (i + 1 == words.size()) {
      arguments.error = std::string(word) + " needs a value";
      return arguments;
    }
    const std::string_view value = words[++i];
    std::size_t number = 0;
    const auto [end, status] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (status != std::errc{} || end != value.data() + value.size()) {
      arguments.error =
          std::string(word) + " needs a non-negative integer, not \"" + std::string(value) + "\"";
      return arguments;
    }
    arguments.config.*(size->second) = number;
  }
  return arguments;
}

// "0..7" for a run of consecutive tiles, "0, 2, 5" otherwise.
std::string tile_text(const std::vector<std::uint16_t>& tiles) {
  if (tiles.size() > 1 && tiles.back() - tiles.front() + 1u == tiles.size())
    return std::to_string(tiles.front()) + ".." + std::to_string(tiles.back());
  std::string text;
  for (const std::uint16_t tile : tiles) text += (text.empty() ? "" : ", ") + std::to_string(tile);
  return text;
}

std::string shape_text(const Shape& shape) {
  std::string text;
  for (const std::size_t dimension : shape) text += (text.empty() ? "" : " x ") + std::to_string(dimension);
  return text;
}

std::string_view kind_text(TensorKind kind) {
  static constexpr std::string_view names[] = {"input", "weight", "intermediate", "output"};
  return names[static_cast<std::size_t>(kind)];
}

std::string_view sharding_text(Sharding sharding) {
  static constexpr std::string_view names[] = {"replicated", "rows", "columns", "heads"};
  return names[static_cast<std::size_t>(sharding)];
}

void print_graph(const Graph& graph, const Schedule& schedule) {
  std::cout << "Graph: " << graph.tensors.size() << " tensors, " << graph.ops.size() << " operations, output";
  for (const TensorId output : graph.outputs) std::cout << " " << graph.tensors[output.value].name;
  std::cout << "\n\nTensors and their layouts:\n";
  std::cout << "  id  name                  kind          shape       tiles   count  sharding\n";
  for (const Tensor& tensor : graph.tensors) {
    const Layout& layout = schedule.layouts[tensor.id.value];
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
    const auto& transfers = std::get<Phase::Exchange>(schedule.phases[p].value).transfers;
    std::uint64_t bytes = 0;
    std::vector<std::string> tensors;
    for (const Transfer& transfer : transfers) {
      bytes += transfer.bytes;
      const std::string& name = graph.tensors[transfer.tensor.value].name;
      if (std::ranges::find(tensors, name) == tensors.end()) tensors.push_back(name);
    }
    std::string line = "  phase " + std::to_string(p) + ": " + std::to_string(transfers.size()) +
                       " transfers, " + std::to_string(bytes) + " bytes of";
    for (const std::string& name : tensors) line += " " + name;
    exchanges.push_back(line);
  }
  std::cout << "\nPhases: " << schedule.phases.size() << " (" << compute_phases << " compute, "
            << exchanges.size() << " exchange)\n";
  for (const std::string& line : exchanges) std::cout << line << "\n";
  std::cout << "  " << commands << " kernel commands using " << kernel_variants(schedule).size()
            << " kernel variants\n";
}

void print_memory(const Schedule& schedule) {
  static constexpr std::string_view kinds[] = {"Home", "HomeAlias", "ExchangeStaging"};
  std::size_t counts[std::size(kinds)] = {};
  std::uint64_t bytes[std::size(kinds)] = {};
  for (const Allocation& allocation : schedule.allocations) {
    ++counts[allocation.kind.value.index()];
    bytes[allocation.kind.value.index()] += allocation.size;
  }
  std::cout << "\nAllocations: " << schedule.allocations.size() << "\n";
  for (std::size_t k = 0; k < std::size(kinds); ++k)
    std::cout << "  " << std::left << std::setw(16) << kinds[k] << std::right << std::setw(5) << counts[k]
              << std::setw(10) << bytes[k] << " bytes\n";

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

// Sums the output in order in 32-bit floats and fingerprints its bits (FNV-1a) so that runs can be compared
// bit for bit.
void print_checksum(const std::vector<float>& output) {
  float sum = 0.0f;
  std::uint32_t fingerprint = 2166136261u;
  for (const float value : output) {
    sum += value;
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8)
      fingerprint = (fingerprint ^ ((bits >> shift) & 0xFF)) * 16777619u;
  }
  std::cout << "\nReference output (input[i] = (i - 9) / 16, deterministic weights):\n"
            << "  " << output.size() << " values, sum " << std::setprecision(9) << sum << ", FNV-1a 0x"
            << std::hex << std::setw(8) << std::setfill('0') << fingerprint << std::dec << std::setfill(' ')
            << "\n";
}

int fail(const CompileError& error) {
  std::cerr << "encoder_demo: " << error.to_string() << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const Arguments arguments = parse_arguments(std::span(argv, static_cast<std::size_t>(argc)).subspan(1));
  if (arguments.help) {
    std::cout << USAGE;
    return 0;
  }
  if (!arguments.error.empty()) {
    std::cerr << "encoder_demo: " << arguments.error << "\n" << USAGE;
    return 2;
  }
  const EncoderConfig& config = arguments.config;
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

  // Compiling first bounds the sizes, so the reference below only runs on a layer that fits the tiles.
  std::vector<float> input(config.sequence * config.hidden);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = (static_cast<float>(i) - 9.0f) / 16.0f;
  const auto output = encoder_reference(config, input, EncoderWeights::deterministic(config));
  if (!output) return fail(output.error());
  print_checksum(*output);
  return 0;
}
