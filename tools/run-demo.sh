#!/usr/bin/env bash
# Builds the programs and runs the whole chain on this machine, with the example
# configurations from config/ moved to free ports, then shows what the adapter sends:
#   radar-simulator (pseudo-terminal) or a serial device -> tarvo-server -> tessan-server
#     -> tessan-json-adapter -> JSON documents over UDP -> tessan-json-client watch
#                            -> its web view, a page for a browser on this machine
#
# Usage: tools/run-demo.sh [options]
#   --device PATH        a real radar on this serial device (/dev/ttyUSB0, /dev/serial/by-id/...)
#                        instead of the simulator
#   --protocol velk|kelm radar protocol version (default velk)
#   --replay FILE...     the simulator replays these tessan-server record files
#   --speed F            replay pace (1 as recorded, 4 four times as fast)
#   --loop               replay again and again
#   --seconds N          watch for N seconds, then stop (default: until Ctrl-C on a terminal,
#                        15 s when the output is not a terminal, stdin is not one, or CI=true)
#   --keep               no watch here: keep the chain running until Ctrl-C or SIGTERM and
#                        print how to watch and command it from other terminals
#   --mqtt HOST:PORT     the adapter also publishes to this MQTT broker under tessan/radar-1
#                        and takes commands from it (a broker of your own; none is started)
# Everything it writes (set-up output, configurations, the programs' logs) stays in build/demo/.
set -uo pipefail

usage() { sed -n '7,19s/^# \{0,1\}//p' "$0"; }

start_dir=$PWD
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root" || exit 1

device=""
protocol=velk
replay=()
speed=""
loop=0
seconds=""
keep=0
mqtt=""
while [ $# -gt 0 ]; do
    case $1 in
        --device) device=${2:-}; shift 2 || { usage >&2; exit 2; } ;;
        --protocol) protocol=${2:-}; shift 2 || { usage >&2; exit 2; } ;;
        --replay)
            shift
            [ $# -gt 0 ] && [ "${1#--}" = "$1" ] || { echo "run-demo.sh: --replay wants record files." >&2; exit 2; }
            while [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; do
                # Files given relative to where the user stands, not to the repository.
                case $1 in /*) replay+=("$1") ;; *) replay+=("$start_dir/$1") ;; esac
                shift
            done ;;
        --speed) speed=${2:-}; shift 2 || { usage >&2; exit 2; } ;;
        --loop) loop=1; shift ;;
        --seconds) seconds=${2:-}; shift 2 || { usage >&2; exit 2; } ;;
        --keep) keep=1; shift ;;
        --mqtt) mqtt=${2:-}; shift 2 || { usage >&2; exit 2; } ;;
        -h|--help) usage; exit 0 ;;
        *) echo "run-demo.sh: unknown option \"$1\"." >&2; usage >&2; exit 2 ;;
    esac
done
case $protocol in
    velk) protocol_id=0; protocol_name=Velk ;;
    kelm) protocol_id=1; protocol_name=Kelm ;;
    *) echo "run-demo.sh: --protocol wants velk or kelm, not \"$protocol\"." >&2; exit 2 ;;
esac
mqtt_host=""
mqtt_port=""
mqtt_prefix=tessan/radar-1
if [ -n "$mqtt" ]; then
    mqtt_host=${mqtt%:*}
    mqtt_port=${mqtt##*:}
    if [ "$mqtt_host" = "$mqtt" ] || [ -z "$mqtt_host" ] || ! [[ $mqtt_port =~ ^[1-9][0-9]{0,4}$ ]] || [ "$mqtt_port" -gt 65535 ]; then
        echo "run-demo.sh: --mqtt wants HOST:PORT, such as 127.0.0.1:1883, not \"$mqtt\"." >&2; exit 2
    fi
fi
if [ -n "$seconds" ] && ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
    echo "run-demo.sh: --seconds wants a whole number above 0, not \"$seconds\"." >&2; exit 2
fi
if [ -n "$device" ] && { [ ${#replay[@]} -gt 0 ] || [ -n "$speed" ] || [ "$loop" = 1 ]; }; then
    echo "run-demo.sh: --replay, --speed and --loop drive the simulator; a --device needs none." >&2; exit 2
fi
# A device that cannot work is said at once, not after the build.
if [ -n "$device" ] && [ ! -e "$device" ]; then
    echo "run-demo.sh: there is no $device. Serial devices here: $(ls /dev/ttyUSB* /dev/ttyACM* /dev/ttyS[0-3] /dev/serial/by-id/* 2>/dev/null | tr '\n' ' ')" >&2
    exit 2
fi
if [ -n "$device" ] && { [ ! -r "$device" ] || [ ! -w "$device" ]; }; then
    echo "run-demo.sh: $(id -un) may not read and write $device. Join its group: sudo adduser $(id -un) $(stat -L -c %G "$device"), then log in again." >&2
    exit 2
fi
for f in "${replay[@]}"; do
    [ -r "$f" ] || { echo "run-demo.sh: cannot read the record file $f." >&2; exit 2; }
done

# A person at a terminal watches the live page until Ctrl-C; anything else gets plain lines for a while.
interactive=0
[ -t 0 ] && [ -t 1 ] && [ "${CI:-}" != true ] && interactive=1
[ -z "$seconds" ] && [ "$interactive" = 0 ] && seconds=15

# Paths as the user can paste them: relative when the user stands in the repository.
shown() { if [ "$start_dir" = "$root" ]; then echo "${1#"$root"/}"; else echo "$1"; fi; }

work="$root/build/demo"
mkdir -p "$work" || exit 1
exec 9>"$work/.lock"
if ! flock -n 9; then
    echo "run-demo.sh: another demo runs from this tree (its files are in $(shown "$work")); stop it first." >&2
    exit 1
fi
rm -f "$work"/*.log "$work"/*.json
bin="$root/build/bin"
client=$(shown "$bin/tessan-json-client")

names=()    # program name per started process, same order as pids
pids=()
step_name="Setting up"
step_log=""   # the set-up log that explains a failure of the current step
watching=0

say() { printf '%s\n' "$*"; }
step() {
    step_name=$1
    step_log=${2:-}
    say "== $1${2:+ (output: $(shown "$2"))}"
}

print_logs() {
    local i log total
    for ((i = 0; i < ${#names[@]}; i++)); do
        log="$work/${names[i]}.log"
        [ -s "$log" ] || continue
        total=$(wc -l <"$log")
        say ""
        if [ "$total" -gt 40 ]; then
            say "---- ${names[i]}: the last 40 of $total lines of $(shown "$log")"
        else
            say "---- ${names[i]}: $(shown "$log")"
        fi
        tail -n 40 "$log"
    done
}

stop_all() {
    local i left
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[i]}" 2>/dev/null; done
    # Give each program 5 s to end by itself, then make sure.
    for ((i = 0; i < 50; i++)); do
        left=0
        for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && left=1; done
        [ "$left" = 0 ] && break
        sleep 0.1
    done
    for ((i = 0; i < ${#pids[@]}; i++)); do
        if kill -0 "${pids[i]}" 2>/dev/null; then
            say "!! ${names[i]} (pid ${pids[i]}) did not stop within 5 s of SIGTERM; killing it." >&2
            kill -KILL "${pids[i]}" 2>/dev/null
        fi
    done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    pids=()
    [ -n "$progress_pid" ] && kill "$progress_pid" 2>/dev/null
    progress_pid=""
    wait 2>/dev/null   # also the process substitution that carries watch's lines
}

fail() {  # $1: what went wrong and which log explains it
    watching=0
    stop_all   # also gives the terminal back from watch's page
    if [ -n "$step_log" ] && [ -s "$step_log" ]; then
        say ""
        say "---- the last 30 lines of $(shown "$step_log")"
        tail -n 30 "$step_log"
    fi
    print_logs
    say ""
    say "!! Failed at: $step_name" >&2
    say "!! $1" >&2
    say "!! Everything this run wrote is in $(shown "$work")/." >&2
    exit 1
}

on_exit() {
    local status=$?
    trap - EXIT INT TERM HUP
    if [ ${#pids[@]} -gt 0 ]; then
        # Stopped before a word is said: a line written while watch's page is up would vanish with it.
        stop_all
        say "== Stopped the programs; their logs are in $(shown "$work")/"
    fi
    stop_all
    exit "$status"
}
on_signal() {
    trap - INT TERM HUP
    if [ "$watching" = 1 ]; then   # Ctrl-C is the normal end of watching
        [ "$keep" = 1 ] && [ -t 1 ] && say ""
        exit 0
    fi
    say ""
    say "!! Interrupted during: $step_name" >&2
    exit 130
}
trap on_exit EXIT
trap on_signal INT TERM HUP

# One line rewritten in place, cut to the terminal's width so that it never wraps.
progress_line() {
    local cols
    cols=$(stty size </dev/tty 2>/dev/null) && cols=${cols#* } || cols=80
    printf '\r   %s\033[K' "${1:0:$((cols - 4))}"
}

# Runs a set-up command with its output in a log; on a terminal a live line shows it progressing.
progress_pid=""
run_logged() {  # $1: log file, rest: command
    local log=$1 started=$SECONDS status
    shift
    if [ -t 1 ]; then
        while :; do
            progress_line "$((SECONDS - started)) s $(tail -c 300 "$log" 2>/dev/null | tr '\r' '\n' | grep -o '^\[[0-9]*/[0-9]*\]' | tail -n 1)"
            sleep 0.5
        done &
        progress_pid=$!
    fi
    "$@" >"$log" 2>&1 </dev/null
    status=$?
    if [ -n "$progress_pid" ]; then
        kill "$progress_pid" 2>/dev/null
        wait "$progress_pid" 2>/dev/null
        progress_pid=""
        printf '\r\033[K'
    fi
    [ "$status" = 0 ] && say "   done in $((SECONDS - started)) s"
    return "$status"
}

# Starts a program in the background, output (monochrome) to its log.
start_program() {  # $1: name, rest: command
    local name=$1
    shift
    names+=("$name")
    "$@" >"$work/$name.log" 2>&1 </dev/null &
    pids+=($!)
}

# Sets note to why a started program is gone; false while all run.
note=""
find_exited() {
    local i status
    for ((i = 0; i < ${#pids[@]}; i++)); do
        kill -0 "${pids[i]}" 2>/dev/null && continue
        wait "${pids[i]}"
        status=$?
        if [ "$status" -gt 128 ]; then
            note="${names[i]} was ended by signal $(kill -l "$((status - 128))")"
        else
            note="${names[i]} exited with code $status"
        fi
        note+="; its log is $(shown "$work/${names[i]}.log")"
        return 0
    done
    return 1
}

wait_for_log() {  # $1: name, $2: text that says it is up
    local log="$work/$1.log" i
    for ((i = 0; i < 100; i++)); do
        grep -qF -- "$2" "$log" 2>/dev/null && return 0
        find_exited && fail "$note"
        sleep 0.1
    done
    fail "$1 did not log \"$2\" within 10 s; read $(shown "$log")"
}

# ---- Set-up

step "Installing build dependencies" "$work/install.log"
if ! bash tools/install-deps.sh --log "$(shown "$work/install.log")" | sed 's/^/   /'; then
    step_log=""   # install-deps.sh has shown the end of its log
    fail "Installing the build dependencies failed; apt-get's output is in $(shown "$work/install.log")."
fi
step_log=""

step "Building the programs" "$work/build.log"
run_logged "$work/build.log" bash -c '
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
    cmake --build build -j "$(nproc)" --target radar-simulator tarvo-server tessan-server tessan-json-adapter tessan-json-client' ||
    fail "The build failed; the compiler's messages are in $(shown "$work/build.log")."
step_log=""

step_name="Choosing free ports and writing the configurations"
read -r tvp_port tessan_port web_port adapter_port watch_port send_port < <(python3 - <<'PY'
import socket
kinds = [socket.SOCK_STREAM, socket.SOCK_STREAM, socket.SOCK_STREAM, socket.SOCK_DGRAM, socket.SOCK_DGRAM, socket.SOCK_DGRAM]
held = []
for kind in kinds:  # all held until the last is chosen, so no two are the same
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("", 0))
    held.append(s)
print(*(s.getsockname()[1] for s in held))
PY
)
[ -n "$send_port" ] || fail "No free ports found (python3 could not bind a socket)."

if [ -n "$device" ]; then
    line=$device
    allowed=("$line")
else
    line="$work/radar"
    # The first allowed port is missing on purpose, so the port search shows.
    allowed=("$work/no-radar-here" "$line")
fi

python3 - "$work" "$tvp_port" "$tessan_port" "$web_port" "$adapter_port" "$watch_port" "$send_port" "$protocol_id" "$mqtt_host" "$mqtt_port" "$mqtt_prefix" "${allowed[@]}" <<'PY' ||
import json, os, sys
work, tvp, tessan, web, adapter, watch, send, protocol, mqtt_host, mqtt_port, mqtt_prefix = sys.argv[1:12]
allowed = sys.argv[12:]
server = json.load(open("config/tessan-server.json"))
server["radar_protocol"] = int(protocol)
server["record_raw_data"] = False
server["client_server"]["websocket_port"] = int(tessan)
server["serial_interface"]["tvp_server_url"] = "ws://127.0.0.1:%s" % tvp
server["serial_interface"]["allowed_ports"] = allowed
json.dump(server, open(os.path.join(work, "tessan-server.json"), "w"), indent=4)
adapter_cfg = json.load(open("config/tessan-json-adapter.json"))
adapter_cfg["server_url"] = "ws://127.0.0.1:%s" % tessan
adapter_cfg["radar_protocol"] = int(protocol)
adapter_cfg["udp_sender"]["binding_port"] = int(adapter)
adapter_cfg["udp_sender"]["listeners"] = [{"address": "127.0.0.1", "port": int(p)} for p in (watch, send)]
# Loopback only: commands from the page are safe to offer on this machine.
adapter_cfg["web_view"] = {"address": "127.0.0.1", "port": int(web), "allow_commands": True}
if mqtt_host:
    adapter_cfg["mqtt"] = {"host": mqtt_host, "port": int(mqtt_port), "topic_prefix": mqtt_prefix, "allow_commands": True}
json.dump(adapter_cfg, open(os.path.join(work, "tessan-json-adapter.json"), "w"), indent=4)
PY
    fail "Writing the configurations into $(shown "$work") failed (see above)."

# ---- The chain

if [ -z "$device" ]; then
    sim=(-m --protocol "$protocol" --link "$line")
    what="a pseudo-terminal, linked as $(shown "$line")"
    if [ ${#replay[@]} -gt 0 ]; then
        sim+=(--replay "${replay[@]}")
        [ -n "$speed" ] && sim+=(--speed "$speed")
        [ "$loop" = 1 ] && sim+=(--loop)
        what="$what, replaying ${#replay[@]} record file(s)"
    fi
    step "Starting radar-simulator ($protocol_name protocol) on $what"
    start_program radar-simulator "$bin/radar-simulator" "${sim[@]}"
    wait_for_log radar-simulator "Radar simulator ready on"
fi

step "Starting tarvo-server on WebSocket port $tvp_port"
start_program tarvo-server "$bin/tarvo-server" -m -p "$tvp_port"
wait_for_log tarvo-server "started listening"

step "Starting tessan-server on WebSocket port $tessan_port ($protocol_name protocol)"
if [ -z "$device" ]; then
    say "   Its first allowed port, $(shown "${allowed[0]}"), is missing on purpose: expect"
    say "   \"Unable to open port\" and 1 s of \"sleeping after error\" before it finds the radar."
fi
start_program tessan-server "$bin/tessan-server" -m -c "$work/tessan-server.json"
wait_for_log tessan-server "Starting Client Server"

step "Starting tessan-json-adapter: commands in on UDP port $adapter_port, documents out to $watch_port and $send_port, web view on TCP port $web_port"
start_program tessan-json-adapter "$bin/tessan-json-adapter" -m -c "$work/tessan-json-adapter.json"
wait_for_log tessan-json-adapter "Web view on"
web_url="http://127.0.0.1:$web_port/"

# What the chain is doing now, in a few words, from the programs' logs.
chain_status() {
    local last port
    last=$(grep -E 'Connecting to TVP server|Selected remote port|Unable to open port|Testing port|Radar messages are|No radar messages|Unable to connect' \
        "$work/tessan-server.log" 2>/dev/null | tail -n 1)
    port=$(grep -o 'Selected remote port (.*)' "$work/tessan-server.log" 2>/dev/null | tail -n 1 | sed 's/^Selected remote port (\(.*\))$/\1/')
    case $last in
        *"Radar messages are detected"*) say "tessan-server found the radar on $(shown "$port"); waiting for the adapter's documents" ;;
        *"Radar messages are not"*) say "no radar packets on $(shown "$port"); the port search goes on" ;;
        *"Testing port"*) say "tessan-server is listening for radar packets on $(shown "$port")" ;;
        *"Unable to open port"*)
            if [ "$port" = "$work/no-radar-here" ]; then
                say "tessan-server cannot open $(shown "$port") (missing on purpose); next port in 1 s"
            else
                say "tessan-server cannot open $(shown "$port"); next port in 1 s"
            fi ;;
        *"Selected remote port"*) say "tessan-server is opening $(shown "$port") through tarvo-server" ;;
        *"Unable to connect"*) say "tessan-server cannot reach tarvo-server; it tries again every 5 s" ;;
        *) say "tessan-server is connecting to tarvo-server" ;;
    esac
}

# The real cause when nothing arrives in time, with the log that tells more.
diagnose() {
    local ts="$work/tessan-server.log" ad="$work/tessan-json-adapter.log" reason
    if ! grep -q "New client" "$work/tarvo-server.log"; then
        say "tessan-server never connected to tarvo-server (ws://127.0.0.1:$tvp_port); read $(shown "$ts") and $(shown "$work/tarvo-server.log")"
    elif reason=$(grep -F "Unable to open port $line:" "$work/tarvo-server.log" | tail -n 1) && [ -n "$reason" ]; then
        say "tarvo-server cannot open the radar's line: ${reason#*Warning  }; read $(shown "$work/tarvo-server.log")"
    elif ! grep -q "Radar messages are detected" "$ts"; then
        if [ -n "$device" ]; then
            say "no $protocol_name radar packets arrive on $line. Check that the radar is powered and wired, that it sends at $(grep -o '"baud_rate": [0-9]*' "$work/tessan-server.json" | grep -o '[0-9]*') baud (serial_port in config/tessan-server.json), and that it speaks $protocol_name (else try --protocol $([ "$protocol" = velk ] && echo kelm || echo velk)); read $(shown "$ts")"
        else
            say "no radar packets arrive on $(shown "$line"); read $(shown "$work/radar-simulator.log") and $(shown "$ts")"
        fi
    elif ! grep -q "Connected\." "$ad"; then
        say "tessan-json-adapter has not connected to tessan-server (ws://127.0.0.1:$tessan_port); read $(shown "$ad")"
    elif grep -q "Unsupported messages detected" "$ad"; then
        say "tessan-json-adapter cannot read the radar's messages: the protocol versions differ; read $(shown "$ad")"
    else
        say "tessan-server has the radar and the adapter is connected, yet no document reached UDP port $send_port; read $(shown "$ad")"
    fi
}

limit=30
[ -n "$device" ] && limit=60
step "Waiting for the radar's data to come through the chain (up to $limit s)"
# watch itself is the probe: its first STATE 2 or OBJECTS line proves the whole chain.
start_program udp-probe "$bin/tessan-json-client" watch -m --listen "$send_port"
started=$SECONDS
seen=$'\n'
last_said=$SECONDS
while :; do
    if grep -qE ' (STATE 2 |OBJECTS )' "$work/udp-probe.log" 2>/dev/null; then break; fi
    find_exited && fail "$note"
    elapsed=$((SECONDS - started))
    status=$(chain_status)
    if [ -t 1 ]; then
        progress_line "$elapsed s: $status"
    elif [[ $seen != *$'\n'"$status"$'\n'* ]] || [ $((SECONDS - last_said)) -ge 10 ]; then
        # Into a file each step once, and a line every 10 s while the port search goes round.
        say "   $elapsed s: $status"
        seen+="$status"$'\n'
        last_said=$SECONDS
    fi
    if [ "$elapsed" -ge "$limit" ]; then
        [ -t 1 ] && printf '\n'
        fail "Nothing arrived within $limit s: $(diagnose)"
    fi
    sleep 0.2
done
[ -t 1 ] && printf '\r\033[K'
say "   The chain works: the adapter's first documents arrived after $((SECONDS - started)) s."
if [ -n "$mqtt" ]; then
    # The broker is the user's: a missing one is said, and the demo goes on without it.
    for ((i = 0; i < 30; i++)); do
        grep -q "Connected to MQTT broker" "$work/tessan-json-adapter.log" && break
        sleep 0.1
    done
    if grep -q "Connected to MQTT broker" "$work/tessan-json-adapter.log"; then
        say "   The adapter publishes to the MQTT broker $mqtt under $mqtt_prefix/."
    else
        say "   The adapter has not reached the MQTT broker $mqtt: $(grep -o 'Unable to connect to MQTT broker.*' "$work/tessan-json-adapter.log" | tail -n 1)"
        say "   It goes on trying; start one with: mosquitto -d"
    fi
fi
# The probe's port is free again for send.
kill -TERM "${pids[-1]}" 2>/dev/null
wait "${pids[-1]}" 2>/dev/null
unset 'pids[-1]' 'names[-1]'
rm -f "$work/udp-probe.log"

send_line="$client send --adapter 127.0.0.1:$adapter_port --listen $send_port SET_CHANNEL channel_id=2"
say ""
say "Web view (the road from above, commands on): open $web_url in a browser on this machine."
say "Logs: $(shown "$work")/*.log"
say "Send the radar a command from another terminal; watch shows the result too:"
say "  $send_line"
if [ -n "$mqtt" ]; then
    say "Or over MQTT (Debian package mosquitto-clients): watch the documents, send the command:"
    say "  mosquitto_sub -h $mqtt_host -p $mqtt_port -t 'tessan/#' -v"
    say "  mosquitto_pub -h $mqtt_host -p $mqtt_port -t $mqtt_prefix/commands -m '{\"name\":\"SET_CHANNEL\",\"count\":1,\"data\":[{\"channel_id\":2}]}'"
fi

if [ "$keep" = 1 ]; then
    say "Watch the adapter's documents from another terminal:"
    say "  $client watch --listen $watch_port"
    say "Follow tessan-server (tarvo-server is ws://127.0.0.1:$tvp_port):"
    say "  $(shown "$bin/tessan-monitor") ws://127.0.0.1:$tessan_port"
    step "Running until Ctrl-C or SIGTERM"
    watching=1
    while :; do
        wait -n "${pids[@]}"
        find_exited && fail "$note"
    done
fi

watch_cmd=("$bin/tessan-json-client" watch --listen "$watch_port")
if [ "$interactive" = 1 ]; then
    step_name="Watching"
    watching=1
    say ""
    printf '%s' "== Watching${seconds:+ for $seconds s}; Ctrl-C stops it and the chain. Starts in 10 s or on Enter: "
    read -r -t 10 _ || say ""
else
    watch_cmd+=(-m)
    step "Watching the adapter's documents for $seconds s: $client watch -m --listen $watch_port"
    watching=1
fi
if [ -t 1 ] && [ "$interactive" = 0 ]; then
    # Plain lines also on a terminal when nobody is there to look (CI=true, no stdin).
    "${watch_cmd[@]}" </dev/null > >(cat) &
else
    "${watch_cmd[@]}" </dev/null &
fi
watch_pid=$!
names+=(tessan-json-client); pids+=("$watch_pid")

if [ -z "$seconds" ]; then
    while :; do
        wait -n "${pids[@]}"
        kill -0 "$watch_pid" 2>/dev/null || exit 0
        find_exited && fail "$note"
    done
fi

# Without a person, the printed command is tried after 5 s (or halfway), so the run shows it working.
send_at=$((SECONDS + (seconds / 2 < 5 ? seconds / 2 : 5)))
deadline=$((SECONDS + seconds))
sent=$interactive
while [ "$SECONDS" -lt "$deadline" ]; do
    find_exited && fail "$note"
    if [ "$sent" = 0 ] && [ "$SECONDS" -ge "$send_at" ]; then
        sent=1
        say "== Sending the command above (SET_CHANNEL channel_id=2)"
        "$bin/tessan-json-client" send --adapter "127.0.0.1:$adapter_port" --listen "$send_port" --timeout 5 SET_CHANNEL channel_id=2 </dev/null ||
            fail "SET_CHANNEL got no true result; read $(shown "$work/tessan-json-adapter.log") and $(shown "$work/tessan-server.log")"
    fi
    sleep 0.2
done
exit 0
