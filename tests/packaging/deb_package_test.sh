#!/bin/sh
# Builds the Debian package with cpack, unpacks it into a scratch root and
# checks its control fields and files; then runs a job with the unpacked
# launcher and driver, which must find the unpacked library on their own.
# Usage: deb_package_test.sh <build dir> <version> <libdir> <includedir> <bindir> <mandir>
set -eu
build=$1 version=$2 libdir=$3 includedir=$4 bindir=$5 mandir=$6

work=$(mktemp -d "${TMPDIR:-/tmp}/pmgr-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM
fail() { echo "deb_package_test: $*" >&2; exit 1; }

"${CPACK:-cpack}" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
set -- "$work"/out/*.deb
[ $# -eq 1 ] && [ -f "$1" ] || fail "expected one .deb, found: $*"
deb=$1

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = zavare ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), want $version"
[ "$(field Maintainer)" = "zavare developers" ] || fail "Maintainer: $(field Maintainer)"
[ -n "$(field Description)" ] || fail "no Description"
field Depends | grep -Eq '(^|, )libc6( |,|$)' || fail "Depends lacks libc6: $(field Depends)"

root=$work/root
dpkg-deb -x "$deb" "$root"
usr=$root/usr
soname=libpmgr_client.so.${version%%.*}
for f in "$bindir/zavare_run" "$bindir/zavare_agent" "$bindir/zavare_test"; do
  [ -f "$usr/$f" ] && [ -x "$usr/$f" ] || fail "missing executable usr/$f"
done
for f in "$libdir/libpmgr_client.so.$version" "$libdir/libpmgr_client.a" \
         "$includedir/pmgr_client.h" \
         "$libdir/cmake/pmgr_client/pmgr_client-config.cmake" \
         "$libdir/cmake/pmgr_client/pmgr_client-config-version.cmake" \
         "$libdir/cmake/pmgr_client/pmgr_client-targets.cmake" \
         "$libdir/pkgconfig/pmgr_client.pc" "$mandir/man1/zavare_run.1"; do
  [ -f "$usr/$f" ] && [ ! -L "$usr/$f" ] && [ -s "$usr/$f" ] || fail "missing file usr/$f"
done
[ "$(readlink "$usr/$libdir/$soname")" = "libpmgr_client.so.$version" ] \
  || fail "usr/$libdir/$soname is not a link to libpmgr_client.so.$version"
[ "$(readlink "$usr/$libdir/libpmgr_client.so")" = "$soname" ] \
  || fail "usr/$libdir/libpmgr_client.so is not a link to $soname"
readelf -d "$usr/$libdir/libpmgr_client.so.$version" | grep -q "(SONAME).*\[$soname\]" \
  || fail "the library's SONAME is not $soname"
grep -q "^Libs: .*-lpmgr_client" "$usr/$libdir/pkgconfig/pmgr_client.pc" || fail "bad pkg-config file"
dpkg-deb -c "$deb" | awk '{print $2}' | grep -qv '^root/root$' && fail "files not owned by root"

cd "$work"
status=0
"$usr/$bindir/zavare_run" -n 2 --linger 0.2 --walltime 60 "$usr/$bindir/zavare_test" \
  >"$work/job.out" 2>&1 || status=$?
[ "$status" -eq 0 ] && [ "$(grep -c 'Exchange completed' "$work/job.out")" -eq 2 ] || {
  cat "$work/job.out" >&2
  fail "a job of the unpacked zavare_test ended with status $status"
}
echo "ok: $(basename "$deb")"
