#!/usr/bin/env bash
# Builds an optimised tree in build-bench/ and prints tarvo-server's idle CPU use
# and line-to-client delay. Usage: bench/run-bench.sh [blocks] [idle-seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench --target tarvo-bench -j "$(nproc)"
build-bench/bench/tarvo-bench "${1:-1000}" "${2:-10}"
