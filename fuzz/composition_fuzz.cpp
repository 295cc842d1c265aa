// The row-wise, attention and composition planners on arbitrary configurations, chained into one
// schedule as a model is: a stand-alone layer norm or attention plan, or a parent holding A16 blocks and
// row shards, followed by appended GEMMs, bias adds, GeLUs, layer norms, residual adds, attention and
// lifetime edits, each fed what the steps before produced. Every failure is a CompileError with a
// message; every plan and every successful step is repeatable; the chain's schedule passes the shared
// plan checker; the final schedule, on up to 16 tiles, lowers to one program per tile or fails with a
// message. A step that fails may leave allocations behind by design, so the chain ends there with the
// schedule from before it; an input that skips the failing step's bytes reaches the chains beyond. Once a
// step was fed a deliberately damaged placement, the chain is held to clean failures and lowering only,
// as a planner promises nothing about storage it was misinformed about.
//
// The checker runs on the final schedule, before any damage and before a tensor is made resident, not
// after every step: a conflict or an operand without storage, once in a schedule, stays in it through
// every later step, as steps append phases and end tensors at the current end; only stretching a tensor
// over the whole program can give a read the storage it lacked.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_input.hpp"
#include "plan_invariants.hpp"
#include "yoru/compiler/attention/attention.hpp"
#include "yoru/compiler/attention/compose.hpp"
#include "yoru/compiler/gemm/append.hpp"
#include "yoru/compiler/gemm/bias.hpp"
#include "yoru/compiler/gemm/gemm.hpp"
#include "yoru/compiler/policy.hpp"
#include "yoru/compiler/rowwise/elementwise.hpp"
#include "yoru/compiler/rowwise/layer_norm.hpp"
#include "yoru/compiler/rowwise/lifetimes.hpp"

using namespace yoru::compiler;
using rowwise::RowShardPlacement;
using yoru::fuzz::failed;
using yoru::fuzz::FuzzInput;

namespace {

// FUZZ_TRACE=1 prints every step and the schedule it leaves, to see what a kept input does.
bool tracing() {
  static const bool trace = std::getenv("FUZZ_TRACE") != nullptr;
  return trace;
}

// Lowering builds a program per tile and phase; only small schedules are lowered, to keep the runs many.
constexpr std::uint16_t LOWERED_TILES = 16;

std::uint32_t address(FuzzInput& in) {
  return in.flag()
             ? in.in<std::uint32_t>(0, 0xffffffff)
             : in.pick({0xA0000u, 0xE8000u, 0xC0000u, 0x88000u, 0x58000u, 0x80000u, 0x50000u, 0xA0004u});
}

// The data area: mostly the usual one, sometimes anything.
std::pair<std::uint32_t, std::uint32_t> data_area(FuzzInput& in) {
  if (!in.flag()) return {0xA0000, 0xE8000};
  return {address(in), address(in)};
}

std::vector<MemoryArena> arenas(FuzzInput& in) {
  std::vector<MemoryArena> made(in.in(0, 2));
  for (MemoryArena& arena : made) arena = {address(in), address(in)};
  return made;
}

MemoryPolicy policy(FuzzInput& in) {
  using Region = Yoru21MemoryRegion;
  MemoryPolicy memory;
  if (!in.flag()) {
    memory.resident = {{0xC8000, 0xE8000}};
    memory.transient = {{0xA0000, 0xC8000}};
  } else if (in.flag()) {
    const Region resident[] = {Region::OrdinaryHigh, Region::Interleaved};
    const Region transient[] = {Region::OrdinaryLow, Region::OrdinaryHigh};
    auto made =
        MemoryPolicy::yoru21(in.pick({0x58000u, 0x60000u, 0x90000u}), in.pick({0xE8000u, 0xA0000u}),
                             {resident, in.in<std::size_t>(1, 2)}, {transient, in.in<std::size_t>(1, 2)});
    if (!failed(made)) memory = std::move(*made);
  } else {
    memory.resident = arenas(in);
    memory.transient = arenas(in);
  }
  switch (in.in(0, 2)) {
    case 0:
      break;
    case 1:
      memory.resident_tile_assignment = ResidentTileAssignment::Fixed{};
      break;
    default:
      memory.resident_tile_assignment = ResidentTileAssignment::WindowBalanced{in.in<std::size_t>(0, 40)};
  }
  return memory;
}

void check_sound(const Schedule& schedule) {
  std::vector<std::string> findings = yoru::compiler::testing::storage_conflicts(schedule);
  for (std::string& unresolved : yoru::compiler::testing::unresolved_operands(schedule))
    findings.push_back(std::move(unresolved));
  FUZZ_CHECK(findings.empty(), findings.front());
}

void check_lowers(const Schedule& schedule) {
  if (schedule.tile_count > LOWERED_TILES) return;
  const auto programs = yoru::fuzz::lower_on_one_thread(schedule);
  if (failed(programs)) return;
  FUZZ_CHECK(programs->size() == schedule.tile_count, "one program per tile");
}

// What the chain has produced so far, fed to the next step.
struct Chain {
  Schedule schedule;
  std::vector<BlockPlacement> a16;
  std::vector<BlockPlacement> c16;
  std::vector<BlockPlacement> f8_weights;
  std::vector<RowShardPlacement> shards;
  std::vector<RowShardPlacement> earlier_shards;
  // Set once the schedule may hold conflicts no planner is to blame for: from then on only clean failures
  // and lowering are required.
  bool unchecked = false;
  // Set when a step failed: the chain goes no further.
  bool ended = false;
};

// A parent of up to 40 tiles holding up to 3 × 3 A16 blocks and up to 4 row shards as resident homes,
// packed upward per tile.
void fill_parent(FuzzInput& in, Chain& chain) {
  Schedule& schedule = chain.schedule;
  schedule.tile_count = in.flag() ? in.in<std::uint16_t>(0, 40) : in.in<std::uint16_t>(1, 8);
  for (std::size_t p = in.in(0, 2); p > 0; --p) schedule.phases.push_back(Phase::Exchange{});
  const std::uint16_t tiles = std::max<std::uint16_t>(schedule.tile_count, 1);
  std::vector<std::uint32_t> cursor(tiles, in.flag() ? 0x58000u : 0xA0000u);
  std::size_t next_tensor = 0;
  const auto place = [&](std::uint16_t tile, std::uint32_t bytes) {
    const std::uint32_t at = cursor[tile];
    cursor[tile] += (bytes + 7) / 8 * 8;
    schedule.allocations.push_back(
        {TensorId{next_tensor}, tile, at, bytes, 0, LIVE_TO_END, AllocationKind::Home{}});
    return std::pair{TensorId{next_tensor++}, at};
  };
  const auto tile = [&] { return in.in<std::uint16_t>(0, tiles - 1); };

  const std::uint16_t block_rows = in.flag() ? in.in<std::uint16_t>(1, 40) : 12;
  const std::uint16_t block_columns = in.pick({std::uint16_t{64}, std::uint16_t{32}, std::uint16_t{128}});
  const std::uint16_t row_blocks = in.in<std::uint16_t>(0, 3);
  const std::uint16_t column_blocks = in.in<std::uint16_t>(1, 3);
  for (std::uint16_t r = 0; r < row_blocks; ++r) {
    for (std::uint16_t c = 0; c < column_blocks; ++c) {
      const std::uint16_t on = tile();
      const auto [tensor, at] = place(on, 2u * block_rows * block_columns);
      chain.a16.push_back({tensor, on, at, r, c, static_cast<std::uint16_t>(r * block_rows), block_rows,
                           static_cast<std::uint16_t>(c * block_columns), block_columns});
    }
  }

  const std::uint16_t columns = in.flag() ? in.in<std::uint16_t>(0, 200) : 16 * in.in<std::uint16_t>(1, 8);
  std::uint16_t row_start = 0;
  for (std::size_t s = in.in(0, 4); s > 0; --s) {
    const std::uint16_t rows = in.in<std::uint16_t>(1, 24);
    const std::uint16_t on = in.flag() ? tile() : static_cast<std::uint16_t>(chain.shards.size() % tiles);
    const auto [tensor, at] = place(on, (columns + 15u) / 16 * rows * 32);
    chain.shards.push_back({tensor, at, on, row_start, rows, columns});
    row_start = static_cast<std::uint16_t>(row_start + rows);
  }
  chain.earlier_shards = chain.shards;
  // Without tiles nothing has a home; the steps must still fail cleanly on the empty lists.
  if (schedule.tile_count == 0) {
    Schedule empty = std::move(schedule);
    empty.allocations.clear();
    chain = {};
    chain.schedule = std::move(empty);
  }
}

// Drops from the chain's lists every placement whose home no longer lives on from the schedule's end:
// reading an ended tensor is the caller's mistake, not something a planner can see.
void forget_ended(Chain& chain) {
  const std::size_t now = chain.schedule.phases.size();
  std::set<std::pair<std::size_t, std::uint16_t>> live;
  for (const Allocation& a : chain.schedule.allocations)
    if (a.kind.has_home_address() && a.live_until > now) live.emplace(a.tensor.value, a.tile);
  const auto ended = [&](const auto& placement) {
    return !live.contains({placement.tensor.value, placement.tile});
  };
  std::erase_if(chain.a16, ended);
  std::erase_if(chain.c16, ended);
  std::erase_if(chain.f8_weights, ended);
  std::erase_if(chain.shards, ended);
  std::erase_if(chain.earlier_shards, ended);
}

// Sometimes one placement of `items` changed in one field, which marks the chain unchecked.
template <typename Placement>
std::vector<Placement> maybe_damaged(FuzzInput& in, Chain& chain, std::vector<Placement> items) {
  if (items.empty() || !in.flag() || !in.flag()) return items;
  Placement& victim = items[in.in<std::size_t>(0, items.size() - 1)];
  if (!chain.unchecked) check_sound(chain.schedule);
  chain.unchecked = true;
  switch (in.in(0, 4)) {
    case 0:
      victim.tile = in.in<std::uint16_t>(0, 0xffff);
      break;
    case 1:
      victim.address = address(in);
      break;
    case 2:
      victim.rows = in.in<std::uint16_t>(0, 0xffff);
      break;
    case 3:
      victim.columns = in.in<std::uint16_t>(0, 300);
      break;
    default:
      victim.tensor = TensorId{in.in<std::size_t>(0, 40)};
  }
  return items;
}

BlockedGemmConfig appended_gemm(FuzzInput& in, const Chain& chain) {
  std::uint16_t rows = 0, inner = 0, row_block = 12, inner_block = 64;
  for (const BlockPlacement& b : chain.a16) {
    rows = std::max<std::uint16_t>(rows, b.row_start + b.rows);
    inner = std::max<std::uint16_t>(inner, b.column_start + b.columns);
    row_block = b.rows;
    inner_block = b.columns;
  }
  const auto [base, limit] = data_area(in);
  BlockedGemmConfig config{.rows = rows,
                           .inner_dimension = inner,
                           .columns = static_cast<std::uint16_t>(64 * in.in(1, 3)),
                           .block_dimension = in.pick({std::uint16_t{64}, std::uint16_t{128}}),
                           .inner_block_dimension = inner_block,
                           .row_block_dimension = row_block,
                           .tile_count = chain.schedule.tile_count,
                           .data_base = base,
                           .data_limit = limit,
                           .data_type = in.flag() ? GemmDataType(GemmDataType::F16F8Weights{-3})
                                                  : GemmDataType(GemmDataType::F16{}),
                           .retain_profile_metadata = in.flag()};
  if (in.flag()) {
    // Anything, within sizes that stay quick.
    config.rows = in.in<std::uint16_t>(0, 100);
    config.inner_dimension = in.in<std::uint16_t>(0, 200);
    config.columns = in.in<std::uint16_t>(0, 200);
    config.inner_block_dimension = in.in<std::uint16_t>(0, 130);
    config.row_block_dimension = in.in<std::uint16_t>(0, 40);
    config.tile_count = in.in<std::uint16_t>(0, 40);
    if (in.flag()) config.data_type = GemmDataType::F32{};
  }
  return config;
}

attention::FlashAttentionConfig attention_config(FuzzInput& in, std::uint16_t tile_count,
                                                 std::uint16_t sequence, std::uint16_t hidden) {
  const auto [base, limit] = data_area(in);
  attention::FlashAttentionConfig config{
      .data_base = base,
      .data_limit = limit,
      .batch_size = 1,
      .query_sequence_length = 0,
      .sequence_length = sequence,
      .hidden_size = hidden,
      .attention_heads = in.pick({std::uint16_t{1}, std::uint16_t{2}, std::uint16_t{4}, std::uint16_t{3}}),
      .query_block_rows = 0,
      .key_block_rows = 0,
      .tile_count = tile_count};
  if (in.flag()) {
    config.batch_size = in.in<std::uint16_t>(0, 3);
    config.query_sequence_length = in.in<std::uint16_t>(0, 40);
    config.sequence_length = in.in<std::uint16_t>(0, 64);
    config.hidden_size = in.in<std::uint16_t>(0, 130);
    config.attention_heads = in.in<std::uint16_t>(0, 8);
    config.query_block_rows = in.in<std::uint16_t>(0, 40);
    config.key_block_rows = in.in<std::uint16_t>(0, 70);
    config.tile_count = in.in<std::uint16_t>(0, 48);
  }
  return config;
}

// What undoes a failed step without copying the phases: steps append phases, or (the FP8 scale patch)
// edit kernel arguments that neither the checker nor lowering reads, while allocations may change anywhere.
struct Undo {
  explicit Undo(const Schedule& schedule)
      : phase_count(schedule.phases.size()),
        layouts(schedule.layouts),
        allocations(schedule.allocations),
        tile_count(schedule.tile_count),
        peak_sram(schedule.peak_sram) {}

  void apply(Schedule& schedule) && {
    schedule.phases.erase(schedule.phases.begin() + static_cast<std::ptrdiff_t>(phase_count),
                          schedule.phases.end());
    schedule.layouts = std::move(layouts);
    schedule.allocations = std::move(allocations);
    schedule.tile_count = tile_count;
    schedule.peak_sram = std::move(peak_sram);
  }

  std::size_t phase_count;
  std::vector<Layout> layouts;
  std::vector<Allocation> allocations;
  std::uint16_t tile_count;
  std::map<std::uint16_t, std::uint32_t> peak_sram;
};

// Runs `step` on the chain's schedule. On success the schedule must, when asked, equal what a second run
// on a copy gives; on failure the schedule goes back to what it was and the chain ends.
template <typename Step>
auto run_step(Chain& chain, bool repeat, Step&& step) {
  std::optional<Schedule> before;
  if (repeat) before = chain.schedule;
  Undo undo(chain.schedule);
  auto result = step(chain.schedule);
  if (tracing()) {
    std::fprintf(stderr, "%s\n", result ? "succeeded" : result.error().to_string().c_str());
    if (result) std::cerr << chain.schedule << "\n";
  }
  if (failed(result)) {
    std::move(undo).apply(chain.schedule);
    chain.ended = true;
    return result;
  }
  if (repeat) FUZZ_CHECK(step(*before) == result && *before == chain.schedule, "a step is not repeatable");
  return result;
}

// One step of the chain, chosen by the input.
void step(FuzzInput& in, Chain& chain, const MemoryPolicy& memory, bool repeat) {
  const std::size_t kind = in.in(0, 8);
  if (tracing()) std::fprintf(stderr, "step %zu: ", kind);
  switch (kind) {
    case 0: {  // GEMM on the A16 blocks.
      const std::vector<BlockPlacement> input = maybe_damaged(in, chain, chain.a16);
      const BlockedGemmConfig config = appended_gemm(in, chain);
      const std::size_t form = in.in(0, 2);
      const std::vector<MemoryArena> weight_arenas = form == 1 ? arenas(in) : std::vector<MemoryArena>{};
      const auto appended = run_step(chain, repeat, [&](Schedule& schedule) {
        switch (form) {
          case 0:
            return append_blocked_gemm_f16_with_a16_blocks(schedule, input, config);
          case 1:
            return append_blocked_gemm_f16_with_a16_blocks_in_arenas(schedule, input, config, weight_arenas);
          default:
            return append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(schedule, input, config,
                                                                              memory);
        }
      });
      if (!appended) return;
      chain.c16 = appended->output;
      chain.f8_weights = config.data_type.expands_weights() ? appended->right : std::vector<BlockPlacement>{};
      return;
    }
    case 1: {  // Bias on the C16 blocks.
      const std::vector<BlockPlacement> output = maybe_damaged(in, chain, chain.c16);
      const auto [base, limit] = data_area(in);
      const std::vector<MemoryArena> bias_arenas = in.flag() ? arenas(in) : std::vector<MemoryArena>{};
      run_step(chain, repeat, [&](Schedule& schedule) {
        return bias_arenas.empty() ? append_bias_f16_c16(schedule, output, base, limit)
                                   : append_bias_f16_c16_in_arenas(schedule, output, bias_arenas);
      });
      return;
    }
    case 2: {  // GeLU from the C16 blocks to A16 blocks.
      const std::vector<BlockPlacement> source = maybe_damaged(in, chain, chain.c16);
      const auto [base, limit] = data_area(in);
      const auto output = run_step(chain, repeat, [&](Schedule& schedule) {
        return rowwise::append_c16_to_a16_blocks_gelu_f16(schedule, source, base, limit);
      });
      if (output) chain.a16 = *output;
      return;
    }
    case 3: {  // Layer norm of the row shards.
      const std::vector<RowShardPlacement> input = maybe_damaged(in, chain, chain.shards);
      const auto [base, limit] = data_area(in);
      const rowwise::AppendAffineLayerNormConfig config{
          base, limit, in.flag() ? in.in<std::uint32_t>(0, 0xffffffff) : 0x358637bdu};
      const std::size_t form = in.in(0, 2);
      const std::vector<MemoryArena> affine_arenas = form == 1 ? arenas(in) : std::vector<MemoryArena>{};
      const auto appended = run_step(chain, repeat, [&](Schedule& schedule) {
        switch (form) {
          case 0:
            return rowwise::append_affine_layer_norm_f16(schedule, input, config);
          case 1:
            return rowwise::append_affine_layer_norm_f16_in_arenas(schedule, input, config, affine_arenas);
          default:
            return rowwise::append_affine_layer_norm_f16_with_memory_policy(schedule, input, config, memory);
        }
      });
      if (!appended) return;
      chain.earlier_shards = chain.shards;
      chain.shards = appended->output;
      return;
    }
    case 4: {  // Residual add of the earlier shards into the current ones.
      const std::vector<RowShardPlacement> destination = maybe_damaged(in, chain, chain.shards);
      const std::vector<RowShardPlacement> source =
          maybe_damaged(in, chain, in.flag() ? chain.shards : chain.earlier_shards);
      run_step(chain, repeat, [&](Schedule& schedule) {
        return rowwise::append_add_f16_row_shards_in_place(schedule, destination, source);
      });
      return;
    }
    case 5: {  // Attention over the row shards as queries, keys and values, gathered back into shards; or
               // with the shards as every head's sources, left as head blocks.
      const std::vector<RowShardPlacement> query = maybe_damaged(in, chain, chain.shards);
      const std::vector<RowShardPlacement> key = in.flag() ? maybe_damaged(in, chain, chain.shards) : query;
      std::uint16_t rows = 0, columns = 0;
      for (const RowShardPlacement& s : chain.shards) {
        rows = std::max<std::uint16_t>(rows, s.row_start + s.rows);
        columns = s.columns;
      }
      const attention::FlashAttentionConfig config =
          attention_config(in, chain.schedule.tile_count, rows, columns);
      const auto [base, limit] = data_area(in);
      const bool by_head = in.flag();
      const auto plan =
          run_step(chain, repeat, [&](Schedule& schedule) -> Result<attention::FlashAttentionPlan> {
            if (!by_head)
              return attention::append_flash_attention_from_a16_qkv(schedule, query, key, key, config);
            const auto most_rows = [](std::span<const RowShardPlacement> shards) {
              return shards.empty() ? std::uint16_t{0}
                                    : std::ranges::max(shards, {}, &RowShardPlacement::rows).rows;
            };
            attention::FlashAttentionConfig blocked = config;
            blocked.query_block_rows = most_rows(query);
            blocked.key_block_rows = most_rows(key);
            auto planned = attention::plan_flash_attention(blocked);
            if (!planned) return planned;
            const auto heads = [&](std::vector<RowShardPlacement> shards) {
              for (RowShardPlacement& shard : shards) shard.columns = planned->head_dimension;
              return std::vector(config.attention_heads, shards);
            };
            return attention::append_flash_attention_from_a16_heads(
                schedule, std::move(*planned), heads(query), heads(key), heads(key), config);
          });
      if (!plan) return;
      if (by_head) {
        const auto blocks = run_step(chain, repeat, [&](Schedule& schedule) {
          return attention::append_flash_attention_to_a16_head_blocks(schedule, *plan, base, limit);
        });
        if (blocks) chain.a16 = *blocks;
        return;
      }
      const auto shards = run_step(chain, repeat, [&](Schedule& schedule) {
        return attention::append_flash_attention_to_a16_row_shards(schedule, *plan, base, limit);
      });
      if (!shards) return;
      chain.earlier_shards = chain.shards;
      chain.shards = *shards;
      return;
    }
    case 6:
    case 7: {  // End or retain the tensors of one of the chain's lists, or of arbitrary ids.
      rowwise::TensorSet tensors;
      switch (in.in(0, 3)) {
        case 0:
          for (const BlockPlacement& b : chain.a16) tensors.insert(b.tensor);
          break;
        case 1:
          for (const BlockPlacement& b : chain.c16) tensors.insert(b.tensor);
          break;
        case 2:
          for (const RowShardPlacement& s : chain.earlier_shards) tensors.insert(s.tensor);
          break;
        default:
          for (std::size_t n = in.in(0, 3); n > 0; --n) tensors.insert(TensorId{in.in<std::size_t>(0, 60)});
      }
      if (in.flag()) {
        if (run_step(chain, repeat, [&](Schedule& s) { return rowwise::end_tensor_lifetimes(s, tensors); }))
          forget_ended(chain);
        return;
      }
      if (!chain.unchecked) check_sound(chain.schedule);
      run_step(chain, repeat, [&](Schedule& s) { return rowwise::make_tensors_resident(s, tensors); });
      return;
    }
    default: {  // Scales of the FP8 weight blocks.
      const std::vector<BlockPlacement> blocks = maybe_damaged(in, chain, chain.f8_weights);
      std::vector<std::int8_t> scales(in.flag() ? in.in<std::size_t>(0, 4) : blocks.size());
      for (std::int8_t& scale : scales) scale = static_cast<std::int8_t>(in.byte());
      run_step(chain, repeat,
               [&](Schedule& schedule) { return set_f8_weight_block_scales(schedule, blocks, scales); });
    }
  }
}

// A plan made on its own: repeatable, sound and lowering.
template <typename Plan>
void check_plan(const Result<Plan>& plan, const Result<Plan>& again) {
  if (failed(plan)) return;
  FUZZ_CHECK(again == plan, "planning is not repeatable");
  check_sound(plan->schedule);
  check_lowers(plan->schedule);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  Chain chain;
  switch (in.in(0, 2)) {
    case 0: {  // A stand-alone layer norm, continued from its output shards.
      const auto [base, limit] = data_area(in);
      const rowwise::AffineLayerNormConfig config{
          .data_base = base,
          .data_limit = limit,
          .epsilon_bits = in.flag() ? in.in<std::uint32_t>(0, 0xffffffff) : 0x358637bdu,
          .rows = in.in<std::uint16_t>(0, 64),
          .columns = in.flag() ? in.in<std::uint16_t>(0, 300) : static_cast<std::uint16_t>(16 * in.in(1, 8)),
          .row_block_dimension = in.in<std::uint16_t>(0, 40),
          .tile_count = in.flag() ? in.in<std::uint16_t>(0, 1500) : in.in<std::uint16_t>(0, 8)};
      const auto plan = rowwise::plan_affine_layer_norm_f16(config);
      if (failed(plan)) return 0;
      FUZZ_CHECK(rowwise::plan_affine_layer_norm_f16(config) == plan, "planning is not repeatable");
      chain.schedule = plan->schedule;
      chain.shards = plan->output;
      chain.earlier_shards = plan->input;
      break;
    }
    case 1: {  // A stand-alone attention plan.
      const std::uint16_t tile_count =
          in.flag() ? in.in<std::uint16_t>(0, 1500) : in.in<std::uint16_t>(1, 16);
      const auto config = attention_config(in, tile_count, in.in<std::uint16_t>(1, 40),
                                           static_cast<std::uint16_t>(in.in(1, 8) * 8));
      check_plan(attention::plan_flash_attention(config), attention::plan_flash_attention(config));
      return 0;
    }
    default:
      fill_parent(in, chain);
  }
  // Board-sized plans are checked, not chained.
  if (chain.schedule.tile_count > 64) {
    check_sound(chain.schedule);
    return 0;
  }

  // Repeating every step costs a copy, a second plan and a comparison; a quarter of the chains pay it.
  const bool repeat = in.byte() % 4 == 0;
  const MemoryPolicy memory = policy(in);
  for (std::size_t steps = in.in(1, 6); steps > 0 && !chain.ended; --steps) step(in, chain, memory, repeat);
  if (!chain.unchecked) check_sound(chain.schedule);
  check_lowers(chain.schedule);
  return 0;
}
