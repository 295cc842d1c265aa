#pragma once

// Fabric instruction words and the fixed 9-word rows in which per-tile transfer programs are handed
// around. Every word has an advance: the cycles it occupies on its tile's exchange timeline.

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "yoru/exchange/error.hpp"

namespace yoru::exchange {

/// Number of words in a row.
inline constexpr std::size_t ROW_WORDS = 9;

/// A per-tile program of at most 9 words: entry word first, return word last, zeros after it.
using Row = std::array<std::uint32_t, ROW_WORDS>;

/// First word of every executable program (advance 0).
inline constexpr std::uint32_t ENTRY_WORD = 0x41800003;
/// Ends a program (advance 0).
inline constexpr std::uint32_t RETURN_WORD = 0x43a00000;

/// A delay of `cycles` + 1 cycles; only the low 19 bits of `cycles` are kept.
std::uint32_t delay(std::uint32_t cycles);

/// A PIC delay of a + 1 cycles with flag b and receive target c; out-of-range bits are masked off.
std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c);

/// An XPIC delay of a + 1 cycles with flag b and multiplexer select c; out-of-range bits are masked off.
std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c);

/// A send of `count_minus_one` + 1 (at most 64) words from `base_word` towards `direction`. Fails with
/// "send instruction operand" when an operand does not fit its field.
ExchangeResult<std::uint32_t> encode_send(std::uint32_t count_minus_one, std::uint32_t direction,
                                          std::uint32_t base_word);

/// A send continuation of `count_minus_one` + 1 (at most 4096) words; out-of-range bits are masked off.
std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction, std::uint32_t base_word);

/// Succeeds when one transfer can carry `count` words (1..=MAX_TRANSFER_WORDS).
ExchangeResult<void> validate_count(std::uint32_t count);

/// The rows of one point-to-point transfer, with zero addresses.
struct Plan {
  /// Executable sender row.
  Row sender;
  /// Word 0 is the patch index (1); words 1..8 are the receiver program, whose multiplexer select is
  /// written by finalize_point_receiver.
  Row receiver;

  bool operator==(const Plan&) const = default;
};

/// The rows of one multicast transfer, with zero addresses.
struct MulticastPlan {
  /// Executable sender row.
  Row sender;
  /// One executable row per receiver, in the order the receivers were given.
  std::vector<Row> receivers;

  bool operator==(const MulticastPlan&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Plan& plan);
std::ostream& operator<<(std::ostream& out, const MulticastPlan& plan);

}  // namespace yoru::exchange
