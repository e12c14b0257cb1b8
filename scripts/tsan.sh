#!/usr/bin/env bash
# Runs the C++ tests (unit and against the local test chain) under
# ThreadSanitizer. Not part of scripts/test.sh: the instrumented build and run
# take too long for every CI run.
set -euo pipefail
source "$(dirname "$0")/../scripts/prepare.sh"

echo "== Build (C++ tests under ThreadSanitizer)"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVANE_TESTS=ON -DQUORVANE_PYTHON=OFF -DQUORVANE_TSAN=ON >/dev/null
cmake --build build/tsan -j "$JOBS"

echo "== C++ tests under ThreadSanitizer"
# Any report fails the test that caused it.
TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp${TSAN_OPTIONS:+ $TSAN_OPTIONS}" \
  ctest --test-dir build/tsan --output-on-failure -j "$JOBS" "$@"
