// The device model's numbers, pinned bit for bit: a digest of the outputs of a few runs that between them
// call every host kernel. A faster kernel must leave every digest as it is.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "fixtures.hpp"
#include "yoru/compiler.hpp"
#include "yoru/model.hpp"

namespace yoru::model {
namespace {

using compiler::testing::vrex;

// FNV-1a over the bits of every value.
std::uint64_t digest(std::span<const float> values) {
  // The 64-bit FNV offset basis, so an empty span digests to this value.
  std::uint64_t hash = 14695981039346656037ull;
  for (const float value : values) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    // Feeds the four bytes low to high by shifting rather than reading memory, so the digest does
    // not depend on host byte order. Because raw bits are hashed, -0.0 and 0.0 give different
    // digests, as do NaNs with different payloads.
    for (int shift = 0; shift < 32; shift += 8) hash = (hash ^ ((bits >> shift) & 0xFF)) * 1099511628211ull;
  }
  return hash;
}

// Digests one blocked GEMM of a 50 × 128 input by a 128 × 128 input in the given data type. 50 is
// not a multiple of the row block of 16.
std::uint64_t gemm_digest(const compiler::GemmDataType& type) {
  const compiler::BlockedGemmConfig config{.rows = 50,
                                           .inner_dimension = 128,
                                           .columns = 128,
                                           .block_dimension = 64,
                                           .inner_block_dimension = 32,
                                           .row_block_dimension = 16,
                                           .tile_count = 8,
                                           .data_base = 0xA0000,
                                           .data_limit = 0xE8000,
                                           .data_type = type};
  const auto plan = compiler::plan_blocked_gemm(config);
  EXPECT_TRUE(plan.has_value()) << plan.error();
  // A failed plan returns 0 after recording the failure, so that case's digest comparison fails as
  // well.
  if (!plan) return 0;
  const GemmFormats formats = gemm_formats(type);
  // Seeds 3 and 4 fix the inputs. Changing a seed, size or format changes every expected digest
  // that uses this helper.
  const HostMatrix left = stored(deterministic_matrix(50, 128, 3), formats.left);
  const HostMatrix right = stored(deterministic_matrix(128, 128, 4), formats.right);
  // Only the output values are hashed; the rest of the run result is ignored.
  const auto ran = run_blocked_gemm(*plan, type, left, right, vrex());
  EXPECT_TRUE(ran.has_value()) << ran.error();
  return ran ? digest(ran->output.values) : 0;
}

// Digests a two-layer blocked MLP over a 48 × 128 batch. It writes the input and each layer's
// weights straight into board SRAM, runs the lowered schedule, and reads the output blocks back.
std::uint64_t mlp_digest(const compiler::GemmDataType& type) {
  const compiler::BlockedMlpConfig config{.batch = 48,
                                          .width = 128,
                                          .layers = 2,
                                          .block_dimension = 64,
                                          .inner_block_dimension = 64,
                                          .row_block_dimension = 24,
                                          .tile_count = 4,
                                          .data_base = 0xA0000,
                                          .data_limit = 0xE8000,
                                          .data_type = type};
  const auto plan = compiler::plan_blocked_mlp(config);
  EXPECT_TRUE(plan.has_value()) << plan.error();
  if (!plan) return 0;
  const auto programs = plan->schedule.lower_tile_programs(vrex());
  EXPECT_TRUE(programs.has_value());
  const GemmFormats formats = gemm_formats(type);
  // SRAM is sized to the plan's tile count, so the block placements in the plan must fall on those
  // tiles.
  BoardSram sram(config.tile_count);
  EXPECT_TRUE(write_blocks(sram, plan->input, deterministic_matrix(48, 128, 7), formats.left).has_value());
  // Layer weights use seeds 8 and 9, one per layer, so layers never share a weight matrix.
  for (std::size_t layer = 0; layer < config.layers; ++layer)
    EXPECT_TRUE(
        write_blocks(sram, plan->weights[layer], deterministic_matrix(128, 128, 8 + layer), formats.right)
            .has_value());
  EXPECT_TRUE(run(sram, vrex(), plan->schedule, *programs).has_value());
  // The output is read back in the left-operand format, the same format the input was written in.
  const auto output = read_blocks(sram, plan->output, 48, 128, formats.left);
  // A failed read gives 0, which no expected digest equals.
  return output ? digest(output->values) : 0;
}

// Digests an encoder stack of `layers` layers on `tiles` tiles, with weights either streamed or
// kept stationary.
std::uint64_t stack_digest(compiler::EncoderConfig config, std::size_t layers, std::uint16_t tiles,
                           compiler::layer::WeightPlacement placement) {
  const auto plan = compiler::layer::plan_encoder_stack(
      config, layers, tiles, compiler::layer::encoder_layer_memory_policy(), placement);
  EXPECT_TRUE(plan.has_value()) << plan.error();
  if (!plan) return 0;
  const auto programs = plan->schedule.lower_tile_programs(vrex());
  EXPECT_TRUE(programs.has_value());
  std::vector<compiler::EncoderWeights> weights;
  // Each layer's weights are generated from its own index, so a two-layer stack has distinct
  // weights per layer.
  for (std::size_t layer = 0; layer < layers; ++layer)
    weights.push_back(compiler::EncoderWeights::deterministic_layer(config, layer));
  const auto ran = run_encoder_stack(
      *plan, *programs, deterministic_matrix(config.sequence, config.hidden, 1), weights, vrex());
  EXPECT_TRUE(ran.has_value()) << ran.error();
  return ran ? digest(ran->output.values) : 0;
}

TEST(ModelDigest, KernelResultsStayBitForBit) {
  using compiler::GeluForm;
  using compiler::GemmDataType;
  using compiler::NormPlacement;
  constexpr auto STREAMED = compiler::layer::WeightPlacement::Streamed;
  constexpr auto STATIONARY = compiler::layer::WeightPlacement::Stationary;
  // Every digest is computed while the array is built, so all runs finish before any comparison.
  const struct {
    const char* name;
    std::uint64_t digest;
    std::uint64_t expected;
  } cases[] = {
      {"GEMM f32", gemm_digest(GemmDataType::F32{}), 0x1441e6631dacdc90},
      {"GEMM f16", gemm_digest(GemmDataType::F16{}), 0x9fb6766ebec9da27},
      {"GEMM f16 with f8 weights", gemm_digest(GemmDataType::F16F8Weights{-2}), 0x87827550cb2c02ae},
      {"MLP f32", mlp_digest(GemmDataType::F32{}), 0xc397aafd8793e502},
      {"MLP f16", mlp_digest(GemmDataType::F16{}), 0x88cf25a5f806f836},
      {"encoder layer", stack_digest({}, 1, 64, STREAMED), 0x30abf390032645c8},
      {"pre-norm tanh stack", stack_digest({20, 64, 4, 128}, 2, 16, STREAMED), 0x56b49e7bdd2c6ca5},
      {"post-norm erf stack",
       stack_digest({20, 64, 4, 128, NormPlacement::Post, GeluForm::Erf}, 2, 16, STREAMED),
       0x991ae45a8cce996a},
      {"encoder layer, stationary weights", stack_digest({}, 1, 64, STATIONARY), 0xbbd0bc881ccf25e4},
      {"post-norm erf stack, stationary weights",
       stack_digest({20, 64, 4, 128, NormPlacement::Post, GeluForm::Erf}, 2, 16, STATIONARY),
       0x13b16cf8866710b3},
  };
  // Prints the actual digest in hex next to the case name, so a deliberate numeric change can be
  // copied into the table.
  for (const auto& c : cases) EXPECT_EQ(c.digest, c.expected) << c.name << std::hex << " 0x" << c.digest;
}

}  // namespace
}  // namespace yoru::model
