#!/usr/bin/env bash
# The local signature-checking S3 stack for tests and local runs.
#
#   s3server.sh start <port|0> <state-dir> [bucket...]   prints host:port when ready
#   s3server.sh bucket <state-dir> <bucket>...           creates buckets (signed requests)
#   s3server.sh stop <state-dir>                         stops it; safe to repeat
#   s3server.sh outage <state-dir> begin|end             a simulated outage: connections are
#                                                        closed unanswered, the objects are kept
#
# Environment: S3SERVER_ACCESS_KEY / S3SERVER_SECRET_KEY (credentials the
# server accepts), S3SERVER_TLS=1 (serve HTTPS with a self-signed
# certificate), S3SERVER_REQUIRE_CHECKSUM=1 (refuse request bodies that
# carry no checksum), S3SERVER_LOG_REQUESTS=1 (one line per request in
# <state-dir>/log), S3SERVER_OWNER_PID (the server exits when that process is
# gone), S3SERVER_PYTHON (interpreter with botocore and moto).
# <state-dir>/env holds S3_ENDPOINT, S3_ACCESS_KEY, S3_SECRET_KEY, S3_USE_SSL.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
py=${S3SERVER_PYTHON:-python3}
access_key=${S3SERVER_ACCESS_KEY:-castrel-test-access}
secret_key=${S3SERVER_SECRET_KEY:-castrel-test-secret}

usage() { sed -n '2,16p' "$0" >&2; exit 2; }

stop() {
  local dir=$1 pid
  [ -f "$dir/pid" ] || return 0
  pid=$(cat "$dir/pid")
  if [[ "$pid" =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$pid" 2>/dev/null || true
  fi
  rm -f "$dir/pid" "$dir/endpoint"
}

start() {
  local port=$1 dir=$2; shift 2
  [[ "$port" =~ ^[0-9]+$ ]] || { echo "s3server: bad port $port" >&2; exit 2; }
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  stop "$dir"
  local args=(--listen "127.0.0.1:$port" --state-dir "$dir" --access-key "$access_key" --secret-key "$secret_key")
  [ "${S3SERVER_TLS:-0}" = 1 ] && args+=(--tls)
  [ "${S3SERVER_REQUIRE_CHECKSUM:-0}" = 1 ] && args+=(--require-checksum)
  [ "${S3SERVER_LOG_REQUESTS:-0}" = 1 ] && args+=(--verbose)
  [ -n "${S3SERVER_OWNER_PID:-}" ] && args+=(--owner-pid "$S3SERVER_OWNER_PID")
  for b in "$@"; do args+=(--bucket "$b"); done
  # Its own session and process group, so stop ends everything it started.
  setsid "$py" "$here/s3front.py" "${args[@]}" </dev/null >"$dir/log" 2>&1 &
  local pid=$!
  echo "$pid" >"$dir/pid"
  for _ in $(seq 600); do
    if [ -f "$dir/endpoint" ]; then
      local endpoint scheme
      read -r endpoint scheme <"$dir/endpoint"
      {
        echo "S3_ENDPOINT=$endpoint"
        echo "S3_ACCESS_KEY=$access_key"
        echo "S3_SECRET_KEY=$secret_key"
        echo "S3_USE_SSL=$([ "$scheme" = https ] && echo true || echo false)"
      } >"$dir/env"
      echo "$endpoint"
      return 0
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "s3server: failed to start:" >&2
      tail -n 20 "$dir/log" >&2
      rm -f "$dir/pid"
      exit 1
    fi
    sleep 0.1
  done
  echo "s3server: not ready after 60 s" >&2
  stop "$dir"
  exit 1
}

bucket() {
  local dir=$1; shift
  # shellcheck disable=SC1091
  source "$dir/env"
  S3_ENDPOINT=$S3_ENDPOINT S3_ACCESS_KEY=$S3_ACCESS_KEY S3_SECRET_KEY=$S3_SECRET_KEY S3_USE_SSL=$S3_USE_SSL \
    "$py" - "$@" <<'PY'
import os, sys
import boto3
from botocore.config import Config
scheme = "https" if os.environ["S3_USE_SSL"] == "true" else "http"
s3 = boto3.client("s3", endpoint_url=f"{scheme}://{os.environ['S3_ENDPOINT']}", region_name="dc1",
                  aws_access_key_id=os.environ["S3_ACCESS_KEY"], aws_secret_access_key=os.environ["S3_SECRET_KEY"],
                  config=Config(s3={"addressing_style": "path"}), verify=False)
for name in sys.argv[1:]:
    s3.create_bucket(Bucket=name)
PY
}

outage() {
  local dir=$1 pid
  pid=$(cat "$dir/pid")
  case $2 in
    begin) kill -USR1 "$pid" ;;
    end) kill -USR2 "$pid" ;;
    *) usage ;;
  esac
}

case "${1:-}" in
  start) [ $# -ge 3 ] || usage; shift; start "$@" ;;
  stop) [ $# -eq 2 ] || usage; stop "$2" ;;
  bucket) [ $# -ge 3 ] || usage; shift; bucket "$@" ;;
  outage) [ $# -eq 3 ] || usage; outage "$2" "$3" ;;
  *) usage ;;
esac
