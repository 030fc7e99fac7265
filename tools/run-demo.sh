#!/usr/bin/env bash
# Builds the programs and runs the whole chain against the simulated radar on
# this machine, then shows what a radar client receives:
#   radar-simulator (pseudo-terminal) -> tarvo-server -> tessan-server -> tessan-monitor
# Usage: tools/run-demo.sh [--keep]
#   --keep   leave the programs running (until Ctrl-C) instead of stopping after the show
set -euo pipefail
cd "$(dirname "$0")/.."

keep=0
[ "${1:-}" = "--keep" ] && keep=1

bash tools/install-deps.sh
echo "== Building (build/)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target tarvo-server tessan-server radar-simulator tvp-console tessan-monitor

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
tvp_port=$(free_port)
tessan_port=$(free_port)
line="$work/radar"

echo "== Starting the radar simulator (Velk protocol), its serial line linked as $line"
build/bin/radar-simulator --link "$line" >"$work/radar-simulator.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -e "$line" ] && break; sleep 0.1; done

echo "== Starting tarvo-server on port $tvp_port"
build/bin/tarvo-server -p "$tvp_port" >"$work/tarvo-server.log" 2>&1 &
pids+=($!)

# The example configuration with this run's ports and lines; the first allowed
# port does not exist, so the server shows how it moves on to the next one.
python3 - "$work/tessan-server.json" "$tvp_port" "$tessan_port" "$work/no-radar-here" "$line" <<'PY'
import json, sys
path, tvp, tessan, missing, line = sys.argv[1:]
cfg = json.load(open("config/tessan-server.json"))
cfg["client_server"]["websocket_port"] = int(tessan)
cfg["serial_interface"]["tvp_server_url"] = "ws://127.0.0.1:%s" % tvp
cfg["serial_interface"]["allowed_ports"] = [missing, line]
json.dump(cfg, open(path, "w"), indent=4)
PY
echo "== Starting tessan-server on port $tessan_port (configuration: $work/tessan-server.json)"
build/bin/tessan-server -c "$work/tessan-server.json" >"$work/tessan-server.log" 2>&1 &
pids+=($!)
sleep 0.5

echo "== A radar client connects to tessan-server, asks the radar about itself and prints five frames"
build/bin/tessan-monitor "ws://127.0.0.1:$tessan_port" --query --frames 5 --every 15 --timeout 30000
status=$?

echo
echo "== tessan-server log"
cat "$work/tessan-server.log"
echo
echo "== tarvo-server log"
cat "$work/tarvo-server.log"

if [ "$keep" = 1 ]; then
    echo
    echo "Running: tarvo-server on ws://127.0.0.1:$tvp_port, tessan-server on ws://127.0.0.1:$tessan_port, radar line $line."
    echo "Try: build/bin/tessan-monitor ws://127.0.0.1:$tessan_port"
    echo "Press Ctrl-C to stop."
    wait
fi
exit $status
