// Pins the results of planning and lowering a few fixed plans to digests taken once, so that work on the
// speed of either cannot change a schedule, a word, a step or a resolved address unnoticed.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures.hpp"
#include "yoru/compiler/compile.hpp"
#include "yoru/compiler/encoder.hpp"
#include "yoru/compiler/gemm/gemm.hpp"
#include "yoru/compiler/lowering.hpp"
#include "yoru/compiler/mlp/mlp.hpp"
#include "yoru/log/log.hpp"

namespace yoru::compiler {
namespace {

using testing::vrex;

// 64-bit FNV-1a over values fed in order; a string goes in as its length and then its bytes.
class Digest {
 public:
  // Bytes go in low byte first, all eight each time: 0x0102 feeds 0x02, 0x01 and then six zero
  // bytes, so the digest does not depend on the host's byte order.
  Digest& operator<<(std::uint64_t value) {
    for (int byte = 0; byte < 8; ++byte) mix(static_cast<std::uint8_t>(value >> (8 * byte)));
    return *this;
  }
  // The length prefix keeps "ab" followed by "c" apart from "a" followed by "bc".
  Digest& operator<<(std::string_view text) {
    *this << text.size();
    for (const char c : text) mix(static_cast<std::uint8_t>(c));
    return *this;
  }
  // Ids hash as their underlying values.
  Digest& operator<<(TensorId id) { return *this << id.value; }
  Digest& operator<<(OpId id) { return *this << id.value; }
  // A count prefix, then each item through whichever overload fits it, including the free
  // functions below.
  template <typename Item>
  Digest& operator<<(std::span<const Item> items) {
    *this << items.size();
    for (const Item& item : items) *this << item;
    return *this;
  }
  template <typename Item>
  Digest& operator<<(const std::vector<Item>& items) {
    return *this << std::span<const Item>(items);
  }
  // Arrays have a fixed size, so no count is fed; each element is widened to 64 bits first.
  template <typename Item, std::size_t N>
  Digest& operator<<(const std::array<Item, N>& items) {
    for (const Item& item : items) *this << std::uint64_t{item};
    return *this;
  }
  std::uint64_t value() const { return hash_; }

 private:
  void mix(std::uint8_t byte) {
    hash_ ^= byte;
    hash_ *= 0x100000001b3;
  }
  std::uint64_t hash_ = 0xcbf29ce484222325;
};

Digest& operator<<(Digest& digest, const SpecializationKey& key) {
  return digest << key.operation << key.shape << key.worker_count << key.role << key.alignment;
}

// std::map iterates in key order, so equal metadata hashes alike whatever order its entries were
// inserted in.
Digest& operator<<(Digest& digest, const std::map<std::string, std::string>& metadata) {
  digest << metadata.size();
  for (const auto& [key, value] : metadata) digest << key << value;
  return digest;
}

// Resolved addresses, arguments and the specialization and metadata reached through accessors all
// count, so a change in any of them changes the programs digest.
Digest& operator<<(Digest& digest, const LoweredComputeCommand& c) {
  return digest << c.op << c.phase << c.output << c.inputs << c.output_address << c.input_addresses
                << c.arguments << c.specialization() << c.metadata();
}

Digest& operator<<(Digest& digest, const LoweredTileStep& step) {
  // The variant index goes first, so alternatives with equal contents still differ; the row is
  // hashed by its words, not by its pointer.
  digest << step.value.index();
  if (const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&step.value))
    return digest << exchange->phase << exchange->epoch << *exchange->row;
  if (const auto* compute = std::get_if<LoweredTileStep::Compute>(&step.value))
    return digest << *compute->command;
  // A step that is neither Exchange nor Compute is IdleCompute.
  const auto& idle = std::get<LoweredTileStep::IdleCompute>(step.value);
  return digest << idle.op << idle.phase;
}

Digest& operator<<(Digest& digest, const LoweredTileProgram& program) {
  return digest << program.tile << program.steps;
}

Digest& operator<<(Digest& digest, const ExchangeCost& cost) {
  return digest << cost.launches << cost.estimated_cycles << cost.payload_words;
}

// The addressing enum is fed as its integer, and each receiver row follows their count.
Digest& operator<<(Digest& digest, const LoweredExchangeGroup& group) {
  digest << group.source_tile << group.destination_tiles << group.tensor << group.bytes
         << static_cast<std::uint64_t>(group.addressing) << group.sender << group.receivers.size();
  for (const exchange::Row& row : group.receivers) digest << row;
  return digest;
}

// tile_rows iterates in tile order.
Digest& operator<<(Digest& digest, const LoweredExchangeEpoch& epoch) {
  digest << epoch.groups << epoch.tile_rows.size();
  for (const auto& [tile, words] : epoch.tile_rows) digest << tile << words;
  return digest << epoch.cost;
}

Digest& operator<<(Digest& digest, const LoweredExchangePhase& phase) {
  return digest << phase.phase << phase.epochs << phase.cost;
}

// One digest each for the schedule's debug text, the lowered exchanges and the per-tile programs.
struct Digests {
  std::uint64_t schedule = 0;
  std::uint64_t exchanges = 0;
  std::uint64_t programs = 0;
};

// Lowers exchanges and tile programs separately, checks the one-pass lower() against them, then
// hashes all three; a failed lowering returns the zero-initialised Digests after its failed
// expectation.
Digests digests_of(const Schedule& schedule) {
  const auto exchanges = schedule.lower_exchanges(vrex());
  const auto programs = schedule.lower_tile_programs(vrex());
  EXPECT_TRUE(exchanges.has_value());
  EXPECT_TRUE(programs.has_value());
  if (!exchanges || !programs) return {};
  // One pass gives the same programs, and the same exchanges but for the tile rows moved into the programs.
  const auto both = schedule.lower(vrex());
  EXPECT_TRUE(both.has_value());
  if (both) {
    EXPECT_EQ(both->programs, *programs);
    // A copy with every epoch's tile_rows emptied, to compare with the exchanges of the one-pass
    // lowering.
    std::vector<LoweredExchangePhase> without_rows = *exchanges;
    for (LoweredExchangePhase& phase : without_rows)
      for (LoweredExchangeEpoch& epoch : phase.epochs) epoch.tile_rows.clear();
    EXPECT_EQ(both->exchanges, without_rows);
  }
  // The schedule's debug form names every field of every record.
  return {(Digest() << log::concat(schedule)).value(), (Digest() << *exchanges).value(),
          (Digest() << *programs).value()};
}

// 100 rows are not a multiple of the 36-row block (2 × 36 + 28); retain_profile_metadata keeps
// command metadata, which the programs digest covers.
BlockedGemmConfig small_gemm(GemmDataType type) {
  return {.rows = 100,
          .inner_dimension = 128,
          .columns = 192,
          .block_dimension = 64,
          .inner_block_dimension = 64,
          .row_block_dimension = 36,
          .tile_count = 5,
          .data_base = 0xA0000,
          .data_limit = 0xE8000,
          .data_type = type,
          .retain_profile_metadata = true};
}

// A failed plan returns an empty Schedule, which the test's non-empty phases check then rejects.
Schedule gemm_schedule(GemmDataType type) {
  auto plan = plan_blocked_gemm(small_gemm(type));
  EXPECT_TRUE(plan.has_value());
  return plan ? std::move(plan->schedule) : Schedule{};
}

// 36 rows in 12-row blocks over 6 tiles, three layers of width 128.
Schedule mlp_schedule() {
  auto plan = plan_blocked_mlp({.batch = 36,
                                .width = 128,
                                .layers = 3,
                                .block_dimension = 64,
                                .inner_block_dimension = 64,
                                .row_block_dimension = 12,
                                .tile_count = 6,
                                .data_base = 0xA0000,
                                .data_limit = 0xE8000,
                                .data_type = GemmDataType::F32{}});
  EXPECT_TRUE(plan.has_value());
  return plan ? std::move(plan->schedule) : Schedule{};
}

// The default encoder graph through the generic compile() path rather than a planner.
Schedule encoder_schedule() {
  const auto graph = encoder_graph(EncoderConfig{});
  EXPECT_TRUE(graph.has_value());
  if (!graph) return {};
  auto schedule = compile(*graph, CompilerOptions{});
  EXPECT_TRUE(schedule.has_value());
  return schedule.value_or(Schedule{});
}

TEST(LoweringDigest, FixedPlansLowerToTheSameProgramsAsBefore) {
  struct Case {
    const char* name;
    Schedule schedule;
    Digests expected;
  };
  // Each case plans its schedule once when the array is built; the expected triple is schedule
  // text, exchanges, programs.
  const Case cases[] = {
      {"F16 GEMM",
       gemm_schedule(GemmDataType::F16{}),
       {0xcf66efd71e96f4db, 0x14b5a50eab1d93e5, 0xb5435235ae96172d}},
      {"F16F8Weights GEMM",
       gemm_schedule(GemmDataType::F16F8Weights{-3}),
       {0x6e57c8c9f8a69ff9, 0x7c67425e4f3fbe83, 0xa018e8bc787ca71f}},
      {"F32 MLP", mlp_schedule(), {0xa6bb12203b7cd095, 0x29639af3340675de, 0x35d40cbb95c60be0}},
      {"default encoder", encoder_schedule(), {0x71a0ce5d0ba79993, 0xd2679b9b9e8e0d08, 0x3a65d3d4a022088f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty schedule means planning failed; the case stops rather than compare digests.
    ASSERT_FALSE(c.schedule.phases.empty());
    const Digests actual = digests_of(c.schedule);
    // On a mismatch the new value is printed in hex, the same form as the expected constants.
    EXPECT_EQ(actual.schedule, c.expected.schedule) << std::hex << "0x" << actual.schedule;
    EXPECT_EQ(actual.exchanges, c.expected.exchanges) << std::hex << "0x" << actual.exchanges;
    EXPECT_EQ(actual.programs, c.expected.programs) << std::hex << "0x" << actual.programs;
  }
}

}  // namespace
}  // namespace yoru::compiler
