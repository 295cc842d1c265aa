#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "yoru/compiler/error.hpp"
#include "yoru/compiler/gemm/gemm.hpp"
#include "yoru/compiler/memory.hpp"
#include "yoru/compiler/schedule.hpp"

namespace yoru::compiler {

/// `append_bias_f16_c16_in_arenas` with the single arena [data_base, data_limit).
Result<std::vector<BlockPlacement>> append_bias_f16_c16(Schedule& schedule,
                                                        std::span<const BlockPlacement> output,
                                                        std::uint32_t data_base, std::uint32_t data_limit);

/// Adds a per-column bias to every 64-column C16 block of `output` in place: one resident bias block per
/// column block, on the tile of the column's first output block, in the first free bytes of `arenas`; one
/// exchange phase copies it to the column's other tiles and one compute phase adds it. Returns the bias
/// blocks in column order. A failure leaves the bias and staging allocations made so far, and no phase.
/// Fails, leaving both phases, when a bias would be received in an exchange window where the schedule's
/// earlier data, or a bias block placed there by this call, still lives.
Result<std::vector<BlockPlacement>> append_bias_f16_c16_in_arenas(Schedule& schedule,
                                                                  std::span<const BlockPlacement> output,
                                                                  std::span<const MemoryArena> arenas);

/// `set_f8_weight_block_scales_in_phases` over every phase of the schedule.
Result<void> set_f8_weight_block_scales(Schedule& schedule, std::span<const BlockPlacement> blocks,
                                        std::span<const std::int8_t> scales);

/// Gives the FP8 expansion commands of phases [first_phase, end_phase) that read one of `blocks` that
/// block's scale (`scales` parallel to `blocks`), as its scale argument byte and, where metadata was
/// retained, as "f143_scale". Fails when the lists differ in length, a block repeats, the range lies
/// outside the schedule, or some block has no expansion command in it; commands patched before a failure
/// stay patched.
Result<void> set_f8_weight_block_scales_in_phases(Schedule& schedule, std::size_t first_phase,
                                                  std::size_t end_phase,
                                                  std::span<const BlockPlacement> blocks,
                                                  std::span<const std::int8_t> scales);

}  // namespace yoru::compiler
