#pragma once

// Node attributes, and the folding of constants where the export computes shapes.

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace yoru::onnx {

const ::onnx::AttributeProto* attribute(const ::onnx::NodeProto& node, std::string_view name);
std::int64_t int_attribute(const ::onnx::NodeProto& node, std::string_view name, std::int64_t fallback);
float float_attribute(const ::onnx::NodeProto& node, std::string_view name, float fallback);

/// A constant tensor with its values as doubles (exact for the integers of shapes).
struct Constant {
  std::vector<std::int64_t> dims{};
  std::vector<double> numbers{};
  bool integer = false;
};

/// A folded constant, or why the node cannot be folded.
using Folding = std::expected<Constant, std::string>;

/// A Constant node's value.
Folding fold_constant(const ::onnx::NodeProto& node);
/// Whether fold takes this op type.
bool foldable(std::string_view op);
/// Gather, Concat, Unsqueeze, Squeeze, Cast, Slice and Reshape of one-dimensional shapes, and elementwise
/// Add, Sub, Mul and Div of equal or scalar operands (integers divided with truncation).
Folding fold(const ::onnx::NodeProto& node, const std::vector<Constant>& in);

}  // namespace yoru::onnx
