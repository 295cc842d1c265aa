#pragma once

// The boundary to the tile kernels. The kernels themselves are not part of this library: a schedule only
// names them in its `KernelCommand`s, and after lowering each invocation receives its output's home
// address, one address per input in operand order (a staging copy with live_from < phase <= live_until
// replaces the input's home), the command's 32-bit `arguments` in order, and its `SpecializationKey`.
// Commands with equal keys use the same compiled kernel; `metadata` is annotation no kernel reads.
//
// What the compiler relies on, for a kernel run in compute phase p:
//  1. it reads only its inputs, at the addresses it is given;
//  2. it writes only its output tensor's storage on its own tile, within the size allocated for it;
//  3. it finishes within phase p;
//  4. it uses at most `worker_count` worker contexts; planners use 6 and, where work is split over the
//     workers, start the arguments with (count, count / 6, count % 6);
//  5. its buffers begin at the alignment the producer of the command states;
//  6. it keeps nothing in tile SRAM beyond its output: the bytes of an allocation live over
//     [live_from, live_until) belong to other tensors from phase live_until on.
//
// Whatever stands in for the kernel library accepts the operation names below, the operand order, the
// arguments and the buffer layouts of the code that emits the commands.

#include <initializer_list>
#include <string_view>
#include <vector>

#include "yoru/compiler/schedule.hpp"

namespace yoru::compiler {

namespace kernels {

// Operation names of the generic compiler, one per `OpKind` alternative, in the same order.
inline constexpr std::string_view MATMUL = "matmul";
inline constexpr std::string_view ADD = "add";
inline constexpr std::string_view MUL = "mul";
inline constexpr std::string_view RESHAPE = "reshape";
inline constexpr std::string_view TRANSPOSE = "transpose";
inline constexpr std::string_view LAYER_NORM = "layer_norm";
inline constexpr std::string_view SOFTMAX = "softmax";
inline constexpr std::string_view GELU = "gelu";

/// True for the generic compiler's operations, whose commands carry no arguments.
constexpr bool is_generic(std::string_view operation) {
  for (const std::string_view generic : {MATMUL, ADD, MUL, RESHAPE, TRANSPOSE, LAYER_NORM, SOFTMAX, GELU})
    if (operation == generic) return true;
  return false;
}

// Roles of the generic compiler's commands: the last tile of an output layout runs the tail, every other
// tile the body.
inline constexpr std::string_view BODY_ROLE = "body";
inline constexpr std::string_view TAIL_ROLE = "tail";

}  // namespace kernels

/// The distinct kernel variants `schedule` needs, in order of first use: what the kernel library has to
/// supply for it.
std::vector<SpecializationKey> kernel_variants(const Schedule& schedule);

}  // namespace yoru::compiler
