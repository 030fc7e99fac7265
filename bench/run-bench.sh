#!/usr/bin/env bash
# Builds an optimised tree in build-bench/ and prints
#  - one table: tarvo-server beside ser2net and socat (installed from Debian when
#    missing) on one pseudo-terminal line, and the chain radar -> tarvo-server ->
#    tessan-server -> tessan-json-adapter -> UDP listener;
#  - tessan-json-adapter's frames/s per core (decoding, JSON, both) and its CPU
#    and memory use in the whole chain at the radar's rate;
#  - tessan-server's packet framing time per chunk (1 MiB of short packets and less).
#  - twenty adapters publishing to one MQTT broker (mosquitto): delivered/produced,
#    end-to-end latency, CPU per adapter.
# Usage: bench/run-bench.sh [tarvo-bench options]
#   --bin DIR      programs to measure (default: build-bench/bin), e.g. an older build
#   --config FILE  tessan-server configuration for the chain (default: config/tessan-server.json)
#   --quick        shorter runs;  --only idle,latency,flood,paced,chain
#   --soak SECONDS chain at the radar's rate, resident memory of every program at start and end
# Everything runs at nice -10 when possible, so that other work on the machine
# disturbs the latencies less; the peers get the same.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
missing=()
command -v ser2net >/dev/null 2>&1 || [ -x /usr/sbin/ser2net ] || missing+=(ser2net)
command -v socat >/dev/null 2>&1 || missing+=(socat)
if [ ${#missing[@]} -gt 0 ]; then
    sudo_cmd=""
    [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
    $sudo_cmd apt-get install -y "${missing[@]}" || { $sudo_cmd apt-get update && $sudo_cmd apt-get install -y "${missing[@]}"; }
fi
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-bench --target tarvo-bench adapter-bench framing-bench mqtt-bench -j "$(nproc)"
echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
nice -n -10 true 2>/dev/null && runner=(nice -n -10) || runner=()
"${runner[@]}" build-bench/bench/tarvo-bench "$@"
echo "load average after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
"${runner[@]}" build-bench/bench/adapter-bench --chain-seconds 20
echo
"${runner[@]}" build-bench/bench/framing-bench
echo
"${runner[@]}" build-bench/bench/mqtt-bench
