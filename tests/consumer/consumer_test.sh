#!/bin/sh
# Installs the project into a scratch prefix and builds the consumers
# outside the build tree against that copy only: through find_package
# (shared, static and the pmgr_client::pmgr_client alias) and through
# pkg-config with plain compiler command lines (shared, and static via
# --static). Each program then runs as a 2-rank job under the installed
# zavare_run.
# Usage: consumer_test.sh <build dir> <project version> [cmake generator]
set -eu
build=$1
version=$2
generator=${3:-}
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/pmgr-consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM
prefix=$work/prefix
fail() { echo "consumer_test: $*" >&2; exit 1; }

"${CMAKE:-cmake}" --install "$build" --prefix "$prefix" >"$work/install.log" \
  || { cat "$work/install.log" >&2; fail "cmake --install failed"; }

# Nothing of the build tree or the caller's environment may leak in.
unset CMAKE_PREFIX_PATH PKG_CONFIG_PATH PKG_CONFIG_LIBDIR CPATH LIBRARY_PATH \
      LD_LIBRARY_PATH C_INCLUDE_PATH CPLUS_INCLUDE_PATH 2>/dev/null || true
unset USE_TOTALVIEW DOZIDU_AGGR_ENABLE 2>/dev/null || true

# 1. find_package
set -- -S "$here" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON -DCMAKE_BUILD_TYPE=Release
[ -n "$generator" ] && set -- "$@" -G "$generator"
"${CMAKE:-cmake}" "$@" >"$work/configure.log" 2>&1 \
  || { cat "$work/configure.log" >&2; fail "configuring the find_package consumer failed"; }
found=$(sed -n 's/^pmgr_client_DIR:PATH=//p' "$work/cmake/CMakeCache.txt")
case $found in
  "$prefix"/*) ;;
  *) fail "find_package found pmgr_client in '$found', not under $prefix" ;;
esac
"${CMAKE:-cmake}" --build "$work/cmake" >"$work/build.log" 2>&1 \
  || { cat "$work/build.log" >&2; fail "building the find_package consumer failed"; }

# 2. pkg-config
pcfile=$(find "$prefix" -name pmgr_client.pc)
[ -n "$pcfile" ] || fail "no pmgr_client.pc installed"
export PKG_CONFIG_PATH="$(dirname "$pcfile")"
[ "$(pkg-config --modversion pmgr_client)" = "$version" ] \
  || fail "pkg-config reports version $(pkg-config --modversion pmgr_client), not $version"
cflags=$(pkg-config --cflags pmgr_client)
libs=$(pkg-config --libs pmgr_client)
static_libs=$(pkg-config --static --libs pmgr_client)
libdir=$(pkg-config --variable=libdir pmgr_client)
pc=$work/pkgconfig
mkdir -p "$pc"
cd "$pc"
# shellcheck disable=SC2086 # the flags are lists of words
{
  cc -o consumer_c "$here/consumer.c" $cflags $libs -Wl,-rpath,"$libdir" &&
  c++ -std=c++17 -o consumer_cxx "$here/consumer.cpp" $cflags $libs -Wl,-rpath,"$libdir" &&
  cc -o consumer_c_static "$here/consumer.c" $cflags \
     -Wl,-Bstatic $static_libs -Wl,-Bdynamic &&
  c++ -std=c++17 -o consumer_cxx_static "$here/consumer.cpp" $cflags \
     -Wl,-Bstatic $static_libs -Wl,-Bdynamic
} || fail "building the pkg-config consumers failed"

# The static builds must not need the shared client, and a C program must
# not need the C++ runtime either way.
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
for exe in "$work"/cmake/consumer_c_static "$pc"/consumer_c_static "$pc"/consumer_cxx_static; do
  needed "$exe" | grep -q '^libpmgr_client' && fail "$exe needs the shared client"
done
for exe in "$work"/cmake/consumer_c "$work"/cmake/consumer_c_static "$pc"/consumer_c "$pc"/consumer_c_static; do
  needed "$exe" | grep -q '^libstdc++' && fail "$exe needs the C++ runtime"
done
for exe in "$work"/cmake/consumer_c "$work"/cmake/consumer_cxx "$pc"/consumer_c "$pc"/consumer_cxx; do
  needed "$exe" | grep -q '^libpmgr_client\.so\.0$' || fail "$exe does not use libpmgr_client.so.0"
done

# 3. Real 2-rank jobs under the installed launcher.
cd "$work"
run_job() { # <program> [launcher options...]
  exe=$1; shift
  name=$(basename "$exe")
  status=0
  "$prefix/bin/zavare_run" -n 2 --walltime 60 "$@" "$exe" >"$work/job.out" 2>&1 || status=$?
  if [ "$status" -ne 0 ] ||
     ! grep -q "^$(echo "$name" | sed 's/_static$//') rank 0 of 2 ok$" "$work/job.out" ||
     ! grep -q "^$(echo "$name" | sed 's/_static$//') rank 1 of 2 ok$" "$work/job.out"; then
    cat "$work/job.out" >&2
    fail "job of $exe $* ended with status $status"
  fi
  echo "ok: $exe $*"
}
for exe in "$work"/cmake/consumer_c "$work"/cmake/consumer_c_static "$work"/cmake/consumer_cxx \
           "$pc"/consumer_c "$pc"/consumer_cxx "$pc"/consumer_c_static "$pc"/consumer_cxx_static; do
  run_job "$exe"
done
run_job "$work"/cmake/consumer_cxx --debugger-tables
run_job "$pc"/consumer_cxx_static --debugger-tables
