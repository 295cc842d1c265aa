#!/usr/bin/env bash
# Builds everything with the given preset (default: "default") and runs the acceptance checks.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"

bash scripts/setup.sh
cmake --preset "$preset"
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset" -j "$(nproc)"
# The installed package must serve a separate project; the default build is the one users install.
if [ "$preset" = default ]; then bash scripts/consumer.sh build/default; fi
