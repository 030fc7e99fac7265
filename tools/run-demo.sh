#!/usr/bin/env bash
# Builds the programs and runs the chain against the simulated radar on this
# machine: radar-simulator (a pseudo-terminal) -> tarvo-server (WebSocket), and
# shows what a client receives. Usage: tools/run-demo.sh [--keep]
#   --keep   leave the programs running (until Ctrl-C) instead of stopping after the show
set -euo pipefail
cd "$(dirname "$0")/.."

keep=0
[ "${1:-}" = "--keep" ] && keep=1

bash tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target tarvo-server radar-simulator tvp-console

work=$(mktemp -d /tmp/tessan-demo.XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
tvp_port=${TVP_PORT:-$(free_port)}
line="$work/radar"

echo "== Starting the radar simulator (Velk protocol) on a pseudo-terminal, linked as $line"
build/bin/radar-simulator --link "$line" >"$work/radar-simulator.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -e "$line" ] && break; sleep 0.1; done

echo "== Starting tarvo-server on port $tvp_port"
build/bin/tarvo-server -p "$tvp_port" >"$work/tarvo-server.log" 2>&1 &
pids+=($!)
sleep 0.5

echo "== A client takes the port, opens the radar line and prints five stamped frames"
build/bin/tvp-console "ws://127.0.0.1:$tvp_port" \
    -c '{"command":7,"usage_type":3}' \
    -c '{"command":5,"always_listen":true,"tx_timeout":200}' \
    -c "{\"command\":2,\"port_name\":\"$line\",\"baud_rate\":115200}" \
    -c '{"command":1}' \
    -n 5 -t 10000

echo
echo "== tarvo-server log"
cat "$work/tarvo-server.log"

if [ "$keep" = 1 ]; then
    echo
    echo "tarvo-server listens on ws://127.0.0.1:$tvp_port; the radar line is $line."
    echo "Try: build/bin/tvp-console ws://127.0.0.1:$tvp_port -c '{\"command\":2,\"port_name\":\"$line\"}' -t 0"
    echo "Press Ctrl-C to stop."
    wait
fi
