#!/bin/sh
# Builds the Release tree build/bench and runs every benchmark, printing one
# table of medians beside their references (see bench/README.md).
#
#   bench/run.sh [--rounds N] [--only SECTIONS] [--no-hydra] [--hydra-max-n N]
#                [--before-commit COMMIT]
#
# Run as root, it brings up the Slurm test cluster (scripts/slurm/up.sh)
# for the slurm section, and takes it down after.
# Installs what it needs when missing and run as root: the build's and the
# tests' packages (scripts/install-deps.sh), Debian's mpich and Open MPI
# for the comparisons among them. No comparison is required: without one
# the table says why. Besides the table it draws wire-up time against N
# into bench/wireup.svg. The
# multi-host sections make network namespaces with an sshd each, and need
# root.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench"
cd "$root"

if [ -x scripts/install-deps.sh ]; then
  scripts/install-deps.sh
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZAVARE_TESTS=OFF \
  -DZAVARE_BENCH=ON >/dev/null
cmake --build "$build" -j2 >/dev/null

# The sections asked for (all when --only is not given).
only="" prev=""
for a in "$@"; do
  [ "$prev" = "--only" ] && only=$a
  case $a in --only=*) only=${a#--only=} ;; esac
  prev=$a
done

# The Slurm section needs a cluster: the test cluster of scripts/slurm
# (three nodes in network namespaces) unless one is up already.
case ",${only:-slurm}," in *,slurm,*) want_slurm=1 ;; *) want_slurm= ;; esac
if [ -n "$want_slurm" ] && [ -z "${SLT_EXEC:-}" ] && [ "$(id -u)" -eq 0 ]; then
  export SLT_DIR=/tmp/zavare-bench-slurm
  trap 'scripts/slurm/down.sh >/dev/null 2>&1 || true' EXIT
  trap 'exit 1' INT TERM
  if env_lines=$(scripts/slurm/up.sh 3 --netns 2>/dev/null); then
    eval "$env_lines"
  else
    echo "bench: the Slurm test cluster did not come up; its section is skipped" >&2
  fi
fi

# The before/after rows (sections regress and multi) run the launcher of a
# fixed commit beside this checkout's: the tree before the launcher served
# its own host through the agents' host server. It is built once from this
# checkout's history into a scratch directory named by the commit; the
# stamp says the build finished.
case ",${only:-regress}," in *,regress,* | *,multi,*) want_before=1 ;; *) want_before= ;; esac
before_commit=$(printf '%s\n' "$@" | sed -n 's/^--before-commit=//p' | tail -n 1)
prev=""
for a in "$@"; do
  [ "$prev" = "--before-commit" ] && before_commit=$a
  prev=$a
done
before_commit=${before_commit:-1b67df6}
before="" before_missing=""
if [ -n "$want_before" ]; then
  if full=$(git -C "$root" rev-parse --verify --quiet "$before_commit^{commit}"); then
    before_dir=/tmp/zavare-bench-before-$(printf %.12s "$full")
    if [ "$(cat "$before_dir/built" 2>/dev/null)" != "$full" ]; then
      echo "bench: building $before_commit in $before_dir (log: $before_dir/build.log)" >&2
      rm -rf "$before_dir" && mkdir -p "$before_dir/src"
      if git -C "$root" archive "$full" | tar -x -C "$before_dir/src" &&
        cmake -S "$before_dir/src" -B "$before_dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
          -DZAVARE_TESTS=OFF -DZAVARE_BENCH=ON >"$before_dir/build.log" 2>&1 &&
        cmake --build "$before_dir/build" -j2 >>"$before_dir/build.log" 2>&1; then
        echo "$full" >"$before_dir/built"
      else
        before_missing="building $before_commit failed (see $before_dir/build.log)"
      fi
    fi
    [ -z "$before_missing" ] && before="$before_dir/build"
  else
    before_missing="commit $before_commit is not in this checkout's history"
  fi
fi

# Debian's own Python: matplotlib (python3-matplotlib) is installed for it,
# and another python3 may come first in PATH.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
"$python" bench/bench.py --build "$build" \
  --before "$before" --before-label "$before_commit" --before-missing "$before_missing" "$@"
