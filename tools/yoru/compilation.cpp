#include "compilation.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <yoru/model/gemm.hpp>

namespace yoru::tool {

namespace {

using namespace compiler;

// "1 tile", "64 tiles".
std::string tiles_text(std::size_t tiles) {
  return std::to_string(tiles) + (tiles == 1 ? " tile" : " tiles");
}

constexpr std::uint32_t RESIDENT_BASE = YORU21_RESIDENT_DATA_BASE;
constexpr std::uint32_t RESIDENT_LIMIT = YORU21_RESIDENT_DATA_LIMIT;

// What to change, by a phrase of the compiler's message; the first match wins.
struct Hint {
  std::string_view phrase;
  std::string_view hint;
};

constexpr Hint GEMM_HINTS[] = {
    {"at least 12 rows", "use a larger --row-block (or let the tuning choose one)"},
    {"required YORU21 memory elements", "use a smaller --row-block (or let the tuning choose one)"},
    {"exhausts tile", "use more --tiles or smaller sizes"},
    {"single-wave GEMM", "every layer but the last must fit one wave: use more --tiles or a smaller --batch"},
    {"multiple blocks to one destination tile",
     "the output must fit one wave: use more --tiles or a smaller --batch"},
    {"SRAM allocation failed", "use more --tiles or smaller sizes"},
};

constexpr Hint PLANNED_ENCODER_HINTS[] = {
    {"multiples of 64", "give --hidden and --feed-forward as multiples of 64"},
    {"cannot cut its rows", "use a --sequence of at least 12 and a --hidden of at most 1344"},
    {"one tile per row shard", "use more --tiles or a shorter --sequence"},
    {"does not fit (", "use fewer --layers, more --tiles or smaller sizes"},
    {"", "change the sizes or --tiles"},
};

constexpr Hint ENCODER_HINTS[] = {
    {"SRAM allocation failed", "use more --tiles or smaller sizes"},
    {"", "change the sizes or --tiles"},
};

template <std::size_t N>
Failure failure(const CompileError& error, const Hint (&hints)[N]) {
  std::string message = error.to_string();
  const auto* hint = std::ranges::find_if(hints, [&](const Hint& h) { return message.contains(h.phrase); });
  return Failure{std::move(message), hint == std::end(hints) ? "" : std::string(hint->hint)};
}

void tell(const Progress& progress, std::string_view what) {
  if (progress) progress(what);
}

// Lowers `schedule` for the board and keeps everything it produced.
template <std::size_t N>
Outcome<Compilation> lower(std::string title, Schedule schedule, std::vector<package::Binding> bindings,
                           Compilation::WeightValues weight_values, std::optional<GemmDataType> type,
                           const Progress& progress, const Hint (&hints)[N]) {
  const auto topology = exchange::Topology::vrex();
  tell(progress, "lowering");
  auto lowered = schedule.lower(topology);
  if (!lowered) return std::unexpected(failure(lowered.error(), hints));
  return Compilation{std::move(title),
                     std::move(schedule),
                     std::move(lowered->exchanges),
                     std::move(lowered->programs),
                     std::move(bindings),
                     type,
                     std::move(weight_values)};
}

// The given row block, or the tuning's choice, or why there is none.
Outcome<std::uint16_t> row_block(std::optional<std::uint16_t> given, std::uint16_t rows, std::uint16_t inner,
                                 std::uint16_t columns, std::uint16_t tiles, const GemmDataType& type) {
  if (given) return *given;
  const auto chosen = choose_gemm_row_block_for(rows, inner, columns, BLOCK_COLUMNS, tiles, type);
  if (chosen) return *chosen;
  return std::unexpected(Failure{"the row-block tuning finds no feasible row block for " +
                                     std::to_string(rows) + " rows and " + std::to_string(columns) +
                                     " columns on " + tiles_text(tiles),
                                 "give one with --row-block"});
}

package::ElementType element_type(const GemmDataType& type) {
  return type.element_bytes() == 4 ? package::ElementType::F32 : package::ElementType::F16;
}

package::ElementType weight_type(const GemmDataType& type) {
  return type.expands_weights() ? package::ElementType::F8 : element_type(type);
}

// A blocked matrix of the plan, its elements row by row inside each block.
package::Binding binding(std::string name, package::BindingRole role, package::ElementType type,
                         std::uint32_t rows, std::uint32_t columns, std::vector<BlockPlacement> blocks) {
  // Left operands lie in panels and everything else in rows, as the kernel library lays them out.
  const package::BlockOrder order =
      role == package::BindingRole::Input ? package::BlockOrder::Panels : package::BlockOrder::Rows;
  return package::Binding{std::move(name), role, type, {rows, columns}, order, std::move(blocks), {}};
}

std::string sizes_text(const EncoderConfig& config) {
  return "sequence " + std::to_string(config.sequence) + ", hidden " + std::to_string(config.hidden) +
         ", heads " + std::to_string(config.heads) + ", feed-forward " + std::to_string(config.feed_forward);
}

// The form where it is not the default pre-norm layer with the tanh GeLU.
std::string form_text(const EncoderConfig& config) {
  return std::string(config.norm == NormPlacement::Post ? ", post-norm" : "") +
         (config.gelu == GeluForm::Erf ? ", exact GeLU" : "");
}

std::string row_block_text(std::uint16_t row_block, bool given) {
  return "row block " + std::to_string(row_block) + (given ? "" : " (tuned)");
}

}  // namespace

std::string_view type_name(const GemmDataType& type) {
  static constexpr std::string_view names[] = {"f16", "f16f8", "f32"};
  return names[type.value.index()];
}

Outcome<Compilation> compile_planned_encoder(const EncoderRequest& request, const Progress& progress) {
  const EncoderConfig& config = request.config;
  tell(progress, request.layers == 1 ? "composing the encoder layer from the planners"
                                     : "composing the encoder stack from the planners");
  auto plan =
      layer::plan_encoder_stack(config, request.layers, request.tiles, layer::encoder_layer_memory_policy());
  if (!plan) return std::unexpected(failure(plan.error(), PLANNED_ENCODER_HINTS));
  const auto sequence = static_cast<std::uint32_t>(config.sequence);
  const auto hidden = static_cast<std::uint32_t>(config.hidden);
  const auto feed_forward = static_cast<std::uint32_t>(config.feed_forward);
  const auto shards = [](std::string name, package::BindingRole role, std::uint32_t rows,
                         std::uint32_t columns, std::vector<rowwise::RowShardPlacement> placements) {
    return package::Binding{std::move(name),
                            role,
                            package::ElementType::F16,
                            {rows, columns},
                            package::BlockOrder::Panels,
                            {},
                            std::move(placements)};
  };
  const auto weight = [](std::string name, std::uint32_t rows, std::uint32_t columns,
                         std::vector<BlockPlacement> blocks) {
    return binding(std::move(name), package::BindingRole::Weight, package::ElementType::F16, rows, columns,
                   std::move(blocks));
  };
  std::vector<package::Binding> bindings{
      shards("input", package::BindingRole::Input, sequence, hidden, plan->input)};
  Compilation::WeightValues values;
  for (std::size_t index = 0; index < plan->layers.size(); ++index) {
    // Deterministic matrices, with biases and affine rows away from 0 and 1 so that a wrong path shows.
    const EncoderWeights weights = EncoderWeights::deterministic_layer(config, index);
    layer::EncoderLayerParameters& placements = plan->layers[index];
    // A stack's tensors are named by layer from 1: "layer3.wq".
    const std::string prefix = plan->layers.size() == 1 ? "" : "layer" + std::to_string(index + 1) + ".";
    const struct {
      const char* name;
      layer::ProjectionPlacement& placement;
      const std::vector<float>& weights;
      const std::vector<float>& bias;
      std::uint32_t rows;
      std::uint32_t columns;
    } projections[] = {{"q", placements.query, weights.wq, weights.bq, hidden, hidden},
                       {"k", placements.key, weights.wk, weights.bk, hidden, hidden},
                       {"v", placements.value, weights.wv, weights.bv, hidden, hidden},
                       {"o", placements.attention_output, weights.wo, weights.bo, hidden, hidden},
                       {"1", placements.feed_forward_up, weights.w1, weights.b1, hidden, feed_forward},
                       {"2", placements.feed_forward_down, weights.w2, weights.b2, feed_forward, hidden}};
    for (const auto& p : projections) {
      bindings.push_back(weight(prefix + "w" + p.name, p.rows, p.columns, std::move(p.placement.weights)));
      values[bindings.back().name] = p.weights;
      bindings.push_back(weight(prefix + "b" + p.name, 1, p.columns, std::move(p.placement.bias)));
      values[bindings.back().name] = p.bias;
    }
    const struct {
      const char* name;
      std::vector<rowwise::RowShardPlacement>& placement;
      const std::vector<float>& scale;
      const std::vector<float>& shift;
    } affines[] = {{"norm1_affine", placements.norm1_affine, weights.norm1_scale, weights.norm1_shift},
                   {"norm2_affine", placements.norm2_affine, weights.norm2_scale, weights.norm2_shift}};
    for (const auto& affine : affines) {
      bindings.push_back(
          shards(prefix + affine.name, package::BindingRole::Weight, 2, hidden, std::move(affine.placement)));
      std::vector<float> rows = affine.scale;
      rows.insert(rows.end(), affine.shift.begin(), affine.shift.end());
      values[bindings.back().name] = std::move(rows);
    }
  }
  bindings.push_back(shards("output", package::BindingRole::Output, sequence, hidden, plan->output));
  std::string title =
      (request.layers == 1 ? std::string("encoder layer")
                           : "encoder stack of " + std::to_string(request.layers) + " layers") +
      " (planners): " + sizes_text(config) + form_text(config) + ", " + tiles_text(request.tiles);
  return lower(std::move(title), std::move(plan->schedule), std::move(bindings), std::move(values),
               GemmDataType::F16{}, progress, PLANNED_ENCODER_HINTS);
}

Outcome<Compilation> compile_encoder(const EncoderRequest& request, const Progress& progress) {
  if (request.planners) return compile_planned_encoder(request, progress);
  const EncoderConfig& config = request.config;
  const auto graph = encoder_graph(config);
  if (!graph) return std::unexpected(failure(graph.error(), ENCODER_HINTS));
  CompilerOptions options;
  options.tile_count = request.tiles;
  tell(progress, "compiling the encoder graph");
  auto schedule = compile(*graph, options);
  if (!schedule) return std::unexpected(failure(schedule.error(), ENCODER_HINTS));
  std::string title =
      "encoder layer (generic compiler): " + sizes_text(config) + ", " + tiles_text(request.tiles);
  return lower(std::move(title), std::move(*schedule), {}, {}, std::nullopt, progress, ENCODER_HINTS);
}

Outcome<Compilation> compile_gemm(const GemmRequest& request, const Progress& progress) {
  const auto rows_per_block = row_block(request.row_block, request.rows, GEMM_INNER_BLOCK, request.columns,
                                        request.tiles, request.type);
  if (!rows_per_block) return std::unexpected(rows_per_block.error());
  tell(progress, "planning the GEMM");
  auto plan = plan_blocked_gemm(BlockedGemmConfig{.rows = request.rows,
                                                  .inner_dimension = request.inner_dimension,
                                                  .columns = request.columns,
                                                  .block_dimension = BLOCK_COLUMNS,
                                                  .inner_block_dimension = GEMM_INNER_BLOCK,
                                                  .row_block_dimension = *rows_per_block,
                                                  .tile_count = request.tiles,
                                                  .data_base = RESIDENT_BASE,
                                                  .data_limit = RESIDENT_LIMIT,
                                                  .data_type = request.type,
                                                  .retain_profile_metadata = true});
  if (!plan) return std::unexpected(failure(plan.error(), GEMM_HINTS));
  std::string title = "GEMM " + std::to_string(request.rows) + " x " +
                      std::to_string(request.inner_dimension) + " x " + std::to_string(request.columns) +
                      " " + std::string(type_name(request.type)) + ", " + tiles_text(request.tiles) + ", " +
                      row_block_text(*rows_per_block, request.row_block.has_value());
  const package::ElementType activations = element_type(request.type);
  std::vector<package::Binding> bindings = {
      binding("left", package::BindingRole::Input, activations, request.rows, request.inner_dimension,
              plan->left),
      binding("right", package::BindingRole::Weight, weight_type(request.type), request.inner_dimension,
              request.columns, plan->right),
      binding("output", package::BindingRole::Output, activations, request.rows, request.columns,
              plan->output)};
  return lower(std::move(title), std::move(plan->schedule), std::move(bindings), {}, request.type, progress,
               GEMM_HINTS);
}

Outcome<Compilation> compile_mlp(const MlpRequest& request, const Progress& progress) {
  const auto rows_per_block = row_block(request.row_block, request.batch, MLP_INNER_BLOCK, request.width,
                                        request.tiles, request.type);
  if (!rows_per_block) return std::unexpected(rows_per_block.error());
  tell(progress, "planning the MLP");
  auto plan = plan_blocked_mlp(BlockedMlpConfig{.batch = request.batch,
                                                .width = request.width,
                                                .layers = request.layers,
                                                .block_dimension = BLOCK_COLUMNS,
                                                .inner_block_dimension = MLP_INNER_BLOCK,
                                                .row_block_dimension = *rows_per_block,
                                                .tile_count = request.tiles,
                                                .data_base = RESIDENT_BASE,
                                                .data_limit = RESIDENT_LIMIT,
                                                .data_type = request.type});
  if (!plan) return std::unexpected(failure(plan.error(), GEMM_HINTS));
  std::string title = "MLP of " + std::to_string(request.layers) +
                      (request.layers == 1 ? " layer" : " layers") + ", batch " +
                      std::to_string(request.batch) + ", width " + std::to_string(request.width) + " " +
                      std::string(type_name(request.type)) + ", " + tiles_text(request.tiles) + ", " +
                      row_block_text(*rows_per_block, request.row_block.has_value());
  const package::ElementType activations = element_type(request.type);
  std::vector<package::Binding> bindings = {
      binding("input", package::BindingRole::Input, activations, request.batch, request.width, plan->input)};
  for (std::size_t layer = 0; layer < plan->weights.size(); ++layer)
    bindings.push_back(binding("weight" + std::to_string(layer), package::BindingRole::Weight,
                               weight_type(request.type), request.width, request.width,
                               plan->weights[layer]));
  bindings.push_back(binding("output", package::BindingRole::Output, activations, request.batch,
                             request.width, plan->output));
  // The last GeLU writes left-operand blocks.
  bindings.back().element_order = package::BlockOrder::Panels;
  // Weights of magnitude about sqrt(6 / width) keep every layer's values near 1: a product sums `width`
  // terms, and the GeLU after it keeps about half of their square.
  Compilation::WeightValues weights;
  const float scale = std::sqrt(6.0F / static_cast<float>(request.width));
  for (std::size_t index = 1; index + 1 < bindings.size(); ++index) {
    // The values `deterministic_operand` would give the binding, scaled.
    std::vector<float> values =
        model::deterministic_matrix(request.width, request.width, static_cast<std::uint32_t>(index + 1))
            .values;
    for (float& value : values) value *= scale;
    weights.emplace(bindings[index].name, std::move(values));
  }
  return lower(std::move(title), std::move(plan->schedule), std::move(bindings), std::move(weights),
               request.type, progress, GEMM_HINTS);
}

}  // namespace yoru::tool
