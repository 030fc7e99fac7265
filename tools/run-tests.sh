#!/usr/bin/env bash
# Installs the build dependencies, then builds and runs every test twice:
# a normal build in build/ (with its Debian packages, which tst_packages checks)
# and an AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/; then
# builds the fuzz targets with clang in build-fuzz/ and runs each for a few
# seconds. Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)

run_suite() {
    local dir=$1 package=$2; shift 2
    echo "=== Building in $dir ($*) ==="
    cmake -S . -B "$dir" -G Ninja "$@"
    cmake --build "$dir" -j "$jobs"
    if [ "$package" = package ]; then
        echo "=== Building the Debian packages in $dir ==="
        cmake --build "$dir" --target package
        # tst_packages installs them into a Debian root when there is one; making
        # it needs root and Debian's mirror, and without it that part is skipped.
        if [ "$(id -u)" -eq 0 ] && bash tools/make-package-root.sh "$dir/package-root"; then
            export TESSAN_PACKAGE_ROOT=$PWD/$dir/package-root
        else
            echo "No Debian root for tst_packages: the packages are checked but not installed."
        fi
    fi
    echo "=== Testing in $dir ==="
    (cd "$dir" && ctest --output-on-failure --no-tests=error)
    unset TESSAN_PACKAGE_ROOT
}

run_suite build package -DCMAKE_BUILD_TYPE=RelWithDebInfo

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
run_suite build-asan no-package -DCMAKE_BUILD_TYPE=Debug -DTESSAN_SANITIZERS=ON

echo "=== Building the fuzz targets in build-fuzz (clang) ==="
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSAN_FUZZ=ON \
    -DBUILD_TESTING=OFF
cmake --build build-fuzz -j "$jobs" --target fuzzers
bash fuzz/run-fuzzers.sh build-fuzz "${TESSAN_FUZZ_SECONDS:-6}"

echo "=== All tests passed in both builds; the fuzz targets found nothing ==="
