#!/usr/bin/env bash
# Runs the C++ tests (unit and against the local test chain) under
# ThreadSanitizer. Not part of scripts/test.sh: the instrumented build and run
# take too long for every CI run.
#
#   bash scripts/tsan.sh [ctest args]            the C++ tests (build/tsan)
#   bash scripts/tsan.sh --python [pytest args]  the Python tests that stream through the
#                                                asyncio bridge, on an instrumented extension
#                                                (build/tsan-py); pytest args replace the
#                                                default selection of test files
set -euo pipefail
source "$(dirname "$0")/../scripts/prepare.sh"

options="second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp"

if [ "${1:-}" != "--python" ]; then
  echo "== Build (C++ tests under ThreadSanitizer)"
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUORVANE_TESTS=ON -DQUORVANE_PYTHON=OFF -DQUORVANE_TSAN=ON >/dev/null
  cmake --build build/tsan -j "$JOBS"

  echo "== C++ tests under ThreadSanitizer"
  # Any report fails the test that caused it.
  TSAN_OPTIONS="halt_on_error=1 exitcode=66 $options${TSAN_OPTIONS:+ $TSAN_OPTIONS}" \
    ctest --test-dir build/tsan --output-on-failure -j "$JOBS" "$@"
  exit 0
fi
shift

# The interpreter itself, not a launcher script in front of it: the sanitizer
# runtime is preloaded into the process that loads the extension.
python_bin="$("$PYTHON" -c 'import sys; print(sys.executable)')"

echo "== Build (the extension under ThreadSanitizer, staged in build/tsan-py/python)"
cmake -S . -B build/tsan-py -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVANE_PYTHON=ON -DQUORVANE_TEST_HOOKS=ON -DQUORVANE_STAGE_PACKAGE=ON -DQUORVANE_TSAN=ON \
  -DPython_EXECUTABLE="$python_bin" >/dev/null
cmake --build build/tsan-py -j "$JOBS"

# The tests that drive the runtime threads against the asyncio bridge: streams,
# the bulk path, the Client's queries, cancellation and close, and a stream
# through endpoints whose faults keep changing.
tests=(tests/python/test_streams.py tests/python/test_bulk.py tests/python/test_client.py
       tests/python/test_cancellation.py tests/python/test_soak.py)
[ $# -gt 0 ] && tests=("$@")
# polars crashes on import when the sanitizer's runtime is preloaded (it does
# without the extension too), so the tests that hand a table to it stay out.
skip=(--deselect tests/python/test_bulk.py::test_a_bulk_table_goes_straight_into_polars_and_duckdb
      --deselect tests/python/test_arrow_batches.py::test_stream_batches_go_straight_into_polars_and_duckdb)

# Every process of the run (the interpreters the tests start too) writes its
# reports to a file of its own here; the run fails when there is any.
reports="$PWD/build/tsan-py/reports"
rm -rf "$reports" && mkdir -p "$reports"

echo "== Python tests under ThreadSanitizer (CPython itself is not instrumented)"
status=0
# The test chain's helpers hash with pycryptodome, which loads its C parts with
# RTLD_DEEPBIND unless told not to; the sanitizer runtime refuses such a load.
PYCRYPTODOME_DISABLE_DEEPBIND=1 \
LD_PRELOAD="$(g++ -print-file-name=libtsan.so)" \
TSAN_OPTIONS="halt_on_error=0 log_path=$reports/report $options${TSAN_OPTIONS:+ $TSAN_OPTIONS}" \
PYTHONPATH="$PWD/build/tsan-py/python${PYTHONPATH:+:$PYTHONPATH}" \
  "$python_bin" -m pytest -p no:cacheprovider "${skip[@]}" "${tests[@]}" || status=$?

found=$(cat "$reports"/report.* 2>/dev/null | grep -c "^WARNING: ThreadSanitizer" || true)
if [ "$found" -gt 0 ]; then
  echo "== $found ThreadSanitizer report(s), in $reports; their summaries:"
  grep -h "^SUMMARY: ThreadSanitizer" "$reports"/report.* | sort | uniq -c | sort -rn || true
  exit 66
fi
echo "== No ThreadSanitizer report"
exit "$status"
