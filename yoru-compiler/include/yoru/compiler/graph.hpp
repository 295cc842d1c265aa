#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "yoru/compiler/error.hpp"

namespace yoru::compiler {

/// Position of a tensor in `Graph::tensors`; planners use it as a plain tensor number.
struct TensorId {
  std::size_t value = 0;
  auto operator<=>(const TensorId&) const = default;
};

/// Position of an operation in `Graph::ops`; planners use it as a plain phase number.
struct OpId {
  std::size_t value = 0;
  auto operator<=>(const OpId&) const = default;
};

std::ostream& operator<<(std::ostream& out, TensorId id);
std::ostream& operator<<(std::ostream& out, OpId id);

enum class DType { F32 };

/// Bytes per element.
std::size_t size(DType dtype);

enum class TensorKind { Input, Weight, Intermediate, Output };

using Shape = std::vector<std::size_t>;

struct Tensor {
  TensorId id;
  std::string name;
  DType dtype = DType::F32;
  Shape shape;
  TensorKind kind = TensorKind::Input;
  std::optional<OpId> producer;

  /// Product of all dimensions.
  std::size_t elements() const;

  bool operator==(const Tensor&) const = default;
};

struct OpKind {
  struct MatMul {
    bool operator==(const MatMul&) const = default;
  };
  struct Add {
    bool operator==(const Add&) const = default;
  };
  struct Mul {
    bool operator==(const Mul&) const = default;
  };
  struct Reshape {
    Shape shape;
    bool operator==(const Reshape&) const = default;
  };
  struct Transpose {
    std::vector<std::size_t> permutation;
    bool operator==(const Transpose&) const = default;
  };
  struct LayerNorm {
    float epsilon = 0.0f;
    bool operator==(const LayerNorm&) const = default;
  };
  struct Softmax {
    std::size_t axis = 0;
    bool operator==(const Softmax&) const = default;
  };
  struct Gelu {
    bool operator==(const Gelu&) const = default;
  };

  std::variant<MatMul, Add, Mul, Reshape, Transpose, LayerNorm, Softmax, Gelu> value;

  OpKind(MatMul kind) : value(kind) {}
  OpKind(Add kind) : value(kind) {}
  OpKind(Mul kind) : value(kind) {}
  OpKind(Reshape kind) : value(std::move(kind)) {}
  OpKind(Transpose kind) : value(std::move(kind)) {}
  OpKind(LayerNorm kind) : value(kind) {}
  OpKind(Softmax kind) : value(kind) {}
  OpKind(Gelu kind) : value(kind) {}

  bool operator==(const OpKind&) const = default;
};

/// The lowercase kernel operation name of an operation kind ("matmul", "layer_norm", ...).
std::string operation_name(const OpKind& kind);

struct Op {
  OpId id;
  std::string name;
  OpKind kind;
  std::vector<TensorId> inputs;
  TensorId output;

  bool operator==(const Op&) const = default;
};

/// An append-only dataflow graph of named tensors and the operations producing them. Operations are
/// stored in creation order, which is a topological order. A failed builder call leaves it unchanged.
///
/// Ids handed to the typed builders and `mark_output` that this graph did not issue are reported as
/// "{name}: unknown input" (and ignored by `mark_output`) rather than read out of bounds.
struct Graph {
  std::vector<Tensor> tensors;
  std::vector<Op> ops;
  std::vector<TensorId> outputs;

  TensorId input(std::string name, Shape shape);
  TensorId weight(std::string name, Shape shape);
  /// The common appender: the new id is the current number of tensors.
  TensorId tensor(std::string name, Shape shape, TensorKind kind, std::optional<OpId> producer);

  /// Appends an operation and its output tensor without checking `shape` against the inputs.
  Result<TensorId> op(std::string name, OpKind kind, std::vector<TensorId> inputs, Shape shape);
  Result<TensorId> matmul(std::string name, TensorId left, TensorId right);
  Result<TensorId> binary(std::string name, OpKind kind, TensorId left, TensorId right);
  Result<TensorId> add(std::string name, TensorId left, TensorId right);
  Result<TensorId> transpose(std::string name, TensorId input, std::vector<std::size_t> permutation);
  Result<TensorId> layer_norm(std::string name, TensorId input, float epsilon);
  Result<TensorId> softmax(std::string name, TensorId input, std::size_t axis);
  Result<TensorId> gelu(std::string name, TensorId input);

  /// Turns the tensor into an `Output` and lists it in `outputs` (twice if marked twice). An id this
  /// graph did not issue is ignored.
  void mark_output(TensorId tensor);

  /// Checks ids, shapes, producers and that there is at least one output.
  Result<void> validate() const;

  bool operator==(const Graph&) const = default;
};

std::ostream& operator<<(std::ostream& out, DType dtype);
std::ostream& operator<<(std::ostream& out, TensorKind kind);
std::ostream& operator<<(std::ostream& out, const Tensor& tensor);
std::ostream& operator<<(std::ostream& out, const OpKind& kind);
std::ostream& operator<<(std::ostream& out, const Op& op);
std::ostream& operator<<(std::ostream& out, const Graph& graph);

}  // namespace yoru::compiler

template <>
struct std::hash<yoru::compiler::TensorId> {
  std::size_t operator()(yoru::compiler::TensorId id) const noexcept {
    return std::hash<std::size_t>{}(id.value);
  }
};

template <>
struct std::hash<yoru::compiler::OpId> {
  std::size_t operator()(yoru::compiler::OpId id) const noexcept {
    return std::hash<std::size_t>{}(id.value);
  }
};
