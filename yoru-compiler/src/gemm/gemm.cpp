#include "yoru/compiler/gemm/gemm.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "../detail.hpp"
#include "yoru/compiler/policy.hpp"
#include "yoru/exchange/error.hpp"
#include "yoru/log/log.hpp"

namespace yoru::compiler {
namespace {

// Operands are received at the start of the exchange window; accumulators and expanded weights sit in the
// interleaved element.
constexpr std::uint32_t EXCHANGE_WINDOW_BYTES = EXCHANGE_WINDOW_LIMIT - EXCHANGE_WINDOW_BASE;
constexpr std::uint32_t INTERLEAVED_BASE = YORU21_INTERLEAVED_MEMORY_BASE;
constexpr std::uint32_t INTERLEAVED_LIMIT = YORU21_INTERLEAVED_MEMORY_LIMIT;
constexpr std::uint32_t MAX_TRANSFER_BYTES = exchange::MAX_TRANSFER_WORDS * 4;

constexpr std::uint32_t MIN_SHARD_ROWS = 12;
constexpr std::uint8_t WORKER_COUNT = 6;
// Evacuation tensor ids are numbered two per output block. The accumulator must fit the interleaved
// element, and two chunks of the most rows one transfer carries cover that whole element for every
// supported row width (128 or 256 bytes), so no block needs a third id.
constexpr std::uint32_t CHUNKS_PER_OUTPUT_BLOCK = 2;
static_assert(std::ranges::all_of(std::array<std::uint32_t, 2>{128, 256}, [](std::uint32_t row_bytes) {
  return CHUNKS_PER_OUTPUT_BLOCK * (MAX_TRANSFER_BYTES / row_bytes) * row_bytes >=
         INTERLEAVED_LIMIT - INTERLEAVED_BASE;
}));

// Stores `value` in `target` when it fits 32 bits; otherwise gives the Memory error `message`.
std::optional<CompileError> store_u32(std::uint32_t& target, std::uint64_t value, const char* message) {
  if (value > std::numeric_limits<std::uint32_t>::max()) return CompileError::memory(message);
  target = static_cast<std::uint32_t>(value);
  return std::nullopt;
}

// "(row, column)" of a block.
std::string block_text(const BlockPlacement& block) {
  // Appended piece by piece: GCC 12 at -O3 misreads a literal prefixed onto a temporary as an overlapping
  // copy.
  std::string text = "(";
  text += std::to_string(block.block_row);
  text += ", ";
  text += std::to_string(block.block_column);
  text += ')';
  return text;
}

std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) {
  return (a + b - 1) / b;
}

// Sizes, addresses and id ranges derived once from a configuration that passed every check.
struct Geometry {
  std::uint32_t column_grid = 0;
  std::uint32_t inner_grid = 0;
  std::uint32_t row_grid = 0;
  std::uint32_t base_rows = 0;
  std::uint32_t larger_row_shards = 0;
  std::size_t output_block_count = 0;
  std::uint32_t element_bytes = 0;
  std::uint32_t right_block_bytes = 0;
  std::uint32_t expanded_right_block_bytes = 0;
  std::uint32_t maximum_rows = 0;
  std::uint32_t max_left_bytes = 0;
  std::uint32_t max_output_bytes = 0;
  std::uint32_t tile_data_end = 0;
  std::uint32_t output_end = 0;
  std::uint32_t expanded_right_address = 0;
  std::uint32_t interleaved_scratch_end = 0;
  std::uint32_t right_exchange_address = 0;
  std::size_t left_count = 0;
  std::size_t right_count = 0;
  std::size_t output_tensor_base = 0;
  std::size_t scratch_tensor_base = 0;
  std::size_t expanded_right_tensor_base = 0;
  std::size_t evacuation_tensor_base = 0;

  // Balanced row blocks: the first `larger_row_shards` blocks hold one row more.
  std::uint16_t rows_of(std::uint32_t row_block) const {
    return static_cast<std::uint16_t>(base_rows + (row_block < larger_row_shards ? 1 : 0));
  }
  std::uint16_t row_start_of(std::uint32_t row_block) const {
    return static_cast<std::uint16_t>(row_block * base_rows + std::min(row_block, larger_row_shards));
  }
};

std::uint32_t inner_micro_dimension(const GemmDataType& type) {
  return std::holds_alternative<GemmDataType::F32>(type.value) ? 8 : 16;
}

bool supported_shape(const BlockedGemmConfig& c) {
  const bool is_f32 = std::holds_alternative<GemmDataType::F32>(c.data_type.value);
  const bool block_supported =
      is_f32 ? c.block_dimension == 64 : c.block_dimension == 64 || c.block_dimension == 128;
  return c.rows != 0 && c.inner_dimension != 0 && c.columns != 0 && block_supported &&
         c.inner_block_dimension % inner_micro_dimension(c.data_type) == 0 &&
         c.columns % c.block_dimension == 0 && c.inner_block_dimension != 0 &&
         c.inner_dimension % c.inner_block_dimension == 0 && c.data_base < c.data_limit;
}

// The shape, size and memory-map checks, in the order their errors take precedence.
Result<Geometry> derive_geometry(const BlockedGemmConfig& c) {
  const GemmDataType& type = c.data_type;
  if (!supported_shape(c))
    return std::unexpected(CompileError::graph(
        log::concat("blocked GEMM requires a supported column block and inner blocks divisible by ",
                    inner_micro_dimension(type))));
  // Division by zero is not ours to risk, even though the tuning never proposes these.
  if (c.row_block_dimension == 0 || c.tile_count == 0)
    return std::unexpected(CompileError::graph("blocked GEMM requires a non-zero row block and tile count"));

  Geometry g;
  g.column_grid = c.columns / c.block_dimension;
  g.inner_grid = c.inner_dimension / c.inner_block_dimension;
  g.row_grid = ceil_div(c.rows, c.row_block_dimension);
  g.base_rows = c.rows / g.row_grid;
  g.larger_row_shards = c.rows % g.row_grid;
  if (g.base_rows < MIN_SHARD_ROWS)
    return std::unexpected(
        CompileError::graph("blocked GEMM requires at least 12 rows in every balanced row shard"));

  g.output_block_count = std::size_t{g.row_grid} * g.column_grid;
  g.element_bytes = type.element_bytes();
  const std::uint64_t block_elements = std::uint64_t{c.inner_block_dimension} * c.block_dimension;
  if (auto e = store_u32(g.right_block_bytes, block_elements * type.weight_element_bytes(),
                         "GEMM block size overflow"))
    return std::unexpected(*e);
  if (auto e = store_u32(g.expanded_right_block_bytes, block_elements * g.element_bytes,
                         "expanded GEMM block size overflow"))
    return std::unexpected(*e);
  if (g.right_block_bytes > MAX_TRANSFER_BYTES)
    return std::unexpected(CompileError::graph(
        log::concat(g.right_block_bytes, "-byte GEMM blocks exceed one exchange transfer")));

  g.maximum_rows = g.base_rows + (g.larger_row_shards != 0 ? 1 : 0);
  if (auto e = store_u32(g.max_left_bytes,
                         std::uint64_t{g.maximum_rows} * c.inner_block_dimension * g.element_bytes,
                         "GEMM left block size overflow"))
    return std::unexpected(*e);
  if (auto e =
          store_u32(g.max_output_bytes, std::uint64_t{g.maximum_rows} * c.block_dimension * g.element_bytes,
                    "GEMM output block size overflow"))
    return std::unexpected(*e);
  if (auto e = store_u32(g.tile_data_end, std::uint64_t{c.data_base} + g.max_left_bytes + g.right_block_bytes,
                         "GEMM per-tile data address overflow"))
    return std::unexpected(*e);
  if (auto e = store_u32(g.output_end, std::uint64_t{INTERLEAVED_BASE} + g.max_output_bytes,
                         "GEMM output address overflow"))
    return std::unexpected(*e);
  // align_u32 saturates, so an end that cannot be aligned fails the memory-map check below.
  g.expanded_right_address = align_u32(g.output_end, 32);
  const std::uint64_t scratch_end =
      type.expands_weights() ? std::uint64_t{g.expanded_right_address} + g.expanded_right_block_bytes
                             : std::uint64_t{g.output_end};
  if (auto e = store_u32(g.interleaved_scratch_end, scratch_end, "expanded GEMM scratch overflow"))
    return std::unexpected(*e);

  if (c.data_base % 32 != 0 || g.tile_data_end > c.data_limit ||
      g.interleaved_scratch_end > INTERLEAVED_LIMIT ||
      (c.data_base < g.output_end && INTERLEAVED_BASE < g.tile_data_end))
    return std::unexpected(
        CompileError::memory("GEMM operands do not fit their required YORU21 memory elements"));

  g.right_exchange_address = EXCHANGE_WINDOW_BASE + g.max_left_bytes;
  g.left_count = std::size_t{g.row_grid} * g.inner_grid;
  g.right_count = std::size_t{g.inner_grid} * g.column_grid;
  g.output_tensor_base = g.left_count + g.right_count;
  g.scratch_tensor_base = g.output_tensor_base + g.output_block_count;
  g.expanded_right_tensor_base = g.scratch_tensor_base + g.output_block_count;
  g.evacuation_tensor_base = g.expanded_right_tensor_base + g.output_block_count;
  return g;
}

// One piece of a finished output block on its way home, stored by a copy from `source` into
// `destination`. A shipped chunk is one tensor for both: its received copy and its place in the home block.
struct EvacuationChunk {
  std::size_t output_index = 0;
  TensorId source;
  TensorId destination;
  std::uint32_t row_offset = 0;
  std::uint32_t rows = 0;
  std::uint32_t bytes = 0;
};

// What the GEMM commands of one output block share in a wave: every metadata entry but the inner block and
// the label, and the label up to the inner block's number.
struct BlockMetadata {
  Metadata metadata;
  std::string label_prefix;
};

// Builds one plan; every check that can fail has passed before the phases are laid out.
class GemmPlanner {
 public:
  GemmPlanner(const BlockedGemmConfig& config, const Geometry& geometry)
      : c_(config), g_(geometry), cursors_(config.tile_count, config.data_base) {}

  // Tags every command as one of an MLP's layers while it is built, as `mlp::annotate_layer` would after:
  // building each command's metadata once is a good part of planning the MLP.
  GemmPlanner(const BlockedGemmConfig& config, const Geometry& geometry, std::uint16_t layer)
      : GemmPlanner(config, geometry) {
    layer_ = std::to_string(layer);
    label_prefix_ = "MLP layer " + *layer_ + ": ";
  }

  Result<BlockedGemmPlan> plan() && {
    if (auto placed = place_blocks(); !placed) return std::unexpected(placed.error());
    if (auto checked = check_home_data(); !checked) return std::unexpected(checked.error());
    lay_out_waves();
    plan_.schedule.tile_count = c_.tile_count;
    return std::move(plan_);
  }

 private:
  std::size_t phase_count() const { return plan_.schedule.phases.size(); }
  bool expands() const { return c_.data_type.expands_weights(); }

  // Packs home blocks upward from data_base on each tile, left blocks first, then right, then output.
  Result<void> place_blocks() {
    plan_.left.reserve(g_.left_count);
    plan_.right.reserve(g_.right_count);
    plan_.output.reserve(g_.output_block_count);
    plan_.schedule.allocations.reserve(g_.left_count + g_.right_count + g_.output_block_count);

    for (std::uint32_t r = 0; r < g_.row_grid; ++r) {
      for (std::uint32_t i = 0; i < g_.inner_grid; ++i) {
        const std::size_t index = std::size_t{r} * g_.inner_grid + i;
        const std::uint32_t size = std::uint32_t{g_.rows_of(r)} * c_.inner_block_dimension * g_.element_bytes;
        const std::uint16_t tile = tile_of(index);
        auto placed = place_home(TensorId{index}, tile, size);
        if (!placed) return std::unexpected(placed.error());
        plan_.left.push_back({TensorId{index}, tile, *placed, static_cast<std::uint16_t>(r),
                              static_cast<std::uint16_t>(i), g_.row_start_of(r), g_.rows_of(r),
                              static_cast<std::uint16_t>(i * c_.inner_block_dimension),
                              c_.inner_block_dimension});
      }
    }
    for (std::uint32_t i = 0; i < g_.inner_grid; ++i) {
      for (std::uint32_t column = 0; column < g_.column_grid; ++column) {
        const std::size_t index = std::size_t{i} * g_.column_grid + column;
        const TensorId tensor{g_.left_count + index};
        const std::uint16_t tile = tile_of(g_.left_count + index);
        auto placed = place_home(tensor, tile, g_.right_block_bytes);
        if (!placed) return std::unexpected(placed.error());
        plan_.right.push_back(
            {tensor, tile, *placed, static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(column),
             static_cast<std::uint16_t>(i * c_.inner_block_dimension), c_.inner_block_dimension,
             static_cast<std::uint16_t>(column * c_.block_dimension), c_.block_dimension});
      }
    }
    for (std::uint32_t r = 0; r < g_.row_grid; ++r) {
      for (std::uint32_t column = 0; column < g_.column_grid; ++column) {
        const std::size_t index = std::size_t{r} * g_.column_grid + column;
        const TensorId tensor{g_.output_tensor_base + index};
        // One tile past the tile that computes it in its wave.
        const std::uint16_t tile = tile_of(index + 1);
        auto placed = place_home(tensor, tile, output_bytes(g_.rows_of(r)));
        if (!placed) return std::unexpected(placed.error());
        plan_.output.push_back({tensor, tile, *placed, static_cast<std::uint16_t>(r),
                                static_cast<std::uint16_t>(column), g_.row_start_of(r), g_.rows_of(r),
                                static_cast<std::uint16_t>(column * c_.block_dimension), c_.block_dimension});
      }
    }
    return {};
  }

  std::uint16_t tile_of(std::size_t index) const { return static_cast<std::uint16_t>(index % c_.tile_count); }
  std::uint32_t output_bytes(std::uint32_t rows) const {
    return rows * c_.block_dimension * g_.element_bytes;
  }

  Result<std::uint32_t> place_home(TensorId tensor, std::uint16_t tile, std::uint32_t size) {
    const std::uint32_t address = cursors_[tile];
    if (auto e = store_u32(cursors_[tile], std::uint64_t{address} + size, "GEMM data address overflow"))
      return std::unexpected(*e);
    plan_.schedule.allocations.push_back(
        {tensor, tile, address, size, 0, LIVE_TO_END, AllocationKind::Home{}});
    return address;
  }

  Result<void> check_home_data() const {
    const auto full =
        std::ranges::find_if(cursors_, [&](std::uint32_t cursor) { return cursor > c_.data_limit; });
    if (full != cursors_.end())
      return std::unexpected(
          CompileError::memory(log::concat("GEMM resident data exhausts tile ", full - cursors_.begin(),
                                           ": 0x", std::hex, *full, " exceeds 0x", c_.data_limit)));
    // Home data packed past tile_data_end may reach the receive buffers or the accumulators, whose
    // contents would then overwrite resident operands.
    const std::uint32_t home_bytes = *std::ranges::max_element(cursors_) - c_.data_base;
    const std::uint32_t staging_bytes =
        std::max(g_.max_left_bytes + g_.right_block_bytes, g_.max_output_bytes);
    if (ranges_intersect(c_.data_base, home_bytes, EXCHANGE_WINDOW_BASE, staging_bytes) ||
        ranges_intersect(c_.data_base, home_bytes, INTERLEAVED_BASE,
                         g_.interleaved_scratch_end - INTERLEAVED_BASE))
      return std::unexpected(
          CompileError::memory("GEMM operands do not fit their required YORU21 memory elements"));
    return {};
  }

  std::uint32_t max_transfer_rows() const {
    return MAX_TRANSFER_BYTES / (c_.block_dimension * g_.element_bytes);
  }

  void lay_out_waves() {
    const std::size_t phases_per_inner = expands() ? 3 : 2;
    const std::size_t waves = (g_.output_block_count + c_.tile_count - 1) / c_.tile_count;
    plan_.schedule.phases.reserve(waves * (phases_per_inner * g_.inner_grid + 2));
    // Per output block at most: its accumulator, two operand copies and an expansion per inner block, and
    // three records per evacuation chunk.
    const std::size_t chunks = ceil_div(g_.maximum_rows, max_transfer_rows());
    plan_.schedule.allocations.reserve(plan_.schedule.allocations.size() +
                                       g_.output_block_count *
                                           (1 + phases_per_inner * g_.inner_grid + 3 * chunks));
    for (std::size_t w = 0; w < waves; ++w) {
      const std::size_t first = w * c_.tile_count;
      const std::size_t count = std::min<std::size_t>(c_.tile_count, g_.output_block_count - first);
      lay_out_wave(w, first, count, phases_per_inner);
    }
  }

  void lay_out_wave(std::size_t w, std::size_t first, std::size_t count, std::size_t phases_per_inner) {
    std::vector<Allocation>& allocations = plan_.schedule.allocations;
    const std::size_t wave_start = phase_count();
    for (std::size_t t = 0; t < count; ++t) {
      const BlockPlacement& block = plan_.output[first + t];
      // A block that is already home is copied out of its accumulator in the copy phase, one phase after
      // a shipped block would have left it.
      const std::size_t read_until =
          wave_start + phases_per_inner * g_.inner_grid + 1 + (is_home(block, t) ? 1 : 0);
      allocations.push_back({TensorId{g_.scratch_tensor_base + first + t}, static_cast<std::uint16_t>(t),
                             INTERLEAVED_BASE, output_bytes(block.rows), wave_start, read_until,
                             AllocationKind::Home{}});
    }
    // The metadata a block's GEMM commands share, built once per wave rather than once per inner block.
    std::vector<BlockMetadata> block_metadata;
    if (c_.retain_profile_metadata) {
      block_metadata.reserve(count);
      for (std::size_t t = 0; t < count; ++t) {
        const BlockPlacement& output = plan_.output[first + t];
        block_metadata.push_back(
            {gemm_metadata(w, output), label_prefix_ + "GEMM block " + block_text(output) + " inner block "});
      }
    }
    for (std::uint32_t i = 0; i < g_.inner_grid; ++i) {
      exchange_operands(first, count, i);
      if (expands()) expand_weights(w, first, count, i);
      multiply(first, count, i, block_metadata);
    }
    const std::vector<EvacuationChunk> chunks = evacuate(first, count);
    store(w, chunks);
  }

  // True when wave tile `t` is the block's own home tile, which happens only on a single tile.
  static bool is_home(const BlockPlacement& output, std::size_t t) { return output.tile == t; }

  const BlockPlacement& left_operand(const BlockPlacement& output, std::uint32_t i) const {
    return plan_.left[std::size_t{output.block_row} * g_.inner_grid + i];
  }
  const BlockPlacement& right_operand(const BlockPlacement& output, std::uint32_t i) const {
    return plan_.right[std::size_t{i} * g_.column_grid + output.block_column];
  }

  // Brings each wave tile the left and right blocks of inner block i that it does not hold itself.
  void exchange_operands(std::size_t first, std::size_t count, std::uint32_t i) {
    const std::size_t x = phase_count();
    // The left copy must survive the expansion phase to reach the GEMM that follows it.
    const std::size_t left_until = x + 1 + (expands() ? 1 : 0);
    // At most two per tile: a phase's transfers are kept until the end, so they take no room to grow.
    std::vector<Transfer> transfers;
    transfers.reserve(2 * count);
    for (std::size_t t = 0; t < count; ++t) {
      const auto tile = static_cast<std::uint16_t>(t);
      const BlockPlacement& output = plan_.output[first + t];
      const BlockPlacement& left = left_operand(output, i);
      if (left.tile != tile) {
        const std::uint32_t bytes = std::uint32_t{left.rows} * c_.inner_block_dimension * g_.element_bytes;
        transfers.push_back({left.tile, tile, left.tensor, bytes});
        plan_.schedule.allocations.push_back({left.tensor, tile, EXCHANGE_WINDOW_BASE, bytes, x, left_until,
                                              AllocationKind::ExchangeStaging{x}});
      }
      const BlockPlacement& right = right_operand(output, i);
      if (right.tile != tile) {
        transfers.push_back({right.tile, tile, right.tensor, g_.right_block_bytes});
        plan_.schedule.allocations.push_back({right.tensor, tile, g_.right_exchange_address,
                                              g_.right_block_bytes, x, x + 1,
                                              AllocationKind::ExchangeStaging{x}});
      }
    }
    plan_.schedule.phases.push_back(Phase::Exchange{std::move(transfers)});
  }

  void expand_weights(std::size_t w, std::size_t first, std::size_t count, std::uint32_t i) {
    const std::size_t p = phase_count();
    std::vector<KernelCommand> commands;
    commands.reserve(count);
    Metadata metadata;
    if (c_.retain_profile_metadata) {
      metadata = {{"label", label_prefix_ + "expand FP8 weights to FP16"},
                  {"wave", std::to_string(w)},
                  {"inner_block", std::to_string(i)},
                  {"bytes", std::to_string(g_.expanded_right_block_bytes)}};
      tag_layer(metadata);
    }
    for (std::size_t t = 0; t < count; ++t) {
      const auto tile = static_cast<std::uint16_t>(t);
      const TensorId expanded{g_.expanded_right_tensor_base + first + t};
      const TensorId right = right_operand(plan_.output[first + t], i).tensor;
      plan_.schedule.allocations.push_back({expanded, tile, g_.expanded_right_address,
                                            g_.expanded_right_block_bytes, p, p + 1, AllocationKind::Home{}});
      KernelCommand command{tile,
                            expanded,
                            {right, right},
                            {std::uint32_t{c_.inner_block_dimension} * c_.block_dimension,
                             std::uint32_t{static_cast<std::uint8_t>(c_.data_type.weight_scale())}},
                            {"expand_f8_f143_to_f16", {}, WORKER_COUNT, "weight-expansion", 4},
                            {}};
      if (c_.retain_profile_metadata) {
        command.specialization.shape = {c_.inner_block_dimension, c_.block_dimension};
        command.metadata = metadata;
      }
      commands.push_back(std::move(command));
    }
    plan_.schedule.phases.push_back(Phase::Compute{OpId{p}, std::move(commands)});
  }

  // Everything a block's GEMM commands record but the inner block and the label naming it.
  Metadata gemm_metadata(std::size_t w, const BlockPlacement& output) const {
    Metadata metadata{{"wave", std::to_string(w)},
                      {"output_block_row", std::to_string(output.block_row)},
                      {"output_block_column", std::to_string(output.block_column)},
                      {"row_start", std::to_string(output.row_start)},
                      {"rows", std::to_string(output.rows)},
                      {"output_bytes", std::to_string(output_bytes(output.rows))},
                      {"block_dimension", std::to_string(c_.block_dimension)},
                      {"inner_block_dimension", std::to_string(c_.inner_block_dimension)}};
    tag_layer(metadata);
    return metadata;
  }

  void multiply(std::size_t first, std::size_t count, std::uint32_t i,
                const std::vector<BlockMetadata>& block_metadata) {
    const std::size_t p = phase_count();
    std::vector<KernelCommand> commands;
    commands.reserve(count);
    const std::string inner_block = std::to_string(i);
    std::string label;
    for (std::size_t t = 0; t < count; ++t) {
      const BlockPlacement& output = plan_.output[first + t];
      const TensorId right =
          expands() ? TensorId{g_.expanded_right_tensor_base + first + t} : right_operand(output, i).tensor;
      const bool small_rows = output.rows == g_.base_rows;
      KernelCommand command{static_cast<std::uint16_t>(t),
                            TensorId{g_.scratch_tensor_base + first + t},
                            {left_operand(output, i).tensor, right},
                            {},
                            {std::string(c_.data_type.kernel_operation(i == 0, small_rows)),
                             {},
                             WORKER_COUNT,
                             "blocked-gemm",
                             32},
                            {}};
      if (c_.retain_profile_metadata) {
        command.specialization.shape = {output.rows, c_.inner_block_dimension, c_.block_dimension};
        // Labels are joined as plain strings: a string stream per command used to dominate planning.
        const BlockMetadata& shared = block_metadata[t];
        command.metadata = shared.metadata;
        label.assign(shared.label_prefix).append(inner_block);
        command.metadata.set({{"inner_block", inner_block}, {"label", label}});
      }
      commands.push_back(std::move(command));
    }
    plan_.schedule.phases.push_back(Phase::Compute{OpId{p}, std::move(commands)});
  }

  // Ships each finished accumulator home in chunks that fit one exchange transfer. A chunk names its
  // bytes in the accumulator (an empty lifetime), its receive buffer, and its place inside the home block.
  // A block computed on its own home tile has nowhere to go: the copy stores it straight from the
  // accumulator into its home block, whole, since no transfer limits it.
  std::vector<EvacuationChunk> evacuate(std::size_t first, std::size_t count) {
    const std::size_t v = phase_count();
    const std::uint32_t row_bytes = c_.block_dimension * g_.element_bytes;
    std::vector<EvacuationChunk> chunks;
    std::vector<Transfer> transfers;
    for (std::size_t t = 0; t < count; ++t) {
      const std::size_t k = first + t;
      const BlockPlacement& output = plan_.output[k];
      if (is_home(output, t)) {
        chunks.push_back({k, TensorId{g_.scratch_tensor_base + k}, output.tensor, 0, output.rows,
                          output_bytes(output.rows)});
        continue;
      }
      std::size_t chunk = 0;
      for (std::uint32_t offset = 0; offset < output.rows; offset += max_transfer_rows(), ++chunk) {
        const std::uint32_t rows = std::min<std::uint32_t>(max_transfer_rows(), output.rows - offset);
        const std::uint32_t byte_offset = offset * row_bytes;
        const std::uint32_t bytes = rows * row_bytes;
        const TensorId tensor{g_.evacuation_tensor_base + CHUNKS_PER_OUTPUT_BLOCK * k + chunk};
        const auto source_tile = static_cast<std::uint16_t>(t);
        plan_.schedule.allocations.push_back(
            {tensor, source_tile, INTERLEAVED_BASE + byte_offset, bytes, v, v, AllocationKind::Home{}});
        plan_.schedule.allocations.push_back({tensor, output.tile, EXCHANGE_WINDOW_BASE + byte_offset, bytes,
                                              v, v + 1, AllocationKind::ExchangeStaging{v}});
        plan_.schedule.allocations.push_back({tensor, output.tile, output.address + byte_offset, bytes, v + 1,
                                              v + 2, AllocationKind::HomeAlias{output.tensor}});
        transfers.push_back({source_tile, output.tile, tensor, bytes});
        chunks.push_back({k, tensor, tensor, offset, rows, bytes});
      }
    }
    plan_.schedule.phases.push_back(Phase::Exchange{std::move(transfers)});
    return chunks;
  }

  void store(std::size_t w, const std::vector<EvacuationChunk>& chunks) {
    const std::size_t q = phase_count();
    std::vector<KernelCommand> commands;
    commands.reserve(chunks.size());
    for (const EvacuationChunk& chunk : chunks) {
      const BlockPlacement& output = plan_.output[chunk.output_index];
      const std::uint32_t units = chunk.bytes / 8;
      const std::uint32_t row_end = chunk.row_offset + chunk.rows;
      KernelCommand command{output.tile,
                            chunk.destination,
                            {chunk.source, chunk.source},
                            {units, units / WORKER_COUNT, units % WORKER_COUNT},
                            {"copy_u64", {}, WORKER_COUNT, "gemm-output", 8},
                            {}};
      if (c_.retain_profile_metadata) {
        command.specialization.shape = {units};
        const std::string rows = std::to_string(chunk.row_offset) + ".." + std::to_string(row_end);
        command.specialization.role = "output-wave-" + std::to_string(w) + "-rows-" + rows;
        command.metadata = {
            {"label", label_prefix_ + "store GEMM block " + block_text(output) + " rows " + rows},
            {"wave", std::to_string(w)},
            {"output_block_row", std::to_string(output.block_row)},
            {"output_block_column", std::to_string(output.block_column)},
            {"row_start", std::to_string(output.row_start + chunk.row_offset)},
            {"rows", std::to_string(chunk.rows)},
            {"bytes", std::to_string(chunk.bytes)}};
        tag_layer(command.metadata);
      }
      commands.push_back(std::move(command));
    }
    plan_.schedule.phases.push_back(Phase::Compute{OpId{q}, std::move(commands)});
  }

  // Adds the layer tag, if any, to a command's metadata.
  void tag_layer(Metadata& metadata) const {
    if (layer_) metadata.set("layer", *layer_);
  }

  const BlockedGemmConfig& c_;
  const Geometry& g_;
  std::vector<std::uint32_t> cursors_;
  BlockedGemmPlan plan_;
  // The MLP layer the commands belong to, and what their labels start with.
  std::optional<std::string> layer_;
  std::string label_prefix_;
};

}  // namespace

std::uint32_t GemmDataType::element_bytes() const {
  return std::holds_alternative<F32>(value) ? 4 : 2;
}

std::uint32_t GemmDataType::weight_element_bytes() const {
  return std::visit(detail::Overloaded{[](const F16&) { return 2u; }, [](const F16F8Weights&) { return 1u; },
                                       [](const F32&) { return 4u; }},
                    value);
}

bool GemmDataType::expands_weights() const {
  return std::holds_alternative<F16F8Weights>(value);
}

std::int8_t GemmDataType::weight_scale() const {
  const auto* type = std::get_if<F16F8Weights>(&value);
  return type != nullptr ? type->scale : std::int8_t{0};
}

std::string_view GemmDataType::kernel_operation(bool initialize, bool small_rows) const {
  // Indexed by [precision is f32][initialize][small_rows].
  static constexpr std::string_view names[2][2][2] = {
      {{"gemm_f16_accumulate_large_rows", "gemm_f16_accumulate_small_rows"},
       {"gemm_f16_init_large_rows", "gemm_f16_init_small_rows"}},
      {{"gemm_f32_accumulate_large_rows", "gemm_f32_accumulate_small_rows"},
       {"gemm_f32_init_large_rows", "gemm_f32_init_small_rows"}},
  };
  return names[std::holds_alternative<F32>(value)][initialize][small_rows];
}

Result<BlockedGemmPlan> plan_blocked_gemm(const BlockedGemmConfig& config) {
  const Result<Geometry> geometry = derive_geometry(config);
  if (!geometry) return std::unexpected(geometry.error());
  return GemmPlanner(config, *geometry).plan();
}

namespace detail {

Result<BlockedGemmPlan> plan_blocked_gemm_as_mlp_layer(const BlockedGemmConfig& config, std::uint16_t layer) {
  const Result<Geometry> geometry = derive_geometry(config);
  if (!geometry) return std::unexpected(geometry.error());
  return GemmPlanner(config, *geometry, layer).plan();
}

}  // namespace detail

std::vector<std::uint16_t> gemm_row_block_candidates_for(std::uint16_t rows,
                                                         std::uint16_t inner_block_dimension,
                                                         std::uint16_t columns, std::uint16_t block_dimension,
                                                         std::uint16_t tile_count,
                                                         const GemmDataType& data_type) {
  if (rows == 0 || inner_block_dimension == 0 || columns == 0 || block_dimension == 0 || tile_count == 0 ||
      columns % block_dimension != 0)
    return {};
  const std::uint32_t element_bytes = data_type.element_bytes();
  // One left block must fit one exchange transfer and a whole output block the exchange window, where its
  // evacuation chunks are received.
  const std::uint32_t maximum_rows = std::min(MAX_TRANSFER_BYTES / (element_bytes * inner_block_dimension),
                                              EXCHANGE_WINDOW_BYTES / (element_bytes * block_dimension));
  std::vector<std::uint16_t> candidates;
  std::uint32_t last_shards = 0;
  for (std::uint32_t target = MIN_SHARD_ROWS; target <= maximum_rows; ++target) {
    // Row-block counts only shrink as the target grows, so a repeat is always the latest one kept.
    const std::uint32_t shards = ceil_div(rows, target);
    if (rows / shards < MIN_SHARD_ROWS || shards == last_shards) continue;
    candidates.push_back(static_cast<std::uint16_t>(target));
    last_shards = shards;
  }
  return candidates;
}

std::vector<std::uint16_t> gemm_row_block_candidates(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                     std::uint16_t columns, std::uint16_t block_dimension,
                                                     std::uint16_t tile_count) {
  return gemm_row_block_candidates_for(rows, inner_block_dimension, columns, block_dimension, tile_count,
                                       GemmDataType::F32{});
}

std::optional<std::uint16_t> choose_gemm_row_block_for(std::uint16_t rows,
                                                       std::uint16_t inner_block_dimension,
                                                       std::uint16_t columns, std::uint16_t block_dimension,
                                                       std::uint16_t tile_count,
                                                       const GemmDataType& data_type) {
  const std::vector<std::uint16_t> candidates = gemm_row_block_candidates_for(
      rows, inner_block_dimension, columns, block_dimension, tile_count, data_type);
  if (candidates.empty()) return std::nullopt;
  const std::uint64_t element_bytes = data_type.element_bytes();
  const std::uint64_t column_blocks = columns / block_dimension;
  // Per inner element, a wave receives its tallest left block's rows and a right block's columns on every
  // tile, and multiplies them: it costs about the bytes of both. The right block's share is paid once per
  // wave whatever the rows, so a blocking that needs more waves for about the same rows loses, as it
  // should: every wave adds phases, tile program steps and exchange words to the lowering, which grows
  // with them. Fewer waves, then fewer idle tiles, break ties.
  const std::uint64_t right_block_bytes = std::uint64_t{block_dimension} * data_type.weight_element_bytes();
  const auto key = [&](std::uint16_t target) {
    const std::uint32_t shards = ceil_div(rows, target);
    const std::uint64_t maximum_rows = ceil_div(rows, shards);
    const std::uint64_t output_blocks = column_blocks * shards;
    const std::uint64_t waves = (output_blocks + tile_count - 1) / tile_count;
    return std::tuple(waves * (maximum_rows * element_bytes + right_block_bytes), waves,
                      waves * tile_count - output_blocks);
  };
  // min_element keeps the first of equal keys, so the smallest target wins ties.
  return *std::ranges::min_element(candidates, {}, key);
}

std::optional<std::uint16_t> choose_gemm_row_block(std::uint16_t rows, std::uint16_t inner_block_dimension,
                                                   std::uint16_t columns, std::uint16_t block_dimension,
                                                   std::uint16_t tile_count) {
  return choose_gemm_row_block_for(rows, inner_block_dimension, columns, block_dimension, tile_count,
                                   GemmDataType::F32{});
}

std::ostream& operator<<(std::ostream& out, const GemmDataType& type) {
  std::visit(detail::Overloaded{
                 [&](const GemmDataType::F16&) { out << "F16"; },
                 [&](const GemmDataType::F16F8Weights& t) {
                   out << "F16F8Weights { scale: " << int{t.scale} << " }";
                 },
                 [&](const GemmDataType::F32&) { out << "F32"; },
             },
             type.value);
  return out;
}

std::ostream& operator<<(std::ostream& out, const BlockedGemmConfig& c) {
  return out << "BlockedGemmConfig { rows: " << c.rows << ", inner_dimension: " << c.inner_dimension
             << ", columns: " << c.columns << ", block_dimension: " << c.block_dimension
             << ", inner_block_dimension: " << c.inner_block_dimension
             << ", row_block_dimension: " << c.row_block_dimension << ", tile_count: " << c.tile_count
             << ", data_base: " << c.data_base << ", data_limit: " << c.data_limit
             << ", data_type: " << c.data_type << ", retain_profile_metadata: " << std::boolalpha
             << c.retain_profile_metadata << std::noboolalpha << " }";
}

std::ostream& operator<<(std::ostream& out, const BlockPlacement& p) {
  return out << "BlockPlacement { tensor: " << p.tensor << ", tile: " << p.tile << ", address: " << p.address
             << ", block_row: " << p.block_row << ", block_column: " << p.block_column
             << ", row_start: " << p.row_start << ", rows: " << p.rows << ", column_start: " << p.column_start
             << ", columns: " << p.columns << " }";
}

std::ostream& operator<<(std::ostream& out, const BlockedGemmPlan& plan) {
  out << "BlockedGemmPlan { schedule: " << plan.schedule << ", left: ";
  detail::write_list(out, plan.left) << ", right: ";
  detail::write_list(out, plan.right) << ", output: ";
  return detail::write_list(out, plan.output) << " }";
}

}  // namespace yoru::compiler
