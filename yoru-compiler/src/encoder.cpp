// Built with -ffp-contract=off: the reference is an oracle, so every product and sum is rounded on its own
// and no fused multiply-add may change a result bit.

#include "yoru/compiler/encoder.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "detail.hpp"

namespace yoru::compiler {
namespace {

// Returns nothing when a * b would overflow size_t, which it tests by division before multiplying;
// a == 0 skips the test and gives 0. For example, with a = 2 and b = max / 2 + 1 the result is
// nothing.
std::optional<std::size_t> product(std::size_t a, std::size_t b) {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return std::nullopt;
  return a * b;
}

// An overflowing product is nothing, and nothing never equals a size, so dimensions whose product
// wraps can never pass as a match for a short span.
bool has_length(std::span<const float> values, std::size_t rows, std::size_t columns) {
  return product(rows, columns) == values.size();
}

CompileError size_mismatch() {
  return CompileError::graph("reference operand size mismatch");
}

// Element i is ((i * 17 + seed * 31) mod 101) - 50, a whole number from -50 to 50, divided by
// sqrt(50 * rows). For example, i = 0 and seed = 1 give (31 - 50) / sqrt(50 * rows).
std::vector<float> deterministic_matrix(std::size_t rows, std::size_t columns, std::size_t seed) {
  std::vector<float> values(rows * columns);
  const float scale = std::sqrt(50.0f * static_cast<float>(rows));
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = (static_cast<float>((i * 17 + seed * 31) % 101) - 50.0f) / scale;
  return values;
}

// The unchecked arithmetic behind the public helpers; callers have checked every length.

std::vector<float> multiply(std::span<const float> left, std::span<const float> right, std::size_t rows,
                            std::size_t inner, std::size_t columns) {
  // Row by row, k outermost: every sum still runs over ascending k from 0, while the right operand is
  // read along its rows.
  std::vector<float> output(rows * columns, 0.0f);
  // Output is row-major rows × columns, left is rows × inner and right is inner × columns, both
  // row-major; output starts at zero, so inner == 0 yields all zeros.
  for (std::size_t row = 0; row < rows; ++row) {
    float* sums = output.data() + row * columns;
    for (std::size_t k = 0; k < inner; ++k) {
      const float a = left[row * inner + k];
      const float* b = right.data() + k * columns;
      for (std::size_t column = 0; column < columns; ++column) sums[column] = a * b[column] + sums[column];
    }
  }
  return output;
}

// Normalizes each row by its own mean and variance, where the variance divides by columns rather
// than columns - 1. For example, the row [1, 3] has mean 2 and squared deviations summing to 2, so
// the variance is 1; with epsilon 0 the scale is 1 and the row becomes [-1, 1].
std::vector<float> normalize(std::span<const float> input, std::size_t rows, std::size_t columns,
                             float epsilon) {
  std::vector<float> output(input.size());
  const float count = static_cast<float>(columns);
  for (std::size_t row = 0; row < rows; ++row) {
    const std::span<const float> values = input.subspan(row * columns, columns);
    float sum = 0.0f;
    for (const float value : values) sum += value;
    const float mean = sum / count;
    float squares = 0.0f;
    for (const float value : values) squares += (value - mean) * (value - mean);
    // Epsilon sits inside the square root, so a constant row such as [5, 5], whose squared
    // deviations sum to 0, gets the finite scale 1 / sqrt(epsilon) as long as epsilon is positive.
    const float scale = 1.0f / std::sqrt(squares / count + epsilon);
    for (std::size_t column = 0; column < columns; ++column)
      output[row * columns + column] = (values[column] - mean) * scale;
  }
  return output;
}

// Works in place, one row at a time. Subtracting the row maximum keeps every exponent at or below
// 0, so exp never overflows and the ratios are unchanged. For example, [1, 2] becomes exp(-1) ≈
// 0.368 and exp(0) = 1, with a total of 1.368, giving about [0.269, 0.731].
void softmax(std::span<float> values, std::size_t rows, std::size_t columns) {
  for (std::size_t row = 0; row < rows; ++row) {
    const std::span<float> row_values = values.subspan(row * columns, columns);
    // Starting at negative infinity lets the first finite value replace it.
    float maximum = -std::numeric_limits<float>::infinity();
    for (const float value : row_values) maximum = std::max(maximum, value);
    float total = 0.0f;
    for (float& value : row_values) {
      value = std::exp(value - maximum);
      total += value;
    }
    for (float& value : row_values) value /= total;
  }
}

// The length comes from left alone, so callers must pass right with at least as many elements.
std::vector<float> add(std::span<const float> left, std::span<const float> right) {
  std::vector<float> sum(left.size());
  for (std::size_t i = 0; i < sum.size(); ++i) sum[i] = left[i] + right[i];
  return sum;
}

// Each row's columns scaled by `scale` and shifted by `shift`, either of which may be empty (1, 0).
void apply_affine(std::span<float> values, std::size_t columns, std::span<const float> scale,
                  std::span<const float> shift) {
  // i % columns maps a flat row-major index to its column, which makes scale and shift per-column
  // rows repeated on every row. For example, with columns = 3 the index i = 4 uses column 1. The
  // scale is applied before the shift.
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!scale.empty()) values[i] = values[i] * scale[i % columns];
    if (!shift.empty()) values[i] = values[i] + shift[i % columns];
  }
}

// input × weights + bias, the bias added to every row unless it is empty.
std::vector<float> project(std::span<const float> input, std::span<const float> weights,
                           std::span<const float> bias, std::size_t rows, std::size_t inner,
                           std::size_t columns) {
  // The bias goes through apply_affine with an empty scale, so only the shift step runs, and an
  // empty bias leaves the product unchanged.
  std::vector<float> output = multiply(input, weights, rows, inner, columns);
  apply_affine(output, columns, {}, bias);
  return output;
}

// hidden must split evenly across the heads, so that attention's head size hidden / heads is a
// whole number and its offsets end exactly at hidden.
bool valid_dimensions(const EncoderConfig& config) {
  return config.hidden != 0 && config.sequence != 0 && config.heads != 0 && config.hidden % config.heads == 0;
}

// The six matrices must have exact lengths. Each bias, scale and shift may be empty, which
// apply_affine then skips, or exactly one row wide. b1 is feed_forward wide because it is added
// after w1, while every other row is hidden wide.
bool weights_match(const EncoderConfig& config, const EncoderWeights& weights) {
  const std::size_t hidden = config.hidden;
  const auto row_or_empty = [](const std::vector<float>& row, std::size_t columns) {
    return row.empty() || row.size() == columns;
  };
  return has_length(weights.wq, hidden, hidden) && has_length(weights.wk, hidden, hidden) &&
         has_length(weights.wv, hidden, hidden) && has_length(weights.wo, hidden, hidden) &&
         has_length(weights.w1, hidden, config.feed_forward) &&
         has_length(weights.w2, config.feed_forward, hidden) &&
         std::ranges::all_of(
             std::array{&weights.bq, &weights.bk, &weights.bv, &weights.bo, &weights.b2, &weights.norm1_scale,
                        &weights.norm1_shift, &weights.norm2_scale, &weights.norm2_shift},
             [&](const std::vector<float>* row) { return row_or_empty(*row, hidden); }) &&
         row_or_empty(weights.b1, config.feed_forward);
}

// Per head h, attention over the columns [h * head size, (h + 1) * head size) of q, k and v, with scores
// scaled by 1 / sqrt(head size); the heads' results side by side.
std::vector<float> attention(const EncoderConfig& config, std::span<const float> q, std::span<const float> k,
                             std::span<const float> v) {
  // For example, hidden = 8 and heads = 2 give a head size of 4 and offsets 0 and 4, so the loop
  // below runs once per head.
  const std::size_t sequence = config.sequence;
  const std::size_t hidden = config.hidden;
  const std::size_t head_size = hidden / config.heads;
  const float root = std::sqrt(static_cast<float>(head_size));
  std::vector<float> context(sequence * hidden, 0.0f);
  // A single sequence × sequence buffer is reused for every head; each head overwrites all of it
  // before softmax reads it.
  std::vector<float> scores(sequence * sequence);
  for (std::size_t offset = 0; offset < hidden; offset += head_size) {
    for (std::size_t row = 0; row < sequence; ++row)
      for (std::size_t column = 0; column < sequence; ++column) {
        float sum = 0.0f;
        for (std::size_t i = 0; i < head_size; ++i)
          sum = q[row * hidden + offset + i] * k[column * hidden + offset + i] + sum;
        scores[row * sequence + column] = sum / root;
      }
    // Each row of scores belongs to one query position, so softmax normalizes across the keys it
    // attends to.
    softmax(scores, sequence, sequence);
    for (std::size_t row = 0; row < sequence; ++row)
      for (std::size_t i = 0; i < head_size; ++i) {
        float sum = 0.0f;
        for (std::size_t column = 0; column < sequence; ++column)
          sum = scores[row * sequence + column] * v[column * hidden + offset + i] + sum;
        context[row * hidden + offset + i] = sum;
      }
  }
  return context;
}

// Normalizes the rows, then applies the per-column scale and shift; either of them may be empty
// and is then skipped.
std::vector<float> affine_norm(std::span<const float> input, std::size_t rows, std::size_t columns,
                               float epsilon, std::span<const float> scale, std::span<const float> shift) {
  std::vector<float> output = normalize(input, rows, columns, epsilon);
  apply_affine(output, columns, scale, shift);
  return output;
}

// One layer in the config's form; the caller has checked every length.
std::vector<float> layer_output(const EncoderConfig& config, std::span<const float> input,
                                const EncoderWeights& w) {
  // Structured bindings bind by declaration order, so these names are correct only while
  // EncoderConfig declares its seven members in this order.
  const auto [sequence, hidden, heads, feed_forward, norm, gelu_form, epsilon] = config;
  // Pre normalizes the input of each sublayer and adds the un-normalized value back as the
  // residual; Post adds first and then normalizes the sum.
  const bool pre = norm == NormPlacement::Pre;
  const std::vector<float> attention_input =
      pre ? affine_norm(input, sequence, hidden, epsilon, w.norm1_scale, w.norm1_shift)
          : std::vector<float>(input.begin(), input.end());
  const std::vector<float> q = project(attention_input, w.wq, w.bq, sequence, hidden, hidden);
  const std::vector<float> k = project(attention_input, w.wk, w.bk, sequence, hidden, hidden);
  const std::vector<float> v = project(attention_input, w.wv, w.bv, sequence, hidden, hidden);
  const std::vector<float> context = attention(config, q, k, v);
  // In both forms the residual adds the layer's original input, not attention_input.
  std::vector<float> residual = add(input, project(context, w.wo, w.bo, sequence, hidden, hidden));
  if (!pre) residual = affine_norm(residual, sequence, hidden, epsilon, w.norm1_scale, w.norm1_shift);

  const std::vector<float> ffn_input =
      pre ? affine_norm(residual, sequence, hidden, epsilon, w.norm2_scale, w.norm2_shift) : residual;
  std::vector<float> up = project(ffn_input, w.w1, w.b1, sequence, hidden, feed_forward);
  // gelu and gelu_erf both take and return float, so the conditional yields one function pointer
  // that is applied to every element.
  const auto activation = gelu_form == GeluForm::Erf ? gelu_erf : gelu;
  for (float& value : up) value = activation(value);
  std::vector<float> output = add(residual, project(up, w.w2, w.b2, sequence, feed_forward, hidden));
  // In Post form the second norm follows the second residual add, mirroring norm1 above.
  if (!pre) output = affine_norm(output, sequence, hidden, epsilon, w.norm2_scale, w.norm2_shift);
  return output;
}

}  // namespace

// Only the six matrices are filled. The bias, scale and shift rows stay empty, which weights_match
// accepts and apply_affine skips, so the layer runs without biases and with an identity affine
// step.
EncoderWeights EncoderWeights::deterministic(const EncoderConfig& config) {
  const std::size_t hidden = config.hidden;
  const std::size_t feed_forward = config.feed_forward;
  EncoderWeights weights;
  weights.wq = deterministic_matrix(hidden, hidden, 1);
  weights.wk = deterministic_matrix(hidden, hidden, 2);
  weights.wv = deterministic_matrix(hidden, hidden, 3);
  weights.wo = deterministic_matrix(hidden, hidden, 4);
  weights.w1 = deterministic_matrix(hidden, feed_forward, 5);
  weights.w2 = deterministic_matrix(feed_forward, hidden, 6);
  return weights;
}

EncoderWeights EncoderWeights::deterministic_layer(const EncoderConfig& config, std::size_t layer) {
  const std::size_t hidden = config.hidden;
  const std::size_t feed_forward = config.feed_forward;
  // Layer L's matrices use the seeds 6L + 1 through 6L + 6, so two consecutive layers never share
  // a matrix seed.
  const std::size_t seed = 6 * layer;
  // Biases and shifts step by 0.01 through ±0.195, scales by 0.0125 through 1 ± 0.244, half a step off
  // 0 and 1, so that no element leaves its path unexercised.
  const auto row = [](std::size_t columns, std::size_t row_seed, float centre, float step) {
    std::vector<float> values(columns);
    for (std::size_t i = 0; i < columns; ++i)
      values[i] = centre + step * (static_cast<float>((i * 7 + row_seed * 13) % 40) - 19.5f);
    return values;
  };
  // Pseudo-random values of a standard deviation of 1 / sqrt(fan-in): the single layer's periodic
  // pattern is so far from random that a deep stack of it turns chaotic, a thousandth's change of the
  // input changing twelve layers' output wholesale, while a trained stack, like this one, is tame.
  const auto matrix = [&](std::size_t rows, std::size_t columns, std::size_t matrix_seed) {
    std::vector<float> values(rows * columns);
    // Values uniform on [-1, 1) have a variance of 1/3, so multiplying by sqrt(3 / rows) gives the
    // standard deviation 1 / sqrt(rows), where rows is the fan-in.
    const float scale = std::sqrt(3.0f / static_cast<float>(rows));
    // The state is derived from seed + matrix_seed alone, so the same layer and matrix always
    // reproduce the same values; the cast wraps the product into 32 bits.
    auto state = static_cast<std::uint32_t>((seed + matrix_seed) * 2654435761u + 1);
    for (float& value : values) {
      // A linear congruential step; uint32 arithmetic wraps it modulo 2^32.
      state = state * 1664525u + 1013904223u;
      // state >> 8 keeps the top 24 bits (0 to 2^24 - 1), and dividing by 2^23 maps them to [0,
      // 2). Subtracting 1 gives [-1, 1); for example, state >> 8 = 2^23 maps to 0.
      value = (static_cast<float>(state >> 8) / static_cast<float>(1u << 23) - 1.0f) * scale;
    }
    return values;
  };
  EncoderWeights weights;
  weights.wq = matrix(hidden, hidden, 1);
  weights.wk = matrix(hidden, hidden, 2);
  weights.wv = matrix(hidden, hidden, 3);
  weights.wo = matrix(hidden, hidden, 4);
  weights.w1 = matrix(hidden, feed_forward, 5);
  weights.w2 = matrix(feed_forward, hidden, 6);
  weights.bq = row(hidden, seed + 1, 0.0f, 0.01f);
  weights.bk = row(hidden, seed + 2, 0.0f, 0.01f);
  weights.bv = row(hidden, seed + 3, 0.0f, 0.01f);
  weights.bo = row(hidden, seed + 4, 0.0f, 0.01f);
  weights.b1 = row(feed_forward, seed + 5, 0.0f, 0.01f);
  weights.b2 = row(hidden, seed + 6, 0.0f, 0.01f);
  weights.norm1_scale = row(hidden, seed + 7, 1.0f, 0.0125f);
  weights.norm1_shift = row(hidden, seed + 8, 0.0f, 0.01f);
  weights.norm2_scale = row(hidden, seed + 9, 1.0f, 0.0125f);
  weights.norm2_shift = row(hidden, seed + 10, 0.0f, 0.01f);
  return weights;
}

// Builds one layer as graph nodes: layer norms without scale or shift, bias-free matmuls, and
// scores formed as q × kᵀ across the whole hidden width in a single matrix. Dimensions are checked
// before any node is created.
Result<Graph> encoder_graph(const EncoderConfig& config) {
  if (!valid_dimensions(config)) return std::unexpected(CompileError::graph("invalid encoder dimensions"));
  // Binds by declaration order, as layer_output does.
  const auto [sequence, hidden, heads, feed_forward, norm, gelu_form, epsilon] = config;

  Graph graph;
  const TensorId input = graph.input("input", {sequence, hidden});
  const TensorId wq = graph.weight("wq", {hidden, hidden});
  const TensorId wk = graph.weight("wk", {hidden, hidden});
  const TensorId wv = graph.weight("wv", {hidden, hidden});
  const TensorId wo = graph.weight("wo", {hidden, hidden});
  const TensorId w1 = graph.weight("w1", {hidden, feed_forward});
  const TensorId w2 = graph.weight("w2", {feed_forward, hidden});

  // norm1 is applied to the input before the q, k and v projections, so the attention block reads
  // normalized values.
  const auto norm1 = graph.layer_norm("norm1", input, epsilon);
  // Each builder returns a Result; the first failure is returned unchanged and no later node is
  // built.
  if (!norm1) return std::unexpected(norm1.error());
  const auto q = graph.matmul("q", *norm1, wq);
  if (!q) return std::unexpected(q.error());
  const auto k = graph.matmul("k", *norm1, wk);
  if (!k) return std::unexpected(k.error());
  const auto v = graph.matmul("v", *norm1, wv);
  if (!v) return std::unexpected(v.error());
  // Swapping axes 0 and 1 turns k's [sequence, hidden] into [hidden, sequence], so q × kᵀ is
  // [sequence, sequence].
  const auto k_transpose = graph.transpose("k_transpose", *k, {1, 0});
  if (!k_transpose) return std::unexpected(k_transpose.error());
  const auto scores = graph.matmul("attention_scores", *q, *k_transpose);
  if (!scores) return std::unexpected(scores.error());
  // Axis 1 normalizes across each row of scores, matching softmax in the reference.
  const auto softmax = graph.softmax("attention_softmax", *scores, 1);
  if (!softmax) return std::unexpected(softmax.error());
  const auto context = graph.matmul("attention_context", *softmax, *v);
  if (!context) return std::unexpected(context.error());
  const auto projection = graph.matmul("attention_projection", *context, wo);
  if (!projection) return std::unexpected(projection.error());
  // The residual adds the raw input, not norm1.
  const auto residual = graph.add("attention_residual", input, *projection);
  if (!residual) return std::unexpected(residual.error());
  const auto norm2 = graph.layer_norm("norm2", *residual, epsilon);
  if (!norm2) return std::unexpected(norm2.error());
  const auto up = graph.matmul("ffn_up", *norm2, w1);
  if (!up) return std::unexpected(up.error());
  const auto activated = graph.gelu("ffn_gelu", *up);
  if (!activated) return std::unexpected(activated.error());
  const auto down = graph.matmul("ffn_down", *activated, w2);
  if (!down) return std::unexpected(down.error());
  // The second residual adds the attention residual back onto the feed-forward output.
  const auto output = graph.add("ffn_residual", *residual, *down);
  if (!output) return std::unexpected(output.error());

  // Only the final add is marked as an output; every intermediate stays internal.
  graph.mark_output(*output);
  return graph;
}

Result<std::vector<float>> encoder_reference(const EncoderConfig& config, std::span<const float> input,
                                             const EncoderWeights& weights) {
  // A single layer is checked and computed as a one-element stack; the span views the caller's
  // weights in place.
  return encoder_stack_reference(config, input, std::span(&weights, 1));
}

Result<std::vector<float>> encoder_stack_reference(const EncoderConfig& config, std::span<const float> input,
                                                   std::span<const EncoderWeights> layers) {
  // The checks run in this order: input length, dimensions, a non-empty stack, then every layer's
  // weights. The first one that fails decides the error message.
  if (!has_length(input, config.sequence, config.hidden))
    return std::unexpected(CompileError::graph("encoder input size mismatch"));
  if (!valid_dimensions(config)) return std::unexpected(CompileError::graph("invalid encoder dimensions"));
  if (layers.empty()) return std::unexpected(CompileError::graph("encoder stack has no layers"));
  if (!std::ranges::all_of(layers, [&](const EncoderWeights& w) { return weights_match(config, w); }))
    return std::unexpected(CompileError::graph("encoder weights size mismatch"));
  std::vector<float> values(input.begin(), input.end());
  // Each layer reads the previous layer's output, so the order of layers matters.
  for (const EncoderWeights& weights : layers) values = layer_output(config, values, weights);
  return values;
}

Result<std::vector<float>> matmul(std::span<const float> left, std::span<const float> right, std::size_t rows,
                                  std::size_t inner, std::size_t columns) {
  // multiply allocates rows * columns floats, and the two length checks cannot bound that when
  // inner is 0. For example, inner = 0 lets empty operands pass even if rows * columns overflows,
  // so that product is tested separately.
  if (!has_length(left, rows, inner) || !has_length(right, inner, columns) || !product(rows, columns))
    return std::unexpected(size_mismatch());
  return multiply(left, right, rows, inner, columns);
}

Result<std::vector<float>> layer_norm(std::span<const float> input, std::size_t rows, std::size_t columns,
                                      float epsilon) {
  if (!has_length(input, rows, columns)) return std::unexpected(size_mismatch());
  return normalize(input, rows, columns, epsilon);
}

Result<void> softmax_rows(std::span<float> values, std::size_t rows, std::size_t columns) {
  // Rows are replaced in place, and only after their length has been checked.
  if (!has_length(values, rows, columns)) return std::unexpected(size_mismatch());
  softmax(values, rows, columns);
  return {};
}

// For example, x = 0 gives 0. For large positive x the tanh tends to 1 and the result to x, and
// for large negative x the result tends to 0.
float gelu(float x) {
  const float cube = x * x * x;
  return (0.5f * x) * (1.0f + std::tanh(0.7978846f * (x + 0.044715f * cube)));
}

// Uses the error function, unlike the tanh form above; the same limits hold, 0 at x = 0 and about
// x for large positive x.
float gelu_erf(float x) {
  return (0.5f * x) * (1.0f + std::erf(x * 0.70710678f));
}

// Any value other than Pre prints as Post.
std::ostream& operator<<(std::ostream& out, NormPlacement norm) {
  return out << (norm == NormPlacement::Pre ? "Pre" : "Post");
}

// Any value other than Tanh prints as Erf.
std::ostream& operator<<(std::ostream& out, GeluForm gelu) {
  return out << (gelu == GeluForm::Tanh ? "Tanh" : "Erf");
}

std::ostream& operator<<(std::ostream& out, const EncoderConfig& config) {
  return out << "EncoderConfig { sequence: " << config.sequence << ", hidden: " << config.hidden
             << ", heads: " << config.heads << ", feed_forward: " << config.feed_forward
             << ", norm: " << config.norm << ", gelu: " << config.gelu << ", epsilon: " << config.epsilon
             << " }";
}

// Each field is printed as a bracketed list, so an empty bias, scale or shift row prints as "[]".
std::ostream& operator<<(std::ostream& out, const EncoderWeights& weights) {
  detail::write_list(out << "EncoderWeights { wq: ", weights.wq);
  detail::write_list(out << ", wk: ", weights.wk);
  detail::write_list(out << ", wv: ", weights.wv);
  detail::write_list(out << ", wo: ", weights.wo);
  detail::write_list(out << ", w1: ", weights.w1);
  detail::write_list(out << ", w2: ", weights.w2);
  detail::write_list(out << ", bq: ", weights.bq);
  detail::write_list(out << ", bk: ", weights.bk);
  detail::write_list(out << ", bv: ", weights.bv);
  detail::write_list(out << ", bo: ", weights.bo);
  detail::write_list(out << ", b1: ", weights.b1);
  detail::write_list(out << ", b2: ", weights.b2);
  detail::write_list(out << ", norm1_scale: ", weights.norm1_scale);
  detail::write_list(out << ", norm1_shift: ", weights.norm1_shift);
  detail::write_list(out << ", norm2_scale: ", weights.norm2_scale);
  return detail::write_list(out << ", norm2_shift: ", weights.norm2_shift) << " }";
}

}  // namespace yoru::compiler
