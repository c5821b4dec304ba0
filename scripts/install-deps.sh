#!/bin/sh
# Installs the Debian packages the build and the tests need, when missing.
# With --build, only what building the programs and running a job on this
# host needs: a compiler, CMake and Ninja.
set -eu
packages="cmake ninja-build g++ clang libgtest-dev libgmock-dev libbenchmark-dev
          nlohmann-json3-dev libclang-rt-14-dev python3 procps
          dpkg-dev pkg-config man-db iproute2 openssh-server openssh-client
          mpich libmpich-dev libpmix-dev openmpi-bin libopenmpi-dev python3-mpi4py
          libhwloc-dev python3-matplotlib slurmctld slurmd slurm-client munge strace"
[ "${1:-}" = "--build" ] && packages="cmake ninja-build g++"
need=""
for pkg in $packages; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" \
    || need="$need $pkg"
done
if [ -n "$need" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages:$need (run as root to install them)" >&2
    exit 1
  fi
  # The daemons' packages must not start system services: the tests run
  # their own sshd, munged and Slurm daemons, by pid.
  own_policy=
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    own_policy=1
  fi
  status=0
  apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $need \
    || status=$?
  [ -n "$own_policy" ] && rm -f /usr/sbin/policy-rc.d
  exit "$status"
fi
