#!/usr/bin/env bash
# Builds the encoder demo with the default preset (installing the toolchain first where it is missing) and
# runs it; arguments go to the demo, for example --sequence 4 --hidden 8 --heads 2 --feed-forward 16, or
# gemm --m 2048 --k 2048 --n 2048 --type f32 --tiles 1472.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
# Build output goes to stderr so that stdout carries only the report.
[ -f build/default/CMakeCache.txt ] || cmake --preset default >&2
cmake --build --preset default -j "$(nproc)" --target encoder_demo >&2
exec build/default/examples/encoder_demo "$@"
