// The GEMM and MLP planners on arbitrary configurations: every failure is a CompileError with a message;
// every plan is repeatable, passes the shared plan checker (no storage conflicts, every operand resolves)
// and, on up to 64 tiles, lowers to one program per tile or fails with a message.

#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "plan_invariants.hpp"
#include "yoru/compiler/gemm/gemm.hpp"
#include "yoru/compiler/mlp/mlp.hpp"

using namespace yoru::compiler;
using yoru::fuzz::failed;

namespace {

// Sizes mostly of the shapes planners accept, sometimes anything, kept small enough for many runs.
std::uint16_t dimension(yoru::fuzz::FuzzInput& in, std::uint16_t limit) {
  return in.flag() ? static_cast<std::uint16_t>(16 * in.in(0, limit / 16)) : in.in<std::uint16_t>(0, limit);
}

GemmDataType data_type(yoru::fuzz::FuzzInput& in) {
  switch (in.in(0, 2)) {
    case 0:
      return GemmDataType::F16{};
    case 1:
      return GemmDataType::F32{};
    default:
      return GemmDataType::F16F8Weights{static_cast<std::int8_t>(in.byte())};
  }
}

std::uint32_t address(yoru::fuzz::FuzzInput& in) {
  return in.flag() ? in.pick({0xA0000u, 0x88000u, 0xE8000u, 0x80000u, 0xA0010u})
                   : in.in<std::uint32_t>(0, 0xffffffff);
}

template <typename Plan>
void check(const Result<Plan>& plan, const Result<Plan>& again) {
  if (failed(plan)) return;
  FUZZ_CHECK(again == plan, "planning is not repeatable");
  const Schedule& schedule = plan->schedule;
  const std::vector<std::string> conflicts = yoru::compiler::testing::storage_conflicts(schedule);
  FUZZ_CHECK(conflicts.empty(), conflicts.front());
  const std::vector<std::string> unresolved = yoru::compiler::testing::unresolved_operands(schedule);
  FUZZ_CHECK(unresolved.empty(), unresolved.front());
  // Lowering a board-wide plan builds a program per tile and phase; the small ones keep the runs many.
  if (schedule.tile_count > 64) return;
  const auto programs = yoru::fuzz::lower_on_one_thread(schedule);
  if (failed(programs)) return;
  FUZZ_CHECK(programs->size() == schedule.tile_count, "one program per tile");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  yoru::fuzz::FuzzInput in(data, size);
  if (in.flag()) {
    BlockedGemmConfig config{
        .rows = dimension(in, 192),
        .inner_dimension = dimension(in, 128),
        .columns = dimension(in, 256),
        .block_dimension =
            in.pick({std::uint16_t{64}, std::uint16_t{128}, std::uint16_t{0}, std::uint16_t{96}}),
        .inner_block_dimension = dimension(in, 128),
        .row_block_dimension = in.in<std::uint16_t>(0, 130),
        .tile_count = in.flag() ? in.in<std::uint16_t>(0, 16) : in.in<std::uint16_t>(0, 1500),
        .data_base = address(in),
        .data_limit = address(in),
        .data_type = data_type(in),
        .retain_profile_metadata = in.flag()};
    check(plan_blocked_gemm(config), plan_blocked_gemm(config));
  } else {
    BlockedMlpConfig config{
        .batch = dimension(in, 128),
        .width = dimension(in, 192),
        .layers = in.in<std::uint16_t>(0, 4),
        .block_dimension = in.pick({std::uint16_t{64}, std::uint16_t{128}, std::uint16_t{32}}),
        .inner_block_dimension = dimension(in, 128),
        .row_block_dimension = in.in<std::uint16_t>(0, 100),
        .tile_count = in.flag() ? in.in<std::uint16_t>(0, 16) : in.in<std::uint16_t>(0, 1500),
        .data_base = address(in),
        .data_limit = address(in),
        .data_type = data_type(in)};
    check(plan_blocked_mlp(config), plan_blocked_mlp(config));
  }
  return 0;
}
