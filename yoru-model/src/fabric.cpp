/*
 * Simulates one exchange epoch between tiles and applies its data movement to SRAM. EpochRun
 * decodes each tile's program into timed sends, multiplexer selects and receive windows, and
 * requires every active program to end on the same cycle. For each receiving tile, it matches the
 * sender cycles its selects listen to against the senders' words, producing moves into its
 * windows. It then checks that some window took every sent word, and performs the moves in cycle
 * order. Each move is read when its first word leaves and written when that word lands.
 */
#include "yoru/model/fabric.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <queue>
#include <sstream>
#include <tuple>
#include <vector>

#include "yoru/compiler/lowering.hpp"
#include "yoru/compiler/memory.hpp"
#include "yoru/exchange/instructions.hpp"
#include "yoru/exchange/program.hpp"

namespace yoru::model {

namespace {

// Every receive target must carry these bits above its low 13 bits, which give the window's word
// offset.
constexpr std::uint32_t PIC_FLAGS = 0x14000;
// This is the base number of cycles from a word reaching a receiver's multiplexer to being
// written. receive adds 2 per group of 64 physical ids, so receiver 130 gets 52 + 2 × 2 = 56.
constexpr std::int64_t WRITE_LATENCY = 52;

using Cycle = std::int64_t;

// One send or continuation word: `count` words from `address`, one per cycle from `start`.
struct Segment {
  Cycle start = 0;
  std::uint32_t count = 0;
  std::uint32_t address = 0;
  // These are the low 3 bits of the send word. Any receiver accepts 3; any other value must equal
  // exchange::direction(sender, receiver).
  std::uint32_t direction = 0;
  // The word's index in the tile's program, used in faults and to check that a continuation
  // directly follows its send.
  std::size_t word = 0;
  // The send word that began the chain this continuation belongs to.
  std::size_t chain = 0;
  // Sender-cycle ranges some receive window took.
  std::vector<std::pair<Cycle, Cycle>> received;
};

// A multiplexer select or receive target taking effect at `cycle`.
struct Setting {
  // The cycle the setting takes effect: its word's start cycle plus its advance minus one.
  Cycle cycle = 0;
  // For a select this is a physical tile id; for a receive target it is a word offset into the
  // exchange window.
  std::uint32_t value = 0;
  std::size_t word = 0;
};

// An open receive window and what it took so far.
struct Window {
  Setting target;
  // The number of words placed so far; the next run lands at word offset target.value + written.
  std::uint32_t written = 0;
  // The (sending tile, chain) pair that first wrote into the window; a window accepts only that
  // pair afterwards.
  std::optional<std::pair<std::uint16_t, std::size_t>> source;
};

struct TileProgram {
  bool active = false;
  // This is the cycle at which the return word is reached; it stays 0 for inactive tiles.
  Cycle end = 0;
  std::size_t return_word = 0;
  std::vector<Segment> sends;
  std::vector<Setting> selects;
  std::vector<Window> windows;
};

// A run of words from one sender address to one receiver address.
struct Move {
  // The sender cycle when the run's first word leaves; write_cycle is when that word lands at the
  // receiver.
  Cycle read_cycle = 0;
  Cycle write_cycle = 0;
  std::uint16_t source = 0;
  std::uint32_t source_address = 0;
  std::uint16_t destination = 0;
  std::uint32_t destination_address = 0;
  std::uint32_t words = 0;
};

// A tile has no program this epoch when its words start with the first three of
// compiler::INACTIVE_ROW and every later word is zero. Spans shorter than three are never
// inactive.
bool is_inactive(std::span<const std::uint32_t> words) {
  const auto& inactive = compiler::INACTIVE_ROW;
  if (words.size() < 3 || !std::equal(inactive.begin(), inactive.begin() + 3, words.begin())) return false;
  return std::all_of(words.begin() + 3, words.end(), [](std::uint32_t word) { return word == 0; });
}

class EpochRun {
 public:
  EpochRun(BoardSram& sram, const exchange::Topology& topology, std::size_t phase)
      : sram_(sram), topology_(topology), phase_(phase), tile_of_physical_(exchange::PHYSICAL_ID_LIMIT, -1) {
    const auto& physical = topology.logical_to_physical();
    for (std::size_t tile = 0; tile < physical.size(); ++tile)
      tile_of_physical_[physical[tile]] = static_cast<int>(tile);
  }

  Result<EpochReport> run(std::span<const std::span<const std::uint32_t>> programs) {
    // Fewer programs than tiles is allowed. Tiles past programs.size() neither send nor receive,
    // and selects naming them are skipped.
    if (programs.size() > topology_.tile_count())
      return std::unexpected(ModelError::program("epoch has more programs than the topology has tiles"));
    tiles_.reserve(programs.size());
    for (std::size_t tile = 0; tile < programs.size(); ++tile) {
      auto decoded = decode(static_cast<std::uint16_t>(tile), programs[tile]);
      if (!decoded) return std::unexpected(decoded.error());
      tiles_.push_back(std::move(*decoded));
    }
    EpochReport report;
    // The epoch's length is the latest return cycle. Every active program must end exactly there;
    // inactive programs, with end 0, are exempt.
    for (const TileProgram& program : tiles_)
      report.cycles = std::max<std::uint64_t>(report.cycles, program.end);
    for (std::size_t tile = 0; tile < tiles_.size(); ++tile) {
      const TileProgram& program = tiles_[tile];
      if (program.active && static_cast<std::uint64_t>(program.end) != report.cycles)
        return fault(tile, program.end, program.return_word,
                     "program ends before the epoch's end at cycle " + std::to_string(report.cycles));
      for (const Segment& send : program.sends) report.words_sent += send.count;
    }
    // Every tile is decoded before any receive, because receive reads senders' segments and
    // records into their received ranges. Coverage is checked only after all receives.
    for (std::size_t tile = 0; tile < tiles_.size(); ++tile)
      if (auto received = receive(static_cast<std::uint16_t>(tile)); !received)
        return std::unexpected(received.error());
    if (auto checked = check_coverage(); !checked) return std::unexpected(checked.error());
    for (const Move& move : moves_) report.words_delivered += move.words;
    if (auto moved = execute(); !moved) return std::unexpected(moved.error());
    return report;
  }

 private:
  BoardSram& sram_;
  const exchange::Topology& topology_;
  std::size_t phase_;
  std::vector<int> tile_of_physical_;
  std::vector<TileProgram> tiles_;
  std::vector<Move> moves_;

  // Negative cycles are reported as 0.
  std::unexpected<ModelError> fault(std::size_t tile, Cycle cycle, std::size_t word, std::string text) const {
    return std::unexpected(ModelError(
        ModelError::Fabric{static_cast<std::uint16_t>(tile), phase_,
                           static_cast<std::uint64_t>(std::max<Cycle>(cycle, 0)), word, std::move(text)}));
  }

  static std::string hex(std::uint32_t value) {
    std::ostringstream text;
    text << "0x" << std::hex << value;
    return text.str();
  }

  std::uint16_t physical(std::uint16_t tile) const { return topology_.logical_to_physical()[tile]; }

  // Walks the words after the entry word with a running cycle, each word taking
  // instruction_advance cycles. The return word records the current cycle without adding its own
  // advance. Running out of words before a return is a fault.
  Result<TileProgram> decode(std::uint16_t tile, std::span<const std::uint32_t> words) const {
    TileProgram program;
    if (is_inactive(words)) return program;
    if (words.empty() || words.front() != exchange::ENTRY_WORD)
      return fault(tile, 0, 0, "program does not start with the entry word");
    program.active = true;
    Cycle cycle = 0;
    for (std::size_t index = 1; index < words.size(); ++index) {
      const std::uint32_t word = words[index];
      const Cycle advance = exchange::instruction_advance(word);
      if (word == exchange::RETURN_WORD) {
        program.end = cycle;
        program.return_word = index;
        return program;
      }
      if ((word & 0xfff80000) == 0x40a00000) {
        // a delay: nothing but time
      } else if ((word & 0xfc000000) == 0x60000000) {
        const std::uint32_t target = word & 0x3ffff;
        if ((target & ~0x1fffu) != PIC_FLAGS)
          return fault(tile, cycle, index, "receive target " + hex(word) + " lacks its flag bits");
        // The window opens on the last cycle of its word.
        program.windows.push_back({{cycle + advance - 1, target & 0x1fff, index}, 0, std::nullopt});
      } else if ((word & 0xfc000000) == 0x64000000) {
        program.selects.push_back({cycle + advance - 1, word & 0x1fff, index});
      } else if ((word & 0xf8000000) == 0x78000000 || (word & 0xf8000000) == 0x70000000) {
        const bool continuation = (word & 0xf8000000) == 0x70000000;
        // A send emits one word per cycle of its advance, starting at the current cycle, so its
        // count equals the advance.
        Segment segment{cycle, static_cast<std::uint32_t>(advance), 0, word & 7, index, index, {}};
        if (continuation) {
          // A continuation must be the word directly after a send or another continuation.
          if (program.sends.empty() || program.sends.back().word + 1 != index)
            return fault(tile, cycle, index, "send continuation without a send before it");
          const Segment& before = program.sends.back();
          // For example, a previous segment at 0x100 with count 4 and a skip field of 2 gives
          // 0x100 + 16 + 8 = 0x118.
          segment.address = before.address + 4 * before.count + 4 * ((word >> 3) & 0x7ff);
          segment.chain = before.chain;
        } else {
          // An 18-bit word address, scaled to bytes.
          segment.address = 4 * ((word >> 3) & 0x3ffff);
        }
        if (!BoardSram::contains(segment.address, std::uint64_t{4} * segment.count))
          return fault(tile, cycle, index, "send reads outside SRAM at " + hex(segment.address));
        program.sends.push_back(std::move(segment));
      } else {
        return fault(tile, cycle, index, "unknown exchange word " + hex(word));
      }
      cycle += advance;
    }
    return fault(tile, cycle, words.size(), "program has no return word");
  }

  // Every run of words that passes the tile's multiplexer, written into its receive windows.
  Result<void> receive(std::uint16_t tile) {
    TileProgram& program = tiles_[tile];
    const std::uint16_t receiver = physical(tile);
    const Cycle latency = WRITE_LATENCY + 2 * (receiver >> 6);
    for (std::size_t s = 0; s < program.selects.size(); ++s) {
      const Setting& select = program.selects[s];
      // Select values that are outside the map or that no tile uses become -1 and are skipped.
      const int source = select.value < tile_of_physical_.size() ? tile_of_physical_[select.value] : -1;
      if (source < 0 || static_cast<std::size_t>(source) >= tiles_.size()) continue;
      // A select listens until the next select takes effect or the program ends.
      const Cycle until = s + 1 < program.selects.size() ? program.selects[s + 1].cycle : program.end;
      const std::uint16_t sender = physical(static_cast<std::uint16_t>(source));
      const Cycle travel = exchange::time_to_mux(sender, receiver);
      for (Segment& send : tiles_[source].sends) {
        const Cycle from = std::max(send.start, select.cycle - travel);
        // A word sent at cycle c reaches the multiplexer at c + travel, so sender cycles
        // [select.cycle − travel, until − travel) pass through. With travel 3, a select at 10, the
        // next at 20, and a send starting at 5 with count 6, [7,17) ∩ [5,11) gives [7,11).
        const Cycle to = std::min<Cycle>(send.start + send.count, until - travel);
        if (from >= to) continue;
        if (send.direction != 3 && send.direction != exchange::direction(sender, receiver))
          return fault(tile, from + travel, select.word,
                       "selects tile " + std::to_string(source) + " whose send is not directed at it");
        send.received.emplace_back(from, to);
        // The first word lands at from + travel + latency.
        auto written = write(tile, static_cast<std::uint16_t>(source), send, from, to,
                             from + travel + latency, select.word);
        if (!written) return written;
      }
    }
    // Every receive window must take at least one word.
    for (const Window& window : program.windows)
      if (window.written == 0)
        return fault(tile, window.target.cycle, window.target.word, "receive window gets no data");
    return {};
  }

  // Places sender cycles [from, to) of `send`, landing from cycle `landing`, into the receive windows open
  // at their landing cycles.
  Result<void> write(std::uint16_t tile, std::uint16_t source, const Segment& send, Cycle from, Cycle to,
                     Cycle landing, std::size_t select_word) {
    TileProgram& program = tiles_[tile];
    while (from < to) {
      if (landing >= program.end)
        return fault(tile, landing, program.return_word, "data lands after the program ends");
      // Windows are in program order with rising target cycles. upper_bound finds the first window
      // opening after landing, so the window before it is the one open then.
      auto open =
          std::upper_bound(program.windows.begin(), program.windows.end(), landing,
                           [](Cycle cycle, const Window& window) { return cycle < window.target.cycle; });
      if (open == program.windows.begin())
        return fault(tile, landing, select_word, "data arrives outside a receive window");
      Window& window = *std::prev(open);
      const Cycle window_end = open == program.windows.end() ? program.end : open->target.cycle;
      // A run that outlasts the window is cut at its end, and the loop puts the remainder into the
      // next window.
      const Cycle run = std::min(to - from, window_end - landing);
      const auto identity = std::make_pair(source, send.chain);
      // Continuations share their send's chain, so a single window can take a whole chain.
      if (window.source && *window.source != identity)
        return fault(tile, landing, window.target.word, "receive window takes data from two sends");
      window.source = identity;
      const std::uint64_t offset = std::uint64_t{window.target.value} + window.written;
      // For example, a target of 16 with 4 words written and a run of 8 gives offset 20, so the
      // run starts at base + 80 and must end by base + 112.
      if (compiler::EXCHANGE_WINDOW_BASE + 4 * (offset + static_cast<std::uint64_t>(run)) >
          compiler::EXCHANGE_WINDOW_LIMIT)
        return fault(tile, landing, window.target.word, "receive window runs past the exchange window");
      // The read address moves 4 bytes for each sender cycle past the segment's start.
      moves_.push_back({from, landing, source,
                        static_cast<std::uint32_t>(send.address + 4 * (from - send.start)), tile,
                        static_cast<std::uint32_t>(compiler::EXCHANGE_WINDOW_BASE + 4 * offset),
                        static_cast<std::uint32_t>(run)});
      window.written += static_cast<std::uint32_t>(run);
      from += run;
      landing += run;
    }
    return {};
  }

  // Every sent word must land in some receive window.
  Result<void> check_coverage() {
    for (std::size_t tile = 0; tile < tiles_.size(); ++tile) {
      for (Segment& send : tiles_[tile].sends) {
        // Sorting the ranges lets one sweep find the first gap. For a send at 5 with count 7,
        // ranges [5,8) and [8,12) cover it. Ranges [5,7) and [8,12) stop at 7, giving a fault at
        // cycle 7.
        std::sort(send.received.begin(), send.received.end());
        Cycle covered = send.start;
        for (const auto& [from, to] : send.received) {
          if (from > covered) break;
          covered = std::max(covered, to);
        }
        if (covered < send.start + send.count)
          return fault(tile, covered, send.word, "sent word reaches no receive window");
      }
    }
    return {};
  }

  // Reads each run when its first word leaves, writes it when its first word lands, in cycle order.
  Result<void> execute() {
    // Stable, so moves that share a read cycle keep their creation order. Their index also breaks
    // ties between landings on the same cycle.
    std::stable_sort(moves_.begin(), moves_.end(),
                     [](const Move& a, const Move& b) { return a.read_cycle < b.read_cycle; });
    struct Pending {
      Cycle cycle;
      std::size_t order;
      std::uint16_t tile;
      std::uint32_t address;
      std::vector<std::byte> bytes;
      bool operator>(const Pending& other) const {
        return std::tie(cycle, order) > std::tie(other.cycle, other.order);
      }
    };
    std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending;
    // Writes everything landing strictly before `before`. A write landing on the same cycle as a
    // read happens after that read, so the read sees the older contents.
    auto land = [&](Cycle before) -> Result<void> {
      while (!pending.empty() && pending.top().cycle < before) {
        const Pending& top = pending.top();
        if (auto written = sram_.write(top.tile, top.address, top.bytes); !written) return written;
        pending.pop();
      }
      return {};
    };
    for (std::size_t i = 0; i < moves_.size(); ++i) {
      const Move& move = moves_[i];
      if (auto landed = land(move.read_cycle); !landed) return landed;
      std::vector<std::byte> bytes(std::size_t{4} * move.words);
      // The bytes are copied at read time, so later writes never change what this move carries.
      if (auto read = sram_.read(move.source, move.source_address, bytes); !read) return read;
      pending.push({move.write_cycle, i, move.destination, move.destination_address, std::move(bytes)});
    }
    // Lands every write still pending once all moves have been read.
    return land(std::numeric_limits<Cycle>::max());
  }
};

}  // namespace

std::ostream& operator<<(std::ostream& out, const EpochReport& report) {
  return out << "EpochReport { cycles: " << report.cycles << ", words_sent: " << report.words_sent
             << ", words_delivered: " << report.words_delivered << " }";
}

Result<EpochReport> run_exchange_epoch(BoardSram& sram, const exchange::Topology& topology, std::size_t phase,
                                       std::span<const std::span<const std::uint32_t>> programs) {
  // Each call builds a fresh EpochRun, so decoded programs and moves never carry over between
  // epochs.
  return EpochRun(sram, topology, phase).run(programs);
}

}  // namespace yoru::model
