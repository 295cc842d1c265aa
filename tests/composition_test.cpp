// Planners chained into one schedule: GEMM appends, bias adds and lifetime edits, checked for storage
// that is handed over while still read and lowered for the board.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "plan_checks.hpp"
#include "yoru/compiler/gemm/append.hpp"
#include "yoru/compiler/gemm/bias.hpp"
#include "yoru/compiler/rowwise/lifetimes.hpp"

namespace yoru::compiler {
namespace {

using testing::a16_parent;
using testing::expect_sound_and_lowered;
using testing::lower_for_vrex;
using testing::storage_conflicts;
using testing::unresolved_operands;

TEST(PlanChecker, SeesAStagingCopyReadAfterItsLifetime) {
  // A buffer received in phase 0 and live over [0, 1) is read by the compute phase 1, so another tensor
  // given its bytes from phase 1 on overwrites what is still read.
  Schedule schedule;
  schedule.tile_count = 2;
  schedule.phases.push_back(Phase::Exchange{{{0, 1, TensorId{1}, 64}}});
  schedule.phases.push_back(
      Phase::Compute{OpId{1}, {{1, TensorId{2}, {TensorId{1}}, {}, {"copy_u64", {}, 6, "", 8}, {}}}});
  schedule.allocations = {
      {TensorId{1}, 0, 0xA0000, 64, 0, LIVE_TO_END, AllocationKind::Home{}},
      {TensorId{1}, 1, 0x50000, 64, 0, 1, AllocationKind::ExchangeStaging{0}},
      {TensorId{2}, 1, 0x50000, 64, 1, 2, AllocationKind::Home{}},
  };
  EXPECT_EQ(unresolved_operands(schedule), std::vector<std::string>{});
  EXPECT_EQ(storage_conflicts(schedule).size(), 1u);
  schedule.allocations[2].address = 0x50040;
  EXPECT_EQ(storage_conflicts(schedule), std::vector<std::string>{});
}

TEST(PlanChecker, SeesAHomeReadAfterItsLifetime) {
  // Scratch written in phase 0 with lifetime [0, 1) and read in phase 1, as expanded weights are.
  Schedule schedule;
  schedule.tile_count = 1;
  const SpecializationKey copy{"copy_u64", {}, 6, "", 8};
  schedule.phases.push_back(Phase::Compute{OpId{0}, {{0, TensorId{1}, {TensorId{3}}, {}, copy, {}}}});
  schedule.phases.push_back(Phase::Compute{OpId{1}, {{0, TensorId{2}, {TensorId{1}}, {}, copy, {}}}});
  schedule.allocations = {
      {TensorId{3}, 0, 0xA0000, 64, 0, LIVE_TO_END, AllocationKind::Home{}},
      {TensorId{1}, 0, 0x80000, 64, 0, 1, AllocationKind::Home{}},
      {TensorId{2}, 0, 0x80000, 64, 1, 2, AllocationKind::Home{}},
  };
  EXPECT_EQ(storage_conflicts(schedule).size(), 1u);
}

BlockedGemmConfig gemm(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns, std::uint16_t tiles,
                       GemmDataType type) {
  return {.rows = rows,
          .inner_dimension = inner,
          .columns = columns,
          .block_dimension = 64,
          .inner_block_dimension = 64,
          .row_block_dimension = 12,
          .tile_count = tiles,
          .data_base = 0xA0000,
          .data_limit = 0xC8000,
          .data_type = type,
          .retain_profile_metadata = false};
}

MemoryPolicy split_policy() {
  MemoryPolicy memory;
  memory.resident = {{0xC8000, 0xE8000}};
  memory.transient = {{0xA0000, 0xC8000}};
  return memory;
}

// True when some home of a tensor above `floor` shares bytes with one of `blocks` (sized 12 × 64 × 2).
bool lands_in(const Schedule& schedule, std::size_t floor, const std::vector<BlockPlacement>& blocks) {
  return std::ranges::any_of(schedule.allocations, [&](const Allocation& a) {
    return a.tensor.value > floor && a.kind.has_home_address() &&
           std::ranges::any_of(blocks, [&](const BlockPlacement& b) {
             return b.tile == a.tile && ranges_intersect(a.address, a.size, b.address, 12 * 64 * 2);
           });
  });
}

std::size_t largest_tensor(const Schedule& schedule) {
  return std::ranges::max(schedule.allocations, {}, &Allocation::tensor).tensor.value;
}

// Appends GEMM 1 to a parent holding its input, adds its bias, ends the input blocks, and appends GEMM 2
// on GEMM 1's output; GEMM 2's storage must reuse the input's bytes and the whole chain must hold up.
void compose_chain(std::uint16_t tiles, std::uint16_t rows, std::uint16_t inner, std::uint16_t hidden,
                   std::uint16_t columns, GemmDataType type) {
  auto [schedule, input] = a16_parent(tiles, 1, rows, inner, 64,
                                      [&](std::size_t k) { return static_cast<std::uint16_t>(k % tiles); });
  const MemoryPolicy memory = split_policy();

  const auto first = append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
      schedule, input, gemm(rows, inner, hidden, tiles, type), memory);
  ASSERT_TRUE(first.has_value()) << first.error();
  if (type.expands_weights()) {
    const std::vector<std::int8_t> scales(first->right.size(), -7);
    ASSERT_TRUE(set_f8_weight_block_scales(schedule, first->right, scales).has_value());
  }
  const auto bias = append_bias_f16_c16_in_arenas(schedule, first->output, memory.resident);
  ASSERT_TRUE(bias.has_value()) << bias.error();
  ASSERT_TRUE(rowwise::end_tensor_lifetimes(schedule, input, &BlockPlacement::tensor).has_value());
  expect_sound_and_lowered(schedule);

  const std::size_t floor = largest_tensor(schedule);
  const auto second = append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
      schedule, first->output, gemm(rows, hidden, columns, tiles, type), memory);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(lands_in(schedule, floor, input));
  ASSERT_TRUE(append_bias_f16_c16_in_arenas(schedule, second->output, memory.resident).has_value());
  ASSERT_TRUE(rowwise::end_tensor_lifetimes(schedule, first->output, &BlockPlacement::tensor).has_value());
  expect_sound_and_lowered(schedule);
}

TEST(Composition, TwoTileChainWithFp8WeightsReusesFreedInput) {
  compose_chain(2, 24, 128, 128, 64, GemmDataType::F16F8Weights{3});
}

TEST(Composition, BoardChainReusesFreedInputAndLowers) {
  compose_chain(1472, 192, 256, 1024, 256, GemmDataType::F16{});
}

}  // namespace
}  // namespace yoru::compiler
