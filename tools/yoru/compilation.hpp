#pragma once

// What the tool compiles: an encoder layer through the generic compiler or composed from the planners, one
// blocked GEMM, or a blocked MLP, each planned and lowered for the VREX board.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <yoru/compiler.hpp>
#include <yoru/package/package.hpp>

namespace yoru::tool {

/// Tells a person what a long step is doing; may be empty.
using Progress = std::function<void(std::string_view)>;

/// A schedule and what lowering it for the VREX board produced.
struct Compilation {
  /// One line saying what was compiled, with its sizes.
  std::string title;
  compiler::Schedule schedule;
  /// Lowered only for a report; empty otherwise.
  std::vector<compiler::LoweredExchangePhase> exchanges;
  std::vector<compiler::LoweredTileProgram> programs;
  /// The inputs, weights and outputs a package of it binds (none for the generic compiler's layer, whose
  /// tensors are laid out by shares rather than blocks).
  std::vector<package::Binding> bindings;
  /// The element format of a planner's compilation; absent for the generic compiler's.
  std::optional<compiler::GemmDataType> data_type;
  /// The values a weight binding is meant to hold, row-major in its shape, by binding name; the weights
  /// not named here are packaged with deterministic values.
  using WeightValues = std::map<std::string, std::vector<float>, std::less<>>;
  WeightValues weight_values;
};

/// What the tool does with a compilation besides summarising it, and how much memory it may take.
struct Uses {
  /// Draws the report, which needs the exchanges lowered with their groups.
  bool report = false;
  /// Builds the package, for -o or --run.
  bool package = false;
  /// Writes the package to a file.
  bool save = false;
  /// Runs the package on the device model.
  bool run = false;
  /// The most bytes the compilation may hold at its peak, as estimated from its plan before lowering.
  std::uint64_t memory_limit = UINT64_MAX;
};

/// What a compilation will hold, estimated from its plan before anything is lowered, by what holds it.
struct MemoryEstimate {
  /// The plan: its phases, transfers, kernel commands and allocations.
  std::uint64_t plan = 0;
  /// The exchanges lowered with their groups, for the report, and the report's own tables.
  std::uint64_t report = 0;
  /// The tile programs: steps, resolved kernel invocations and exchange words.
  std::uint64_t programs = 0;
  /// The package: its copies of the steps and kernel commands, and the weights in its SRAM images.
  std::uint64_t package = 0;
  /// Writing the package: its message and compressed weights, while it is written.
  std::uint64_t file = 0;
  /// Running on the device model: tile SRAM and the operands on the host.
  std::uint64_t run = 0;

  /// The most held at once: everything up to the package, then the file, the report or the run, which
  /// come one after another.
  std::uint64_t peak() const;
  /// "the plan 9.1 GB, tile programs 6.2 GB, ...": the parts that hold anything, largest first.
  std::string parts_text() const;
};

/// Why a request could not be compiled: the compiler's message and what to change.
struct Failure {
  std::string message;
  std::string hint;
};

template <typename T>
using Outcome = std::expected<T, Failure>;

struct EncoderRequest {
  compiler::EncoderConfig config;
  std::uint16_t tiles = 64;
  /// Compose the layer from the operator planners instead of compiling its graph.
  bool planners = false;
  /// Layers of the planned stack.
  std::size_t layers = 1;
  /// How the planned layers run their projections.
  compiler::layer::WeightPlacement projections = compiler::layer::WeightPlacement::Stationary;
  /// Each layer's parameters, as a model file gives them; empty for the deterministic ones.
  std::vector<compiler::EncoderWeights> weights;
};

struct GemmRequest {
  std::uint16_t rows = 2048;
  std::uint16_t inner_dimension = 2048;
  std::uint16_t columns = 2048;
  compiler::GemmDataType type = compiler::GemmDataType::F32{};
  std::uint16_t tiles = 1472;
  /// Target rows per row block; the row-block tuning chooses one when absent.
  std::optional<std::uint16_t> row_block;
};

struct MlpRequest {
  std::uint16_t batch = 512;
  std::uint16_t width = 2048;
  std::uint16_t layers = 8;
  compiler::GemmDataType type = compiler::GemmDataType::F32{};
  std::uint16_t tiles = 1472;
  std::optional<std::uint16_t> row_block;
};

/// Blocks of the GEMM and MLP requests: 64 columns wide, 32 (GEMM) or 64 (MLP) deep, every tile's
/// resident data in [YORU21_RESIDENT_DATA_BASE, YORU21_RESIDENT_DATA_LIMIT).
inline constexpr std::uint16_t BLOCK_COLUMNS = 64;
inline constexpr std::uint16_t GEMM_INNER_BLOCK = 32;
inline constexpr std::uint16_t MLP_INNER_BLOCK = 64;

/// What compiling `schedule` with `bindings` holds for `uses`, estimated before lowering.
MemoryEstimate estimate_memory(const compiler::Schedule& schedule, std::span<const package::Binding> bindings,
                               const Uses& uses);

/// The encoder layer compiled by the generic compiler, or composed from the planners with the reference's
/// deterministic weights, zero biases and identity affine rows, on `tiles` tiles, then lowered. Each
/// request is planned, then refused when its memory estimate passes `uses.memory_limit`, then lowered
/// (its exchanges with their groups only for a report).
Outcome<Compilation> compile_encoder(const EncoderRequest& request, const Uses& uses,
                                     const Progress& progress);
/// One blocked GEMM planned and lowered.
Outcome<Compilation> compile_gemm(const GemmRequest& request, const Uses& uses, const Progress& progress);
/// A blocked MLP planned and lowered.
Outcome<Compilation> compile_mlp(const MlpRequest& request, const Uses& uses, const Progress& progress);

/// "f16", "f16f8" or "f32".
std::string_view type_name(const compiler::GemmDataType& type);

}  // namespace yoru::tool
