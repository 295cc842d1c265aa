#pragma once

// The glue between planners whose formats differ: A16 row shards read as the A16 left blocks of a GEMM,
// and a GEMM's C16 output blocks gathered into A16 row shards.

#include <cstdint>
#include <span>
#include <vector>

#include "yoru/compiler/error.hpp"
#include "yoru/compiler/gemm/gemm.hpp"
#include "yoru/compiler/rowwise/row_shard.hpp"
#include "yoru/compiler/schedule.hpp"

namespace yoru::compiler::layer {

using rowwise::RowShardPlacement;

/// Names every `inner_block_dimension`-column slice of every shard as an A16 block, without moving a
/// byte: a shard's 16-column panels already lie in the order an A16 block of its rows keeps them, so the
/// slice is a `HomeAlias` of the shard. The aliases live for the next two phases, the prelude of an
/// appended GEMM that copies its input blocks. Returns the blocks shard by shard, columns within, ready to
/// be that GEMM's input. Fails unless the slice width is a non-zero multiple of 16 dividing every shard's
/// columns and every shard lies on a tile of the schedule.
Result<std::vector<BlockPlacement>> view_a16_row_shards_as_blocks(Schedule& schedule,
                                                                  std::span<const RowShardPlacement> shards,
                                                                  std::uint16_t inner_block_dimension);

/// Appends one exchange and one compute phase that gather a GEMM's C16 output blocks into A16 row shards
/// with the tiles, row starts and rows of `layout`, as wide as the blocks' columns together. Blocks on
/// another tile are received into that tile's exchange window, around whatever is live there; one
/// "convert_f16_c16_to_a16" command per block writes it into its panels of the shard. Each shard is carved
/// low from [data_base, data_limit), live from the compute phase on. Returns the shards in `layout`'s order.
/// Fails, before changing anything, unless the blocks cover each layout shard's rows exactly once with
/// 16-column multiples from column 0 to the same width; on a shard or staging buffer that does not fit,
/// the allocations made so far stay and no phase is appended.
Result<std::vector<RowShardPlacement>> append_c16_blocks_to_a16_row_shards(
    Schedule& schedule, std::span<const BlockPlacement> blocks, std::span<const RowShardPlacement> layout,
    std::uint32_t data_base, std::uint32_t data_limit);

/// Appends one exchange and one compute phase that gather A16 blocks into A16 row shards: the blocks' columns
/// split into `layouts.size()` equal parts, part i going to shards with the tiles, row starts and rows of
/// `layouts[i]`. A block on another tile is received into that tile's exchange window; one "copy_u64" command
/// per block writes it into its panels of the shard. Shards are carved low from [data_base, data_limit), live
/// from the compute phase on. Returns the shards of each part in its layout's order. Fails, before changing
/// anything, unless every block lies within one part and within one layout shard's rows (all of them, unless
/// the block is one 16-column panel wide), and the blocks cover each part's shards once; on a shard or
/// staging buffer that does not fit, the allocations made so far stay and no phase is appended.
Result<std::vector<std::vector<RowShardPlacement>>> append_a16_blocks_to_a16_row_shards(
    Schedule& schedule, std::span<const BlockPlacement> blocks,
    std::span<const std::vector<RowShardPlacement>> layouts, std::uint32_t data_base,
    std::uint32_t data_limit);

/// Each shard as the one A16 block it is: same tensor, tile, address, rows and columns; block row s for
/// the s-th shard.
std::vector<BlockPlacement> row_shards_as_blocks(std::span<const RowShardPlacement> shards);

}  // namespace yoru::compiler::layer
