#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ with clang-19 and runs each for SECONDS (default 60), starting
# from its checked-in seeds; new inputs go to build/fuzz/corpus/, findings to build/fuzz/findings/.
# Prints the executions of every harness.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"

bash scripts/setup.sh
CXX=clang++-19 cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DYORU_FUZZ=ON \
  -DYORU_BUILD_TESTS=OFF -DYORU_BUILD_BENCH=OFF -DYORU_BUILD_EXAMPLES=OFF -DYORU_BUILD_TOOL=OFF \
  -DYORU_BUILD_PACKAGE=ON >/dev/null
cmake --build build/fuzz -j "$(nproc)"

mkdir -p build/fuzz/findings
for seeds in fuzz/corpus/*/; do
  harness="$(basename "$seeds")"
  mkdir -p "build/fuzz/corpus/$harness"
  log="build/fuzz/$harness.log"
  # Mutating fast inputs more often keeps the few board-sized chains from taking most of the time.
  if ! "build/fuzz/fuzz/$harness" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -entropic_scale_per_exec_time=1 \
    -artifact_prefix="build/fuzz/findings/$harness-" "build/fuzz/corpus/$harness" "$seeds" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "$harness: finding kept in build/fuzz/findings/" >&2
    exit 1
  fi
  echo "$harness: $(grep -o 'number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$') executions"
done
