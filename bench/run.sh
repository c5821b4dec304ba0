#!/bin/sh
# Builds the Release tree build/bench and runs every benchmark, printing one
# table of medians beside their references (see bench/README.md).
#
#   bench/run.sh [--rounds N] [--only SECTIONS] [--no-hydra] [--hydra-max-n N]
#
# Installs what it needs when missing and run as root: the build's own
# packages (scripts/install-deps.sh) and Debian's mpich for the comparison.
# The comparison is never required: without it the table says why.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench"
cd "$root"

if [ -x scripts/install-deps.sh ]; then
  scripts/install-deps.sh
fi

hydra_missing=""
if ! command -v mpiexec.hydra >/dev/null 2>&1; then
  if [ "$(id -u)" -ne 0 ]; then
    hydra_missing="mpiexec.hydra not installed (not root: cannot install mpich)"
  else
    echo "bench: installing mpich and libmpich-dev for the comparison" >&2
    if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -qq mpich libmpich-dev >/dev/null 2>&1; then
      apt-get update -qq >/dev/null 2>&1 || true
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq mpich libmpich-dev >/dev/null 2>&1 \
        || hydra_missing="apt-get install mpich libmpich-dev failed"
    fi
  fi
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZAVARE_TESTS=OFF \
  -DZAVARE_BENCH=ON >/dev/null
cmake --build "$build" -j2 >/dev/null

exec python3 bench/bench.py --build "$build" --hydra-missing "$hydra_missing" "$@"
