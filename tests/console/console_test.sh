#!/usr/bin/env bash
# Starts the S3 server, the peer stack (with its console) and the worker with
# encryption and speech-to-text on, then runs console_test.mjs in headless
# chromium against the console.
#   console_test.sh CASTREL_BIN DEVSTACK_BIN OUT_DIR
set -euo pipefail
castrel_bin=$1 devstack_bin=$2 out=$3
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
modules=${CASTREL_NODE_MODULES:-$root/.cache/node/node_modules}
# shellcheck source=scripts/lib/stack.sh
source "$root/scripts/lib/stack.sh"
[ -x /usr/bin/chromium ] || { echo "chromium is missing: run scripts/install-deps.sh" >&2; exit 1; }
[ -d "$modules/puppeteer-core" ] || { echo "puppeteer-core is missing in $modules: run scripts/install-deps.sh" >&2; exit 1; }

rm -rf "$out"
mkdir -p "$out"
run=$(mktemp -d /tmp/castrel-console-test-XXXXXX)
cleanup() {
  local status=$?
  set +e
  stack_stop "$run/s3"
  cp "$run"/*.log "$out/" 2>/dev/null
  # Under the sanitizers a finding shows only in the programs' own logs.
  if grep -E 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$out"/castrel.log "$out"/devstack.log >&2; then
    status=1
  fi
  rm -rf "$run"
  exit $status
}
trap cleanup EXIT

stack_start_s3 "$run/s3" records castrel-speech
http_port=$(stack_free_port)
stack_start_devstack "$run/devstack.log" "$devstack_bin" --worker "127.0.0.1:$http_port" \
  --worker-log "$run/castrel.log" --upload-limit 3000000 --node-modules "$modules"
control=$stack_control

# The HLS key URI points at the console, which serves the key the video API holds.
stack_worker_settings "$http_port" "$run/work" APPLICATION_SHOULD_ENCRYPT=true APPLICATION_SPEECH_TO_TEXT_ENABLED=true \
  "APPLICATION_KELVO_ADDRESS=$(stack_address "$run/devstack.log" "kelvo address")" \
  "APPLICATION_HLS_DELIVERY_DOMAIN=$control"
stack_worker_config "$run/castrel.yaml" castrel-speech
stack_start_worker "$run" "$run/castrel.log" "$run/castrel.yaml" "$castrel_bin"

# The clip to convert (long enough that its encode's progress can be watched),
# a truncated copy (cut before its index, as an interrupted upload leaves it),
# a file that is not media, one over the upload limit, and a failed task whose
# record has no previews.
ffmpeg -v error -y -f lavfi -i testsrc2=size=320x180:rate=25 -f lavfi -i sine=frequency=440 -t 12 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac "$run/clip.mp4"
head -c $(($(stat -c %s "$run/clip.mp4") * 2 / 5)) "$run/clip.mp4" >"$run/truncated.mp4"
printf 'these are notes, not a video\n' >"$run/notes.mp4"
printf 'WEBVTT\n\n00:00:00.000 --> 00:00:02.000\nhello from the recogniser\n\n00:00:02.000 --> 00:00:04.000\nsecond line\n' >"$run/asr.wav.vtt"
# Stores a file in the records bucket, as the subtitle pipeline publishes its track.
cat >"$run/s3put" <<PY
#!/usr/bin/env python3
import sys, botocore.session, botocore.config
c = botocore.session.get_session().create_client(
    "s3", endpoint_url="http://$S3_ENDPOINT", region_name="dc1",
    aws_access_key_id="$S3_ACCESS_KEY", aws_secret_access_key="$S3_SECRET_KEY",
    config=botocore.config.Config(s3={"addressing_style": "path"}))
with open(sys.argv[2], "rb") as f:
    c.put_object(Bucket="records", Key=sys.argv[1], Body=f)
PY
chmod +x "$run/s3put"
head -c 3500000 /dev/zero >"$run/large.mp4"
# The truncated clip is stored as a record's source directly: the console's
# upload would refuse it, since ffprobe finds no streams in it.
cut_record=0b5e55ed-0000-4000-8000-00000000000c cut_task=0b5e55ed-0000-4000-8000-00000000000d
"$run/s3put" "uploads/$cut_record/video.mp4" "$run/truncated.mp4"
curl -sf -XPOST "$control/seed" -d '{
  "records": [{"record_id": "'$cut_record'", "s3_dir_path": ""}],
  "record_files": [{"id": "0b5e55ed-0000-4000-8000-00000000000e", "record_id": "'$cut_record'",
                    "file_data": {"s3_id": "main", "metadata": {"file_name": "truncated.mp4"}}}]}' >/dev/null
curl -sf -XPOST "$control/tasks" -d '{"id": "'$cut_task'", "task_type": "convert_task", "record_id": "'$cut_record'",
  "metadata": {"record_id": "'$cut_record'", "record_file_id": "0b5e55ed-0000-4000-8000-00000000000e",
               "source_record_id": "00000000-0000-0000-0000-000000000000", "source": "upload",
               "s3_data": {"id": "main", "path": "uploads/'$cut_record'/video.mp4"}}}' >/dev/null
curl -sf -XPOST "$control/seed" -d '{
  "records": [{"record_id": "0b5e55ed-0000-4000-8000-00000000000a", "s3_dir_path": ""}],
  "tasks": [{"id": "0b5e55ed-0000-4000-8000-00000000000b", "task_type": "convert_task",
             "record_id": "0b5e55ed-0000-4000-8000-00000000000a", "status": "job_error",
             "error": "can not download record: The specified key does not exist."}]}' >/dev/null

# The upload limit holds for any client, not only the page.
code=$(curl -s -o "$run/refused.json" -w '%{http_code}' -XPOST --data-binary @"$run/large.mp4" \
  "$control/console/upload?name=large.mp4")
[ "$code" = 413 ] || { echo "an upload over the limit answered $code: $(cat "$run/refused.json")" >&2; exit 1; }

cd "$modules/.." && CASTREL_NODE_MODULES=$modules node "$here/console_test.mjs" "$control/console/" "$run/clip.mp4" "$run/notes.mp4" \
  "$run/large.mp4" "$cut_task" "$run/asr.wav.vtt" "$run/s3put" "$out/console.png"
