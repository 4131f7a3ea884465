#!/usr/bin/env bash
# Installs the packages, builds castrel and runs the whole test suite:
# first under AddressSanitizer+UndefinedBehaviorSanitizer, then the plain build.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DCASTREL_SANITIZE=ON
# The fleet test (label "fleet") runs in the plain build only: its code paths
# (task loop, stop, results consumer, recovery) are covered under the
# sanitizers by their own tests, while several sanitized workers converting
# sixty tasks on a small machine take far longer than its time-out.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS=suppressions="$PWD/tests/lsan.supp" \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE 'container|fleet'

# The benchmarks are compiled once, here, so they keep building.
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCASTREL_BENCH=ON
ctest --test-dir build --output-on-failure -j "$jobs" -LE container
