#!/usr/bin/env python3
"""Two Release trees side by side on the wire-up job, alternating run by run
so that both see the same load: medians of wall time, CPU time and context
switches of the whole process tree, per rank, and B's ratio to A. For
measuring one change against the tree before it.

  bench/ab.py --a build/before --b build/bench [-n 256] [--runs 11]
"""

import argparse
import os
import statistics
import sys

from bench import run_usage


def one(cmd):
    took, _, ru, _ = run_usage(cmd)
    return (took, ru.ru_utime + ru.ru_stime, ru.ru_nvcsw + ru.ru_nivcsw)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--a", required=True)
    ap.add_argument("--b", required=True)
    ap.add_argument("-n", type=int, default=256)
    ap.add_argument("--runs", type=int, default=11)
    args = ap.parse_args()
    trees = {k: os.path.abspath(v) for k, v in (("A", args.a), ("B", args.b))}
    cmds = {k: [os.path.join(t, "launcher", "zavare_run"), "-n", str(args.n),
                os.path.join(t, "bench", "wireup_rank")] for k, t in trees.items()}
    floor = [os.path.join(trees["A"], "bench", "spawn_floor"), str(args.n),
             os.path.join(trees["A"], "bench", "noop")]
    res = {"A": [], "B": [], "floor": []}
    for _ in range(args.runs):
        for k in ("A", "B", "floor"):
            res[k].append(one(cmds[k] if k != "floor" else floor))
    n = args.n
    med = {k: [statistics.median(r[i] for r in v) for i in range(3)] for k, v in res.items()}
    print(f"N={n}, medians of {args.runs}; per rank: wall us, CPU us, switches")
    for k in ("A", "B", "floor"):
        w, c, s = med[k]
        print(f"  {k:6} {w / n * 1e6:8.1f} {c / n * 1e6:8.1f} {s / n:6.2f}   "
              f"wall/floor {w / med['floor'][0]:.2f}x  CPU/floor {c / med['floor'][1]:.2f}x")
    print(f"  B/A    wall {med['B'][0] / med['A'][0]:.3f}  CPU {med['B'][1] / med['A'][1]:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
