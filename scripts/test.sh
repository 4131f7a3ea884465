#!/usr/bin/env bash
# Installs the packages, builds castrel and runs the whole test suite:
# first under AddressSanitizer+UndefinedBehaviorSanitizer, then the plain build.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# Most cases spend much of their time waiting on brokers, peers and timers
# (a plain suite at one case per core left a third of the CPU idle), so
# twice as many run at once as there are cores.
test_jobs=$((2 * jobs))

bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DCASTREL_SANITIZE=ON

# The plain tree builds meanwhile at the lowest priority: it takes only the
# CPU the sanitizer suite leaves idle, so the suite's cases keep the machine
# they would have had. Its own session, so that a failed suite ends it too.
plain_log=$(mktemp)
setsid nice -n 19 bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCASTREL_BENCH=ON \
  >"$plain_log" 2>&1 &
plain_build=$!
trap 'kill -- -"$plain_build" 2>/dev/null || true; rm -f "$plain_log"' EXIT

# The fleet test (label "fleet") runs in the plain build only: its code paths
# (task loop, stop, results consumer, recovery) are covered under the
# sanitizers by their own tests, while several sanitized workers converting
# sixty tasks on a small machine take far longer than its time-out.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS=suppressions="$PWD/tests/lsan.supp" \
  ctest --test-dir build-asan --output-on-failure -j "$test_jobs" -LE 'container|fleet'

# The benchmarks are compiled once, here, so they keep building.
echo "waiting for the plain build (started beside the sanitizer suite)"
status=0
wait "$plain_build" || status=$?
trap 'rm -f "$plain_log"' EXIT
cat "$plain_log"
[ "$status" = 0 ] || exit "$status"
ctest --test-dir build --output-on-failure -j "$test_jobs" -LE container
