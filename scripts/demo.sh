#!/usr/bin/env bash
# The main job, end to end on this machine: set up, build and install the module,
# start the local test chain and show what quorvane sees on it.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
PYTHON="${PYTHON:-python3}"
JOBS="${JOBS:-2}"

bash scripts/setup.sh
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1
PIP_ROOT_USER_ACTION=ignore CMAKE_BUILD_PARALLEL_LEVEL="$JOBS" "$PYTHON" -m pip install --no-build-isolation -q . \
  --config-settings=cmake.define.Python_EXECUTABLE="$(command -v "$PYTHON")"
"$PYTHON" scripts/demo.py "$@"
