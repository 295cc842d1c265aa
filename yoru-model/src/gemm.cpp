/*
 * Runs a planned blocked GEMM on the board model and supplies host-side references to check it
 * against. run_blocked_gemm lowers the schedule to per-tile programs and places both operands, in
 * the formats gemm_formats chooses, in a fresh SRAM. It then runs the programs and reads the
 * output blocks back. host_product, stored, relative_error and deterministic_matrix build the host
 * inputs, reference results and error measure.
 */
#include "yoru/model/gemm.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "yoru/compiler/lowering.hpp"

namespace yoru::model {

Result<GemmRun> run_blocked_gemm(const compiler::BlockedGemmPlan& plan,
                                 const compiler::GemmDataType& data_type, const HostMatrix& left,
                                 const HostMatrix& right, const exchange::Topology& topology) {
  // Lowering runs first, so a schedule that cannot be lowered fails before any SRAM is allocated.
  const auto programs = plan.schedule.lower_tile_programs(topology);
  if (!programs) return std::unexpected(ModelError::program(programs.error().to_string()));
  const GemmFormats formats = gemm_formats(data_type);
  BoardSram sram(plan.schedule.tile_count);
  if (auto written = write_blocks(sram, plan.left, left, formats.left); !written)
    return std::unexpected(written.error());
  if (auto written = write_blocks(sram, plan.right, right, formats.right); !written)
    return std::unexpected(written.error());
  auto report = run(sram, topology, plan.schedule, *programs);
  if (!report) return std::unexpected(report.error());
  // The output shape is left.rows × right.columns.
  auto output = read_blocks(sram, plan.output, left.rows, right.columns, formats.output);
  if (!output) return std::unexpected(output.error());
  return GemmRun{std::move(*output), std::move(*report)};
}

HostMatrix host_product(const HostMatrix& left, const HostMatrix& right) {
  HostMatrix product(left.rows, right.columns);
  // Each output row is summed in double and rounded to float once.
  std::vector<double> row(right.columns);
  for (std::size_t r = 0; r < left.rows; ++r) {
    std::fill(row.begin(), row.end(), 0.0);
    for (std::size_t k = 0; k < left.columns; ++k) {
      const double a = left.at(r, k);
      for (std::size_t c = 0; c < right.columns; ++c) row[c] += a * right.at(k, c);
    }
    for (std::size_t c = 0; c < right.columns; ++c) product.at(r, c) = static_cast<float>(row[c]);
  }
  return product;
}

HostMatrix stored(const HostMatrix& matrix, BlockFormat format) {
  HostMatrix result = matrix;
  // Round-trips the values through the element encoding to show what the format can hold; the
  // block order plays no part because encoding ignores it.
  result.values = decode_elements(encode_elements(matrix.values, format), format);
  return result;
}

double relative_error(const HostMatrix& result, const HostMatrix& reference) {
  if (result.rows != reference.rows || result.columns != reference.columns ||
      result.values.size() != reference.values.size())
    return std::numeric_limits<double>::infinity();
  double difference = 0.0;
  double magnitude = 0.0;
  for (std::size_t i = 0; i < reference.values.size(); ++i) {
    const double value = result.values[i];
    const double expected = reference.values[i];
    // std::max would drop a NaN; a value that is not finite is no small error.
    if (!std::isfinite(value) || !std::isfinite(expected)) return std::numeric_limits<double>::infinity();
    difference = std::max(difference, std::fabs(value - expected));
    magnitude = std::max(magnitude, std::fabs(expected));
  }
  // The result is the largest absolute difference divided by the largest reference magnitude; an
  // all-zero reference returns the absolute difference instead.
  return magnitude == 0.0 ? difference : difference / magnitude;
}

HostMatrix deterministic_matrix(std::size_t rows, std::size_t columns, std::uint32_t seed) {
  HostMatrix matrix(rows, columns);
  // With seed 0 the state starts at 1.
  std::uint32_t state = seed * 2654435761u + 1;
  for (float& value : matrix.values) {
    state = state * 1664525u + 1013904223u;
    // state >> 8 keeps the top 24 bits, a value in [0, 2^24); dividing by 2^23 and subtracting 1
    // gives a value in [−1, 1).
    value = static_cast<float>(state >> 8) / static_cast<float>(1u << 23) - 1.0f;
  }
  return matrix;
}

}  // namespace yoru::model
