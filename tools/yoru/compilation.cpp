/*
 * Turns the tool's GEMM, MLP and encoder requests into a Compilation. Each compile_* function
 * plans a schedule, builds package bindings for its inputs, weights and outputs, supplies weight
 * values, and passes everything to lower. lower first estimates the memory that lowering, the
 * report, the package, the file and the run would hold, refuses past the user's limit, and then
 * lowers for the vrex topology. A failure carries the compiler's message and a hint taken from a
 * per-request table by the first phrase found in that message. Library advice is cut out of the
 * message, and "more --tiles" is dropped when every board tile is already in use. The optional
 * progress callback hears each stage as it begins.
 */
#include "compilation.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>
#include <yoru/model/gemm.hpp>

namespace yoru::tool {

namespace {

using namespace compiler;

// "1 tile", "64 tiles".
std::string tiles_text(std::size_t tiles) {
  return std::to_string(tiles) + (tiles == 1 ? " tile" : " tiles");
}

// The GEMM and MLP planners both place their data between these bounds.
constexpr std::uint32_t RESIDENT_BASE = YORU21_RESIDENT_DATA_BASE;
constexpr std::uint32_t RESIDENT_LIMIT = YORU21_RESIDENT_DATA_LIMIT;

// What to change, by a phrase of the compiler's message; the first match wins.
struct Hint {
  std::string_view phrase;
  std::string_view hint;
};

// There is no catch-all entry here. An unmatched message leaves the hint empty, and gemm_failure
// reads that as the cue for resident-memory advice.
constexpr Hint GEMM_HINTS[] = {
    {"at least 12 rows", "use a larger --row-block (or let the tuning choose one)"},
    {"required YORU21 memory elements", "use a smaller --row-block (or let the tuning choose one)"},
    {"single-wave GEMM", "every layer but the last must fit one wave: use more --tiles or a smaller --batch"},
    {"multiple blocks to one destination tile",
     "the output must fit one wave: use more --tiles or a smaller --batch"},
};

// How a GEMM or MLP asks for less memory: fewer waves mean fewer phases, steps and exchange words.
constexpr std::string_view ROW_BLOCK_ADVICE =
    "use smaller sizes, or a larger --row-block for fewer waves and so fewer phases";

// The final empty phrase is contained in every message, so it is the fallback; entries after it
// could never match.
constexpr Hint PLANNED_ENCODER_HINTS[] = {
    {"multiples of 64", "give --hidden and --feed-forward as multiples of 64"},
    {"query tasks",
     "attention takes a tile for every head and row shard of the sequence (16 rows at most): "
     "use more --tiles or fewer --heads, or a shorter --sequence"},
    {"a tile per query block and head",
     "attention takes a tile for every head and row shard of the sequence (8 rows at least): "
     "use more --tiles or fewer --heads, or a shorter --sequence"},
    {"no weight grid", "use more --tiles or smaller sizes"},
    {"cannot cut its rows", "use a --sequence of at least 12 and a --hidden of at most 1344"},
    {"one tile per row shard", "use more --tiles or a shorter --sequence"},
    {"does not fit (", "use fewer --layers, more --tiles or smaller sizes"},
    {"", "change the sizes or --tiles"},
};

constexpr Hint ENCODER_HINTS[] = {
    {"SRAM allocation failed", "use more --tiles or smaller sizes"},
    {"", "change the sizes or --tiles"},
};

// Library words that name no option of the tool, cut from its messages.
constexpr std::string_view LIBRARY_ADVICE[] = {"; increase query_block_rows"};

// Strips each library phrase first, so neither the shown message nor the matching sees options the
// tool lacks. find_if returns the first entry whose phrase occurs, so table order sets priority,
// and the fallback is the past-the-end pointer with an empty hint.
template <std::size_t N>
Failure failure(const CompileError& error, const Hint (&hints)[N]) {
  std::string message = error.to_string();
  for (const std::string_view advice : LIBRARY_ADVICE)
    if (const auto at = message.find(advice); at != std::string::npos) message.erase(at, advice.size());
  const auto* hint = std::ranges::find_if(hints, [&](const Hint& h) { return message.contains(h.phrase); });
  return Failure{std::move(message), hint == std::end(hints) ? "" : std::string(hint->hint)};
}

// A GEMM or MLP whose resident data does not fit: what to change depends on what was asked.
Failure resident_failure(const CompileError& error, std::uint16_t tiles, const GemmDataType& type) {
  const std::uint16_t board = static_cast<std::uint16_t>(exchange::Topology::vrex().tile_count());
  std::string hint = "the operands and output do not fit the SRAM of " + std::to_string(tiles) +
                     " tiles between 0xa0000 and 0xe8000: use ";
  if (tiles < board) hint += "more --tiles (up to " + std::to_string(board) + "), ";
  if (std::holds_alternative<GemmDataType::F32>(type.value))
    hint += "--type f16 or f16f8 (elements of 2 bytes or less instead of 4), ";
  else if (std::holds_alternative<GemmDataType::F16>(type.value))
    hint += "--type f16f8 (1-byte weights), ";
  return Failure{error.to_string(), hint + "or smaller sizes"};
}

// On every tile of the board, "more --tiles" is no advice.
Failure on_tiles(Failure failure, std::uint16_t tiles) {
  constexpr std::string_view more = "use more --tiles or ";
  if (tiles == exchange::Topology::vrex().tile_count())
    if (const auto at = failure.hint.find(more); at != std::string::npos)
      failure.hint.replace(at, more.size(), "use ");
  return failure;
}

// The table is tried first. Only a Memory error that matched no phrase gets the resident advice,
// which already leaves out more tiles on the full board, so on_tiles applies only to table hints.
template <std::size_t N>
Failure gemm_failure(const CompileError& error, std::uint16_t tiles, const GemmDataType& type,
                     const Hint (&hints)[N]) {
  Failure found = failure(error, hints);
  if (found.hint.empty() && std::holds_alternative<CompileError::Memory>(error.value))
    return resident_failure(error, tiles, type);
  return on_tiles(std::move(found), tiles);
}

void tell(const Progress& progress, std::string_view what) {
  // An empty callback turns progress reporting off.
  if (progress) progress(what);
}

// The request's memory estimate passes the limit: what it holds, and what to change.
Failure memory_failure(std::string_view title, const MemoryEstimate& estimate, const Uses& uses,
                       std::string_view smaller) {
  std::string hint = std::string(smaller);
  if (uses.package) hint += "; leave out -o and --run to build no package";
  if (uses.report) hint += "; leave out --report";
  hint += "; or raise --memory-limit if the machine has the memory";
  return Failure{std::string(title) + ": compiling would hold about " + memory_text(estimate.peak()) +
                     " at its peak (" + estimate.parts_text() + "), more than the memory limit of " +
                     memory_text(uses.memory_limit),
                 std::move(hint)};
}

// Lowers `schedule` for the board and keeps everything it produced, once its memory estimate is within the
// limit; `smaller` tells how to ask for less.
template <std::size_t N>
Outcome<Compilation> lower(std::string title, Schedule schedule, std::vector<package::Binding> bindings,
                           Compilation::WeightValues weight_values, std::optional<GemmDataType> type,
                           const Uses& uses, const Progress& progress, const Hint (&hints)[N],
                           std::string_view smaller) {
  tell(progress, "estimating the memory the compilation needs");
  // The estimate runs before lowering, so an oversized request fails before the programs are
  // built.
  if (const MemoryEstimate estimate = estimate_memory(schedule, bindings, uses);
      estimate.peak() > uses.memory_limit)
    return std::unexpected(memory_failure(title, estimate, uses, smaller));
  const auto topology = exchange::Topology::vrex();
  // The exchange groups serve only the report; without it the tile programs are all that is needed.
  if (uses.report) {
    tell(progress, "lowering");
    auto lowered = schedule.lower(topology);
    if (!lowered) return std::unexpected(failure(lowered.error(), hints));
    // The schedule is moved only after lower has run on it.
    return Compilation{std::move(title),
                       std::move(schedule),
                       std::move(lowered->exchanges),
                       std::move(lowered->programs),
                       std::move(bindings),
                       type,
                       std::move(weight_values)};
  }
  tell(progress, "lowering");
  auto programs = schedule.lower_tile_programs(topology);
  if (!programs) return std::unexpected(failure(programs.error(), hints));
  // Without the report, the exchanges field stays empty.
  return Compilation{std::move(title),        std::move(schedule), {},
                     std::move(*programs),    std::move(bindings), type,
                     std::move(weight_values)};
}

// The given row block, or the tuning's choice, or why there is none.
Outcome<std::uint16_t> row_block(std::optional<std::uint16_t> given, std::uint16_t rows, std::uint16_t inner,
                                 std::uint16_t columns, std::uint16_t tiles, const GemmDataType& type) {
  // A given row block is used as it is. Otherwise the tuning picks one for blocks BLOCK_COLUMNS
  // wide, and a failed tuning becomes a failure that advises --row-block.
  if (given) return *given;
  const auto chosen = choose_gemm_row_block_for(rows, inner, columns, BLOCK_COLUMNS, tiles, type);
  if (chosen) return *chosen;
  return std::unexpected(Failure{"the row-block tuning finds no feasible row block for " +
                                     std::to_string(rows) + " rows and " + std::to_string(columns) +
                                     " columns on " + tiles_text(tiles),
                                 "give one with --row-block"});
}

package::ElementType element_type(const GemmDataType& type) {
  // 4-byte elements are F32; any other size is stored as F16.
  return type.element_bytes() == 4 ? package::ElementType::F32 : package::ElementType::F16;
}

package::ElementType weight_type(const GemmDataType& type) {
  // Types that expand weights keep them as F8 in the package; otherwise weights match the
  // activations.
  return type.expands_weights() ? package::ElementType::F8 : element_type(type);
}

// A blocked matrix of the plan, its elements row by row inside each block.
package::Binding binding(std::string name, package::BindingRole role, package::ElementType type,
                         std::uint32_t rows, std::uint32_t columns, std::vector<BlockPlacement> blocks) {
  // Left operands lie in panels and everything else in rows, as the kernel library lays them out.
  const package::BlockOrder order =
      role == package::BindingRole::Input ? package::BlockOrder::Panels : package::BlockOrder::Rows;
  // The last field, the row-shard placements, stays empty for blocked bindings.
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
  // " (tuned)" marks a row block the tool chose rather than one given.
  return "row block " + std::to_string(row_block) + (given ? "" : " (tuned)");
}

}  // namespace

namespace {

// Rounds up to 8-byte words, as Cap'n Proto lays out data: 5 → 8, 8 → 8, 9 → 16.
std::uint64_t round_to_words(std::uint64_t bytes) {
  return (bytes + 7) / 8 * 8;
}

// Bytes of the package's Cap'n Proto message for the schedule's kernel commands: each is a struct of four
// data words and four pointers, with its inputs, input addresses, arguments and metadata texts.
std::uint64_t command_message_bytes(const Schedule& schedule) {
  std::uint64_t bytes = 0;
  for (const Phase& phase : schedule.phases) {
    const auto* compute = std::get_if<Phase::Compute>(&phase.value);
    if (compute == nullptr) continue;
    for (const KernelCommand& command : compute->commands) {
      // 64 bytes are the struct's four data words and four 8-byte pointers. The three lists cost
      // 8, 4 and 4 bytes an element, each padded to words. With 2 inputs and 3 arguments: 64 + 16
      // + 8 + 16 = 104.
      bytes += 64 + round_to_words(8 * command.inputs.size()) + round_to_words(4 * command.inputs.size()) +
               round_to_words(4 * command.arguments.size());
      // A non-empty metadata list adds one word. Each entry then costs two pointers plus its key
      // and value texts, each with its NUL byte and rounded to words: "wave" → "0" costs 16 + 8 +
      // 8 = 32.
      if (!command.metadata.empty()) bytes += 8;
      for (const auto& [key, value] : command.metadata)
        bytes += 16 + round_to_words(key.size() + 1) + round_to_words(value.size() + 1);
    }
  }
  return bytes;
}

// A step of a tile program in the package's message: a union of three data words and a pointer.
constexpr std::uint64_t STEP_MESSAGE_BYTES = 32;
// The message builder allocates segments ahead of what it fills.
constexpr double MESSAGE_SLACK = 1.5;
// A float per element for every host matrix of a binding, and room for its stored form and a reference.
constexpr std::uint64_t RUN_BYTES_PER_ELEMENT = 12;

}  // namespace

std::uint64_t MemoryEstimate::peak() const {
  // Plan, report, programs and package are summed, but only the larger of file and run counts:
  // plan 100, programs 50, file 30 and run 80 give 230.
  return plan + report + programs + package + std::max(file, run);
}

std::string MemoryEstimate::parts_text() const {
  std::vector<std::pair<std::uint64_t, std::string_view>> parts = {
      {plan, "the plan"},       {programs, "tile programs"},   {report, "the report"},
      {package, "the package"}, {file, "writing the package"}, {run, "the run"}};
  // Largest first; the stable sort keeps the listed order among equal sizes, and zero parts are
  // left out of the text.
  std::ranges::stable_sort(parts, std::greater{}, &std::pair<std::uint64_t, std::string_view>::first);
  std::string text;
  for (const auto& [bytes, name] : parts) {
    if (bytes == 0) continue;
    text += (text.empty() ? "" : ", ") + std::string(name) + " " + memory_text(bytes);
  }
  return text;
}

MemoryEstimate estimate_memory(const Schedule& schedule, std::span<const package::Binding> bindings,
                               const Uses& uses) {
  const LoweringFootprint lowering = estimate_lowering_footprint(schedule);
  MemoryEstimate estimate;
  estimate.plan = lowering.schedule_bytes;
  estimate.programs = lowering.tile_program_bytes;
  if (uses.report) {
    // The report also tables what every tile holds at every phase, twice over while it sums them up.
    const std::uint64_t cells = std::uint64_t{schedule.tile_count} * (schedule.phases.size() + 1);
    estimate.report = lowering.exchange_bytes + cells * 4 * sizeof(std::uint64_t);
  }
  std::uint64_t weights = 0;
  std::uint64_t largest = 0;
  std::uint64_t elements = 0;
  for (const package::Binding& binding : bindings) {
    const std::uint64_t count =
        binding.shape.size() == 2 ? std::uint64_t{binding.shape[0]} * binding.shape[1] : 0;
    elements += count;
    // Every binding adds its elements for the run, but only weights add stored bytes and the float
    // matrix of the largest one.
    if (binding.role != package::BindingRole::Weight) continue;
    weights += package::binding_bytes(binding);
    largest = std::max(largest, count * sizeof(float));
  }
  if (uses.package) {
    // The package copies every step and kernel command; its exchange steps share the programs' words. Its
    // weights are held as host buffers and again as SRAM images, each made from a matrix of floats.
    const std::uint64_t invocation = sizeof(LoweredComputeCommand) + 8 + 32;
    estimate.package = lowering.steps * sizeof(LoweredTileStep) + lowering.compute_steps * invocation +
                       lowering.command_bytes + 2 * weights + largest;
  }
  if (uses.save) {
    // The message counts steps, kernel commands, 4 bytes per exchange word, 48 bytes per
    // allocation and the weights. The slack scales all of it, and the weights are added once more
    // outside the slack.
    const std::uint64_t message = lowering.steps * STEP_MESSAGE_BYTES + command_message_bytes(schedule) +
                                  4 * lowering.exchange_words + 48 * schedule.allocations.size() + weights;
    estimate.file = static_cast<std::uint64_t>(static_cast<double>(message) * MESSAGE_SLACK) + weights;
  }
  if (uses.run) {
    std::uint64_t sram = 0;
    // The run holds each tile's peak SRAM bytes summed over tiles, plus 12 bytes for every binding
    // element.
    for (const auto& [tile, bytes] : package::memory_profile(schedule).tile_peak_bytes) sram += bytes;
    estimate.run = sram + elements * RUN_BYTES_PER_ELEMENT;
  }
  return estimate;
}

std::string_view type_name(const GemmDataType& type) {
  static constexpr std::string_view names[] = {"f16", "f16f8", "f32"};
  // Indexed by the variant's alternative index, so the names must follow the order of
  // GemmDataType's alternatives.
  return names[type.value.index()];
}

Outcome<Compilation> compile_planned_encoder(const EncoderRequest& request, const Uses& uses,
                                             const Progress& progress) {
  const EncoderConfig& config = request.config;
  tell(progress, request.layers == 1 ? "composing the encoder layer from the planners"
                                     : "composing the encoder stack from the planners");
  auto plan = layer::plan_encoder_stack(config, request.layers, request.tiles,
                                        layer::encoder_layer_memory_policy(), request.projections);
  // Planner errors are matched against the encoder table, then stripped of more-tiles advice on
  // the full board.
  if (!plan) return std::unexpected(on_tiles(failure(plan.error(), PLANNED_ENCODER_HINTS), request.tiles));
  const auto sequence = static_cast<std::uint32_t>(config.sequence);
  const auto hidden = static_cast<std::uint32_t>(config.hidden);
  const auto feed_forward = static_cast<std::uint32_t>(config.feed_forward);
  // Row-shard bindings are FP16 in panel order and carry their placements in the last field
  // instead of blocks.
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
  // When request.weights is not empty, it must hold an entry for every layer, since at throws
  // std::out_of_range otherwise.
  for (std::size_t index = 0; index < plan->layers.size(); ++index) {
    // The given parameters, or deterministic ones with biases and affine rows away from 0 and 1 so that a
    // wrong path shows.
    const EncoderWeights weights = request.weights.empty()
                                       ? EncoderWeights::deterministic_layer(config, index)
                                       : request.weights.at(index);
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
      // p is const, but placement is a reference member, so the move still empties the plan's own
      // vectors.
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
      // Each affine binding is a 2 × hidden matrix: the scale is row 0 and the shift is row 1,
      // concatenated in that order below.
      bindings.push_back(
          shards(prefix + affine.name, package::BindingRole::Weight, 2, hidden, std::move(affine.placement)));
      std::vector<float> rows = affine.scale;
      rows.insert(rows.end(), affine.shift.begin(), affine.shift.end());
      values[bindings.back().name] = std::move(rows);
    }
  }
  bindings.push_back(shards("output", package::BindingRole::Output, sequence, hidden, plan->output));
  // For example: "encoder stack of 2 layers (planners): sequence 128, hidden 768, heads 12,
  // feed-forward 3072, post-norm, 1472 tiles".
  std::string title =
      (request.layers == 1 ? std::string("encoder layer")
                           : "encoder stack of " + std::to_string(request.layers) + " layers") +
      (request.projections == layer::WeightPlacement::Streamed ? " (planners, streamed weights): "
                                                               : " (planners): ") +
      sizes_text(config) + form_text(config) + ", " + tiles_text(request.tiles);
  return lower(std::move(title), std::move(plan->schedule), std::move(bindings), std::move(values),
               GemmDataType::F16{}, uses, progress, PLANNED_ENCODER_HINTS,
               "use a shorter --sequence or smaller sizes");
}

Outcome<Compilation> compile_encoder(const EncoderRequest& request, const Uses& uses,
                                     const Progress& progress) {
  // The generic path builds an encoder graph and compiles it with only the tile count changed from
  // the default options; it has no bindings, no weight values and no GEMM type.
  if (request.planners) return compile_planned_encoder(request, uses, progress);
  const EncoderConfig& config = request.config;
  const auto graph = encoder_graph(config);
  if (!graph) return std::unexpected(failure(graph.error(), ENCODER_HINTS));
  CompilerOptions options;
  options.tile_count = request.tiles;
  tell(progress, "compiling the encoder graph");
  auto schedule = compile(*graph, options);
  if (!schedule) return std::unexpected(on_tiles(failure(schedule.error(), ENCODER_HINTS), request.tiles));
  std::string title =
      "encoder layer (generic compiler): " + sizes_text(config) + ", " + tiles_text(request.tiles);
  return lower(std::move(title), std::move(*schedule), {}, {}, std::nullopt, uses, progress, ENCODER_HINTS,
               "use a shorter --sequence or smaller sizes");
}

Outcome<Compilation> compile_gemm(const GemmRequest& request, const Uses& uses, const Progress& progress) {
  // The tuning is asked about the inner block, GEMM_INNER_BLOCK, and the request's rows and
  // columns.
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
  if (!plan) return std::unexpected(gemm_failure(plan.error(), request.tiles, request.type, GEMM_HINTS));
  std::string title = "GEMM " + std::to_string(request.rows) + " x " +
                      std::to_string(request.inner_dimension) + " x " + std::to_string(request.columns) +
                      " " + std::string(type_name(request.type)) + ", " + tiles_text(request.tiles) + ", " +
                      row_block_text(*rows_per_block, request.row_block.has_value());
  const package::ElementType activations = element_type(request.type);
  // The left operand is the input in panel order, the right one is the weight in the weight type,
  // and the output uses the activation type.
  std::vector<package::Binding> bindings = {
      binding("left", package::BindingRole::Input, activations, request.rows, request.inner_dimension,
              plan->left),
      binding("right", package::BindingRole::Weight, weight_type(request.type), request.inner_dimension,
              request.columns, plan->right),
      binding("output", package::BindingRole::Output, activations, request.rows, request.columns,
              plan->output)};
  return lower(std::move(title), std::move(plan->schedule), std::move(bindings), {}, request.type, uses,
               progress, GEMM_HINTS, ROW_BLOCK_ADVICE);
}

Outcome<Compilation> compile_mlp(const MlpRequest& request, const Uses& uses, const Progress& progress) {
  // For an MLP, the batch is the row count and the width gives both inner and output sizes.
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
  if (!plan) return std::unexpected(gemm_failure(plan.error(), request.tiles, request.type, GEMM_HINTS));
  std::string title = "MLP of " + std::to_string(request.layers) +
                      (request.layers == 1 ? " layer" : " layers") + ", batch " +
                      std::to_string(request.batch) + ", width " + std::to_string(request.width) + " " +
                      std::string(type_name(request.type)) + ", " + tiles_text(request.tiles) + ", " +
                      row_block_text(*rows_per_block, request.row_block.has_value());
  const package::ElementType activations = element_type(request.type);
  std::vector<package::Binding> bindings = {
      binding("input", package::BindingRole::Input, activations, request.batch, request.width, plan->input)};
  // One square width × width weight binding per planned layer, named weight0, weight1 and so on.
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
  // For width 768 the scale is sqrt(6 / 768) ≈ 0.0884.
  const float scale = std::sqrt(6.0F / static_cast<float>(request.width));
  // Bindings 1 through size - 2 are the weights, between the input at 0 and the output at the end;
  // weight0 takes seed 2.
  for (std::size_t index = 1; index + 1 < bindings.size(); ++index) {
    // The values `deterministic_operand` would give the binding, scaled.
    std::vector<float> values =
        model::deterministic_matrix(request.width, request.width, static_cast<std::uint32_t>(index + 1))
            .values;
    for (float& value : values) value *= scale;
    weights.emplace(bindings[index].name, std::move(values));
  }
  return lower(std::move(title), std::move(plan->schedule), std::move(bindings), std::move(weights),
               request.type, uses, progress, GEMM_HINTS, ROW_BLOCK_ADVICE);
}

}  // namespace yoru::tool
