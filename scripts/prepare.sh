# Sourced by the project's commands: go to the checkout, install what the
# project needs, and offer install_module. PYTHON and JOBS may be set by the caller.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
PYTHON="${PYTHON:-python3}"
JOBS="${JOBS:-2}"

bash scripts/setup.sh

# Compiler cache keyed on paths relative to the checkout, so another clone of the
# same sources (CI's, for one) reuses earlier compilations.
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=1

# Builds and installs the Python module for $PYTHON.
install_module() {
  PIP_ROOT_USER_ACTION=ignore CMAKE_BUILD_PARALLEL_LEVEL="$JOBS" "$PYTHON" -m pip install --no-build-isolation -q . \
    --config-settings=cmake.define.Python_EXECUTABLE="$(command -v "$PYTHON")"
}
