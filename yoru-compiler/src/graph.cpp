/*
 * Builds a tensor graph one node at a time. `input` and `weight` append leaf tensors. Each op
 * builder checks its input ids and, where it needs them, shapes or axes, derives the output shape
 * and calls `op`, which appends one Intermediate tensor and one Op that name each other. Every id
 * is the element's index in `tensors` or `ops`, so ids follow creation order. `validate` re-checks
 * that correspondence, every shape and the presence of an output, and the stream operators print
 * everything in a brace-delimited form.
 */
#include "yoru/compiler/graph.hpp"

#include <algorithm>
#include <functional>
#include <iomanip>
#include <numeric>
#include <sstream>

#include "detail.hpp"
#include "yoru/compiler/kernels.hpp"

namespace yoru::compiler {
namespace {

// Returns `Result<TensorId>` so that the builders can return it directly; the message is prefixed
// with the op's name.
Result<TensorId> graph_error(const std::string& name, std::string_view what) {
  return std::unexpected(CompileError::graph(name + ": " + std::string(what)));
}

std::string shape_text(const Shape& shape) {
  std::ostringstream out;
  detail::write_list(out, shape);
  return out.str();
}

// True only when the permutation's length equals the rank and each axis below the rank appears
// once: for rank 2, {1, 0} passes, {0, 0} fails on the repeat and {2, 0} fails on the range.
bool is_permutation_of_rank(const std::vector<std::size_t>& permutation, std::size_t rank) {
  if (permutation.size() != rank) return false;
  std::vector<bool> seen(rank, false);
  for (const std::size_t axis : permutation) {
    if (axis >= rank || seen[axis]) return false;
    seen[axis] = true;
  }
  return true;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, TensorId id) {
  return out << "TensorId(" << id.value << ")";
}
std::ostream& operator<<(std::ostream& out, OpId id) {
  return out << "OpId(" << id.value << ")";
}

// Every DType reports 4 bytes; the builders here only ever create F32 tensors.
std::size_t size(DType) {
  return 4;
}

// The product of the dimensions, seeded with 1 so that an empty shape gives 1; {2, 3, 4} gives 24.
std::size_t Tensor::elements() const {
  return std::accumulate(shape.begin(), shape.end(), std::size_t{1}, std::multiplies<>{});
}

std::string operation_name(const OpKind& kind) {
  // Indexed by the variant's alternative index, so this order must follow the alternatives of
  // `OpKind::value`; the static_assert checks only that the counts agree.
  static constexpr std::string_view names[] = {kernels::MATMUL,  kernels::ADD,       kernels::MUL,
                                               kernels::RESHAPE, kernels::TRANSPOSE, kernels::LAYER_NORM,
                                               kernels::SOFTMAX, kernels::GELU};
  static_assert(std::size(names) == std::variant_size_v<decltype(kind.value)>);
  return std::string(names[kind.value.index()]);
}

TensorId Graph::input(std::string name, Shape shape) {
  return tensor(std::move(name), std::move(shape), TensorKind::Input, std::nullopt);
}

TensorId Graph::weight(std::string name, Shape shape) {
  return tensor(std::move(name), std::move(shape), TensorKind::Weight, std::nullopt);
}

// The id is taken from the size before the push, so `tensors[id.value]` is this tensor, which is
// the invariant `validate` checks.
TensorId Graph::tensor(std::string name, Shape shape, TensorKind kind, std::optional<OpId> producer) {
  const TensorId id{tensors.size()};
  tensors.push_back(Tensor{id, std::move(name), DType::F32, std::move(shape), kind, producer});
  return id;
}

Result<TensorId> Graph::op(std::string name, OpKind kind, std::vector<TensorId> inputs, Shape shape) {
  // Only the id range is checked here; the shape is taken as given, and `validate` later rejects
  // empty or zero-sized shapes.
  if (std::ranges::any_of(inputs, [&](TensorId input) { return input.value >= tensors.size(); }))
    return graph_error(name, "unknown input");
  // `id` is the index this op will take, and the output tensor records it as its producer before
  // the op is pushed, so the two point at each other.
  const OpId id{ops.size()};
  const TensorId output = tensor(name, std::move(shape), TensorKind::Intermediate, id);
  ops.push_back(Op{id, std::move(name), std::move(kind), std::move(inputs), output});
  return output;
}

Result<TensorId> Graph::matmul(std::string name, TensorId left, TensorId right) {
  if (left.value >= tensors.size() || right.value >= tensors.size())
    return graph_error(name, "unknown input");
  const Shape& a = tensors[left.value].shape;
  const Shape& b = tensors[right.value].shape;
  // Both operands must have rank 2 with matching inner sizes: {4, 8} × {8, 16} gives {4, 16},
  // while {4, 8} × {16, 8} fails.
  if (a.size() != 2 || b.size() != 2 || a[1] != b[0])
    return graph_error(name, "incompatible matmul " + shape_text(a) + " x " + shape_text(b));
  Shape shape{a[0], b[1]};
  return op(std::move(name), OpKind::MatMul{}, {left, right}, std::move(shape));
}

Result<TensorId> Graph::binary(std::string name, OpKind kind, TensorId left, TensorId right) {
  if (left.value >= tensors.size() || right.value >= tensors.size())
    return graph_error(name, "unknown input");
  // Shapes must match exactly, with no broadcasting: {2, 3} and {3} are rejected.
  if (tensors[left.value].shape != tensors[right.value].shape)
    return graph_error(name, "binary shapes differ");
  Shape shape = tensors[left.value].shape;
  return op(std::move(name), std::move(kind), {left, right}, std::move(shape));
}

Result<TensorId> Graph::add(std::string name, TensorId left, TensorId right) {
  return binary(std::move(name), OpKind::Add{}, left, right);
}

Result<TensorId> Graph::transpose(std::string name, TensorId input, std::vector<std::size_t> permutation) {
  if (input.value >= tensors.size()) return graph_error(name, "unknown input");
  const Shape& in = tensors[input.value].shape;
  if (!is_permutation_of_rank(permutation, in.size()))
    return graph_error(name, "invalid transpose permutation");
  Shape shape;
  shape.reserve(permutation.size());
  // Output dimension i is input dimension permutation[i], so {2, 3, 4} with {2, 0, 1} gives {4, 2,
  // 3}.
  for (const std::size_t axis : permutation) shape.push_back(in[axis]);
  return op(std::move(name), OpKind::Transpose{std::move(permutation)}, {input}, std::move(shape));
}

// Epsilon is stored as given, and the output keeps the input's shape.
Result<TensorId> Graph::layer_norm(std::string name, TensorId input, float epsilon) {
  if (input.value >= tensors.size()) return graph_error(name, "unknown input");
  Shape shape = tensors[input.value].shape;
  return op(std::move(name), OpKind::LayerNorm{epsilon}, {input}, std::move(shape));
}

Result<TensorId> Graph::softmax(std::string name, TensorId input, std::size_t axis) {
  if (input.value >= tensors.size()) return graph_error(name, "unknown input");
  // The axis must name an existing dimension: rank 2 allows 0 or 1.
  if (axis >= tensors[input.value].shape.size()) return graph_error(name, "softmax axis out of range");
  Shape shape = tensors[input.value].shape;
  return op(std::move(name), OpKind::Softmax{axis}, {input}, std::move(shape));
}

Result<TensorId> Graph::gelu(std::string name, TensorId input) {
  if (input.value >= tensors.size()) return graph_error(name, "unknown input");
  Shape shape = tensors[input.value].shape;
  return op(std::move(name), OpKind::Gelu{}, {input}, std::move(shape));
}

// Unknown ids are ignored without error. A known tensor becomes Output whatever its kind was, and
// marking it twice lists it twice.
void Graph::mark_output(TensorId tensor) {
  if (tensor.value >= tensors.size()) return;
  tensors[tensor.value].kind = TensorKind::Output;
  outputs.push_back(tensor);
}

Result<void> Graph::validate() const {
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const Tensor& t = tensors[i];
    // Checks that each tensor sits at the index of its id and that its shape is non-empty with no
    // zero dimension.
    if (t.id.value != i || t.shape.empty() || std::ranges::find(t.shape, 0u) != t.shape.end())
      return std::unexpected(CompileError::graph("invalid tensor " + t.name));
  }
  // Checks that each op sits at its id's index, that its inputs and output are known, and that its
  // output names this op as its producer.
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Op& o = ops[i];
    const auto known = [&](TensorId id) { return id.value < tensors.size(); };
    if (o.id.value != i || !std::ranges::all_of(o.inputs, known) || !known(o.output) ||
        tensors[o.output.value].producer != std::optional<OpId>(o.id))
      return std::unexpected(CompileError::graph("invalid op " + o.name));
  }
  // A graph with no marked output fails even when all of its tensors and ops are consistent.
  if (outputs.empty()) return std::unexpected(CompileError::graph("graph has no outputs"));
  return {};
}

std::ostream& operator<<(std::ostream& out, DType) {
  return out << "F32";
}

std::ostream& operator<<(std::ostream& out, TensorKind kind) {
  // Indexed by the enumerator's value, so this order must follow the declaration order of
  // TensorKind.
  static constexpr const char* names[] = {"Input", "Weight", "Intermediate", "Output"};
  return out << names[static_cast<std::size_t>(kind)];
}

std::ostream& operator<<(std::ostream& out, const Tensor& tensor) {
  out << "Tensor { id: " << tensor.id << ", name: " << std::quoted(tensor.name) << ", dtype: " << tensor.dtype
      << ", shape: ";
  detail::write_list(out, tensor.shape) << ", kind: " << tensor.kind << ", producer: ";
  if (tensor.producer)
    out << "Some(" << *tensor.producer << ")";
  else
    out << "None";
  return out << " }";
}

std::ostream& operator<<(std::ostream& out, const OpKind& kind) {
  std::visit(
      detail::Overloaded{
          [&](const OpKind::MatMul&) { out << "MatMul"; },
          [&](const OpKind::Add&) { out << "Add"; },
          [&](const OpKind::Mul&) { out << "Mul"; },
          [&](const OpKind::Reshape& k) { detail::write_list(out << "Reshape { shape: ", k.shape) << " }"; },
          [&](const OpKind::Transpose& k) {
            detail::write_list(out << "Transpose { permutation: ", k.permutation) << " }";
          },
          [&](const OpKind::LayerNorm& k) { out << "LayerNorm { epsilon: " << k.epsilon << " }"; },
          [&](const OpKind::Softmax& k) { out << "Softmax { axis: " << k.axis << " }"; },
          [&](const OpKind::Gelu&) { out << "Gelu"; },
      },
      kind.value);
  return out;
}

std::ostream& operator<<(std::ostream& out, const Op& op) {
  out << "Op { id: " << op.id << ", name: " << std::quoted(op.name) << ", kind: " << op.kind << ", inputs: ";
  return detail::write_list(out, op.inputs) << ", output: " << op.output << " }";
}

std::ostream& operator<<(std::ostream& out, const Graph& graph) {
  out << "Graph { tensors: ";
  detail::write_list(out, graph.tensors) << ", ops: ";
  detail::write_list(out, graph.ops) << ", outputs: ";
  return detail::write_list(out, graph.outputs) << " }";
}

}  // namespace yoru::compiler
