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
/// their blocks in FP16 with their biases and affine rows (zeros, ones and zeros where `weights` leaves
/// them empty), so that the layer computes what `encoder_reference` does; runs `programs` (lowered from
/// the plan's schedule for `topology`) and reads the output back. Fails when a matrix or row does not fit
/// its placements or on any fault of the run.
Result<EncoderLayerRun> run_encoder_layer(const compiler::layer::EncoderLayerPlan& plan,
                                          std::span<const compiler::LoweredTileProgram> programs,
                                          const HostMatrix& input, const compiler::EncoderWeights& weights,
                                          const exchange::Topology& topology);

/// `run_encoder_layer` for a stack: layer l's parameters from `layers[l]`, which must hold one entry per
/// layer of the plan, so that the stack computes what `encoder_stack_reference` does.
Result<EncoderLayerRun> run_encoder_stack(const compiler::layer::EncoderStackPlan& plan,
                                          std::span<const compiler::LoweredTileProgram> programs,
                                          const HostMatrix& input,
                                          std::span<const compiler::EncoderWeights> layers,
                                          const exchange::Topology& topology);

/// Writes one layer's weights, biases and affine rows (`weights`, empty rows standing for zeros and ones)
/// into their placements. Fails when one does not match its placements.
Result<void> write_encoder_parameters(BoardSram& sram,
                                      const compiler::layer::EncoderLayerParameters& placements,
                                      const compiler::EncoderWeights& weights, std::size_t hidden);

}  // namespace yoru::model
