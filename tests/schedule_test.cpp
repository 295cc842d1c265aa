/*
 * Checks the schedule types through what they print and compare: compiler option defaults, the
 * display and debug text of compile errors, field-by-field equality and printing of a Schedule,
 * and append_child_schedule. The append tests build parent and child with one_tile_schedule, whose
 * argument is the number of phases. They compare the parent's allocations, phases and peak SRAM
 * against values worked out by hand. On success the child is left empty. On any refusal, both
 * schedules must equal copies taken before the call.
 */
#include "yoru/compiler/schedule.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "fixtures.hpp"

namespace yoru::compiler {
namespace {

using testing::one_tile_schedule;

// Renders a value through its operator<<, which gives the debug form rather than the display text
// of to_string.
template <typename T>
std::string debug(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

TEST(CompilerOptions, DefaultsCoverTheExchangeRegionAndTwoDataArenas) {
  const CompilerOptions options;
  EXPECT_EQ(options.tile_count, 64);
  EXPECT_EQ(options.exchange_base, 0x50000u);
  EXPECT_EQ(options.exchange_limit, 0x58000u);
  // The first data arena starts exactly where the exchange region ends, at 0x58000; a gap
  // separates it from the second.
  EXPECT_EQ(options.data_arenas, (std::vector<MemoryArena>{{0x58000, 0x80000}, {0x88000, 0xE0000}}));
}

TEST(CompileError, DisplayAndDebugFormsOfEveryAlternative) {
  struct Case {
    CompileError error;
    std::string display;
    std::string debug;
  };
  // Exchange errors convert into CompileError and are wrapped: "exchange lowering failed: " in
  // display form and Exchange(...) in debug form.
  const Case cases[] = {
      {CompileError::memory("address overflow"), "SRAM allocation failed: address overflow",
       "Memory(\"address overflow\")"},
      {CompileError::graph("graph has no outputs"), "invalid graph: graph has no outputs",
       "Graph(\"graph has no outputs\")"},
      {exchange::ExchangeError::receiver_set(), "exchange lowering failed: invalid multicast receiver set",
       "Exchange(ReceiverSet)"},
      {exchange::ExchangeError::tile(1472), "exchange lowering failed: logical tile 1472 is out of range",
       "Exchange(Tile(1472))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(debug(c.error), c.debug);
  }
}

TEST(Schedule, ComparesFieldByFieldAndPrintsEveryField) {
  KernelCommand command{3,
                        TensorId{5},
                        {TensorId{1}, TensorId{2}},
                        {7},
                        {"gelu", {32, 64}, 6, "body", 16},
                        {{"wave", "0"}, {"label", "x"}}};
  Schedule schedule;
  schedule.layouts.push_back({TensorId{5}, {3, 4}, Sharding::Rows, 16});
  schedule.phases.push_back(Phase::Exchange{{{3, 4, TensorId{1}, 128}}});
  schedule.phases.push_back(Phase::Compute{OpId{0}, {command}});
  schedule.allocations.push_back({TensorId{5}, 3, 0x58000, 128, 0, LIVE_TO_END, AllocationKind::Home{}});
  schedule.tile_count = 8;
  // Peak SRAM prints in decimal, so 0x8080 appears below as 32896.
  schedule.peak_sram = {{3, 0x8080}};

  Schedule same = schedule;
  EXPECT_EQ(same, schedule);
  // A single metadata value changed deep inside phase 1 must make the copies unequal, so equality
  // reaches into nested kernel commands.
  std::get<Phase::Compute>(same.phases[1].value).commands[0].metadata.set("wave", "1");
  EXPECT_NE(same, schedule);

  const std::string text = debug(schedule);
  // Metadata was set as wave then label but prints sorted by key, label first.
  for (const char* expected :
       {"layouts: [Layout { tensor: TensorId(5), tiles: [3, 4], sharding: Rows, alignment: 16 }]",
        "Exchange { transfers: [Transfer { source_tile: 3, destination_tile: 4, tensor: TensorId(1), bytes: "
        "128 }] }",
        "specialization: SpecializationKey { operation: \"gelu\", shape: [32, 64], worker_count: 6, role: "
        "\"body\", "
        "alignment: 16 }",
        "metadata: {\"label\": \"x\", \"wave\": \"0\"}", "kind: Home", "tile_count: 8",
        "peak_sram: {3: 32896}"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin " << text;
}

TEST(AppendChildSchedule, ShiftsLifetimesAndStagingButKeepsWholeProgramMarkers) {
  // The parent has one phase, so each child phase index moves up by 1: live range 0..1 becomes
  // 1..2, staging phase 0 becomes 1 and OpId 0 becomes 1.
  Schedule parent = one_tile_schedule(1);
  Schedule child = one_tile_schedule(0);
  child.phases.push_back(Phase::Compute{OpId{0}, {}});
  child.allocations = {
      {TensorId{0}, 0, 0x60000, 256, 0, LIVE_TO_END, AllocationKind::Home{}},
      {TensorId{1}, 0, 0x60100, 256, 0, 1, AllocationKind::Home{}},
      {TensorId{2}, 0, 0x60200, 256, 0, 1, AllocationKind::ExchangeStaging{0}},
  };
  ASSERT_TRUE(append_child_schedule(parent, child).has_value());
  // Only TensorId 0, live from 0 to LIVE_TO_END, keeps both markers as they were; the other two
  // shift along with their staging phase.
  EXPECT_EQ(parent.allocations, (std::vector<Allocation>{
                                    {TensorId{0}, 0, 0x60000, 256, 0, LIVE_TO_END, AllocationKind::Home{}},
                                    {TensorId{1}, 0, 0x60100, 256, 1, 2, AllocationKind::Home{}},
                                    {TensorId{2}, 0, 0x60200, 256, 1, 2, AllocationKind::ExchangeStaging{1}},
                                }));
  ASSERT_EQ(parent.phases.size(), 2u);
  EXPECT_EQ(parent.phases[1], Phase(Phase::Compute{OpId{1}, {}}));
  // The append moves the child's contents, leaving it empty.
  EXPECT_TRUE(child.allocations.empty());
  EXPECT_TRUE(child.phases.empty());
}

TEST(AppendChildSchedule, ShiftsTheStartOfStorageLiveToTheEnd) {
  Schedule parent = one_tile_schedule(3);
  Schedule child = one_tile_schedule(2);
  // Starting at child phase 1 after the parent's 3 phases, it starts at 4; a LIVE_TO_END start
  // after phase 0 is shifted, unlike the whole-program case.
  child.allocations = {{TensorId{0}, 0, 0x60000, 64, 1, LIVE_TO_END, AllocationKind::Home{}}};
  ASSERT_TRUE(append_child_schedule(parent, child).has_value());
  EXPECT_EQ(parent.allocations[0].live_from, 4u);
  EXPECT_EQ(parent.allocations[0].live_until, LIVE_TO_END);
  EXPECT_EQ(parent.phases.size(), 5u);
}

TEST(AppendChildSchedule, DifferentTileCountsLeaveBothUntouched) {
  Schedule parent = one_tile_schedule(1);
  Schedule child = one_tile_schedule(1);
  child.tile_count = 2;
  child.allocations = {{TensorId{0}, 0, 0x60000, 64, 0, 1, AllocationKind::Home{}}};
  // Copies taken before the call prove the refused append changed neither schedule.
  const Schedule parent_before = parent;
  const Schedule child_before = child;
  const auto result = append_child_schedule(parent, child);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CompileError::graph("composed schedules have different tile counts"));
  EXPECT_EQ(parent, parent_before);
  EXPECT_EQ(child, child_before);
}

TEST(AppendChildSchedule, ASchedulePassedAsItsOwnChildIsRefusedAndKept) {
  Schedule schedule = one_tile_schedule(2);
  schedule.allocations = {{TensorId{0}, 0, 0x60000, 64, 0, 1, AllocationKind::Home{}}};
  schedule.peak_sram = {{0, 0x40}};
  const Schedule before = schedule;
  // One object given as both parent and child is refused before anything is moved out of it.
  const auto result = append_child_schedule(schedule, schedule);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CompileError::graph("a schedule cannot be appended to itself"));
  EXPECT_EQ(schedule, before);
}

TEST(AppendChildSchedule, OverflowsAreReportedAndLeaveTheParentUnchanged) {
  struct Case {
    Allocation allocation;
    std::optional<std::size_t> op;
    std::string message;
  };
  // Each case sets one field to LIVE_TO_END - 1, so shifting it past the parent's two phases
  // cannot be represented; the expected message names that field.
  const std::size_t near_end = LIVE_TO_END - 1;
  const Case cases[] = {
      {{TensorId{0}, 0, 0x60000, 64, near_end, near_end, AllocationKind::Home{}},
       {},
       "allocation phase overflow"},
      {{TensorId{0}, 0, 0x60000, 64, 0, near_end, AllocationKind::Home{}}, {}, "allocation phase overflow"},
      {{TensorId{0}, 0, 0x60000, 64, 0, 1, AllocationKind::ExchangeStaging{near_end}},
       {},
       "staging phase overflow"},
      {{TensorId{0}, 0, 0x60000, 64, 0, 1, AllocationKind::Home{}}, near_end, "operation ID overflow"},
  };
  for (const Case& c : cases) {
    Schedule parent = one_tile_schedule(2);
    // Unequal parent and child peaks mean a partial merge would show in the comparison with
    // parent_before.
    parent.peak_sram = {{0, 0x100}};
    const Schedule parent_before = parent;
    Schedule child = one_tile_schedule(0);
    child.allocations = {c.allocation};
    child.phases.push_back(Phase::Compute{OpId{c.op.value_or(0)}, {}});
    child.peak_sram = {{0, 0x200}};
    const auto result = append_child_schedule(parent, child);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error(), CompileError::graph(c.message));
    EXPECT_EQ(parent, parent_before) << c.message;
  }
}

TEST(AppendChildSchedule, KeepsTheLargerPeakPerTileAndCopiesNewTiles) {
  Schedule parent = one_tile_schedule(1);
  parent.tile_count = 8;
  parent.peak_sram = {{3, 0x1000}, {5, 0x4000}};
  Schedule child = one_tile_schedule(1);
  child.tile_count = 8;
  child.peak_sram = {{3, 0x2000}, {5, 0x3000}, {6, 0x500}};
  ASSERT_TRUE(append_child_schedule(parent, child).has_value());
  // Peaks merge per tile by maximum: tile 3 takes the child's 0x2000, tile 5 keeps the parent's
  // 0x4000, and tile 6, only in the child, is copied.
  EXPECT_EQ(parent.peak_sram, (std::map<std::uint16_t, std::uint32_t>{{3, 0x2000}, {5, 0x4000}, {6, 0x500}}));
  EXPECT_TRUE(child.peak_sram.empty());
}

}  // namespace
}  // namespace yoru::compiler
