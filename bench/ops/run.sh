#!/usr/bin/env bash
# Operations surface benchmarks (figures, not pass/fail):
#  1. an idle worker, the real binary on the local stack (S3 server and
#     peers, empty queue, the sample's 5 s scanning pause): CPU share of one
#     core and resident memory over 30 s;
#  2. wrk on loopback against the real binary's /ping beside nginx answering
#     a static 204, in alternating rounds (medians and their ratio), and
#     against /metrics; both servers pinned to the same cores (SERVER_CPUS,
#     default 0,1), nginx with as many workers as castrel has HTTP loops, and
#     wrk pinned to others (CLIENT_CPUS, default 2,3);
#  3. the task loop's polling rate (0 ms pause) idle and under /ping load;
#  4. peak resident memory of a worker that four clients send 14 MB of
#     request headers each (56 MB), also for an older ops_server binary
#     given as the second argument, to compare.
# Usage: bench/ops/run.sh [build-dir] [older-ops_server]   (wrk, nginx)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
bin="$build/bench/ops/ops_server"
for b in "$bin" "$build/castrel" "$build/tools/devstack/castrel-devstack"; do
  [ -x "$b" ] || { echo "build $b first: cmake -B $build -DCASTREL_BENCH=ON && ninja -C $build ops_server castrel castrel-devstack" >&2; exit 1; }
done
server_cpus=${SERVER_CPUS:-0,1}
client_cpus=${CLIENT_CPUS:-2,3}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  bash "$src/tools/s3server/s3server.sh" stop "$work/s3" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
await() { for _ in $(seq 200); do curl -fs -o /dev/null "$1" && return 0; sleep 0.05; done; echo "no answer from $1" >&2; exit 1; }
ticks() { awk '{print $14+$15}' "/proc/$1/stat"; }
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
hz=$(getconf CLK_TCK)

# The local stack on the client cores: the S3 server and the peers.
s3=$(taskset -c "$client_cpus" bash "$src/tools/s3server/s3server.sh" start 0 "$work/s3" castrel-records)
. "$work/s3/env"
taskset -c "$client_cpus" "$build/tools/devstack/castrel-devstack" --listen 127.0.0.1:0 --control 127.0.0.1:0 \
  >"$work/devstack.out" 2>"$work/devstack.err" & pids+=("$!")
for _ in $(seq 200); do grep -q "grpc listening on" "$work/devstack.out" && break; sleep 0.05; done
grpc=$(awk '/grpc listening on/ {print $4}' "$work/devstack.out")
[ -n "$grpc" ] || { echo "devstack did not start: $(cat "$work/devstack.err")" >&2; exit 1; }

# The real worker with the sample configuration pointed at the stack.
port=$(free_port)
mkdir -p "$work/worker"
worker_env=(INFRASTRUCTURE_S3_MAIN_HOST="$s3" INFRASTRUCTURE_S3_MAIN_ACCESSKEY="$S3_ACCESS_KEY"
  INFRASTRUCTURE_S3_MAIN_SECRETKEY="$S3_SECRET_KEY" INFRASTRUCTURE_S3_MAIN_BUCKETNAME=castrel-records
  LISTEN_HTTP_PORT="$port" APPLICATION_WORKING_DIRECTORY="$work/worker")
for peer in CLIENT_API CONFERENCE TASK_SERVICE API_VIDEO_SERVICE KMS_SERVICE DPL_ADAPTER_SERVICE CFGS_TOOL; do
  worker_env+=("SERVICES_GRPC_${peer}_HOSTS=$grpc")
done
(cd "$work/worker" && exec env "${worker_env[@]}" taskset -c "$server_cpus" "$build/castrel" \
  -config "$src/configs/castrel.yaml") >"$work/worker.out" 2>"$work/worker.err" &
pid=$!; pids+=("$pid")
await "http://127.0.0.1:$port/ping"

# 1. Idle worker.
sleep 2
t0=$(ticks "$pid"); s0=$(date +%s.%N)
sleep "${IDLE_SECONDS:-30}"
t1=$(ticks "$pid"); s1=$(date +%s.%N)
echo "idle worker (real binary on cpus $server_cpus): cpu $(python3 -c "print(f'{($t1-$t0)/$hz/($s1-$s0)*100:.3f}')")% of one core, rss $(( $(rss_kib "$pid") / 1024 )) MiB over $(python3 -c "print(round($s1-$s0))") s"

# 2. HTTP throughput beside nginx: as many nginx workers as the worker has
# HTTP loops (one per online core, at most four; its log says so).
loops=$(getconf _NPROCESSORS_ONLN); [ "$loops" -gt 4 ] && loops=4
nport=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $loops;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$nport; location = /ping { return 204; } }
}
CONF
taskset -c "$server_cpus" nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' & pids+=("$!")
await "http://127.0.0.1:$nport/ping"

rps() {  # url -> requests per second
  taskset -c "$client_cpus" wrk -t2 -c"${WRK_CONNECTIONS:-16}" -d"${WRK_SECONDS:-5}s" "$1" | awk '/Requests\/sec/ {print $2}'
}
median() { tr ' ' '\n' | sort -g | awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }
rounds=${ROUNDS:-5}
echo "wrk -t2 -c${WRK_CONNECTIONS:-16} -d${WRK_SECONDS:-5}s on loopback (cpus $client_cpus), servers on cpus $server_cpus, nginx $loops workers, $rounds alternating rounds:"
ng=() ca=()
for r in $(seq "$rounds"); do
  ng+=("$(rps "http://127.0.0.1:$nport/ping")")
  ca+=("$(rps "http://127.0.0.1:$port/ping")")
  printf '  round %d: nginx static 204 %10s req/s   castrel /ping %10s req/s\n' "$r" "${ng[-1]}" "${ca[-1]}"
done
ngm=$(echo "${ng[*]}" | median); cam=$(echo "${ca[*]}" | median)
printf 'median: nginx %s req/s, castrel /ping %s req/s, ratio %s\n' "$ngm" "$cam" \
  "$(python3 -c "print(f'{$cam/$ngm:.2f}x')")"
echo "castrel /metrics: $(rps "http://127.0.0.1:$port/metrics") req/s"

# 3. Does HTTP load delay the loop? Polls per second with no pause.
lport=$(free_port)
taskset -c "$server_cpus" "$bin" "$lport" 0 >"$work/loop.out" 2>"$work/loop.err" & pids+=("$!")
await "http://127.0.0.1:$lport/ping"
rate() {  # seconds -> polls per second over that time
  local a b; a=$(curl -s "http://127.0.0.1:$lport/bench/fetches"); sleep "$1"; b=$(curl -s "http://127.0.0.1:$lport/bench/fetches")
  python3 -c "print(f'{($b-$a)/$1:.1f}')"
}
echo "task loop polls/s (ideal 10): idle $(rate 5)"
taskset -c "$client_cpus" wrk -t2 -c"${WRK_CONNECTIONS:-16}" -d7s "http://127.0.0.1:$lport/ping" >/dev/null & wrk_pid=$!; pids+=("$wrk_pid")
sleep 1
echo "task loop polls/s (ideal 10): under /ping load $(rate 5)"
wait "$wrk_pid" || true

# 4. Header flood: peak resident memory before and during.
flood() {  # port -> what the four clients were answered
  python3 - "$1" <<'PY'
import socket, sys, threading
port = int(sys.argv[1])
line = b"X-Flood: " + b"f" * 1024 + b"\r\n"
answers = []
def client():
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    try:
        s.sendall(b"GET /ping HTTP/1.1\r\nHost: x\r\n")
        for _ in range((14 << 20) // len(line)):
            s.sendall(line)
        s.sendall(b"\r\n")
        answers.append(s.recv(64).split(b"\r\n")[0].decode() or "closed")
    except OSError as e:
        answers.append("closed (%s)" % e.__class__.__name__)
    finally:
        s.close()
threads = [threading.Thread(target=client) for _ in range(4)]
for t in threads: t.start()
for t in threads: t.join()
print(", ".join(sorted(answers)))
PY
}
hwm_kib() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }
flood_report() {  # name binary
  local fport fpid before answers
  fport=$(free_port)
  "$2" "$fport" 5000 >"$work/flood.out" 2>"$work/flood.err" & fpid=$!; pids+=("$fpid")
  await "http://127.0.0.1:$fport/ping"
  before=$(hwm_kib "$fpid")
  answers=$(flood "$fport")
  curl -fs -o /dev/null "http://127.0.0.1:$fport/ping" && alive=answers || alive="does not answer"
  printf '%-8s header flood 4 x 14 MB: peak rss %d MiB before, %d MiB after; clients got: %s; /ping then %s\n' \
    "$1" $(( before / 1024 )) $(( $(hwm_kib "$fpid") / 1024 )) "$answers" "$alive"
  kill "$fpid"; wait "$fpid" 2>/dev/null || true
}
[ -n "${2:-}" ] && flood_report "older" "$2"
flood_report "this" "$bin"
