#!/usr/bin/env bash
# scripts/run-local.sh --console end to end on a short clip, as a user runs
# it: with the worker under the parts of the systemd unit's sandbox that
# apply outside systemd (umask 077, no new privileges, an empty capability
# bounding set as root, a read-only configuration) the conversion must still
# succeed; then Ctrl-C (SIGINT to the whole process group, as a terminal
# sends it) must stop everything and end with status 0.
#   run_local_test.sh <build-dir>
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
runner=""
cleanup() {
  [ -n "$runner" ] && kill -TERM -- "-$runner" 2>/dev/null && wait "$runner" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; [ -f "$work/out.log" ] && sed 's/^/  | /' "$work/out.log" >&2; exit 1; }
# Waits up to $1 half-seconds for a line of the run's output matching $2.
await() {
  for _ in $(seq "$1"); do
    grep -q "$2" "$work/out.log" && return 0
    kill -0 "$runner" 2>/dev/null || fail "run-local.sh ended before printing \"$2\""
    sleep 0.5
  done
  fail "run-local.sh did not print \"$2\""
}

wrapper="setpriv --no-new-privs"
[ "$(id -u)" = 0 ] && wrapper="$wrapper --bounding-set=-all --inh-caps=-all"

ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine -t 3 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac "$work/clip.mp4"

# Started as the leader of its own process group, as a shell starts a job.
(umask 077; exec setsid env CASTREL_BUILD_DIR="$build" CASTREL_NO_BUILD=1 CASTREL_TASK_TIMEOUT=400 \
   CASTREL_LOCAL_RUN_DIR="$work/results" CASTREL_WORKER_WRAPPER="$wrapper" \
   bash "$root/scripts/run-local.sh" --console "$work/clip.mp4") >"$work/out.log" 2>&1 &
runner=$!

# The worker's sandbox as the kernel holds it.
await 600 '^ *castrel pid [0-9]*,'
pid=$(sed -n 's/^ *castrel pid \([0-9]*\),.*/\1/p' "$work/out.log")
run=$(sed -n 's/^ *castrel pid [0-9]*, log \(.*\)\/castrel\.log$/\1/p' "$work/out.log")
status=$(cat "/proc/$pid/status" 2>/dev/null) || fail "the worker $pid is gone at once"
grep -q $'^Umask:\t0077$' <<<"$status" || fail "worker umask: $(grep Umask <<<"$status")"
grep -q $'^NoNewPrivs:\t1$' <<<"$status" || fail "worker may gain privileges"
if [ "$(id -u)" = 0 ]; then
  grep -q $'^CapBnd:\t0000000000000000$' <<<"$status" || fail "worker capabilities: $(grep CapBnd <<<"$status")"
fi

await 900 'The stack stays up'
grep -q 'task reported after .*: job_success' "$work/out.log" || fail "the task did not succeed"
package=$(ls "$work"/results/*/master_playlist.m3u8 2>/dev/null) || fail "no package downloaded into $work/results"
echo "converted under the sandbox ($wrapper, umask 077, read-only configuration)"

# Ctrl-C: the terminal signals the whole foreground process group.
pids="$pid $(sed -n 's/^ *castrel-devstack pid \([0-9]*\)$/\1/p' "$work/out.log") $(cat "$run/s3/pid")"
kill -INT -- "-$runner"
rc=0
for _ in $(seq 120); do kill -0 "$runner" 2>/dev/null || break; sleep 0.5; done
kill -0 "$runner" 2>/dev/null && fail "run-local.sh still runs 60 s after Ctrl-C"
wait "$runner" || rc=$?
runner=""
[ "$rc" = 0 ] || fail "run-local.sh exited with $rc after Ctrl-C"
for p in $pids; do kill -0 "$p" 2>/dev/null && fail "process $p still runs after Ctrl-C"; done
grep -q "results: $(dirname "$package")\$" "$work/out.log" || fail "the results' folder is not printed"
[ ! -e "$run" ] || fail "the run's logs were not removed: $run"
echo "Ctrl-C: status 0, worker, stack and S3 server stopped, results printed"
