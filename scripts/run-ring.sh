#!/bin/sh
# Builds the project and runs the ring example as a real job: each rank
# passes a token to the next over TCP, using addresses exchanged through
# zavare_run. Usage: scripts/run-ring.sh [ranks] (default 4)
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --build
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZAVARE_TESTS=OFF >/dev/null
cmake --build build/release --parallel "$(nproc)" --target zavare_run ring zavare_test
exec build/release/launcher/zavare_run -n "${1:-4}" build/release/examples/ring
