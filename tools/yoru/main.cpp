// yoru: compiles an encoder layer, a blocked GEMM or a blocked MLP for the VREX board, prints what the
// compilation holds, runs its package on the device model and draws it as an HTML report.

#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compilation.hpp"
#ifdef YORU_TOOL_ONNX
#include "importing.hpp"
#endif
#include "packaging.hpp"
#include "report.hpp"
#include "running.hpp"
#include "summary.hpp"

namespace {

using namespace yoru;
using compiler::GemmDataType;

// The commands but the last, for the messages that list them.
#ifdef YORU_TOOL_ONNX
constexpr std::string_view COMMANDS = "encoder, gemm, mlp, import, check, inspect, run";
#else
constexpr std::string_view COMMANDS = "encoder, gemm, mlp, inspect, run";
#endif

// Exit status 1 means a step failed on a well-formed request, and 2 means the command line itself
// was refused; usage_error returns 2, and every other failure path returns 1.
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// Options are read as text and checked here, so that every bad value gets one line naming the option and
// the rule it breaks.
using Checked = std::expected<std::uint64_t, std::string>;

// The whole text must be consumed, so "12x" stops at the 'x' and is refused. Empty text, a minus
// sign (the target type is unsigned) and a value that overflows 64 bits all fail from_chars. Every
// failure gets the same message, for example "--m must be a whole number between 12 and 65535".
// `why` is appended with no separator, so callers start it with a space.
Checked whole_number(std::string_view name, const std::string& text, std::uint64_t least, std::uint64_t most,
                     std::string_view why = "") {
  std::uint64_t value = 0;
  const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (status == std::errc{} && end == text.data() + text.size() && value >= least && value <= most)
    return value;
  return std::unexpected(std::string(name) + " must be a whole number between " + std::to_string(least) +
                         " and " + std::to_string(most) + std::string(why));
}

Checked tile_count(const std::string& text) {
  // The upper bound comes from the board's topology, not from a literal, so the check follows the
  // board description.
  const std::uint64_t board = exchange::Topology::vrex().tile_count();
  return whole_number("--tiles", text, 1, board, " for the VREX board");
}

// An error from the range check passes through unchanged, so a value out of range is reported by
// its range rule and never by its step rule. A zero never reaches the remainder, because the
// callers require at least 1.
Checked multiple_of(std::string_view name, Checked value, std::uint64_t step, std::string_view what) {
  if (!value || *value % step == 0) return value;
  return std::unexpected(std::string(name) + " must be a multiple of " + std::to_string(step) + " (" +
                         std::string(what) + ")");
}

std::expected<GemmDataType, std::string> data_type(const std::string& text) {
  // Matching is exact and case-sensitive, so "F16" is refused. The map is built once, on the first
  // call.
  static const std::map<std::string, GemmDataType> types = {
      {"f16", GemmDataType::F16{}}, {"f16f8", GemmDataType::F16F8Weights{0}}, {"f32", GemmDataType::F32{}}};
  const auto type = types.find(text);
  if (type == types.end()) return std::unexpected("--type must be one of f16, f16f8, f32");
  return type->second;
}

// The first broken rule among `values`, in order, or nothing.
std::optional<std::string> first_error(std::initializer_list<const Checked*> values) {
  // Reports only the first failure, in the order of the list, so callers choose which rule a user
  // hears about first by how they order the pointers.
  for (const Checked* value : values)
    if (!*value) return value->error();
  return std::nullopt;
}

// The step the tool is in, for the message when memory runs out; the steps are named by literals.
std::string_view current_step = "starting";

// Tells a person what a long step does, on one rewritten line, when stderr is a terminal.
class ProgressLine {
 public:
  // The line is shown only when stderr is a terminal and --quiet was not given, so piped or
  // redirected stderr never receives escape codes.
  explicit ProgressLine(bool quiet) : shown_(!quiet && isatty(STDERR_FILENO) == 1) {}
  // Erasing on destruction keeps a half-written progress line from staying in front of the shell
  // prompt.
  ~ProgressLine() { clear(); }

  // The lambda captures `this`, so it must not be called after the ProgressLine is gone. It
  // records current_step even when nothing is shown, so out_of_memory can name the step with
  // --quiet or a redirected stderr.
  tool::Progress callback() {
    return [this](std::string_view what) {
      current_step = what;
      if (!shown_) return;
      // "\r" returns to the start of the line and "\033[K" erases to its end, so each step
      // overwrites the one before it instead of stacking.
      std::cerr << "\r\033[Kyoru: " << what << "..." << std::flush;
      written_ = true;
    };
  }
  // Does nothing unless a step was drawn, so it can be called before every message or result
  // without blanking a line it does not own.
  void clear() {
    if (written_) std::cerr << "\r\033[K" << std::flush;
    written_ = false;
  }

 private:
  // Fixed at construction; when false, the callback only records the step.
  bool shown_;
  // Whether the terminal line holds progress text right now, so clear erases only its own output.
  bool written_ = false;
};

// The text of every option, as given or by default.
struct Texts {
  // Every subcommand writes into this one struct. An empty string means the option was not given,
  // and or_default, row_block, clock_mhz, memory_limit and unwritable each read it that way.
  std::string sequence = "32", hidden = "64", heads = "4", feed_forward = "256";
  std::string m = "2048", k = "2048", n = "2048", type = "f32", tiles, row_block;
  std::string batch = "512", width = "2048", layers = "8";
  // Kept apart from `layers` because the encoder counts its layers from 1 while the MLP starts at
  // 8.
  std::string encoder_layers = "1", norm = "pre", gelu = "tanh";
  std::string report, package, output, clock_mhz, memory_limit;
  std::string model, data_set, input;
  bool quiet = false;
  bool json = false;
  bool run = false;
  bool planners = false;
  bool generic = false;
  bool streamed_weights = false;
  std::string help_topic;
};

// The subcommands share one text per option; only the tile count has a default of its own.
void add_tiles(CLI::App& command, Texts& texts, std::string_view fallback) {
  // `fallback` appears only in the help text; the value is applied later by or_default in the
  // request builders, which pick it per command.
  command
      .add_option("--tiles", texts.tiles, "tiles to use, 1 to 1472 (default " + std::string(fallback) + ")")
      ->type_name("NUMBER");
}

// Maps the empty text of an option that was not given to the command's default, for example an
// empty --tiles to "1472".
std::string or_default(const std::string& text, std::string_view fallback) {
  return text.empty() ? std::string(fallback) : text;
}

// A file option given an empty name names no file.
const CLI::Validator FILE_NAME(
    [](const std::string& name) { return name.empty() ? std::string("needs a file name") : std::string(); },
    "");

// Both options pass through FILE_NAME, so "--report ''" is refused while parsing; otherwise the
// empty text would silently read as "no report".
void add_outputs(CLI::App& command, Texts& texts) {
  command.add_option("-o,--output", texts.output, "save the application package to this file")
      ->check(FILE_NAME)
      ->type_name("FILE");
  command.add_option("--report", texts.report, "write the HTML report to this file")
      ->check(FILE_NAME)
      ->type_name("FILE");
}

// A share of the machine's memory, within the address space the process may take (ulimit -v), less room
// for what the estimate does not count.
std::uint64_t default_memory_limit() {
  // Three quarters of physical memory, divided before it is multiplied so the product cannot
  // overflow. For example, 16 GiB gives 12 GiB. If sysconf reports nothing, 4 GiB is used instead.
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  std::uint64_t limit = pages > 0 && page > 0 ? std::uint64_t(pages) * std::uint64_t(page) / 4 * 3 : 0;
  if (limit == 0) limit = std::uint64_t{4} << 30;
  rlimit space{};
  if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
    // The room kept back is a quarter of the address-space limit, but never more than 1 GiB. With
    // ulimit -v at 8 GiB the room is 1 GiB, and a 12 GiB share drops to 7 GiB.
    const std::uint64_t room = std::min<std::uint64_t>(space.rlim_cur / 4, std::uint64_t{1} << 30);
    limit = std::min<std::uint64_t>(limit, space.rlim_cur - room);
  }
  return limit;
}

// "8G", "512M", "8GiB", "8000000000": decimal units, or binary ones with "i".
Checked memory_limit(const std::string& text) {
  // Parses the number, then strips an optional "B" and then an optional "i" from the unit. "6GiB"
  // becomes 6 with unit "G", binary, so the result is 6·1024³; "512M" gives 512·1000². The unit
  // letter is case-insensitive. Zero is refused, as is "8i", which has a binary marker and no
  // letter. "8B" leaves an empty unit and means 8 bytes.
  if (text.empty()) return default_memory_limit();
  const std::string rule = "--memory-limit must be a size such as 8G, 512M or 6GiB";
  std::uint64_t value = 0;
  const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (status != std::errc{} || value == 0) return std::unexpected(rule);
  std::string unit(end, text.data() + text.size());
  if (unit.ends_with('B')) unit.pop_back();
  const bool binary = unit.ends_with('i');
  if (binary) unit.pop_back();
  static constexpr std::string_view units = "KMGT";
  std::uint64_t scale = 1;
  if (!unit.empty()) {
    const auto at = units.find(static_cast<char>(std::toupper(static_cast<unsigned char>(unit[0]))));
    if (unit.size() != 1 || at == std::string_view::npos) return std::unexpected(rule);
    // Multiplies one factor more than the letter's position: K gives one factor, M two, G three
    // and T four.
    for (std::size_t i = 0; i <= at; ++i) scale *= binary ? 1024 : 1000;
  } else if (binary) {
    return std::unexpected(rule);
  }
  // The product is checked against overflow before it is formed. "20000000T" is 2·10¹⁹ bytes,
  // which is more than UINT64_MAX, so it is refused.
  if (value > UINT64_MAX / scale) return std::unexpected(rule);
  return value * scale;
}

// Whether `path` can be written, found before anything is compiled; a file this makes is removed again.
std::optional<std::string> unwritable(const std::string& path) {
  // An empty path means the output was not asked for, so there is nothing to test.
  if (path.empty()) return std::nullopt;
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return "cannot write " + path + ": it is a directory";
  const bool existed = std::filesystem::exists(path, error);
  // Opening for append leaves an existing file's contents as they were. Only a file created by
  // this probe is removed again, so an existing report or package survives a later failure to
  // compile.
  std::ofstream file(path, std::ios::binary | std::ios::app);
  if (!file) return "cannot write " + path + ": " + std::strerror(errno);
  file.close();
  if (!existed) std::filesystem::remove(path, error);
  return std::nullopt;
}

std::expected<tool::EncoderRequest, std::string> encoder_request(const Texts& t) {
  // The four sizes and the tile count are all parsed first; first_error then reports whichever
  // breaks its rule first, in this order.
  const Checked sequence = whole_number("--sequence", t.sequence, 1, 65535);
  const Checked hidden = whole_number("--hidden", t.hidden, 1, 65535);
  const Checked heads = whole_number("--heads", t.heads, 1, 65535);
  const Checked feed_forward = whole_number("--feed-forward", t.feed_forward, 1, 65535);
  // The generic compiler defaults to 64 tiles and the planners to 1472; an explicit --tiles
  // overrides either one.
  const Checked tiles = tile_count(or_default(t.tiles, t.generic ? "64" : "1472"));
  if (auto error = first_error({&sequence, &hidden, &heads, &feed_forward, &tiles}))
    return std::unexpected(*error);
  // The heads count is at least 1 by this point, so the remainder never divides by zero. For
  // example, --hidden 64 --heads 3 leaves 1 and is refused.
  if (*hidden % *heads != 0) return std::unexpected("--heads must divide --hidden");
  const Checked layers = whole_number("--layers", t.encoder_layers, 1, 64);
  if (!layers) return std::unexpected(layers.error());
  static const std::map<std::string, compiler::NormPlacement> norms = {
      {"pre", compiler::NormPlacement::Pre}, {"post", compiler::NormPlacement::Post}};
  static const std::map<std::string, compiler::GeluForm> gelus = {{"tanh", compiler::GeluForm::Tanh},
                                                                  {"erf", compiler::GeluForm::Erf}};
  const auto norm = norms.find(t.norm);
  if (norm == norms.end()) return std::unexpected("--norm must be pre or post");
  const auto gelu = gelus.find(t.gelu);
  if (gelu == gelus.end()) return std::unexpected("--gelu must be tanh or erf");
  // The flag combinations are checked only after every value is valid, so a bad number is reported
  // before a conflict between flags.
  if (t.generic && t.streamed_weights)
    return std::unexpected(
        "--streamed-weights cannot go with --generic: it chooses how the planners compose");
  if (t.run && t.generic)
    return std::unexpected("--run cannot run --generic: the generic compiler's kernels carry no arguments");
  // The generic path accepts only the defaults of one layer, pre-norm and tanh; naming any other
  // value together with --generic is refused.
  if (t.generic && (*layers != 1 || norm->second != compiler::NormPlacement::Pre ||
                    gelu->second != compiler::GeluForm::Tanh))
    return std::unexpected(
        "--layers, --norm post and --gelu erf cannot go with --generic: the generic compiler builds one "
        "pre-norm layer");
  // The planners are used exactly when --generic is absent; the weights are left empty here.
  return tool::EncoderRequest{.config = {.sequence = *sequence,
                                         .hidden = *hidden,
                                         .heads = *heads,
                                         .feed_forward = *feed_forward,
                                         .norm = norm->second,
                                         .gelu = gelu->second},
                              .tiles = static_cast<std::uint16_t>(*tiles),
                              .planners = !t.generic,
                              .layers = static_cast<std::size_t>(*layers),
                              .projections = t.streamed_weights
                                                 ? compiler::layer::WeightPlacement::Streamed
                                                 : compiler::layer::WeightPlacement::Stationary,
                              .weights = {}};
}

std::expected<std::optional<std::uint16_t>, std::string> row_block(const std::string& text) {
  // An absent option is a success holding no value, which leaves the row block to the compiler's
  // own tuning; only text that is given is range-checked.
  if (text.empty()) return std::nullopt;
  const Checked rows = whole_number("--row-block", text, 12, 65535);
  if (!rows) return std::unexpected(rows.error());
  return static_cast<std::uint16_t>(*rows);
}

std::expected<tool::GemmRequest, std::string> gemm_request(const Texts& t) {
  // --k and --n must lie in range and also divide evenly by the compiler's block sizes. The tile
  // count is parsed with them but reported only after the type, so a bad type is heard first.
  const Checked m = whole_number("--m", t.m, 12, 65535);
  const Checked k =
      multiple_of("--k", whole_number("--k", t.k, 1, 65535), tool::GEMM_INNER_BLOCK, "the inner block");
  const Checked n =
      multiple_of("--n", whole_number("--n", t.n, 1, 65535), tool::BLOCK_COLUMNS, "the block width");
  const Checked tiles = tile_count(or_default(t.tiles, "1472"));
  if (auto error = first_error({&m, &k, &n})) return std::unexpected(*error);
  const auto type = data_type(t.type);
  if (!type) return std::unexpected(type.error());
  if (!tiles) return std::unexpected(tiles.error());
  const auto rows = row_block(t.row_block);
  if (!rows) return std::unexpected(rows.error());
  // Each value was bounded to at most 65535 above, so the narrowing casts keep it whole.
  return tool::GemmRequest{static_cast<std::uint16_t>(*m),     static_cast<std::uint16_t>(*k),
                           static_cast<std::uint16_t>(*n),     *type,
                           static_cast<std::uint16_t>(*tiles), *rows};
}

std::expected<tool::MlpRequest, std::string> mlp_request(const Texts& t) {
  // Follows the same order as gemm_request: batch, width and layers first, then the type, the tile
  // count and the row block.
  const Checked batch = whole_number("--batch", t.batch, 12, 65535);
  const Checked width = multiple_of("--width", whole_number("--width", t.width, 1, 65535),
                                    tool::BLOCK_COLUMNS, "the block width");
  const Checked layers = whole_number("--layers", t.layers, 1, 64);
  const Checked tiles = tile_count(or_default(t.tiles, "1472"));
  if (auto error = first_error({&batch, &width, &layers})) return std::unexpected(*error);
  const auto type = data_type(t.type);
  if (!type) return std::unexpected(type.error());
  if (!tiles) return std::unexpected(tiles.error());
  const auto rows = row_block(t.row_block);
  if (!rows) return std::unexpected(rows.error());
  return tool::MlpRequest{static_cast<std::uint16_t>(*batch),  static_cast<std::uint16_t>(*width),
                          static_cast<std::uint16_t>(*layers), *type,
                          static_cast<std::uint16_t>(*tiles),  *rows};
}

// CLI11's own messages, reworded to name the option and the rule as the value checks do.
std::string parse_error_text(const CLI::ParseError& error, std::string_view command, int argc, char** argv) {
  const std::string text = error.what();
  // CLI11's mismatch message starts with the option's name before a colon; "At Most" in it marks
  // an option that was repeated, and any other mismatch is a missing value.
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error)) {
    const std::string name = text.substr(0, text.find(':'));
    if (text.contains("At Most")) return name + " is given more than once; give it once";
    return name + " needs a value";
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&error)) {
    // The first word of the command line that CLI11 lists as not expected.
    const std::string extras = " " + text.substr(text.find(": ") + 2) + " ";
    // argv[0] is skipped. Both the extras and each word are padded with spaces, so a word matches
    // only a whole listed item: "fo" does not match in " foo bar ".
    const auto words = std::span(argv, static_cast<std::size_t>(argc)).subspan(1);
    const auto word = std::ranges::find_if(
        words, [&](const char* w) { return extras.contains(" " + std::string(w) + " "); });
    // When no word of the command line matches, the whole CLI11 message stands in for the word.
    const std::string extra = word == words.end() ? text : *word;
    if (extra.starts_with('-')) return "unknown option " + extra;
    // The wording follows each command's positional arguments; report is listed because it, like
    // inspect and run, takes one package file.
    const bool takes_file = command == "inspect" || command == "run" || command == "report";
    const std::string takes = command == "import"  ? " takes one model file"
                              : command == "check" ? " takes one model file and one directory"
                              : takes_file         ? " takes one package file"
                                                   : " takes options only";
    return "unexpected argument " + extra + ": " + std::string(command) + takes;
  }
  // require_subcommand(1) turns a missing subcommand into a RequiredError whose text starts with
  // "A subcommand". An argv[1] that starts with '-' means only options were given. "report or
  // help" is appended because COMMANDS leaves them out.
  if (dynamic_cast<const CLI::RequiredError*>(&error) && text.starts_with("A subcommand")) {
    const std::string first = argc > 1 ? argv[1] : "";
    return (first.empty() || first.starts_with('-') ? "a subcommand is needed"
                                                    : "unknown subcommand " + first) +
           ": " + std::string(COMMANDS) + ", report or help";
  }
  return text;
}

// With an empty command the hint becomes "Run 'yoru --help'"; the return value is the usage exit
// status, 2.
int usage_error(std::string_view command, std::string_view error) {
  std::cerr << "yoru: " << error << "\n"
            << "Run 'yoru" << (command.empty() ? "" : " ") << command << " --help' for the options.\n";
  return EXIT_USAGE;
}

// Used for every tool::Failure, not only compilation: running, reading a tensor back from the
// model and measuring the error all end here.
int compile_failed(const tool::Failure& failure) {
  std::cerr << "yoru: " << failure.message << "\n";
  if (!failure.hint.empty()) std::cerr << "hint: " << failure.hint << "\n";
  return EXIT_FAILED;
}

bool write_report(const tool::Compilation& compilation, const tool::Summary& summary,
                  const std::string& path) {
  // Opening truncates any existing file. Checking flush catches both a file that could not be
  // opened and a write that failed, since either leaves the stream in a failed state.
  std::ofstream file(path, std::ios::binary);
  file << tool::html_report(compilation, summary);
  if (file.flush()) return true;
  std::cerr << "yoru: cannot write " << path << "\n";
  return false;
}

// Runs the package on the device model and prints what its outputs hold, under `heading` if one is given.
int run(const package::Package& package, ProgressLine& progress, const std::string& heading = "") {
  // The progress line is cleared before any result or error is printed, so neither starts in the
  // middle of it.
  const auto ran = tool::run_package(package, progress.callback());
  progress.clear();
  if (!ran) return compile_failed(ran.error());
  if (!heading.empty()) std::cout << heading << "\n";
  tool::print_run(std::cout, *ran);
  return 0;
}

// The clock that turns estimated cycles into time, when --clock-mhz gives one.
std::expected<std::optional<std::uint32_t>, std::string> clock_mhz(const Texts& texts) {
  // Empty means no clock, and the summary then gives cycles only; a clock given must lie between 1
  // and 100000 MHz.
  if (texts.clock_mhz.empty()) return std::nullopt;
  const Checked mhz = whole_number("--clock-mhz", texts.clock_mhz, 1, 100000);
  if (!mhz) return std::unexpected(mhz.error());
  return static_cast<std::uint32_t>(*mhz);
}

// Packages the compilation only when it is saved or run, summarises it (from the package when there is
// one, which has its profiles already), draws what was asked for and prints the summary.
int finish(const tool::Compilation& compilation, const Texts& texts, ProgressLine& progress) {
  const auto tell = progress.callback();
  std::optional<package::Package> built;
  // A package is built only when it will be saved or run; --report alone draws from the
  // compilation and never packages it.
  if (!texts.output.empty() || texts.run) {
    tell("packaging");
    auto made = tool::package_of(compilation);
    if (!made) {
      progress.clear();
      std::cerr << "yoru: " << made.error().to_string() << "\n";
      return EXIT_FAILED;
    }
    built = std::move(*made);
  }
  tell("summarising");
  // The value of clock_mhz is read without a check here, because compile_and_finish has already
  // refused a bad --clock-mhz. A summary made from the package uses the profiles the package
  // already carries.
  const auto summary =
      built ? package::Result<tool::Summary>(tool::summarize(*built, compilation.title, *clock_mhz(texts)))
            : tool::summarize(compilation, *clock_mhz(texts));
  if (!summary) {
    progress.clear();
    std::cerr << "yoru: " << summary.error().to_string() << "\n";
    return EXIT_FAILED;
  }
  // The package is saved only after the summary succeeds, so a failed summary leaves no package
  // file behind.
  if (!texts.output.empty()) {
    tell("saving the package");
    if (const auto saved = package::write_package(*built, texts.output); !saved) {
      progress.clear();
      std::cerr << "yoru: " << saved.error().message << "\n";
      return EXIT_FAILED;
    }
  }
  if (!texts.report.empty()) {
    tell("writing the report");
    // The comma clears the progress line before the failure status is returned.
    if (!write_report(compilation, *summary, texts.report)) return progress.clear(), EXIT_FAILED;
  }
  progress.clear();
  tool::print_text(std::cout, *summary);
  // `built` always holds a package when --run was given, because of the condition at the start;
  // the run comes after the summary has been printed.
  return texts.run ? run(*built, progress) : 0;
}

// Reads the package named in `texts` with `read` (the whole package or its outline), telling why it cannot.
template <typename Read>
auto read_package(const Texts& texts, Read read_file) -> std::expected<
    typename std::invoke_result_t<Read, std::filesystem::path, package::ReadOptions>::value_type, int> {
  // `read_file` must return an expected whose value_type becomes this function's value. The error
  // side carries the exit status instead of a message, because the message has already been
  // printed.
  const std::string& path = texts.package;
  const Checked limit = memory_limit(texts.memory_limit);
  if (!limit) {
    std::cerr << "yoru: " << limit.error() << "\n";
    return std::unexpected(EXIT_USAGE);
  }
  auto read = read_file(std::filesystem::path(path), package::ReadOptions{.memory_limit = *limit});
  if (read) return std::move(*read);
  // A file that cannot be opened or is no file is named by the message itself.
  if (read.error().message.contains(path))
    std::cerr << "yoru: " << read.error().message << "\n";
  else
    std::cerr << "yoru: " << path << ": " << read.error().to_string() << "\n";
  // Recognised by its wording: a package refused because it needs more than the limit gets a hint
  // about the option that raises it.
  if (read.error().message.contains("more than the memory limit"))
    std::cerr << "hint: raise --memory-limit if the machine has the memory\n";
  return std::unexpected(EXIT_FAILED);
}

// Reads the whole package, for the commands that run it or draw it.
std::expected<package::Package, int> read_package(const Texts& texts) {
  return read_package(texts, [](const std::filesystem::path& path, const package::ReadOptions& options) {
    return package::read_package(path, options);
  });
}

int inspect(const Texts& texts) {
  // A bad --clock-mhz is refused as a usage error, with exit status 2, before the file is opened.
  if (const auto clock = clock_mhz(texts); !clock) return usage_error("inspect", clock.error());
  // The summary needs neither the SRAM contents nor the programs held, only what they add up to.
  auto read = read_package(texts, [](const std::filesystem::path& path, const package::ReadOptions& options) {
    return package::read_package_outline(path, options);
  });
  if (!read) return read.error();
  // The summary is built from the outline alone, so it is titled with the package's path.
  const tool::Summary summary = tool::summarize(*read, "package " + texts.package, *clock_mhz(texts));
  if (texts.json)
    tool::print_json(std::cout, summary);
  else
    tool::print_text(std::cout, summary);
  return 0;
}

// `yoru help` shows the tool's options, `yoru help COMMAND` those of one command.
int help(const CLI::App& app, const std::string& topic) {
  const auto formatter = app.get_formatter();
  // With no topic, prints the tool's own help; the comma returns 0 after printing.
  if (topic.empty()) return std::cout << formatter->make_help(&app, "yoru", CLI::AppFormatMode::Normal), 0;
  // The filter that accepts everything makes CLI11 list every registered subcommand, not only the
  // parsed ones. "help help" is refused by the name check.
  for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; }))
    if (command->get_name() == topic && topic != "help")
      return std::cout << formatter->make_help(command, "yoru " + topic, CLI::AppFormatMode::Normal), 0;
  return usage_error("", "unknown command " + topic + ": " + std::string(COMMANDS) + " or report");
}

// Validates in this order: the request, then the clock, then the memory limit, then whether the
// output files can be written. Only after all of these is anything compiled. The compile function
// is passed in, so encoder, gemm, mlp and import share one flow.
template <typename Request>
int compile_and_finish(const std::expected<Request, std::string>& request, std::string_view command,
                       const Texts& texts,
                       tool::Outcome<tool::Compilation> (*compile)(const Request&, const tool::Uses&,
                                                                   const tool::Progress&)) {
  if (!request) return usage_error(command, request.error());
  if (const auto clock = clock_mhz(texts); !clock) return usage_error(command, clock.error());
  const Checked limit = memory_limit(texts.memory_limit);
  if (!limit) return usage_error(command, limit.error());
  // A file that cannot be written is told before the compilation, not after it.
  for (const std::string* path : {&texts.output, &texts.report})
    if (const auto error = unwritable(*path)) return std::cerr << "yoru: " << *error << "\n", EXIT_FAILED;
  // `package` is set whenever the result will be saved or run, matching the condition under which
  // finish builds one.
  const tool::Uses uses{.report = !texts.report.empty(),
                        .package = !texts.output.empty() || texts.run,
                        .save = !texts.output.empty(),
                        .run = texts.run,
                        .memory_limit = *limit};
  ProgressLine progress(texts.quiet);
  // The progress line is cleared before a failure is reported, and finish starts with a clean
  // line.
  const auto compilation = compile(*request, uses, progress.callback());
  progress.clear();
  if (!compilation) return compile_failed(compilation.error());
  return finish(*compilation, texts, progress);
}

#ifdef YORU_TOOL_ONNX
// Runs the package on the tensor of --input and writes its output to --output, when given.
int run_on_file(const package::Package& package, const Texts& texts) {
  // The input tensor is read before anything runs, so a bad file is reported with its path and no
  // run takes place.
  const auto input = onnx::read_tensor(std::filesystem::path(texts.input));
  if (!input)
    return std::cerr << "yoru: " << texts.input << ": " << input.error().message << "\n", EXIT_FAILED;
  const auto output = tool::run_on_tensor(package, *input);
  if (!output) return compile_failed(output.error());
  std::cout << "package " << texts.package << " on " << texts.input << ": output " << output->name << " "
            << tool::shape_text(output->shape) << "\n";
  // --output is optional; without it the run only prints the output's name and shape.
  if (texts.output.empty()) return 0;
  if (const auto written = onnx::write_tensor(*output, std::filesystem::path(texts.output)); !written)
    return std::cerr << "yoru: " << texts.output << ": " << written.error().message << "\n", EXIT_FAILED;
  std::cout << "wrote " << texts.output << "\n";
  return 0;
}

std::expected<onnx::EncoderDescription, int> read_model(const std::string& path) {
  // Failures are printed here with the path, and the caller receives only the exit status.
  auto model = onnx::read_encoder(std::filesystem::path(path));
  if (!model)
    return std::cerr << "yoru: " << path << ": " << model.error().message << "\n",
           std::unexpected(EXIT_FAILED);
  return std::move(*model);
}

int import_model(const Texts& texts) {
  // The tile count is checked before the model file is read, so a bad --tiles costs no parsing.
  const Checked tiles = tile_count(or_default(texts.tiles, "1472"));
  if (!tiles) return usage_error("import", tiles.error());
  const auto model = read_model(texts.model);
  if (!model) return model.error();
  tool::print_layers(std::cout, *model);
  // The model's layers are printed before the request is formed. The request is then wrapped as a
  // success so that compile_and_finish still checks the clock, the memory limit and the output
  // files.
  const auto request = tool::encoder_request(*model, static_cast<std::uint16_t>(*tiles));
  if (!request) return compile_failed(request.error());
  return compile_and_finish(std::expected<tool::EncoderRequest, std::string>(*request), "import", texts,
                            tool::compile_encoder);
}

// The FP16 budget of `yoru check`: the planned stack holds activations, weights and products in FP16 (a
// relative rounding of about 5e-4 per step). Against PyTorch's FP32 the fixtures of one to three layers come
// within 8.3e-4 and a BERT-base-sized stack of twelve within 2e-3, while the bias of one projection in place
// of another gives 0.18 to 0.44; 2e-2 leaves deeper stacks room and still fails such a fault.
constexpr double CHECK_BUDGET = 2e-2;

// input_0.pb, input_1.pb, ... of `directory`, in the order of their numbers, while they exist.
std::vector<std::filesystem::path> numbered_inputs(const std::filesystem::path& directory) {
  // Stops at the first missing index, so input_0.pb and input_2.pb without input_1.pb yield only
  // input_0.pb.
  std::vector<std::filesystem::path> inputs;
  for (std::size_t index = 0;; ++index) {
    std::filesystem::path input = directory / ("input_" + std::to_string(index) + ".pb");
    std::error_code error;
    if (!std::filesystem::is_regular_file(input, error)) return inputs;
    inputs.push_back(std::move(input));
  }
}

int check(const Texts& texts) {
  const Checked tiles = tile_count(or_default(texts.tiles, "1472"));
  if (!tiles) return usage_error("check", tiles.error());
  const Checked limit = memory_limit(texts.memory_limit);
  // Every option is checked before the data set or the model is touched.
  if (!limit) return usage_error("check", limit.error());
  const std::filesystem::path directory(texts.data_set);
  const std::vector<std::filesystem::path> inputs = numbered_inputs(directory);
  if (inputs.empty()) return std::cerr << "yoru: " << texts.data_set << " holds no input_0.pb\n", EXIT_FAILED;
  const auto model = read_model(texts.model);
  if (!model) return model.error();
  tool::print_layers(std::cout, *model);
  ProgressLine progress(texts.quiet);
  const auto request = tool::encoder_request(*model, static_cast<std::uint16_t>(*tiles));
  if (!request) return compile_failed(request.error());
  // Compiled with package and run both requested, because every input is run on the packaged
  // layer; no report or file is written.
  const auto compilation = tool::compile_encoder(
      *request, {.package = true, .run = true, .memory_limit = *limit}, progress.callback());
  progress.clear();
  if (!compilation) return compile_failed(compilation.error());
  const auto package = tool::package_of(*compilation);
  if (!package) return std::cerr << "yoru: " << package.error().to_string() << "\n", EXIT_FAILED;
  bool within = true;
  for (std::size_t index = 0; index < inputs.size(); ++index) {
    // Each input_N.pb is paired with output_N.pb. A missing or unreadable expected file ends the
    // check with exit status 1 rather than counting as over budget.
    const std::filesystem::path expected_file = directory / ("output_" + std::to_string(index) + ".pb");
    const auto input = onnx::read_tensor(inputs[index]);
    if (!input)
      return std::cerr << "yoru: " << inputs[index].string() << ": " << input.error().message << "\n",
             EXIT_FAILED;
    const auto expected = onnx::read_tensor(expected_file);
    if (!expected)
      return std::cerr << "yoru: " << expected_file.string() << ": " << expected.error().message << "\n",
             EXIT_FAILED;
    const auto output = tool::run_on_tensor(*package, *input);
    if (!output) return compile_failed(output.error());
    const auto error = tool::relative_error(*output, *expected);
    if (!error) return compile_failed(error.error());
    // Every input is still run after one goes over, so all errors are printed; the exit status is
    // 1 if any of them passed the budget.
    within = within && *error <= CHECK_BUDGET;
    // setprecision(3) sticks on the stream, so the budget itself also prints as 0.02.
    std::cout << "  " << inputs[index].filename().string() << "   relative error " << std::setprecision(3)
              << *error << (*error <= CHECK_BUDGET ? " within" : " OVER") << " the budget of " << CHECK_BUDGET
              << " (largest difference over largest magnitude)\n";
  }
  return within ? 0 : EXIT_FAILED;
}

#endif

int run_file(const Texts& texts) {
  // Refused before the package is read, because without --input the run has no tensor to write.
  if (texts.input.empty() && !texts.output.empty())
    return usage_error("run", "--output needs --input: a run on deterministic operands writes no tensor");
  // An unwritable --output is reported before the package is read or run.
  if (const auto error = unwritable(texts.output))
    return std::cerr << "yoru: " << *error << "\n", EXIT_FAILED;
  const auto read = read_package(texts);
  if (!read) return read.error();
#ifdef YORU_TOOL_ONNX
  // A run on a tensor file replaces the deterministic run; it writes its own lines and draws no
  // progress.
  if (!texts.input.empty()) return run_on_file(*read, texts);
#endif
  ProgressLine progress(texts.quiet);
  return run(*read, progress, "package " + texts.package);
}

int report(const Texts& texts) {
  const auto read = read_package(texts);
  if (!read) return read.error();
  const std::string title = "package " + texts.package;
  // The parser requires --output for report, so the path is never empty here; the summary is made
  // without a clock.
  return write_report(tool::compilation_of(*read, title), tool::summarize(*read, title), texts.output)
             ? 0
             : EXIT_FAILED;
}

// Running out of memory ends the tool with one line, wherever it happens.
[[noreturn]] void out_of_memory() {
  // Flushing stdout first keeps lines already printed in front of the error. When stderr is a
  // terminal, any progress line is erased.
  std::cout.flush();
  if (isatty(STDERR_FILENO) == 1) std::cerr << "\r\033[K";
  std::cerr << "yoru: out of memory while " << current_step
            << ": ask for less (smaller sizes or fewer phases), or give --memory-limit what the system can "
               "spare, so that such a request is refused before it is lowered\n";
  // _Exit runs no destructors or atexit handlers, so ending the process needs no further
  // allocation.
  std::_Exit(EXIT_FAILED);
}

int run_tool(int argc, char** argv);

}  // namespace

int main(int argc, char** argv) {
  // A bad_alloc thrown where it cannot be caught (a noexcept function, a thread) still ends in one line.
  std::set_terminate([] {
    // Rethrowing is the only way to learn the type of the exception in flight. Anything other than
    // bad_alloc, or no exception at all, falls through to abort.
    if (const std::exception_ptr thrown = std::current_exception()) {
      try {
        std::rethrow_exception(thrown);
      } catch (const std::bad_alloc&) {
        out_of_memory();
      } catch (...) {
      }
    }
    std::abort();
  });
  try {
    // A bad_alloc that unwinds to here is reported in the same one-line form as one caught by the
    // terminate handler.
    return run_tool(argc, argv);
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
}

namespace {

int run_tool(int argc, char** argv) {
  CLI::App app("Compiles for the YORU21 tiles of the VREX board and shows what the compiler produced.",
               "yoru");
  // Exactly one subcommand is required; none at all becomes the RequiredError that
  // parse_error_text rewords.
  app.require_subcommand(1);
  Texts texts;
  app.add_flag("-q,--quiet", texts.quiet, "no progress on stderr");
  app.add_option("--clock-mhz", texts.clock_mhz,
                 "also give the estimated run time in seconds at this clock (MHz); otherwise only cycles");
  app.add_option("--memory-limit", texts.memory_limit,
                 "refuse a compilation whose estimated memory passes this size, such as 8G or 6GiB "
                 "(default: 3/4 of the machine's memory, within ulimit -v); also bounds reading a package");

  app.set_version_flag("--version", std::string("yoru ") + YORU_VERSION);
  // Options hold text checked after parsing; their help shows the kind of value they take.
  const auto number = [](CLI::Option* option) { return option->type_name("NUMBER")->capture_default_str(); };

  CLI::App* encoder = app.add_subcommand(
      "encoder", "compose a transformer-encoder layer from the operator planners (or --generic)");
  number(encoder->add_option("--sequence", texts.sequence, "rows of the layer's input, at least 12"));
  number(encoder->add_option("--hidden", texts.hidden,
                             "columns of the input, a multiple of 64 and at most 1344"));
  number(encoder->add_option("--heads", texts.heads, "attention heads; must divide --hidden"));
  number(
      encoder->add_option("--feed-forward", texts.feed_forward, "inner width of the MLP, a multiple of 64"));
  add_tiles(*encoder, texts, "1472, or 64 with --generic");
  encoder->add_flag("--generic", texts.generic,
                    "compile the layer's graph with the generic compiler instead: a layout skeleton that "
                    "neither moves all data nor runs (no size limits but those of SRAM)");
  encoder->add_flag("--streamed-weights", texts.streamed_weights,
                    "run each projection as a blocked GEMM that streams its weights over the fabric at every "
                    "use, as earlier versions did (for comparison; the default keeps weights in place)");
  // The planners are the default; the flag that once chose them is still accepted.
  encoder->add_flag("--planners", texts.planners)->group("");
  add_outputs(*encoder, texts);
  encoder->add_flag("--run", texts.run, "run on the device model and compare with the encoder reference");
  number(encoder->add_option("--layers", texts.encoder_layers, "layers in one program, 1 to 64"));
  encoder
      ->add_option("--norm", texts.norm,
                   "layer norm before each sublayer (pre) or after each residual add (post)")
      ->type_name("FORM")
      ->capture_default_str();
  encoder->add_option("--gelu", texts.gelu, "the tanh GeLU or the exact one (erf)")
      ->type_name("FORM")
      ->capture_default_str();

  CLI::App* gemm = app.add_subcommand("gemm", "plan output[M x N] = left[M x K] x right[K x N] in blocks");
  number(gemm->add_option("--m", texts.m, "rows, 12 to 65535"));
  number(gemm->add_option("--k", texts.k, "inner dimension, a multiple of 32 up to 65535"));
  number(gemm->add_option("--n", texts.n, "columns, a multiple of 64 up to 65535"));
  gemm->add_option("--type", texts.type, "f16, f16f8 (8-bit weights) or f32")
      ->type_name("TYPE")
      ->capture_default_str();
  add_tiles(*gemm, texts, "1472");
  gemm->add_option("--row-block", texts.row_block, "target rows per row block, at least 12 (default: tuned)")
      ->type_name("NUMBER");
  add_outputs(*gemm, texts);
  gemm->add_flag("--run", texts.run, "run on the device model and compare with the host product");

  CLI::App* mlp = app.add_subcommand("mlp", "plan a stack of GEMM layers with GeLU between them");
  number(mlp->add_option("--batch", texts.batch, "rows, 12 to 65535"));
  number(mlp->add_option("--width", texts.width, "columns of every layer, a multiple of 64 up to 65535"));
  number(mlp->add_option("--layers", texts.layers, "layers, 1 to 64"));
  mlp->add_option("--type", texts.type, "f16, f16f8 (8-bit weights) or f32")
      ->type_name("TYPE")
      ->capture_default_str();
  add_tiles(*mlp, texts, "1472");
  mlp->add_option("--row-block", texts.row_block, "target rows per row block, at least 12 (default: tuned)")
      ->type_name("NUMBER");
  add_outputs(*mlp, texts);
  mlp->add_flag("--run", texts.run, "run on the device model and compare with the host MLP");

  CLI::App* inspect_command = app.add_subcommand("inspect", "summarise an application package");
  inspect_command->add_option("package", texts.package, "the package file")->required()->type_name("FILE");
  inspect_command->add_flag("--json", texts.json, "one JSON object instead of text");

  CLI::App* run_command = app.add_subcommand("run", "run an application package on the device model");
  run_command->add_option("package", texts.package, "the package file")->required()->type_name("FILE");
  CLI::App* report_command = app.add_subcommand("report", "draw an application package as an HTML page");
  report_command->add_option("package", texts.package, "the package file")->required()->type_name("FILE");
  report_command->add_option("-o,--output", texts.output, "the HTML file to write")
      ->required()
      ->check(FILE_NAME)
      ->type_name("FILE");

#ifdef YORU_TOOL_ONNX
  run_command
      ->add_option("--input", texts.input,
                   "run on this FP32 TensorProto, shaped as the model declared (batch of 1 first); "
                   "otherwise on deterministic operands")
      ->check(FILE_NAME)
      ->type_name("FILE.pb");
  run_command->add_option("-o,--output", texts.output, "write the output to this TensorProto (needs --input)")
      ->check(FILE_NAME)
      ->type_name("FILE.pb");

  CLI::App* import_command =
      app.add_subcommand("import", "compile a transformer-encoder stack exported to ONNX by PyTorch");
  import_command->add_option("model", texts.model, "the ONNX model file")
      ->required()
      ->type_name("MODEL.onnx");
  add_tiles(*import_command, texts, "1472");
  add_outputs(*import_command, texts);
  import_command->add_flag("--run", texts.run,
                           "run on the device model on deterministic input and compare with the encoder "
                           "reference");

  CLI::App* check_command = app.add_subcommand(
      "check",
      "import and compile a model, run it on every input_N.pb of DIR and compare with output_N.pb; "
      "fails when a relative error (largest difference over largest magnitude) passes the FP16 "
      "budget of 2e-2");
  check_command->add_option("model", texts.model, "the ONNX model file")->required()->type_name("MODEL.onnx");
  check_command->add_option("directory", texts.data_set, "the test data set")->required()->type_name("DIR");
  add_tiles(*check_command, texts, "1472");

#endif

  CLI::App* help_command = app.add_subcommand("help", "show the options of yoru or of one command");
  help_command->add_option("command", texts.help_topic, "the command")->type_name("COMMAND");

  // Fallthrough lets options that belong to the tool, such as --quiet or --memory-limit, be given
  // after the subcommand's name.
  for (CLI::App* command : app.get_subcommands([&](const CLI::App* c) { return c != help_command; }))
    command->fallthrough();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    // --help ends here, and app.exit prints the help with status 0.
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    // An error with exit code 0, such as --version, is printed by CLI11 unchanged.
    if (error.get_exit_code() == 0) return app.exit(error);
    // Called without a filter, get_subcommands returns only the parsed subcommands, so the command
    // named in the message is the one the user typed.
    const auto parsed = app.get_subcommands();
    const std::string command = parsed.empty() ? "" : parsed.front()->get_name();
    return usage_error(command, parse_error_text(error, command, argc, argv));
  }

  // Exactly one subcommand was parsed, so these tests pick it; mlp is reached only when none of
  // the others matched.
  if (help_command->parsed()) return help(app, texts.help_topic);
  if (inspect_command->parsed()) return inspect(texts);
  if (run_command->parsed()) return run_file(texts);
  if (report_command->parsed()) return report(texts);
#ifdef YORU_TOOL_ONNX
  if (import_command->parsed()) return import_model(texts);
  if (check_command->parsed()) return check(texts);
#endif
  if (encoder->parsed())
    return compile_and_finish(encoder_request(texts), "encoder", texts, tool::compile_encoder);
  if (gemm->parsed()) return compile_and_finish(gemm_request(texts), "gemm", texts, tool::compile_gemm);
  return compile_and_finish(mlp_request(texts), "mlp", texts, tool::compile_mlp);
}

}  // namespace
