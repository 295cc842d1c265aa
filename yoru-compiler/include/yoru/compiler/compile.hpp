#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "yoru/compiler/error.hpp"
#include "yoru/compiler/graph.hpp"
#include "yoru/compiler/memory.hpp"
#include "yoru/compiler/schedule.hpp"

namespace yoru::compiler {

/// Compiles any valid graph into a schedule: a layout per tensor over the lowest-numbered tiles, per
/// operation an exchange phase when an input's placement differs from the output's and one compute phase
/// with a command per output tile, and every tensor share and receive buffer placed in SRAM by lifetime.
/// Checks the graph, then the options ("invalid compiler options"), then the transfers, then memory; the
/// first failure is returned. Equal graphs and options give equal schedules.
Result<Schedule> compile(const Graph& graph, const CompilerOptions& options);

/// Spreads `tensor` over tiles 0, 1, ... so that each holds about 1 KiB, until all `tile_count` tiles are
/// in use (at least one tile, even for a tile count of 0). Two-dimensional weights are split by columns,
/// other matrices by rows, higher ranks by heads; vectors are replicated. Alignment 16.
Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count);

/// 6 worker contexts for tensors of at least 96 elements, else 1.
std::uint8_t worker_count(const Tensor& tensor);

/// Bytes of one tile's share: ceil(bytes / tiles). A share too large for 32 bits saturates at 0xFFFFFFFF,
/// which no arena can hold; an empty tile list counts as one tile.
std::uint32_t local_bytes(const Tensor& tensor, const Layout& layout);

/// Places the home share of every tensor on every tile of its layout (in tensor-id order, lifetime from
/// its producing phase to one past its last reader, graph outputs to the end, results nobody reads over
/// their producing phase) in `options.data_arenas`, then one receive buffer per exchanged tensor and
/// destination tile in the exchange region, live during its exchange phase only. `layouts` holds one
/// layout per graph tensor in id order; a phase or output that names no tensor or operation of `graph`
/// fails with "unknown tensor or operation in memory plan".
Result<std::vector<Allocation>> plan_memory(const Graph& graph, std::span<const Layout> layouts,
                                            std::span<const Phase> phases, const CompilerOptions& options);

/// Every transfer must copy a non-zero byte count between distinct tiles ("invalid exchange transfer"),
/// and no two may deliver one tensor to one tile ("multiple sends target one tensor region in an epoch").
Result<void> validate_transfers(std::span<const Transfer> transfers);

}  // namespace yoru::compiler
