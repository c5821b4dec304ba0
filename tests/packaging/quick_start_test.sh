#!/bin/sh
# The quick start on a machine with only a compiler, CMake and Ninja: no
# pkg-config, so neither the PMIx library nor hwloc is found. The launcher,
# the driver and the ring still build from the source tree and run a job;
# asking for what needs a missing library is refused up front, status 2.
# Usage: quick_start_test.sh <source dir> <generator>
set -eu
src=$1
generator=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/zavare-quick-start.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM

"${CMAKE:-cmake}" -S "$src" -B "$work/build" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
  -DZAVARE_TESTS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=TRUE >"$work/configure.log" 2>&1 \
  || { cat "$work/configure.log" >&2; echo "configuring without pkg-config failed" >&2; exit 1; }
"${CMAKE:-cmake}" --build "$work/build" --parallel 2 --target zavare_run ring zavare_test \
  >"$work/build.log" 2>&1 \
  || { tail -40 "$work/build.log" >&2; echo "building without pkg-config failed" >&2; exit 1; }

run=$work/build/launcher/zavare_run
status=0
"$run" -n 4 "$work/build/examples/ring" >"$work/out" 2>"$work/err" || {
  echo "the ring failed:" >&2
  cat "$work/err" >&2
  status=1
}
for r in 0 1 2 3; do
  grep -qx "ring: rank $r of 4 passed the token" "$work/out" \
    || { echo "rank $r did not pass the token" >&2; status=1; }
done

refused() { # <expected message> <arguments...>
  want=$1
  shift
  code=0
  "$run" "$@" >/dev/null 2>"$work/err" || code=$?
  if [ "$code" -ne 2 ] || [ "$(cat "$work/err")" != "$want" ]; then
    echo "zavare_run $*: status $code, stderr:" >&2
    cat "$work/err" >&2
    echo "wanted status 2 and: $want" >&2
    status=1
  fi
}
refused "zavare_run: --mpi pmix: this zavare_run was built without PMIx (libpmix); only --mpi pmi1 or none can be served" \
  -n 1 --mpi pmix /bin/true
refused "zavare_run: --bind-to core: this zavare_run was built without hwloc; only --bind-to none can be served" \
  -n 1 --bind-to core /bin/true
exit "$status"
