/*
 * Tests the encoder layer's reference maths, its seeded weights and its operation graph, all on
 * small fixed shapes. The reference is pinned by a sum, by bitwise digests and by hand-worked
 * helper results, and it must refuse inputs, dimensions or weights whose sizes disagree. The graph
 * builder is checked tensor by tensor and operation by operation, and compile is shown refusing a
 * graph the builder lets through.
 */
#include "yoru/compiler/encoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "yoru/compiler/compile.hpp"

namespace yoru::compiler {
namespace {

// Four rows of eight values make the 32-value input; the feed-forward width is 16, so b1 holds 16
// entries and w1 and w2 hold 8 × 16 = 128.
const EncoderConfig SMALL{4, 8, 2, 16};

std::vector<float> small_input() {
  std::vector<float> input(32);
  // Values run from (0 - 9) / 16 = -0.5625 up to (31 - 9) / 16 = 1.375, with i = 9 giving exactly
  // zero.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = (static_cast<float>(i) - 9.0f) / 16.0f;
  return input;
}

TEST(EncoderReference, WorkedExampleIsExactAndBitIdenticalAcrossCalls) {
  const EncoderWeights weights = EncoderWeights::deterministic(SMALL);
  const std::vector<float> input = small_input();
  const auto first = encoder_reference(SMALL, input, weights);
  const auto second = encoder_reference(SMALL, input, weights);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  ASSERT_EQ(first->size(), 32u);
  ASSERT_EQ(second->size(), 32u);
  // memcmp compares the bits, which is stricter than float equality: a sign of zero or a NaN
  // payload that differs would fail here.
  EXPECT_EQ(std::memcmp(first->data(), second->data(), first->size() * sizeof(float)), 0);

  float sum = 0.0f;
  for (const float value : *first) {
    EXPECT_TRUE(std::isfinite(value));
    sum += value;
  }
  // The sum pins the result, allowing only 1e-4 for how the 32 values are added up.
  EXPECT_NEAR(sum, 107.46423f, 1e-4f);
}

TEST(EncoderReference, RejectsMismatchedInputDimensionsAndWeights) {
  const EncoderWeights weights = EncoderWeights::deterministic(SMALL);
  EncoderWeights short_w2 = weights;
  short_w2.w2.pop_back();
  struct Case {
    EncoderConfig config;
    std::size_t input_length;
    EncoderWeights weights;
    std::string message;
  };
  // Cases are ordered so that each reaches one check: the input size comes first, and {4, 8, 2,
  // 32} fails on weights because deterministic(SMALL) gives b1 only 16 entries where 32 are
  // needed.
  const Case cases[] = {
      {SMALL, 31, weights, "invalid graph: encoder input size mismatch"},
      {SMALL, 33, weights, "invalid graph: encoder input size mismatch"},
      // Sizes whose product wraps around must not pass for a short input.
      {{std::size_t{1} << 63, 2, 1, 1}, 0, weights, "invalid graph: encoder input size mismatch"},
      {{4, 8, 0, 16}, 32, weights, "invalid graph: invalid encoder dimensions"},
      {{4, 8, 3, 16}, 32, weights, "invalid graph: invalid encoder dimensions"},
      {SMALL, 32, short_w2, "invalid graph: encoder weights size mismatch"},
      {{4, 8, 2, 32}, 32, weights, "invalid graph: encoder weights size mismatch"},
  };
  for (const Case& c : cases) {
    const std::vector<float> input(c.input_length, 0.5f);
    const auto result = encoder_reference(c.config, input, c.weights);
    ASSERT_FALSE(result.has_value()) << c.config;
    EXPECT_EQ(result.error().to_string(), c.message) << c.config;
  }
}

// The forms by hand on one row of four: the layer's pieces from the reference's own helpers.
TEST(EncoderReference, FormsBiasesAndAffineRowsTakeTheirPlaces) {
  const EncoderWeights plain = EncoderWeights::deterministic(SMALL);
  const EncoderWeights real = EncoderWeights::deterministic_layer(SMALL, 0);
  // Rows that a layer norm does not make alike, so that every query weighs the keys differently.
  std::vector<float> input(32);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(0.37f * static_cast<float>(i * i));
  // On failure the lambda returns an empty vector, so the comparisons below still run after the
  // EXPECT reports the error.
  const auto output = [&](NormPlacement norm, GeluForm gelu, const EncoderWeights& weights) {
    EncoderConfig config = SMALL;
    config.norm = norm;
    config.gelu = gelu;
    const auto result = encoder_reference(config, input, weights);
    EXPECT_TRUE(result.has_value()) << result.error();
    return result.value_or(std::vector<float>{});
  };
  // Explicit zero biases and identity rows change nothing.
  EncoderWeights identity = plain;
  identity.bq = identity.bk = identity.bv = identity.bo = identity.b2 = std::vector<float>(8, 0.0f);
  identity.b1 = std::vector<float>(16, 0.0f);
  identity.norm1_scale = identity.norm2_scale = std::vector<float>(8, 1.0f);
  identity.norm1_shift = identity.norm2_shift = std::vector<float>(8, 0.0f);
  const std::vector<float> pre = output(NormPlacement::Pre, GeluForm::Tanh, plain);
  // Plain weights give the same output as explicit zero biases and unit scales, so plain's biases
  // and affine rows act as zeros and ones.
  EXPECT_EQ(output(NormPlacement::Pre, GeluForm::Tanh, identity), pre);
  // Every form and every parameter row moves the output.
  const std::vector<float> variants[] = {output(NormPlacement::Post, GeluForm::Tanh, plain),
                                         output(NormPlacement::Pre, GeluForm::Erf, plain),
                                         output(NormPlacement::Pre, GeluForm::Tanh, real)};
  for (const auto& variant : variants) EXPECT_NE(variant, pre);
  // The key bias is left out: it adds q · bias to every score of a query alike, which softmax cancels.
  for (auto row : {&EncoderWeights::bq, &EncoderWeights::bv, &EncoderWeights::bo, &EncoderWeights::b1,
                   &EncoderWeights::b2, &EncoderWeights::norm1_scale, &EncoderWeights::norm1_shift,
                   &EncoderWeights::norm2_scale, &EncoderWeights::norm2_shift}) {
    EncoderWeights one = plain;
    // One row at a time is taken from the layer weights through the pointer to member, and it must
    // move the output under both norm placements.
    one.*row = real.*row;
    for (const NormPlacement norm : {NormPlacement::Pre, NormPlacement::Post})
      EXPECT_NE(output(norm, GeluForm::Tanh, one), output(norm, GeluForm::Tanh, plain));
  }
  // Post-norm rows are normalised: zero mean, unit variance before the affine rows.
  const std::vector<float> post = output(NormPlacement::Post, GeluForm::Erf, plain);
  for (std::size_t row = 0; row < 4; ++row) {
    float sum = 0.0f;
    // Row r holds post[r * 8] to post[r * 8 + 7]; only the mean is checked, within 1e-5 for
    // rounding.
    for (std::size_t c = 0; c < 8; ++c) sum += post[row * 8 + c];
    EXPECT_NEAR(sum, 0.0f, 1e-5f);
  }
}

TEST(EncoderReference, AStackAppliesItsLayersInTurn) {
  EncoderConfig config = SMALL;
  config.norm = NormPlacement::Post;
  config.gelu = GeluForm::Erf;
  const std::vector<EncoderWeights> layers{EncoderWeights::deterministic_layer(config, 0),
                                           EncoderWeights::deterministic_layer(config, 1)};
  EXPECT_NE(layers[0].wq, layers[1].wq);
  EXPECT_NE(layers[0].bq, layers[1].bq);
  const auto first = encoder_reference(config, small_input(), layers[0]);
  ASSERT_TRUE(first.has_value());
  // The first layer's output is fed straight into the second layer, which is the chaining the
  // stack must reproduce exactly.
  const auto second = encoder_reference(config, *first, layers[1]);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(encoder_stack_reference(config, small_input(), layers), *second);
  EXPECT_EQ(encoder_stack_reference(config, small_input(), {}).error().to_string(),
            "invalid graph: encoder stack has no layers");
  std::vector<EncoderWeights> short_bias = layers;
  // A short b1 in the second layer and a long norm2_scale in the first are both refused, so every
  // layer's sizes are checked and not only the first.
  short_bias[1].b1.pop_back();
  EXPECT_EQ(encoder_stack_reference(config, small_input(), short_bias).error().to_string(),
            "invalid graph: encoder weights size mismatch");
  std::vector<EncoderWeights> long_scale = layers;
  long_scale[0].norm2_scale.push_back(1.0f);
  EXPECT_EQ(encoder_stack_reference(config, small_input(), long_scale).error().to_string(),
            "invalid graph: encoder weights size mismatch");
}

TEST(EncoderWeights, StackLayersKeepBiasesAndAffineRowsAwayFromZeroAndOne) {
  const EncoderConfig config{4, 8, 2, 16};
  // Layers 0, 1 and 11 are sampled to show that the bounds hold beyond the first two layers.
  for (std::size_t layer : {0, 1, 11}) {
    const EncoderWeights weights = EncoderWeights::deterministic_layer(config, layer);
    for (const auto* row : {&weights.bq, &weights.bk, &weights.bv, &weights.bo, &weights.b2,
                            &weights.norm1_shift, &weights.norm2_shift}) {
      ASSERT_EQ(row->size(), 8u);
      for (const float value : *row) EXPECT_TRUE(std::fabs(value) >= 0.005f && std::fabs(value) <= 0.195f);
    }
    EXPECT_EQ(weights.b1.size(), 16u);
    // Matrices spread like 1 / sqrt(fan-in): uniform within sqrt(3 / fan-in).
    for (const auto& [matrix, fan_in] : {std::pair{&weights.wq, 8.0f}, std::pair{&weights.w2, 16.0f}}) {
      float squares = 0.0f;
      for (const float value : *matrix) {
        EXPECT_LE(std::fabs(value), std::sqrt(3.0f / fan_in));
        squares += value * value;
      }
      // Uniform values within ±a have mean square a² / 3; with a = sqrt(3 / fan-in) that is 1 /
      // fan-in, so the ratio is near 1. The 0.35 allows for having only 64 or 128 samples.
      EXPECT_NEAR(squares / static_cast<float>(matrix->size()) * fan_in, 1.0f, 0.35f);
    }
    for (const auto* row : {&weights.norm1_scale, &weights.norm2_scale})
      for (const float value : *row)
        EXPECT_TRUE(std::fabs(value - 1.0f) >= 0.006f && std::fabs(value - 1.0f) <= 0.244f);
  }
}

// The reference's numbers pinned bit for bit on a stack of each form, so that a faster loop order cannot
// change them: a digest of the outputs' bits.
TEST(EncoderReference, StacksStayBitForBit) {
  const auto digest = [](NormPlacement norm, GeluForm gelu) {
    // 24 rows of 64 values give 1536 inputs; the fourth value, 192, is the feed-forward width.
    const EncoderConfig config{24, 64, 4, 192, norm, gelu};
    std::vector<float> input(24 * 64);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(0.37f * static_cast<float>(i));
    const std::vector<EncoderWeights> layers{EncoderWeights::deterministic_layer(config, 0),
                                             EncoderWeights::deterministic_layer(config, 1)};
    const auto output = encoder_stack_reference(config, input, layers);
    EXPECT_TRUE(output.has_value());
    std::uint64_t hash = 14695981039346656037ull;
    for (const float value : output.value_or(std::vector<float>{})) {
      std::uint32_t bits = 0;
      // The float's bit pattern is copied out, so a change in the last bit of any output changes
      // the digest.
      std::memcpy(&bits, &value, 4);
      // Each output's bits are xored into the running hash, which is then multiplied by the
      // constant; the order of the outputs therefore matters too.
      hash = (hash ^ bits) * 1099511628211ull;
    }
    return hash;
  };
  EXPECT_EQ(digest(NormPlacement::Pre, GeluForm::Tanh), 6095504087953922678u);
  EXPECT_EQ(digest(NormPlacement::Post, GeluForm::Erf), 5993415818527894495u);
}

TEST(EncoderWeights, FollowTheSeededPatternScaledByFanIn) {
  const EncoderWeights weights = EncoderWeights::deterministic(SMALL);
  // Over the same divisor of 20 that fan-in 8 gives wk, these are -19 and -2.
  EXPECT_EQ(weights.wq[0], -0.95f);
  EXPECT_EQ(weights.wq[1], -0.1f);
  // wk starts at (2 * 31 mod 101) - 50 = 12 over sqrt(50 * 8) = 20.
  EXPECT_EQ(weights.wk[0], 0.6f);
  // w2's fan-in is feed_forward: (6 * 31 mod 101) - 50 = 35 over sqrt(50 * 16).
  EXPECT_EQ(weights.w2[0], 35.0f / std::sqrt(800.0f));
  // Each attention matrix is 8 × 8 = 64 values.
  for (const auto* matrix : {&weights.wq, &weights.wk, &weights.wv, &weights.wo})
    EXPECT_EQ(matrix->size(), 64u);
  EXPECT_EQ(weights.w1.size(), 128u);
  EXPECT_EQ(weights.w2.size(), 128u);
  // A second call must yield equal weights, so the seeding depends only on the configuration.
  EXPECT_EQ(weights, EncoderWeights::deterministic(SMALL));
}

TEST(EncoderGraph, DefaultLayerHasTheTableOfTensorsAndOperations) {
  const auto graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph.has_value()) << graph.error();
  ASSERT_TRUE(graph->validate().has_value());

  struct Expected {
    std::string name;
    Shape shape;
    TensorKind kind;
  };
  const Expected expected[] = {
      {"input", {32, 64}, TensorKind::Input},
      {"wq", {64, 64}, TensorKind::Weight},
      {"wk", {64, 64}, TensorKind::Weight},
      {"wv", {64, 64}, TensorKind::Weight},
      {"wo", {64, 64}, TensorKind::Weight},
      {"w1", {64, 256}, TensorKind::Weight},
      {"w2", {256, 64}, TensorKind::Weight},
      {"norm1", {32, 64}, TensorKind::Intermediate},
      {"q", {32, 64}, TensorKind::Intermediate},
      {"k", {32, 64}, TensorKind::Intermediate},
      {"v", {32, 64}, TensorKind::Intermediate},
      {"k_transpose", {64, 32}, TensorKind::Intermediate},
      {"attention_scores", {32, 32}, TensorKind::Intermediate},
      {"attention_softmax", {32, 32}, TensorKind::Intermediate},
      {"attention_context", {32, 64}, TensorKind::Intermediate},
      {"attention_projection", {32, 64}, TensorKind::Intermediate},
      {"attention_residual", {32, 64}, TensorKind::Intermediate},
      {"norm2", {32, 64}, TensorKind::Intermediate},
      {"ffn_up", {32, 256}, TensorKind::Intermediate},
      {"ffn_gelu", {32, 256}, TensorKind::Intermediate},
      {"ffn_down", {32, 64}, TensorKind::Intermediate},
      {"ffn_residual", {32, 64}, TensorKind::Output},
  };
  // Tensors 0 to 6 are the input and the weights; each of the 15 operations adds one tensor, from
  // 7 to 21.
  ASSERT_EQ(graph->tensors.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(graph->tensors[i].name, expected[i].name);
    EXPECT_EQ(graph->tensors[i].shape, expected[i].shape) << expected[i].name;
    EXPECT_EQ(graph->tensors[i].kind, expected[i].kind) << expected[i].name;
  }
  // Only ffn_residual, tensor 21, is an output of the graph.
  EXPECT_EQ(graph->outputs, std::vector<TensorId>{TensorId{21}});

  struct ExpectedOp {
    OpKind kind;
    std::vector<std::size_t> inputs;
  };
  // Inputs are tensor indices: the first Add, {0, 15}, adds the layer input to
  // attention_projection, and scores multiply q (8) by k_transpose (11).
  const ExpectedOp ops[] = {
      {OpKind::LayerNorm{1e-5f}, {0}}, {OpKind::MatMul{}, {7, 1}},       {OpKind::MatMul{}, {7, 2}},
      {OpKind::MatMul{}, {7, 3}},      {OpKind::Transpose{{1, 0}}, {9}}, {OpKind::MatMul{}, {8, 11}},
      {OpKind::Softmax{1}, {12}},      {OpKind::MatMul{}, {13, 10}},     {OpKind::MatMul{}, {14, 4}},
      {OpKind::Add{}, {0, 15}},        {OpKind::LayerNorm{1e-5f}, {16}}, {OpKind::MatMul{}, {17, 5}},
      {OpKind::Gelu{}, {18}},          {OpKind::MatMul{}, {19, 6}},      {OpKind::Add{}, {16, 20}},
  };
  ASSERT_EQ(graph->ops.size(), std::size(ops));
  for (std::size_t i = 0; i < std::size(ops); ++i) {
    const Op& op = graph->ops[i];
    EXPECT_EQ(op.kind, ops[i].kind) << op.name;
    std::vector<std::size_t> inputs;
    for (const TensorId input : op.inputs) inputs.push_back(input.value);
    EXPECT_EQ(inputs, ops[i].inputs) << op.name;
    // Operation i writes tensor i + 7, so the operations appear in the same order as the
    // intermediates they produce.
    EXPECT_EQ(op.output, TensorId{i + 7}) << op.name;
  }
}

TEST(EncoderGraph, ChecksDimensionsButLeavesFeedForwardToValidation) {
  // Zero rows, zero width, a zero third value, or 3 against width 64 are each refused by the graph
  // builder itself.
  for (const EncoderConfig& config : {EncoderConfig{32, 0, 4, 256}, EncoderConfig{0, 64, 4, 256},
                                      EncoderConfig{32, 64, 0, 256}, EncoderConfig{32, 64, 3, 256}}) {
    const auto graph = encoder_graph(config);
    ASSERT_FALSE(graph.has_value()) << config;
    EXPECT_EQ(graph.error().to_string(), "invalid graph: invalid encoder dimensions") << config;
  }
  EXPECT_TRUE(encoder_graph(EncoderConfig{32, 64, 4, 256}).has_value());

  // A feed-forward width of 0 gets past the builder, but compile then rejects w1, whose 64 × 0
  // shape is empty.
  const auto no_feed_forward = encoder_graph(EncoderConfig{32, 64, 4, 0});
  ASSERT_TRUE(no_feed_forward.has_value());
  const auto schedule = compile(*no_feed_forward, CompilerOptions{});
  ASSERT_FALSE(schedule.has_value());
  EXPECT_EQ(schedule.error().to_string(), "invalid graph: invalid tensor w1");
}

TEST(ReferenceHelpers, ComputeRowMajorMatmulLayerNormSoftmaxAndGelu) {
  // [1 2 3; 4 5 6] x [1 0; 0 1; 1 1]
  const auto product =
      matmul(std::vector<float>{1, 2, 3, 4, 5, 6}, std::vector<float>{1, 0, 0, 1, 1, 1}, 2, 3, 2);
  ASSERT_TRUE(product.has_value());
  EXPECT_EQ(*product, (std::vector<float>{4, 5, 10, 11}));

  // Row [1 2 3 4]: mean 2.5, population variance 1.25. Row [-2 2 -2 2]: mean 0, variance 4.
  const auto normalized = layer_norm(std::vector<float>{1, 2, 3, 4, -2, 2, -2, 2}, 2, 4, 0.0f);
  ASSERT_TRUE(normalized.has_value());
  const float scale = 1.0f / std::sqrt(1.25f);
  EXPECT_EQ(*normalized,
            (std::vector<float>{-1.5f * scale, -0.5f * scale, 0.5f * scale, 1.5f * scale, -1, 1, -1, 1}));

  // Large values must not overflow: the row maximum is subtracted first.
  std::vector<float> values{1000.0f, 1000.0f, 0.0f, std::log(3.0f)};
  // Softmax works in place: row [0, log 3] exponentiates to 1 and 3, so it becomes 1/4 and 3/4.
  ASSERT_TRUE(softmax_rows(values, 2, 2).has_value());
  EXPECT_EQ(values[0], 0.5f);
  EXPECT_EQ(values[1], 0.5f);
  EXPECT_NEAR(values[2], 0.25f, 1e-7f);
  EXPECT_NEAR(values[3], 0.75f, 1e-7f);

  EXPECT_EQ(gelu(0.0f), 0.0f);
  EXPECT_EQ(gelu(10.0f), 10.0f);
  // At -20 the tanh form must give exactly zero in float, and at 10 exactly the input.
  EXPECT_EQ(gelu(-20.0f), 0.0f);
  EXPECT_NEAR(gelu(1.0f), 0.841192f, 1e-5f);
  EXPECT_EQ(gelu_erf(0.0f), 0.0f);
  EXPECT_EQ(gelu_erf(10.0f), 10.0f);
  EXPECT_NEAR(gelu_erf(1.0f), 0.8413447f, 1e-6f);
  EXPECT_NEAR(gelu_erf(-1.0f), -0.1586553f, 1e-6f);
}

TEST(ReferenceHelpers, RejectOperandsWhoseLengthDisagreesWithTheirDimensions) {
  const std::vector<float> six(6, 1.0f);
  std::vector<float> values(6, 1.0f);
  const std::string message = "invalid graph: reference operand size mismatch";
  // The left operand is 2 × 3 = 6, but the right needs 3 × 3 = 9 values.
  EXPECT_EQ(matmul(six, six, 2, 3, 3).error().to_string(), message);
  // Here the left needs 3 × 3 = 9.
  EXPECT_EQ(matmul(six, six, 3, 3, 2).error().to_string(), message);
  // A 2 × 4 operand needs 8 values but has 6.
  EXPECT_EQ(layer_norm(six, 2, 4, 1e-5f).error().to_string(), message);
  EXPECT_EQ(softmax_rows(values, 4, 2).error().to_string(), message);
  // A refused softmax leaves its operand untouched.
  EXPECT_EQ(values, six);
}

}  // namespace
}  // namespace yoru::compiler
