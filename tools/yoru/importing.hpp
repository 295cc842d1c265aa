#pragma once

// Encoder stacks read from ONNX files: the request that compiles one, and runs of its package on a user's
// own tensors.

#include <ostream>
#include <string>
#include <yoru/onnx/onnx.hpp>
#include <yoru/package/package.hpp>

#include "compilation.hpp"

namespace yoru::tool {

/// The planners' stack for the model on `tiles` tiles, with the file's weights, biases, affine rows and
/// epsilon; fails on an epsilon the layer-norm kernel cannot hold.
Outcome<EncoderRequest> encoder_request(const onnx::EncoderDescription& model, std::uint16_t tiles);

/// One line per layer found: its form and sizes.
void print_layers(std::ostream& out, const onnx::EncoderDescription& model);

/// Runs an encoder package on `input`, which must be FP32 in the shape the model file declared (a batch of
/// 1, then the input binding's rows and columns); its values are rounded to the binding's type on the way
/// in. The output comes back as FP32 in the declared shape, batch first.
Outcome<onnx::Tensor> run_on_tensor(const package::Package& package, const onnx::Tensor& input);

/// "[1, 16, 128]".
std::string shape_text(std::span<const std::int64_t> shape);

/// Largest absolute difference over the largest magnitude of `expected`; fails when the shapes differ.
Outcome<double> relative_error(const onnx::Tensor& result, const onnx::Tensor& expected);

}  // namespace yoru::tool
