#!/usr/bin/env bash
# scripts/run-local.sh end to end on a short clip, with the worker under the
# parts of the systemd unit's sandbox that apply outside systemd: umask 077,
# no new privileges, an empty capability bounding set (as root) and a
# read-only configuration. The conversion must still succeed.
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

wrapper="setpriv --no-new-privs"
[ "$(id -u)" = 0 ] && wrapper="$wrapper --bounding-set=-all --inh-caps=-all"

ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine -t 3 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac "$work/clip.mp4"

# Started as the leader of its own process group, as a shell starts a job.
(umask 077; exec setsid env CASTREL_BUILD_DIR="$build" CASTREL_NO_BUILD=1 CASTREL_TASK_TIMEOUT=400 \
   CASTREL_LOCAL_RUN_DIR="$work/results" CASTREL_WORKER_WRAPPER="$wrapper" \
   bash "$root/scripts/run-local.sh" "$work/clip.mp4") >"$work/out.log" 2>&1 &
runner=$!

# The worker's sandbox as the kernel holds it.
pid=""
for _ in $(seq 600); do
  pid=$(sed -n 's/^ *castrel pid \([0-9]*\),.*/\1/p' "$work/out.log")
  [ -n "$pid" ] && break
  kill -0 "$runner" 2>/dev/null || fail "run-local.sh ended before starting the worker"
  sleep 0.5
done
[ -n "$pid" ] || fail "the worker did not start"
status=$(cat "/proc/$pid/status" 2>/dev/null) || fail "the worker $pid is gone at once"
grep -q $'^Umask:\t0077$' <<<"$status" || fail "worker umask: $(grep Umask <<<"$status")"
grep -q $'^NoNewPrivs:\t1$' <<<"$status" || fail "worker may gain privileges"
if [ "$(id -u)" = 0 ]; then
  grep -q $'^CapBnd:\t0000000000000000$' <<<"$status" || fail "worker capabilities: $(grep CapBnd <<<"$status")"
fi

rc=0
wait "$runner" || rc=$?
runner=""
[ "$rc" = 0 ] || fail "run-local.sh exited with $rc"
grep -q 'task reported after .*: job_success' "$work/out.log" || fail "the task did not succeed"
ls "$work"/results/*/master_playlist.m3u8 >/dev/null 2>&1 || fail "no package downloaded into $work/results"
echo "converted under the sandbox ($wrapper, umask 077, read-only configuration)"
