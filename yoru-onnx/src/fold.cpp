/*
 * Evaluates ONNX nodes whose inputs are already known constants and returns either a Constant
 * (dims, values held as doubles, and an integer flag) or an error message. The attribute helpers
 * read node parameters and the tensor of a Constant node. fold sends Add, Sub, Mul and Div to
 * elementwise arithmetic and every other op to the shape-op folder, which handles Cast, Concat,
 * Unsqueeze, Squeeze, Reshape and Gather, and treats any remaining op as a Slice. foldable lists
 * exactly the op types that fold has a path for.
 */
#include "fold.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "tensor.hpp"

namespace yoru::onnx {

using ::onnx::NodeProto;
using ::onnx::TensorProto;

const ::onnx::AttributeProto* attribute(const NodeProto& node, std::string_view name) {
  // The projection compares each attribute's name, so with duplicate names the first match wins.
  const auto found = std::ranges::find(node.attribute(), name, &::onnx::AttributeProto::name);
  return found == node.attribute().end() ? nullptr : &*found;
}

std::int64_t int_attribute(const NodeProto& node, std::string_view name, std::int64_t fallback) {
  const auto* found = attribute(node, name);
  // Reads the integer field whatever type the attribute declares.
  return found ? found->i() : fallback;
}

float float_attribute(const NodeProto& node, std::string_view name, float fallback) {
  const auto* found = attribute(node, name);
  return found ? found->f() : fallback;
}

Folding fold_constant(const NodeProto& node) {
  const auto* tensor = attribute(node, "value");
  if (!tensor || !tensor->has_t())
    return std::unexpected("a Constant without a tensor value is not supported");
  auto decoded = tensor_numbers(tensor->t());
  if (!decoded) return std::unexpected(decoded.error().message);
  // Any element type other than FLOAT, such as INT64, sets the integer flag, so later arithmetic
  // on it truncates.
  return Constant{.dims = {tensor->t().dims().begin(), tensor->t().dims().end()},
                  .numbers = std::move(*decoded),
                  .integer = tensor->t().data_type() != TensorProto::FLOAT};
}

namespace {

Folding fold_arithmetic(const NodeProto& node, const Constant& a, const Constant& b) {
  const auto* left = &a.numbers;
  const auto* right = &b.numbers;
  // Only scalars broadcast: sizes 3 and 1 give three results, but sizes 2 and 3 are rejected.
  const bool broadcast = left->size() == 1 || right->size() == 1;
  if (left->empty() || right->empty() || (left->size() != right->size() && !broadcast))
    return std::unexpected("folds only equal or scalar operands");
  const auto& op = node.op_type();
  const bool integer = a.integer && b.integer;
  // The shape comes from the longer operand, and from the left one when the sizes are equal.
  Constant result{.dims = left->size() >= right->size() ? a.dims : b.dims, .integer = integer};
  for (std::size_t i = 0; i < std::max(left->size(), right->size()); ++i) {
    const double l = (*left)[left->size() == 1 ? 0 : i];
    const double r = (*right)[right->size() == 1 ? 0 : i];
    // The zero check runs before computing, so a failed division returns no partial result.
    if (op == "Div" && r == 0) return std::unexpected("divides by zero");
    // Any op other than Add, Sub or Mul divides; fold sends only these four here.
    const double folded = op == "Add" ? l + r : op == "Sub" ? l - r : op == "Mul" ? l * r : l / r;
    // Truncation is toward zero: an integer -7 / 2 gives -3.5, stored as -3.
    result.numbers.push_back(integer ? std::trunc(folded) : folded);
  }
  return result;
}

// Gather, Concat, Unsqueeze, Squeeze, Cast, Slice and Reshape of constants: the export's shape arithmetic.
Folding fold_shape_op(const NodeProto& node, const std::vector<Constant>& in) {
  std::vector<std::vector<double>> operands;
  for (const Constant& constant : in) operands.push_back(constant.numbers);
  const auto& op = node.op_type();
  // The input list must not be empty, because front() is read without a check.
  const Constant& first = in.front();
  if (op == "Cast") {
    const std::int64_t to = int_attribute(node, "to", 0);
    Constant cast = first;
    // Only the flag changes and the values stay as they are; a missing "to" reads as 0, which is
    // not FLOAT, so the result counts as integer.
    cast.integer = to != TensorProto::FLOAT;
    return cast;
  }
  if (op == "Concat") {
    Constant joined{.integer = first.integer};
    for (const auto& part : operands) joined.numbers.insert(joined.numbers.end(), part.begin(), part.end());
    // The result is always one-dimensional, whatever the input shapes were, and it takes its
    // integer flag from the first input.
    joined.dims = {static_cast<std::int64_t>(joined.numbers.size())};
    return joined;
  }
  if (op == "Unsqueeze" || op == "Squeeze" || op == "Reshape") {
    // Only the element count matters for the folded shape vectors, which are at most one-dimensional.
    const std::int64_t count = static_cast<std::int64_t>(operands[0].size());
    // Extra inputs such as axes or a target shape are ignored; only a one-element Squeeze yields a
    // scalar.
    return Constant{.dims = count == 1 && op == "Squeeze" ? std::vector<std::int64_t>{} : std::vector{count},
                    .numbers = operands[0],
                    .integer = first.integer};
  }
  const auto index = [&](double raw, std::size_t length) -> std::optional<std::size_t> {
    const auto signed_length = static_cast<double>(length);
    // A negative index wraps once: -1 over four elements gives 3, while -5 stays negative and is
    // rejected.
    const double wrapped = raw < 0 ? raw + signed_length : raw;
    if (!std::isfinite(wrapped) || wrapped < 0 || wrapped >= signed_length) return std::nullopt;
    return static_cast<std::size_t>(wrapped);
  };
  if (op == "Gather") {
    if (int_attribute(node, "axis", 0) != 0 || first.dims.size() > 1)
      return std::unexpected("folds a Gather of one-dimensional shapes only");
    // The output takes the shape of the indices, so scalar indices give a scalar.
    Constant gathered{.dims = in[1].dims, .integer = first.integer};
    for (const double raw : operands[1]) {
      const auto at = index(raw, operands[0].size());
      if (!at) return std::unexpected("gathers outside its data");
      gathered.numbers.push_back(operands[0][*at]);
    }
    return gathered;
  }
  // Slice of a one-dimensional constant along its only axis, step 1.
  if (operands.size() < 3 || operands[1].size() != 1 || operands[2].size() != 1 ||
      std::isnan(operands[1][0]) || std::isnan(operands[2][0]) ||
      (operands.size() > 3 && operands[3] != std::vector<double>{0}) ||
      (operands.size() > 4 && operands[4] != std::vector<double>{1}))
    return std::unexpected("folds a Slice of one axis with step 1 only");
  const auto length = static_cast<double>(operands[0].size());
  // Out-of-range bounds are clamped rather than rejected: with four elements, start -2 and end 10
  // become 2 and 4.
  const auto clamp = [&](double raw) { return std::clamp(raw < 0 ? raw + length : raw, 0.0, length); };
  const auto begin = static_cast<std::ptrdiff_t>(clamp(operands[1][0]));
  // If end falls before begin, it is raised to begin, giving an empty slice.
  const auto end = std::max(begin, static_cast<std::ptrdiff_t>(clamp(operands[2][0])));
  Constant sliced{.numbers = {operands[0].begin() + begin, operands[0].begin() + end},
                  .integer = first.integer};
  sliced.dims = {static_cast<std::int64_t>(sliced.numbers.size())};
  return sliced;
}

}  // namespace

bool foldable(std::string_view op) {
  return op == "Gather" || op == "Concat" || op == "Unsqueeze" || op == "Squeeze" || op == "Cast" ||
         op == "Slice" || op == "Reshape" || op == "Add" || op == "Sub" || op == "Mul" || op == "Div";
}

Folding fold(const NodeProto& node, const std::vector<Constant>& in) {
  const auto& op = node.op_type();
  if (op == "Add" || op == "Sub" || op == "Mul" || op == "Div") {
    if (in.size() != 2) return std::unexpected("folds arithmetic of two operands only");
    return fold_arithmetic(node, in[0], in[1]);
  }
  return fold_shape_op(node, in);
}

}  // namespace yoru::onnx
