#!/usr/bin/env bash
# Installs what building and testing need on Debian 12: compilers (clang with
# libFuzzer for the fuzz targets), CMake, Ninja and Qt 5.
set -euo pipefail

packages=(build-essential clang libclang-rt-14-dev cmake ninja-build pkg-config
          qtbase5-dev libqt5websockets5-dev libqt5serialport5-dev
          python3 tmux)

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
