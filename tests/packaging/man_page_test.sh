#!/bin/sh
# The manual page renders without warnings and documents exactly the
# options that `zavare_run --help` prints: the same long options mentioned,
# the same options given an entry of their own, the same short forms.
# Usage: man_page_test.sh <zavare_run> <manual page>
set -eu
zavare_run=$1
page=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/pmgr-man.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM
status=0

MANWIDTH=80 man --warnings -E UTF-8 -l "$page" >"$work/rendered" 2>"$work/warnings" \
  || { echo "man failed to render $page" >&2; status=1; }
if [ -s "$work/warnings" ]; then
  echo "man reported problems in $page:" >&2
  cat "$work/warnings" >&2
  status=1
fi
grep -q '^NAME' "$work/rendered" || { echo "rendered page has no NAME section" >&2; status=1; }

"$zavare_run" --help >"$work/help"
# The page's text with roff's escaped hyphens as plain ones, comments
# dropped, and without the table of other launchers' options.
sed -e '/^\.\\"/d' -e "/^'\\\\\"/d" -e 's/\\-/-/g' "$page" |
  awk '/^\.SH/ { other = /COMING FROM/ } !other' >"$work/page"

long_options() { grep -o -- '--[a-z][a-z0-9-]*' "$1" | sort -u; }
# Entries: the help's option lines; the page's .TP headings.
help_entries() {
  sed -nE 's/^ +(-[A-Za-z], )?(--[a-z][a-z0-9-]*).*/\2/p' "$1" | sort -u
}
page_entries() {
  awk '/^\.TP/ { getline; print }' "$1" | grep -- '--[a-z]' |
    grep -o -- '--[a-z][a-z0-9-]*' | sort -u
}
# Short forms as "-x --long" pairs.
help_pairs() { grep -Eo -- '^ +-[A-Za-z], --[a-z][a-z0-9-]*' "$1" | sed -E 's/^ +//; s/,//' | sort -u; }
page_pairs() {
  awk '/^\.TP/ { getline; print }' "$1" |
    sed -nE 's/^\.BR? (-[A-Za-z]) *", *" *(--[a-z][a-z0-9-]*).*/\1 \2/p' | sort -u
}

compare() { # <what> <help list> <page list>
  if ! cmp -s "$2" "$3"; then
    echo "$1 differ between zavare_run --help (<) and $page (>):" >&2
    diff "$2" "$3" | grep '^[<>]' >&2
    status=1
  fi
}
long_options "$work/help" >"$work/h1"; long_options "$work/page" >"$work/p1"
help_entries "$work/help" >"$work/h2"; page_entries "$work/page" >"$work/p2"
help_pairs "$work/help" >"$work/h3"; page_pairs "$work/page" >"$work/p3"
compare "long options mentioned" "$work/h1" "$work/p1"
compare "options with an entry" "$work/h2" "$work/p2"
compare "short forms" "$work/h3" "$work/p3"
[ -s "$work/h2" ] || { echo "no options found in zavare_run --help" >&2; status=1; }
[ "$status" -eq 0 ] && echo "ok: $(wc -l <"$work/h2") options documented"
exit "$status"
