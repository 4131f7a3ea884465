# shellcheck shell=bash
# Starting castrel against the local stack: the signature-checking S3 server,
# the peer stack (castrel-devstack) and the worker. Sourced by
# scripts/run-local.sh, tests/console/console_test.sh and
# tests/container/image_test.sh; each keeps its own clean-up, which calls
# stack_stop in the order worker, peer stack, S3 server.
#
# The worker runs on the sample configuration (configs/castrel.yaml) as it
# is; what differs locally (addresses, credentials, the working directory,
# switches) reaches it as environment overrides of the sample's keys (a
# key's full path in upper case with "." as "_", see docs/configuration.md),
# collected in the array stack_worker_env.
#
# Globals it sets: S3_ENDPOINT, S3_ACCESS_KEY, S3_SECRET_KEY (from the S3
# server), stack_devstack_pid, stack_grpc, stack_control (the stack's
# addresses), stack_worker_pid, stack_worker_env.

stack_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
stack_devstack_pid="" stack_worker_pid=""
stack_worker_env=()

# A free TCP port, for a program that must be told its port first. Taken
# below the kernel's ephemeral range: a port bind(0) hands out can be handed
# out again to any other program's socket before ours binds it (a worker
# that met one ended "address already in use" and a test waited for it).
stack_free_port() {
  "${S3SERVER_PYTHON:-python3}" -c '
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
for _ in range(200):
    port = random.randrange(10000, max(low, 10001))
    s = socket.socket()
    try:
        s.bind(("", port))
    except OSError:
        continue
    finally:
        s.close()
    print(port)
    break
else:
    raise SystemExit("no free port below the ephemeral range")
'
}

# stack_start_s3 STATE_DIR BUCKET...: the S3 server in a session of its own
# (a terminal's Ctrl-C reaches only the script), gone with the script.
stack_start_s3() {
  local dir=$1; shift
  S3SERVER_OWNER_PID=$$ setsid --wait bash "$stack_root/tools/s3server/s3server.sh" start 0 "$dir" "$@" >/dev/null
  # shellcheck disable=SC1091
  source "$dir/env"
}

# stack_start_devstack LOG DEVSTACK_BIN [ARG...]: the peer stack on free
# loopback ports, over the S3 server, in a session of its own; returns once
# it prints its addresses (stack_grpc, stack_control).
stack_start_devstack() {
  local log=$1 bin=$2; shift 2
  S3_ACCESS_KEY=$S3_ACCESS_KEY S3_SECRET_KEY=$S3_SECRET_KEY setsid "$bin" --listen 127.0.0.1:0 \
    --control 127.0.0.1:0 --s3 "$S3_ENDPOINT" "$@" >"$log" 2>&1 &
  stack_devstack_pid=$!
  for _ in $(seq 100); do
    grep -q '^control listening on' "$log" 2>/dev/null && break
    kill -0 "$stack_devstack_pid" 2>/dev/null || break
    sleep 0.1
  done
  stack_grpc=$(sed -n 's/^grpc listening on //p' "$log")
  stack_control=$(sed -n 's/^control listening on //p' "$log")
  if [ -z "$stack_grpc" ] || [ -z "$stack_control" ]; then
    echo "castrel-devstack did not start: $(cat "$log")" >&2
    return 1
  fi
}

# stack_address LOG WHAT: an address the stack printed as "<WHAT> <address>"
# ("kelvo address", "kafka bootstrap").
stack_address() { sed -n "s/^$2 //p" "$1"; }

# stack_worker_settings HTTP_PORT WORKING_DIRECTORY [NAME=VALUE...]: the
# worker's overrides: the S3 server as store "main", every peer on the
# stack, its HTTP port and working directory, a 1 s scan; then the extra
# ones given.
stack_worker_settings() {
  local port=$1 work=$2 peer; shift 2
  stack_worker_env=(
    "INFRASTRUCTURE_S3_MAIN_HOST=$S3_ENDPOINT"
    "INFRASTRUCTURE_S3_MAIN_ACCESSKEY=$S3_ACCESS_KEY"
    "INFRASTRUCTURE_S3_MAIN_SECRETKEY=$S3_SECRET_KEY"
    "LISTEN_HTTP_PORT=$port"
    "APPLICATION_WORKING_DIRECTORY=$work"
    "APPLICATION_SCANNING_FOR_NEW_TASKS_TIME=1s"
  )
  for peer in CLIENT_API CONFERENCE TASK_SERVICE API_VIDEO_SERVICE KMS_SERVICE DPL_ADAPTER_SERVICE CFGS_TOOL; do
    stack_worker_env+=("SERVICES_GRPC_${peer}_HOSTS=$stack_grpc")
  done
  stack_worker_env+=("$@")
}

# stack_worker_config OUT [BUCKET]: the worker's configuration file: the
# sample, with a store "speech-to-text" on the S3 server (bucket BUCKET)
# added when BUCKET is given. Overrides only replace keys the file has, and
# the sample names no such store, so this one entry is written into the
# file; everything else comes through stack_worker_env. Read-only, as where
# the worker is installed.
stack_worker_config() {
  local out=$1 bucket=${2:-}
  if [ -z "$bucket" ]; then
    cp "$stack_root/configs/castrel.yaml" "$out"
  else
    awk -v host="$S3_ENDPOINT" -v access="$S3_ACCESS_KEY" -v secret="$S3_SECRET_KEY" -v bucket="$bucket" '
      { print }
      /^  s3:$/ {
        print "    speech-to-text:"
        print "      host: " host
        print "      accessKey: " access
        print "      secretKey: " secret
        print "      bucketName: " bucket
        print "      useSSL: false"
      }' "$stack_root/configs/castrel.yaml" >"$out"
  fi
  chmod a-w "$out"
}

# stack_start_worker DIR LOG CONFIG CASTREL_BIN [WRAPPER...]: the worker with
# stack_worker_env, started inside DIR (on its way out it clears ./records
# there) in a session of its own, under the wrapper command when one is given.
stack_start_worker() {
  local dir=$1 log=$2 config=$3 bin=$4; shift 4
  (cd "$dir" && exec env "${stack_worker_env[@]}" setsid "$@" "$bin" -config "$config") >"$log" 2>&1 &
  stack_worker_pid=$!
}

# stack_stop S3_STATE_DIR: stops what was started, in order: the worker
# first (it may still be reporting to the stack and writing to the store),
# then the stack, then the S3 server. Safe to repeat.
stack_stop() {
  if [ -n "$stack_worker_pid" ]; then
    kill -TERM "$stack_worker_pid" 2>/dev/null && wait "$stack_worker_pid" 2>/dev/null
    stack_worker_pid=""
  fi
  if [ -n "$stack_devstack_pid" ]; then
    kill -TERM "$stack_devstack_pid" 2>/dev/null && wait "$stack_devstack_pid" 2>/dev/null
    stack_devstack_pid=""
  fi
  if [ -f "$1/pid" ]; then
    bash "$stack_root/tools/s3server/s3server.sh" stop "$1" >/dev/null 2>&1
  fi
  return 0
}
