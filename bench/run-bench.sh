#!/usr/bin/env bash
# Builds an optimised tree in build-bench/ and prints
#  - tarvo-server's idle CPU use and line-to-client delay;
#  - tessan-server's packet framing time per chunk (1 MiB of short packets and less);
#  - tessan-json-adapter's frames/s per core (decoding, JSON, both) and its CPU
#    and memory use in the whole chain at the radar's rate;
#  - twenty adapters publishing to one MQTT broker (mosquitto): delivered/produced,
#    end-to-end latency, CPU per adapter.
# Usage: bench/run-bench.sh [blocks] [idle-seconds] [chain-seconds] [mqtt-seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench --target tarvo-bench adapter-bench framing-bench mqtt-bench -j "$(nproc)"
build-bench/bench/tarvo-bench "${1:-1000}" "${2:-10}"
echo
build-bench/bench/adapter-bench --chain-seconds "${3:-20}"
echo
build-bench/bench/framing-bench
echo
build-bench/bench/mqtt-bench --seconds "${4:-20}"
