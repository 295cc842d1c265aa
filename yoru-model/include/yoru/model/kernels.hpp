#pragma once

// Host kernels standing in for the tile kernel library: one table from operation string to kernel. A
// kernel sees its invocation (operation, shape, arguments and the buffers its addresses resolve to) and
// the tile's SRAM through `KernelMemory`, which lets it read only its inputs and output and write only
// inside its output's allocation. Element orders and conversions are those of yoru/model/formats.hpp.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "yoru/model/error.hpp"
#include "yoru/model/sram.hpp"

namespace yoru::model {

/// Where a kernel operand starts on the tile and how many bytes its allocation holds.
struct Buffer {
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  /// True when the allocation's first `bytes` bytes exist and lie inside tile SRAM.
  bool holds(std::uint64_t bytes) const { return bytes <= size && BoardSram::contains(address, bytes); }
  bool operator==(const Buffer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Buffer& buffer);

/// One kernel invocation as its kernel sees it.
struct KernelCall {
  std::uint16_t tile = 0;
  std::size_t phase = 0;
  std::string_view operation;
  /// The specialisation's shape; empty when the planner kept no profile metadata.
  std::span<const std::size_t> shape;
  std::span<const std::uint32_t> arguments;
  Buffer output;
  /// One per input, in operand order.
  std::vector<Buffer> inputs;
};

/// The invocation's view of its tile's SRAM; offsets count from the start of a buffer.
class KernelMemory {
 public:
  KernelMemory(BoardSram& sram, const KernelCall& call) : sram_(sram), call_(call) {}

  /// Bytes [offset, offset + size) of input `input`; fails outside the input's allocation.
  Result<std::vector<std::byte>> read_input(std::size_t input, std::uint32_t offset,
                                            std::uint32_t size) const;
  /// Bytes [offset, offset + size) of the output; fails outside the output's allocation.
  Result<std::vector<std::byte>> read_output(std::uint32_t offset, std::uint32_t size) const;
  /// Writes `bytes` at `offset` of the output; fails past the output's allocation.
  Result<void> write_output(std::uint32_t offset, std::span<const std::byte> bytes);

  /// A kernel fault of this invocation.
  std::unexpected<ModelError> fault(std::string text) const;

 private:
  BoardSram& sram_;
  const KernelCall& call_;

  Result<std::vector<std::byte>> read(Buffer buffer, std::string_view what, std::uint32_t offset,
                                      std::uint32_t size) const;
};

/// A host kernel.
using Kernel = std::function<Result<void>(const KernelCall&, KernelMemory&)>;

/// How a kernel's inputs map onto allocations beyond the one each address names.
struct KernelInputs {
  /// An input whose buffer also takes the next tensor's equally sized allocation lying directly behind
  /// it on the tile (the two affine rows of a layer norm, of which the planner names only the first).
  std::optional<std::size_t> pair_behind;
  bool operator==(const KernelInputs&) const = default;
};

/// Kernels by operation string.
class KernelTable {
 public:
  struct Entry {
    Kernel kernel;
    KernelInputs inputs;
  };

  /// Adds the kernel of `operation`, replacing one of the same name.
  void add(std::string operation, Kernel kernel, KernelInputs inputs = {}) {
    kernels_.insert_or_assign(std::move(operation), Entry{std::move(kernel), inputs});
  }
  /// The kernel of `operation`, or nothing.
  const Entry* find(std::string_view operation) const;

 private:
  std::map<std::string, Entry, std::less<>> kernels_;
};

/// The eight GEMM kernels ("gemm_{f16|f32}_{init|accumulate}_{large|small}_rows": the product of an A16
/// or A8 left block and a row-order right block, written into or added to the row-order accumulator, in
/// FP32 arithmetic, stored in the accumulator's type), "expand_f8_f143_to_f16" (arguments [count, scale
/// byte]) and "copy_u64" (arguments [units, units / 6, units % 6]).
void add_gemm_kernels(KernelTable& table);
/// The MLP boundaries: "gelu_f16_c16_to_a16" (a C16 block to an A16 block) and "gelu_c16_to_a8" (an FP32
/// accumulator to an A8 block), both with arguments [rows, rows / 6, rows % 6] and the tanh GeLU of the
/// encoder reference, and "gelu_erf_f16_c16_to_a16", the first with its exact GeLU.
void add_mlp_kernels(KernelTable& table);

/// The row-wise kernels: "add_bias_f16_c16" (a bias row added to every row of a C16 block, arguments
/// [rows, rows / 6, rows % 6]), "convert_f16_c16_to_a16" (a C16 block rewritten as an A16 block, the
/// panels of its columns in an A16 row shard; arguments [rows, rows / 6, rows % 6]), "add_f16" (input 1 added
/// into input 0, arguments [pairs, pairs / 6, pairs % 6]) and "layer_norm_affine_f16" (A16 row shard to A16
/// row shard, arguments [rows, columns, epsilon × 2^30]; its input 1 is affine row 0 with row 1 directly
/// behind it). Sums are taken in FP32 and stored in FP16.
void add_rowwise_kernels(KernelTable& table);

/// The flash attention kernels of every query, key and merge size: "attention_qk_init_…",
/// "attention_softmax_…", "attention_pv_init_…", "attention_merge_…" and "attention_f32_to_f16", on the
/// buffers described in attention.cpp, and the kernels that cut heads out of A16 row shards and gather
/// them back ("attention_pack_{query|key|value}_f16", "attention_unpack_head_f16"; a packed query is
/// scaled by 1 / sqrt(head dimension)). They need the planned shapes.
void add_attention_kernels(KernelTable& table);

/// Every kernel the model has.
KernelTable standard_kernels();

}  // namespace yoru::model
