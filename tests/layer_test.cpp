/*
 * Tests the encoder-layer and encoder-stack planners, mostly by running them end to end. Each run
 * plans a config on some tiles, checks the schedule with expect_sound, lowers it to tile programs
 * for vrex, runs it on the model and compares the result with the host reference against
 * FP16_LAYER_BOUND. Other tests check that bad configs are refused with an exact CompileError, and
 * pin the shard-row choosers to tables. They also check weight residency, that attention needs no
 * exchanges, and storage reuse. The last tests drive the row-shard view and C16 gather helpers on
 * the hand-built four-tile schedule from two_shard_schedule.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <variant>

#include "fixtures.hpp"
#include "plan_checks.hpp"
#include "yoru/compiler.hpp"
#include "yoru/compiler/memory.hpp"
#include "yoru/model.hpp"

namespace yoru::compiler::layer {
namespace {

using compiler::testing::BOARD_TILES;
using compiler::testing::expect_sound;
using compiler::testing::vrex;

// About 20 FP16 roundings lie on the longest path from input to output (the input, the weights, every
// stored activation, the scaled query and the softmax weights), each within 2^-11 of the value it rounds,
// and values along the path reach about twice the output's largest magnitude: 20 × 2 × 2^-11 ≈ 2e-2.
constexpr double FP16_LAYER_BOUND = 2e-2;

// Plans one layer with the encoder memory policy, lowers it, runs it on the model and returns its
// relative error against encoder_reference. Each stage that fails records a gtest failure and
// returns INFINITY, so the caller's bound check fails as well instead of passing on a half-run
// layer.
double relative_error_against_reference(const EncoderConfig& config, std::uint16_t tiles) {
  const auto plan = plan_encoder_layer(config, tiles, encoder_layer_memory_policy());
  EXPECT_TRUE(plan.has_value()) << plan.error();
  if (!plan) return INFINITY;
  expect_sound(plan->schedule);
  const auto programs = plan->schedule.lower_tile_programs(vrex());
  EXPECT_TRUE(programs.has_value()) << programs.error();
  if (!programs) return INFINITY;
  // The model run and the reference both take this same input and the same deterministic weights,
  // so any difference comes from the compiled path.
  const model::HostMatrix input = model::deterministic_matrix(config.sequence, config.hidden, 1);
  const EncoderWeights weights = EncoderWeights::deterministic(config);
  const auto ran = model::run_encoder_layer(*plan, *programs, input, weights, vrex());
  EXPECT_TRUE(ran.has_value()) << ran.error();
  if (!ran) return INFINITY;
  // The reference returns bare values, so they are wrapped in a sequence × hidden matrix to give
  // relative_error two matrices of the same shape.
  const auto reference = encoder_reference(config, input.values, weights);
  EXPECT_TRUE(reference.has_value());
  model::HostMatrix expected(config.sequence, config.hidden);
  expected.values = *reference;
  return model::relative_error(ran->output, expected);
}

// A stack of `layers` layers with the stack's deterministic weights, biases and affine rows, run on the model
// against the stacked reference; also checks that the schedule's GeLU commands are of the config's form.
double stack_error_against_reference(const EncoderConfig& config, std::size_t layers, std::uint16_t tiles) {
  // Same stages as the single-layer helper, with the same INFINITY return on each failure, plus a
  // check that the plan holds exactly one parameter set per layer.
  const auto plan = plan_encoder_stack(config, layers, tiles, encoder_layer_memory_policy());
  EXPECT_TRUE(plan.has_value()) << plan.error();
  if (!plan) return INFINITY;
  EXPECT_EQ(plan->layers.size(), layers);
  expect_sound(plan->schedule);
  // With stationary weights the first feed-forward projection's reduction applies the GeLU.
  const std::string_view gelu =
      config.gelu == GeluForm::Erf ? REDUCE_BIAS_GELU_ERF_KERNEL : REDUCE_BIAS_GELU_KERNEL;
  // Any command whose operation names gelu must be exactly the config's kernel, so a tanh kernel
  // in an Erf config fails here. A schedule with no GeLU at all fails the count check below.
  std::size_t gelus = 0;
  for (const Phase& phase : plan->schedule.phases)
    if (const auto* compute = std::get_if<Phase::Compute>(&phase.value))
      for (const KernelCommand& command : compute->commands)
        if (command.specialization.operation.contains("gelu")) {
          EXPECT_EQ(command.specialization.operation, gelu);
          ++gelus;
        }
  EXPECT_GT(gelus, 0u);
  const auto programs = plan->schedule.lower_tile_programs(vrex());
  EXPECT_TRUE(programs.has_value()) << programs.error();
  if (!programs) return INFINITY;
  const model::HostMatrix input = model::deterministic_matrix(config.sequence, config.hidden, 1);
  // Each layer gets its own weights from deterministic_layer(config, layer), so running a layer
  // twice or swapping two layers changes the output and shows in the error.
  std::vector<EncoderWeights> weights;
  for (std::size_t layer = 0; layer < layers; ++layer)
    weights.push_back(EncoderWeights::deterministic_layer(config, layer));
  const auto ran = model::run_encoder_stack(*plan, *programs, input, weights, vrex());
  EXPECT_TRUE(ran.has_value()) << ran.error();
  if (!ran) return INFINITY;
  const auto reference = encoder_stack_reference(config, input.values, weights);
  EXPECT_TRUE(reference.has_value());
  model::HostMatrix expected(config.sequence, config.hidden);
  expected.values = *reference;
  return model::relative_error(ran->output, expected);
}

// Parameterised by the pair (norm placement, GeLU form) so that one test body covers every
// combination.
class EncoderStackForms : public ::testing::TestWithParam<std::tuple<NormPlacement, GeluForm>> {};

// Two small layers in one program, with biases and affine rows away from 0 and 1: a wrong path in either
// form shows as an error far above FP16 storage.
TEST_P(EncoderStackForms, TwoLayersMatchTheStackedReferenceOnTheModel) {
  // Sequence 20, hidden 64, 4 heads and feed-forward 128, planned on 16 tiles for two layers. The
  // form comes from the test parameter.
  EncoderConfig config{20, 64, 4, 128};
  std::tie(config.norm, config.gelu) = GetParam();
  EXPECT_LE(stack_error_against_reference(config, 2, 16), FP16_LAYER_BOUND);
}

// Combine yields all four pairs: Pre and Post placement, each with the Tanh and the Erf GeLU.
INSTANTIATE_TEST_SUITE_P(Forms, EncoderStackForms,
                         ::testing::Combine(::testing::Values(NormPlacement::Pre, NormPlacement::Post),
                                            ::testing::Values(GeluForm::Tanh, GeluForm::Erf)));

// Plans the same config as one layer and as three layers on 64 tiles, then compares the two
// schedules and checks the three-layer plan's weight residency.
TEST(EncoderStack, LayersShareOneScheduleAndHandTheirOutputOnInPlace) {
  const EncoderConfig config{32, 64, 4, 256};
  const auto one = plan_encoder_stack(config, 1, 64, encoder_layer_memory_policy());
  const auto three = plan_encoder_stack(config, 3, 64, encoder_layer_memory_policy());
  ASSERT_TRUE(one.has_value()) << one.error();
  ASSERT_TRUE(three.has_value()) << three.error();
  // A layer adds the same phases; nothing copies the activations between layers.
  EXPECT_EQ(three->schedule.phases.size(), 3 * one->schedule.phases.size());
  // Every layer's parameters are resident for the whole program.
  for (const EncoderLayerParameters& layer : three->layers)
    for (const ProjectionPlacement* projection : {&layer.query, &layer.feed_forward_down})
      for (const BlockPlacement& block : projection->weights) {
        // Looks up the Home allocation of each weight block. Only the query and feed-forward-down
        // projections are checked, which are the first and last projections of a layer.
        const auto home = std::ranges::find_if(three->schedule.allocations, [&](const Allocation& a) {
          return a.tensor == block.tensor && std::holds_alternative<AllocationKind::Home>(a.kind.value);
        });
        ASSERT_NE(home, three->schedule.allocations.end());
        // Live from phase 0 until LIVE_TO_END means that the weights can be loaded before the run
        // and that no later step reuses their bytes.
        EXPECT_EQ(home->live_from, 0u);
        EXPECT_EQ(home->live_until, LIVE_TO_END);
      }
  // One layer of a stack is the layer.
  const auto layer = plan_encoder_layer(config, 64, encoder_layer_memory_policy());
  ASSERT_TRUE(layer.has_value());
  // A one-layer stack must equal plan_encoder_layer in both its schedule and its parameters, not
  // merely in its result.
  EXPECT_EQ(layer->schedule, one->schedule);
  EXPECT_EQ(parameters_of(*layer), one->layers.front());
  // Zero layers is refused outright rather than yielding an empty plan.
  EXPECT_EQ(plan_encoder_stack(config, 0, 64, encoder_layer_memory_policy()).error(),
            CompileError::graph("encoder stack needs at least one layer"));
}

// The resident range is narrowed to 0x6000 bytes, far too little for twelve layers on 8 tiles. The
// error must name which layer of the 12 fails and by how many bytes.
TEST(EncoderStack, AStackThatDoesNotFitNamesTheLayerAndTheShortfall) {
  MemoryPolicy small = encoder_layer_memory_policy();
  small.resident = {{0xC0000, 0xC6000}};
  const auto plan = plan_encoder_stack({32, 64, 4, 256}, 12, 8, small);
  ASSERT_FALSE(plan.has_value());
  const std::string message = plan.error().to_string();
  EXPECT_TRUE(message.starts_with("SRAM allocation failed: encoder layer ")) << message;
  EXPECT_TRUE(message.contains(" of 12 does not fit (a layer's parameters take ")) << message;
  EXPECT_TRUE(message.contains(" bytes short): ")) << message;
}

TEST(EncoderStack, RefusesAnEpsilonTheLayerNormKernelCannotHoldBeforePlanning) {
  // An epsilon that is tiny, negative, 1.0 or NaN is each refused. Every other field keeps its
  // default, so epsilon is the only fault.
  for (const float epsilon : {1e-12f, -1e-5f, 1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    EncoderConfig config{};
    config.epsilon = epsilon;
    const auto plan = plan_encoder_stack(config, 2, 64, encoder_layer_memory_policy());
    ASSERT_FALSE(plan.has_value()) << epsilon;
    EXPECT_TRUE(plan.error().to_string().starts_with("invalid graph: encoder layer norm epsilon "))
        << plan.error().to_string();
    EXPECT_TRUE(plan.error().to_string().ends_with(" is outside what the layer-norm kernel holds"))
        << plan.error().to_string();
  }
}

// Sequence 512, hidden 1024, 16 heads, feed-forward 4096 on the board: the feed-forward output blocks wrap
// around the tiles, so tiles hold several blocks of one column and receive its bias once.
TEST(EncoderLayer, WideLayerWhoseOutputBlocksWrapAroundTheTilesComposesAndLowers) {
  // Only checks that the layer plans, passes expect_sound and lowers. Nothing is run on the model.
  const auto plan = plan_encoder_layer({512, 1024, 16, 4096}, BOARD_TILES, encoder_layer_memory_policy());
  ASSERT_TRUE(plan.has_value()) << plan.error();
  expect_sound(plan->schedule);
  const auto programs = plan->schedule.lower_tile_programs(vrex());
  EXPECT_TRUE(programs.has_value()) << programs.error();
}

TEST(EncoderLayer, DefaultLayerMatchesTheReferenceOnTheModel) {
  // The default config on the full board. The error is printed so that a passing run still shows
  // how close it came to the bound.
  const double error = relative_error_against_reference({}, BOARD_TILES);
  EXPECT_LE(error, FP16_LAYER_BOUND);
  std::cout << "relative error " << error << "\n";
}

TEST(EncoderLayer, WeightsOfTheWrongLengthAreRefusedNotPaddedOrCut) {
  const EncoderConfig config{};
  const auto plan = plan_encoder_layer(config, 64, encoder_layer_memory_policy());
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const auto programs = plan->schedule.lower_tile_programs(vrex());
  ASSERT_TRUE(programs.has_value()) << programs.error();
  const model::HostMatrix input = model::deterministic_matrix(config.sequence, config.hidden, 1);
  // Each damage changes one vector by one element: wq and b1 one short, w2 one long, norm2_shift
  // one short. This covers a weight matrix, a bias and a norm row in both directions.
  const auto shorten = [](std::vector<float>& values) { values.pop_back(); };
  const std::function<void(EncoderWeights&)> damages[] = {
      [&](EncoderWeights& w) { shorten(w.wq); },
      [&](EncoderWeights& w) { w.w2.push_back(0.5f); },
      [&](EncoderWeights& w) { shorten(w.b1); },
      [&](EncoderWeights& w) { shorten(w.norm2_shift); },
  };
  for (const auto& damage : damages) {
    // Fresh weights each time, so exactly one damage is present per run. The error text must name
    // a size mismatch.
    EncoderWeights weights = EncoderWeights::deterministic_layer(config, 0);
    damage(weights);
    const auto ran = model::run_encoder_layer(*plan, *programs, input, weights, vrex());
    ASSERT_FALSE(ran.has_value());
    EXPECT_NE(ran.error().to_string().find("encoder weights do not match the layer's sizes"),
              std::string::npos)
        << ran.error().to_string();
  }
}

TEST(EncoderLayer, BertBaseLayerOnTheBoardMatchesTheReference) {
  const double error = relative_error_against_reference({128, 768, 12, 3072}, BOARD_TILES);
  EXPECT_LE(error, FP16_LAYER_BOUND);
  std::cout << "relative error " << error << "\n";
}

// Expected shard rows for (sequence, hidden). For example, 11 rows cannot make a shard of at least
// twelve, while 20 × 64 becomes a single 20-row shard. At hidden 1344, 48 rows gives 12 but 40
// rows gives none. A sequence of size_t max must still give 16 rows.
TEST(EncoderLayer, ShardsHoldAtLeastTwelveRowsAndFitTheExchangeWindow) {
  const struct {
    std::size_t sequence;
    std::size_t hidden;
    std::optional<std::uint16_t> rows;
  } cases[] = {{128, 768, 16},
               {20, 64, 20},
               {33, 768, 17},
               {12, 64, 16},
               {11, 64, std::nullopt},
               {48, 1344, 12},
               {40, 1344, std::nullopt},
               {40, 1408, std::nullopt},
               {std::numeric_limits<std::size_t>::max(), 64, 16}};
  for (const auto& c : cases)
    EXPECT_EQ(encoder_shard_rows(c.sequence, c.hidden), c.rows) << c.sequence << " x " << c.hidden;
  // Twenty rows make one shard, which the layer composes and runs like any other.
  EXPECT_LE(relative_error_against_reference({20, 64, 4, 128}, 16), FP16_LAYER_BOUND);
}

// Plans the default layer twice and requires the two whole plans to be equal, allocations
// included.
TEST(EncoderLayer, EqualInputsGiveEqualPlans) {
  const auto first = plan_encoder_layer({}, 64, encoder_layer_memory_policy());
  const auto second = plan_encoder_layer({}, 64, encoder_layer_memory_policy());
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, *second);
}

TEST(EncoderLayer, LaterStepsReuseTheStorageOfEndedIntermediates) {
  const auto plan = plan_encoder_layer({}, 64, encoder_layer_memory_policy());
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // The output shards are carved from bytes that an intermediate held earlier on the same tile.
  for (const RowShardPlacement& shard : plan->output) {
    // Shard end in bytes, with two bytes per FP16 element. For example, 16 rows × 128 columns × 2
    // = 0x1000. The widening to uint32 comes before the multiply.
    const std::uint32_t end = shard.address + std::uint32_t{shard.rows} * shard.columns * 2;
    const bool reused = std::ranges::any_of(plan->schedule.allocations, [&](const Allocation& a) {
      // Half-open overlap on the same tile with a different tensor's Home that ends before the
      // program does. Resident data never ends, so it cannot count as reused storage.
      return a.tile == shard.tile && a.tensor != shard.tensor && a.live_until != LIVE_TO_END &&
             std::holds_alternative<AllocationKind::Home>(a.kind.value) && a.address < end &&
             shard.address < a.address + a.size;
    });
    EXPECT_TRUE(reused) << shard;
  }
}

// Expected stationary shard rows for (sequence, hidden, heads, tiles). For example, 32 rows on 8
// tiles need 16-row shards: that gives 2 query blocks, and with 4 heads that is 8 tiles, one per
// block and head. A single tile gives none.
TEST(EncoderLayer, StationaryShardsLeaveAttentionATilePerQueryBlockAndHead) {
  const struct {
    std::size_t sequence;
    std::size_t hidden;
    std::size_t heads;
    std::uint16_t tiles;
    std::optional<std::uint16_t> rows;
  } cases[] = {{128, 768, 12, 1472, 8},
               {32, 64, 4, 64, 8},
               {32, 64, 4, 8, 16},
               {5, 64, 4, 64, 5},
               {32, 64, 4, 1, std::nullopt},
               {32, 1408, 16, 64, 8},
               {64, 1408, 16, 64, std::nullopt}};
  for (const auto& c : cases)
    EXPECT_EQ(stationary_shard_rows(c.sequence, c.hidden, c.heads, c.tiles), c.rows)
        << c.sequence << " x " << c.hidden << " on " << c.tiles;
}

TEST(EncoderLayer, StationaryLayerKeepsEveryWeightInPlaceAndUsesTheBoard) {
  const auto plan = plan_encoder_layer({128, 768, 12, 3072}, BOARD_TILES, encoder_layer_memory_policy());
  ASSERT_TRUE(plan.has_value()) << plan.error();
  std::set<TensorId> weights;
  std::set<std::uint16_t> projecting;
  // Gathers every weight tensor of all six projections, and every tile that holds one of them.
  for (const ProjectionPlacement* projection :
       {&plan->query, &plan->key, &plan->value, &plan->attention_output, &plan->feed_forward_up,
        &plan->feed_forward_down})
    for (const BlockPlacement& block : projection->weights)
      weights.insert(block.tensor), projecting.insert(block.tile);
  // At least 1200 distinct tiles hold weights, so the stationary placement spreads across most of
  // the board.
  EXPECT_GE(projecting.size(), 1200u);
  // No weight tensor is among what the lowered exchanges move.
  const auto lowered = plan->schedule.lower(vrex());
  ASSERT_TRUE(lowered.has_value()) << lowered.error();
  for (const LoweredExchangePhase& phase : lowered->exchanges)
    for (const LoweredExchangeEpoch& epoch : phase.epochs)
      for (const LoweredExchangeGroup& group : epoch.groups) EXPECT_FALSE(weights.contains(group.tensor));
  // Attention takes each head where the projection gathered it and leaves its output where it computed
  // it: no exchange feeds its pack or unpack commands.
  std::size_t attention_ends = 0;
  // Starts at phase 1 because each attention pack or unpack phase is checked against the phase
  // just before it.
  for (std::size_t p = 1; p < plan->schedule.phases.size(); ++p) {
    const auto* compute = std::get_if<Phase::Compute>(&plan->schedule.phases[p].value);
    if (compute == nullptr || compute->commands.empty()) continue;
    const std::string_view operation = compute->commands.front().specialization.operation;
    if (!operation.starts_with("attention_pack") && !operation.starts_with("attention_unpack")) continue;
    ++attention_ends;
    const auto* exchange = std::get_if<Phase::Exchange>(&plan->schedule.phases[p - 1].value);
    // The preceding phase may be a compute phase or an empty exchange, but it must not move data
    // into attention.
    EXPECT_TRUE(exchange == nullptr || exchange->transfers.empty()) << operation << " in phase " << p;
  }
  // Exactly four phases begin with an attention pack or unpack command.
  EXPECT_EQ(attention_ends, 4u);
}

TEST(EncoderLayer, RefusesLayersItCannotCompose) {
  MemoryPolicy low_only = encoder_layer_memory_policy();
  // A transient arena that stops at 0x80000, used by the case that expects the arena-height
  // refusal.
  low_only.transient = {{0x60000, 0x80000}};
  constexpr auto STREAMED = WeightPlacement::Streamed;
  constexpr auto STATIONARY = WeightPlacement::Stationary;
  // Shared by the two streamed cases: hidden 1408, and 8 rows, which is fewer than twelve.
  const CompileError no_shards = CompileError::graph(
      "planned encoder layer cannot cut its rows into shards of at least 12 that fit the exchange window");
  const struct {
    EncoderConfig config;
    std::uint16_t tiles;
    MemoryPolicy memory;
    WeightPlacement weights;
    CompileError error;
  } cases[] = {
      {{32, 64, 3, 256},
       64,
       encoder_layer_memory_policy(),
       STATIONARY,
       CompileError::graph("invalid encoder dimensions")},
      {{32, 64, 4, 256},
       0,
       encoder_layer_memory_policy(),
       STATIONARY,
       CompileError::graph("invalid encoder dimensions")},
      {{32, 96, 4, 256},
       64,
       encoder_layer_memory_policy(),
       STATIONARY,
       CompileError::graph(
           "planned encoder layer requires hidden and feed-forward sizes that are multiples of 64")},
      {{32, 64, 4, 200},
       64,
       encoder_layer_memory_policy(),
       STATIONARY,
       CompileError::graph(
           "planned encoder layer requires hidden and feed-forward sizes that are multiples of 64")},
      {{32, 64, 4, 256},
       64,
       low_only,
       STATIONARY,
       CompileError::graph(
           "planned encoder layer needs a transient arena above the interleaved memory element")},
      {{32, 64, 4, 256},
       2,
       encoder_layer_memory_policy(),
       STATIONARY,
       CompileError::graph(
           "planned encoder layer cannot cut its rows into shards that leave attention a tile "
           "per query block and head and fit the exchange window")},
      {{32, 64, 1, 256},
       1,
       encoder_layer_memory_policy(),
       STATIONARY,
       CompileError::graph(
           "stationary projection finds no weight grid that fits the tiles and exchange window")},
      {{32, 1408, 16, 256}, 64, encoder_layer_memory_policy(), STREAMED, no_shards},
      {{32, 64, 4, 256},
       1,
       encoder_layer_memory_policy(),
       STREAMED,
       CompileError::graph("planned encoder layer needs one tile per row shard")},
      {{8, 64, 4, 256}, 64, encoder_layer_memory_policy(), STREAMED, no_shards},
  };
  // Each case passes its weight placement explicitly, and the whole CompileError, text included,
  // must match.
  for (const auto& c : cases) {
    const auto plan = plan_encoder_layer(c.config, c.tiles, c.memory, c.weights);
    ASSERT_FALSE(plan.has_value()) << c.config.hidden << " on " << c.tiles;
    EXPECT_EQ(plan.error(), c.error) << c.config.hidden << " on " << c.tiles;
  }
}

// A 32 × 128 shard pair on tiles 0 and 1 at 0x90000, in a schedule of 4 tiles.
Schedule two_shard_schedule(std::vector<RowShardPlacement>& shards) {
  // Four tiles. Shard tensor 1 on tile 0 holds rows 0 to 15 and shard tensor 2 on tile 1 holds
  // rows 16 to 31, each 16 × 128 FP16 at 0x90000. Both get Home allocations live for the whole
  // program.
  Schedule schedule;
  schedule.tile_count = 4;
  shards = {{TensorId{1}, 0x90000, 0, 0, 16, 128}, {TensorId{2}, 0x90000, 1, 16, 16, 128}};
  for (const RowShardPlacement& shard : shards)
    schedule.allocations.push_back(
        {shard.tensor, shard.tile, shard.address, 16 * 128 * 2, 0, LIVE_TO_END, AllocationKind::Home{}});
  return schedule;
}

TEST(RowShardViews, SliceEveryShardIntoA16BlocksInPlace) {
  std::vector<RowShardPlacement> shards;
  Schedule schedule = two_shard_schedule(shards);
  // Width 64 cuts each 128-column shard into two blocks. The second block starts 16 × 64 × 2 =
  // 0x800 bytes into the shard, and new tensors are numbered from 3.
  const auto blocks = view_a16_row_shards_as_blocks(schedule, shards, 64);
  ASSERT_TRUE(blocks.has_value()) << blocks.error();
  const std::vector<BlockPlacement> expected{{TensorId{3}, 0, 0x90000, 0, 0, 0, 16, 0, 64},
                                             {TensorId{4}, 0, 0x90800, 0, 1, 0, 16, 64, 64},
                                             {TensorId{5}, 1, 0x90000, 1, 0, 16, 16, 0, 64},
                                             {TensorId{6}, 1, 0x90800, 1, 1, 16, 16, 64, 64}};
  EXPECT_EQ(*blocks, expected);
  // The last view is an alias of shard tensor 2 rather than a new home, so it takes no storage of
  // its own.
  EXPECT_EQ(schedule.allocations.back(),
            (Allocation{TensorId{6}, 1, 0x90800, 0x800, 0, 2, AllocationKind::HomeAlias{TensorId{2}}}));
  // None of these widths splits 128 columns into whole blocks of that width, and each is refused.
  for (const std::uint16_t width : {0, 24, 256})
    EXPECT_FALSE(view_a16_row_shards_as_blocks(schedule, shards, width).has_value()) << width;
}

TEST(C16Gather, RebuildsTheMatrixAsRowShardsOnTheLayoutTiles) {
  // 32 × 128 in four 16 × 64 C16 blocks on tiles 0..3, gathered onto the shards' tiles 0 and 1.
  std::vector<RowShardPlacement> layout;
  Schedule schedule = two_shard_schedule(layout);
  std::vector<BlockPlacement> blocks;
  for (std::uint16_t b = 0; b < 4; ++b) {
    // Block b takes row b / 2 and column b % 2 on tile b. For example, b = 3 holds rows 16 to 31
    // and columns 64 to 127 on tile 3.
    const auto row = static_cast<std::uint16_t>(b / 2), column = static_cast<std::uint16_t>(b % 2);
    blocks.push_back({TensorId{3u + b}, b, 0xA0000, row, column, static_cast<std::uint16_t>(16 * row), 16,
                      static_cast<std::uint16_t>(64 * column), 64});
    schedule.allocations.push_back(
        {blocks.back().tensor, b, 0xA0000, 16 * 64 * 2, 0, LIVE_TO_END, AllocationKind::Home{}});
  }
  const auto shards = append_c16_blocks_to_a16_row_shards(schedule, blocks, layout, 0xB0000, 0xE8000);
  ASSERT_TRUE(shards.has_value()) << shards.error();
  ASSERT_EQ(shards->size(), 2u);  // shard 0 takes tensor 7, its two panel views 8 and 9
  EXPECT_EQ((*shards)[1], (RowShardPlacement{TensorId{10}, 0xB0000, 1, 16, 16, 128}));
  // Blocks 1 (tile 1 → 0) and 2 (tile 2 → 1) and 3 (tile 3 → 1) cross the exchange.
  EXPECT_EQ(std::get<Phase::Exchange>(schedule.phases[0].value).transfers.size(), 3u);
  expect_sound(schedule);

  // Stored as FP16 rows, so the expected matrix already holds rounded values and the gather, which
  // only moves data, must match it exactly.
  const model::HostMatrix matrix = model::stored(model::deterministic_matrix(32, 128, 7),
                                                 {model::ElementType::F16, model::BlockOrder::Rows});
  // Model SRAM for four tiles, matching the schedule's tile_count.
  model::BoardSram sram(4);
  ASSERT_TRUE(model::write_blocks(sram, blocks, matrix, {model::ElementType::F16, model::BlockOrder::Rows}));
  const auto programs = schedule.lower_tile_programs(vrex());
  ASSERT_TRUE(programs.has_value()) << programs.error();
  ASSERT_TRUE(model::run(sram, vrex(), schedule, *programs).has_value());
  const auto gathered = model::read_row_shards(sram, *shards, 32, 128);
  ASSERT_TRUE(gathered.has_value()) << gathered.error();
  EXPECT_EQ(*gathered, matrix);
}

TEST(C16Gather, ShardsKeepClearOfTheBlocksReceivedForThem) {
  // A data area from the window's base would put the first shard over the received blocks, which the
  // same phase still reads.
  std::vector<RowShardPlacement> layout;
  Schedule schedule = two_shard_schedule(layout);
  std::vector<BlockPlacement> blocks;
  for (std::uint16_t b = 0; b < 4; ++b) {
    // Blocks are laid on tiles in reverse (b goes to tile 3 - b), so shard 0's blocks both come
    // from tiles 3 and 2.
    blocks.push_back({TensorId{3u + b}, static_cast<std::uint16_t>(3 - b), 0xA0000,
                      static_cast<std::uint16_t>(b / 2), static_cast<std::uint16_t>(b % 2),
                      static_cast<std::uint16_t>(16 * (b / 2)), 16, static_cast<std::uint16_t>(64 * (b % 2)),
                      64});
    schedule.allocations.push_back({blocks.back().tensor, blocks.back().tile, 0xA0000, 16 * 64 * 2, 0,
                                    LIVE_TO_END, AllocationKind::Home{}});
  }
  const auto shards =
      append_c16_blocks_to_a16_row_shards(schedule, blocks, layout, EXCHANGE_WINDOW_BASE, 0xE8000);
  ASSERT_TRUE(shards.has_value()) << shards.error();
  // Shard 0's tile receives two 0x800-byte blocks, so its shard starts 2 × 0x800 past the window
  // base.
  EXPECT_EQ(shards->front().address, EXCHANGE_WINDOW_BASE + 2 * 0x800);
  expect_sound(schedule);
}

TEST(C16Gather, RefusesBlocksThatDoNotCoverTheShards) {
  std::vector<RowShardPlacement> layout;
  Schedule schedule = two_shard_schedule(layout);
  const BlockPlacement block{TensorId{3}, 2, 0xA0000, 0, 0, 0, 16, 0, 64};
  // Kept to show, at the end, that none of the refusals changed the schedule.
  const Schedule before = schedule;
  const auto missing = [&](std::vector<BlockPlacement> blocks) {
    return append_c16_blocks_to_a16_row_shards(schedule, blocks, layout, 0xB0000, 0xE8000);
  };
  const CompileError uncovered =
      CompileError::graph("C16 blocks do not cover the row shards with equal widths");
  // second_row covers shard 1 fully. gap covers only its right half, and stray starts at row 8,
  // inside no shard's rows.
  BlockPlacement second_row = block;
  second_row.row_start = 16;
  BlockPlacement gap = second_row;
  gap.column_start = 64;
  BlockPlacement stray = block;
  stray.row_start = 8;
  EXPECT_EQ(missing({block}).error(), uncovered);                     // the second shard has no block
  EXPECT_EQ(missing({block, gap}).error(), uncovered);                // its only block leaves a gap
  EXPECT_EQ(missing({block, second_row, stray}).error(), uncovered);  // one block belongs to no shard
  BlockPlacement far = block;
  // Tile 4 lies outside the four-tile schedule.
  far.tile = 4;
  EXPECT_EQ(missing({far, second_row}).error(),
            CompileError::graph("C16-to-A16 row-shard gather lies on a tile outside the schedule"));
  EXPECT_EQ(schedule, before);
}

TEST(C16Gather, RefusesMoreRemoteBlocksThanTheWindowHolds) {
  // Eleven 16 × 64 blocks of 0x800 bytes fit; a window half taken by live data leaves room for eight.
  std::vector<RowShardPlacement> layout{{TensorId{1}, 0x90000, 0, 0, 16, 704}};
  Schedule schedule;
  schedule.tile_count = 12;
  schedule.allocations.push_back(
      {TensorId{1}, 0, 0x90000, 16 * 704 * 2, 0, LIVE_TO_END, AllocationKind::Home{}});
  // Tensor 2 holds 0x4000 bytes at the window base for the whole program, shrinking the room left
  // for received blocks.
  schedule.allocations.push_back(
      {TensorId{2}, 0, EXCHANGE_WINDOW_BASE, 0x4000, 0, LIVE_TO_END, AllocationKind::Home{}});
  std::vector<BlockPlacement> blocks;
  // Block c sits on tile c + 1, so all eleven are remote to tile 0 and must be received there.
  for (std::uint16_t c = 0; c < 11; ++c)
    blocks.push_back({TensorId{3u + c}, static_cast<std::uint16_t>(c + 1), 0xA0000, 0, c, 0, 16,
                      static_cast<std::uint16_t>(64 * c), 64});
  const auto shards = append_c16_blocks_to_a16_row_shards(schedule, blocks, layout, 0xB0000, 0xE8000);
  ASSERT_FALSE(shards.has_value());
  EXPECT_EQ(shards.error(),
            CompileError::graph("C16 blocks received on one tile exceed the exchange window"));
}

}  // namespace
}  // namespace yoru::compiler::layer
