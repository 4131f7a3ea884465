#!/usr/bin/env bash
# Operations surface benchmarks (figures, not pass/fail):
#  1. an idle worker (empty queue, 5 s scanning pause): CPU share of one core
#     and resident memory over 30 s;
#  2. wrk on loopback against /ping and /metrics, beside nginx answering a
#     static 204 on the same machine in the same run;
#  3. the task loop's polling rate (0 ms pause) idle and under /ping load.
# Usage: bench/ops/run.sh [build-dir]   (needs ops_server built; wrk, nginx)
set -euo pipefail
build=${1:-build}
bin="$build/bench/ops/ops_server"
[ -x "$bin" ] || { echo "build $bin first: cmake -B $build -DCASTREL_BENCH=ON && ninja -C $build ops_server" >&2; exit 1; }
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
await() { for _ in $(seq 100); do curl -fs -o /dev/null "$1" && return 0; sleep 0.05; done; echo "no answer from $1" >&2; exit 1; }
ticks() { awk '{print $14+$15}' "/proc/$1/stat"; }
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
hz=$(getconf CLK_TCK)

# 1. Idle worker.
port=$(free_port)
"$bin" "$port" 5000 >"$work/idle.out" 2>"$work/idle.err" & pid=$!; pids+=("$pid")
await "http://127.0.0.1:$port/ping"
sleep 2
t0=$(ticks "$pid"); s0=$(date +%s.%N)
sleep "${IDLE_SECONDS:-30}"
t1=$(ticks "$pid"); s1=$(date +%s.%N)
echo "idle worker: cpu $(python3 -c "print(f'{($t1-$t0)/$hz/($s1-$s0)*100:.3f}')")% of one core, rss $(( $(rss_kib "$pid") / 1024 )) MiB, loop fetches $(curl -s "http://127.0.0.1:$port/bench/fetches") in ~$(python3 -c "print(round($s1-$s0+2))") s"

# 2. HTTP throughput beside nginx.
nport=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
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
nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' & pids+=("$!")
await "http://127.0.0.1:$nport/ping"

run_wrk() {  # name url -> "name rps p99"
  local out
  out=$(wrk -t2 -c"${WRK_CONNECTIONS:-16}" -d"${WRK_SECONDS:-10}s" --latency "$2")
  printf '%-22s %12s req/s   p99 %s\n' "$1" "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" \
    "$(awk '$1=="99%" {print $2}' <<<"$out")"
}
echo "wrk -t2 -c${WRK_CONNECTIONS:-16} -d${WRK_SECONDS:-10}s on loopback:"
run_wrk "nginx static 204" "http://127.0.0.1:$nport/ping"
run_wrk "castrel /ping" "http://127.0.0.1:$port/ping"
run_wrk "castrel /metrics" "http://127.0.0.1:$port/metrics"

# 3. Does HTTP load delay the loop? Polls per second with no pause.
lport=$(free_port)
"$bin" "$lport" 0 >"$work/loop.out" 2>"$work/loop.err" & pids+=("$!")
await "http://127.0.0.1:$lport/ping"
rate() {  # seconds -> polls per second over that time
  local a b; a=$(curl -s "http://127.0.0.1:$lport/bench/fetches"); sleep "$1"; b=$(curl -s "http://127.0.0.1:$lport/bench/fetches")
  python3 -c "print(f'{($b-$a)/$1:.1f}')"
}
echo "task loop polls/s (ideal 10): idle $(rate 5)"
wrk -t2 -c"${WRK_CONNECTIONS:-16}" -d7s "http://127.0.0.1:$lport/ping" >/dev/null & wrk_pid=$!; pids+=("$wrk_pid")
sleep 1
echo "task loop polls/s (ideal 10): under /ping load $(rate 5)"
wait "$wrk_pid" || true
