#pragma once

#include <cstddef>
#include <ostream>
#include <span>
#include <vector>

#include "yoru/compiler/error.hpp"
#include "yoru/compiler/graph.hpp"

namespace yoru::compiler {

/// The four sizes of a transformer encoder layer.
struct EncoderConfig {
  std::size_t sequence = 32;
  std::size_t hidden = 64;
  /// The reference splits `hidden` into this many equal slices; the graph only checks divisibility.
  std::size_t heads = 4;
  std::size_t feed_forward = 256;
  bool operator==(const EncoderConfig&) const = default;
};

/// The six weight matrices of an encoder layer, row-major 32-bit floats: `wq`, `wk`, `wv`, `wo` are
/// hidden x hidden, `w1` hidden x feed_forward, `w2` feed_forward x hidden.
struct EncoderWeights {
  std::vector<float> wq;
  std::vector<float> wk;
  std::vector<float> wv;
  std::vector<float> wo;
  std::vector<float> w1;
  std::vector<float> w2;

  /// A reproducible pattern: value[i] = (((i * 17 + seed * 31) mod 101) - 50) / sqrt(50 * fan-in), in
  /// 32-bit floats, with seeds 1 to 6 for wq, wk, wv, wo, w1, w2.
  static EncoderWeights deterministic(const EncoderConfig& config);

  bool operator==(const EncoderWeights&) const = default;
};

/// The layer as a graph of one input, six weights and fifteen operations with "ffn_residual" as its only
/// output. Attention is one full-width head without score scaling. Fails with "invalid encoder
/// dimensions" for a zero sequence, hidden or heads, or a hidden size that heads do not divide.
Result<Graph> encoder_graph(const EncoderConfig& config);

/// The layer's output (sequence x hidden floats) for a row-major `input` of sequence x hidden floats, on
/// one thread in 32-bit floats with no fused multiply-add, so repeated calls are bit-identical. Fails with
/// "encoder input size mismatch", then "invalid encoder dimensions", then "encoder weights size mismatch"
/// when a weight matrix does not have its shape's length.
Result<std::vector<float>> encoder_reference(const EncoderConfig& config, std::span<const float> input,
                                             const EncoderWeights& weights);

/// rows x columns product of row-major `left` (rows x inner) and `right` (inner x columns), each sum
/// accumulated over ascending k as product + sum. Fails with "reference operand size mismatch" when an
/// operand's length does not match its dimensions.
Result<std::vector<float>> matmul(std::span<const float> left, std::span<const float> right, std::size_t rows,
                                  std::size_t inner, std::size_t columns);

/// Each row of `columns` values shifted by its mean and scaled by 1 / sqrt(population variance + epsilon),
/// with no gain or bias. Fails with "reference operand size mismatch" unless input has rows x columns
/// values.
Result<std::vector<float>> layer_norm(std::span<const float> input, std::size_t rows, std::size_t columns,
                                      float epsilon);

/// Replaces each row by its softmax, subtracting the row maximum before exponentiating. Fails with
/// "reference operand size mismatch", changing nothing, unless values has rows x columns entries.
Result<void> softmax_rows(std::span<float> values, std::size_t rows, std::size_t columns);

/// The tanh approximation (0.5 x) (1 + tanh(0.7978846 (x + 0.044715 x^3))).
float gelu(float x);

std::ostream& operator<<(std::ostream& out, const EncoderConfig& config);
std::ostream& operator<<(std::ostream& out, const EncoderWeights& weights);

}  // namespace yoru::compiler
