#pragma once

// What every harness shares: the fuzzer's bytes read as bounded values, and the invariant checks.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "yoru/compiler/lowering.hpp"
#include "yoru/exchange/topology.hpp"

namespace yoru::fuzz {

/// Reads the input bytes as values in given ranges; past the end every byte reads as 0, so every input,
/// however short, describes a complete case.
class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}

  std::uint8_t byte() { return next_ < bytes_.size() ? bytes_[next_++] : 0; }

  /// A value in [low, high], taking as many bytes as the range needs.
  std::uint64_t in(std::uint64_t low, std::uint64_t high) {
    const std::uint64_t span = high - low;
    std::uint64_t value = 0;
    for (std::uint64_t left = span; left > 0; left >>= 8) value = (value << 8) | byte();
    return span == UINT64_MAX ? value : low + value % (span + 1);
  }

  template <typename T>
  T in(T low, T high) {
    return static_cast<T>(in(static_cast<std::uint64_t>(low), static_cast<std::uint64_t>(high)));
  }

  /// One of the listed values.
  template <typename T, std::size_t N>
  T pick(const T (&values)[N]) {
    return values[in(std::size_t{0}, N - 1)];
  }

  bool flag() { return byte() & 1; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t next_ = 0;
};

[[noreturn]] inline void broken(const char* condition, const std::string& detail, const char* file,
                                int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n%s\n", file, line, condition, detail.c_str());
  std::abort();
}

}  // namespace yoru::fuzz

/// Aborts, so that the fuzzer keeps the input, when an invariant does not hold.
#define FUZZ_CHECK(condition, detail) \
  if (!(condition)) ::yoru::fuzz::broken(#condition, (detail), __FILE__, __LINE__)

namespace yoru::fuzz {

/// The schedule lowered for the VREX board on the calling thread alone: a helper thread per run would
/// cost more than most runs, and lowering_fuzz covers the threaded path.
inline compiler::Result<std::vector<compiler::LoweredTileProgram>> lower_on_one_thread(
    const compiler::Schedule& schedule) {
  static const exchange::Topology topology = exchange::Topology::vrex();
  return schedule.lower_tile_programs(topology, {.threads = 1});
}

/// Whether a fallible call failed; every failure must say why.
template <typename Result>
bool failed(const Result& result) {
  if (result) return false;
  FUZZ_CHECK(!result.error().to_string().empty(), "an error without a message");
  return true;
}

}  // namespace yoru::fuzz
