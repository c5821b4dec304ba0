#!/bin/sh
# The README quotes `zavare_run --help` verbatim; the two must not drift.
# Usage: readme_help_test.sh <zavare_run> <README.md>
set -eu
zavare_run=$1
readme=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/pmgr-readme.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM

"$zavare_run" --help >"$work/help"
# The fenced block that starts with the usage line.
awk 'inside && /^```/ { exit }
     inside { print }
     prev ~ /^```/ && /^Usage: zavare_run / { inside = 1; print }
     { prev = $0 }' "$readme" >"$work/quoted"
[ -s "$work/quoted" ] || { echo "no quoted zavare_run --help in $readme" >&2; exit 1; }
if ! diff -u "$work/quoted" "$work/help" >"$work/diff"; then
  echo "the help quoted in $readme (-) differs from zavare_run --help (+):" >&2
  cat "$work/diff" >&2
  exit 1
fi
echo "ok: README quotes the current help"
