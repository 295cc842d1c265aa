/*
 * Tests how exchange instruction words are encoded and how exchange plans are assembled on the
 * vrex topology. First it pins the single-word encoders and validate_count. Then point_to_point
 * and multicast, which take logical tile ids, map them to physical ids and return rows of words
 * for the sender and for each receiver. Several checks use plan_event_cycles to rebuild timing and
 * compare it with time_to_mux: a point-to-point send lands at cycle 112 minus the mux time, and a
 * multicast receiver opens at the start cycle plus its mux time. The tests also pin the order in
 * which bad input is rejected and the debug records each plan logs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <tuple>
#include <vector>

#include "yoru/exchange/program.hpp"
#include "yoru/exchange/topology.hpp"
#include "yoru/log/log.hpp"

namespace yoru::exchange {
namespace {

TEST(InstructionWords, EncodeTheirFieldsAndMaskOrRejectOversizedOperands) {
  EXPECT_EQ(delay(0), 0x40a00000u);
  EXPECT_EQ(delay(0xfffff), 0x40a7ffffu);
  EXPECT_EQ(delay_pic(50, 0, 0), 0x61900000u);
  EXPECT_EQ(delay_pic(0xff, 3, 0xfffff), 0x63ffffffu);
  EXPECT_EQ(delay_xpic(112, 0, 0), 0x641c0000u);
  EXPECT_EQ(delay_xpic(0x1fff, 3, 0xffff), 0x67ffffffu);
  EXPECT_EQ(send_off(4083, 1, 0), 0x766fc001u);
  EXPECT_EQ(send_off(0xffffffff, 0xff, 0xffffffff), 0x77efffffu);  // bit 20 stays clear

  EXPECT_EQ(encode_send(63, 7, 0x3ffff), 0x7fffffffu);
  EXPECT_EQ(encode_send(0, 1, 0), 0x78000001u);
  for (const auto& [count_minus_one, direction, base] :
       {std::tuple{64u, 1u, 0u}, std::tuple{0u, 8u, 0u}, std::tuple{0u, 1u, 0x40000u}}) {
    const auto word = encode_send(count_minus_one, direction, base);
    ASSERT_FALSE(word.has_value());
    EXPECT_EQ(word.error(), ExchangeError::schedule("send instruction operand"));
  }
}

TEST(InstructionWords, ValidateCountAcceptsOneToTheTransferLimit) {
  for (const std::uint32_t count : {1u, 64u, MAX_TRANSFER_WORDS})
    EXPECT_TRUE(validate_count(count).has_value());
  // Count 0 and anything above MAX_TRANSFER_WORDS are rejected, and the error carries the count it
  // was given.
  for (const std::uint32_t count : {0u, MAX_TRANSFER_WORDS + 1, 0xffffffffu})
    EXPECT_EQ(validate_count(count).error(), ExchangeError::count(count));
}

// The fixture builds the vrex topology once for each test.
class PlanTest : public testing::Test {
 protected:
  const Topology vrex = Topology::vrex();
};

TEST_F(PlanTest, PointToPointRowsForEachCountForm) {
  // Logical 0 -> 1 is physical 0 -> 2: direction 1, time to mux -28, so the send waits 140 cycles.
  struct Case {
    std::uint32_t count;
    Row sender;
    Row receiver;
  };
  // Counts 52/53 and 64/65 sit on either side of points where the chosen words change. From 65
  // words on, the sender row gains an extra word after the first send, and 4148 is the largest
  // count the later tests accept.
  const Case cases[] = {
      {1,
       {0x41800003, 0x40a0008b, 0x78000001, 0x43a00000},
       {1, 0x41800003, 0x641c0000, 0x64000640, 0x61900000, 0x40a00005, 0x43a00000}},
      {52,
       {0x41800003, 0x40a0008b, 0x7e600001, 0x43a00000},
       {1, 0x41800003, 0x641c0000, 0x61900000, 0x64000640, 0x40a00038, 0x43a00000}},
      {53,
       {0x41800003, 0x40a0008b, 0x7e800001, 0x43a00000},
       {1, 0x41800003, 0x641c0000, 0x61980000, 0x64000640, 0x40a00038, 0x43a00000}},
      {64,
       {0x41800003, 0x40a0008b, 0x7fe00001, 0x43a00000},
       {1, 0x41800003, 0x641c0000, 0x61980000, 0x6402c640, 0x40a00038, 0x43a00000}},
      {65,
       {0x41800003, 0x40a0008b, 0x7fe00001, 0x70000001, 0x43a00000},
       {1, 0x41800003, 0x641c0000, 0x61980000, 0x64030640, 0x40a00038, 0x43a00000}},
      {100,
       {0x41800003, 0x40a0008b, 0x7fe00001, 0x74600001, 0x43a00000},
       {1, 0x41800003, 0x641c0000, 0x61980000, 0x640bc640, 0x40a00038, 0x43a00000}},
      {4148,
       {0x41800003, 0x40a0008b, 0x7fe00001, 0x766fc001, 0x43a00000},
       {1, 0x41800003, 0x641c0000, 0x61980000, 0x67ffc640, 0x40a00038, 0x43a00000}},
  };
  for (const Case& c : cases) {
    const auto plan = vrex.point_to_point(0, 1, c.count);
    ASSERT_TRUE(plan.has_value()) << c.count;
    EXPECT_EQ(*plan, (Plan{c.sender, c.receiver})) << c.count;
  }
}

TEST_F(PlanTest, PointToPointSendsAtOnceWhenTheMuxTimeIs112) {
  // Physical 1440 -> 0 has time to mux 112: no leading delay, and a short send gets a trailing one.
  EXPECT_EQ(time_to_mux(1440, 0), 112);
  // Logical 780 is passed here, and the comment above calls its physical id 1440. With count 1 the
  // sender row ends with a delay after the send; with count 64 it does not.
  EXPECT_EQ(vrex.point_to_point(780, 0, 1)->sender, (Row{0x41800003, 0x78000002, 0x40a00004, 0x43a00000}));
  EXPECT_EQ(vrex.point_to_point(780, 0, 64)->sender, (Row{0x41800003, 0x7fe00002, 0x43a00000}));
}

// The order is count, then same tile, then tile range. So 1472 -> 1472 with count 0 reports the
// count, and with count 1 it reports the duplicate before the out-of-range id.
TEST_F(PlanTest, PointToPointRejectsBadInputInCheckOrder) {
  struct Case {
    std::uint16_t sender;
    std::uint16_t receiver;
    std::uint32_t count;
    ExchangeError error;
  };
  const Case cases[] = {
      {0, 1, 0, ExchangeError::count(0)},
      {0, 1, 4149, ExchangeError::count(4149)},
      {1472, 1472, 0, ExchangeError::count(0)},
      {7, 7, 1, ExchangeError::duplicate_tile()},
      {1472, 1472, 1, ExchangeError::duplicate_tile()},
      {1472, 0, 1, ExchangeError::tile(1472)},
      {0, 1500, 1, ExchangeError::tile(1500)},
  };
  for (const Case& c : cases) {
    const auto plan = vrex.point_to_point(c.sender, c.receiver, c.count);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), c.error) << c.sender << " -> " << c.receiver << " x " << c.count;
  }
}

TEST_F(PlanTest, PointToPointRejectsPairsTooFarAheadForTheSender) {
  // A custom board whose receiver sits so that the mux time exceeds 112 cannot be timed.
  const std::int32_t time = time_to_mux(2016, 0);
  ASSERT_GT(time, 112);
  // The custom topology maps logical 0 to physical 2016. Sending at 112 minus a mux time above 112
  // would need a negative lead delay, so the plan is refused with "sender delay".
  const auto topology = Topology::create({2016, 0});
  ASSERT_TRUE(topology.has_value());
  EXPECT_EQ(topology->point_to_point(0, 1, 1).error(), ExchangeError::schedule("sender delay"));
}

TEST_F(PlanTest, BoardPairsSendAtCycle112MinusMuxTimeAndReceiveFor170PlusPhasePlusCount) {
  // One receiver in 13 per sender keeps this quick under the sanitizers while every tile still sends and
  // receives; the benchmark program checks all 1472 x 1471 pairs.
  const auto& ids = vrex.logical_to_physical();
  for (std::uint16_t sender = 0; sender < 1472; ++sender) {
    // The receivers start at sender % 13 and step by 13, so the start shifts with the sender and
    // every residue class gets covered.
    for (std::uint16_t receiver = sender % 13; receiver < 1472; receiver += 13) {
      if (sender == receiver) continue;
      // The count is deterministic and always falls in 1..MAX_TRANSFER_WORDS, because the
      // remainder is 0..MAX-1 and the code adds 1.
      const std::uint32_t count = 1 + (sender * 7u + receiver * 13u) % MAX_TRANSFER_WORDS;
      const auto plan = vrex.point_to_point(sender, receiver, count);
      ASSERT_TRUE(plan.has_value());
      const std::int32_t mux = time_to_mux(ids[sender], ids[receiver]);
      // The send is the first word whose top five bits equal 0xf; the cycles of the words before
      // it give the send cycle.
      const auto send = std::ranges::find_if(plan->sender, [](std::uint32_t w) { return w >> 27 == 0xf; });
      const auto send_cycle = plan_event_cycles(std::span(plan->sender.begin(), send));
      ASSERT_EQ(static_cast<std::int32_t>(*send_cycle) + mux, 112) << sender << " -> " << receiver;
      // The receiver row's first element is skipped, as the leading 1 in the expected rows of the
      // first test is.
      const auto receive_cycles = plan_event_cycles(std::span(plan->receiver).subspan(1));
      // The receive window is 170 plus 2 for each block of 64 physical ids plus the count; for
      // example, physical 130 adds (130 >> 6) * 2 = 4 cycles.
      ASSERT_EQ(*receive_cycles, 170 + (ids[receiver] >> 6) * 2u + count) << sender << " -> " << receiver;
    }
  }
}

TEST_F(PlanTest, MulticastRowsOfTheWorkedExamples) {
  const std::vector<std::uint16_t> two{1, 2};
  // The arguments are sender, receivers, count and schedule offset; each receiver gets its own
  // row, in the order it was given.
  const auto pair = vrex.multicast(0, two, 1, 0);
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(*pair, (MulticastPlan{{0x41800003, 0x40a0001e, 0x78000003, 0x43a00000},
                                  {{0x41800003, 0x6400c000, 0x61994000, 0x40a00005, 0x43a00000},
                                   {0x41800003, 0x64000000, 0x61a94000, 0x40a00005, 0x43a00000}}}));

  const std::vector<std::uint16_t> one{1};
  const auto offset = vrex.multicast(0, one, 100, 10);
  ASSERT_TRUE(offset.has_value());
  EXPECT_EQ(*offset,
            (MulticastPlan{{0x41800003, 0x40a00025, 0x7fe00001, 0x74600003, 0x43a00000},
                           {{0x41800003, 0x64028000, 0x61994000, 0x640bc640, 0x40a00038, 0x43a00000}}}));
}

TEST_F(PlanTest, MulticastCountFormsAndStartAtCycleZero) {
  // Logical 194 (physical 328) -> logical 0 has mux time 1: no natural start, so no leading delay.
  const std::vector<std::uint16_t> receivers{0};
  struct Case {
    std::uint32_t count;
    Row sender;
    Row receiver;
  };
  const Case cases[] = {
      {2,
       {0x41800003, 0x78200002, 0x40a00003, 0x43a00000},
       {0x41800003, 0x64004148, 0x64004640, 0x61894000, 0x40a00006, 0x43a00000}},
      {52,
       {0x41800003, 0x7e600002, 0x43a00000},
       {0x41800003, 0x64004148, 0x61914000, 0x64000640, 0x40a00038, 0x43a00000}},
      {53,
       {0x41800003, 0x7e800002, 0x43a00000},
       {0x41800003, 0x64004148, 0x61994000, 0x64000640, 0x40a00038, 0x43a00000}},
  };
  for (const Case& c : cases) {
    const auto plan = vrex.multicast(194, receivers, c.count, 0);
    ASSERT_TRUE(plan.has_value()) << c.count;
    EXPECT_EQ(*plan, (MulticastPlan{c.sender, {c.receiver}})) << c.count;
  }
}

// The receivers are chosen far apart so their mux times differ, some possibly negative.
TEST_F(PlanTest, MulticastReceiversOpenAtStartPlusMuxTime) {
  const std::vector<std::uint16_t> receivers{5, 900, 1471, 46, 300};
  const std::uint32_t count = 700;
  const auto plan = vrex.multicast(10, receivers, count, 25);
  ASSERT_TRUE(plan.has_value());
  const auto& ids = vrex.logical_to_physical();
  std::int32_t lowest = 0;
  for (const std::uint16_t r : receivers) lowest = std::min(lowest, time_to_mux(ids[10], ids[r]));
  // Start is the offset plus the size of the most negative mux time, or just the offset when none
  // is negative; for example, if the lowest mux time is -6, start = 6 + 25 = 31.
  const std::uint32_t start = static_cast<std::uint32_t>(-lowest) + 25;
  EXPECT_EQ(plan_event_cycles(std::span(plan->sender).first(2)), start);
  EXPECT_EQ(plan->sender[2] & 7, 3u);
  ASSERT_EQ(plan->receivers.size(), receivers.size());
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint16_t id = ids[receivers[i]];
    const std::uint32_t receive = start + time_to_mux(ids[10], id);
    EXPECT_EQ(plan->receivers[i][1], delay_xpic(receive, 0, ids[10])) << i;
    // Each receiver's events end 58 + 2 * (id >> 6) + count cycles after it opens.
    EXPECT_EQ(plan_event_cycles(plan->receivers[i]), receive + 58 + (id >> 6) * 2u + count) << i;
  }
}

TEST_F(PlanTest, MulticastRejectsBadInputInCheckOrder) {
  struct Case {
    std::uint16_t sender;
    std::vector<std::uint16_t> receivers;
    std::uint32_t count;
    std::uint32_t offset;
    ExchangeError error;
  };
  const ExchangeError start = ExchangeError::schedule("multicast start cycle");
  // The checks run in this order: count (even with no receivers), sender id, receiver set (empty,
  // duplicate, containing the sender, out of range), start cycle, receive cycle.
  const Case cases[] = {
      {0, {1}, 0, 0, ExchangeError::count(0)},
      {0, {}, 4149, 0, ExchangeError::count(4149)},
      {1472, {}, 1, 0, ExchangeError::tile(1472)},
      {0, {}, 1, 0, ExchangeError::receiver_set()},
      {0, {1, 2, 1}, 1, 0, ExchangeError::receiver_set()},
      {0, {1, 0}, 1, 0, ExchangeError::receiver_set()},
      {0, {1, 1472}, 1, 0, ExchangeError::receiver_set()},
      {0, {1, 2}, 1, 4065, start},  // natural start 31
      {0, {1, 2}, 1, 0xffffffff, start},
      {194, {0}, 1, 4095, ExchangeError::schedule("multicast receive cycle")},  // mux time 1
  };
  for (const Case& c : cases) {
    const auto plan = vrex.multicast(c.sender, c.receivers, c.count, c.offset);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), c.error) << c.error;
  }
  // Natural start 31 plus offset 4064 gives 4095, which is accepted, while 4065 gives 4096 and is
  // rejected. For 194 -> 0, offset 4094 plus mux time 1 reaches 4095, while 4095 would reach 4096.
  const std::vector<std::uint16_t> two{1, 2};
  EXPECT_TRUE(vrex.multicast(0, two, 1, 4064).has_value());
  const std::vector<std::uint16_t> zero{0};
  EXPECT_TRUE(vrex.multicast(194, zero, 1, 4094).has_value());
}

TEST_F(PlanTest, PlansLogTheirDebugEvents) {
  auto sink = std::make_shared<log::CaptureSink>();
  // The guard sends Debug records to the capturing sink while it is in scope.
  const log::ScopedSink guard(sink, log::Level::Debug);
  ASSERT_TRUE(vrex.point_to_point(3, 9, 16).has_value());
  const std::vector<std::uint16_t> receivers{4, 2};
  ASSERT_TRUE(vrex.multicast(3, receivers, 8, 5).has_value());
  ASSERT_FALSE(vrex.point_to_point(3, 3, 16).has_value());

  const auto point = sink->with_message("assembled point-to-point exchange");
  ASSERT_EQ(point.size(), 1u);
  EXPECT_EQ(point[0].level, log::Level::Debug);
  EXPECT_EQ(point[0].target, "yoru_exchange");
  EXPECT_EQ(point[0].fields,
            (std::vector<log::Field>{{"sender_logical", "3"}, {"receiver_logical", "9"}, {"count", "16"}}));

  const auto multicast = sink->with_message("assembled multicast exchange");
  ASSERT_EQ(multicast.size(), 1u);
  EXPECT_EQ(multicast[0].target, "yoru_exchange");
  EXPECT_EQ(multicast[0].fields, (std::vector<log::Field>{{"sender_logical", "3"},
                                                          {"receiver_logical", "[4, 2]"},
                                                          {"count", "8"},
                                                          {"schedule_offset", "5"}}));
  // Only two records are kept, so the rejected point-to-point call logs nothing. The receiver list
  // is written in the order given, not sorted.
  EXPECT_EQ(sink->records().size(), 2u);
}

}  // namespace
}  // namespace yoru::exchange
