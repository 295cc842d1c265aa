#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <variant>

#include "fixtures.hpp"
#include "plan_checks.hpp"
#include "yoru/compiler.hpp"
#include "yoru/model.hpp"

namespace yoru::compiler::layer {
namespace {

using compiler::testing::BOARD_TILES;
using compiler::testing::expect_sound;
using compiler::testing::vrex;

MemoryPolicy encoder_policy() {
  constexpr std::array order{Yoru21MemoryRegion{Yoru21MemoryRegion::OrdinaryHigh},
                             Yoru21MemoryRegion{Yoru21MemoryRegion::OrdinaryLow}};
  return *MemoryPolicy::yoru21(0x60000, YORU21_HIGHEST_DATA_LIMIT, order, order);
}

// Rows that differ from each other, so attention changes the result.
model::HostMatrix encoder_input(const EncoderConfig& config) {
  model::HostMatrix input(config.sequence, config.hidden);
  for (std::size_t r = 0; r < config.sequence; ++r)
    for (std::size_t c = 0; c < config.hidden; ++c)
      input.at(r, c) =
          static_cast<float>(std::sin(0.37 * static_cast<double>(r * config.hidden + c) + 0.11 * r));
  return input;
}

double relative_error_against_reference(const EncoderConfig& config, std::uint16_t tiles) {
  const auto plan = plan_encoder_layer(config, tiles, encoder_policy());
  EXPECT_TRUE(plan.has_value()) << plan.error();
  if (!plan) return INFINITY;
  expect_sound(plan->schedule);
  const auto programs = plan->schedule.lower_tile_programs(vrex());
  EXPECT_TRUE(programs.has_value()) << programs.error();
  if (!programs) return INFINITY;
  const model::HostMatrix input = encoder_input(config);
  const EncoderWeights weights = EncoderWeights::deterministic(config);
  const auto ran = model::run_encoder_layer(*plan, *programs, input, weights, vrex());
  EXPECT_TRUE(ran.has_value()) << ran.error();
  if (!ran) return INFINITY;
  const auto reference = encoder_reference(config, input.values, weights);
  EXPECT_TRUE(reference.has_value());
  model::HostMatrix expected(config.sequence, config.hidden);
  expected.values = *reference;
  return model::relative_error(ran->output, expected);
}

TEST(EncoderLayer, DefaultLayerMatchesTheReferenceOnTheModel) {
  const double error = relative_error_against_reference({}, 64);
  EXPECT_LE(error, 1e-2);
  std::cout << "relative error " << error << "\n";
}

}  // namespace
}  // namespace yoru::compiler::layer
