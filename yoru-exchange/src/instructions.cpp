/*
 * Encodes fabric instruction words and builds the rows of point-to-point and multicast transfers,
 * including Topology's two planning methods. Each word is a class constant OR-ed with masked
 * operand fields, and RowWriter lays the words into a zeroed 9-word Row. point_to_point and
 * multicast both validate the count and tiles, derive send timing from time_to_mux, build the
 * sender row with sender_row, then build receiver rows whose receive window comes from
 * put_receive_window. Each method logs only after all its rows are built, so a failed plan logs
 * nothing.
 */
#include "yoru/exchange/instructions.hpp"

#include <algorithm>
#include <iomanip>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "yoru/exchange/topology.hpp"
#include "yoru/log/log.hpp"

namespace yoru::exchange {
namespace {

constexpr std::string_view LOG_TARGET = "yoru_exchange";
// Multiplexer select of the later XPIC words of a receiver program.
constexpr std::uint32_t LATER_SELECT = 0x640;
// Flag bits of a PIC receive target.
constexpr std::uint32_t PIC_TARGET_FLAGS = 0x14000;
// Largest cycle a multicast may start or be received at.
constexpr std::int64_t MAX_MULTICAST_CYCLE = 4095;
// Largest count a single send word carries; the rest goes into one continuation.
constexpr std::uint32_t SEND_WORD_LIMIT = 64;

// Fills a row from word 0; rows are zero after the last word put.
class RowWriter {
 public:
  // Callers may put at most ROW_WORDS words. The longest row built here is a point receiver: patch
  // index, entry, XPIC, three window words and return, which makes 7.
  void put(std::uint32_t word) { row_[next_++] = word; }
  const Row& row() const { return row_; }

 private:
  Row row_{};
  std::size_t next_ = 0;
};

// Prints all nine words as 8 hex digits, including the zeros after the return word, then restores
// the stream's format flags.
std::ostream& write_row(std::ostream& out, const Row& row) {
  const auto flags = out.flags();
  out << "[" << std::hex << std::setfill('0');
  for (std::size_t i = 0; i < row.size(); ++i) out << (i == 0 ? "" : " ") << std::setw(8) << row[i];
  out.flags(flags);
  return out << "]";
}

// Sender program: a wait of `sender_delay` + 1 cycles (none for −1), the send and its continuation, a
// trailing delay when the send is short, and the return word.
ExchangeResult<Row> sender_row(std::int64_t sender_delay, std::uint32_t count, std::uint32_t send_direction,
                               std::uint32_t continuation_direction) {
  RowWriter writer;
  writer.put(ENTRY_WORD);
  // A sender_delay of −1 means the send goes out at cycle 0 with no delay word. Both callers keep
  // it at −1 or above.
  if (sender_delay >= 0) writer.put(delay(static_cast<std::uint32_t>(sender_delay)));
  // Callers have already validated count as at least 1, so count − 1 cannot wrap. Base word 0 is a
  // placeholder that patch_sender_address fills in later.
  const auto send = encode_send(std::min(count, SEND_WORD_LIMIT) - 1, send_direction, 0);
  if (!send) return std::unexpected(send.error());
  writer.put(*send);
  // Example: count 100 gives a send with field 63 (64 words) and a continuation with field 35 (36
  // words).
  if (count > SEND_WORD_LIMIT) writer.put(send_off(count - SEND_WORD_LIMIT - 1, continuation_direction, 0));
  // Computed in int64, so a large delay or count goes negative instead of wrapping. Example:
  // sender_delay −1 and count 2 give 4 + 1 − 2 = 3, which is a 4-cycle trailing delay.
  const std::int64_t trailing_delay = 4 - sender_delay - count;
  if (trailing_delay >= 0) writer.put(delay(static_cast<std::uint32_t>(trailing_delay)));
  writer.put(RETURN_WORD);
  return writer.row();
}

// The receive window of a receiver program after its first XPIC word, by count. `pic_flags` is 0 for a
// point receiver (patched later) and the target flags for a multicast receiver.
void put_receive_window(RowWriter& writer, std::uint32_t count, std::uint32_t receiver_phase,
                        std::uint32_t pic_flags) {
  // Short transfers put the XPIC first, lasting count cycles, then the PIC. Example: count 10 and
  // phase 4 give XPIC advance 10, PIC field 51 − 10 + 4 = 45, and a trailing delay of 15 cycles.
  if (count <= 51) {
    writer.put(delay_xpic(count - 1, 0, LATER_SELECT));
    writer.put(delay_pic(51 - count + receiver_phase, 0, 0) | pic_flags);
    writer.put(delay(count + 4));
  } else if (count == 52) {
    // At exactly 52 words the PIC comes first and the XPIC shrinks to a single cycle.
    writer.put(delay_pic(receiver_phase + 50, 0, 0) | pic_flags);
    writer.put(delay_xpic(0, 0, LATER_SELECT));
    writer.put(delay(56));
  } else {
    // Above 52 words the XPIC covers count − 52 cycles. Example: count 100 gives field 47. At
    // MAX_TRANSFER_WORDS the field is 4095, the largest value the 12-bit field holds.
    writer.put(delay_pic(receiver_phase + 51, 0, 0) | pic_flags);
    writer.put(delay_xpic(count - 53, 0, LATER_SELECT));
    writer.put(delay(56));
  }
  writer.put(RETURN_WORD);
}

// Twice the receiver's row.
std::uint32_t receiver_phase_of(std::uint16_t physical) {
  // The row sits in bits 6 and up. For ids below PHYSICAL_ID_LIMIT the row is 0..31, so the phase
  // is even and lies in 0..62.
  return (physical >> 6) * 2u;
}

// Formats the receiver list as a single log field value.
std::string list_text(std::span<const std::uint16_t> values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(values[i]);
  return text + "]";
}

}  // namespace

// Masking keeps the operand in the 19-bit field, clear of the class bits. Example: delay(3) is a
// 4-cycle wait.
std::uint32_t delay(std::uint32_t cycles) {
  return 0x40a00000 | (cycles & 0x7ffff);
}

// Fields: a is 7 bits at bit 19, b is 1 bit at bit 18, c is 18 bits at bit 0.
std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return 0x60000000 | ((a << 19) & 0x3f80000) | ((b << 18) & 0x40000) | (c & 0x3ffff);
}

// Fields: a is 12 bits at bit 14, b is 1 bit at bit 13, c is the 13-bit select at bit 0.
std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return 0x64000000 | ((a << 14) & 0x3ffc000) | ((b << 13) & 0x2000) | (c & 0x1fff);
}

// Operands are range-checked rather than masked, so an operand that does not fit gives an error
// instead of a silently truncated word. Count sits at bit 21, the base word at bits 3–20 and the
// direction at bits 0–2.
ExchangeResult<std::uint32_t> encode_send(std::uint32_t count_minus_one, std::uint32_t direction,
                                          std::uint32_t base_word) {
  if (count_minus_one > 63 || direction > 7 || base_word > 0x3ffff)
    return std::unexpected(ExchangeError::schedule("send instruction operand"));
  return 0x78000000 | (count_minus_one << 21) | (base_word << 3) | direction;
}

// The 12-bit count is split across two fields: the low six bits go to bit 21 and the high six bits
// to bit 14. The base word is masked to 11 bits.
std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction, std::uint32_t base_word) {
  return 0x70000000 | ((count_minus_one << 21) & 0x7e00000) | (((count_minus_one >> 6) << 14) & 0xfc000) |
         ((base_word << 3) & 0x3ff8) | (direction & 7);
}

ExchangeResult<void> validate_count(std::uint32_t count) {
  if (count < 1 || count > MAX_TRANSFER_WORDS) return std::unexpected(ExchangeError::count(count));
  return {};
}

std::ostream& operator<<(std::ostream& out, const Plan& plan) {
  out << "Plan { sender: ";
  write_row(out, plan.sender) << ", receiver: ";
  return write_row(out, plan.receiver) << " }";
}

std::ostream& operator<<(std::ostream& out, const MulticastPlan& plan) {
  out << "MulticastPlan { sender: ";
  write_row(out, plan.sender) << ", receivers: [";
  for (std::size_t i = 0; i < plan.receivers.size(); ++i)
    write_row(out << (i == 0 ? "" : ", "), plan.receivers[i]);
  return out << "] }";
}

ExchangeResult<Plan> Topology::point_to_point(std::uint16_t sender_logical, std::uint16_t receiver_logical,
                                              std::uint32_t count) const {
  // The count is checked before the tiles, so a bad count is reported even when the tiles are also
  // invalid.
  if (auto valid = validate_count(count); !valid) return std::unexpected(valid.error());
  // Equal ids are rejected before lookup, so an out-of-range id paired with itself reports
  // DuplicateTile rather than Tile.
  if (sender_logical == receiver_logical) return std::unexpected(ExchangeError::duplicate_tile());
  const auto sender = physical(sender_logical);
  if (!sender) return std::unexpected(sender.error());
  const auto receiver = physical(receiver_logical);
  if (!receiver) return std::unexpected(receiver.error());

  // delay(d) waits d + 1 cycles, so the send is issued at cycle 112 − time_to_mux. Example:
  // time_to_mux 20 gives sender_delay 91 and a send at cycle 92.
  const std::int64_t sender_delay = 111 - std::int64_t{time_to_mux(*sender, *receiver)};
  // The upper bound 524287 is the largest value of the 19-bit delay field.
  if (sender_delay < -1 || sender_delay > 524287)
    return std::unexpected(ExchangeError::schedule("sender delay"));
  const std::uint32_t send_direction = direction(*sender, *receiver);
  // A point transfer uses the same direction for the send and its continuation, whereas multicast
  // always sends its continuation in direction 3.
  const auto sender_program = sender_row(sender_delay, count, send_direction, send_direction);
  if (!sender_program) return std::unexpected(sender_program.error());

  RowWriter receiver_program;
  receiver_program.put(1);  // patch index of the XPIC word that will select the sender
  receiver_program.put(ENTRY_WORD);
  // The XPIC lasts 113 cycles. Its select is 0 here, and once finalize_point_receiver drops word
  // 0, patch index 1 points at this word.
  receiver_program.put(delay_xpic(112, 0, 0));
  // Flags 0 leaves the PIC target empty until patch_receiver_address ORs in the flags and the
  // window word.
  put_receive_window(receiver_program, count, receiver_phase_of(*receiver), 0);

  // The field list is built inside a lambda, so it is only assembled if the log call uses it.
  log::emit(log::Level::Debug, LOG_TARGET, "assembled point-to-point exchange", [&] {
    return std::vector<log::Field>{log::field("sender_logical", sender_logical),
                                   log::field("receiver_logical", receiver_logical),
                                   log::field("count", count)};
  });
  return Plan{*sender_program, receiver_program.row()};
}

ExchangeResult<MulticastPlan> Topology::multicast(std::uint16_t sender_logical,
                                                  std::span<const std::uint16_t> receiver_logical,
                                                  std::uint32_t count, std::uint32_t schedule_offset) const {
  if (auto valid = validate_count(count); !valid) return std::unexpected(valid.error());
  const auto source = physical(sender_logical);
  if (!source) return std::unexpected(source.error());
  const std::uint16_t source_physical = *source;

  if (receiver_logical.empty()) return std::unexpected(ExchangeError::receiver_set());
  // Every fault of the set (a repeat, the sender, a tile the board lacks) gives the same error, so one
  // pass marking the tiles finds them all.
  std::vector<bool> taken(tile_count(), false);
  // sender_logical is in range because physical succeeded. Marking it taken makes a receiver set
  // that includes the sender fail.
  taken[sender_logical] = true;
  std::vector<std::int32_t> mux_times;
  mux_times.reserve(receiver_logical.size());
  for (const std::uint16_t receiver : receiver_logical) {
    if (receiver >= tile_count() || taken[receiver]) return std::unexpected(ExchangeError::receiver_set());
    taken[receiver] = true;
    // The times are kept in receiver order so the second loop can reuse them by index.
    mux_times.push_back(time_to_mux(source_physical, logical_to_physical_[receiver]));
  }
  // min_element is safe because the set is non-empty. Example: mux times −10, 5 and 30 give
  // natural_start 10, so the earliest receiver sees cycle 0. If no time is negative, the start is
  // 0.
  const std::int64_t natural_start =
      std::max(-std::int64_t{*std::ranges::min_element(mux_times)}, std::int64_t{0});
  const std::int64_t start_cycle = natural_start + schedule_offset;
  // 4095 is the largest value of the 12-bit XPIC field that carries the receive cycle.
  if (start_cycle > MAX_MULTICAST_CYCLE)
    return std::unexpected(ExchangeError::schedule("multicast start cycle"));

  // With one receiver the send goes the point direction; with several it uses direction 3.
  const std::uint32_t send_direction =
      receiver_logical.size() == 1
          ? direction(source_physical, logical_to_physical_[receiver_logical.front()])
          : 3;
  // Passing start_cycle − 1 makes the delay end exactly at start_cycle. A start_cycle of 0 gives
  // −1, which means no delay word.
  const auto sender = sender_row(start_cycle - 1, count, send_direction, 3);
  if (!sender) return std::unexpected(sender.error());

  std::vector<Row> receivers;
  receivers.reserve(receiver_logical.size());
  for (std::size_t i = 0; i < receiver_logical.size(); ++i) {
    const std::int64_t receive_cycle = start_cycle + mux_times[i];
    if (receive_cycle < 0 || receive_cycle > MAX_MULTICAST_CYCLE)
      return std::unexpected(ExchangeError::schedule("multicast receive cycle"));
    const std::uint32_t receiver_phase = receiver_phase_of(logical_to_physical_[receiver_logical[i]]);
    RowWriter row;
    row.put(ENTRY_WORD);
    // Unlike a point receiver, the select holds the sender's physical id directly. The XPIC lasts
    // receive_cycle + 1 cycles.
    row.put(delay_xpic(static_cast<std::uint32_t>(receive_cycle), 0, source_physical));
    if (count == 1) {
      // A single word skips the XPIC window and uses the same PIC timing as the branch for counts
      // above 52.
      row.put(delay_pic(receiver_phase + 51, 0, 0) | PIC_TARGET_FLAGS);
      row.put(delay(5));
      row.put(RETURN_WORD);
    } else {
      put_receive_window(row, count, receiver_phase, PIC_TARGET_FLAGS);
    }
    receivers.push_back(row.row());
  }

  log::emit(log::Level::Debug, LOG_TARGET, "assembled multicast exchange", [&] {
    return std::vector<log::Field>{log::field("sender_logical", sender_logical),
                                   log::field("receiver_logical", list_text(receiver_logical)),
                                   log::field("count", count),
                                   log::field("schedule_offset", schedule_offset)};
  });
  return MulticastPlan{*sender, std::move(receivers)};
}

}  // namespace yoru::exchange
