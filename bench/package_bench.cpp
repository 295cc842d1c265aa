// Writing and reading the application package of a board-scale F16 GEMM (4096³ on 1472 tiles): bytes per
// second, the package's size, how well its SRAM images and programs compress, and what reading costs
// against compiling, whole and as the outline a summary reads.

#include <benchmark/benchmark.h>
#include <capnp/serialize.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <vector>

#include "frame.hpp"
#include "package_fixtures.hpp"
#include "yoru/compiler/gemm/gemm.hpp"
#include "yoru/package/package.capnp.h"
#include "yoru/package/package.hpp"

namespace yoru::package {
namespace {

constexpr std::uint16_t BOARD_TILES = 1472;
constexpr std::uint16_t SIZE = 4096;

// FP16 bits of `value` (normal range, truncated): enough to give weights the byte statistics of real ones.
std::uint16_t f16_bits(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = (bits >> 16) & 0x8000;
  const std::int32_t exponent = static_cast<std::int32_t>((bits >> 23) & 0xFF) - 127 + 15;
  if (exponent <= 0) return static_cast<std::uint16_t>(sign);
  return static_cast<std::uint16_t>(sign | (static_cast<std::uint32_t>(exponent) << 10) |
                                    ((bits >> 13) & 0x3FF));
}

// CPU time of the process, comparable with the benchmarks' CPU column on a busy machine.
double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct BoardPackage {
  testing::PackageInputs inputs;
  double compile_seconds = 0;
  std::uint64_t weight_bytes = 0;
};

// Plans and lowers the GEMM once (timed as the compile), with weights drawn uniformly from [-1, 1).
const std::optional<BoardPackage>& board_package() {
  static const std::optional<BoardPackage> package = []() -> std::optional<BoardPackage> {
    const compiler::GemmDataType type = compiler::GemmDataType::F16{};
    const std::optional<std::uint16_t> row_block =
        compiler::choose_gemm_row_block_for(SIZE, 32, SIZE, 64, BOARD_TILES, type);
    if (!row_block) return std::nullopt;
    const compiler::BlockedGemmConfig config{.rows = SIZE,
                                             .inner_dimension = SIZE,
                                             .columns = SIZE,
                                             .block_dimension = 64,
                                             .inner_block_dimension = 32,
                                             .row_block_dimension = *row_block,
                                             .tile_count = BOARD_TILES,
                                             .data_base = 0xA0000,
                                             .data_limit = 0xE8000,
                                             .data_type = type,
                                             .retain_profile_metadata = false};
    const double start = process_cpu_seconds();
    auto inputs = testing::gemm_package_inputs(config);
    const double compile_seconds = process_cpu_seconds() - start;
    if (!inputs) return std::nullopt;
    std::vector<std::uint8_t>& weights = inputs->weights["right"];
    std::mt19937 generator(1);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (std::size_t i = 0; i + 1 < weights.size(); i += 2) {
      const std::uint16_t half = f16_bits(uniform(generator));
      std::memcpy(&weights[i], &half, sizeof half);
    }
    return BoardPackage{std::move(*inputs), compile_seconds, weights.size()};
  }();
  return package;
}

void report(benchmark::State& state, const BoardPackage& board, std::size_t package_bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * package_bytes));
  state.counters["package_bytes"] = static_cast<double>(package_bytes);
  state.counters["weight_bytes"] = static_cast<double>(board.weight_bytes);
  // Planning and lowering the GEMM, in CPU seconds.
  state.counters["compile_cpu_seconds"] = board.compile_seconds;
}

void BM_WriteBoardGemmPackage(benchmark::State& state) {
  const auto& board = board_package();
  if (!board) return state.SkipWithError("the board GEMM does not compile");
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto package = board->inputs.build();
    if (!package) return state.SkipWithError(package.error().to_string().c_str());
    const auto written = write_package(*package);
    if (!written) return state.SkipWithError(written.error().to_string().c_str());
    bytes = written->size();
    benchmark::DoNotOptimize(written->data());
  }
  report(state, *board, bytes);
}

template <typename Read>
void read_board_package(benchmark::State& state, Read read_bytes) {
  const auto& board = board_package();
  if (!board) return state.SkipWithError("the board GEMM does not compile");
  const auto package = board->inputs.build();
  const auto written = package ? write_package(*package) : std::unexpected(package.error());
  if (!written) return state.SkipWithError(written.error().to_string().c_str());
  const double start = process_cpu_seconds();
  for (auto _ : state) {
    const auto read = read_bytes(*written);
    if (!read) return state.SkipWithError(read.error().to_string().c_str());
    benchmark::DoNotOptimize(&*read);
  }
  const double read_seconds = (process_cpu_seconds() - start) / static_cast<double>(state.iterations());
  report(state, *board, written->size());
  // One read's CPU time against the compile's.
  state.counters["read_to_compile"] = read_seconds / board->compile_seconds;
  // How well the SRAM images and the programs compress: their bytes against what they take in the message,
  // which follows the file's header.
  const auto contents = detail::open_frame(*written);
  if (!contents) return state.SkipWithError(contents.error().to_string().c_str());
  kj::Array<capnp::word> words = kj::heapArray<capnp::word>(contents->size() / sizeof(capnp::word));
  std::memcpy(words.begin(), contents->data(), contents->size());
  capnp::ReaderOptions limits;
  limits.traversalLimitInWords = words.size() * 2;
  capnp::FlatArrayMessageReader message(words, limits);
  const auto root = message.getRoot<wire::Package>();
  std::uint64_t unpacked = 0;
  std::uint64_t stored = 0;
  for (const auto blob : root.getBlobs()) {
    unpacked += blob.getSize();
    stored += blob.getData().size();
  }
  state.counters["blob_bytes"] = static_cast<double>(unpacked);
  state.counters["blob_compression_ratio"] = static_cast<double>(unpacked) / static_cast<double>(stored);
  unpacked = stored = 0;
  for (const auto entry_point : root.getEntryPoints())
    for (const auto packed : {entry_point.getSteps(), entry_point.getMetadata()}) {
      unpacked += packed.getSize();
      stored += packed.getData().size();
    }
  state.counters["program_bytes"] = static_cast<double>(unpacked);
  state.counters["program_compression_ratio"] = static_cast<double>(unpacked) / static_cast<double>(stored);
}

void BM_ReadBoardGemmPackage(benchmark::State& state) {
  read_board_package(state, [](const std::vector<std::uint8_t>& bytes) { return read_package(bytes); });
}

// What `yoru inspect` reads: no SRAM images, no metadata, no programs held.
void BM_ReadBoardGemmPackageOutline(benchmark::State& state) {
  read_board_package(state,
                     [](const std::vector<std::uint8_t>& bytes) { return read_package_outline(bytes); });
}

BENCHMARK(BM_WriteBoardGemmPackage)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadBoardGemmPackage)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadBoardGemmPackageOutline)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace yoru::package
