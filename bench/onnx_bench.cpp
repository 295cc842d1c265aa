// Reading and recognising the ONNX fixtures PyTorch wrote; YORU_ONNX_BENCH_MODEL names one more model file
// (such as the BERT-base-sized export of scripts/make_onnx_fixtures.py --bert) to time the same way.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "yoru/onnx/onnx.hpp"

namespace {

void read_model(benchmark::State& state, const std::filesystem::path& file) {
  for (auto _ : state) {
    auto model = yoru::onnx::read_encoder(file);
    if (!model) {
      state.SkipWithError(model.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(model);
  }
}

const std::filesystem::path fixtures = std::filesystem::path(YORU_SOURCE_DIR) / "tests" / "onnx";

BENCHMARK_CAPTURE(read_model, pre_erf_2, fixtures / "pre_erf_2" / "model.onnx")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_model, pre_erf_1_h256, fixtures / "pre_erf_1_h256" / "model.onnx")
    ->Unit(benchmark::kMillisecond);

const int named_model = [] {
  if (const char* file = std::getenv("YORU_ONNX_BENCH_MODEL"))
    benchmark::RegisterBenchmark("read_model/named", read_model, std::filesystem::path(file))
        ->Unit(benchmark::kMillisecond);
  return 0;
}();

}  // namespace
