#include "yoru/compiler/schedule.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace yoru::compiler {
namespace {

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
  EXPECT_EQ(options.data_arenas, (std::vector<MemoryArena>{{0x58000, 0x80000}, {0x88000, 0xE0000}}));
}

TEST(CompileError, DisplayAndDebugFormsOfEveryAlternative) {
  struct Case {
    CompileError error;
    std::string display;
    std::string debug;
  };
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
  schedule.peak_sram = {{3, 0x8080}};

  Schedule same = schedule;
  EXPECT_EQ(same, schedule);
  std::get<Phase::Compute>(same.phases[1].value).commands[0].metadata["wave"] = "1";
  EXPECT_NE(same, schedule);

  const std::string text = debug(schedule);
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

}  // namespace
}  // namespace yoru::compiler
