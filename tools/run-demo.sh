#!/usr/bin/env bash
# Builds the programs and runs the whole chain against the simulated radar on
# this machine, with the example configurations from config/ moved to free
# ports, then shows what a UDP listener of the adapter receives:
#   radar-simulator (pseudo-terminal) -> tarvo-server -> tessan-server
#     -> tessan-json-adapter -> JSON documents over UDP (and a command back)
# Usage: tools/run-demo.sh [--keep]
#   --keep   leave the programs running (until Ctrl-C) instead of stopping after the show
set -euo pipefail
cd "$(dirname "$0")/.."

keep=0
[ "${1:-}" = "--keep" ] && keep=1

# Plain log lines when the output goes to a file or a pipe.
mono=()
[ -t 1 ] || mono=(-m)

work=$(mktemp -d /tmp/tessan-demo.XXXXXX)
pids=()
logs=()
step_name="setting up"
interrupted=0

step() {
    step_name=$1
    echo "== $1"
}

print_logs() {
    local log
    for log in "${logs[@]}"; do
        [ -f "$log" ] || continue
        echo
        echo "== $(basename "$log" .log) log"
        cat "$log"
    done
}

cleanup() {
    local status=$?
    trap - EXIT INT TERM
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    if [ "$status" -ne 0 ] && [ "$interrupted" = 0 ]; then
        print_logs
        echo
        echo "!! Failed at: $step_name" >&2
    fi
    rm -rf "$work"
    [ "$interrupted" = 1 ] && status=0
    exit "$status"
}
trap cleanup EXIT
trap 'interrupted=1; exit 130' INT TERM

# Waits until a program's log contains a text; fails if the program died or time ran out.
wait_for_log() {
    local pid=$1 log=$2 text=$3 seconds=$4
    local i
    for ((i = 0; i < seconds * 10; i++)); do
        grep -qF -- "$text" "$log" 2>/dev/null && return 0
        kill -0 "$pid" 2>/dev/null || { echo "!! $(basename "$log" .log) exited" >&2; return 1; }
        sleep 0.1
    done
    echo "!! \"$text\" did not appear in $(basename "$log") within $seconds s" >&2
    return 1
}

free_port() {  # $1: tcp or udp
    python3 - "$1" <<'PY'
import socket, sys
kind = socket.SOCK_STREAM if sys.argv[1] == "tcp" else socket.SOCK_DGRAM
s = socket.socket(socket.AF_INET, kind)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
PY
}

step "Installing missing build dependencies"
bash tools/install-deps.sh
step "Building (build/)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target radar-simulator tarvo-server tessan-server tessan-json-adapter tessan-monitor

tvp_port=$(free_port tcp)
tessan_port=$(free_port tcp)
adapter_port=$(free_port udp)
listener_port=$(free_port udp)
line="$work/radar"

step "Writing the example configurations with this run's ports ($work)"
# The first allowed port does not exist, so tessan-server shows how it moves on to the next one.
python3 - "$work" "$tvp_port" "$tessan_port" "$adapter_port" "$listener_port" "$line" <<'PY'
import json, os, sys
work, tvp, tessan, adapter, listener, line = sys.argv[1:]
server = json.load(open("config/tessan-server.json"))
server["client_server"]["websocket_port"] = int(tessan)
server["serial_interface"]["tvp_server_url"] = "ws://127.0.0.1:%s" % tvp
server["serial_interface"]["allowed_ports"] = [os.path.join(work, "no-radar-here"), line]
json.dump(server, open(os.path.join(work, "tessan-server.json"), "w"), indent=4)
adapter_cfg = json.load(open("config/tessan-json-adapter.json"))
adapter_cfg["server_url"] = "ws://127.0.0.1:%s" % tessan
adapter_cfg["radar_protocol"] = server["radar_protocol"]
adapter_cfg["udp_sender"]["binding_port"] = int(adapter)
adapter_cfg["udp_sender"]["listeners"] = [{"address": "127.0.0.1", "port": int(listener)}]
json.dump(adapter_cfg, open(os.path.join(work, "tessan-json-adapter.json"), "w"), indent=4)
PY

step "Starting the radar simulator (Velk protocol), its serial line linked as $line"
logs+=("$work/radar-simulator.log")
build/bin/radar-simulator "${mono[@]}" --link "$line" >"$work/radar-simulator.log" 2>&1 &
pids+=($!)
wait_for_log $! "$work/radar-simulator.log" "Radar simulator ready on" 10

step "Starting tarvo-server on port $tvp_port"
logs+=("$work/tarvo-server.log")
build/bin/tarvo-server "${mono[@]}" -p "$tvp_port" >"$work/tarvo-server.log" 2>&1 &
pids+=($!)
wait_for_log $! "$work/tarvo-server.log" "started listening" 10

step "Starting tessan-server on port $tessan_port"
logs+=("$work/tessan-server.log")
build/bin/tessan-server "${mono[@]}" -c "$work/tessan-server.json" >"$work/tessan-server.log" 2>&1 &
pids+=($!)
wait_for_log $! "$work/tessan-server.log" "Starting Client Server" 10

step "Starting tessan-json-adapter on UDP port $adapter_port, sending to 127.0.0.1:$listener_port"
logs+=("$work/tessan-json-adapter.log")
build/bin/tessan-json-adapter "${mono[@]}" -c "$work/tessan-json-adapter.json" >"$work/tessan-json-adapter.log" 2>&1 &
pids+=($!)
wait_for_log $! "$work/tessan-json-adapter.log" "Starting UDP Sender" 10

step "Listening on 127.0.0.1:$listener_port for the adapter's documents, then sending it a command"
python3 - "$listener_port" "$adapter_port" <<'PY'
import json, socket, sys, time

listener_port, adapter_port = int(sys.argv[1]), int(sys.argv[2])
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", listener_port))

def documents(seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            data = sock.recv(65536)
        except socket.timeout:
            break
        yield data.decode(), json.loads(data)

def wait_for(what, matches, seconds, show):
    for text, doc in documents(seconds):
        if show(doc):
            print("<<", text)
        if matches(doc):
            return doc
    sys.exit("No %s within %d s." % (what, seconds))

named = lambda name: lambda doc: doc.get("name") == name
# The adapter reports the radar state every 5 s and on each change.
wait_for("STATE with state_code 2 (radar working)", lambda d: named("STATE")(d) and d["state_code"] == 2, 60,
         named("STATE"))
for _ in range(3):
    wait_for("OBJECTS document", named("OBJECTS"), 10, named("OBJECTS"))

command = {"name": "SET_CHANNEL", "count": 1, "data": [{"channel_id": 2}]}
text = json.dumps(command, separators=(",", ":"))
print(">>", text, "(to 127.0.0.1:%d)" % adapter_port)
sent = time.monotonic()
sock.sendto(text.encode(), ("127.0.0.1", adapter_port))
frames = 0
def count_frames(doc):
    global frames
    frames += named("OBJECTS")(doc)
    return not named("OBJECTS")(doc)
result = wait_for("SET_CHANNEL result", lambda d: named("SET_CHANNEL")(d) or "error" in d, 15, count_frames)
print("   (answered after %.0f ms; %d OBJECTS documents arrived meanwhile)" % ((time.monotonic() - sent) * 1000, frames))
if not result.get("data", [{}])[0].get("result"):
    sys.exit("The command failed.")
PY

print_logs

if [ "$keep" = 1 ]; then
    step "Running until Ctrl-C"
    echo "tarvo-server    ws://127.0.0.1:$tvp_port"
    echo "tessan-server   ws://127.0.0.1:$tessan_port   (try: build/bin/tessan-monitor ws://127.0.0.1:$tessan_port)"
    echo "adapter         documents to UDP 127.0.0.1:$listener_port, commands on UDP port $adapter_port"
    echo "Watch:          socat -u UDP-RECV:$listener_port -"
    echo "Send a command: echo '{\"name\":\"SET_CHANNEL\",\"count\":1,\"data\":[{\"channel_id\":2}]}' | socat - UDP-SENDTO:127.0.0.1:$adapter_port"
    echo "Radar line:     $line"
    wait
fi
