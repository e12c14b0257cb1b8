#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan+UBSan) in build/fuzz and runs
# each in turn on its seeds from fuzz/corpus/<target>/.
#
#   fuzz/run.sh --smoke                 each target for a few seconds (the test command's run)
#   fuzz/run.sh --time 600 [target...]  each for 600 s
#   fuzz/run.sh --runs 10000000 [target...]
#
# Targets are named without the fuzz_ prefix (gzip, log_answer_diff, ...); none
# named means all. New inputs a run finds go to build/fuzz/work/<target>/ (the
# smoke run's to build/fuzz/smoke/), never into the seeds; a crash or a broken
# property is saved under build/fuzz/artifacts/ and fails the run. A line per
# target gives its executions and time.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

mode=time limit=60 smoke=0 targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1 mode=time limit="${FUZZ_SMOKE_SECONDS:-3}" ;;
    --time) mode=time limit="$2"; shift ;;
    --runs) mode=runs limit="$2"; shift ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    -*) echo "fuzz/run.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1") ;;
  esac
  shift
done

export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1
build=build/fuzz
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="${FUZZ_CXX:-clang++}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
nice -n 10 cmake --build "$build" -j "${JOBS:-2}" >/dev/null

if [ ${#targets[@]} -eq 0 ]; then
  for seeds in fuzz/corpus/*/; do targets+=("$(basename "$seeds")"); done
fi

mkdir -p "$build/artifacts"
failed=0
for target in "${targets[@]}"; do
  binary="$build/fuzz_$target"
  [ -x "$binary" ] || { echo "fuzz/run.sh: no target $target" >&2; exit 2; }
  work="$build/work/$target"
  [ "$smoke" = 1 ] && work="$build/smoke/$target"
  mkdir -p "$work"
  args=(-print_final_stats=1 -timeout=10 -rss_limit_mb=2048 "-artifact_prefix=$build/artifacts/$target-")
  # Inputs about as long as real ones, longer for answers: the longer they may
  # grow, the slower each run.
  case "$target" in
    log_*|swap_answer_*|json_rpc_message|batch_codec|block|pool_key_log|block_parts) args+=("-dict=fuzz/dict/json_rpc.dict" -max_len=4096) ;;
    range_limit) args+=("-dict=fuzz/dict/range_limit.dict" -max_len=1024) ;;
    endpoint_url) args+=(-max_len=1024) ;;
    retry_after) args+=(-max_len=128) ;;
    *) args+=(-max_len=4096) ;;
  esac
  if [ "$mode" = runs ]; then args+=("-runs=$limit"); else args+=("-max_total_time=$limit"); fi
  # The smoke run is the same every time: a fixed seed, nothing kept from before,
  # and it leaves the inputs longer runs found alone. (libFuzzer adds what it
  # finds to the first directory: never the seeds.)
  if [ "$smoke" = 1 ]; then
    args+=(-seed=1)
    rm -rf "$work" && mkdir -p "$work"
  fi
  dirs=("$work" "fuzz/corpus/$target")
  log="$build/$target.log"
  [ "$smoke" = 1 ] && log="$build/smoke/$target.log"
  start=$(date +%s)
  if nice -n 15 "$binary" "${args[@]}" "${dirs[@]}" >"$log" 2>&1; then status=ok; else status=FAILED; failed=1; fi
  seconds=$(( $(date +%s) - start ))
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  printf '%-20s %-6s %12s execs %6s s %8s execs/s\n' "$target" "$status" "${execs:-?}" "$seconds" "${rate:-?}"
  if [ "$status" = FAILED ]; then
    grep -E "ERROR|property violated|SUMMARY|Test unit written" "$log" | head -20 >&2 || true
  fi
done
exit "$failed"
