#!/usr/bin/env bash
# The main job, end to end on this machine: set up, build and install the module,
# start the local test chain and show what quorvane sees on it.
set -euo pipefail
source "$(dirname "$0")/../scripts/prepare.sh"
install_module
"$PYTHON" scripts/demo.py "$@"
