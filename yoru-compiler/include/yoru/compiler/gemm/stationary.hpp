#pragma once

// A projection whose weights never move: input × weights + bias, with the weights cut into inner slices ×
// column slices, one slice pair resident on each tile of a grid. Activations travel instead: every A16
// input slice is multicast to the tiles of its inner slice, each tile multiplies what it received by its
// weights into a C16 partial product per input row block, and one tile per row block and column slice
// sums the partials of every inner slice, adds the bias (and applies a GeLU) and writes an A16 block.

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <vector>

#include "yoru/compiler/encoder.hpp"
#include "yoru/compiler/error.hpp"
#include "yoru/compiler/gemm/gemm.hpp"
#include "yoru/compiler/policy.hpp"
#include "yoru/compiler/schedule.hpp"

namespace yoru::compiler {

/// The kernels that finish a stationary projection: they sum C16 partial products (inputs 1 .. P, each
/// rows × columns in row order, summed in FP32 in input order), add the 1 × columns bias (input 0), apply
/// the activation and write rows × columns FP16 in 16-column panels (A16). Arguments
/// [rows, rows / 6, rows % 6]; shape [rows, columns].
inline constexpr std::string_view REDUCE_BIAS_KERNEL = "reduce_bias_f16_c16_to_a16";
inline constexpr std::string_view REDUCE_BIAS_GELU_KERNEL = "reduce_bias_gelu_f16_c16_to_a16";
inline constexpr std::string_view REDUCE_BIAS_GELU_ERF_KERNEL = "reduce_bias_gelu_erf_f16_c16_to_a16";

/// How a stationary projection cuts its weights and where it places its storage.
struct StationaryProjectionConfig {
  /// Inner extent of the weights (the input's columns) and their columns.
  std::uint16_t inner = 0;
  std::uint16_t columns = 0;
  /// Inner and column extent of the weight slice each tile holds; multiples of 16 dividing `inner` and
  /// `columns`, and every input block's columns must be cut at multiples of `inner_slice`.
  std::uint16_t inner_slice = 0;
  std::uint16_t column_slice = 0;
  /// The grid's first tile: slice (p, q) of copy c lives on the ((c × inner slices + p) × column slices +
  /// q)-th tile from it, wrapping,
  /// not counting the tiles that hold input when the others are enough for the grid.
  std::uint16_t first_tile = 0;
  /// Row blocks are multiplied in rounds of at most this many rows (at least one block a round), each
  /// round a multicast, multiply, gather and reduction of its own.
  std::uint16_t round_rows = 0xFFFF;
  /// Copies of the whole grid, each multiplying the row blocks whose number leaves its own remainder
  /// divided by the copies: a tile of more copies receives, multiplies and sends for fewer row blocks, at
  /// the cost of the weights' storage once per copy. Copy c follows copy c − 1 on the tiles.
  std::uint16_t row_groups = 1;
  /// Applied after the bias; none when empty.
  std::optional<GeluForm> gelu;
  /// Where partial products and outputs are carved, low first.
  MemoryArena data;
  bool operator==(const StationaryProjectionConfig&) const = default;
};

/// Where a stationary projection keeps its weights and bias, and where its output lies.
struct StationaryProjection {
  /// One `inner_slice` × `column_slice` FP16 row-order block per grid tile: copy major, then inner slice.
  std::vector<BlockPlacement> weights;
  /// One 1 × `column_slice` FP16 bias block per output block, on its tile, in output order.
  std::vector<BlockPlacement> bias;
  /// One A16 block per input row block and column slice, row blocks in row order, columns within.
  std::vector<BlockPlacement> output;
  bool operator==(const StationaryProjection&) const = default;
};

/// What a stationary projection's grid must respect.
struct StationaryGridRequest {
  /// The input's rows, and the most rows of one of its row blocks.
  std::uint16_t rows = 0;
  std::uint16_t block_rows = 0;
  std::uint16_t inner = 0;
  std::uint16_t columns = 0;
  std::uint16_t tile_count = 0;
  /// The width at which the input's blocks are cut: the inner slice must divide it.
  std::uint16_t input_cut = 0;
  /// The column slice must be a multiple of it (16 or more), so that a later projection can cut its
  /// input there, and must divide `column_part`, so that no slice straddles two parts of the output
  /// (0 for the whole width).
  std::uint16_t column_multiple = 16;
  std::uint16_t column_part = 0;
  /// The most copies of the grid to consider; powers of two up to it are.
  std::uint16_t row_groups = 1;
  bool operator==(const StationaryGridRequest&) const = default;
};

/// A stationary projection's cut: the weight slice each tile holds and the rows of a round.
struct StationaryGrid {
  std::uint16_t inner_slice = 0;
  std::uint16_t column_slice = 0;
  std::uint16_t round_rows = 0;
  std::uint16_t row_groups = 1;
  /// The chooser's rough cycles for the projection, to compare grids by.
  std::uint64_t estimated_cycles = 0;
  bool operator==(const StationaryGrid&) const = default;
};

/// The grid, a power of two up to `row_groups` copies of (inner slice, column slice) pairs, both 16-column
/// multiples dividing their extents, that takes the fewest estimated cycles, then fits the most slices on the
/// tiles, then has the fewest copies, then the widest inner slice. The estimate counts the exchange slots of
/// a busy tile, each its words and a fixed cost (the input slices a grid tile receives, the partials a
/// reducing tile receives and sends), and the multiplies at the GEMM rate. Rounds take whole row blocks
/// of `block_rows` whose input slices fit three quarters of a tile's exchange window, as must the partials
/// of a row block its reducing tile receives. Nothing when no grid fits.
std::optional<StationaryGrid> stationary_projection_grid(const StationaryGridRequest& request);

/// Appends the projection of `input`, A16 blocks held in home storage that cover rows × `inner` once,
/// cut into the same row blocks at every column: an exchange that multicasts each row block's inner
/// slices to the tiles holding that slice's weights, a compute phase of one
/// "gemm_f16_init_{large,small}_rows" command per row block on each grid tile, an exchange that brings the
/// partial products of each row block and column slice to one tile of that column slice, and a compute
/// phase of one reduction per output block. Weights and biases are resident, placed high in `memory`'s
/// resident arenas; partial products and outputs are carved low in `config.data`, the outputs live until
/// ended; received slices and partials are packed in the exchange window. Fails before changing anything
/// on a configuration or input that does not fit these rules; on storage that does not fit, the
/// allocations already made stay and no phase is appended.
Result<StationaryProjection> append_stationary_projection(Schedule& schedule,
                                                          std::span<const BlockPlacement> input,
                                                          const StationaryProjectionConfig& config,
                                                          const MemoryPolicy& memory);

std::ostream& operator<<(std::ostream& out, const StationaryGrid& grid);
std::ostream& operator<<(std::ostream& out, const StationaryProjectionConfig& config);
std::ostream& operator<<(std::ostream& out, const StationaryProjection& projection);

}  // namespace yoru::compiler
