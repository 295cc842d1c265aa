#pragma once

#include <cstddef>
#include <ostream>
#include <span>
#include <vector>

#include "yoru/compiler/error.hpp"
#include "yoru/compiler/graph.hpp"

namespace yoru::compiler {

/// Where a layer's two layer norms sit: before each sublayer, whose residual adds bypass them (Pre), or
/// after each residual add (Post).
enum class NormPlacement { Pre, Post };

/// The GeLU of the feed-forward sublayer: the tanh approximation or the exact 0.5 x (1 + erf(x / sqrt 2)).
enum class GeluForm { Tanh, Erf };

/// The four sizes of a transformer encoder layer and its form.
struct EncoderConfig {
  std::size_t sequence = 32;
  std::size_t hidden = 64;
  /// The reference splits `hidden` into this many equal slices; the graph only checks divisibility.
  std::size_t heads = 4;
  std::size_t feed_forward = 256;
  NormPlacement norm = NormPlacement::Pre;
  GeluForm gelu = GeluForm::Tanh;
  /// Added to each layer norm's variance before its square root.
  float epsilon = 1e-5f;
  bool operator==(const EncoderConfig&) const = default;
};

/// The parameters of an encoder layer, row-major 32-bit floats: `wq`, `wk`, `wv`, `wo` are hidden x hidden,
/// `w1` hidden x feed_forward, `w2` feed_forward x hidden; each projection's bias is as wide as its output
/// and each layer norm's scale and shift rows are hidden wide. An empty bias stands for zeros, an empty
/// scale for ones and an empty shift for zeros.
struct EncoderWeights {
  std::vector<float> wq;
  std::vector<float> wk;
  std::vector<float> wv;
  std::vector<float> wo;
  std::vector<float> w1;
  std::vector<float> w2;
  std::vector<float> bq;
  std::vector<float> bk;
  std::vector<float> bv;
  std::vector<float> bo;
  std::vector<float> b1;
  std::vector<float> b2;
  std::vector<float> norm1_scale;
  std::vector<float> norm1_shift;
  std::vector<float> norm2_scale;
  std::vector<float> norm2_shift;

  /// A reproducible pattern: value[i] = (((i * 17 + seed * 31) mod 101) - 50) / sqrt(50 * fan-in), in
  /// 32-bit floats, with seeds 1 to 6 for wq, wk, wv, wo, w1, w2; no biases or affine rows.
  static EncoderWeights deterministic(const EncoderConfig& config);

  /// Layer `layer` of a reproducible stack: matrices of a linear congruential sequence per matrix (seeds
  /// 6 × layer + 1 to 6 × layer + 6), uniform with a standard deviation of 1 / sqrt(fan-in), which keeps a
  /// deep stack as tame as a trained one; biases and shifts within ±0.195 and scales within 1 ± 0.244, none
  /// within 0.005 of 0 or 1.
  static EncoderWeights deterministic_layer(const EncoderConfig& config, std::size_t layer);

  bool operator==(const EncoderWeights&) const = default;
};

/// The layer as a graph of one input, six weights and fifteen operations with "ffn_residual" as its only
/// output. Attention is one full-width head without score scaling. It is the pre-norm layer whatever the
/// config's form, without biases or affine rows; its one GeLU stands for either. Fails with "invalid encoder
/// dimensions" for a zero sequence, hidden or heads, or a hidden size that heads do not divide.
Result<Graph> encoder_graph(const EncoderConfig& config);

/// The layer's output (sequence x hidden floats) for a row-major `input` of sequence x hidden floats, in
/// the config's norm placement and GeLU form, on one thread in 32-bit floats with no fused multiply-add,
/// so repeated calls are bit-identical. Fails with "encoder input size mismatch", then "invalid encoder
/// dimensions", then "encoder weights size mismatch" when a matrix, bias or affine row does not have its
/// shape's length.
Result<std::vector<float>> encoder_reference(const EncoderConfig& config, std::span<const float> input,
                                             const EncoderWeights& weights);

/// A stack of `layers.size()` encoder layers applied one after the other, each fed the output of the one
/// before. Fails like `encoder_reference`, and with "encoder stack has no layers".
Result<std::vector<float>> encoder_stack_reference(const EncoderConfig& config, std::span<const float> input,
                                                   std::span<const EncoderWeights> layers);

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

/// The exact GeLU (0.5 x) (1 + erf(x × 0.70710678)).
float gelu_erf(float x);

std::ostream& operator<<(std::ostream& out, NormPlacement norm);
std::ostream& operator<<(std::ostream& out, GeluForm gelu);
std::ostream& operator<<(std::ostream& out, const EncoderConfig& config);
std::ostream& operator<<(std::ostream& out, const EncoderWeights& weights);

}  // namespace yoru::compiler
