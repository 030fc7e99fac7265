#!/usr/bin/env bash
# Installs what building, testing and packaging need on Debian 12: compiler,
# CMake, Ninja, Qt 5, and for the Debian packages file (CPack's shared library
# scan), systemd (systemd-analyze verify) and debootstrap (a root to install into).
set -euo pipefail

packages=(build-essential cmake ninja-build pkg-config
          qtbase5-dev libqt5websockets5-dev libqt5serialport5-dev
          python3 tmux
          file systemd debootstrap)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    echo "All build dependencies are installed."
    exit 0
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
echo "Installing: ${missing[*]}"
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends "${missing[@]}"
