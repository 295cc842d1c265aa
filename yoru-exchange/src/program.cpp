/*
 * Classifies words by their class bits, reads and rewrites their timing fields, and uses this to
 * retime, shift and address plan rows and to join them into one tile's epoch program.
 * instruction_advance and set_instruction_advance underpin every other step: plan_event_cycles
 * sums advances, offset_plan inserts a delay, and PlanProgramBuilder shortens each appended row's
 * first timed word by the cycles already used. Rows must begin with ENTRY_WORD and contain
 * RETURN_WORD. The builder keeps only the words between these two and supplies its own entry and
 * return words.
 */
#include "yoru/exchange/program.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>

namespace yoru::exchange {
namespace {

constexpr std::uint32_t MAX_DELAY_ADVANCE = 0x80000;
constexpr std::uint32_t SEND_CLASS_MASK = 0xf8000000;
constexpr std::uint32_t SEND_CLASS = 0x78000000;
constexpr std::uint32_t CONTINUATION_CLASS = 0x70000000;
constexpr std::uint32_t PIC_CLASS_MASK = 0xfc000000;
constexpr std::uint32_t PIC_CLASS = 0x60000000;
constexpr std::uint32_t XPIC_CLASS = 0x64000000;
// Receivers write into a window of 8192 words starting at this byte address.
constexpr std::uint32_t RECEIVE_WINDOW_BASE = 0x50000;
constexpr std::uint32_t RECEIVE_WINDOW_LAST_WORD = 0x1fff;
constexpr std::uint32_t MAX_SEND_BASE_WORD = 0x3ffff;
constexpr std::uint32_t XPIC_SELECT_MASK = 0x1fff;
constexpr std::uint32_t XPIC_SELECT_LIMIT = 8192;

// Only the top 13 bits are compared, leaving the 19-bit field free. ENTRY_WORD and RETURN_WORD
// match none of these five classes, so their advance is 0.
bool is_delay(std::uint32_t word) {
  return (word & 0xfff80000) == 0x40a00000;
}
bool is_pic(std::uint32_t word) {
  return (word & PIC_CLASS_MASK) == PIC_CLASS;
}
bool is_xpic(std::uint32_t word) {
  return (word & PIC_CLASS_MASK) == XPIC_CLASS;
}
bool is_continuation(std::uint32_t word) {
  return (word & SEND_CLASS_MASK) == CONTINUATION_CLASS;
}
bool is_send(std::uint32_t word) {
  return (word & SEND_CLASS_MASK) == SEND_CLASS;
}

// Index of the first return word of a row, if any.
std::optional<std::size_t> return_index(const Row& row) {
  // Finds the first return word; the zeros that follow it are ignored.
  const auto it = std::ranges::find(row, RETURN_WORD);
  if (it == row.end()) return std::nullopt;
  return static_cast<std::size_t>(it - row.begin());
}

}  // namespace

std::uint32_t instruction_advance(std::uint32_t instruction) {
  if (is_delay(instruction)) return (instruction & 0x7ffff) + 1;
  if (is_pic(instruction)) return ((instruction >> 19) & 0x7f) + 1;
  if (is_xpic(instruction)) return ((instruction >> 14) & 0xfff) + 1;
  // The continuation count is split in two and reassembled here. Example: count_minus_one 100 is
  // stored as 36 and 1, read back as 36 | 64 = 100, giving an advance of 101.
  if (is_continuation(instruction))
    return (((instruction >> 21) & 0x3f) | (((instruction >> 14) & 0x3f) << 6)) + 1;
  if (is_send(instruction)) return ((instruction >> 21) & 0x3f) + 1;
  return 0;
}

ExchangeResult<void> set_instruction_advance(std::uint32_t& word, std::uint32_t advance) {
  // Zero is rejected because advance − 1 would wrap to the largest u32.
  if (advance == 0) return std::unexpected(ExchangeError::schedule("zero event advance"));
  const std::uint32_t immediate = advance - 1;
  if (is_delay(word)) {
    if (immediate > 0x7ffff) return std::unexpected(ExchangeError::schedule("delay advance overflow"));
    word = (word & 0xfff80000) | immediate;
  } else if (is_pic(word)) {
    if (immediate > 127) return std::unexpected(ExchangeError::schedule("PIC delay advance overflow"));
    word = (word & 0xfc07ffff) | (immediate << 19);
  } else if (is_xpic(word)) {
    if (immediate > 4095) return std::unexpected(ExchangeError::schedule("XPIC delay advance overflow"));
    word = (word & 0xfc003fff) | (immediate << 14);
  } else {
    // Sends and continuations take their length from the count, so they cannot be retimed.
    return std::unexpected(ExchangeError::schedule("first scheduled event is not a delay"));
  }
  return {};
}

ExchangeResult<std::uint32_t> plan_event_cycles(std::span<const std::uint32_t> words) {
  // Summing in 64 bits lets overflow past u32 be detected instead of wrapping.
  std::uint64_t total = 0;
  for (const std::uint32_t word : words) {
    total += instruction_advance(word);
    if (total > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(ExchangeError::schedule("plan event horizon overflow"));
  }
  return static_cast<std::uint32_t>(total);
}

ExchangeResult<void> offset_plan(Row& row, std::uint32_t cycles) {
  // Zero returns at once, so a zero offset leaves even a malformed row untouched.
  if (cycles == 0) return {};
  if (row[0] != ENTRY_WORD) return std::unexpected(ExchangeError::schedule("plan offset entry"));
  const auto end = return_index(row);
  if (!end) return std::unexpected(ExchangeError::schedule("plan offset return"));
  // The shift needs one spare slot after the return word. A delay field of cycles − 1 holds at
  // most MAX_DELAY_ADVANCE cycles.
  if (*end + 1 >= row.size() || cycles > MAX_DELAY_ADVANCE)
    return std::unexpected(ExchangeError::schedule("plan offset range"));
  // Moves words 1..return one slot later, overwriting the zero after the return word. Example:
  // [E,S,R,0] becomes [E,_,S,R], and slot 1 then receives the delay.
  std::shift_right(row.begin() + 1, row.begin() + static_cast<std::ptrdiff_t>(*end) + 2, 1);
  row[1] = delay(cycles - 1);
  return {};
}

ExchangeResult<void> patch_sender_address(Row& row, std::uint32_t byte_address) {
  // The address must be word-aligned and below 0x100000 bytes, so that base_word fits the 18-bit
  // field.
  const std::uint32_t base_word = byte_address / 4;
  const auto send = std::ranges::find_if(row, is_send);
  if (byte_address % 4 != 0 || base_word > MAX_SEND_BASE_WORD || send == row.end())
    return std::unexpected(ExchangeError::address(byte_address));
  *send = (*send & 0xffe00007) | (base_word << 3);
  return {};
}

ExchangeResult<void> patch_receiver_address(Row& row, std::uint32_t byte_address) {
  const auto pic = std::ranges::find_if(row, is_pic);
  if (byte_address < RECEIVE_WINDOW_BASE || byte_address % 4 != 0 ||
      (byte_address - RECEIVE_WINDOW_BASE) / 4 > RECEIVE_WINDOW_LAST_WORD || pic == row.end())
    return std::unexpected(ExchangeError::address(byte_address));
  const std::uint32_t window_word = (byte_address - RECEIVE_WINDOW_BASE) / 4;
  *pic = (*pic & 0xfffea000) | 0x14000 | window_word;
  return {};
}

ExchangeResult<Row> finalize_point_receiver(const Row& row, std::uint16_t source_physical) {
  // Word 0 holds the patch index. After dropping it, only slots 0..7 can hold program words, hence
  // the limit of 8.
  const std::uint32_t patch_index = row[0];
  if (patch_index >= 8 || source_physical >= XPIC_SELECT_LIMIT)
    return std::unexpected(ExchangeError::schedule("point receiver patch index"));
  Row executable{};
  std::copy(row.begin() + 1, row.end(), executable.begin());
  // Only the 13-bit select is replaced; the XPIC's timing and flag bits stay as they were.
  executable[patch_index] = (executable[patch_index] & ~XPIC_SELECT_MASK) | source_physical;
  return executable;
}

// A tile with one or two roles in an epoch, the common case, fits this without growing its program; 14
// words fill the allocator's 64-byte block exactly, where 16 would take 80 bytes.
constexpr std::size_t TYPICAL_PROGRAM_WORDS = 14;

// The program starts with its own entry word; each appended row contributes only its body.
PlanProgramBuilder::PlanProgramBuilder() {
  words_.reserve(TYPICAL_PROGRAM_WORDS);
  words_.push_back(ENTRY_WORD);
}

ExchangeResult<void> PlanProgramBuilder::append_scheduled_row(const Row& row) {
  if (row[0] != ENTRY_WORD) return std::unexpected(ExchangeError::schedule("exchange row entry"));
  const auto end = return_index(row);
  if (!end) return std::unexpected(ExchangeError::schedule("exchange row return"));
  // Retiming works on a copy, so the caller's row is never changed and a failure leaves the
  // builder untouched.
  Row body_words = row;
  const std::span<std::uint32_t> body(body_words.begin() + 1,
                                      body_words.begin() + static_cast<std::ptrdiff_t>(*end));

  // The first row appended starts at cycle 0 and goes in without retiming.
  if (event_cycles_ > 0) {
    const auto first_timed =
        std::ranges::find_if(body, [](std::uint32_t word) { return instruction_advance(word) != 0; });
    if (first_timed == body.end())
      return std::unexpected(ExchangeError::schedule("exchange row has no timed event"));
    const std::uint32_t first_advance = instruction_advance(*first_timed);
    // Example: with 30 cycles used, a first advance of 92 becomes 62, so later events keep their
    // absolute cycles. An advance of 30 or less would place the first event inside time already
    // taken.
    if (first_advance <= event_cycles_)
      return std::unexpected(ExchangeError::schedule("overlapping tile exchange roles"));
    // Fails when the first timed word is a send or continuation, because those cannot be retimed.
    if (auto retimed = set_instruction_advance(*first_timed, first_advance - event_cycles_); !retimed)
      return std::unexpected(retimed.error());
  }

  // No overflow: a body holds at most seven timed words, and a retimed row ends where it would alone.
  event_cycles_ += std::transform_reduce(body.begin(), body.end(), 0u, std::plus{}, instruction_advance);
  // Only the body is appended; the row's entry and return words are dropped.
  words_.insert(words_.end(), body.begin(), body.end());
  return {};
}

ExchangeResult<std::vector<std::uint32_t>> PlanProgramBuilder::finish(std::uint32_t horizon) && {
  if (horizon < event_cycles_)
    return std::unexpected(ExchangeError::schedule("plan horizon precedes tile events"));
  // One delay word waits at most MAX_DELAY_ADVANCE cycles; longer padding takes several.
  for (std::uint32_t padding = horizon - event_cycles_; padding > 0;) {
    // Example: a padding of 0x80001 cycles becomes one delay of 0x80000 cycles followed by one of
    // 1 cycle.
    const std::uint32_t step = std::min(padding, MAX_DELAY_ADVANCE);
    words_.push_back(delay(step - 1));
    padding -= step;
  }
  words_.push_back(RETURN_WORD);
  // Rvalue-qualified: the words are moved out, leaving the builder's vector in a moved-from state.
  return std::move(words_);
}

}  // namespace yoru::exchange
