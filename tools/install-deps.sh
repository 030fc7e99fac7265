#!/usr/bin/env bash
# Installs what building, testing and packaging need on Debian 12: compilers
# (clang with libFuzzer for the fuzz targets), CMake, Ninja, Qt 5, and for the
# Debian packages file (CPack's shared library scan), systemd (systemd-analyze
# verify), debootstrap (a root to install into),
# and chromium, in which the adapter's web view is tried (and can be looked at).
# Usage: tools/install-deps.sh [--log FILE]
#   --log FILE   apt-get's output goes to FILE and only a short line per stage to the
#                terminal (the demo uses this); without it everything is shown (CI).
set -euo pipefail

log=""
if [ "${1:-}" = "--log" ]; then
    log=${2:?--log wants a file name}
fi

packages=(build-essential clang libclang-rt-14-dev cmake ninja-build pkg-config
          libmosquitto-dev mosquitto mosquitto-clients openssl
          qtbase5-dev libqt5websockets5-dev libqt5serialport5-dev
          python3 tmux
          file systemd debootstrap
          chromium)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    echo "All build dependencies are installed."
    exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
        echo "Missing: ${missing[*]}" >&2
        echo "Installing them needs root: run this as root, or install sudo (su -c 'apt-get install sudo') and add yourself to group sudo." >&2
        exit 1
    fi
    sudo=(sudo)
fi
# sudo drops the environment, so the variable goes on apt-get's own command line.
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get)

if [ -z "$log" ]; then
    echo "Installing: ${missing[*]}"
    "${apt[@]}" update
    "${apt[@]}" install -y --no-install-recommends "${missing[@]}"
    exit 0
fi

echo "Installing with apt-get${sudo:+ (through sudo)}: ${missing[*]}"
echo "This takes a few minutes; apt-get's output goes to $log."
started=$SECONDS
if ! { "${apt[@]}" update && "${apt[@]}" install -y --no-install-recommends "${missing[@]}"; } >"$log" 2>&1 </dev/null; then
    echo "apt-get failed. The last lines of $log:" >&2
    tail -n 25 "$log" >&2
    exit 1
fi
echo "Installed in $((SECONDS - started)) s."
