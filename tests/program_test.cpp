/*
 * Checks the exchange-program word helpers: how far each instruction word advances the event
 * clock, how delay words are retimed, how a plan is shifted behind a leading delay, how sender and
 * receiver addresses are patched into rows, how a point receiver's sender select is filled in, and
 * how PlanProgramBuilder joins rows into one timed program. The row helpers and the builder either
 * succeed or return an ExchangeError, and many tests compare against a saved copy to show that a
 * failure leaves the argument unchanged. The S and R rows, the hostile rows and a small offset
 * helper are fixtures shared by the tests.
 */
#include "yoru/exchange/program.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "yoru/exchange/topology.hpp"

namespace yoru::exchange {
namespace {

// The logical 0 -> 1, count 1 point-to-point plan on the VREX board.
const Row S{0x41800003, 0x40a0008b, 0x78000001, 0x43a00000};
// R's leading 1 is the patch index that finalize_point_receiver reads: it names which word of the
// finalized row receives the sender select. The finalized row drops this index word, so the
// remaining six words shift down by one.
const Row R{1, 0x41800003, 0x641c0000, 0x64000640, 0x61900000, 0x40a00005, 0x43a00000};

// Shorthand for the schedule-kind ExchangeError that the failing cases compare against.
ExchangeError schedule(const char* text) {
  return ExchangeError::schedule(text);
}

// Rows a caller might hand in, none of which may be read or written past its ninth word.
std::vector<Row> hostile_rows() {
  // Each row has nine words: all zero, all ones, or an entry word followed by runs of one repeated
  // delay, return or send word. The checks below therefore see rows with no return, with returns
  // too early, or with sends where a delay is expected.
  return {Row{},
          Row{0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff,
              0xffffffff},
          Row{0x41800003, 0x40a7ffff, 0x40a7ffff, 0x40a7ffff, 0x40a7ffff, 0x40a7ffff, 0x40a7ffff, 0x40a7ffff,
              0x40a7ffff},
          Row{0x41800003, 0x43a00000, 0x43a00000, 0x43a00000, 0x43a00000, 0x43a00000, 0x43a00000, 0x43a00000,
              0x43a00000},
          Row{0x41800003, 0x78000001, 0x78000001, 0x78000001, 0x78000001, 0x78000001, 0x78000001, 0x78000001,
              0x43a00000}};
}

TEST(InstructionAdvance, FollowsEachWordClass) {
  struct Case {
    std::uint32_t word;
    std::uint32_t advance;
  };
  // Words that do not wait (entry, return, zero) advance by 0. For a delay the advance is its
  // field plus one, so delay(0) waits 1 cycle and the full field 0x40a7ffff waits 524288.
  for (const Case c : {Case{0x41800003, 0},
                       {0x43a00000, 0},
                       {0, 0},
                       {0x40c00000, 0},
                       {delay(0), 1},
                       {0x40a7ffff, 524288},
                       {0x61900000, 51},
                       {0x63ffffff, 128},
                       {0x641c0000, 113},
                       {0x67ffffff, 4096},
                       {0x7fffffff, 64},
                       {0x78000001, 1},
                       {0x766fc001, 4084},
                       {0x77efffff, 4096},
                       {0x70000001, 1}}) {
    EXPECT_EQ(instruction_advance(c.word), c.advance) << std::hex << c.word;
  }
  // S is entry, a 140-cycle delay, a one-cycle send and return, so 140 + 1 = 141 event cycles.
  EXPECT_EQ(plan_event_cycles(S), 141u);
  EXPECT_EQ(plan_event_cycles(*finalize_point_receiver(R, 2)), 171u);
  // An empty word list yields zero rather than an error.
  EXPECT_EQ(plan_event_cycles(std::vector<std::uint32_t>{}), 0u);
}

TEST(InstructionAdvance, EventCyclesOverflowIsAnError) {
  // 8191 full delays of 524288 cycles come to 2^32 − 2^19. One more delay of 524287 lands exactly
  // on 0xffffffff, the largest total that fits.
  std::vector<std::uint32_t> words(8191, delay(0x7ffff));
  words.push_back(delay(0x7fffe));
  EXPECT_EQ(plan_event_cycles(words), 0xffffffffu);
  // Lengthening that last delay by one cycle makes the sum 2^32, which is reported as an overflow
  // instead of wrapping.
  words.back() = delay(0x7ffff);
  EXPECT_EQ(plan_event_cycles(words).error(), schedule("plan event horizon overflow"));
}

TEST(SetInstructionAdvance, RetimesDelaysAndRejectsWhatCannotBeRetimed) {
  struct Case {
    std::uint32_t word;
    std::uint32_t advance;
    std::uint32_t retimed;  // 0 when the call fails
    const char* failure;
  };
  // The three delay kinds top out at 524288, 128 and 4096 cycles, and asking for one more fails.
  // Asking for zero also fails, and so does retiming any word that is not a delay.
  const Case cases[] = {
      {0x40a0008b, 524288, 0x40a7ffff, nullptr},
      {0x40a0008b, 1, 0x40a00000, nullptr},
      {0x40a0008b, 524289, 0, "delay advance overflow"},
      {0x61914abc, 128, 0x63f94abc, nullptr},
      {0x61914abc, 129, 0, "PIC delay advance overflow"},
      {0x641c0002, 4096, 0x67ffc002, nullptr},
      {0x641c0002, 4097, 0, "XPIC delay advance overflow"},
      {0x40a0008b, 0, 0, "zero event advance"},
      {0x7fe00001, 10, 0, "first scheduled event is not a delay"},
      {0x766fc001, 10, 0, "first scheduled event is not a delay"},
      {0x41800003, 10, 0, "first scheduled event is not a delay"},
      {0x43a00000, 10, 0, "first scheduled event is not a delay"},
  };
  for (const Case& c : cases) {
    // Works on a copy so that a failed call can be shown to leave the word untouched.
    std::uint32_t word = c.word;
    const auto result = set_instruction_advance(word, c.advance);
    if (c.failure) {
      ASSERT_FALSE(result.has_value()) << std::hex << c.word;
      EXPECT_EQ(result.error(), schedule(c.failure));
      EXPECT_EQ(word, c.word);
    } else {
      ASSERT_TRUE(result.has_value()) << std::hex << c.word;
      EXPECT_EQ(word, c.retimed) << std::hex << c.word;
      // A successful retime round-trips: reading the advance back gives exactly the value that was
      // set.
      EXPECT_EQ(instruction_advance(word), c.advance);
    }
  }
}

TEST(OffsetPlan, ShiftsTheProgramBehindANewDelay) {
  Row row = S;
  // An offset of 10 inserts a delay(9) word, which waits 10 cycles, right after the entry word and
  // shifts the rest down. The horizon grows from 141 to 151.
  ASSERT_TRUE(offset_plan(row, 10).has_value());
  EXPECT_EQ(row, (Row{0x41800003, 0x40a00009, 0x40a0008b, 0x78000001, 0x43a00000}));
  EXPECT_EQ(plan_event_cycles(row), 151u);

  // The longest offset, and a return word in word 7: the last free word is used.
  Row full{0x41800003, 1, 2, 3, 4, 5, 6, 0x43a00000, 0xdead};
  // 0x80000 is 524288, the most one delay word can wait. The trailing 0xdead after the return word
  // is dropped to make room.
  ASSERT_TRUE(offset_plan(full, 0x80000).has_value());
  EXPECT_EQ(full, (Row{0x41800003, 0x40a7ffff, 1, 2, 3, 4, 5, 6, 0x43a00000}));
}

TEST(OffsetPlan, ZeroCyclesLeavesAnyRowAlone) {
  for (const Row& hostile : hostile_rows()) {
    Row row = hostile;
    // A zero offset succeeds even for malformed rows and inserts nothing.
    EXPECT_TRUE(offset_plan(row, 0).has_value());
    EXPECT_EQ(row, hostile);
  }
}

TEST(OffsetPlan, RejectsRowsWithoutRoomOrShapeAndLeavesThemUnchanged) {
  struct Case {
    Row row;
    std::uint32_t cycles;
    const char* failure;
  };
  // 0x80001 is more than one delay word can hold. A row whose return sits in the ninth word has no
  // free word left. Rows with no return or no leading entry word are rejected, and R is rejected
  // because its first word is the patch index.
  const Case cases[] = {
      {S, 0x80001, "plan offset range"},
      {Row{0x41800003, 1, 2, 3, 4, 5, 6, 7, 0x43a00000}, 1, "plan offset range"},
      {Row{0x41800003, 0x40a0008b, 0x78000001}, 1, "plan offset return"},
      {Row{0x40a0008b, 0x41800003, 0x43a00000}, 1, "plan offset entry"},
      {R, 1, "plan offset entry"},
  };
  for (const Case& c : cases) {
    Row row = c.row;
    EXPECT_EQ(offset_plan(row, c.cycles).error(), schedule(c.failure));
    EXPECT_EQ(row, c.row);
  }
  // For hostile rows only the failure path is checked: a rejected row must be left as it was.
  for (const Row& hostile : hostile_rows()) {
    Row row = hostile;
    if (!offset_plan(row, 5).has_value()) {
      EXPECT_EQ(row, hostile);
    }
  }
}

TEST(PatchAddress, SenderAddressGoesIntoTheFirstSendWord) {
  struct Case {
    Row row;
    std::uint32_t address;
    Row patched;
  };
  // A row whose first send word differs from S's, so the patch must find the first send whatever
  // its form.
  const Row long_send{0x41800003, 0x40a0008b, 0x7fe00001, 0x766fc001, 0x43a00000};
  // The address is divided by four and written from bit 3 upward. 0x1000 becomes 0x2000 ORed into
  // the send word, giving 0x78002001. 0xffffc, the highest accepted address, fills the field and
  // gives 0x781ffff9.
  const Case cases[] = {
      {S, 0x1000, Row{0x41800003, 0x40a0008b, 0x78002001, 0x43a00000}},
      {S, 0xffffc, Row{0x41800003, 0x40a0008b, 0x781ffff9, 0x43a00000}},
      {S, 0, S},
      {long_send, 0x62000, Row{0x41800003, 0x40a0008b, 0x7fec4001, 0x766fc001, 0x43a00000}},
  };
  for (const Case& c : cases) {
    Row row = c.row;
    ASSERT_TRUE(patch_sender_address(row, c.address).has_value()) << std::hex << c.address;
    EXPECT_EQ(row, c.patched) << std::hex << c.address;
  }
  // Patching again replaces the address rather than mixing the two.
  Row twice = S;
  ASSERT_TRUE(patch_sender_address(twice, 0xffffc).has_value());
  ASSERT_TRUE(patch_sender_address(twice, 0x1000).has_value());
  // 0x1000 written after 0xffffc gives the same word as 0x1000 alone, so the old field is cleared
  // first.
  EXPECT_EQ(twice[2], 0x78002001u);
}

TEST(PatchAddress, ReceiverAddressGoesIntoTheFirstPicWord) {
  const Row point = *finalize_point_receiver(R, 0);
  struct Case {
    std::uint32_t address;
    std::uint32_t pic;
  };
  // Receiver addresses lie in 0x50000..0x57ffc. Their offset from 0x50000, divided by four, lands
  // in the low 13 bits: 0x57ffc sets all of them (0x1fff) and 0x52000 gives 0x800.
  for (const Case c : {Case{0x50000, 0x61914000}, {0x57ffc, 0x61915fff}, {0x52000, 0x61914800}}) {
    Row row = point;
    ASSERT_TRUE(patch_receiver_address(row, c.address).has_value()) << std::hex << c.address;
    Row expected = point;
    expected[3] = c.pic;
    EXPECT_EQ(row, expected) << std::hex << c.address;
  }
  // Bits 13, 15 and 17 and the timing field survive; an earlier target is overwritten.
  Row flagged{0x41800003, 0x61baffff, 0x43a00000};
  ASSERT_TRUE(patch_receiver_address(flagged, 0x50004).has_value());
  EXPECT_EQ(flagged[1], 0x61bbe001u);
}

TEST(PatchAddress, RejectsUnencodableAddressesAndRowsWithoutTheWord) {
  const Row point = *finalize_point_receiver(R, 0);
  struct Case {
    bool sender;
    Row row;
    std::uint32_t address;
  };
  // Sender addresses fail at 2^20 and above or off a four-byte step, and the finalized point row
  // has no send word to patch. Receiver addresses fail outside 0x50000..0x57ffc or off a four-byte
  // step, and S has no PIC word. Every failure reports the address itself.
  const Case cases[] = {
      {true, S, 0x100000},     {true, S, 0x1002},          {true, S, 0xffffffff},
      {true, point, 0x1000},   {false, point, 0x58000},    {false, point, 0x4fffc},
      {false, point, 0x50002}, {false, point, 0xffffffff}, {false, S, 0x50000},
  };
  for (const Case& c : cases) {
    Row row = c.row;
    const auto result =
        c.sender ? patch_sender_address(row, c.address) : patch_receiver_address(row, c.address);
    ASSERT_FALSE(result.has_value()) << std::hex << c.address;
    EXPECT_EQ(result.error(), ExchangeError::address(c.address));
    EXPECT_EQ(row, c.row);
  }
  Row row = point;
  EXPECT_EQ(patch_receiver_address(row, 0x58000).error().to_string(),
            "tile address 0x58000 is not encodable");
}

TEST(FinalizePointReceiver, SelectsTheSenderAtThePatchIndex) {
  EXPECT_EQ(finalize_point_receiver(R, 0),
            (Row{0x41800003, 0x641c0000, 0x64000640, 0x61900000, 0x40a00005, 0x43a00000, 0, 0, 0}));
  // The sender index replaces the low 13 bits of the word named by the patch index. Index 1 picks
  // 0x641c0000, so sender 2 gives 0x641c0002 and 8191, the largest, gives 0x641c1fff.
  EXPECT_EQ(finalize_point_receiver(R, 2)->at(1), 0x641c0002u);
  EXPECT_EQ(finalize_point_receiver(R, 8191)->at(1), 0x641c1fffu);
  // An index of 7 reaches the last copied word; the select replaces any bits already there.
  Row last = R;
  last[0] = 7;
  last[8] = 0xffffffff;
  // R[8] becomes word 7 once the index word is dropped. Its all-ones low 13 bits are cleared and 5
  // is written in, giving 0xffffe005.
  EXPECT_EQ(finalize_point_receiver(last, 5)->at(7), 0xffffe005u);

  Row beyond = R;
  beyond[0] = 8;
  // Patch indices of 8 or more point past the copied words, and sender indices of 8192 or more do
  // not fit in 13 bits. Both fail with the same error.
  EXPECT_EQ(finalize_point_receiver(beyond, 0).error(), schedule("point receiver patch index"));
  beyond[0] = 0xffffffff;
  EXPECT_EQ(finalize_point_receiver(beyond, 0).error(), schedule("point receiver patch index"));
  EXPECT_EQ(finalize_point_receiver(R, 8192).error(), schedule("point receiver patch index"));
}

// Offsets a copy of the row and fails the current test if the offset is rejected.
Row offset(Row row, std::uint32_t cycles) {
  EXPECT_TRUE(offset_plan(row, cycles).has_value());
  return row;
}

TEST(PlanProgramBuilder, StartsWithTheEntryWordAndConcatenatesRolesInTime) {
  PlanProgramBuilder builder;
  // A fresh builder holds only the entry word and no elapsed cycles.
  EXPECT_EQ(builder.words(), std::vector<std::uint32_t>{0x41800003});
  EXPECT_EQ(builder.event_cycles(), 0u);

  ASSERT_TRUE(builder.append_scheduled_row(S).has_value());
  // Appending drops the row's entry and return words. The builder keeps its single entry word at
  // the front and adds a return word only in finish.
  EXPECT_EQ(builder.words(), (std::vector<std::uint32_t>{0x41800003, 0x40a0008b, 0x78000001}));
  EXPECT_EQ(builder.event_cycles(), 141u);

  // offset(S, 200) puts its first event at cycle 200 of the plan, but 141 cycles have already
  // passed. The builder therefore retimes the leading delay to the remaining 59 (0x40a0003a), and
  // 141 + 59 + 140 + 1 = 341.
  ASSERT_TRUE(builder.append_scheduled_row(offset(S, 200)).has_value());
  EXPECT_EQ(builder.words(), (std::vector<std::uint32_t>{0x41800003, 0x40a0008b, 0x78000001, 0x40a0003a,
                                                         0x40a0008b, 0x78000001}));
  EXPECT_EQ(builder.event_cycles(), 341u);
  EXPECT_EQ(plan_event_cycles(builder.words()), 341u);

  const struct {
    std::uint32_t horizon;
    std::vector<std::uint32_t> tail;
  } finishes[] = {{400, {0x40a0003a, 0x43a00000}}, {341, {0x43a00000}}};
  for (const auto& f : finishes) {
    // finish consumes the builder, so each horizon is tried on a copy.
    PlanProgramBuilder copy = builder;
    const auto words = std::move(copy).finish(f.horizon);
    ASSERT_TRUE(words.has_value());
    std::vector<std::uint32_t> expected = builder.words();
    expected.insert(expected.end(), f.tail.begin(), f.tail.end());
    EXPECT_EQ(*words, expected);
    EXPECT_EQ(plan_event_cycles(*words), f.horizon);
  }
  PlanProgramBuilder late = builder;
  // A horizon shorter than the events already placed is rejected.
  EXPECT_EQ(std::move(late).finish(340).error(), schedule("plan horizon precedes tile events"));
}

TEST(PlanProgramBuilder, FinishWithoutRolesOrWithLongPaddingLastsTheHorizon) {
  // With no rows, finish(186) needs one 186-cycle delay (0x40a000b9) between entry and return.
  EXPECT_EQ(PlanProgramBuilder{}.finish(0), (std::vector<std::uint32_t>{0x41800003, 0x43a00000}));
  EXPECT_EQ(PlanProgramBuilder{}.finish(186),
            (std::vector<std::uint32_t>{0x41800003, 0x40a000b9, 0x43a00000}));
  // One delay word waits at most 524288 cycles, so longer padding is split rather than truncated.
  for (const std::uint32_t horizon : {524288u, 524289u, 0xffffffffu}) {
    const auto words = PlanProgramBuilder{}.finish(horizon);
    ASSERT_TRUE(words.has_value());
    EXPECT_EQ(plan_event_cycles(*words), horizon);
    EXPECT_EQ(words->front(), ENTRY_WORD);
    EXPECT_EQ(words->back(), RETURN_WORD);
  }
  // 524289 cycles are split into a full 524288-cycle delay and a one-cycle delay(0).
  EXPECT_EQ(PlanProgramBuilder{}.finish(524289),
            (std::vector<std::uint32_t>{0x41800003, 0x40a7ffff, 0x40a00000, 0x43a00000}));
}

TEST(PlanProgramBuilder, RejectedRowsLeaveTheBuilderUnchanged) {
  PlanProgramBuilder ten;
  // ten has run 10 cycles. Each rejected row below is tried on a copy of it.
  ASSERT_TRUE(ten.append_scheduled_row(Row{0x41800003, 0x40a00009, 0x43a00000}).has_value());
  ASSERT_EQ(ten.event_cycles(), 10u);

  // Physical 1440 -> 0 has time to mux 112, so its sender row starts with the 64-word send.
  const Row sends_at_once = Topology::vrex().point_to_point(780, 0, 64)->sender;
  struct Case {
    Row row;
    const char* failure;
  };
  // R lacks a leading entry word, and a row without a return is refused. A row with no timed event
  // is refused once time has passed. First delays of 10 or 4 cycles do not reach past the 10
  // cycles already elapsed.
  const Case cases[] = {
      {R, "exchange row entry"},
      {Row{0x41800003, 0x40a0008b, 0x78000001}, "exchange row return"},
      {Row{0x41800003, 0x43a00000}, "exchange row has no timed event"},
      {Row{0x41800003, 0x40a00009, 0x78000001, 0x43a00000}, "overlapping tile exchange roles"},
      {Row{0x41800003, 0x40a00003, 0x78000001, 0x43a00000}, "overlapping tile exchange roles"},
      {sends_at_once, "first scheduled event is not a delay"},
  };
  for (const Case& c : cases) {
    PlanProgramBuilder builder = ten;
    EXPECT_EQ(builder.append_scheduled_row(c.row).error(), schedule(c.failure)) << c.failure;
    EXPECT_EQ(builder.words(), ten.words());
    EXPECT_EQ(builder.event_cycles(), 10u);
  }
  for (const Row& hostile : hostile_rows()) {
    PlanProgramBuilder builder = ten;
    if (!builder.append_scheduled_row(hostile).has_value()) {
      EXPECT_EQ(builder.words(), ten.words());
    }
    // Whether the append succeeds or fails, the cached event count must match a recount of the
    // words.
    EXPECT_EQ(builder.event_cycles(), *plan_event_cycles(builder.words()));
  }
}

TEST(PlanProgramBuilder, AFirstRoleNeedsNoTimedEvent) {
  PlanProgramBuilder builder;
  // An empty builder accepts a row with no timed event and stays at zero cycles. S can still be
  // placed after it at its own 141.
  ASSERT_TRUE(builder.append_scheduled_row(Row{0x41800003, 0x43a00000}).has_value());
  EXPECT_EQ(builder.event_cycles(), 0u);
  ASSERT_TRUE(builder.append_scheduled_row(S).has_value());
  EXPECT_EQ(builder.event_cycles(), 141u);
}

}  // namespace
}  // namespace yoru::exchange
