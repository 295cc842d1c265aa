#!/usr/bin/env bash
# Builds the yoru tool with the default preset (installing what that needs first where it is missing) and runs
# it with the given arguments, for example gemm --m 256 --k 256 --n 256 --type f16 --tiles 64 --run.
# Without arguments it does the main job: a BERT-base-sized encoder layer composed from the planners for the
# whole board, run on the device model against the host reference, saved as build/bert-base.yoru,
# summarised, and drawn in build/bert-base.html.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh --demo >&2
# Build output goes to stderr so that stdout carries only what the tool prints.
[ -f build/default/CMakeCache.txt ] || cmake --preset default >&2
cmake --build --preset default -j "$(nproc)" --target yoru >&2
yoru=build/default/tools/yoru/yoru
[ $# -eq 0 ] || exec "$yoru" "$@"
"$yoru" encoder --sequence 128 --hidden 768 --heads 12 --feed-forward 3072 --tiles 1472 --run \
  -o build/bert-base.yoru --report build/bert-base.html
echo "package: build/bert-base.yoru (yoru inspect build/bert-base.yoru); report: build/bert-base.html"
