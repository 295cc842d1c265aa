#pragma once

// Where tiles sit on the exchange fabric and how long data takes between them. A physical tile id is
// row × 64 + column: bits 0–1 the lane in a group of four columns, bits 2–5 the column group (bit 5 the
// half), bits 6–10 the row.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <utility>
#include <vector>

#include "yoru/exchange/error.hpp"
#include "yoru/exchange/instructions.hpp"

namespace yoru::exchange {

/// Largest physical id the row and column fields can describe, plus one (32 rows × 64 columns).
inline constexpr std::uint32_t PHYSICAL_ID_LIMIT = 2048;

/// The logical-to-physical tile mapping of a board.
class Topology {
 public:
  /// A topology from an explicit mapping (entry i is the physical id of logical tile i). Fails with
  /// DuplicateTile when a physical id repeats, and with Tile(i) when logical tile i maps to an id at or
  /// beyond PHYSICAL_ID_LIMIT, which the timing arithmetic cannot place.
  static ExchangeResult<Topology> create(std::vector<std::uint16_t> logical_to_physical);

  /// The VREX board: 1472 tiles mapped by vrex_logical_to_physical.
  static Topology vrex();

  /// The physical id of `logical`; Tile(logical) when it is not a tile of this topology.
  ExchangeResult<std::uint16_t> physical(std::uint16_t logical) const;

  std::size_t tile_count() const { return logical_to_physical_.size(); }
  const std::vector<std::uint16_t>& logical_to_physical() const { return logical_to_physical_; }

  /// Sender and receiver rows moving `count` words from one tile to another. The send leaves at cycle
  /// 112 − time_to_mux of the sender's timeline; the receiver selects the sender until cycle 112.
  ExchangeResult<Plan> point_to_point(std::uint16_t sender_logical, std::uint16_t receiver_logical,
                                      std::uint32_t count) const;

  /// Sender and receiver rows moving `count` words from one tile to every tile of `receiver_logical`
  /// with one send, issued `schedule_offset` cycles after the earliest cycle that every receiver can meet.
  ExchangeResult<MulticastPlan> multicast(std::uint16_t sender_logical,
                                          std::span<const std::uint16_t> receiver_logical,
                                          std::uint32_t count, std::uint32_t schedule_offset) const;

  bool operator==(const Topology&) const = default;

 private:
  explicit Topology(std::vector<std::uint16_t> logical_to_physical)
      : logical_to_physical_(std::move(logical_to_physical)) {}

  std::vector<std::uint16_t> logical_to_physical_;
};

std::ostream& operator<<(std::ostream& out, const Topology& topology);

/// Physical id of a logical tile on the VREX board: pairs of tiles two columns apart, 23 pairs to a
/// block, blocks snaking up and down the rows.
std::uint16_t vrex_logical_to_physical(std::uint16_t logical);

/// Signed distance in fabric hops from `source`'s multiplexer to `destination` (−47..47 on VREX).
std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination);

/// Send direction towards one destination: 2 when the displacement is below 1, else 1.
std::uint32_t direction(std::uint32_t source, std::uint32_t destination);

/// Timing offset in cycles between a send on `source` and `destination`'s multiplexer; may be negative
/// (−78..112 on VREX). A point-to-point send is issued at cycle 112 minus this offset.
std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination);

}  // namespace yoru::exchange
