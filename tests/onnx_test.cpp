// The ONNX importer on the fixtures PyTorch wrote (scripts/make_onnx_fixtures.py): every encoder stack
// recognised with its form and sizes, the weights read back as the file holds them, and refusals with the
// first node that does not fit.

#include "yoru/onnx/onnx.hpp"

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

namespace yoru::onnx {
namespace {

// Fixture directories sit in the source tree, each holding `model.onnx` and a `test_data_set_0`
// with `input_0.pb` and `output_0.pb`, as the tests below read them.
const std::filesystem::path fixtures = std::filesystem::path(YORU_SOURCE_DIR) / "tests" / "onnx";

// Reads the whole file as bytes; a file that cannot be opened gives an empty vector, which the
// readers then refuse as unparseable.
std::vector<std::uint8_t> bytes_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One fixture's expected recognition: sequence length, hidden width, head count, feed-forward
// width, layer count, norm placement, GELU form and norm epsilon.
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
  // Every layer's four attention projections are hidden x hidden, and the two feed-forward
  // matrices are hidden x feed_forward and feed_forward x hidden; for pre_tanh_1 that is 128 * 128
  // = 16384 values per projection, and 128 * 256 = 32768 for `w1` and for `w2`.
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
  // The stored input is batch 1 x sequence x hidden, and its tensor name must be the graph input
  // the importer reports, so a runner can bind it by name.
  const auto input = read_tensor(fixtures / c.name / "test_data_set_0" / "input_0.pb");
  ASSERT_TRUE(input.has_value()) << input.error().message;
  EXPECT_EQ(input->shape, (std::vector<std::int64_t>{1, std::int64_t(c.sequence), std::int64_t(c.hidden)}));
  EXPECT_EQ(input->name, model->input);
}

// Each instance is named after its fixture directory, so a failure reads as, for example,
// Fixtures/OnnxFixture.RecognisedWithItsFormAndSizes/post_erf_1.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, OnnxFixture,
    testing::Values(FixtureCase{"pre_tanh_1", 16, 128, 4, 256, 1, NormForm::pre, GeluForm::tanh, 1e-5f},
                    FixtureCase{"post_erf_1", 16, 128, 2, 128, 1, NormForm::post, GeluForm::erf, 1e-6f},
                    FixtureCase{"pre_erf_2", 16, 128, 4, 128, 2, NormForm::pre, GeluForm::erf, 1e-5f},
                    FixtureCase{"post_tanh_3", 12, 128, 8, 128, 3, NormForm::post, GeluForm::tanh, 1e-7f},
                    FixtureCase{"pre_erf_1_h256", 16, 256, 4, 128, 1, NormForm::pre, GeluForm::erf, 1e-5f}),
    [](const auto& info) { return std::string(info.param.name); });

using Matrix = std::vector<float>;

// An FP32 forward pass of the description, written from PyTorch's definition of the layer, to show every
// weight, bias and affine row sits where it multiplies.
Matrix affine(const Matrix& x, const Weight& w, const Weight& b, std::size_t rows, std::size_t inner) {
  // The output width comes from the bias length, and the weight is read as inner x columns in
  // row-major order (`w.values[k * columns + c]`), which is the "in x out" layout the importer
  // gives; sums run in double.
  const std::size_t columns = b.values.size();
  Matrix y(rows * columns);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < columns; ++c) {
      double sum = b.values[c];
      for (std::size_t k = 0; k < inner; ++k) sum += double(x[r * inner + k]) * w.values[k * columns + c];
      y[r * columns + c] = float(sum);
    }
  return y;
}

// Layer norm over each row of `h` values, where `h` is the scale's length: mean, then the variance
// divided by `h` (not `h - 1`), with epsilon added inside the square root as in PyTorch's
// LayerNorm.
Matrix norm(const Matrix& x, const Weight& scale, const Weight& bias, std::size_t rows, float epsilon) {
  const std::size_t h = scale.values.size();
  Matrix y(x.size());
  for (std::size_t r = 0; r < rows; ++r) {
    double mean = 0, variance = 0;
    for (std::size_t c = 0; c < h; ++c) mean += x[r * h + c];
    mean /= double(h);
    for (std::size_t c = 0; c < h; ++c) variance += (x[r * h + c] - mean) * (x[r * h + c] - mean);
    const double inverse = 1 / std::sqrt(variance / double(h) + epsilon);
    for (std::size_t c = 0; c < h; ++c)
      y[r * h + c] = float((x[r * h + c] - mean) * inverse * scale.values[c] + bias.values[c]);
  }
  return y;
}

// `size` is the per-head width, e.g. 128 / 4 = 32 columns for pre_tanh_1; head `head` owns columns
// [head * size, (head + 1) * size) of q, k and v.
Matrix attention(const EncoderDescription& d, const LayerDescription& layer, const Matrix& x) {
  const std::size_t s = d.sequence, h = d.hidden, size = h / d.heads;
  const Matrix q = affine(x, layer.wq, layer.bq, s, h), k = affine(x, layer.wk, layer.bk, s, h),
               v = affine(x, layer.wv, layer.bv, s, h);
  Matrix context(s * h);
  for (std::size_t head = 0; head < d.heads; ++head)
    for (std::size_t i = 0; i < s; ++i) {
      std::vector<double> scores(s);
      for (std::size_t j = 0; j < s; ++j) {
        for (std::size_t c = head * size; c < (head + 1) * size; ++c)
          scores[j] += double(q[i * h + c]) * k[j * h + c];
        // Scores are divided by sqrt(head size), the scale the importer insists on (see the "an
        // unscaled score" refusal below).
        scores[j] /= std::sqrt(double(size));
      }
      // Subtracting the largest score before `exp` keeps the exponentials from overflowing and
      // leaves the softmax unchanged.
      const double top = *std::ranges::max_element(scores);
      double total = 0;
      for (double& score : scores) total += score = std::exp(score - top);
      for (std::size_t c = head * size; c < (head + 1) * size; ++c) {
        double sum = 0;
        // Row `i` of this head's context is the softmax-weighted sum of the value rows, normalised
        // by `total` here rather than in place.
        for (std::size_t j = 0; j < s; ++j) sum += scores[j] / total * v[j * h + c];
        context[i * h + c] = float(sum);
      }
    }
  // The heads' contexts sit side by side in `context`, so one output projection over all `h`
  // columns joins them.
  return affine(context, layer.wo, layer.bo, s, h);
}

// Up-projects to `feed_forward` columns (the width of `b1`), applies the exact erf GELU or its
// tanh approximation as the description says, then down-projects with `feed_forward` as the inner
// size.
Matrix feed_forward(const EncoderDescription& d, const LayerDescription& layer, const Matrix& x) {
  Matrix up = affine(x, layer.w1, layer.b1, d.sequence, d.hidden);
  for (float& value : up)
    value = d.gelu == GeluForm::erf
                ? float(0.5 * value * (1 + std::erf(value / std::sqrt(2.0))))
                : float(0.5 * value *
                        (1 + std::tanh(std::sqrt(2 / M_PI) * (value + 0.044715 * value * value * value))));
  return affine(up, layer.w2, layer.b2, d.sequence, d.feed_forward);
}

// Residual add, element by element; `a` is taken by value so the sum is built in its storage; both
// operands have the same size.
Matrix plus(Matrix a, const Matrix& b) {
  std::ranges::transform(a, b, a.begin(), std::plus<>{});
  return a;
}

// Pre-norm layers compute x + attention(norm1(x)) and then h + feed_forward(norm2(h)); post-norm
// layers normalise after each residual add instead. No norm follows the last layer.
Matrix forward(const EncoderDescription& d, Matrix x) {
  const std::size_t s = d.sequence;
  for (const LayerDescription& l : d.layers) {
    if (d.norm == NormForm::pre) {
      const Matrix h = plus(x, attention(d, l, norm(x, l.norm1_scale, l.norm1_bias, s, d.epsilon)));
      x = plus(h, feed_forward(d, l, norm(h, l.norm2_scale, l.norm2_bias, s, d.epsilon)));
    } else {
      const Matrix h = norm(plus(x, attention(d, l, x)), l.norm1_scale, l.norm1_bias, s, d.epsilon);
      x = norm(plus(h, feed_forward(d, l, h)), l.norm2_scale, l.norm2_bias, s, d.epsilon);
    }
  }
  return x;
}

TEST_P(OnnxFixture, DescriptionReproducesPyTorch) {
  const auto directory = fixtures / GetParam().name;
  const auto model = read_encoder(directory / "model.onnx");
  const auto input = read_tensor(directory / "test_data_set_0" / "input_0.pb");
  const auto expected = read_tensor(directory / "test_data_set_0" / "output_0.pb");
  ASSERT_TRUE(model && input && expected);
  const Matrix output = forward(*model, input->values);
  ASSERT_EQ(output.size(), expected->values.size());
  // The error is measured relative to the largest expected magnitude, so the 1e-5 bound does not
  // depend on how large the fixture's outputs are.
  float largest = 0, difference = 0;
  for (std::size_t i = 0; i < output.size(); ++i) {
    largest = std::max(largest, std::abs(expected->values[i]));
    difference = std::max(difference, std::abs(output[i] - expected->values[i]));
  }
  EXPECT_LT(difference / largest, 1e-5f);
}

// Values of post_erf_1's tensors as the file holds them: the in_proj (onnx::MatMul_110, hidden x 3 hidden)
// cut in thirds, the out_proj stored out x in for Gemm's transB, linear1 and linear2 stored in x out.
TEST(OnnxImport, WeightsReadBackExactly) {
  const auto model = read_encoder(fixtures / "post_erf_1" / "model.onnx");
  ASSERT_TRUE(model.has_value()) << model.error().message;
  // `at(0)` throws rather than reading past an empty layer list if recognition produced no layers.
  const LayerDescription& layer = model->layers.at(0);
  // post_erf_1's hidden and feed-forward widths; an index is row * width + column in the stored
  // layout.
  const std::size_t h = 128, f = 128;
  struct Probe {
    const Weight& weight;
    std::size_t index;
    float value;
  };
  // Each expected value is written as a hexadecimal float literal, giving exact bits, so
  // `EXPECT_EQ` checks the import copied the value without any conversion or rounding.
  for (const Probe& probe :
       {Probe{layer.wq, 0 * h + 1, -0x1.5ff08ap-4f}, Probe{layer.wk, 0 * h + 1, 0x1.0646b2p-4f},
        Probe{layer.wv, 0 * h + 1, -0x1.66ac3ep-6f}, Probe{layer.wq, 5 * h + 77, -0x1.78805p-9f},
        Probe{layer.wk, 5 * h + 77, 0x1.475fccp-7f}, Probe{layer.wv, 127 * h + 0, -0x1.f94d56p-5f},
        Probe{layer.wo, 3 * h + 9, 0x1.5406e4p-4f}, Probe{layer.w1, 2 * f + 100, 0x1.65c7e4p-6f},
        Probe{layer.w2, 100 * h + 2, 0x1.69f8f8p-4f}, Probe{layer.bk, 4, 0x1.25586ep-2f},
        Probe{layer.norm2_bias, 7, 0x1.64c66p-2f}})
    EXPECT_EQ(probe.weight.values.at(probe.index), probe.value)
        << probe.weight.tensor << "[" << probe.index << "]";
  // Each `Weight` remembers the initializer it came from, so the probes' failure messages and
  // these checks name the file's own tensors.
  EXPECT_EQ(layer.wq.tensor, "onnx::MatMul_110");
  EXPECT_EQ(layer.bv.tensor, "self_attn.in_proj_bias");
  EXPECT_EQ(layer.wo.tensor, "self_attn.out_proj.weight");
  EXPECT_EQ(layer.norm1_scale.tensor, "norm1.weight");
}

// Each refusal names the first node that does not fit, with its node name and operator type.
TEST(OnnxImport, RefusesWhatIsNotAnEncoderNamingTheNode) {
  const std::pair<const char*, const char*> cases[] = {
      {"relu", "node '/Relu' (Relu): Relu activation is not supported"},
      {"foreign", "node '/CumSum' (CumSum): CumSum is not an operation of an encoder layer"},
  };
  for (const auto& [name, message] : cases) {
    const auto model = read_encoder(fixtures / name / "model.onnx");
    ASSERT_FALSE(model.has_value()) << name;
    EXPECT_EQ(model.error().message, message);
  }
}

// Edits of a good model that make it something else, each refused at the node it touches.
TEST(OnnxImport, RefusesEditedGraphs) {
  // The good file is parsed afresh for every edit, so each edit is tested alone on an otherwise
  // unchanged graph.
  const auto original = bytes_of(fixtures / "pre_erf_2" / "model.onnx");
  struct Edit {
    const char* what;
    std::function<void(::onnx::GraphProto&)> apply;
    const char* message;
  };
  // Finds a node by name, then one of its attributes by name; neither lookup checks for the end,
  // so every name used in an edit must exist in the pre_erf_2 fixture.
  const auto attribute = [](::onnx::GraphProto& graph, std::string_view node,
                            std::string_view name) -> ::onnx::AttributeProto& {
    auto& found = *std::ranges::find(*graph.mutable_node(), node, &::onnx::NodeProto::name);
    return *std::ranges::find(*found.mutable_attribute(), name, &::onnx::AttributeProto::name);
  };
  const Edit edits[] = {
      {"an epsilon of its own",
       [&](auto& g) { attribute(g, "/layers.1/norm2/LayerNormalization", "epsilon").set_f(1e-3f); },
       "node '/layers.1/norm2/LayerNormalization' (LayerNormalization): a norm epsilon other than the first "
       "norm's is "
       "not supported"},
      {"a softmax over queries",
       [&](auto& g) { attribute(g, "/layers.0/self_attn/Softmax", "axis").set_i(1); },
       "node '/layers.0/self_attn/Softmax' (Softmax): only the attention scores take a softmax, over their "
       "keys"},
      {"an unscaled score",
       [&](auto& g) {
         // Replaces the four raw bytes of the constant that the scores are divided by; the refusal
         // names the `Div` that uses the constant, not the `Constant` node itself.
         attribute(g, "/layers.0/self_attn/Constant_10", "value")
             .mutable_t()
             ->set_raw_data(std::string("\0\0\x80\x3f", 4));
       },
       "node '/layers.0/self_attn/Div_1' (Div): a score scale other than 1 / sqrt(head size) is not "
       "supported"},
      {"a layer skipping the one before",
       [](auto& g) {
         // Rewires layer 1's first norm to read the graph input `input` instead of layer 0's
         // output; pre_erf_2 is pre-norm, so that norm is the first node of layer 1.
         std::ranges::find(*g.mutable_node(), "/layers.1/norm1/LayerNormalization", &::onnx::NodeProto::name)
             ->set_input(0, "input");
       },
       "node '/layers.1/norm1/LayerNormalization' (LayerNormalization): a layer must start from the previous "
       "layer's output"},
      {"keys not transposed",
       [&](auto& g) {
         // Rewrites entries 1 and 2 of the key transpose's permutation; the transpose itself is
         // accepted, and the refusal comes at the `MatMul` that multiplies queries with the
         // result.
         auto& perm = attribute(g, "/layers.0/self_attn/Transpose_3", "perm");
         perm.set_ints(1, 0);
         perm.set_ints(2, 2);
       },
       "node '/layers.0/self_attn/MatMul_1' (MatMul): a product at this point of attention is not supported"},
  };
  for (const Edit& edit : edits) {
    ::onnx::ModelProto model;
    // Protobuf takes the length as `int`; the fixture is small enough for the cast.
    ASSERT_TRUE(model.ParseFromArray(original.data(), int(original.size())));
    edit.apply(*model.mutable_graph());
    std::string bytes = model.SerializeAsString();
    // The span overload reads a model already in memory, so the edited bytes need no temporary
    // file.
    const auto read =
        read_encoder(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_FALSE(read.has_value()) << edit.what;
    EXPECT_EQ(read.error().message, edit.message) << edit.what;
  }
}

TEST(OnnxImport, RefusesDamagedAndTruncatedFiles) {
  const auto original = bytes_of(fixtures / "post_tanh_3" / "model.onnx");
  for (const std::size_t length :
       {std::size_t{0}, std::size_t{7}, original.size() / 3, original.size() - 1}) {
    const auto read = read_encoder(std::span(original).first(length));
    ASSERT_FALSE(read.has_value()) << length;
    EXPECT_FALSE(read.error().message.empty());
  }
  // Every 997th byte inverted: whatever parses must be refused by the checker or the recogniser, or read.
  auto damaged = original;
  // The bytes at 0, 997, 1994 and so on are inverted; the damaged file may still parse, so the
  // test only demands a message when the read fails.
  for (std::size_t i = 0; i < damaged.size(); i += 997) damaged[i] = std::uint8_t(~damaged[i]);
  const auto read = read_encoder(damaged);
  if (!read) {
    EXPECT_FALSE(read.error().message.empty());
  }
  // A graph whose node reads a tensor nobody defines is refused by the checker before the recogniser runs.
  ::onnx::ModelProto model;
  ASSERT_TRUE(model.ParseFromArray(original.data(), int(original.size())));
  // Node 3's first input is renamed to a tensor that no node, input or initializer produces.
  model.mutable_graph()->mutable_node(3)->set_input(0, "nowhere");
  const std::string bytes = model.SerializeAsString();
  const auto unchecked =
      read_encoder(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_FALSE(unchecked.has_value());
  EXPECT_TRUE(unchecked.error().message.starts_with("the ONNX checker refuses the model"))
      << unchecked.error().message;
  // A missing path is reported as "cannot open" followed by the path.
  EXPECT_EQ(read_encoder(fixtures / "missing.onnx").error().message,
            "cannot open " + (fixtures / "missing.onnx").string());
}

TEST(OnnxTensor, RoundTripsThroughAFile) {
  // The values include a negative zero and a very small magnitude, so the round trip must keep
  // every float's bits, not just its approximate value.
  const Tensor tensor{.name = "input", .shape = {1, 2, 3}, .values = {0.5f, -1, 2, 3.25f, -0.0f, 1e-20f}};
  // The file goes to gtest's temporary directory and is removed after the comparison.
  const auto file = std::filesystem::path(testing::TempDir()) / "onnx_tensor_round_trip.pb";
  ASSERT_TRUE(write_tensor(tensor, file).has_value());
  const auto read = read_tensor(file);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, tensor);
  std::filesystem::remove(file);
}

TEST(OnnxTensor, RefusesWhatIsNotAFloatTensorOfItsShape) {
  // `write_tensor` refuses three values for a 2 x 2 shape, a negative dimension and an element
  // type other than float.
  EXPECT_FALSE(write_tensor(Tensor{.name = "x", .shape = {2, 2}, .values = {1, 2, 3}}).has_value());
  EXPECT_FALSE(write_tensor(Tensor{.name = "x", .shape = {-1}, .values = {}}).has_value());
  EXPECT_FALSE(
      write_tensor(Tensor{.name = "x", .shape = {1}, .type = ElementType::other, .values = {1}}).has_value());
  ::onnx::TensorProto proto;
  proto.set_data_type(::onnx::TensorProto::FLOAT);
  proto.add_dims(4);
  proto.add_float_data(1);
  const std::string short_data = proto.SerializeAsString();
  const auto read =
      read_tensor(std::span(reinterpret_cast<const std::uint8_t*>(short_data.data()), short_data.size()));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, "tensor '' holds 1 values for its shape");
  // The same proto marked INT64 is read, not refused: the tensor comes back typed
  // `ElementType::other` with its shape, so only writing insists on floats.
  proto.set_data_type(::onnx::TensorProto::INT64);
  const std::string integers = proto.SerializeAsString();
  const auto other =
      read_tensor(std::span(reinterpret_cast<const std::uint8_t*>(integers.data()), integers.size()));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->type, ElementType::other);
  EXPECT_EQ(other->shape, std::vector<std::int64_t>{4});
  // Three 0xff bytes do not parse as a tensor.
  const std::uint8_t garbage[] = {0xff, 0xff, 0xff};
  EXPECT_FALSE(read_tensor(garbage).has_value());
}

}  // namespace
}  // namespace yoru::onnx
