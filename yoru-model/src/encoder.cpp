/*
 * Loads encoder layer weights into a simulated board's SRAM and runs the compiled schedule over an
 * input. write_encoder_parameters first checks every weight vector against the layer's hidden and
 * feed-forward sizes. It then writes six projections, each a weight matrix followed by a bias row,
 * and two layer-norm scale and shift pairs at the compiler's placements. run_layers builds a fresh
 * SRAM, writes every layer's parameters and then the input row shards, runs the schedule, and
 * reads the output shards back in the input's shape. run_encoder_layer and run_encoder_stack
 * differ only in where their placements and weights come from.
 */
#include "yoru/model/encoder.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace yoru::model {
namespace {

// Every projection weight and bias goes to SRAM as f16 values in row order.
constexpr BlockFormat F16_ROWS{ElementType::F16, BlockOrder::Rows};

// Sizes checked by `sizes_match` first.
HostMatrix matrix_of(const std::vector<float>& values, std::size_t rows, std::size_t columns) {
  HostMatrix matrix(rows, columns);
  std::ranges::copy(values, matrix.values.begin());
  return matrix;
}

// A row of `columns` values, `fill` where `values` is empty.
HostMatrix row_of(const std::vector<float>& values, std::size_t columns, float fill) {
  // An empty vector stands for a default row: callers pass 0 for biases and shifts and 1 for
  // scales.
  HostMatrix row(1, columns);
  if (values.empty())
    std::ranges::fill(row.values, fill);
  else
    std::ranges::copy(values, row.values.begin());
  return row;
}

// Every matrix holds exactly its shape's values, and every bias and affine row is empty or one full row:
// a value too many or too few would otherwise be cut off or padded unnoticed.
bool sizes_match(const compiler::EncoderWeights& w, std::size_t hidden, std::size_t feed_forward) {
  // An empty vector passes here because row_of later fills it with the default.
  const auto row = [](const std::vector<float>& values, std::size_t columns) {
    return values.empty() || values.size() == columns;
  };
  const std::size_t square = hidden * hidden;
  // feed_forward > 0 rejects a w1 shorter than hidden, since the integer division in
  // write_encoder_parameters then gives 0.
  return feed_forward > 0 && w.wq.size() == square && w.wk.size() == square && w.wv.size() == square &&
         w.wo.size() == square && w.w1.size() == hidden * feed_forward &&
         w.w2.size() == feed_forward * hidden && row(w.bq, hidden) && row(w.bk, hidden) &&
         row(w.bv, hidden) && row(w.bo, hidden) && row(w.b1, feed_forward) && row(w.b2, hidden) &&
         row(w.norm1_scale, hidden) && row(w.norm1_shift, hidden) && row(w.norm2_scale, hidden) &&
         row(w.norm2_shift, hidden);
}

// Writes the weight blocks first, then a bias row as wide as the matrix's columns: hidden for the
// attention projections and the down projection, feed_forward for the up projection. A failed
// weight write returns before the bias is written.
Result<void> write_projection(BoardSram& sram, const compiler::layer::ProjectionPlacement& projection,
                              const HostMatrix& weights, const std::vector<float>& bias) {
  if (auto written = write_blocks(sram, projection.weights, weights, F16_ROWS); !written) return written;
  return write_blocks(sram, projection.bias, row_of(bias, weights.columns, 0.0F), F16_ROWS);
}

// The scale row, then the shift row.
Result<void> write_affine(BoardSram& sram, std::span<const compiler::rowwise::RowShardPlacement> affine,
                          const std::vector<float>& scale, const std::vector<float>& shift,
                          std::size_t hidden) {
  // Builds a 2 × hidden matrix and writes it through the placement's row shards.
  HostMatrix rows(2, hidden);
  const HostMatrix scales = row_of(scale, hidden, 1.0F);
  const HostMatrix shifts = row_of(shift, hidden, 0.0F);
  std::ranges::copy(scales.values, rows.values.begin());
  // The shift row starts at value index hidden, so with hidden 4 it fills values 4..7.
  std::ranges::copy(shifts.values, rows.values.begin() + static_cast<std::ptrdiff_t>(hidden));
  return write_row_shards(sram, affine, rows);
}

}  // namespace

Result<void> write_encoder_parameters(BoardSram& sram,
                                      const compiler::layer::EncoderLayerParameters& placements,
                                      const compiler::EncoderWeights& weights, std::size_t hidden) {
  // A zero hidden size is rejected before the division below.
  if (hidden == 0) return std::unexpected(ModelError::program("encoder parameters need a hidden size"));
  // The feed-forward width is derived from w1. With hidden 4, a w1 of 32 values gives 8. A w1 of
  // 30 values gives 7, and the 4 × 7 = 28 check in sizes_match then fails.
  const std::size_t feed_forward = weights.w1.size() / hidden;
  if (!sizes_match(weights, hidden, feed_forward))
    return std::unexpected(ModelError::program("encoder weights do not match the layer's sizes"));
  // Each entry owns its converted matrix but refers to the placement and the bias. Writes follow
  // this order and stop at the first failure, so projections written before it stay in SRAM.
  const struct {
    const compiler::layer::ProjectionPlacement& placement;
    HostMatrix matrix;
    const std::vector<float>& bias;
  } projections[] = {{placements.query, matrix_of(weights.wq, hidden, hidden), weights.bq},
                     {placements.key, matrix_of(weights.wk, hidden, hidden), weights.bk},
                     {placements.value, matrix_of(weights.wv, hidden, hidden), weights.bv},
                     {placements.attention_output, matrix_of(weights.wo, hidden, hidden), weights.bo},
                     {placements.feed_forward_up, matrix_of(weights.w1, hidden, feed_forward), weights.b1},
                     {placements.feed_forward_down, matrix_of(weights.w2, feed_forward, hidden), weights.b2}};
  for (const auto& projection : projections)
    if (auto written = write_projection(sram, projection.placement, projection.matrix, projection.bias);
        !written)
      return written;
  // The norm1 affine rows are written after all projections, and the norm2 rows last.
  if (auto written =
          write_affine(sram, placements.norm1_affine, weights.norm1_scale, weights.norm1_shift, hidden);
      !written)
    return written;
  return write_affine(sram, placements.norm2_affine, weights.norm2_scale, weights.norm2_shift, hidden);
}

namespace {

Result<EncoderLayerRun> run_layers(const compiler::Schedule& schedule,
                                   std::span<const compiler::rowwise::RowShardPlacement> input_shards,
                                   std::span<const compiler::layer::EncoderLayerParameters> placements,
                                   std::span<const compiler::rowwise::RowShardPlacement> output_shards,
                                   std::span<const compiler::LoweredTileProgram> programs,
                                   const HostMatrix& input, std::span<const compiler::EncoderWeights> layers,
                                   const exchange::Topology& topology) {
  // There must be exactly one set of weights per planned layer; a mismatch reports both counts.
  if (layers.size() != placements.size())
    return std::unexpected(ModelError::program("the stack has " + std::to_string(placements.size()) +
                                               " layers but " + std::to_string(layers.size()) +
                                               " sets of weights"));
  // The hidden width comes from the input's columns. Every layer's weights are checked against it,
  // and the output is read back with this width.
  const std::size_t hidden = input.columns;
  // The SRAM is sized by the schedule's tile count. All parameters and the input must be written
  // before run, which reads them from SRAM.
  BoardSram sram(schedule.tile_count);
  for (std::size_t layer = 0; layer < layers.size(); ++layer)
    if (auto written = write_encoder_parameters(sram, placements[layer], layers[layer], hidden); !written)
      return std::unexpected(written.error());
  if (auto written = write_row_shards(sram, input_shards, input); !written)
    return std::unexpected(written.error());

  auto report = run(sram, topology, schedule, programs);
  if (!report) return std::unexpected(report.error());
  // The output is read as input.rows × hidden through the plan's output shards.
  auto output = read_row_shards(sram, output_shards, input.rows, hidden);
  if (!output) return std::unexpected(output.error());
  return EncoderLayerRun{std::move(*output), std::move(*report)};
}

}  // namespace

Result<EncoderLayerRun> run_encoder_layer(const compiler::layer::EncoderLayerPlan& plan,
                                          std::span<const compiler::LoweredTileProgram> programs,
                                          const HostMatrix& input, const compiler::EncoderWeights& weights,
                                          const exchange::Topology& topology) {
  // The one-element spans point at this local and at the caller's weights, which stay valid only
  // for the call below.
  const compiler::layer::EncoderLayerParameters parameters = compiler::layer::parameters_of(plan);
  return run_layers(plan.schedule, plan.input, std::span(&parameters, 1), plan.output, programs, input,
                    std::span(&weights, 1), topology);
}

Result<EncoderLayerRun> run_encoder_stack(const compiler::layer::EncoderStackPlan& plan,
                                          std::span<const compiler::LoweredTileProgram> programs,
                                          const HostMatrix& input,
                                          std::span<const compiler::EncoderWeights> layers,
                                          const exchange::Topology& topology) {
  // The stack plan gives one parameter placement per layer; run_layers checks this count against
  // the weights.
  return run_layers(plan.schedule, plan.input, plan.layers, plan.output, programs, input, layers, topology);
}

}  // namespace yoru::model
