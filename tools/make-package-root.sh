#!/usr/bin/env bash
# Makes a minimal Debian root (debootstrap, this machine's release and apt
# mirror) with the runtime packages the project's packages depend on, for
# tst_packages to install them into as on a fresh box:
#   bash tools/make-package-root.sh build/package-root
#   TESSAN_PACKAGE_ROOT=$PWD/build/package-root ctest -R tst_packages
# Needs root. A root made before is kept.
set -euo pipefail

root=${1:?usage: make-package-root.sh DIR}
include=adduser,init-system-helpers,libqt5core5a,libqt5network5,libqt5websockets5,libqt5serialport5,libmosquitto1
# A root made with another package list is made again.
if [ -f "$root/.complete" ] && [ "$(cat "$root/.complete")" = "$include" ]; then
    echo "Debian root for the package test: $root (made before)."
    exit 0
fi
[ "$(id -u)" -eq 0 ] || { echo "make-package-root.sh needs root (debootstrap, chroot)." >&2; exit 1; }

. /etc/os-release
mirror=$(grep -h -m1 -E '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2; exit}' || true)
[ -n "$mirror" ] || mirror=$(grep -h -E '^deb ' /etc/apt/sources.list 2>/dev/null | awk '{print $2; exit}' || true)
[ -n "$mirror" ] || { echo "No apt mirror found in /etc/apt." >&2; exit 1; }

rm -rf "$root"
echo "Making a Debian $VERSION_CODENAME root for the package test in $root ..."
debootstrap --variant=minbase \
    --include="$include" \
    "$VERSION_CODENAME" "$root" "$mirror" >"$root.log" 2>&1 || {
    echo "debootstrap failed; its log: $root.log" >&2
    exit 1
}
rm -f "$root.log"
echo "$include" >"$root/.complete"
echo "Done."
