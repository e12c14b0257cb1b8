#!/usr/bin/env bash
# Runs every test: C++ unit tests (plain and under ASan+UBSan), then the Python
# tests against the local test chain. Installs what it needs first.
set -euo pipefail
source "$(dirname "$0")/../scripts/prepare.sh"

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
install_module

echo "== Python tests"
# Run from a directory where the source tree's python/ folder cannot shadow the install.
"$PYTHON" -m pytest -p no:cacheprovider "$@"
