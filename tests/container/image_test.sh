#!/usr/bin/env bash
# Builds castrel's container image and converts a clip with it end to end:
# the image runs under podman on the host's network against the local peer
# stack and S3 server, its probes answer (the image's own health check among
# them, on the port LISTEN_HTTP_PORT sets), the task ends "job_success" with
# the package stored, a stop (SIGTERM) ends the worker with status 0, and the
# container leaves no anonymous volume behind.
#   image_test.sh <build-dir>
# Exits 77 (skipped) where podman cannot start a container at all.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
# shellcheck source=scripts/lib/stack.sh
source "$root/scripts/lib/stack.sh"
work=$(mktemp -d /tmp/castrel-image-test-XXXXXX)
name=castrel-image-test-$$
volume=$name-work

fail() { echo "FAIL: $*" >&2; [ -f "$work/castrel.log" ] && tail -n 30 "$work/castrel.log" >&2; exit 1; }
cleanup() {
  set +e
  podman logs "$name" >"$work/castrel.log" 2>&1
  podman rm -f -v -t 5 "$name" >/dev/null 2>&1
  podman volume rm -f "$volume" >/dev/null 2>&1
  stack_stop "$work/s3"
  rm -rf "$work"
}
trap cleanup EXIT

command -v podman >/dev/null || { echo "podman is not installed"; exit 77; }
# Where the default OCI runtime refuses the host's cgroup layout, runc works;
# the limits a container asks for may not exceed the host's hard limits.
# The image's health check needs systemd timers on the host; the test calls
# the probes itself.
run_opts=(--no-healthcheck)
command -v runc >/dev/null && run_opts+=(--runtime "$(command -v runc)")
nofile=$(ulimit -Hn); [ "$nofile" = unlimited ] || [ "$nofile" -gt 1024 ] && nofile=1024
nproc=$(ulimit -Hu); [ "$nproc" = unlimited ] || [ "$nproc" -gt 4096 ] && nproc=4096
run_opts+=(--ulimit "nofile=$nofile:$nofile" --ulimit "nproc=$nproc:$nproc")

bash "$root/packaging/container/build-image.sh" --tag "localhost/castrel:test" >"$work/image.log" 2>&1 ||
  { cat "$work/image.log" >&2; fail "image build"; }
tail -n 1 "$work/image.log"
if ! podman run --rm "${run_opts[@]}" --network host --entrypoint /usr/bin/castrel localhost/castrel:test -version \
     >"$work/version.log" 2>&1; then
  cat "$work/version.log" >&2
  grep -qiE 'cgroup|OCI runtime|permission denied' "$work/version.log" && { echo "podman cannot run containers here"; exit 77; }
  fail "castrel -version in the image"
fi
[ "$(podman image inspect --format '{{.Config.User}}' localhost/castrel:test)" = castrel:castrel ] || fail "image user"
[ "$(podman image inspect --format '{{.Config.StopSignal}}' localhost/castrel:test)" = SIGTERM ] || fail "stop signal"

stack_start_s3 "$work/s3" records
http_port=$(stack_free_port)
stack_start_devstack "$work/devstack.log" "$build/tools/devstack/castrel-devstack" --no-backends ||
  fail "devstack did not start"
control=$stack_control

# The worker in the image reads the sample configuration (mounted over the
# image's own), pointed at the stack through environment overrides.
stack_worker_settings "$http_port" /var/lib/castrel/work
mkdir -p "$work/config"
stack_worker_config "$work/config/castrel.yaml"
chmod 0755 "$work/config"
chmod 0444 "$work/config/castrel.yaml"  # readable by the image's user
worker_env=()
for setting in "${stack_worker_env[@]}"; do worker_env+=(-e "$setting"); done

ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine -t 4 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac "$work/clip.mp4"
record=22222222-2222-4222-8222-$(printf '%012d' $$)
key=uploads/$record/video.mp4
curl -fsS --aws-sigv4 aws:amz:dc1:s3 --user "$S3_ACCESS_KEY:$S3_SECRET_KEY" \
  -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' -T "$work/clip.mp4" "http://$S3_ENDPOINT/records/$key" >/dev/null ||
  fail "storing the clip"
json() { python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }
curl -fsS -XPOST "$control/seed" -d '{"records": [{"record_id": "'"$record"'", "s3_id": "main"}]}' >/dev/null
file_id=$(curl -fsS -XPOST "$control/record-files" -d '{"record_id": "'"$record"'", "file_data": {"source_s3_id": "main",
  "source_file_path": "'"$key"'"}}' | json '["id"]')
task=$(curl -fsS -XPOST "$control/tasks" -d '{"task_type": "convert_task", "record_id": "'"$record"'",
  "metadata": {"record_id": "'"$record"'", "record_file_id": "'"$file_id"'", "source": "upload",
               "s3_data": {"id": "main", "path": "'"$key"'"}}}' | json '["id"]')

podman volume create "$volume" >/dev/null
podman run -d --name "$name" "${run_opts[@]}" "${worker_env[@]}" --network host \
  -v "$work/config:/etc/castrel:ro" -v "$volume:/var/lib/castrel" \
  localhost/castrel:test >/dev/null || fail "podman run"

for _ in $(seq 300); do
  curl -fsS "http://127.0.0.1:$http_port/api/v1/ready" >/dev/null 2>&1 && break
  [ "$(podman inspect --format '{{.State.Running}}' "$name")" = true ] || fail "the worker exited: $(podman logs "$name" 2>&1 | tail -n 5)"
  sleep 1
done
curl -fsS -o /dev/null "http://127.0.0.1:$http_port/ping" || fail "/ping"
curl -fsS "http://127.0.0.1:$http_port/api/v1/ready" >/dev/null || fail "not ready"
# The image's health check, run by hand (the timers are off): it must ask
# the worker's own port, which is not the template's 8080 here.
check=$(podman image inspect --format '{{json .Config.Healthcheck.Test}}' localhost/castrel:test)
[ "$(json '[0]' <<<"$check")" = CMD-SHELL ] || fail "health check $check"
podman exec "$name" sh -c "$(json '[1]' <<<"$check")" >/dev/null || fail "the image's health check fails: $check"
# Only the named working-directory volume: no anonymous one for /etc/castrel.
volumes=$(podman inspect --format '{{range .Mounts}}{{if eq .Type "volume"}}{{.Name}} {{end}}{{end}}' "$name")
[ "$volumes" = "$volume " ] || fail "volumes of the container: $volumes"

status=""
for _ in $(seq 600); do
  status=$(curl -fsS "$control/tasks/$task" | json '["status"]')
  case $status in job_success|job_error) break ;; esac
  sleep 1
done
[ "$status" = job_success ] || fail "task ended $status: $(curl -fsS "$control/tasks/$task")"
curl -fsS --aws-sigv4 aws:amz:dc1:s3 --user "$S3_ACCESS_KEY:$S3_SECRET_KEY" -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' \
  "http://$S3_ENDPOINT/records?list-type=2&prefix=uploads%2F$record%2F" >"$work/listing.xml" || fail "listing the package"
grep -q 'master_playlist.m3u8' "$work/listing.xml" || fail "no master playlist stored: $(cat "$work/listing.xml")"

podman stop -t 60 "$name" >/dev/null
code=$(podman inspect --format '{{.State.ExitCode}}' "$name")
[ "$code" = 0 ] || fail "the worker exited $code after SIGTERM"
echo "the image converted task $task and stopped cleanly"
