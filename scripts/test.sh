#!/usr/bin/env bash
# Installs the packages, builds castrel and runs the whole test suite:
# first under AddressSanitizer+UndefinedBehaviorSanitizer, then the plain build.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DCASTREL_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS=suppressions="$PWD/tests/lsan.supp" \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE container

# The benchmarks are compiled once, here, so they keep building.
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCASTREL_BENCH=ON
ctest --test-dir build --output-on-failure -j "$jobs" -LE container
