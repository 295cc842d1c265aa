#pragma once

// Attention inside a composed schedule: queries, keys and values arrive as A16 row shards, the output
// leaves as A16 row shards. A16 row shards store their columns in panels of 16: panel b holds columns
// 16b .. 16b + 15 of all the shard's rows (rows × 32 bytes), the panels following each other from the
// shard's address.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <vector>

#include "yoru/compiler/attention/attention.hpp"
#include "yoru/compiler/error.hpp"
#include "yoru/compiler/gemm/gemm.hpp"
#include "yoru/compiler/rowwise/row_shard.hpp"
#include "yoru/compiler/schedule.hpp"

namespace yoru::compiler::attention {

using rowwise::RowShardPlacement;

/// Which source a pack phase cuts heads from, and which plan tensors it fills.
enum class AttentionPackKind { Query = 0, Key = 1, Value = 2 };

/// Appends attention over one batch item whose queries, keys and values are A16 row shards: plans with
/// the shards' largest row counts as block sizes, moves the plan's storage into the free SRAM of
/// `schedule` from data_base to data_limit (which must not start below the interleaved region),
/// renumbers its tensors after the schedule's, appends a pack phase pair for the queries, the keys and
/// the values, then the plan itself. Returns the relocated, renumbered plan with its schedule emptied.
/// A failure after planning may leave the pack phases and allocations already appended; so does a slice,
/// key or value that would be received in an exchange window where the schedule's earlier data, or
/// storage placed there by this call, lives.
Result<FlashAttentionPlan> append_flash_attention_from_a16_qkv(Schedule& schedule,
                                                               std::span<const RowShardPlacement> query,
                                                               std::span<const RowShardPlacement> key,
                                                               std::span<const RowShardPlacement> value,
                                                               const FlashAttentionConfig& config);

/// Appends attention as append_flash_attention_from_a16_qkv does, for a `plan` from plan_flash_attention
/// and sources cut by head: `query[h]`, `key[h]` and `value[h]` are A16 row shards of head h's columns
/// alone, one per query block (for the queries) or key block of the plan. A shard that lies on its task's
/// or key block's tile is unpacked in place, so a caller that gathers the heads there spares the pack
/// phases every transfer. Fails unless there is one batch and one set of head-wide shards per head.
Result<FlashAttentionPlan> append_flash_attention_from_a16_heads(
    Schedule& schedule, FlashAttentionPlan plan, std::span<const std::vector<RowShardPlacement>> query,
    std::span<const std::vector<RowShardPlacement>> key,
    std::span<const std::vector<RowShardPlacement>> value, const FlashAttentionConfig& config);

/// Moves every buffer of `plan` (planned on its own) to storage of `parent` that is free from the
/// parent's current phase count onwards: score scratch in the interleaved region or else in
/// [data_base, data_limit), everything else, largest first, in [data_base, data_limit). Rewrites the
/// placements and `Home` allocations and clears the plan's peaks. Fails when the plan and the parent
/// have different tile counts or data_base lies below the interleaved region, whose storage below it the
/// search would not see, and with the allocator's error.
Result<void> relocate_appended_attention(const Schedule& parent, FlashAttentionPlan& plan,
                                         std::uint32_t data_base, std::uint32_t data_limit);

/// Adds `base` to every tensor id of `plan`; changes nothing when a sum would overflow.
Result<void> remap_attention_tensors(FlashAttentionPlan& plan, std::size_t base);

/// Appends an exchange and a compute phase that cut each task's (Query) or key block's (Key, Value)
/// head out of the shard with its rows and deliver it into the plan tensor on the plan tile: the slice
/// is named by a `HomeAlias` of the shard, sent and staged in the exchange window only when the tiles
/// differ, and unpacked by one kernel per delivery. Slices staged on one tile get consecutive places from
/// the window's start. Fresh tensor ids come from `next_tensor`.
Result<void> append_attention_pack_phase(Schedule& schedule, std::size_t& next_tensor,
                                         std::span<const RowShardPlacement> source,
                                         const FlashAttentionPlan& plan, AttentionPackKind kind);

/// Appends an exchange and a compute phase that gather the FP16 head outputs of every query block into
/// one A16 row shard of all heads on tile i for the i-th query block in row order, placed in free storage
/// of [data_base, data_limit). The task outputs stay live until the gather has read them. Returns the
/// shards in ascending row order. Fails, leaving both phases, when a head would be received in an
/// exchange window where the schedule's earlier data, or a shard placed there by this call, still lives.
Result<std::vector<RowShardPlacement>> append_flash_attention_to_a16_row_shards(
    Schedule& schedule, const FlashAttentionPlan& plan, std::uint32_t data_base, std::uint32_t data_limit);

/// Appends one compute phase that unpacks each task's FP16 output, on its own tile, into an A16 block of
/// the task's rows and its head's columns, carved low from free storage of [data_base, data_limit) and
/// live from that phase on: the blocks a stationary projection can read where they are. Returns them in
/// task order, block row = query block, block column = head. Fails, appending nothing, without one batch
/// of tasks on the schedule's tiles and an aligned arena; on a block that does not fit, the allocations
/// made so far stay and no phase is appended.
Result<std::vector<BlockPlacement>> append_flash_attention_to_a16_head_blocks(Schedule& schedule,
                                                                              const FlashAttentionPlan& plan,
                                                                              std::uint32_t data_base,
                                                                              std::uint32_t data_limit);

std::ostream& operator<<(std::ostream& out, AttentionPackKind kind);

}  // namespace yoru::compiler::attention
