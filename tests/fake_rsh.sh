#!/bin/sh
# A stand-in for ssh in the launcher's tests:
#
#   fake_rsh.sh [--log FILE] [--fail HOST] [--netns HOST=NAMESPACE]... HOST WORD...
#
# Like ssh, it joins the words after HOST with single spaces and hands the
# result to "sh -c" on the host, in a fresh environment and in another
# directory than the caller's. The rank does not run as this script's own
# process, so, as with a real remote host, nothing of the launcher's process
# handling (parent-death signal) reaches it: only its connection does.
#
#   --log FILE      append each HOST to FILE
#   --fail HOST     for this HOST, fail the way ssh does for an unreachable
#                   host (a message and status 255)
#   --netns H=NS    run the command line for host H inside network namespace NS
#
# The remote environment turns the job's switches on, as a careless login
# profile might: the launcher must set or clear them itself.
log=
fail=
netns=
while :; do
  case $1 in
    --log) log=$2; shift 2 ;;
    --fail) fail=$2; shift 2 ;;
    --netns) netns="$netns $2"; shift 2 ;;
    *) break ;;
  esac
done
host=$1
shift
[ -n "$log" ] && printf '%s\n' "$host" >>"$log"
if [ "$host" = "$fail" ]; then
  echo "ssh: connect to host $host port 22: Connection refused" >&2
  exit 255
fi
enter=
for pair in $netns; do
  [ "${pair%%=*}" = "$host" ] && enter="ip netns exec ${pair#*=}"
done
cd / || exit 255
$enter env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/ USE_TOTALVIEW=1 DOZIDU_AGGR_ENABLE=1 \
  /bin/sh -c "$*" &
wait $!
