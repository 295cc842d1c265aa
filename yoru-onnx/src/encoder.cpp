// Recognises an encoder stack by walking the graph's nodes in order and giving every tensor a value: a
// constant (folded where the export computes shapes) or an activation with its role in the layer and what
// each of its axes holds. Each node must take the values its role expects; the first that does not is
// refused with the reason.

#include <onnx/checker.h>
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <numbers>
#include <numeric>
#include <optional>
#include <unordered_map>

#include "fold.hpp"
#include "tensor.hpp"
#include "yoru/onnx/onnx.hpp"

namespace yoru::onnx {
namespace {

using ::onnx::NodeProto;
using ::onnx::TensorProto;

// What an activation tensor holds in the layer being walked.
enum class Role {
  // An initializer, or numbers folded from Constant and shape nodes; every other role belongs to
  // an activation.
  constant,
  stream,         // a layer's input: the graph input or the previous layer's output
  attention_in,   // pre form: norm1 of the stream
  attention,      // inside attention, see Part
  attention_out,  // the out-projection's result
  attention_sum,  // stream + attention_out
  ffn_in,         // the feed-forward sublayer's input
  ffn_up,         // linear1's result, the activation's argument
  gelu,           // a step of the activation
  ffn_act,        // the activation's result
  ffn_out,        // linear2's result
  ffn_sum,        // post form: the feed-forward sum before norm2
  product,        // a MatMul awaiting its bias
};
// The stages of attention in order: x is the sublayer input with the sequence first, qkv the fused
// projection, q, k and v its thirds, then scaled queries, scores, probabilities and the per-head
// context.
enum class Part { x, qkv, q, k, v, q_scaled, scores, probs, context };
// What each axis holds; size() turns it into a number from the description, with hidden3 being the
// fused projection's width of three hidden.
enum class Axis { batch, seq, hidden, hidden3, heads, head_dim, ff };
// Which of the layer's four weights a product belongs to, chosen in linear() from its input's
// role.
enum class Linear { in_proj, out_proj, up, down };

// One record for every tensor; only the fields of its kind mean anything.
struct Value {
  Role role = Role::constant;
  // A constant: an initializer (decoded when used) or folded numbers.
  const TensorProto* initializer = nullptr;
  // Shape of folded numbers; an initializer's shape is read from the initializer itself.
  std::vector<std::int64_t> dims{};
  std::vector<double> numbers{};
  // Whether folded numbers are integers, as shape arithmetic produces them.
  bool integer = false;
  // An activation, and the layer that made it.
  std::size_t layer = 0;
  Part part = Part::x;
  std::vector<Axis> axes{};
  // Index in gelu_patterns of the step this tensor completed.
  std::size_t gelu_step = 0;
  GeluForm gelu_form = GeluForm::erf;
  // A product awaiting its bias.
  Linear linear = Linear::in_proj;
  // The product's weight values, held only until an Add joins its bias.
  Weight weight{};
};

using Step = std::expected<Value, std::string>;

// x is linear1's result (role ffn_up), previous is the tensor made by the step before, and
// constant is one number compared with close().
struct GeluOperand {
  enum Kind { x, previous, constant } kind;
  double value = 0;
};
// b is absent for a step of one operand; gelu() accepts the two operands in either order.
struct GeluStep {
  std::string_view op;
  GeluOperand a;
  std::optional<GeluOperand> b;
};

constexpr GeluOperand argument{GeluOperand::x};
constexpr GeluOperand previous_step{GeluOperand::previous};
// Builds a constant operand that close() compares against.
constexpr GeluOperand constant_of(double value) {
  return {GeluOperand::constant, value};
}

// The two activations as PyTorch writes them, one node per step.
const std::map<GeluForm, std::vector<GeluStep>> gelu_patterns{
    {GeluForm::erf,
     {{"Div", argument, constant_of(std::sqrt(2.0))},
      {"Erf", previous_step, {}},
      {"Add", previous_step, constant_of(1)},
      {"Mul", argument, previous_step},
      {"Mul", previous_step, constant_of(0.5)}}},
    {GeluForm::tanh,
     {{"Mul", argument, argument},
      {"Mul", argument, previous_step},
      {"Mul", constant_of(0.044715), previous_step},
      {"Add", argument, previous_step},
      {"Mul", constant_of(std::sqrt(2.0 / std::numbers::pi)), previous_step},
      {"Tanh", previous_step, {}},
      {"Add", constant_of(1), previous_step},
      {"Mul", argument, previous_step},
      {"Mul", constant_of(0.5), previous_step}}},
};

// No size of a layer reaches this; bounding them keeps every product of sizes far from overflow.
constexpr std::int64_t largest_size = std::int64_t{1} << 20;

// The tolerance is relative once |b| exceeds 1 and absolute below it. For b = sqrt 2 a is accepted
// within about 1.4e-6.
bool close(double a, double b) {
  return std::abs(a - b) <= 1e-6 * std::max(1.0, std::abs(b));
}

// Formats dimensions for messages; {128, 768} becomes "[128, 768]".
std::string join(const std::vector<std::int64_t>& dims) {
  std::string text = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) text += (i ? ", " : "") + std::to_string(dims[i]);
  return text + "]";
}

// Used once per model. run feeds it the nodes in file order, and the members below carry the layer
// being walked from one node to the next.
class Recogniser {
 public:
  Result<EncoderDescription> run(const ::onnx::GraphProto& graph);

 private:
  Step visit(const NodeProto& node, const std::vector<const Value*>& in);
  std::expected<std::vector<double>, std::string> numbers(const Value& value) const;
  std::size_t size(Axis axis) const;
  std::vector<std::int64_t> sizes(const std::vector<Axis>& axes) const;

  Step fold_constants(const NodeProto& node, const std::vector<const Value*>& in);
  Step shape(const Value& value);
  Step layer_norm(const NodeProto& node, const std::vector<const Value*>& in);
  Step transpose(const NodeProto& node, const Value& value);
  Step reshape(const Value& value, const Value& target);
  Step slice(const std::vector<const Value*>& in);
  Step linear(const NodeProto& node, const std::vector<const Value*>& in);
  Step bias(const Value& product, const Value& bias);
  Step add(const NodeProto& node, const std::vector<const Value*>& in);
  Step scale(const NodeProto& node, const Value& q, const Value& divisor);
  Step attention_matmul(const Value& a, const Value& b);
  Step softmax(const NodeProto& node, const Value& scores);
  Step gelu(const NodeProto& node, const std::vector<const Value*>& in);
  Step finish_layer();
  std::expected<void, std::string> set_epsilon(float epsilon);
  std::expected<void, std::string> start_layer(NormForm form, const std::string& input);

  // Every tensor named so far: initializers, the graph input and each node's output. A node may
  // only use names already here, so nodes must come after what they read.
  std::unordered_map<std::string, Value> values_;
  EncoderDescription description_;
  // The first norm's epsilon; every later norm must carry exactly the same float.
  std::optional<float> epsilon_;
  // The layer being walked.
  LayerDescription layer_;
  // True between start_layer and finish_layer.
  bool started_ = false;
  /// The thirds of this layer's input projection already cut, queries first: each is taken once.
  std::array<bool, 3> thirds_cut_{};
  std::string stream_;       // the latest stream tensor: the graph input or the last layer's output
  std::string layer_input_;  // the stream tensor the layer starts from
  std::string residual_;     // what the feed-forward sum adds back
  // Form of the first completed activation; later layers must use the same one.
  std::optional<GeluForm> gelu_;
};

// head_dim is 0 while heads is still unknown, which avoids a division by zero; feed_forward stays
// 0 until the first up projection sets it. With hidden 768 and heads 12, head_dim is 64.
std::size_t Recogniser::size(Axis axis) const {
  const auto& d = description_;
  switch (axis) {
    case Axis::batch:
      return 1;
    case Axis::seq:
      return d.sequence;
    case Axis::hidden:
      return d.hidden;
    case Axis::hidden3:
      return 3 * d.hidden;
    case Axis::heads:
      return d.heads;
    case Axis::head_dim:
      return d.heads ? d.hidden / d.heads : 0;
    case Axis::ff:
      return d.feed_forward;
  }
  return 0;
}

std::vector<std::int64_t> Recogniser::sizes(const std::vector<Axis>& axes) const {
  std::vector<std::int64_t> dims;
  for (const Axis axis : axes) dims.push_back(static_cast<std::int64_t>(size(axis)));
  return dims;
}

// A folded constant returns its numbers directly. An initializer is decoded only at 4096 elements
// or fewer, and an element count that cannot be computed counts as too large.
std::expected<std::vector<double>, std::string> Recogniser::numbers(const Value& value) const {
  if (value.role != Role::constant) return std::unexpected("takes an activation where a constant belongs");
  if (!value.initializer) return value.numbers;
  if (element_count(value.initializer->dims()).value_or(SIZE_MAX) > 4096)
    return std::unexpected("takes a constant too large to fold");
  auto decoded = tensor_numbers(*value.initializer);
  if (!decoded) return std::unexpected(decoded.error().message);
  return *decoded;
}

// A Shape node folds to a one-dimensional integer constant. For the stream with sequence 128 and
// hidden 768 it yields numbers {1, 128, 768} with dims {3}.
Step Recogniser::shape(const Value& value) {
  const auto dims = value.role == Role::constant
                        ? (value.initializer ? std::vector<std::int64_t>(value.initializer->dims().begin(),
                                                                         value.initializer->dims().end())
                                             : value.dims)
                        : sizes(value.axes);
  return Value{.dims = {static_cast<std::int64_t>(dims.size())},
               .numbers = {dims.begin(), dims.end()},
               .integer = true};
}

// Converts each input into a Constant before fold computes the node; an initializer counts as
// integer exactly when its type is not FLOAT.
Step Recogniser::fold_constants(const NodeProto& node, const std::vector<const Value*>& in) {
  std::vector<Constant> constants;
  for (const Value* value : in) {
    auto folded = numbers(*value);
    if (!folded) return std::unexpected(folded.error());
    const TensorProto* initializer = value->initializer;
    constants.push_back(
        {.dims = initializer
                     ? std::vector<std::int64_t>(initializer->dims().begin(), initializer->dims().end())
                     : value->dims,
         .numbers = std::move(*folded),
         .integer = initializer ? initializer->data_type() != TensorProto::FLOAT : value->integer});
  }
  // A Constant node has no inputs and is read from its own attribute by fold_constant.
  auto folded = in.empty() ? fold_constant(node) : fold(node, constants);
  if (!folded) return std::unexpected(folded.error());
  return Value{
      .dims = std::move(folded->dims), .numbers = std::move(folded->numbers), .integer = folded->integer};
}

std::expected<void, std::string> Recogniser::set_epsilon(float epsilon) {
  if (epsilon_ && *epsilon_ != epsilon)
    return std::unexpected("a norm epsilon other than the first norm's is not supported");
  epsilon_ = epsilon;
  return {};
}

// Called where a layer first touches the stream: a norm in the pre form, the transpose into
// attention in the post form. The first layer fixes the form for the rest of the stack.
std::expected<void, std::string> Recogniser::start_layer(NormForm form, const std::string& input) {
  if (started_) return std::unexpected("a layer starting inside another is not supported");
  if (input != stream_) return std::unexpected("a layer must start from the previous layer's output");
  if (!description_.layers.empty() && description_.norm != form)
    return std::unexpected("layers of both norm forms in one stack are not supported");
  description_.norm = form;
  started_ = true;
  layer_input_ = input;
  return {};
}

Step Recogniser::layer_norm(const NodeProto& node, const std::vector<const Value*>& in) {
  const Value& input = *in[0];
  // A norm must run over the last axis, whether written as -1 or as its index.
  const std::int64_t axis = int_attribute(node, "axis", -1);
  if (axis != -1 && axis != static_cast<std::int64_t>(input.axes.size()) - 1)
    return std::unexpected("a norm over other than the last axis is not supported");
  // visit lets two operands through, and this check refuses them.
  if (in.size() != 3) return std::unexpected("a norm without a bias row is not supported");
  // An absent epsilon attribute counts as 1e-5 for the comparison with earlier norms.
  if (auto set = set_epsilon(float_attribute(node, "epsilon", 1e-5f)); !set)
    return std::unexpected(set.error());
  Weight rows[2];
  for (std::size_t i = 0; i < 2; ++i) {
    const Value& row = *in[i + 1];
    // Scale and bias must be initializers holding exactly hidden values each.
    if (!row.initializer || row.initializer->dims_size() != 1 ||
        row.initializer->dims(0) != static_cast<std::int64_t>(description_.hidden))
      return std::unexpected("a norm's scale and bias must be rows of hidden values from the file");
    auto floats = tensor_floats(*row.initializer);
    if (!floats) return std::unexpected(floats.error().message);
    rows[i] = {row.initializer->name(), std::move(*floats)};
  }
  const auto& name = node.output(0);
  const auto set_norm = [&](Weight& scale, Weight& bias) {
    scale = std::move(rows[0]);
    bias = std::move(rows[1]);
  };
  Value out{.axes = input.axes};
  // The role of the norm's input decides its place in the layer: the stream starts a pre-form
  // layer, and the attention sum becomes the feed-forward input in either form.
  if (input.role == Role::stream) {
    if (auto start = start_layer(NormForm::pre, node.input(0)); !start) return std::unexpected(start.error());
    set_norm(layer_.norm1_scale, layer_.norm1_bias);
    out.role = Role::attention_in;
  } else if (input.role == Role::attention_sum && description_.norm == NormForm::pre) {
    set_norm(layer_.norm2_scale, layer_.norm2_bias);
    out.role = Role::ffn_in;
    // In the pre form the feed-forward sum adds back the attention sum itself.
    residual_ = node.input(0);
  } else if (input.role == Role::attention_sum) {
    set_norm(layer_.norm1_scale, layer_.norm1_bias);
    out.role = Role::ffn_in;
    // In the post form the norm's own output is the residual that the feed-forward sum adds back.
    residual_ = name;
  } else if (input.role == Role::ffn_sum) {
    set_norm(layer_.norm2_scale, layer_.norm2_bias);
    // A post-form layer ends with norm2 of the feed-forward sum; its output becomes the next
    // stream.
    return finish_layer();
  } else {
    return std::unexpected("a norm at this point of an encoder layer is not supported");
  }
  return out;
}

Step Recogniser::finish_layer() {
  // Moves the layer into the stack and clears the state of the one being walked; the returned
  // stream value starts the next layer.
  description_.layers.push_back(std::move(layer_));
  layer_ = {};
  started_ = false;
  thirds_cut_ = {};
  return Value{.role = Role::stream, .axes = {Axis::batch, Axis::seq, Axis::hidden}};
}

Step Recogniser::transpose(const NodeProto& node, const Value& value) {
  const auto* perm_attribute = attribute(node, "perm");
  std::vector<std::int64_t> perm;
  if (perm_attribute) perm.assign(perm_attribute->ints().begin(), perm_attribute->ints().end());
  std::vector<std::int64_t> identity(value.axes.size());
  std::iota(identity.begin(), identity.end(), 0);
  // Without perm the axes reverse, as ONNX defines for Transpose.
  if (!perm_attribute) perm.assign(identity.rbegin(), identity.rend());
  if (!std::ranges::is_permutation(perm, identity))
    return std::unexpected("its permutation does not fit its input");
  Value out = value;
  // Axis i of the result is input axis perm[i]; perm {1, 0, 2} on {batch, seq, hidden} gives {seq,
  // batch, hidden}.
  for (std::size_t i = 0; i < perm.size(); ++i) out.axes[i] = value.axes[static_cast<std::size_t>(perm[i])];
  // Entering attention from the stream or from norm1 requires sequence-first order; coming
  // straight from the stream, this transpose starts a post-form layer.
  if (value.role == Role::stream || value.role == Role::attention_in) {
    if (out.axes != std::vector{Axis::seq, Axis::batch, Axis::hidden})
      return std::unexpected("attention must start by putting the sequence first");
    if (value.role == Role::stream)
      if (auto start = start_layer(NormForm::post, node.input(0)); !start)
        return std::unexpected(start.error());
    out.role = Role::attention;
    out.part = Part::x;
    return out;
  }
  // Inside attention and after the out-projection, any valid permutation passes and only reorders
  // the axes.
  if (value.role == Role::attention || value.role == Role::attention_out) return out;
  return std::unexpected("a transpose at this point of an encoder layer is not supported");
}

Step Recogniser::reshape(const Value& value, const Value& target_value) {
  auto target_numbers = numbers(target_value);
  if (!target_numbers) return std::unexpected(target_numbers.error());
  const auto from = sizes(value.axes);
  // At most three target sizes, each a whole number from -1 to largest_size.
  if (target_numbers->size() > 3 || std::ranges::any_of(*target_numbers, [](double dim) {
        return dim != std::trunc(dim) || dim < -1 || dim > largest_size;
      }))
    return std::unexpected("a reshape to other than up to three sizes of a layer is not supported");
  std::vector<std::int64_t> target(target_numbers->begin(), target_numbers->end());
  // 0 copies the input's dimension, -1 takes what is left.
  std::int64_t known = 1;
  for (std::size_t i = 0; i < target.size(); ++i) {
    // With hidden 8 and sequence 4, the input sizes are {4, 1, 8}. Target {0, 2, -1} copies 4,
    // leaving known = 8 and total = 32, so -1 becomes 4 and the target is {4, 2, 4}.
    if (target[i] == 0 && i < from.size()) target[i] = from[i];
    if (target[i] > 0) known *= target[i];
  }
  std::int64_t total = 1;
  for (const std::int64_t dim : from) total *= dim;
  for (auto& dim : target)
    if (dim == -1 && known > 0) dim = total / known;
  Value out = value;
  const auto S = static_cast<std::int64_t>(description_.sequence);
  const auto H = static_cast<std::int64_t>(description_.hidden);
  // Splits queries, keys or values into heads, so heads times the per-head size must equal hidden.
  // The first split fixes heads for the stack.
  if (value.role == Role::attention && value.axes == std::vector{Axis::seq, Axis::batch, Axis::hidden} &&
      (value.part == Part::q || value.part == Part::k || value.part == Part::v) && target.size() == 3 &&
      target[0] == S && target[1] > 0 && target[1] * target[2] == H) {
    if (description_.heads && description_.heads != static_cast<std::size_t>(target[1]))
      return std::unexpected("heads other than the first layer's are not supported");
    description_.heads = static_cast<std::size_t>(target[1]);
    out.axes = {Axis::seq, Axis::heads, Axis::head_dim};
    return out;
  }
  // Joins the heads of the context back into sequence x hidden for the out-projection.
  if (value.role == Role::attention && value.part == Part::context &&
      value.axes == std::vector{Axis::seq, Axis::heads, Axis::head_dim} && target == std::vector{S, H}) {
    out.axes = {Axis::seq, Axis::hidden};
    return out;
  }
  // Gives the out-projection's result the stream's three axes again, ready for the residual add.
  if (value.role == Role::attention_out && value.axes == std::vector{Axis::seq, Axis::hidden} &&
      target == std::vector<std::int64_t>{S, 1, H}) {
    out.axes = {Axis::seq, Axis::batch, Axis::hidden};
    return out;
  }
  return std::unexpected("a reshape of " + join(from) + " to " + join(target) +
                         " does not fit an encoder layer");
}

Step Recogniser::slice(const std::vector<const Value*>& in) {
  const Value& qkv = *in[0];
  // Only the fused projection's result may be sliced, with at least start and end.
  if (qkv.part != Part::qkv || in.size() < 3) return std::unexpected("only the input projection is sliced");
  std::vector<std::vector<double>> bounds;
  for (std::size_t i = 1; i < in.size(); ++i) {
    auto folded = numbers(*in[i]);
    if (!folded || folded->size() != 1) return std::unexpected("its bounds must be single constants");
    bounds.push_back(*folded);
  }
  const auto H = static_cast<double>(description_.hidden);
  // Missing axes and steps count as axis 0 and step 1; only the last axis, as -1 or 2, is
  // accepted.
  const double axis = bounds.size() > 2 ? bounds[2][0] : 0;
  const double step = bounds.size() > 3 ? bounds[3][0] : 1;
  const double start = bounds[0][0];
  // A cut must be one whole third. With hidden 8, start 8 and end 16 select the second third, the
  // keys.
  if ((axis != -1 && axis != 2) || step != 1 || bounds[1][0] != start + H || std::fmod(start, H) != 0 ||
      start < 0 || start > 2 * H)
    return std::unexpected("a cut of the input projection other than its thirds is not supported");
  const auto third = static_cast<std::size_t>(start / H);
  // exchange returns the old flag, so taking the same third a second time is refused.
  if (std::exchange(thirds_cut_[third], true))
    return std::unexpected("a third of the input projection cut twice is not supported");
  Value out = qkv;
  out.part = std::array{Part::q, Part::k, Part::v}[third];
  // The last axis narrows from the fused width to hidden.
  out.axes.back() = Axis::hidden;
  return out;
}

// MatMul of an activation by a weight, or Gemm with its bias.
Step Recogniser::linear(const NodeProto& node, const std::vector<const Value*>& in) {
  const Value& input = *in[0];
  const Value& weight = *in[1];
  // Two activations multiplied belong to attention's scores or context, not to a linear layer.
  if (weight.role != Role::constant) return attention_matmul(input, weight);
  struct Fit {
    Linear linear;
    Axis from;
    Axis to;
  };
  std::optional<Fit> fit;
  // The input's role picks the linear layer, and its last axis must be the weight's input size.
  if (input.role == Role::attention && input.part == Part::x)
    fit = Fit{Linear::in_proj, Axis::hidden, Axis::hidden3};
  if (input.role == Role::attention && input.part == Part::context)
    fit = Fit{Linear::out_proj, Axis::hidden, Axis::hidden};
  if (input.role == Role::ffn_in) fit = Fit{Linear::up, Axis::hidden, Axis::ff};
  if (input.role == Role::ffn_act) fit = Fit{Linear::down, Axis::ff, Axis::hidden};
  if (!fit || input.axes.empty() || input.axes.back() != fit->from)
    return std::unexpected("a linear layer at this point of an encoder layer is not supported");
  if (!weight.initializer || weight.initializer->dims_size() != 2)
    return std::unexpected("a linear layer's weight must be a matrix from the file");
  const bool gemm = node.op_type() == "Gemm";
  // Gemm is accepted only as x w + b on a matrix: no transA, alpha and beta equal to 1.
  if (gemm && (int_attribute(node, "transA", 0) != 0 || float_attribute(node, "alpha", 1) != 1 ||
               float_attribute(node, "beta", 1) != 1 || input.axes.size() != 2))
    return std::unexpected("a Gemm other than x w + b of a matrix is not supported");
  const bool transposed = gemm && int_attribute(node, "transB", 0) != 0;
  auto values = tensor_floats(*weight.initializer);
  if (!values) return std::unexpected(values.error().message);
  auto rows = static_cast<std::size_t>(weight.initializer->dims(0));
  auto columns = static_cast<std::size_t>(weight.initializer->dims(1));
  // transB stores the weight as columns x rows; this writes it back row-major as y = x w expects.
  // With 2 x 3, element (0, 1) at index 1 moves to index 1 * 2 + 0 = 2.
  if (transposed) {
    std::vector<float> turned(values->size());
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t c = 0; c < columns; ++c) turned[c * rows + r] = (*values)[r * columns + c];
    *values = std::move(turned);
    std::swap(rows, columns);
  }
  // The first up projection's columns set the feed-forward size, so the size check below accepts
  // it and every later up projection must match it.
  if (fit->linear == Linear::up && !description_.feed_forward && columns <= largest_size)
    description_.feed_forward = columns;
  if (rows != size(fit->from) || columns != size(fit->to))
    return std::unexpected("a weight of " + std::to_string(rows) + " x " + std::to_string(columns) +
                           " does not fit the layer's sizes");
  // The product keeps the input's axes, with the last replaced by the weight's output axis.
  Value product = input;
  product.role = Role::product;
  product.linear = fit->linear;
  product.axes.back() = fit->to;
  product.weight = {weight.initializer->name(), std::move(*values)};
  // A MatMul's product waits for an Add to bring its bias; run refuses any other operation on it.
  if (!gemm) return product;
  if (in.size() < 3) return std::unexpected("a linear layer without a bias is not supported");
  return bias(product, *in[2]);
}

Step Recogniser::bias(const Value& product, const Value& row) {
  const std::size_t columns = size(product.axes.back());
  // The bias must be a one-dimensional initializer with one value per output column.
  if (!row.initializer || element_count(row.initializer->dims()) != columns ||
      row.initializer->dims_size() != 1)
    return std::unexpected("a linear layer's bias must be a row from the file");
  auto values = tensor_floats(*row.initializer);
  if (!values) return std::unexpected(values.error().message);
  Weight bias{row.initializer->name(), std::move(*values)};
  Value out = product;
  out.weight = {};
  // A filled weight slot means this layer already has that linear layer.
  const auto place = [&](Weight& weight, Weight& slot_bias) -> std::expected<void, std::string> {
    if (!weight.tensor.empty())
      return std::unexpected("a second such linear layer in one layer is not supported");
    weight = product.weight;
    slot_bias = std::move(bias);
    return {};
  };
  std::expected<void, std::string> placed;
  switch (product.linear) {
    // Splits the fused hidden x 3 hidden matrix by columns. With hidden 2, each row holds 6
    // values: wq takes 0 to 1, wk 2 to 3 and wv 4 to 5; the bias splits the same way.
    case Linear::in_proj: {
      if (!layer_.wq.tensor.empty())
        return std::unexpected("a second input projection in one layer is not supported");
      const std::size_t H = description_.hidden;
      Weight* weights[] = {&layer_.wq, &layer_.wk, &layer_.wv};
      Weight* biases[] = {&layer_.bq, &layer_.bk, &layer_.bv};
      for (std::size_t third = 0; third < 3; ++third) {
        weights[third]->tensor = product.weight.tensor;
        biases[third]->tensor = bias.tensor;
        for (std::size_t r = 0; r < H; ++r) {
          const auto row_start =
              product.weight.values.begin() + static_cast<std::ptrdiff_t>(r * 3 * H + third * H);
          weights[third]->values.insert(weights[third]->values.end(), row_start,
                                        row_start + static_cast<std::ptrdiff_t>(H));
        }
        const auto bias_start = bias.values.begin() + static_cast<std::ptrdiff_t>(third * H);
        biases[third]->values.assign(bias_start, bias_start + static_cast<std::ptrdiff_t>(H));
      }
      // The fused result enters attention, to be sliced into its thirds.
      out.role = Role::attention;
      out.part = Part::qkv;
      return out;
    }
    case Linear::out_proj:
      placed = place(layer_.wo, layer_.bo);
      out.role = Role::attention_out;
      break;
    case Linear::up:
      placed = place(layer_.w1, layer_.b1);
      out.role = Role::ffn_up;
      break;
    case Linear::down:
      placed = place(layer_.w2, layer_.b2);
      out.role = Role::ffn_out;
      break;
  }
  if (!placed) return std::unexpected(placed.error());
  return out;
}

Step Recogniser::add(const NodeProto& node, const std::vector<const Value*>& in) {
  const Value& a = *in[0];
  const Value& b = *in[1];
  // A product plus a constant row in either order is the bias of a linear layer.
  if (a.role == Role::product || b.role == Role::product)
    return a.role == Role::product ? bias(a, b) : bias(b, a);
  const std::vector<Axis> stream_axes{Axis::batch, Axis::seq, Axis::hidden};
  const auto is = [&](Role role, const std::string& name) {
    return (a.role == role && node.input(0) == name) || (b.role == role && node.input(1) == name);
  };
  const auto has = [&](Role role) { return a.role == role || b.role == role; };
  // The attention sum adds the out-projection, back in stream axes, to the exact tensor the layer
  // started from, and the two operands must differ.
  if (has(Role::attention_out) && a.axes == stream_axes && b.axes == stream_axes &&
      node.input(0) != node.input(1) && (node.input(0) == layer_input_ || node.input(1) == layer_input_))
    return Value{.role = Role::attention_sum, .axes = stream_axes};
  // The feed-forward sum must add back residual_ by name. The pre form ends the layer here; the
  // post form still needs norm2.
  if (has(Role::ffn_out) && a.axes == stream_axes && b.axes == stream_axes &&
      (is(Role::attention_sum, residual_) || is(Role::ffn_in, residual_))) {
    if (description_.norm == NormForm::pre) return finish_layer();
    return Value{.role = Role::ffn_sum, .axes = stream_axes};
  }
  return std::unexpected("an addition at this point of an encoder layer is not supported");
}

Step Recogniser::scale(const NodeProto& node, const Value& q, const Value& divisor) {
  const auto folded = numbers(divisor);
  // The divisor must be a single constant, and the queries must already be in heads x sequence x
  // head order.
  if (!folded || folded->size() != 1 || q.part != Part::q ||
      q.axes != std::vector{Axis::heads, Axis::seq, Axis::head_dim})
    return std::unexpected("only the queries are scaled, by a constant");
  const double root = std::sqrt(static_cast<double>(size(Axis::head_dim)));
  // Div must divide by sqrt(head size), Mul must multiply by its inverse; with a head size of 64
  // that is Div by 8 or Mul by 0.125.
  const double expected = node.op_type() == "Div" ? root : 1 / root;
  if (!close((*folded)[0], expected))
    return std::unexpected("a score scale other than 1 / sqrt(head size) is not supported");
  Value out = q;
  out.part = Part::q_scaled;
  return out;
}

Step Recogniser::attention_matmul(const Value& a, const Value& b) {
  const std::vector<Axis> heads_seq_dim{Axis::heads, Axis::seq, Axis::head_dim};
  Value out = a;
  // Scaled queries times keys transposed to heads x head x sequence give scores of heads x
  // sequence x sequence.
  if (a.part == Part::q_scaled && b.part == Part::k && a.axes == heads_seq_dim &&
      b.axes == std::vector{Axis::heads, Axis::head_dim, Axis::seq}) {
    out.part = Part::scores;
    out.axes = {Axis::heads, Axis::seq, Axis::seq};
    return out;
  }
  // Probabilities times values give the per-head context, in heads x sequence x head order.
  if (a.part == Part::probs && b.part == Part::v && b.axes == heads_seq_dim) {
    out.part = Part::context;
    out.axes = heads_seq_dim;
    return out;
  }
  return std::unexpected("a product at this point of attention is not supported");
}

Step Recogniser::softmax(const NodeProto& node, const Value& scores) {
  const std::int64_t axis = int_attribute(node, "axis", -1);
  // The softmax must run over the scores' last axis, the keys.
  if (scores.part != Part::scores || (axis != -1 && axis != 2))
    return std::unexpected("only the attention scores take a softmax, over their keys");
  Value out = scores;
  out.part = Part::probs;
  return out;
}

Step Recogniser::gelu(const NodeProto& node, const std::vector<const Value*>& in) {
  const auto operand_fits = [&](const GeluOperand& operand, const Value& value, std::size_t step,
                                GeluForm form) {
    switch (operand.kind) {
      case GeluOperand::x:
        return value.role == Role::ffn_up;
      case GeluOperand::previous:
        // A previous operand must come from the step just before, and from the same form, so the
        // erf and tanh chains never mix.
        return value.role == Role::gelu && value.gelu_form == form && value.gelu_step + 1 == step;
      case GeluOperand::constant: {
        const auto folded = numbers(value);
        return folded && folded->size() == 1 && close((*folded)[0], operand.value);
      }
    }
    return false;
  };
  const auto step_fits = [&](const GeluStep& pattern, std::size_t step, GeluForm form) {
    if (pattern.op != node.op_type() || in.size() != (pattern.b ? 2u : 1u)) return false;
    if (!pattern.b) return operand_fits(pattern.a, *in[0], step, form);
    return (operand_fits(pattern.a, *in[0], step, form) && operand_fits(*pattern.b, *in[1], step, form)) ||
           (operand_fits(pattern.a, *in[1], step, form) && operand_fits(*pattern.b, *in[0], step, form));
  };
  // Each node is tried against every step of both forms, erf first, and the first step it fits
  // decides its value.
  for (const auto& [form, pattern] : gelu_patterns) {
    for (std::size_t step = 0; step < pattern.size(); ++step) {
      if (!step_fits(pattern[step], step, form)) continue;
      // A node that fits a step before the last becomes an intermediate gelu value that records
      // which step it completed.
      if (step + 1 < pattern.size())
        return Value{.role = Role::gelu, .axes = in[0]->axes, .gelu_step = step, .gelu_form = form};
      // The last step completes the activation; its form must agree with earlier layers.
      if (gelu_ && *gelu_ != form)
        return std::unexpected("layers of both GeLU forms in one stack are not supported");
      gelu_ = form;
      return Value{.role = Role::ffn_act, .axes = {Axis::batch, Axis::seq, Axis::ff}};
    }
  }
  // A node on linear1's result that is neither Div nor Mul, such as a Relu, is refused by name as
  // an activation; Div and Mul there start a GeLU of one form, so they get the general message.
  const bool on_argument =
      std::ranges::any_of(in, [](const Value* value) { return value->role == Role::ffn_up; }) &&
      std::ranges::none_of(in, [](const Value* value) { return value->role == Role::gelu; });
  if (on_argument && node.op_type() != "Div" && node.op_type() != "Mul")
    return std::unexpected(node.op_type() + " activation is not supported");
  return std::unexpected("it does not fit the GeLU of either form");
}

Step Recogniser::visit(const NodeProto& node, const std::vector<const Value*>& in) {
  const auto& op = node.op_type();
  const bool all_constant =
      std::ranges::all_of(in, [](const Value* value) { return value->role == Role::constant; });
  const auto arity = [&](std::size_t low, std::size_t high) { return in.size() >= low && in.size() <= high; };
  // Constant, Identity and Shape are handled before the constant check, since Identity and Shape
  // may also take activations.
  if (op == "Constant") return fold_constants(node, {});
  if (op == "Identity" && arity(1, 1)) return *in[0];
  if (op == "Shape" && arity(1, 1)) return shape(*in[0]);
  // A node on constants only is shape arithmetic and gets folded; this also catches a Reshape of a
  // constant.
  if (all_constant && !in.empty() && foldable(op)) return fold_constants(node, in);
  if (all_constant)
    return std::unexpected(op + " is not an operation of an encoder layer's shape arithmetic");
  const bool in_ffn = std::ranges::any_of(
      in, [](const Value* value) { return value->role == Role::ffn_up || value->role == Role::gelu; });
  // Every node touching the activation goes to gelu(), so its Add and Mul are never read as a bias
  // or a scale.
  if (in_ffn) return gelu(node, in);
  if (op == "LayerNormalization" && arity(2, 3)) return layer_norm(node, in);
  if (op == "Transpose" && arity(1, 1)) return transpose(node, *in[0]);
  // A constant first operand was folded above, so only activations reach reshape().
  if (op == "Reshape" && arity(2, 2) && in[0]->role != Role::constant) return reshape(*in[0], *in[1]);
  if (op == "Slice" && arity(3, 5) && in[0]->role == Role::attention) return slice(in);
  if ((op == "MatMul" && arity(2, 2)) || (op == "Gemm" && arity(2, 3))) return linear(node, in);
  if (op == "Add" && arity(2, 2)) return add(node, in);
  // A Div or Mul is a score scale only when its first operand is an attention tensor.
  if ((op == "Div" || op == "Mul") && arity(2, 2) && in[0]->role == Role::attention)
    return scale(node, *in[0], *in[1]);
  if (op == "Softmax" && arity(1, 1)) return softmax(node, *in[0]);
  const bool known = op == "LayerNormalization" || op == "Transpose" || op == "Reshape" || op == "Slice" ||
                     op == "MatMul" || op == "Gemm" || op == "Add" || op == "Div" || op == "Mul" ||
                     op == "Softmax";
  // The operation is one an encoder layer uses, but not with these operands or at this point.
  if (known) return std::unexpected("its operands do not fit an encoder layer");
  return std::unexpected(op + " is not an operation of an encoder layer");
}

Result<EncoderDescription> Recogniser::run(const ::onnx::GraphProto& graph) {
  // Initializers become constants that point into the graph, which the caller's model keeps alive
  // for the whole walk.
  for (const TensorProto& initializer : graph.initializer())
    values_[initializer.name()] = Value{.initializer = &initializer};
  std::vector<const ::onnx::ValueInfoProto*> inputs;
  // Graph inputs that name an initializer are not counted, so exactly one true input must remain.
  for (const auto& input : graph.input())
    if (!values_.contains(input.name())) inputs.push_back(&input);
  if (inputs.size() != 1 || graph.output_size() != 1)
    return std::unexpected(ImportError{"an encoder has one input and one output"});
  const auto& type = inputs[0]->type();
  const auto& dims = type.tensor_type().shape().dim();
  // The input must be float32 and fully sized: three dimensions, each from 1 to largest_size, with
  // a batch of 1.
  if (!type.has_tensor_type() || type.tensor_type().elem_type() != TensorProto::FLOAT || dims.size() != 3 ||
      std::ranges::any_of(dims,
                          [](const auto& dim) {
                            return !dim.has_dim_value() || dim.dim_value() <= 0 ||
                                   dim.dim_value() > largest_size;
                          }) ||
      dims[0].dim_value() != 1)
    return std::unexpected(ImportError{"the input '" + inputs[0]->name() +
                                       "' must be float32 of a fixed shape 1 x sequence x hidden"});
  description_.input = inputs[0]->name();
  description_.output = graph.output(0).name();
  description_.sequence = static_cast<std::size_t>(dims[1].dim_value());
  description_.hidden = static_cast<std::size_t>(dims[2].dim_value());
  // The graph input is the first stream.
  values_[description_.input] = Value{.role = Role::stream, .axes = {Axis::batch, Axis::seq, Axis::hidden}};
  stream_ = description_.input;

  for (const NodeProto& node : graph.node()) {
    const auto refuse = [&](const std::string& why) {
      return std::unexpected(ImportError{"node '" + node.name() + "' (" + node.op_type() + "): " + why});
    };
    if (!node.domain().empty() && node.domain() != "ai.onnx")
      return refuse("operations of the domain '" + node.domain() + "' are not supported");
    // An omitted optional input may only trail: one in the middle would shift the operands after it.
    const auto omitted = std::ranges::find(node.input(), std::string());
    if (std::any_of(omitted, node.input().end(), [](const std::string& name) { return !name.empty(); }))
      return refuse("an omitted input before a given one is not supported");
    // Folding reads a whole shape and a reshape's zeros as copies, as they are by default.
    if ((node.op_type() == "Shape" && (attribute(node, "start") || attribute(node, "end"))) ||
        (node.op_type() == "Reshape" && int_attribute(node, "allowzero", 0) != 0))
      return refuse("its attributes are not supported");
    // Empty names are dropped, so omitted trailing inputs just shorten the operand list.
    std::vector<const Value*> in;
    for (const std::string& name : node.input()) {
      if (name.empty()) continue;
      const auto found = values_.find(name);
      if (found == values_.end()) return refuse("its input '" + name + "' is not known");
      in.push_back(&found->second);
    }
    // Only the first output is recorded, so nodes with several outputs are refused.
    if (node.output_size() != 1) return refuse("an operation of more than one output is not supported");
    // A MatMul's product may only meet the Add that gives it its bias.
    if (std::ranges::any_of(in, [](const Value* value) { return value->role == Role::product; }) &&
        node.op_type() != "Add")
      return refuse("a linear layer without its bias is not supported");
    // Within a layer, only its own tensors and the stream it started from mix.
    if (std::ranges::any_of(in, [&](const Value* value) {
          return value->role != Role::constant && value->role != Role::stream &&
                 value->layer != description_.layers.size();
        }))
      return refuse("it takes a tensor of an earlier layer");
    // Without inputs, only Constant may be visited; Identity with none still fails in visit.
    if (node.op_type() != "Constant" && node.op_type() != "Identity" && in.empty())
      return refuse("an operation without inputs is not supported");
    auto value = visit(node, in);
    if (!value) return refuse(value.error());
    // A bias joined: the weight now lives in the layer, and a second join is refused by its filled slot.
    for (const std::string& name : node.input())
      if (auto found = values_.find(name); found != values_.end() && found->second.role == Role::product)
        found->second.weight = {};
    // Activations are stamped with the current layer; the stream and constants stay free to cross
    // layers.
    if (value->role != Role::constant && value->role != Role::stream)
      value->layer = description_.layers.size();
    // Copies made by Identity leave stream_ on the tensor they copy.
    if (value->role == Role::stream && node.op_type() != "Identity") stream_ = node.output(0);
    values_[node.output(0)] = std::move(*value);
  }
  // The graph's output must be the latest stream, with at least one layer finished and none still
  // open.
  if (description_.output != stream_ || description_.layers.empty() || started_)
    return std::unexpected(
        ImportError{"the output '" + description_.output + "' is not the end of an encoder layer"});
  // These fall back to 0 and erf when no norm or activation was recorded.
  description_.epsilon = epsilon_.value_or(0);
  description_.gelu = gelu_.value_or(GeluForm::erf);
  return std::move(description_);
}

}  // namespace

namespace {

Result<EncoderDescription> recognise(const ::onnx::ModelProto& model) {
  // The checker runs before recognition, and any exception it throws becomes an import error.
  try {
    ::onnx::checker::check_model(model);
  } catch (const std::exception& error) {
    return std::unexpected(ImportError{std::string("the ONNX checker refuses the model: ") + error.what()});
  }
  // The opset of the default domain, named empty or "ai.onnx", must be 17.
  const auto opset = std::ranges::find_if(model.opset_import(), [](const auto& entry) {
    return entry.domain().empty() || entry.domain() == "ai.onnx";
  });
  if (opset == model.opset_import().end() || opset->version() != 17)
    return std::unexpected(ImportError{"only models of opset 17 are supported"});
  return Recogniser{}.run(model.graph());
}

}  // namespace

Result<EncoderDescription> read_encoder(std::span<const std::uint8_t> bytes) {
  ::onnx::ModelProto model;
  // ParseFromArray takes an int size, so anything larger is refused before parsing.
  if (bytes.size() > std::numeric_limits<int>::max() ||
      !model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return std::unexpected(ImportError{"not an ONNX model"});
  return recognise(model);
}

// Parsed from the stream, so a large model is not held twice.
Result<EncoderDescription> read_encoder(const std::filesystem::path& file) {
  // A file that cannot be opened gets its own message, separate from one that does not parse.
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(ImportError{"cannot open " + file.string()});
  ::onnx::ModelProto model;
  if (!model.ParseFromIstream(&in)) return std::unexpected(ImportError{"not an ONNX model"});
  return recognise(model);
}

// Gives the form's name for printing.
const char* to_string(NormForm form) {
  return form == NormForm::pre ? "pre-norm" : "post-norm";
}
const char* to_string(GeluForm form) {
  return form == GeluForm::erf ? "erf GeLU" : "tanh GeLU";
}

}  // namespace yoru::onnx
