// The heap a lowering will hold, estimated from its schedule before anything is lowered.

#include <algorithm>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "yoru/compiler/lowering.hpp"

namespace yoru::compiler {

namespace {

// What the allocator hands out for a request of `bytes`: the payload and an 8-byte header rounded up to
// 16 bytes, 32 at least (glibc's malloc); nothing for no request.
std::uint64_t heap(std::uint64_t bytes) {
  return bytes == 0 ? 0 : std::max<std::uint64_t>(32, (bytes + 8 + 15) & ~std::uint64_t{15});
}

std::uint64_t heap_of(const std::string& text) {
  // Short strings live inside the object.
  return text.capacity() > 15 ? heap(text.capacity() + 1) : 0;
}

template <typename Vector>
std::uint64_t heap_of(const Vector& items) {
  return heap(items.capacity() * sizeof(typename Vector::value_type));
}

// A red-black tree node holds its colour and three links before the value.
constexpr std::uint64_t TREE_NODE_LINKS = 32;

// Counted per command, though copies share a block.
std::uint64_t heap_of(const Metadata& metadata) {
  return heap(metadata.block_bytes());
}

std::uint64_t command_heap(const KernelCommand& command) {
  std::uint64_t bytes = heap_of(command.inputs) + heap_of(command.arguments) +
                        heap_of(command.specialization.operation) + heap_of(command.specialization.shape) +
                        heap_of(command.specialization.role) + heap_of(command.metadata);
  return bytes;
}

// The words of one exchange role's row body, as the fabric encodes a transfer of one block: its timed
// events and address words. Measured on planned GEMMs, MLPs and encoder layers, where it stays below 7.
constexpr std::uint64_t WORDS_PER_ROLE = 5;
// A tile's exchange program holds its entry word, a padding delay and its return word besides its roles,
// in a buffer reserved for 14 words and doubled when that is not enough.
constexpr std::uint64_t PROGRAM_FRAME_WORDS = 3;
constexpr std::uint64_t PROGRAM_RESERVED_WORDS = 14;

std::uint64_t program_capacity(std::uint64_t words) {
  std::uint64_t capacity = PROGRAM_RESERVED_WORDS;
  while (capacity < words) capacity *= 2;
  return capacity;
}

}  // namespace

LoweringFootprint estimate_lowering_footprint(const Schedule& schedule) {
  LoweringFootprint footprint;
  const std::size_t tiles = schedule.tile_count;
  // The tile programs hold an epoch's programs once, in a list by tile behind a shared pointer with its
  // control block; the exchanges alone hold them in the nodes of a map.
  using TileRow = std::pair<std::uint16_t, std::vector<std::uint32_t>>;
  const std::uint64_t epoch_rows = heap(sizeof(std::vector<TileRow>) + 16);
  const std::uint64_t row_node = heap(TREE_NODE_LINKS + sizeof(TileRow));
  std::uint64_t mapped_program_bytes = 0;

  std::uint64_t& schedule_bytes = footprint.schedule_bytes;
  schedule_bytes = heap_of(schedule.phases) + heap_of(schedule.allocations) + heap_of(schedule.layouts);
  for (const Layout& layout : schedule.layouts) schedule_bytes += heap_of(layout.tiles);

  std::vector<std::uint64_t> steps(tiles, 0);
  std::vector<std::uint64_t> per_tile(tiles, 0);
  std::vector<std::uint16_t> touched;
  std::vector<std::tuple<std::uint16_t, std::size_t, std::uint32_t>> senders;
  std::uint64_t group_bytes = 0;
  std::uint64_t epochs = 0;
  for (const Phase& phase : schedule.phases) {
    if (const auto* exchange = std::get_if<Phase::Exchange>(&phase.value)) {
      schedule_bytes += heap_of(exchange->transfers);
      if (exchange->transfers.empty()) continue;
      ++epochs;
      // Roles: one per group a tile sends (a share sent to several tiles is one send) and one per receive.
      senders.clear();
      touched.clear();
      for (const Transfer& transfer : exchange->transfers) {
        senders.emplace_back(transfer.source_tile, transfer.tensor.value, transfer.bytes);
        const std::uint16_t tile = transfer.destination_tile;
        if (tile < tiles && per_tile[tile]++ == 0) touched.push_back(tile);
      }
      std::ranges::sort(senders);
      const auto last = std::ranges::unique(senders).begin();
      senders.erase(last, senders.end());
      for (const auto& [source, tensor, bytes] : senders) {
        if (source >= tiles) continue;
        if (per_tile[source]++ == 0) touched.push_back(source);
      }
      const std::uint64_t receives = exchange->transfers.size();
      group_bytes += senders.size() * sizeof(LoweredExchangeGroup) +
                     senders.size() * (heap(2) + heap(sizeof(exchange::Row))) +
                     receives * (2 + sizeof(exchange::Row));
      footprint.exchange_program_bytes += epoch_rows + heap(touched.size() * sizeof(TileRow));
      for (const std::uint16_t tile : touched) {
        const std::uint64_t words = PROGRAM_FRAME_WORDS + WORDS_PER_ROLE * per_tile[tile];
        const std::uint64_t program = heap(program_capacity(words) * 4);
        footprint.exchange_words += words;
        footprint.exchange_program_bytes += program;
        mapped_program_bytes += row_node + program;
        per_tile[tile] = 0;
      }
      continue;
    }
    const auto& compute = std::get<Phase::Compute>(phase.value);
    schedule_bytes += heap_of(compute.commands);
    touched.clear();
    for (const KernelCommand& command : compute.commands) {
      const std::uint64_t held = command_heap(command);
      schedule_bytes += held;
      footprint.command_bytes += sizeof(KernelCommand) + held;
      footprint.tile_program_bytes += heap(sizeof(LoweredComputeCommand)) + heap(command.inputs.size() * 4);
      ++footprint.compute_steps;
      if (command.tile >= tiles) continue;
      if (per_tile[command.tile]++ == 0) touched.push_back(command.tile);
    }
    for (std::size_t tile = 0; tile < tiles; ++tile)
      steps[tile] += std::max<std::uint64_t>(per_tile[tile], 1);
    for (const std::uint16_t tile : touched) per_tile[tile] = 0;
  }
  std::uint64_t step_bytes = 0;
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    steps[tile] += epochs;
    footprint.steps += steps[tile];
    step_bytes += heap(steps[tile] * sizeof(LoweredTileStep));
  }
  footprint.tile_program_bytes +=
      step_bytes + heap(tiles * sizeof(LoweredTileProgram)) + footprint.exchange_program_bytes;
  // The index at its largest, while its pairs are gathered: every allocation's successor, tensor row, tile
  // and place in the sorted order, and at most one pair (a tile and a first allocation) per allocation.
  const std::uint64_t index =
      schedule.allocations.size() * (4 * sizeof(std::size_t) + 2 * sizeof(std::uint16_t));
  // Every phase's result is gathered before the steps are laid out, each invocation waiting with its tile;
  // the index is gone by then, so it adds to the programs' peak only what it holds beyond the steps.
  const std::uint64_t gathered =
      epochs * (2 * sizeof(Result<LoweredExchangePhase>) + heap(sizeof(LoweredExchangeEpoch)));
  const std::uint64_t waiting = footprint.compute_steps * 2 * sizeof(void*);
  footprint.tile_program_bytes += gathered + waiting + (index > step_bytes ? index - step_bytes : 0);
  footprint.exchange_bytes = mapped_program_bytes + group_bytes + index + gathered;
  return footprint;
}

std::string memory_text(std::uint64_t bytes) {
  static constexpr const char* units[] = {"bytes", "kB", "MB", "GB", "TB", "PB", "EB"};
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 999.95 && unit + 1 < std::size(units)) {
    value /= 1000;
    ++unit;
  }
  std::ostringstream out;
  out << std::fixed << std::setprecision(value < 99.95 ? 1 : 0) << value << " " << units[unit];
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const LoweringFootprint& footprint) {
  return out << "LoweringFootprint { schedule_bytes: " << footprint.schedule_bytes
             << ", command_bytes: " << footprint.command_bytes
             << ", tile_program_bytes: " << footprint.tile_program_bytes
             << ", exchange_program_bytes: " << footprint.exchange_program_bytes
             << ", exchange_bytes: " << footprint.exchange_bytes << ", steps: " << footprint.steps
             << ", compute_steps: " << footprint.compute_steps
             << ", exchange_words: " << footprint.exchange_words << " }";
}

}  // namespace yoru::compiler
