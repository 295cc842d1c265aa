// Built with -ffp-contract=off: the reference is an oracle, so every product and sum is rounded on its own
// and no fused multiply-add may change a result bit.

#include "yoru/compiler/encoder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "detail.hpp"

namespace yoru::compiler {
namespace {

std::optional<std::size_t> product(std::size_t a, std::size_t b) {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return std::nullopt;
  return a * b;
}

bool has_length(std::span<const float> values, std::size_t rows, std::size_t columns) {
  return product(rows, columns) == values.size();
}

CompileError size_mismatch() {
  return CompileError::graph("reference operand size mismatch");
}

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
  std::vector<float> output(rows * columns);
  for (std::size_t row = 0; row < rows; ++row)
    for (std::size_t column = 0; column < columns; ++column) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < inner; ++k) sum = left[row * inner + k] * right[k * columns + column] + sum;
      output[row * columns + column] = sum;
    }
  return output;
}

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
    const float scale = 1.0f / std::sqrt(squares / count + epsilon);
    for (std::size_t column = 0; column < columns; ++column)
      output[row * columns + column] = (values[column] - mean) * scale;
  }
  return output;
}

void softmax(std::span<float> values, std::size_t rows, std::size_t columns) {
  for (std::size_t row = 0; row < rows; ++row) {
    const std::span<float> row_values = values.subspan(row * columns, columns);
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

std::vector<float> add(std::span<const float> left, std::span<const float> right) {
  std::vector<float> sum(left.size());
  for (std::size_t i = 0; i < sum.size(); ++i) sum[i] = left[i] + right[i];
  return sum;
}

bool valid_dimensions(const EncoderConfig& config) {
  return config.hidden != 0 && config.sequence != 0 && config.heads != 0 && config.hidden % config.heads == 0;
}

bool weights_match(const EncoderConfig& config, const EncoderWeights& weights) {
  const std::size_t hidden = config.hidden;
  return has_length(weights.wq, hidden, hidden) && has_length(weights.wk, hidden, hidden) &&
         has_length(weights.wv, hidden, hidden) && has_length(weights.wo, hidden, hidden) &&
         has_length(weights.w1, hidden, config.feed_forward) &&
         has_length(weights.w2, config.feed_forward, hidden);
}

// Per head h, attention over the columns [h * head size, (h + 1) * head size) of q, k and v, with scores
// scaled by 1 / sqrt(head size); the heads' results side by side.
std::vector<float> attention(const EncoderConfig& config, std::span<const float> q, std::span<const float> k,
                             std::span<const float> v) {
  const std::size_t sequence = config.sequence;
  const std::size_t hidden = config.hidden;
  const std::size_t head_size = hidden / config.heads;
  const float root = std::sqrt(static_cast<float>(head_size));
  std::vector<float> context(sequence * hidden, 0.0f);
  std::vector<float> scores(sequence * sequence);
  for (std::size_t offset = 0; offset < hidden; offset += head_size) {
    for (std::size_t row = 0; row < sequence; ++row)
      for (std::size_t column = 0; column < sequence; ++column) {
        float sum = 0.0f;
        for (std::size_t i = 0; i < head_size; ++i)
          sum = q[row * hidden + offset + i] * k[column * hidden + offset + i] + sum;
        scores[row * sequence + column] = sum / root;
      }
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

}  // namespace

EncoderWeights EncoderWeights::deterministic(const EncoderConfig& config) {
  const std::size_t hidden = config.hidden;
  const std::size_t feed_forward = config.feed_forward;
  return EncoderWeights{
      deterministic_matrix(hidden, hidden, 1),       deterministic_matrix(hidden, hidden, 2),
      deterministic_matrix(hidden, hidden, 3),       deterministic_matrix(hidden, hidden, 4),
      deterministic_matrix(hidden, feed_forward, 5), deterministic_matrix(feed_forward, hidden, 6),
  };
}

Result<Graph> encoder_graph(const EncoderConfig& config) {
  if (!valid_dimensions(config)) return std::unexpected(CompileError::graph("invalid encoder dimensions"));
  const auto [sequence, hidden, heads, feed_forward] = config;

  Graph graph;
  const TensorId input = graph.input("input", {sequence, hidden});
  const TensorId wq = graph.weight("wq", {hidden, hidden});
  const TensorId wk = graph.weight("wk", {hidden, hidden});
  const TensorId wv = graph.weight("wv", {hidden, hidden});
  const TensorId wo = graph.weight("wo", {hidden, hidden});
  const TensorId w1 = graph.weight("w1", {hidden, feed_forward});
  const TensorId w2 = graph.weight("w2", {feed_forward, hidden});

  const auto norm1 = graph.layer_norm("norm1", input, 1e-5f);
  if (!norm1) return std::unexpected(norm1.error());
  const auto q = graph.matmul("q", *norm1, wq);
  if (!q) return std::unexpected(q.error());
  const auto k = graph.matmul("k", *norm1, wk);
  if (!k) return std::unexpected(k.error());
  const auto v = graph.matmul("v", *norm1, wv);
  if (!v) return std::unexpected(v.error());
  const auto k_transpose = graph.transpose("k_transpose", *k, {1, 0});
  if (!k_transpose) return std::unexpected(k_transpose.error());
  const auto scores = graph.matmul("attention_scores", *q, *k_transpose);
  if (!scores) return std::unexpected(scores.error());
  const auto softmax = graph.softmax("attention_softmax", *scores, 1);
  if (!softmax) return std::unexpected(softmax.error());
  const auto context = graph.matmul("attention_context", *softmax, *v);
  if (!context) return std::unexpected(context.error());
  const auto projection = graph.matmul("attention_projection", *context, wo);
  if (!projection) return std::unexpected(projection.error());
  const auto residual = graph.add("attention_residual", input, *projection);
  if (!residual) return std::unexpected(residual.error());
  const auto norm2 = graph.layer_norm("norm2", *residual, 1e-5f);
  if (!norm2) return std::unexpected(norm2.error());
  const auto up = graph.matmul("ffn_up", *norm2, w1);
  if (!up) return std::unexpected(up.error());
  const auto activated = graph.gelu("ffn_gelu", *up);
  if (!activated) return std::unexpected(activated.error());
  const auto down = graph.matmul("ffn_down", *activated, w2);
  if (!down) return std::unexpected(down.error());
  const auto output = graph.add("ffn_residual", *residual, *down);
  if (!output) return std::unexpected(output.error());

  graph.mark_output(*output);
  return graph;
}

Result<std::vector<float>> encoder_reference(const EncoderConfig& config, std::span<const float> input,
                                             const EncoderWeights& weights) {
  const auto [sequence, hidden, heads, feed_forward] = config;
  if (!has_length(input, sequence, hidden))
    return std::unexpected(CompileError::graph("encoder input size mismatch"));
  if (!valid_dimensions(config)) return std::unexpected(CompileError::graph("invalid encoder dimensions"));
  if (!weights_match(config, weights))
    return std::unexpected(CompileError::graph("encoder weights size mismatch"));

  const std::vector<float> norm1 = normalize(input, sequence, hidden, 1e-5f);
  const std::vector<float> q = multiply(norm1, weights.wq, sequence, hidden, hidden);
  const std::vector<float> k = multiply(norm1, weights.wk, sequence, hidden, hidden);
  const std::vector<float> v = multiply(norm1, weights.wv, sequence, hidden, hidden);
  const std::vector<float> context = attention(config, q, k, v);
  const std::vector<float> residual = add(input, multiply(context, weights.wo, sequence, hidden, hidden));

  const std::vector<float> norm2 = normalize(residual, sequence, hidden, 1e-5f);
  std::vector<float> up = multiply(norm2, weights.w1, sequence, hidden, feed_forward);
  for (float& value : up) value = gelu(value);
  return add(residual, multiply(up, weights.w2, sequence, feed_forward, hidden));
}

Result<std::vector<float>> matmul(std::span<const float> left, std::span<const float> right, std::size_t rows,
                                  std::size_t inner, std::size_t columns) {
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
  if (!has_length(values, rows, columns)) return std::unexpected(size_mismatch());
  softmax(values, rows, columns);
  return {};
}

float gelu(float x) {
  const float cube = x * x * x;
  return (0.5f * x) * (1.0f + std::tanh(0.7978846f * (x + 0.044715f * cube)));
}

std::ostream& operator<<(std::ostream& out, const EncoderConfig& config) {
  return out << "EncoderConfig { sequence: " << config.sequence << ", hidden: " << config.hidden
             << ", heads: " << config.heads << ", feed_forward: " << config.feed_forward << " }";
}

std::ostream& operator<<(std::ostream& out, const EncoderWeights& weights) {
  detail::write_list(out << "EncoderWeights { wq: ", weights.wq);
  detail::write_list(out << ", wk: ", weights.wk);
  detail::write_list(out << ", wv: ", weights.wv);
  detail::write_list(out << ", wo: ", weights.wo);
  detail::write_list(out << ", w1: ", weights.w1);
  return detail::write_list(out << ", w2: ", weights.w2) << " }";
}

}  // namespace yoru::compiler
