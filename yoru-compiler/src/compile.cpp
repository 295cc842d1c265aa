/*
 * Turns a validated graph into a schedule for a tiled machine. compile checks the graph and
 * options, then gives each tensor a layout over a prefix of tiles through choose_layout. It walks
 * the operations in graph order, emitting an exchange phase whenever an input must move to the
 * output's tiles, followed by one compute phase per operation. plan_memory derives each tensor's
 * live phase range from that phase list and places a home region on every tile of its layout, plus
 * a staging region in the exchange window for each delivery. Finally compile records each tile's
 * highest memory reach in the schedule and logs the overall peak.
 */
#include "yoru/compiler/compile.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <numeric>
#include <ranges>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "detail.hpp"
#include "yoru/compiler/kernels.hpp"
#include "yoru/log/log.hpp"

namespace yoru::compiler {
namespace {

constexpr std::string_view LOG_TARGET = "yoru_compiler";
// Target size of one tile's share: choose_layout spreads a tensor over one tile per started 1024
// bytes, up to the tile count.
constexpr std::uint32_t SHARE_BYTES = 1024;
// Staging regions are rounded up to, and aligned on, this many bytes inside the exchange window.
constexpr std::uint32_t STAGING_ALIGNMENT = 16;
// Alignment given to every layout, and so to home region sizes, their placement and the kernel
// specialization key.
constexpr std::uint32_t LAYOUT_ALIGNMENT = 16;

// Elements times bytes per element, saturating rather than wrapping for absurd shapes so that such a
// tensor fails allocation instead of shrinking.
std::size_t tensor_bytes(const Tensor& tensor) {
  constexpr std::size_t MAX = std::numeric_limits<std::size_t>::max();
  std::size_t bytes = size(tensor.dtype);
  for (const std::size_t dimension : tensor.shape) {
    if (dimension != 0 && bytes > MAX / dimension) return MAX;
    bytes *= dimension;
  }
  return bytes;
}

using detail::ceil_div;

// Accepts options only with a nonzero tile count and a non-empty exchange window inside the fixed
// window bounds. The data arenas must each be non-empty, sorted by base without overlap, and all
// start at or above the exchange limit, so the window lies below every arena.
bool valid_options(const CompilerOptions& options) {
  const std::vector<MemoryArena>& arenas = options.data_arenas;
  const auto ascending_apart = [](const MemoryArena& first, const MemoryArena& second) {
    return first.base < second.base && second.base >= first.limit;
  };
  return options.tile_count != 0 && options.exchange_base >= EXCHANGE_WINDOW_BASE &&
         options.exchange_limit <= EXCHANGE_WINDOW_LIMIT && options.exchange_base < options.exchange_limit &&
         !arenas.empty() &&
         std::ranges::all_of(arenas, [](const MemoryArena& arena) { return arena.base < arena.limit; }) &&
         std::ranges::adjacent_find(arenas, std::not_fn(ascending_apart)) == arenas.end() &&
         std::ranges::none_of(arenas,
                              [&](const MemoryArena& arena) { return arena.base < options.exchange_limit; });
}

// The copies that bring every input of `op` to the tiles of its output, in operand order. An input on the
// same tiles with the same sharding needs none; otherwise output tile i receives the share of input tile
// i modulo the input's tile count, unless that is the same tile.
std::vector<Transfer> input_transfers(const Graph& graph, const std::vector<Layout>& layouts, const Op& op) {
  const Layout& output = layouts[op.output.value];
  std::vector<Transfer> transfers;
  for (const TensorId input : op.inputs) {
    const Layout& layout = layouts[input.value];
    if (layout.tiles == output.tiles && layout.sharding == output.sharding) continue;
    // Every send carries the input's whole per-tile share, whatever its sharding.
    const std::uint32_t bytes = local_bytes(graph.tensors[input.value], layout);
    for (std::size_t i = 0; i < output.tiles.size(); ++i) {
      // The modulo repeats the input's tiles across a wider output: an input on tiles {0,1}
      // feeding an output on {0,1,2,3} gives sends 0 to 2 and 1 to 3, while tiles 0 and 1 already
      // hold their share.
      const std::uint16_t source = layout.tiles[i % layout.tiles.size()];
      if (source != output.tiles[i]) transfers.push_back(Transfer{source, output.tiles[i], input, bytes});
    }
  }
  return transfers;
}

// Builds one kernel command per output tile, in tile order. Only the last tile gets the tail role;
// the key carries no tile, so all other tiles share one specialization key.
Phase::Compute compute_phase(const Graph& graph, const Layout& output, const Op& op) {
  const Tensor& result = graph.tensors[op.output.value];
  Phase::Compute phase{op.id, {}};
  for (std::size_t i = 0; i < output.tiles.size(); ++i) {
    const bool last = i + 1 == output.tiles.size();
    SpecializationKey key{operation_name(op.kind), result.shape, worker_count(result),
                          std::string(last ? kernels::TAIL_ROLE : kernels::BODY_ROLE), output.alignment};
    phase.commands.push_back(KernelCommand{output.tiles[i], op.output, op.inputs, {}, std::move(key), {}});
  }
  return phase;
}

// True when every tensor and operation the phases, layouts and outputs refer to exists in `graph`.
bool plan_matches_graph(const Graph& graph, std::span<const Layout> layouts, std::span<const Phase> phases) {
  const auto known_tensor = [&](TensorId id) { return id.value < graph.tensors.size(); };
  const auto known_phase = [&](const Phase& phase) {
    if (const auto* exchange = std::get_if<Phase::Exchange>(&phase.value))
      return std::ranges::all_of(exchange->transfers, known_tensor, &Transfer::tensor);
    const OpId op = std::get<Phase::Compute>(phase.value).op;
    if (op.value >= graph.ops.size()) return false;
    return known_tensor(graph.ops[op.value].output) &&
           std::ranges::all_of(graph.ops[op.value].inputs, known_tensor);
  };
  // Layouts must have exactly one entry per tensor, since later code indexes them by tensor id.
  return layouts.size() == graph.tensors.size() && std::ranges::all_of(graph.outputs, known_tensor) &&
         std::ranges::all_of(phases, known_phase);
}

}  // namespace

// Example: a 3000-byte tensor with 8 tiles needs ceil(3000/1024) = 3 shares, so it lands on tiles
// 0, 1 and 2. An empty tensor, or a tile count of zero, still gets tile 0.
Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count) {
  const std::size_t useful = std::max<std::size_t>(
      1, std::min<std::size_t>(ceil_div(tensor_bytes(tensor), SHARE_BYTES), tile_count));
  Layout layout{tensor.id, std::vector<std::uint16_t>(useful), Sharding::Replicated, LAYOUT_ALIGNMENT};
  std::iota(layout.tiles.begin(), layout.tiles.end(), std::uint16_t{0});
  const std::size_t rank = tensor.shape.size();
  // Rank decides sharding: two-dimensional weights split by columns, other rank-2 tensors by rows
  // and higher ranks by heads, while scalars and vectors stay replicated.
  if (tensor.kind == TensorKind::Weight && rank == 2)
    layout.sharding = Sharding::Columns;
  else if (rank > 2)
    layout.sharding = Sharding::Heads;
  else if (rank == 2)
    layout.sharding = Sharding::Rows;
  return layout;
}

std::uint8_t worker_count(const Tensor& tensor) {
  // Tensors under 96 elements run on a single worker; larger ones run on six.
  return tensor.elements() >= 96 ? 6 : 1;
}

std::uint32_t local_bytes(const Tensor& tensor, const Layout& layout) {
  // Divides the total evenly across the layout's tiles, rounding up and regardless of sharding;
  // 3000 bytes on 3 tiles gives 1000 per tile. The max with 1 avoids a division by zero for an
  // empty tile list, and the result is clamped to 32 bits.
  const std::size_t share = ceil_div(tensor_bytes(tensor), std::max<std::size_t>(layout.tiles.size(), 1));
  return static_cast<std::uint32_t>(std::min<std::size_t>(share, std::numeric_limits<std::uint32_t>::max()));
}

Result<void> validate_transfers(std::span<const Transfer> transfers) {
  // A sorted copy tells cheaply whether any delivery repeats; only then is a set needed to find, in list
  // order, which fault comes first.
  std::vector<std::pair<std::size_t, std::uint16_t>> deliveries;
  deliveries.reserve(transfers.size());
  for (const Transfer& transfer : transfers)
    deliveries.emplace_back(transfer.tensor.value, transfer.destination_tile);
  std::ranges::sort(deliveries);
  const bool repeats = std::ranges::adjacent_find(deliveries) != deliveries.end();
  std::set<std::pair<std::size_t, std::uint16_t>> delivered;
  // Checks run in list order, so the first offending transfer decides the error. A zero-byte
  // share, as from a tensor with a zero dimension, is rejected here.
  for (const Transfer& transfer : transfers) {
    if (transfer.source_tile == transfer.destination_tile || transfer.bytes == 0)
      return std::unexpected(CompileError::graph("invalid exchange transfer"));
    // In compile the output tiles are distinct, so one input's destinations never repeat within an
    // operation; a repeat arises only when an operation names the same input twice.
    if (repeats && !delivered.emplace(transfer.tensor.value, transfer.destination_tile).second)
      return std::unexpected(CompileError::graph("multiple sends target one tensor region in an epoch"));
  }
  return {};
}

Result<std::vector<Allocation>> plan_memory(const Graph& graph, std::span<const Layout> layouts,
                                            std::span<const Phase> phases, const CompilerOptions& options) {
  // Every later index into graph.ops, graph.tensors and layouts relies on this check.
  if (!plan_matches_graph(graph, layouts, phases))
    return std::unexpected(CompileError::graph("unknown tensor or operation in memory plan"));

  // Each tensor lives over the half-open phase range [produced, consumed). produced is the phase
  // of the compute that writes it, left at 0 for tensors no phase writes; consumed is one past the
  // last phase that reads or sends it. A tensor written in phase 2, sent in phase 3 and read in
  // phase 4 gets [2, 5).
  std::vector<std::size_t> produced(graph.tensors.size(), 0);
  std::vector<std::size_t> consumed(graph.tensors.size(), 0);
  const auto read_at = [&](TensorId tensor, std::size_t phase) {
    consumed[tensor.value] = std::max(consumed[tensor.value], phase + 1);
  };
  for (std::size_t p = 0; p < phases.size(); ++p) {
    if (const auto* exchange = std::get_if<Phase::Exchange>(&phases[p].value)) {
      for (const Transfer& transfer : exchange->transfers) read_at(transfer.tensor, p);
      continue;
    }
    const Op& op = graph.ops[std::get<Phase::Compute>(phases[p].value).op.value];
    produced[op.output.value] = p;
    // Keeps a result nobody reads live while its kernel writes it; readers and outputs extend this.
    read_at(op.output, p);
    for (const TensorId input : op.inputs) read_at(input, p);
  }
  // Graph outputs stay live to the end of the schedule, whatever reads them.
  for (const TensorId output : graph.outputs) consumed[output.value] = phases.size();

  std::vector<Allocation> allocations;
  AllocationsByTile by_tile;
  for (const Tensor& tensor : graph.tensors) {
    const Layout& layout = layouts[tensor.id.value];
    // Each tile of the layout gets its own home region, sized to the per-tile share rounded up to
    // the layout alignment and spanning the tensor's live range.
    const std::uint32_t size = align_u32(local_bytes(tensor, layout), layout.alignment);
    for (const std::uint16_t tile : layout.tiles) {
      if (auto placed =
              allocate_region(allocations, by_tile, tensor.id, tile, size, produced[tensor.id.value],
                              consumed[tensor.id.value], layout.alignment, AllocationKind::Home{},
                              options.data_arenas, tensor.name);
          !placed)
        return std::unexpected(std::move(placed.error()));
    }
  }

  // Staging regions come only from the exchange window, passed as a single arena.
  const MemoryArena exchange_region{options.exchange_base, options.exchange_limit};
  for (std::size_t p = 0; p < phases.size(); ++p) {
    const auto* exchange = std::get_if<Phase::Exchange>(&phases[p].value);
    if (exchange == nullptr) continue;
    // A staging region lives only for its own exchange phase, [p, p+1).
    const AllocationKind kind = AllocationKind::ExchangeStaging{p};
    for (const Transfer& transfer : exchange->transfers) {
      const auto staged = [&](const Allocation& a) {
        return a.tensor == transfer.tensor && a.tile == transfer.destination_tile && a.kind == kind;
      };
      // One staging region per tensor, destination tile and phase is enough, so an identical
      // delivery reuses the existing one.
      if (std::ranges::any_of(by_tile[transfer.destination_tile], staged)) continue;
      if (auto placed = allocate_region(allocations, by_tile, transfer.tensor, transfer.destination_tile,
                                        align_u32(transfer.bytes, STAGING_ALIGNMENT), p, p + 1,
                                        STAGING_ALIGNMENT, kind, std::span(&exchange_region, 1),
                                        log::concat("tensor ", transfer.tensor.value, " exchange staging"));
          !placed)
        return std::unexpected(std::move(placed.error()));
    }
  }
  return allocations;
}

Result<Schedule> compile(const Graph& graph, const CompilerOptions& options) {
  log::emit(log::Level::Info, LOG_TARGET, "compiling graph", [&] {
    return std::vector<log::Field>{log::field("operations", graph.ops.size()),
                                   log::field("tensors", graph.tensors.size()),
                                   log::field("tiles", options.tile_count)};
  });
  // The graph is checked before the options, so a graph error is reported when both fail.
  if (auto valid = graph.validate(); !valid) return std::unexpected(std::move(valid.error()));
  if (!valid_options(options)) return std::unexpected(CompileError::graph("invalid compiler options"));

  Schedule schedule;
  schedule.tile_count = options.tile_count;
  // Layouts are pushed in tensor order, meeting plan_matches_graph's one-layout-per-tensor rule.
  for (const Tensor& tensor : graph.tensors)
    schedule.layouts.push_back(choose_layout(tensor, options.tile_count));

  // Each operation's exchange phase, when it has one, comes directly before its compute phase, so
  // the phase list follows graph.ops order.
  for (const Op& op : graph.ops) {
    std::vector<Transfer> transfers = input_transfers(graph, schedule.layouts, op);
    if (!transfers.empty()) {
      if (auto valid = validate_transfers(transfers); !valid)
        return std::unexpected(std::move(valid.error()));
      schedule.phases.push_back(Phase::Exchange{std::move(transfers)});
    }
    schedule.phases.push_back(compute_phase(graph, schedule.layouts[op.output.value], op));
  }

  auto allocations = plan_memory(graph, schedule.layouts, schedule.phases, options);
  if (!allocations) return std::unexpected(std::move(allocations.error()));
  schedule.allocations = std::move(*allocations);

  // After valid_options every arena starts at or above exchange_limit, so this minimum is
  // exchange_base and reach is measured from the start of the exchange window. For example, a
  // 256-byte region at 8192 with exchange_base 4096 reaches 4352.
  const std::uint32_t memory_base = std::min(options.data_arenas.front().base, options.exchange_base);
  for (const Allocation& allocation : schedule.allocations) {
    const std::uint32_t reach = allocation.address + allocation.size - memory_base;
    // peak_sram keeps, for each tile, the highest end offset among that tile's regions.
    auto [entry, inserted] = schedule.peak_sram.try_emplace(allocation.tile, reach);
    if (!inserted) entry->second = std::max(entry->second, reach);
  }
  const std::uint32_t peak =
      schedule.peak_sram.empty() ? 0 : std::ranges::max(schedule.peak_sram | std::views::values);

  log::emit(log::Level::Debug, LOG_TARGET, "planned tile SRAM",
            [&] { return std::vector<log::Field>{log::field("peak_bytes", peak)}; });
  log::emit(log::Level::Info, LOG_TARGET, "graph compilation completed", [&] {
    return std::vector<log::Field>{log::field("phases", schedule.phases.size()),
                                   log::field("allocations", schedule.allocations.size()),
                                   log::field("peak_bytes", peak)};
  });
  return schedule;
}

}  // namespace yoru::compiler
