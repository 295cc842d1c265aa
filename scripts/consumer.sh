#!/usr/bin/env bash
# Installs the package built in BUILD_DIR (default: build/default) to a temporary prefix, then configures,
# builds and runs the consumer project of tests/consumer against it, as a separate project would, and runs
# the installed tool.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build/default}"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build_dir" --prefix "$scratch/prefix" >/dev/null
# The tool installs as bin/yoru where it was built.
if [ -e "$build_dir/tools/yoru/yoru" ]; then "$scratch/prefix/bin/yoru" --version >/dev/null; fi
cmake -S tests/consumer -B "$scratch/build" -DCMAKE_PREFIX_PATH="$scratch/prefix" -DCMAKE_BUILD_TYPE=Release \
  >/dev/null
cmake --build "$scratch/build" -j "$(nproc)" >/dev/null
"$scratch/build/yoru_consumer"
