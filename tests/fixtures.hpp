#pragma once

// Small problems and schedule accessors that several test files build from.

#include <cstddef>
#include <cstdint>
#include <variant>

#include "yoru/compiler/schedule.hpp"
#include "yoru/exchange/topology.hpp"

namespace yoru::compiler::testing {

inline constexpr std::uint16_t BOARD_TILES = 1472;

inline const exchange::Topology& vrex() {
  static const exchange::Topology topology = exchange::Topology::vrex();
  return topology;
}

inline const Phase::Compute& compute_at(const Schedule& schedule, std::size_t phase) {
  return std::get<Phase::Compute>(schedule.phases.at(phase).value);
}

inline const Phase::Exchange& exchange_at(const Schedule& schedule, std::size_t phase) {
  return std::get<Phase::Exchange>(schedule.phases.at(phase).value);
}

}  // namespace yoru::compiler::testing
