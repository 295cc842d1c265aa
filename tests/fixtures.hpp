#pragma once

// Small problems and schedule accessors that several test files build from.

#include <cstddef>
#include <cstdint>
#include <variant>

#include "yoru/compiler/gemm.hpp"
#include "yoru/compiler/mlp/mlp.hpp"
#include "yoru/compiler/schedule.hpp"
#include "yoru/exchange/topology.hpp"

namespace yoru::compiler::testing {

inline constexpr std::uint16_t BOARD_TILES = 1472;

inline const exchange::Topology& vrex() {
  static const exchange::Topology topology = exchange::Topology::vrex();
  return topology;
}

// The small F16 GEMM whose plan is known down to every address, every kernel annotated: 24 × 32 × 64 on 2
// tiles.
inline BlockedGemmConfig small_gemm_config() {
  return {.rows = 24,
          .inner_dimension = 32,
          .columns = 64,
          .block_dimension = 64,
          .inner_block_dimension = 32,
          .row_block_dimension = 12,
          .tile_count = 2,
          .data_base = 0xA0000,
          .data_limit = 0xE8000,
          .data_type = GemmDataType::F16{},
          .retain_profile_metadata = true};
}

// An F16 GEMM of 64 × 64 blocks and 12-row row blocks whose data starts at 0xB0000, above a parent's
// input packed from 0xA0000.
inline BlockedGemmConfig f16_config(std::uint16_t rows, std::uint16_t inner, std::uint16_t columns,
                                    std::uint16_t tiles) {
  return {.rows = rows,
          .inner_dimension = inner,
          .columns = columns,
          .block_dimension = 64,
          .inner_block_dimension = 64,
          .row_block_dimension = 12,
          .tile_count = tiles,
          .data_base = 0xB0000,
          .data_limit = 0xE8000,
          .data_type = GemmDataType::F16{},
          .retain_profile_metadata = false};
}

// Two F16 layers of 24 × 128 on 4 tiles: four 12-row × 64-column output blocks per layer, one wave.
inline BlockedMlpConfig small_mlp_config() {
  return {.batch = 24,
          .width = 128,
          .layers = 2,
          .block_dimension = 64,
          .inner_block_dimension = 64,
          .row_block_dimension = 12,
          .tile_count = 4,
          .data_base = 0xA0000,
          .data_limit = 0xE8000,
          .data_type = GemmDataType::F16{}};
}

inline const Phase::Compute& compute_at(const Schedule& schedule, std::size_t phase) {
  return std::get<Phase::Compute>(schedule.phases.at(phase).value);
}

inline const Phase::Exchange& exchange_at(const Schedule& schedule, std::size_t phase) {
  return std::get<Phase::Exchange>(schedule.phases.at(phase).value);
}

}  // namespace yoru::compiler::testing
