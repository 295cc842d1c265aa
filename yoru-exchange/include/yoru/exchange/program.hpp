#pragma once

// Turning plan rows into a tile's program for one exchange epoch: retiming words, shifting rows later,
// writing SRAM addresses into them, finalising point receivers, and concatenating a tile's rows into one
// program padded to the epoch's length. A failing operation leaves its row or builder unchanged.

#include <cstdint>
#include <span>
#include <vector>

#include "yoru/exchange/error.hpp"
#include "yoru/exchange/instructions.hpp"

namespace yoru::exchange {

/// Cycles a word occupies: delay, PIC, XPIC, send continuation and send words by their timing field;
/// every other word, including the entry and return words, 0.
std::uint32_t instruction_advance(std::uint32_t instruction);

/// Rewrites the timing field of a delay, PIC or XPIC word so that its advance becomes `advance`.
ExchangeResult<void> set_instruction_advance(std::uint32_t& word, std::uint32_t advance);

/// Length of a program in cycles: the sum of its words' advances, checked against u32 overflow.
ExchangeResult<std::uint32_t> plan_event_cycles(std::span<const std::uint32_t> words);

/// Starts the row's program `cycles` later by inserting a delay after its entry word.
ExchangeResult<void> offset_plan(Row& row, std::uint32_t cycles);

/// Writes the source address into the row's first send word.
ExchangeResult<void> patch_sender_address(Row& row, std::uint32_t byte_address);

/// Writes the destination, an address in the receive window [0x50000, 0x58000), into the row's first PIC
/// word.
ExchangeResult<void> patch_receiver_address(Row& row, std::uint32_t byte_address);

/// The executable program of a point receiver row, with the multiplexer select at its patch index set to
/// the sending tile.
ExchangeResult<Row> finalize_point_receiver(const Row& row, std::uint16_t source_physical);

/// One tile's program for one exchange epoch, built from the rows of the roles the tile plays.
class PlanProgramBuilder {
 public:
  /// A program holding only its entry word, with room for a typical epoch's program.
  PlanProgramBuilder();

  /// The cycle at which the program so far ends.
  std::uint32_t event_cycles() const { return event_cycles_; }
  /// The program so far: the entry word and the bodies of the rows appended.
  const std::vector<std::uint32_t>& words() const { return words_; }

  /// Appends an executable row timed from the start of the epoch. Its first timed word is shortened by
  /// the cycles already used, so its events keep their absolute cycles; it must start after them.
  ExchangeResult<void> append_scheduled_row(const Row& row);

  /// The finished program, padded with delays to last exactly `horizon` cycles and ended with the return
  /// word.
  ExchangeResult<std::vector<std::uint32_t>> finish(std::uint32_t horizon) &&;

 private:
  std::vector<std::uint32_t> words_;
  std::uint32_t event_cycles_ = 0;
};

}  // namespace yoru::exchange
