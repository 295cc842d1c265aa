#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <variant>

namespace yoru::exchange {

/// The most 32-bit words one exchange transfer can carry (16592 bytes).
inline constexpr std::uint32_t MAX_TRANSFER_WORDS = 4148;

/// Why a fabric encoding could not be produced.
struct ExchangeError {
  struct Tile {
    std::uint16_t tile;
    bool operator==(const Tile&) const = default;
  };
  struct DuplicateTile {
    bool operator==(const DuplicateTile&) const = default;
  };
  struct Count {
    std::uint32_t count;
    bool operator==(const Count&) const = default;
  };
  struct ReceiverSet {
    bool operator==(const ReceiverSet&) const = default;
  };
  struct Schedule {
    std::string text;
    bool operator==(const Schedule&) const = default;
  };
  struct Address {
    std::uint32_t address;
    bool operator==(const Address&) const = default;
  };
  struct HostPacket {
    bool operator==(const HostPacket&) const = default;
  };

  std::variant<Tile, DuplicateTile, Count, ReceiverSet, Schedule, Address, HostPacket> value;

  static ExchangeError tile(std::uint16_t tile) { return {Tile{tile}}; }
  static ExchangeError duplicate_tile() { return {DuplicateTile{}}; }
  static ExchangeError count(std::uint32_t count) { return {Count{count}}; }
  static ExchangeError receiver_set() { return {ReceiverSet{}}; }
  static ExchangeError schedule(std::string text) { return {Schedule{std::move(text)}}; }
  static ExchangeError address(std::uint32_t address) { return {Address{address}}; }
  static ExchangeError host_packet() { return {HostPacket{}}; }

  /// The display text, for example "logical tile 1472 is out of range".
  std::string to_string() const;

  bool operator==(const ExchangeError&) const = default;
};

/// Debug form: the variant's name and its payload in parentheses, for example `Tile(1472)`.
std::ostream& operator<<(std::ostream& out, const ExchangeError& error);

template <typename T>
using ExchangeResult = std::expected<T, ExchangeError>;

}  // namespace yoru::exchange
