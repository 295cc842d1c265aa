/*
 * Turns an encoder read from an ONNX file into a planner request carrying each layer's weights,
 * prints its layers, runs a built package on a user's tensor and scores the output against an
 * expected tensor. encoder_request checks the epsilon first, then copies the model's sizes and
 * forms into the config and appends one weight set per layer. run_on_tensor finds the package's
 * single input and output bindings and checks the tensor against the input's shape with a batch of
 * 1 in front. It then runs the package through the runner and gives back the output with that
 * batch dimension restored.
 */
#include "importing.hpp"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <ranges>
#include <sstream>
#include <utility>
#include <yoru/compiler/rowwise/layer_norm.hpp>
#include <yoru/model/gemm.hpp>
#include <yoru/runner.hpp>

namespace yoru::tool {

namespace {

// Returns a copy of the values, so the request owns its weights apart from the parsed model.
std::vector<float> values_of(const onnx::Weight& weight) {
  return weight.values;
}

// The file's norm biases become the compiler's shifts; every other field maps across by the same
// name.
compiler::EncoderWeights layer_weights(const onnx::LayerDescription& layer) {
  compiler::EncoderWeights weights;
  weights.wq = values_of(layer.wq);
  weights.wk = values_of(layer.wk);
  weights.wv = values_of(layer.wv);
  weights.wo = values_of(layer.wo);
  weights.w1 = values_of(layer.w1);
  weights.w2 = values_of(layer.w2);
  weights.bq = values_of(layer.bq);
  weights.bk = values_of(layer.bk);
  weights.bv = values_of(layer.bv);
  weights.bo = values_of(layer.bo);
  weights.b1 = values_of(layer.b1);
  weights.b2 = values_of(layer.b2);
  weights.norm1_scale = values_of(layer.norm1_scale);
  weights.norm1_shift = values_of(layer.norm1_bias);
  weights.norm2_scale = values_of(layer.norm2_scale);
  weights.norm2_shift = values_of(layer.norm2_bias);
  return weights;
}

// The shape a model file declares for a binding of an encoder package: a batch of 1, then rows and columns.
std::vector<std::int64_t> declared_shape(const package::Binding& binding) {
  // A binding of shape {16, 128} gives {1, 16, 128}.
  std::vector<std::int64_t> shape{1};
  for (const auto dimension : binding.shape) shape.push_back(dimension);
  return shape;
}

}  // namespace

// The separator is added only once the text holds more than "[", so {1, 16, 128} gives "[1, 16,
// 128]" and an empty shape gives "[]".
std::string shape_text(std::span<const std::int64_t> shape) {
  std::string text = "[";
  for (const std::int64_t dimension : shape)
    text += (text.size() > 1 ? ", " : "") + std::to_string(dimension);
  return text + "]";
}

Outcome<EncoderRequest> encoder_request(const onnx::EncoderDescription& model, std::uint16_t tiles) {
  // The layer-norm kernel takes its epsilon as a whole number of 2^-30, below 2^20 of them.
  if (!compiler::rowwise::epsilon_fits_kernel(model.epsilon)) {
    std::ostringstream text;
    text << "the layer norms' epsilon " << model.epsilon
         << " is outside what the layer-norm kernel holds (multiples of 2^-30, about 9.3e-10, below 2^-10)";
    return std::unexpected(Failure{text.str(), "export the model with a layer_norm_eps from 1e-9 to 9e-4"});
  }
  // The sizes and forms are shared by every layer; planners is set because the per-layer weights
  // below are only consumed when composing from the planners.
  EncoderRequest request{.config = {.sequence = model.sequence,
                                    .hidden = model.hidden,
                                    .heads = model.heads,
                                    .feed_forward = model.feed_forward,
                                    .norm = model.norm == onnx::NormForm::pre ? compiler::NormPlacement::Pre
                                                                              : compiler::NormPlacement::Post,
                                    .gelu = model.gelu == onnx::GeluForm::erf ? compiler::GeluForm::Erf
                                                                              : compiler::GeluForm::Tanh,
                                    .epsilon = model.epsilon},
                         .tiles = tiles,
                         .planners = true,
                         .layers = model.layers.size(),
                         .weights = {}};
  // One weight set per layer, in the file's order, so weights[i] belongs to layer i.
  std::ranges::transform(model.layers, std::back_inserter(request.weights), layer_weights);
  return request;
}

void print_layers(std::ostream& out, const onnx::EncoderDescription& model) {
  out << "model " << model.input << " -> " << model.output << ": " << model.layers.size()
      << (model.layers.size() == 1 ? " encoder layer" : " encoder layers") << "\n";
  // Layers are numbered from 1, and the label is padded to 13 characters so the rest of each line
  // aligns; each line repeats the model-wide sizes.
  for (std::size_t index = 0; index < model.layers.size(); ++index)
    out << "  " << std::left << std::setw(13) << "layer " + std::to_string(index + 1) << std::right
        << onnx::to_string(model.norm) << ", " << onnx::to_string(model.gelu) << ", sequence "
        << model.sequence << ", hidden " << model.hidden << ", heads " << model.heads << ", feed-forward "
        << model.feed_forward << ", epsilon " << model.epsilon << "\n";
}

Outcome<onnx::Tensor> run_on_tensor(const package::Package& package, const onnx::Tensor& input) {
  // Builds a predicate matching bindings of one role, reused for both the find and the count.
  const auto is = [](package::BindingRole role) {
    return [role](const package::Binding& binding) { return binding.role == role; };
  };
  const auto& bindings = package.bindings;
  const auto in = std::ranges::find_if(bindings, is(package::BindingRole::Input));
  const auto out = std::ranges::find_if(bindings, is(package::BindingRole::Output));
  // Both counts are checked before in or out is dereferenced, so a missing binding (find_if at
  // end) never reaches in->shape or out->shape.
  if (std::ranges::count_if(bindings, is(package::BindingRole::Input)) != 1 ||
      std::ranges::count_if(bindings, is(package::BindingRole::Output)) != 1 || in->shape.size() != 2 ||
      out->shape.size() != 2)
    return std::unexpected(
        Failure{"the package takes no single input matrix and gives no single output "
                "matrix, so it runs on no tensor file",
                "run it without --input"});
  const std::vector<std::int64_t> declared = declared_shape(*in);
  // The comparison includes the leading batch of 1, so a [16, 128] tensor is refused where the
  // model takes [1, 16, 128].
  if (input.type != onnx::ElementType::float32 || input.shape != declared)
    return std::unexpected(
        Failure{"the input tensor " + input.name + " is " +
                    (input.type == onnx::ElementType::float32 ? "" : "not of FP32 elements, ") +
                    shape_text(input.shape) + ", but the model takes FP32 " + shape_text(declared),
                ""});
  // The binding's rows and columns equal the tensor's last two dimensions after the check above,
  // so the flat values fit the matrix as they are.
  model::HostMatrix matrix(in->shape[0], in->shape[1]);
  matrix.values = input.values;
  auto ran = runner::run_package(package, {{in->name, std::move(matrix)}}, {});
  // The runner's message is passed on with no hint.
  if (!ran) return std::unexpected(Failure{ran.error().message, ""});
  onnx::Tensor result{.name = out->name, .shape = declared_shape(*out)};
  result.values = std::move(ran->outputs.at(out->name).values);
  return result;
}

Outcome<double> relative_error(const onnx::Tensor& result, const onnx::Tensor& expected) {
  // The element count is checked as well as the shape, since the flat comparison below walks the
  // values.
  if (result.shape != expected.shape || result.values.size() != expected.values.size())
    return std::unexpected(Failure{"the output is " + shape_text(result.shape) + " but the expected tensor " +
                                       expected.name + " is " + shape_text(expected.shape),
                                   ""});
  // Both tensors are flattened to one row, so the error is taken over all elements whatever their
  // shape.
  const auto matrix = [](const onnx::Tensor& tensor) {
    model::HostMatrix held(1, tensor.values.size());
    held.values = tensor.values;
    return held;
  };
  return model::relative_error(matrix(result), matrix(expected));
}

}  // namespace yoru::tool
