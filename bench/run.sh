#!/bin/sh
# Builds the Release tree build/bench and runs every benchmark, printing one
# table of medians beside their references (see bench/README.md).
#
#   bench/run.sh [--rounds N] [--only SECTIONS] [--no-hydra] [--hydra-max-n N]
#
# Run as root, it brings up the Slurm test cluster (scripts/slurm/up.sh)
# for the slurm section, and takes it down after.
# Installs what it needs when missing and run as root: the build's and the
# tests' packages (scripts/install-deps.sh), Debian's mpich for the
# comparison among them. The comparison is never required: without it
# the table says why. The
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

# The no-regression rows run single-host wire-up of the launcher as it was
# before agents, built once from that commit into a scratch directory.
before_commit=261ac49
before_dir=/tmp/zavare-bench-before-$before_commit
before="" before_missing=""
case ",${only:-regress}," in
  *,regress,*)
    if [ ! -x "$before_dir/build/launcher/zavare_run" ]; then
      echo "bench: building $before_commit (before agents) in $before_dir" >&2
      rm -rf "$before_dir" && mkdir -p "$before_dir/src"
      if git -C "$root" archive "$before_commit" | tar -x -C "$before_dir/src" &&
        cmake -S "$before_dir/src" -B "$before_dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
          -DZAVARE_TESTS=OFF -DZAVARE_BENCH=ON >/dev/null &&
        cmake --build "$before_dir/build" -j2 >/dev/null; then
        :
      else
        before_missing="cannot build $before_commit from this checkout's history"
      fi
    fi
    [ -z "$before_missing" ] && before="$before_dir/build"
    ;;
esac

python3 bench/bench.py --build "$build" \
  --before "$before" --before-label "$before_commit" --before-missing "$before_missing" "$@"
