#pragma once

// Problems, schedules, allocations and phase accessors that several test files build from.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <variant>
#include <vector>

#include "yoru/compiler/gemm/gemm.hpp"
#include "yoru/compiler/mlp/mlp.hpp"
#include "yoru/compiler/schedule.hpp"
#include "yoru/exchange/topology.hpp"

namespace yoru::compiler::testing {

// The tiles of the VREX board, and its topology.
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

// A parent of `tiles` tiles and `phases` empty exchange phases holding a rows × inner A16 matrix as
// resident blocks of 12 rows and `block_columns` columns, tensors numbered from 1; block k (row-block
// major) sits on tile `tile_of(k)`, packed upward from 0xA0000.
struct A16Parent {
  Schedule schedule;
  std::vector<BlockPlacement> blocks;
};

inline A16Parent a16_parent(std::uint16_t tiles, std::size_t phases, std::uint16_t rows, std::uint16_t inner,
                            std::uint16_t block_columns,
                            const std::function<std::uint16_t(std::size_t)>& tile_of) {
  A16Parent parent;
  parent.schedule.tile_count = tiles;
  for (std::size_t phase = 0; phase < phases; ++phase) parent.schedule.phases.push_back(Phase::Exchange{});
  std::vector<std::uint32_t> cursors(tiles, 0xA0000);
  for (std::uint16_t r = 0; r * 12 < rows; ++r) {
    for (std::uint16_t c = 0; c * block_columns < inner; ++c) {
      const std::size_t k = parent.blocks.size();
      const std::uint16_t tile = tile_of(k);
      const std::uint32_t bytes = 12u * block_columns * 2;
      const BlockPlacement block{TensorId{k + 1},
                                 tile,
                                 cursors[tile],
                                 r,
                                 c,
                                 static_cast<std::uint16_t>(r * 12),
                                 12,
                                 static_cast<std::uint16_t>(c * block_columns),
                                 block_columns};
      cursors[tile] += bytes;
      parent.blocks.push_back(block);
      parent.schedule.allocations.push_back(
          {block.tensor, tile, block.address, bytes, 0, LIVE_TO_END, AllocationKind::Home{}});
    }
  }
  return parent;
}

// The home of `tensor`, live for the whole program.
inline Allocation resident_home(std::size_t tensor, std::uint16_t tile, std::uint32_t address,
                                std::uint32_t size) {
  return {TensorId{tensor}, tile, address, size, 0, LIVE_TO_END, AllocationKind::Home{}};
}

// Where exchange phase `phase` delivers `tensor`, live for that phase only.
inline Allocation staging(std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
                          std::size_t phase) {
  return {TensorId{tensor}, tile, address, size, phase, phase + 1, AllocationKind::ExchangeStaging{phase}};
}

// One tile and `phase_count` empty exchange phases.
inline Schedule one_tile_schedule(std::size_t phase_count, std::vector<Allocation> allocations = {}) {
  Schedule schedule;
  schedule.tile_count = 1;
  for (std::size_t phase = 0; phase < phase_count; ++phase) schedule.phases.push_back(Phase::Exchange{});
  schedule.allocations = std::move(allocations);
  return schedule;
}

inline const Phase::Compute& compute_at(const Schedule& schedule, std::size_t phase) {
  return std::get<Phase::Compute>(schedule.phases.at(phase).value);
}

inline const Phase::Exchange& exchange_at(const Schedule& schedule, std::size_t phase) {
  return std::get<Phase::Exchange>(schedule.phases.at(phase).value);
}

}  // namespace yoru::compiler::testing
