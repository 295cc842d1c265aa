#pragma once

// The exchange fabric, run from the tiles' instruction words alone. Within an epoch every tile's program
// starts at cycle 0 and every word occupies `instruction_advance` cycles from where the previous one ended:
//  - a send word issues its words from its base address one per cycle, starting at its first cycle; a
//    continuation word goes on from where the send before it stopped;
//  - a word sent by tile s at cycle c reaches the multiplexer of tile d at c + time_to_mux(s, d), and only
//    when d's send direction matches (direction(s, d), or 3 for any receiver);
//  - an XPIC word sets the tile's multiplexer select at its last cycle (a select that names no tile of
//    the topology, such as 0x640, selects nothing); the select holds until the next one or the program's
//    end;
//  - a word that passes a multiplexer at cycle c is written at cycle c + 52 + 2 × the receiver's fabric
//    row, into the receive window of the PIC word in force then, one word after another from its target
//    (an offset in words from 0x50000; the window ends at 0x58000);
//  - a PIC word opens its receive window at its last cycle; it stays open until the next one.
// Faults end the epoch with a `ModelError::Fabric` naming the tile, the cycle and the word.

#include <cstddef>
#include <cstdint>
#include <span>

#include "yoru/exchange/topology.hpp"
#include "yoru/model/error.hpp"
#include "yoru/model/sram.hpp"

namespace yoru::model {

/// What one epoch did.
struct EpochReport {
  /// The epoch's length: the cycle at which its longest program ends.
  std::uint64_t cycles = 0;
  /// Words issued by send words, each counted once.
  std::uint64_t words_sent = 0;
  /// Words written into receive windows, counted per receiver.
  std::uint64_t words_delivered = 0;
  bool operator==(const EpochReport&) const = default;
};

/// Runs one exchange epoch of exchange phase `phase`: `programs[t]` is tile t's program (the inactive row
/// for a tile without a role). Moves the bytes the words imply, at the cycles they imply. Fails when a
/// program is malformed or does not last the epoch, when an address lies outside SRAM or a receive window
/// outside the exchange window, when a receive window gets no data or data from two sends, when a selected
/// send is not directed at its receiver, or when a sent word reaches no receive window.
Result<EpochReport> run_exchange_epoch(BoardSram& sram, const exchange::Topology& topology, std::size_t phase,
                                       std::span<const std::span<const std::uint32_t>> programs);

}  // namespace yoru::model
