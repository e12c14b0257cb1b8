#!/usr/bin/env bash
# Installs everything the build, the tests and the local test chain need.
# Idempotent: each step checks before it installs.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

apt_packages=(
  build-essential cmake ninja-build pkg-config ca-certificates openssl
  libboost1.81-dev libboost-json1.81-dev libssl-dev zlib1g-dev libcrypto++-dev
  libspdlog-dev libsimdjson-dev libbenchmark-dev libgtest-dev ccache
  # The fuzz targets (fuzz/): clang with libFuzzer and its sanitizer runtimes.
  clang libclang-rt-14-dev
)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PYTHON="${PYTHON:-python3}"
# pip checks what is already there itself; a stamp file could outlive the packages
# it stood for (a fresh machine with an old work tree).
PIP_ROOT_USER_ACTION=ignore "$PYTHON" -m pip install -q -r requirements-dev.txt

if [ -f tests/devnet/package.json ]; then
  if [ ! -d tests/devnet/node_modules ] || [ tests/devnet/package.json -nt tests/devnet/node_modules ]; then
    (cd tests/devnet && npm install --no-audit --no-fund --loglevel=error)
    touch tests/devnet/node_modules
  fi
fi
