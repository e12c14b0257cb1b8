#!/usr/bin/env bash
# Runs every test: C++ unit tests (plain and under ASan+UBSan), a short run of
# each parser fuzz target, then the Python tests against the local test chain.
# Installs what it needs first.
#
# One build serves the plain C++ tests and the Python tests: the test build also
# makes the extension (with its test-only entry points) and an importable package
# under build/test/python. The released wheel is built without those entry points.
set -euo pipefail
source "$(dirname "$0")/../scripts/prepare.sh"

echo "== Build (C++ tests and the Python module)"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVANE_TESTS=ON -DQUORVANE_PYTHON=ON -DQUORVANE_TEST_HOOKS=ON \
  -DPython_EXECUTABLE="$(command -v "$PYTHON")" >/dev/null
cmake --build build/test -j "$JOBS"

echo "== C++ unit tests"
ctest --test-dir build/test --output-on-failure -j "$JOBS"

echo "== C++ unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DQUORVANE_TESTS=ON -DQUORVANE_PYTHON=OFF -DQUORVANE_SANITIZE=ON >/dev/null
cmake --build build/asan -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$JOBS"

echo "== Fuzz targets, a few seconds each on their seeds"
bash fuzz/run.sh --smoke

echo "== Python tests"
# The package under test is the one the test build staged, not an installed one.
PYTHONPATH="$PWD/build/test/python${PYTHONPATH:+:$PYTHONPATH}" \
  "$PYTHON" -m pytest -p no:cacheprovider "$@"
