#!/usr/bin/env bash
# Sets up the machine, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test. Ends with CTest's summary line.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANTA_SANITIZE=ON -DORVANTA_BENCH=ON >/dev/null
cmake --build "$build"
cd "$build"
# CTest lists skipped tests after its summary; repeat the summary so the run ends with it.
set +e
ctest --output-on-failure -j "$(nproc)" --timeout 900 | tee ctest.log
status=${PIPESTATUS[0]}
set -e
grep -E '^[0-9]+% tests passed' ctest.log | tail -n 1
exit "$status"
