#!/bin/sh
# Hosts made of network namespaces on a bridge of their own, for tests and
# by hand. Every name starts with PREFIX (zvn<pid>-<n>, the pid of the run
# that made them); nothing else is touched.
#
#   netns_hosts.sh up PREFIX NET COUNT   bridge PREFIXb at NET.1/24, and
#                                        COUNT namespaces PREFIXh<k>, each
#                                        with eth0 at NET.<11+k>/24 on the
#                                        bridge, lo up and no route out
#   netns_hosts.sh down PREFIX           kill every process in them, remove
#                                        the namespaces, the links and
#                                        /tmp/PREFIX (the tests' sockets)
#   netns_hosts.sh watch PREFIX          "down" once standard input ends, so
#                                        that a run that dies is cleaned too
#   netns_hosts.sh stale                 "down" for every prefix whose run is
#                                        gone
set -u
PATH=/usr/sbin:/usr/bin:/sbin:/bin

up() {
  p=$1 net=$2 count=$3
  ip link add "${p}b" type bridge forward_delay 0 || return 1
  ip addr add "$net.1/24" dev "${p}b" || return 1
  ip link set "${p}b" up || return 1
  k=0
  while [ "$k" -lt "$count" ]; do
    ns=${p}h$k
    ip netns add "$ns" || return 1
    ip link add "${p}h$k" type veth peer name eth0 netns "$ns" || return 1
    ip link set "${p}h$k" master "${p}b" up || return 1
    ip -n "$ns" link set lo up || return 1
    ip -n "$ns" addr add "$net.$((11 + k))/24" dev eth0 || return 1
    ip -n "$ns" link set eth0 up || return 1
    k=$((k + 1))
  done
}

down() {
  p=$1
  for path in /run/netns/"${p}"h*; do
    [ -e "$path" ] || continue
    ns=${path##*/}
    # Twice: a process may fork while the first round runs.
    for round in 1 2; do
      pids=$(ip netns pids "$ns" 2>/dev/null)
      [ -n "$pids" ] && kill -9 $pids 2>/dev/null
    done
    ip netns del "$ns" 2>/dev/null
  done
  # Deleting a namespace takes its veth pairs; the bridge is left.
  for link in $(ip -o link show 2>/dev/null | sed -n "s/^[0-9]*: \(${p}[bh][0-9]*\)[@:].*/\1/p"); do
    ip link del "$link" 2>/dev/null
  done
  rm -rf "/tmp/$p"
  return 0
}

stale() {
  {
    ls /run/netns 2>/dev/null
    ip -o link show 2>/dev/null | sed -n 's/^[0-9]*: \([^@:]*\)[@:].*/\1/p'
  } | sed -n 's/^\(zvn\([0-9][0-9]*\)-[0-9][0-9]*\)[bh][0-9]*$/\1 \2/p' | sort -u |
    while read -r p pid; do
      [ -d "/proc/$pid" ] || down "$p"
    done
}

case ${1:-} in
  up) up "$2" "$3" "$4" ;;
  down) down "$2" ;;
  watch)
    while read -r _; do :; done
    down "$2"
    ;;
  stale) stale ;;
  *) echo "usage: $0 up PREFIX NET COUNT | down PREFIX | watch PREFIX | stale" >&2; exit 2 ;;
esac
