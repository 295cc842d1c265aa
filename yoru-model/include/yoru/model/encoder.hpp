#pragma once

// Running a composed encoder layer on the model with the reference's weights.

#include <span>

#include "yoru/compiler/encoder.hpp"
#include "yoru/compiler/layer/layer.hpp"
#include "yoru/compiler/lowering.hpp"
#include "yoru/exchange/topology.hpp"
#include "yoru/model/error.hpp"
#include "yoru/model/formats.hpp"
#include "yoru/model/run.hpp"

namespace yoru::model {

/// What an encoder layer run on the model gave.
struct EncoderLayerRun {
  HostMatrix output;
  RunReport report;
};

/// Writes `input` (sequence × hidden) into the plan's input shards and, on a fresh board, the weights into
/// their blocks in FP16, zero biases and identity affine rows (scale 1, shift 0), so that the layer computes
/// what `encoder_reference` does; runs `programs` (lowered from the plan's schedule for `topology`) and
/// reads the output back. Fails when a matrix does not fit its placements or on any fault of the run.
Result<EncoderLayerRun> run_encoder_layer(const compiler::layer::EncoderLayerPlan& plan,
                                          std::span<const compiler::LoweredTileProgram> programs,
                                          const HostMatrix& input, const compiler::EncoderWeights& weights,
                                          const exchange::Topology& topology);

}  // namespace yoru::model
