#!/bin/sh
# Builds and runs the whole test suite: a warnings-as-errors build, an
# AddressSanitizer + UndefinedBehaviorSanitizer build, and a ThreadSanitizer
# build of the threaded parts; then a minute of each fuzz target.
set -eu
cd "$(dirname "$0")/.."
"$(pwd)/scripts/install-deps.sh"

# The fault-injection test draws its cases from this seed (a fresh one
# when unset): fixed here, a red run replays as it was; set it to replay
# the seed another run printed.
ZAVARE_FAULT_SEED=${ZAVARE_FAULT_SEED:-20240611}
export ZAVARE_FAULT_SEED

jobs=$(nproc)
run() { # <build dir> <ctest args...>
  dir=$1; shift
  cmake --build "$dir" --parallel "$jobs"
  ctest --test-dir "$dir" --output-on-failure --parallel "$jobs" "$@"
}

cmake -S . -B build/check -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZAVARE_WERROR=ON
run build/check -LE slurm

# A real Slurm cluster of three nodes, each in its own network namespace,
# for the tests that need one; taken down again whatever happens.
slurm_up() {
  if ! env_lines=$(scripts/slurm/up.sh 3 --netns); then
    echo "the Slurm test cluster did not come up (logs: ${SLT_DIR:-/tmp/slurmtest}/log)" >&2
    return 1
  fi
  eval "$env_lines"
}
trap 'scripts/slurm/down.sh >/dev/null 2>&1 || true' EXIT
slurm_up
ctest --test-dir build/check --output-on-failure -L slurm
scripts/slurm/down.sh >/dev/null
trap - EXIT

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZAVARE_WERROR=ON \
  -DZAVARE_SANITIZE=address,undefined -DZAVARE_PACKAGING_TESTS=OFF
# A report ends the process with status 86, never the client's own 1, so
# that tests which check a child's exit status see it (children inherit
# these settings; the ThreadSanitizer's own status is 66).
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:exitcode=86 \
UBSAN_OPTIONS=print_stacktrace=1:exitcode=86 \
  run build/asan -LE slurm

cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZAVARE_WERROR=ON \
  -DZAVARE_SANITIZE=thread -DZAVARE_PACKAGING_TESTS=OFF
TSAN_OPTIONS=halt_on_error=1 run build/tsan -L tsan

# A minute of each fuzz target; scripts/fuzz.sh SECONDS runs them longer.
scripts/fuzz.sh 60

echo "All test builds passed."
