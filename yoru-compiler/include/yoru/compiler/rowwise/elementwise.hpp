#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "yoru/compiler/encoder.hpp"
#include "yoru/compiler/error.hpp"
#include "yoru/compiler/gemm/gemm.hpp"
#include "yoru/compiler/rowwise/row_shard.hpp"
#include "yoru/compiler/schedule.hpp"

namespace yoru::compiler::rowwise {

/// Appends one compute phase that applies GeLU to every 64-column C16 output block of a blocked GEMM on
/// its own tile and writes it as an A16 block, ready to be the left operand of the next GEMM. Each output
/// is carved low from [data_base, data_limit), live from this phase on, so it never overlaps a source
/// but may reuse storage of tensors that ended earlier. Returns one output block per source block, in
/// source order. On a block that does not fit, the allocations of earlier blocks stay in the schedule
/// and no phase is appended. The tanh form runs "gelu_f16_c16_to_a16", the exact one
/// "gelu_erf_f16_c16_to_a16"; both take arguments [rows, rows / 6, rows % 6] and the shape [rows, 64].
Result<std::vector<BlockPlacement>> append_c16_to_a16_blocks_gelu_f16(Schedule& schedule,
                                                                      std::span<const BlockPlacement> source,
                                                                      std::uint32_t data_base,
                                                                      std::uint32_t data_limit,
                                                                      GeluForm form = GeluForm::Tanh);

/// Appends one exchange phase and one compute phase that add each `source` shard into the `destination`
/// shard with the same rows, in place. Remote sources are received into the destination tile's exchange
/// window, packed upward from its base around whatever is live there; local ones are added without
/// exchange. Returns `destination`. On a failure after the input checks, the staging allocations already
/// made stay and no phase is appended.
Result<std::vector<RowShardPlacement>> append_add_f16_row_shards_in_place(
    Schedule& schedule, std::span<const RowShardPlacement> destination,
    std::span<const RowShardPlacement> source);

}  // namespace yoru::compiler::rowwise
