// Graphs built from arbitrary operations and shapes, compiled, then lowered for the board: every failure is
// a CompileError with a message, and every compiled schedule is repeatable, conflict-free in storage and
// lowers to one program per tile or fails with a message.

#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "plan_invariants.hpp"
#include "yoru/compiler/compile.hpp"
#include "yoru/compiler/graph.hpp"

using namespace yoru::compiler;
using yoru::fuzz::failed;

namespace {

// Rank 0 to 3 with each extent 0 to 40, so rank 0 and zero extents occur.
Shape shape(yoru::fuzz::FuzzInput& in) {
  Shape dims(in.in(0, 3));
  for (std::size_t& d : dims) d = in.in(0, 40);
  return dims;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  yoru::fuzz::FuzzInput in(data, size);
  Graph graph;
  std::vector<TensorId> tensors;
  // At least one leaf is made, so tensors is never empty when indexed below or when its last entry
  // is marked as output.
  for (std::size_t i = in.in(1, 3); i > 0; --i)
    tensors.push_back(in.flag() ? graph.input("in", shape(in)) : graph.weight("w", shape(in)));

  for (std::size_t i = in.in(0, 8); i > 0; --i) {
    // a and b may be the same tensor, and operations may reuse earlier results.
    const TensorId a = tensors[in.in(std::size_t{0}, tensors.size() - 1)];
    const TensorId b = tensors[in.in(std::size_t{0}, tensors.size() - 1)];
    // Cases 0 to 7 overwrite this; the default case continues before it is read.
    Result<TensorId> made = std::unexpected(CompileError::graph("unused"));
    switch (in.in(0, 8)) {
      case 0:
        made = graph.matmul("matmul", a, b);
        break;
      case 1:
        made = graph.add("add", a, b);
        break;
      case 2:
        made = graph.binary("mul", OpKind::Mul{}, a, b);
        break;
      case 3: {
        // Length and entries each 0 to 3, so repeated and out-of-range axes reach transpose.
        std::vector<std::size_t> permutation(in.in(0, 3));
        for (std::size_t& p : permutation) p = in.in(0, 3);
        made = graph.transpose("transpose", a, std::move(permutation));
        break;
      }
      case 4:
        // Epsilon from 0 to 1e-4 in steps of 1e-6; a draw of 50 gives 5e-5.
        made = graph.layer_norm("norm", a, static_cast<float>(in.in(0, 100)) * 1e-6f);
        break;
      case 5:
        made = graph.softmax("softmax", a, in.in(0, 3));
        break;
      case 6:
        made = graph.gelu("gelu", a);
        break;
      case 7:
        made = graph.op("reshape", OpKind::Reshape{}, {a}, shape(in));
        break;
      default:
        // Marks an id from 0 to 12, which may name no tensor of the graph.
        graph.mark_output(TensorId{in.in<std::size_t>(0, 12)});
        continue;
    }
    if (!failed(made)) tensors.push_back(*made);
  }
  graph.mark_output(tensors.back());

  CompilerOptions options;
  options.tile_count = in.in<std::uint16_t>(0, 80);
  if (in.flag()) {
    // Base and limit are drawn independently, so pairs such as base 0x58000 with limit 0x50000
    // occur.
    options.exchange_base = in.pick({0u, 0x50000u, 0x50100u, 0x58000u});
    options.exchange_limit = in.pick({0u, 0x50000u, 0x58000u, 0x80000u});
  }
  if (in.flag())
    options.data_arenas = {{in.pick({0u, 0x58000u, 0x88000u}), in.pick({0x58000u, 0x60000u, 0xE0000u})}};

  const auto schedule = compile(graph, options);
  if (failed(schedule)) return 0;
  // A second compile of the same graph and options must equal the first.
  FUZZ_CHECK(compile(graph, options) == schedule, "compile is not repeatable");
  const std::vector<std::string> conflicts = yoru::compiler::testing::storage_conflicts(*schedule);
  // The first conflict message becomes the abort detail.
  FUZZ_CHECK(conflicts.empty(), conflicts.front());
  const auto programs = yoru::fuzz::lower_on_one_thread(*schedule);
  if (failed(programs)) return 0;
  FUZZ_CHECK(programs->size() == schedule->tile_count, "one program per tile");
  return 0;
}
