#!/usr/bin/env bash
# Rewrites the regression logs in tests/regression/: the record files, from the
# scripted scenes of make-regression-records, and the adapter's expected
# documents for them, from tst_regression_logs in its writing mode. Run it only
# after an intended change of the output, then review `git diff tests/regression`:
# every changed line is a document that the adapter's clients will see differently.
#
#     bash tools/regenerate-regression-logs.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" --target make-regression-records tst_regression_logs
build=$(cd "$build" && pwd)

# Files of scenes or rows that no longer exist must not linger.
rm -f tests/regression/records/*.txt tests/regression/expected/*.jsonl
"$build/bin/make-regression-records" tests/regression/records
TESSAN_REGENERATE_REGRESSION_LOGS=1 TESSAN_BIN_DIR="$build/bin" QT_FORCE_STDERR_LOGGING=1 \
    "$build/tests/tst_regression_logs"

echo "=== Review before committing: git diff tests/regression"
git --no-pager diff --stat -- tests/regression || true
git status --short -- tests/regression || true
