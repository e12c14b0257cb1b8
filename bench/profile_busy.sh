#!/usr/bin/env bash
# Where quorvane.bulk spends its CPU on busy blocks: starts the busy chain
# (tests/devnet/busy.py, 60 blocks of 106 transactions, 19 swaps each), runs
# one bulk worker of bench/peers_bench.py under `perf record`, and prints the
# top of `perf report` by shared object and by symbol.
#
#   bash bench/profile_busy.sh [PYTHONPATH of the module under test]
#
# The module is the one on PYTHONPATH (default: the test build's staged package,
# RelWithDebInfo); for a Release one, `pip install .` first and pass "".
set -euo pipefail
cd "$(dirname "$0")/.."
export PYTHONPATH="${1-$PWD/build/test/python}"
out="${OUT:-build/profile-busy}"
mkdir -p "$out"

python3 -m tests.devnet.busy > "$out/devnet.out" 2> "$out/devnet.err" &
devnet=$!
trap 'kill "$devnet" 2>/dev/null; wait "$devnet" 2>/dev/null || true' EXIT
for _ in $(seq 600); do grep -q '^BUSY=' "$out/devnet.out" 2>/dev/null && break; sleep 0.1; done
url=$(sed -n 's/^DEVNET_URL=//p' "$out/devnet.out")
read -r first last < <(sed -n 's/^BUSY=//p' "$out/devnet.out" | python3 -c 'import json,sys; b=json.load(sys.stdin); print(b["from_block"], b["to_block"])')

# The range read ten times in one process, so that start-up weighs little.
OPENBLAS_NUM_THREADS=1 perf record -F 2000 -g -o "$out/perf.data" -- \
  python3 bench/peers_bench.py --worker bulk --url "$url" --from-block "$first" --to-block "$last" \
  --options '{"repeat": 10}' --rows-out "$out/rows.json" | tee "$out/result.txt"
perf report -i "$out/perf.data" --no-children --sort dso --stdio -g none 2>/dev/null | grep -v '^#' | grep -v '^$' | head -15
perf report -i "$out/perf.data" --no-children --sort symbol --stdio -g none 2>/dev/null | grep -v '^#' | grep -v '^$' \
  | head -40 | cut -c1-160
