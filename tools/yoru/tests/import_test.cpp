// The weights of an ONNX file land where the package binds them: read back from the board after a run,
// each is the file's value rounded to FP16.

#include <gtest/gtest.h>

#include <filesystem>
#include <yoru/model/formats.hpp>
#include <yoru/runner.hpp>

#include "compilation.hpp"
#include "importing.hpp"
#include "packaging.hpp"

namespace {

using namespace yoru;

// A round trip through FP16 yields the value the board holds for a weight written in half
// precision.
std::vector<float> rounded_to_f16(std::vector<float> values) {
  for (float& value : values) value = model::float_from_f16(model::f16_from_float(value));
  return values;
}

// Scale values come first, then bias values, the order the affine operands are compared in.
std::vector<float> joined(const onnx::Weight& first, const onnx::Weight& second) {
  std::vector<float> rows = first.values;
  rows.insert(rows.end(), second.values.begin(), second.values.end());
  return rows;
}

TEST(Import, WeightsLandWhereThePackageBindsThem) {
  const auto model =
      onnx::read_encoder(std::filesystem::path(YORU_ONNX_FIXTURES) / "pre_tanh_1" / "model.onnx");
  ASSERT_TRUE(model) << model.error().message;
  const auto request = tool::encoder_request(*model, 64);
  ASSERT_TRUE(request) << request.error().message;
  // Compiled with packaging requested, so package_of can build the package that is run.
  const auto compilation = tool::compile_encoder(*request, {.package = true}, {});
  ASSERT_TRUE(compilation) << compilation.error().message;
  const auto package = tool::package_of(*compilation);
  ASSERT_TRUE(package) << package.error().to_string();
  // Only the input is supplied to the run; every weight comes from the package itself.
  model::HostMatrix input(model->sequence, model->hidden);
  const auto ran = runner::run_package(*package, {{"input", input}}, {});
  ASSERT_TRUE(ran) << ran.error().message;

  // Only the first layer's weights are checked against the board.
  const onnx::LayerDescription& layer = model->layers.at(0);
  const std::pair<const char*, std::vector<float>> bound[] = {
      {"wq", layer.wq.values},
      {"wk", layer.wk.values},
      {"wv", layer.wv.values},
      {"wo", layer.wo.values},
      {"w1", layer.w1.values},
      {"w2", layer.w2.values},
      {"bq", layer.bq.values},
      {"bk", layer.bk.values},
      {"bv", layer.bv.values},
      {"bo", layer.bo.values},
      {"b1", layer.b1.values},
      {"b2", layer.b2.values},
      {"norm1_affine", joined(layer.norm1_scale, layer.norm1_bias)},
      {"norm2_affine", joined(layer.norm2_scale, layer.norm2_bias)}};
  // Each bound name must appear among the operands read back, and its values must equal the file's
  // values after FP16 rounding, element by element.
  for (const auto& [name, values] : bound) {
    const auto operand = ran->operands.find(name);
    ASSERT_NE(operand, ran->operands.end()) << name;
    EXPECT_EQ(operand->second.values, rounded_to_f16(values)) << name;
  }
}

// BERT's 1e-12 is below the layer-norm kernel's resolution, and 1e-3 past its range: both refused, not
// rounded to another epsilon.
TEST(Import, RefusesAnEpsilonTheKernelCannotHold) {
  // Not const: the test overwrites the model's epsilon before each request.
  auto model = onnx::read_encoder(std::filesystem::path(YORU_ONNX_FIXTURES) / "pre_tanh_1" / "model.onnx");
  ASSERT_TRUE(model) << model.error().message;
  // Each epsilon must make the request fail, and its message must say the value lies outside the
  // kernel's range.
  for (const float epsilon : {1e-12f, 1e-3f}) {
    model->epsilon = epsilon;
    const auto request = tool::encoder_request(*model, 64);
    ASSERT_FALSE(request) << epsilon;
    EXPECT_TRUE(request.error().message.contains("outside what the layer-norm kernel holds")) << epsilon;
  }
}

}  // namespace
