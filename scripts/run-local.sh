#!/usr/bin/env bash
# Runs castrel's main job on a local default stack, start to finish:
#
#   scripts/run-local.sh [--encrypt] [--console] [--speech] [--keep-logs] [VIDEO_OR_AUDIO_FILE]
#
# Installs and builds if needed, starts the signature-checking S3 server and
# the local peer stack, stores the video (or a 20 s test clip made with
# ffmpeg when none is given), enqueues a "convert_task" for it, runs the
# worker until the task is reported, downloads the published HLS package into
# ./local-run/<record id>/ and prints the master playlist and the rendition
# progress the video API saw, then downloads and lists the previews and
# sprite sheets and shows each preview's BlurHash and the thumbnail track. Everything it starts is stopped on the way out.
#
# An audio file (.mp3, .wav, .aac, .flac, .m4a, .ogg, .oga, .aiff) is first
# turned into video.mp4 over a still picture, stored beside it, and that video
# is converted; it is downloaded with the package and described at the end.
#
# --encrypt turns should_encrypt on: the stored source is replaced by its
# AES-256-OFB ciphertext and the segments are AES-128 encrypted. The HLS key
# the video API received is written beside the package as enc.key, where the
# playlists' key URI points, and ffprobe plays the package with it.
#
# --console prints the address of the local stack's web console as soon as
# the stack is up and keeps everything running after the run until Ctrl-C, so
# the conversion can be watched and more files converted from the browser. The
# playlists' key URI then points at the console, which serves the HLS key, and
# the worker runs with speech-to-text on (recognition by the stack's kelvo).
# Ctrl-C is the normal way out: the worker, the stack and the S3 server are
# stopped in that order, the results' folder is printed and the status is 0.
#
# --keep-logs keeps the run's folder (castrel.log, devstack.log, s3/log) after
# a run that ended well; after a failure it is always kept.
#
# --speech turns speech-to-text on through Kafka, recognised by the local
# stack's Kafka back end (CMU PocketSphinx): with no file given, the test
# clip's sound is spoken sentences (espeak-ng). After the convert task the run
# waits for the recognition package, the subtitles task and the recognition
# result, then prints the WEBVTT track (asr.wav.vtt) published beside the record.
#
# Environment: CASTREL_BUILD_DIR (default build), CASTREL_TASK_TIMEOUT
# (seconds to wait for the task, default 1800), CASTREL_LOCAL_RUN_DIR (where
# the packages land, default ./local-run), CASTREL_WORKER_WRAPPER (a command
# the worker runs under, e.g. "setpriv --no-new-privs"), CASTREL_NO_BUILD=1
# (use the built binaries as they are: no package install, no build).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# shellcheck source=scripts/lib/stack.sh
source scripts/lib/stack.sh
build=${CASTREL_BUILD_DIR:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
timeout=${CASTREL_TASK_TIMEOUT:-1800}
results=${CASTREL_LOCAL_RUN_DIR:-$root/local-run}
case $results in /*) ;; *) results=$root/$results ;; esac
read -r -a wrapper <<<"${CASTREL_WORKER_WRAPPER:-}"

step() { printf '\n==> %s\n' "$*"; }
info() { printf '    %s\n' "$*"; }
die() { printf '\nrun-local: %s\n' "$*" >&2; exit 1; }

encrypt=false console=false spoken=false keep_logs=false
while :; do
  case ${1:-} in
    --encrypt) encrypt=true; shift ;;
    --console) console=true; shift ;;
    --speech) spoken=true; shift ;;
    --keep-logs) keep_logs=true; shift ;;
    *) break ;;
  esac
done
source_file=${1:-}
if [ -n "$source_file" ]; then
  [ -f "$source_file" ] || die "no such file: $source_file"
  source_file=$(cd "$(dirname "$source_file")" && pwd)/$(basename "$source_file")
fi

run=$(mktemp -d /tmp/castrel-local-XXXXXX)
out=""
cleanup() {
  local status=$?
  set +e
  trap '' INT TERM  # a second Ctrl-C does not cut the stopping short
  info "stopping castrel, the peer stack and the S3 server"
  stack_stop "$run/s3"
  [ -n "$out" ] && [ -d "$out" ] && info "results: $out"
  if [ $status -ne 0 ] || $keep_logs; then
    printf '\nrun-local: logs kept in %s (castrel.log, devstack.log, s3/log)\n' "$run" >&2
  else
    rm -rf "$run"
  fi
  exit $status
}
trap cleanup EXIT
# Ctrl-C reaches the whole foreground process group. The worker, the stack
# and the S3 server run in sessions of their own (setsid), so it reaches
# this script alone, which stops them in order. With --console it is the
# normal way out (status 0); otherwise it interrupts the run (130).
interrupted() {
  printf '\n'
  step "Interrupted: stopping castrel, the peer stack and the S3 server"
  if $console; then exit 0; else exit 130; fi
}
trap interrupted INT TERM

if [ "${CASTREL_NO_BUILD:-0}" != 1 ]; then
  step "Installing packages and building castrel (the first run takes a while)"
  {
    bash scripts/install-deps.sh
    [ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    ninja -C "$build" castrel castrel-devstack
  } >"$run/build.log" 2>&1 || { tail -n 30 "$run/build.log" >&2; die "build failed"; }
fi
devstack_bin=$(find "$build" -type f -name castrel-devstack -perm -u+x | head -n 1)
[ -x "$build/castrel" ] && [ -n "$devstack_bin" ] || die "castrel or castrel-devstack missing in $build"
info "built $build/castrel and $devstack_bin"

step "Starting the S3 server (signature-checking, buckets \"records\" and \"castrel-speech\")"
stack_start_s3 "$run/s3" records castrel-speech
info "S3 endpoint $S3_ENDPOINT"

step "Starting the local peer stack (task service, video API and the other peers)"
# The worker's HTTP port and log file, known before it starts, so the console can show its readiness,
# metrics and the error records of a failed task.
http_port=$(stack_free_port)
stack_start_devstack "$run/devstack.log" "$devstack_bin" --worker "127.0.0.1:$http_port" --worker-log "$run/castrel.log" \
  --speech-s3 "$S3_ENDPOINT" --speech-bucket castrel-speech || die "the peer stack did not start"
info "castrel-devstack pid $stack_devstack_pid"
grpc=$stack_grpc control=$stack_control
info "peers on $grpc, control interface $control"
$console && info "console: $control/console/ (open it in a browser)"

# S3 and control-interface helpers, in the interpreter that runs the S3 server.
py() { "${S3SERVER_PYTHON:-python3}" - "$@"; }      # script on standard input
pyc() { "${S3SERVER_PYTHON:-python3}" -c "$@"; }     # script as the argument
s3() {
  S3_ENDPOINT=$S3_ENDPOINT S3_ACCESS_KEY=$S3_ACCESS_KEY S3_SECRET_KEY=$S3_SECRET_KEY py "$@" <<'PY'
import os, sys, botocore.session, botocore.config
c = botocore.session.get_session().create_client(
    "s3", endpoint_url="http://" + os.environ["S3_ENDPOINT"], region_name="dc1",
    aws_access_key_id=os.environ["S3_ACCESS_KEY"], aws_secret_access_key=os.environ["S3_SECRET_KEY"],
    config=botocore.config.Config(s3={"addressing_style": "path"}))
op, bucket = sys.argv[1], sys.argv[2]
if op == "put":
    with open(sys.argv[4], "rb") as f:
        c.put_object(Bucket=bucket, Key=sys.argv[3], Body=f)
elif op == "get":
    sys.stdout.buffer.write(c.get_object(Bucket=bucket, Key=sys.argv[3])["Body"].read())
elif op == "get-dir":
    prefix, dest, n, total = sys.argv[3].rstrip("/") + "/", sys.argv[4], 0, 0
    for page in c.get_paginator("list_objects_v2").paginate(Bucket=bucket, Prefix=prefix):
        for o in page.get("Contents", []):
            if o["Key"] in sys.argv[5:]:
                continue
            path = os.path.join(dest, o["Key"][len(prefix):])
            os.makedirs(os.path.dirname(path), exist_ok=True)
            body = c.get_object(Bucket=bucket, Key=o["Key"])["Body"]
            with open(path, "wb") as f:
                for chunk in iter(lambda: body.read(1 << 20), b""):
                    f.write(chunk)
            n, total = n + 1, total + o["Size"]
    print(f"{n} objects, {total} bytes")
PY
}
control() {  # control METHOD PATH [JSON]
  CONTROL=$control py "$@" <<'PY'
import json, os, sys, urllib.request
method, path = sys.argv[1], sys.argv[2]
data = sys.argv[3].encode() if len(sys.argv) > 3 else None
req = urllib.request.Request(os.environ["CONTROL"] + path, data=data, method=method,
                             headers={"Content-Type": "application/json"})
with urllib.request.urlopen(req, timeout=10) as r:
    print(r.read().decode())
PY
}

step "Preparing the source video"
if [ -z "$source_file" ] && $spoken; then
  source_file=$run/spoken-clip.mp4
  espeak-ng -m -v en-us -s 140 -w "$run/spoken.wav" \
    '<speak><break time="1s"/>hello world <break time="1500ms"/> the weather is nice today
     <break time="1500ms"/> please open the door <break time="1500ms"/> thank you very much <break time="1s"/></speak>'
  ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -i "$run/spoken.wav" -shortest \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac "$source_file"
  info "no file given: made a 720p test clip whose sound is spoken sentences (espeak-ng)"
elif [ -z "$source_file" ]; then
  source_file=$run/test-clip.mp4
  ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -f lavfi -i sine=frequency=440 -t 20 \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac "$source_file"
  info "no file given: made a 20 s 720p test clip with sound"
fi
info "source: $source_file ($(stat -c %s "$source_file") bytes)"
ext=${source_file##*.}
[ "$ext" != "$source_file" ] || ext=mp4
ext=${ext,,}  # the worker's audio test is case-sensitive: "TALK.MP3" is stored as video.mp3
audio=false
case $ext in mp3|wav|aac|flac|m4a|ogg|oga|aiff) audio=true ;; esac
record_id=$(py <<'PY'
import uuid; print(uuid.uuid4())
PY
)
record_file_id=$(py <<'PY'
import uuid; print(uuid.uuid4())
PY
)
key="uploads/$record_id/video.$ext"
s3 put records "$key" "$source_file"
info "stored as s3://records/$key"

step "Enqueueing a convert_task for record $record_id"
control POST /seed "$(cat <<JSON
{"records": [{"record_id": "$record_id", "s3_dir_path": "", "user_id": ""}],
 "record_files": [{"id": "$record_file_id", "record_id": "$record_id",
                   "file_data": {"s3_id": "main", "metadata": {"file_name": "$(basename "$source_file")"}}}]}
JSON
)" >/dev/null
task=$(control POST /tasks "$(cat <<JSON
{"task_type": "convert_task", "record_id": "$record_id",
 "metadata": {"record_id": "$record_id", "record_file_id": "$record_file_id",
              "source_record_id": "00000000-0000-0000-0000-000000000000", "source": "upload",
              "s3_data": {"id": "main", "path": "$key"}}}
JSON
)")
task_id=$(printf '%s' "$task" | pyc 'import json,sys; print(json.load(sys.stdin)["id"])')
info "task $task_id"

step "Starting the castrel worker"
# The sample configuration, pointed at the local stack through environment
# overrides of its keys.
delivery=$results speech_store="" settings=()
if $console || $spoken; then
  speech_store=castrel-speech
  settings+=(APPLICATION_SPEECH_TO_TEXT_ENABLED=true)
fi
if $console; then
  delivery=$control
  settings+=("APPLICATION_KELVO_ADDRESS=$(stack_address "$run/devstack.log" "kelvo address")")
fi
if $spoken; then
  # Through the stack's broker (the sample configuration's topics are the
  # stack's defaults).
  settings+=("INFRASTRUCTURE_KAFKA_MAIN_HOSTS=$(stack_address "$run/devstack.log" "kafka bootstrap")"
             APPLICATION_SPEECH_TO_TEXT_TYPE=kafka)
fi
stack_worker_settings "$http_port" "$run/work" "APPLICATION_SHOULD_ENCRYPT=$encrypt" \
  "APPLICATION_HLS_DELIVERY_DOMAIN=$delivery" "${settings[@]}"
stack_worker_config "$run/castrel.yaml" $speech_store
# Started inside the run folder: on its way out castrel clears ./records.
stack_start_worker "$run" "$run/castrel.log" "$run/castrel.yaml" "$build/castrel" "${wrapper[@]}"
castrel_pid=$stack_worker_pid
info "castrel pid $castrel_pid, log $run/castrel.log"

step "Converting (rendition progress as the video API sees it)"
# The file data's status keys and their profiles, in its order.
renditions=$(control GET /console/config | pyc 'import json, sys; print(json.dumps(json.load(sys.stdin)["renditions"]))')
started=$(date +%s)
seen=0 status=""
while :; do
  kill -0 "$castrel_pid" 2>/dev/null || die "castrel exited early: $(tail -n 5 "$run/castrel.log")"
  progress=$(control GET "/calls?method=UpdateRecordFileData&since=$seen" | RENDITIONS=$renditions pyc '
import json, os, sys
calls = json.load(sys.stdin)["calls"]
for c in calls:
    doc = json.loads(c["request"]["filedata"] or "{}") if isinstance(c["request"].get("filedata"), str) else {}
    r = [q["profile"] + " " + doc[q["key"]].get("status", "?") for q in json.loads(os.environ["RENDITIONS"])
         if isinstance(doc.get(q["key"]), dict)]
    if r: print("    " + c["at"] + "  " + ", ".join(r))
print("#seq", calls[-1]["seq"] if calls else 0)')
  printf '%s\n' "$progress" | grep -v '^#seq' || true
  last=$(printf '%s\n' "$progress" | sed -n 's/^#seq //p')
  [ "${last:-0}" -gt 0 ] && seen=$last
  status=$(control GET "/tasks/$task_id" | pyc 'import json,sys; t=json.load(sys.stdin); print(t["status"] + "\t" + t.get("error",""))')
  case "$status" in job_success*|job_error*) break ;; esac
  [ $(( $(date +%s) - started )) -lt "$timeout" ] || die "task not reported after $timeout s"
  sleep 1
done
info "task reported after $(( $(date +%s) - started )) s: ${status%%$'\t'*}"
if [ "${status%%$'\t'*}" != job_success ]; then
  die "the task failed: ${status#*$'\t'}"
fi

step "Downloading the published package"
out=$results/$record_id
mkdir -p "$out"
# The source itself sits beside the package; it is not part of it.
info "$(s3 get-dir records "uploads/$record_id" "$out" "$key")"
info "package: $out"
info "play it with: ffplay $out/master_playlist.m3u8"

step "Master playlist"
sed 's/^/    /' "$out/master_playlist.m3u8"

step "Previews and sprite sheets"
info "previews: $(s3 get-dir records "records/$record_id/previews/generated" "$out/previews")"
info "sprites:  $(s3 get-dir records "records/$record_id/sprites/$record_file_id" "$out/sprites")"
(cd "$out" && find previews sprites -type f -printf '%p\t%s bytes\n' | sort | sed 's/^/    /')
control GET /previews | RECORD=$record_id pyc '
import json, os, sys
items = json.load(sys.stdin)
items = items.get("items", items) if isinstance(items, dict) else items
for n, p in enumerate(i for i in items if i.get("record_id") == os.environ["RECORD"]):
    d = p["preview_data"] if isinstance(p["preview_data"], dict) else json.loads(p["preview_data"])
    print("    preview %d (%s, %s): aspect ratio %s" % (n + 1, p["source"], p["preview_id"], d["metadata"]["aspect_ratio"]))
    print("      blur hash: " + d["blur_hash"])'
info "thumbnail track (first cues of sprites/webvtt.vtt):"
head -n 8 "$out/sprites/webvtt.vtt" | sed 's/^/      /'
info "open them with: dwebp $out/previews/1/original.webp -o preview.png, or in a browser"

step "Record as the video API holds it"
control GET "/records/$record_id" | pyc '
import json, sys
r = json.load(sys.stdin)
for k in ("s3_dir_path", "size", "duration", "preview_id", "sprites_s3_dir"):
    print(f"    {k}: {r.get(k)}")'
control GET "/records/$record_id/file" | RENDITIONS=$renditions pyc '
import json, os, sys
f = json.load(sys.stdin)["file_data"]
f = json.loads(f) if isinstance(f, str) else f
print("    renditions: " + ", ".join(q["profile"] + " " + f[q["key"]].get("status", "?")
                                  for q in json.loads(os.environ["RENDITIONS"]) if q["key"] in f))
print("    metadata: " + json.dumps(f.get("metadata")))'

if $audio; then
  step "Video made from the audio"
  info "task source path now: $(control GET "/tasks/$task_id" | pyc 'import json,sys; print(json.load(sys.stdin).get("s3_source_path", "?"))')"
  if $encrypt; then
    info "video.mp4 is stored encrypted at rest, like any source; the package below plays"
  else
    ffprobe -v error -show_entries stream=codec_type,codec_name,width,height:format=duration,size -of default=nw=1 \
      "$out/video.mp4" | sed 's/^/    /'
    info "watch it with: ffplay $out/video.mp4"
  fi
fi

if $encrypt; then
  step "Encryption"
  control GET "/records/$record_id" | pyc '
import json, sys
r = json.load(sys.stdin)
open(sys.argv[1], "wb").write(bytes.fromhex(r["hls_enc_key"]))
print("    source keychain registered: key " + str(len(r.get("source_enc_key", "")) // 2) + " bytes, IV " +
      str(len(r.get("source_enc_iv", "")) // 2) + " bytes")' "$out/enc.key"
  info "$(grep -m1 '^#EXT-X-KEY' "$out/360p_record.m3u8")"
  # With --console the key URI is the console's address, read over HTTP.
  duration=$(ffprobe -v error -allowed_extensions ALL -protocol_whitelist file,crypto,data,http,tcp \
             -show_entries format=duration -of csv=p=0 \
             "$out/master_playlist.m3u8") || die "the encrypted package does not play with the video API's key"
  info "plays with the video API's HLS key (written to $out/enc.key): $duration s"
fi

if $spoken; then
  step "Speech to text: package, subtitles task, recognition, published track"
  started=$(date +%s)
  while :; do
    kill -0 "$castrel_pid" 2>/dev/null || die "castrel exited early: $(tail -n 5 "$run/castrel.log")"
    state=$(control GET "/records/$record_id/file" | pyc '
import json, sys
f = json.load(sys.stdin)["file_data"]
f = json.loads(f) if isinstance(f, str) else f
print(f.get("subtitles", ""))')
    [ -n "$state" ] && break
    failed=$(control GET /tasks | RECORD=$record_id pyc '
import json, os, sys
for t in json.load(sys.stdin):
    if t.get("record_id") == os.environ["RECORD"] and t["status"] == "job_error":
        print(t["task_type"] + ": " + t.get("error", ""))' | head -n 1)
    [ -z "$failed" ] || die "speech to text failed: $failed"
    [ $(( $(date +%s) - started )) -lt "$timeout" ] || die "no subtitles after $timeout s"
    sleep 1
  done
  info "subtitles published after $(( $(date +%s) - started )) s: s3://records/$state"
  control GET /tasks | RECORD=$record_id pyc '
import json, os, sys
for t in json.load(sys.stdin):
    if t.get("record_id") == os.environ["RECORD"] and t["task_type"] != "convert_task":
        print("    %s: %s" % (t["task_type"], t["status"]))'
  mkdir -p "$out/subtitles"
  s3 get records "$state" >"$out/subtitles/asr.wav.vtt"
  step "WEBVTT track ($out/subtitles/asr.wav.vtt)"
  sed 's/^/    /' "$out/subtitles/asr.wav.vtt"
fi

if $console; then
  step "The stack stays up: console at $control/console/ (Ctrl-C stops everything)"
  # The sleep runs in the background so that the trap runs as soon as the
  # signal comes, not after the sleep.
  while kill -0 "$castrel_pid" 2>/dev/null; do sleep 1 & wait $!; done
  die "castrel exited: $(tail -n 5 "$run/castrel.log")"
fi

step "Done: stopping castrel, the peer stack and the S3 server"
