#!/usr/bin/env bash
# Builds the libraries fully optimised (-O3) with GCC and with clang-19, warnings as errors, as a project
# using them would build them.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
for compiler in g++ clang++-19; do
  build_dir="build/warnings-${compiler%%++*}"
  CXX="$compiler" cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DYORU_WERROR=ON \
    -DYORU_BUILD_TESTS=OFF -DYORU_BUILD_BENCH=OFF -DYORU_BUILD_EXAMPLES=OFF -DYORU_BUILD_TOOL=OFF \
    -DYORU_BUILD_PACKAGE=ON >/dev/null
  cmake --build "$build_dir" -j "$(nproc)"
done
