#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <unordered_set>
#include <vector>

#include "yoru/compiler/error.hpp"
#include "yoru/compiler/gemm/gemm.hpp"
#include "yoru/compiler/memory.hpp"
#include "yoru/compiler/policy.hpp"
#include "yoru/compiler/schedule.hpp"

namespace yoru::compiler {

/// Where an appended GEMM's weight blocks and output blocks live in the parent schedule, in the order of
/// `BlockedGemmPlan::right` and `BlockedGemmPlan::output`.
struct AppendedBlockedGemm {
  std::vector<BlockPlacement> right;
  std::vector<BlockPlacement> output;
  bool operator==(const AppendedBlockedGemm&) const = default;
};

/// `append_blocked_gemm_f16_with_a16_blocks_in_arenas` with the single arena [data_base, data_limit).
Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks(Schedule& schedule,
                                                                    std::span<const BlockPlacement> input,
                                                                    const BlockedGemmConfig& config);

/// The memory-policy form with `arenas` for the weights (spread `Balanced`), [data_base, data_limit) for
/// the activations and a fresh occupancy cache.
Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_in_arenas(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    std::span<const MemoryArena> arenas);

/// Appends a 16-bit GEMM whose left operand the parent already holds as the A16 blocks `input` (cut like
/// the GEMM's left blocks): plans and relocates it into the parent's free SRAM under `memory`, numbers its
/// tensors above the parent's, adds a two-phase prelude that copies each input block into the GEMM's left
/// block (through the exchange when the tiles differ), appends the GEMM's phases and narrows the left and
/// output lifetimes. A failure before the prelude's phases are pushed may leave staging allocations of
/// earlier blocks; a failed composition leaves the prelude's two phases. Fails, leaving what it appended,
/// when a block would be received in an exchange window where the parent's data, or a block it placed
/// there itself, still lives.
Result<AppendedBlockedGemm> append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
    Schedule& schedule, std::span<const BlockPlacement> input, const BlockedGemmConfig& config,
    const MemoryPolicy& memory);

/// Plans the GEMM, rotates its tiles as `memory` assigns resident blocks and moves every block's home into
/// SRAM the parent leaves free: weights from the top of the resident arenas (free at every phase), left
/// and output blocks from the bottom of the transient arenas (free from the parent's end on). Storage the
/// plan keeps at fixed addresses (accumulators, expanded weights, receive buffers) must not meet anything
/// the parent holds from its end on ("appended GEMM scratch overlaps storage the schedule still holds on
/// tile {tile}"). Reads the parent only.
Result<BlockedGemmPlan> plan_appended_blocked_gemm_with_memory_policy(const Schedule& parent,
                                                                      const BlockedGemmConfig& config,
                                                                      const MemoryPolicy& memory);

/// The rotation r that, moving each child block from tile t to (t + r) mod tile count, gives the smallest
/// (largest per-tile load, sum of squared loads, r), where a tile's load is the bytes of `arenas` the
/// parent's allocations from `allocation_start` on ever hold there plus the child's resident bytes.
std::uint16_t choose_resident_tile_rotation_in_arenas(const Schedule& parent,
                                                      std::span<const BlockPlacement> child_resident,
                                                      std::uint32_t element_bytes,
                                                      std::span<const MemoryArena> arenas,
                                                      std::size_t allocation_start);

/// Moves every tile of the plan (placements, allocations, transfers, commands, peak keys) from t to
/// (t + rotation) mod the plan's tile count.
Result<void> rotate_gemm_plan_tiles(BlockedGemmPlan& plan, std::uint16_t rotation);

/// Adds `base` to every tensor id the plan names. Changes nothing when some id would overflow.
Result<void> remap_gemm_tensors(BlockedGemmPlan& plan, std::size_t base);

/// Ends the left blocks' homes after the plan's last phase and keeps the output homes free in its first.
void prepare_appended_gemm_lifetimes(BlockedGemmPlan& plan);

/// Starts the home allocations of `left_tensors` at `live_from`, when the prelude fills them.
void set_appended_gemm_left_start(std::span<Allocation> allocations,
                                  const std::unordered_set<TensorId>& left_tensors, std::size_t live_from);

std::ostream& operator<<(std::ostream& out, const AppendedBlockedGemm& appended);

}  // namespace yoru::compiler
