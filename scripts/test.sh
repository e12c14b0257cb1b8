#!/usr/bin/env bash
# Runs every test: C++ unit tests (plain and under ASan+UBSan), then the Python
# tests against the local test chain. Installs what it needs first.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
PYTHON="${PYTHON:-python3}"
JOBS="${JOBS:-2}"

bash scripts/setup.sh

# Compiler cache keyed on paths relative to the checkout, so another clone of the
# same sources (CI's, for one) reuses earlier compilations.
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1

echo "== C++ unit tests"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVANE_TESTS=ON -DQUORVANE_PYTHON=OFF >/dev/null
cmake --build build/test -j "$JOBS"
ctest --test-dir build/test --output-on-failure -j "$JOBS"

echo "== C++ unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DQUORVANE_TESTS=ON -DQUORVANE_PYTHON=OFF -DQUORVANE_SANITIZE=ON >/dev/null
cmake --build build/asan -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$JOBS"

echo "== Python module"
PIP_ROOT_USER_ACTION=ignore CMAKE_BUILD_PARALLEL_LEVEL="$JOBS" "$PYTHON" -m pip install --no-build-isolation -q . \
  --config-settings=cmake.define.Python_EXECUTABLE="$(command -v "$PYTHON")"

echo "== Python tests"
# Run from a directory where the source tree's python/ folder cannot shadow the install.
"$PYTHON" -m pytest -p no:cacheprovider "$@"
