#pragma once

#include <onnx/onnx_pb.h>

#include <optional>

#include "yoru/onnx/onnx.hpp"

namespace yoru::onnx {

/// The number of elements of a shape; nothing for a negative dimension or an implausibly large count.
std::optional<std::size_t> element_count(std::span<const std::int64_t> dims);
inline std::optional<std::size_t> element_count(const google::protobuf::RepeatedField<std::int64_t>& dims) {
  return element_count(std::span(dims.data(), static_cast<std::size_t>(dims.size())));
}
/// A float32, int64 or int32 tensor's values, checked against its shape.
Result<std::vector<double>> tensor_numbers(const ::onnx::TensorProto& tensor);
/// A float32 tensor's values, checked against its shape.
Result<std::vector<float>> tensor_floats(const ::onnx::TensorProto& tensor);
Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& file);

}  // namespace yoru::onnx
