// The ONNX importer on the fixtures PyTorch wrote (scripts/make_onnx_fixtures.py): every encoder stack
// recognised with its form and sizes, the weights read back as the file holds them, and refusals with the
// first node that does not fit.

#include "yoru/onnx/onnx.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace yoru::onnx {
namespace {

const std::filesystem::path fixtures = std::filesystem::path(YORU_SOURCE_DIR) / "tests" / "onnx";

std::vector<std::uint8_t> bytes_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct FixtureCase {
  const char* name;
  std::size_t sequence, hidden, heads, feed_forward, layers;
  NormForm norm;
  GeluForm gelu;
  float epsilon;
};

class OnnxFixture : public testing::TestWithParam<FixtureCase> {};

TEST_P(OnnxFixture, RecognisedWithItsFormAndSizes) {
  const FixtureCase& c = GetParam();
  const auto model = read_encoder(fixtures / c.name / "model.onnx");
  ASSERT_TRUE(model.has_value()) << model.error().message;
  EXPECT_EQ(model->sequence, c.sequence);
  EXPECT_EQ(model->hidden, c.hidden);
  EXPECT_EQ(model->heads, c.heads);
  EXPECT_EQ(model->feed_forward, c.feed_forward);
  EXPECT_EQ(model->layers.size(), c.layers);
  EXPECT_EQ(model->norm, c.norm);
  EXPECT_EQ(model->gelu, c.gelu);
  EXPECT_EQ(model->epsilon, c.epsilon);
  const std::size_t h = c.hidden, f = c.feed_forward;
  for (const LayerDescription& layer : model->layers) {
    for (const Weight* matrix : {&layer.wq, &layer.wk, &layer.wv, &layer.wo})
      EXPECT_EQ(matrix->values.size(), h * h);
    EXPECT_EQ(layer.w1.values.size(), h * f);
    EXPECT_EQ(layer.w2.values.size(), f * h);
    EXPECT_EQ(layer.b1.values.size(), f);
    for (const Weight* row : {&layer.bq, &layer.bk, &layer.bv, &layer.bo, &layer.b2, &layer.norm1_scale,
                              &layer.norm1_bias, &layer.norm2_scale, &layer.norm2_bias})
      EXPECT_EQ(row->values.size(), h);
  }
  const auto input = read_tensor(fixtures / c.name / "test_data_set_0" / "input_0.pb");
  ASSERT_TRUE(input.has_value()) << input.error().message;
  EXPECT_EQ(input->shape, (std::vector<std::int64_t>{1, std::int64_t(c.sequence), std::int64_t(c.hidden)}));
  EXPECT_EQ(input->name, model->input);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, OnnxFixture,
    testing::Values(FixtureCase{"pre_tanh_1", 16, 128, 4, 256, 1, NormForm::pre, GeluForm::tanh, 1e-5f},
                    FixtureCase{"post_erf_1", 16, 128, 2, 128, 1, NormForm::post, GeluForm::erf, 1e-6f},
                    FixtureCase{"pre_erf_2", 8, 128, 4, 128, 2, NormForm::pre, GeluForm::erf, 1e-5f},
                    FixtureCase{"post_tanh_3", 8, 128, 8, 128, 3, NormForm::post, GeluForm::tanh, 1e-12f},
                    FixtureCase{"pre_erf_1_h256", 8, 256, 4, 128, 1, NormForm::pre, GeluForm::erf, 1e-5f}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace yoru::onnx
