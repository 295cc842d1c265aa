/*
 * Tests the tensor graph builder and checker. Each builder call checks its operands, infers the
 * output shape, appends one op and one Intermediate tensor, and returns the new TensorId or an
 * error. A rejected call leaves the graph as it was. validate() then checks the finished graph and
 * reports only the first broken invariant it finds. The last test covers op names, the stream form
 * of ids and element counts.
 */
#include "yoru/compiler/graph.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace yoru::compiler {
namespace {

// Turns a result into one string, so success and failure compare alike against the expected
// messages; "ok" matches no error message, so a call that is wrongly accepted fails visibly.
std::string error_text(const Result<TensorId>& result) {
  return result.has_value() ? "ok" : result.error().to_string();
}

TEST(GraphBuilder, BuildsTypedOperationsWithTheirShapesAndKinds) {
  Graph graph;
  const TensorId x = graph.input("x", {32, 64});
  const TensorId w = graph.weight("w", {64, 192});
  const auto q = graph.matmul("q", x, w);
  ASSERT_TRUE(q.has_value());
  // Matmul keeps the outer dimensions: [32, 64] x [64, 192] takes 32 rows from x and 192 columns
  // from w.
  EXPECT_EQ(graph.tensors[q->value].shape, (Shape{32, 192}));
  EXPECT_EQ(graph.tensors[q->value].kind, TensorKind::Intermediate);
  EXPECT_EQ(graph.tensors[q->value].name, "q");
  // The first op gets OpId 0, and its output tensor records that op as its producer.
  EXPECT_EQ(graph.tensors[q->value].producer, std::optional<OpId>(OpId{0}));
  EXPECT_EQ(graph.ops[0], (Op{OpId{0}, "q", OpKind::MatMul{}, {x, w}, *q}));

  const TensorId t = graph.input("t", {32, 16});
  const auto transposed = graph.transpose("tt", t, {1, 0});
  ASSERT_TRUE(transposed.has_value());
  // Permutation {1, 0} swaps the two axes, so [32, 16] becomes [16, 32].
  EXPECT_EQ(graph.tensors[transposed->value].shape, (Shape{16, 32}));
  EXPECT_EQ(graph.ops.back().kind, OpKind(OpKind::Transpose{{1, 0}}));

  EXPECT_TRUE(graph.softmax("s", t, 1).has_value());
  EXPECT_TRUE(graph.add("sum", t, t).has_value());
  EXPECT_TRUE(graph.layer_norm("ln", t, 1e-5f).has_value());
  const auto g = graph.gelu("g", t);
  ASSERT_TRUE(g.has_value());

  // Marking the same tensor twice sets its kind to Output once but stores two entries in outputs,
  // and validate still accepts the graph.
  graph.mark_output(*g);
  graph.mark_output(*g);
  EXPECT_EQ(graph.tensors[g->value].kind, TensorKind::Output);
  EXPECT_EQ(graph.outputs, (std::vector<TensorId>{*g, *g}));
  EXPECT_TRUE(graph.validate().has_value());
}

TEST(GraphBuilder, RejectsBadOperandsAndLeavesTheGraphUnchanged) {
  Graph graph;
  const TensorId a = graph.input("a", {32, 64});
  const TensorId b = graph.input("b", {32, 192});
  const TensorId c = graph.input("c", {64, 32});
  const TensorId rank3 = graph.input("r", {2, 32, 64});
  const TensorId foreign{99};
  // Copy taken before the failing calls; comparing against it at the end shows that no rejected
  // call, and no mark_output of an unknown id, added a tensor, op or output.
  const Graph before = graph;

  struct Case {
    Result<TensorId> result;
    std::string message;
  };
  // Every message is "invalid graph: " plus the op's name. The cases cover rank-3 matmul, a
  // repeated axis, an axis out of range, a wrong permutation length, softmax axis 2 on a rank-2
  // tensor, and an unknown input for every builder.
  const Case cases[] = {
      {graph.matmul("q", a, b), "invalid graph: q: incompatible matmul [32, 64] x [32, 192]"},
      {graph.matmul("q", rank3, c), "invalid graph: q: incompatible matmul [2, 32, 64] x [64, 32]"},
      {graph.add("s", a, c), "invalid graph: s: binary shapes differ"},
      {graph.binary("m", OpKind::Mul{}, a, b), "invalid graph: m: binary shapes differ"},
      {graph.transpose("t", a, {0, 0}), "invalid graph: t: invalid transpose permutation"},
      {graph.transpose("t", a, {0, 2}), "invalid graph: t: invalid transpose permutation"},
      {graph.transpose("t", a, {0}), "invalid graph: t: invalid transpose permutation"},
      {graph.softmax("sm", a, 2), "invalid graph: sm: softmax axis out of range"},
      {graph.op("o", OpKind::Gelu{}, {foreign}, {1}), "invalid graph: o: unknown input"},
      {graph.matmul("q", a, foreign), "invalid graph: q: unknown input"},
      {graph.add("s", foreign, a), "invalid graph: s: unknown input"},
      {graph.transpose("t", foreign, {0}), "invalid graph: t: unknown input"},
      {graph.layer_norm("l", foreign, 1e-5f), "invalid graph: l: unknown input"},
      {graph.softmax("sm", foreign, 0), "invalid graph: sm: unknown input"},
      {graph.gelu("g", foreign), "invalid graph: g: unknown input"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(c.result), c.message);
  graph.mark_output(foreign);
  EXPECT_EQ(graph, before);
}

// Each graph breaks one invariant: it has no outputs, a zero dimension, rank 0, an op whose output
// lost its producer, or an op that reads a tensor id that does not exist.
TEST(GraphValidate, ReportsTheFirstBrokenInvariant) {
  Graph no_outputs;
  EXPECT_EQ(no_outputs.validate().error().to_string(), "invalid graph: graph has no outputs");

  Graph zero_dim;
  const TensorId empty = zero_dim.input("empty", {0, 4});
  zero_dim.mark_output(empty);
  EXPECT_EQ(zero_dim.validate().error().to_string(), "invalid graph: invalid tensor empty");

  Graph scalar;
  scalar.mark_output(scalar.input("scalar", {}));
  EXPECT_EQ(scalar.validate().error().to_string(), "invalid graph: invalid tensor scalar");

  Graph broken_op;
  const TensorId x = broken_op.input("x", {4});
  const TensorId y = *broken_op.gelu("y", x);
  broken_op.mark_output(y);
  // Clearing the producer makes the tensor and its op disagree; the error names the op ("y"), not
  // the tensor.
  broken_op.tensors[y.value].producer.reset();
  EXPECT_EQ(broken_op.validate().error().to_string(), "invalid graph: invalid op y");

  // The copy gets its producer back, so the only thing left broken is input id 7, which is past
  // the graph's two tensors.
  Graph dangling = broken_op;
  dangling.tensors[y.value].producer = OpId{0};
  dangling.ops[0].inputs = {TensorId{7}};
  EXPECT_EQ(dangling.validate().error().to_string(), "invalid graph: invalid op y");
}

TEST(GraphNames, OperationNamesAndDebugForms) {
  const std::pair<OpKind, std::string> names[] = {
      {OpKind::MatMul{}, "matmul"},
      {OpKind::Add{}, "add"},
      {OpKind::Mul{}, "mul"},
      {OpKind::Reshape{{2, 2}}, "reshape"},
      {OpKind::Transpose{{1, 0}}, "transpose"},
      {OpKind::LayerNorm{1e-5f}, "layer_norm"},
      {OpKind::Softmax{1}, "softmax"},
      {OpKind::Gelu{}, "gelu"},
  };
  for (const auto& [kind, name] : names) EXPECT_EQ(operation_name(kind), name);

  std::ostringstream out;
  out << TensorId{3} << ' ' << OpId{4};
  EXPECT_EQ(out.str(), "TensorId(3) OpId(4)");
  // F32 takes 4 bytes, and elements() multiplies the dimensions: 2 * 3 * 4 = 24.
  EXPECT_EQ(size(DType::F32), 4u);
  EXPECT_EQ((Tensor{TensorId{0}, "x", DType::F32, {2, 3, 4}, TensorKind::Input, {}}).elements(), 24u);
}

}  // namespace
}  // namespace yoru::compiler
