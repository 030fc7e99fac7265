#!/usr/bin/env bash
# Runs fuzz targets of a TESSAN_FUZZ build for a bounded time each.
#   fuzz/run-fuzzers.sh <build dir> <seconds per target> [target names...]
# Without names every target runs. New inputs go to a scratch folder, never to
# fuzz/corpus; an input that breaks a target is kept in <build dir>/fuzz-findings.
# Exits non-zero as soon as a target reports a finding.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?build directory}
seconds=${2:?seconds per target}
shift 2
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    targets=($(ls fuzz/corpus))
fi

findings="$build/fuzz-findings"
mkdir -p "$findings"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

for name in "${targets[@]}"; do
    binary="$build/fuzz/fuzz_$name"
    [ -x "$binary" ] || { echo "No fuzz target $binary (build with -DTESSAN_FUZZ=ON)." >&2; exit 1; }
    options=(-max_total_time="$seconds" -timeout=10 -detect_leaks=1 -print_final_stats=1
             -artifact_prefix="$findings/$name-")
    [ -f "fuzz/dict/$name.dict" ] && options+=(-dict="fuzz/dict/$name.dict")
    mkdir -p "$scratch/$name"
    echo "=== Fuzzing $name for $seconds s ==="
    if ! "$binary" "${options[@]}" "$scratch/$name" "fuzz/corpus/$name" > "$scratch/$name.log" 2>&1; then
        tail -n 60 "$scratch/$name.log"
        echo "=== $name found a problem; the input is in $findings ===" >&2
        exit 1
    fi
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)' "$scratch/$name.log" || true
done
echo "=== No fuzz target found a problem ==="
