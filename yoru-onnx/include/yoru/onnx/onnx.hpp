#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace yoru::onnx {

/// Why a model or tensor file was refused; for a graph that does not fit, the message names the first node
/// that does not, its op type and its name.
struct ImportError {
  std::string message;
  bool operator==(const ImportError&) const = default;
};

template <typename T>
using Result = std::expected<T, ImportError>;

enum class NormForm { pre, post };  // norm_first true: normalise each sublayer's input; false: each sum
enum class GeluForm { erf, tanh };  // 0.5 x (1 + erf(x / sqrt 2)), or its tanh approximation

/// A parameter as the file holds it: the name of its tensor and its values as 32-bit floats.
struct Weight {
  std::string tensor;
  std::vector<float> values;
  bool operator==(const Weight&) const = default;
};

/// One encoder layer. Matrices are row-major and multiply from the right (y = x w + b), oriented as
/// compiler::EncoderWeights: wq, wk, wv, wo hidden x hidden, w1 hidden x feed_forward, w2 feed_forward x
/// hidden; wq, wk, wv (and bq, bk, bv) are the thirds of the fused input projection. norm1 is the norm of
/// the attention sublayer (its input in the pre form, its sum in the post form), norm2 that of the
/// feed-forward sublayer; each has a scale and a bias row of hidden values.
struct LayerDescription {
  Weight wq, wk, wv, wo, w1, w2;
  Weight bq, bk, bv, bo, b1, b2;
  Weight norm1_scale, norm1_bias, norm2_scale, norm2_bias;
  bool operator==(const LayerDescription&) const = default;
};

/// A stack of encoder layers of one form on an input of 1 x sequence x hidden.
struct EncoderDescription {
  std::string input;  // the graph's input and output names
  std::string output;
  std::size_t sequence = 0;
  std::size_t hidden = 0;
  std::size_t heads = 0;
  std::size_t feed_forward = 0;
  NormForm norm = NormForm::pre;
  GeluForm gelu = GeluForm::erf;
  float epsilon = 0;
  std::vector<LayerDescription> layers;
  bool operator==(const EncoderDescription&) const = default;
};

/// Reads an ONNX model (the ONNX checker first) and recognises it as an encoder stack; refuses anything
/// else.
Result<EncoderDescription> read_encoder(std::span<const std::uint8_t> bytes);
Result<EncoderDescription> read_encoder(const std::filesystem::path& file);

enum class ElementType { float32, other };

/// An ONNX TensorProto: its name, shape and element type, with values only for 32-bit floats.
struct Tensor {
  std::string name;
  std::vector<std::int64_t> shape;
  ElementType type = ElementType::float32;
  std::vector<float> values{};
  bool operator==(const Tensor&) const = default;
};

/// Reads a serialised TensorProto (input_0.pb, output_0.pb of a test data set). Fails on bytes that do not
/// parse, a negative dimension, or float values that do not match the shape.
Result<Tensor> read_tensor(std::span<const std::uint8_t> bytes);
Result<Tensor> read_tensor(const std::filesystem::path& file);
/// Serialises a 32-bit float tensor; fails when values do not match the shape or the type is not float32.
Result<std::vector<std::uint8_t>> write_tensor(const Tensor& tensor);
Result<void> write_tensor(const Tensor& tensor, const std::filesystem::path& file);

const char* to_string(NormForm form);
const char* to_string(GeluForm form);

}  // namespace yoru::onnx
