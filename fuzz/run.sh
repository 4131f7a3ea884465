#!/usr/bin/env bash
# Builds the fuzz targets into build-fuzz/ and runs each under afl-fuzz for a
# given time, then prints what each run did.
#   fuzz/run.sh [-j N] [SECONDS] [TARGET...]   (default 600 s, every target)
#   fuzz/run.sh --table [TARGET...]            (the figures of the last runs)
#   --no-build runs the targets as they are built.
# At most N targets run at once (default 1), each at nice 19 so that builds
# and tests on the machine come first. Findings stay in
# build-fuzz/findings/<target>/ (crashes/, hangs/); a run starts afresh.
# Not part of CI: it installs Debian's afl++ when it is missing.
set -euo pipefail
script=$(readlink -f "$0")
cd "$(dirname "$script")/.."
root=$PWD
build=$root/build-fuzz
findings=$build/findings
all=(config_yaml metadata_json record_file_json ffprobe_json s3_list_xml traceparent
     kafka_result speakers_lines kelvo_answer sfp_answer)

jobs=1 seconds=600 table_only=0 build_first=1
while [ $# -gt 0 ]; do
  case $1 in
    -j) jobs=$2; shift 2 ;;
    --table) table_only=1; shift ;;
    --no-build) build_first=0; shift ;;
    -h|--help) sed -n 2,10p "$script"; exit 0 ;;
    *) break ;;
  esac
done
if [ $table_only = 0 ] && [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then seconds=$1; shift; fi
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")
for t in "${targets[@]}"; do
  [ -d "$root/fuzz/corpus/$t" ] || { echo "unknown target $t (one of: ${all[*]})" >&2; exit 2; }
done

stat_of() {  # stat_of <fuzzer_stats file> <key>
  sed -n "s/^$2 *: *//p" "$1" | head -n 1
}

table() {
  printf '%-18s %8s %12s %9s %7s %8s %6s\n' target seconds executions execs/s paths crashes hangs
  for t in "${targets[@]}"; do
    local f=$findings/$t/default/fuzzer_stats
    if [ ! -f "$f" ]; then
      printf '%-18s %8s\n' "$t" "not run"
      continue
    fi
    local secs execs
    secs=$(stat_of "$f" run_time)
    execs=$(stat_of "$f" execs_done)
    printf '%-18s %8s %12s %9s %7s %8s %6s\n' "$t" "$secs" "$execs" "$(( secs > 0 ? execs / secs : 0 ))" \
      "$(stat_of "$f" corpus_count)" "$(stat_of "$f" saved_crashes)" "$(stat_of "$f" saved_hangs)"
  done
}

if [ $table_only = 1 ]; then
  table
  exit 0
fi

if ! command -v afl-fuzz >/dev/null || [ ! -f /usr/lib/afl/afl-compiler-rt-64.o ]; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get install -y --no-install-recommends afl++
fi

if [ $build_first = 1 ]; then
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCASTREL_FUZZ=ON -DCASTREL_TESTS=OFF
  fi
  nice ninja -C "$build" "${targets[@]/#/fuzz_}"
fi

run_one() {
  local t=$1 out=$findings/$1
  rm -rf "$out"
  mkdir -p "$out/scratch"
  local dict=()
  [ -f "$root/fuzz/dict/$t.dict" ] && dict=(-x "$root/fuzz/dict/$t.dict")
  # The SFP target goes through a loopback HTTP exchange per input.
  local timeout=1000
  [ "$t" = sfp_answer ] && timeout=3000
  AFL_SKIP_CPUFREQ=1 AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1 \
    CASTREL_FUZZ_SCRATCH="$out/scratch" \
    nice -n 19 afl-fuzz -i "$root/fuzz/corpus/$t" -o "$out" -V "$seconds" -t "$timeout" "${dict[@]}" \
    -- "$build/fuzz/$t" >"$out.log" 2>&1 || echo "afl-fuzz for $t failed; see $out.log" >&2
  rm -rf "$out/scratch"
  echo "$t: done" >&2
}

running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  echo "$t: fuzzing for $seconds s" >&2
  run_one "$t" &
  running=$((running + 1))
done
wait
table
