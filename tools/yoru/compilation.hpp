#pragma once

// What the tool compiles: an encoder layer through the generic compiler or composed from the planners, one
// blocked GEMM, or a blocked MLP, each planned and lowered for the VREX board.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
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

/// The encoder layer compiled by the generic compiler, or composed from the planners with the reference's
/// deterministic weights, zero biases and identity affine rows, on `tiles` tiles, then lowered.
Outcome<Compilation> compile_encoder(const EncoderRequest& request, const Progress& progress);
/// One blocked GEMM planned and lowered.
Outcome<Compilation> compile_gemm(const GemmRequest& request, const Progress& progress);
/// A blocked MLP planned and lowered.
Outcome<Compilation> compile_mlp(const MlpRequest& request, const Progress& progress);

/// "f16", "f16f8" or "f32".
std::string_view type_name(const compiler::GemmDataType& type);

}  // namespace yoru::tool
