#!/bin/sh
# Installs the Debian packages the build and the tests need, when missing.
set -eu
need=""
for pkg in cmake ninja-build g++ clang libgtest-dev libgmock-dev libbenchmark-dev \
           nlohmann-json3-dev libclang-rt-14-dev python3 procps \
           dpkg-dev pkg-config man-db iproute2 openssh-server openssh-client \
           mpich libmpich-dev; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" \
    || need="$need $pkg"
done
if [ -n "$need" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages:$need (run as root to install them)" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $need
fi
