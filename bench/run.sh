#!/usr/bin/env bash
# Installs what the benchmarks need, builds the module and the C++ benchmarks
# (Release), runs every benchmark once and prints a summary table.
# Results (JSON and full logs) go to build/bench-results/<date-time>/.
#
#   bash bench/run.sh            # everything (~8 minutes on 2 cores)
#   QUICK=1 bash bench/run.sh    # skip the slow default-chunking stream run
set -euo pipefail
source "$(dirname "$0")/../scripts/prepare.sh"

stamp=".setup-stamp-bench"
if [ ! -f "$stamp" ] || [ requirements-bench.txt -nt "$stamp" ]; then
  PIP_ROOT_USER_ACTION=ignore "$PYTHON" -m pip install -q -r requirements-bench.txt
  touch "$stamp"
fi

# The ethers v6 extractor the bulk benchmark runs beside quorvane.
if [ ! -d bench/node_modules ] || [ bench/package.json -nt bench/node_modules ]; then
  (cd bench && npm install --no-audit --no-fund --silent)
  touch bench/node_modules
fi

echo "== Python module"
install_module

echo "== C++ benchmarks (Release)"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BENCH=ON -DQUORVANE_PYTHON=OFF >/dev/null
cmake --build build/bench -j "$JOBS" --target quorvane_bench

out="build/bench-results/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$out"
echo "== results in $out"

echo "== decode and Arrow benchmarks"
# Five repetitions, medians only: the machine is shared, single runs wander.
build/bench/quorvane_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$out/cpp.json" --benchmark_out_format=json 2>&1 | tee "$out/cpp.log"

echo "== JSON-RPC benchmark"
timeout 900 "$PYTHON" bench/rpc_bench.py --json "$out/rpc.json" 2>&1 | tee "$out/rpc.log"

echo "== stream benchmark"
stream_args=(--json "$out/stream.json")
[ "${QUICK:-0}" = "1" ] || stream_args+=(--with-defaults)
timeout 1200 "$PYTHON" bench/stream_bench.py "${stream_args[@]}" 2>&1 | tee "$out/stream.log"

echo "== stream memory benchmark (peak RSS as the range grows)"
timeout 1200 "$PYTHON" bench/stream_memory_bench.py --json "$out/stream_memory.json" 2>&1 | tee "$out/stream_memory.log"

echo "== export benchmark (one process and a local Dask cluster)"
timeout 1200 "$PYTHON" bench/export_bench.py --json "$out/export.json" 2>&1 | tee "$out/export.log"

echo "== bulk benchmark"
timeout 1500 "$PYTHON" bench/bulk_bench.py --json "$out/bulk.json" 2>&1 | tee "$out/bulk.log"

echo "== following the head (delay to Python, calls per new block)"
timeout 900 "$PYTHON" bench/follow_bench.py --json "$out/follow.json" 2>&1 | tee "$out/follow.log"
echo "== peers benchmark (cryo and ethers beside quorvane.bulk; load and busy chains)"
timeout 2400 "$PYTHON" bench/peers_bench.py --json "$out/peers.json" 2>&1 | tee "$out/peers.log"

echo
"$PYTHON" bench/summary.py "$out" | tee "$out/summary.txt"
