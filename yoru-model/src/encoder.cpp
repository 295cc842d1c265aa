#include "yoru/model/encoder.hpp"

#include <algorithm>
#include <utility>

namespace yoru::model {
namespace {

constexpr BlockFormat F16_ROWS{ElementType::F16, BlockOrder::Rows};

HostMatrix matrix_of(const std::vector<float>& values, std::size_t rows, std::size_t columns) {
  HostMatrix matrix(rows, columns);
  std::copy_n(values.begin(), std::min(values.size(), matrix.values.size()), matrix.values.begin());
  return matrix;
}

// The projection's weights, and a zero bias row as wide as its output.
Result<void> write_projection(BoardSram& sram, const compiler::layer::ProjectionPlacement& projection,
                              const HostMatrix& weights) {
  if (auto written = write_blocks(sram, projection.weights, weights, F16_ROWS); !written) return written;
  return write_blocks(sram, projection.bias, HostMatrix(1, weights.columns), F16_ROWS);
}

// Scale row 1, shift row 0: the plain normalisation of the reference.
Result<void> write_identity_affine(BoardSram& sram,
                                   std::span<const compiler::rowwise::RowShardPlacement> affine,
                                   std::size_t hidden) {
  HostMatrix rows(2, hidden);
  std::fill_n(rows.values.begin(), hidden, 1.0F);
  return write_row_shards(sram, affine, rows);
}

}  // namespace

Result<EncoderLayerRun> run_encoder_layer(const compiler::layer::EncoderLayerPlan& plan,
                                          std::span<const compiler::LoweredTileProgram> programs,
                                          const HostMatrix& input, const compiler::EncoderWeights& weights,
                                          const exchange::Topology& topology) {
  const std::size_t hidden = input.columns;
  const std::size_t feed_forward = weights.w1.size() / std::max<std::size_t>(hidden, 1);
  BoardSram sram(plan.schedule.tile_count);
  const std::pair<const compiler::layer::ProjectionPlacement*, HostMatrix> projections[] = {
      {&plan.query, matrix_of(weights.wq, hidden, hidden)},
      {&plan.key, matrix_of(weights.wk, hidden, hidden)},
      {&plan.value, matrix_of(weights.wv, hidden, hidden)},
      {&plan.attention_output, matrix_of(weights.wo, hidden, hidden)},
      {&plan.feed_forward_up, matrix_of(weights.w1, hidden, feed_forward)},
      {&plan.feed_forward_down, matrix_of(weights.w2, feed_forward, hidden)}};
  for (const auto& [projection, matrix] : projections)
    if (auto written = write_projection(sram, *projection, matrix); !written)
      return std::unexpected(written.error());
  for (const auto* affine : {&plan.norm1_affine, &plan.norm2_affine})
    if (auto written = write_identity_affine(sram, *affine, hidden); !written)
      return std::unexpected(written.error());
  if (auto written = write_row_shards(sram, plan.input, input); !written)
    return std::unexpected(written.error());

  auto report = run(sram, topology, plan.schedule, programs);
  if (!report) return std::unexpected(report.error());
  auto output = read_row_shards(sram, plan.output, input.rows, hidden);
  if (!output) return std::unexpected(output.error());
  return EncoderLayerRun{std::move(*output), std::move(*report)};
}

}  // namespace yoru::model
