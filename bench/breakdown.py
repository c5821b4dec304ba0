#!/usr/bin/env python3
"""Where one rank's start-up goes, on both sides of the connection, on one
host. Runs against the Release tree (bench/run.sh builds it) and prints
per-rank figures; nothing here is part of the product or of the table.

  bench/breakdown.py --build build/bench [-n 256] [--rounds 5]

1. A ladder of whole jobs, medians of the rounds, per rank: the spawn floor
   of a no-op; the floor of the probe rank exiting at main (what the client
   library adds to exec and loading); the full wire-up. Wall, CPU, page
   faults and context switches of the whole process tree.
2. The probe rank's own split of the full job (bench/probe_rank.c): CPU,
   page faults and wake-ups per step, medians over ranks and rounds.
3. The dynamic loader's cycles (LD_DEBUG=statistics), probe rank and no-op.
4. The steps alone (bench/step_cost): thread, pipe, connection, peer check,
   spawn.
5. The launcher's own CPU by step, from a sampling profile of zavare_run
   alone (perf record, when the kernel lets us), each sample given to the
   innermost launcher function that names a step.
"""

import argparse
import collections
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from bench import run_usage

STEP_PATTERNS = [  # first match from the innermost frame outwards wins
    ("peer check", r"peer_socket_inode|process_tree_holds_socket|holds_socket|children_by_parent|sock_diag_lookup|peer_may_be"),
    ("spawn", r"spawn_process|become_rank|LocalRanks::start|HostServer::start_rank"),
    ("rank env", r"with_variables|rank_variables|inherited_environment|Job::spawn_rank"),
    ("reap", r"LocalRanks::reap|LocalRanks::sweep"),
    ("output pipes", r"OutputPipes"),
    ("send", r"RankListener::send|RankListener::flush|send_byte"),
    ("engine", r"ProtocolEngine|RankServer|JobAssembly"),
    ("accept", r"RankListener::accept_all"),
    ("read/close", r"RankListener::serve|RankListener::drop|RankListener::close"),
    ("event loop", r"EventLoop"),
    ("launcher start/end", r"Job::Job|plan_job|make_plan|main|_dl_|exit|Job::"),
]


def wait_run(cmd, env=None):
    """(wall s, CPU s, minflt, voluntary + involuntary switches) of cmd and
    every process it waited for; raises when it fails."""
    wall, _, ru, _ = run_usage(cmd, env=env)
    return (wall, ru.ru_utime + ru.ru_stime, ru.ru_minflt, ru.ru_nvcsw + ru.ru_nivcsw)


def us(x):
    return f"{x * 1e6:8.1f}"


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", required=True)
    ap.add_argument("-n", type=int, default=256)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--no-perf", action="store_true")
    args = ap.parse_args()
    b = os.path.abspath(args.build)
    zr = os.path.join(b, "launcher", "zavare_run")
    bench = lambda name: os.path.join(b, "bench", name)  # noqa: E731
    n = args.n

    # ------------------------------------------------------------ 1. ladder
    ladder = [
        ("floor: fork/exec no-op, reap", [bench("spawn_floor"), str(n), bench("noop")]),
        ("floor: probe rank exiting at main", [bench("spawn_floor"), str(n), bench("probe_rank"), "--at-main"]),
        ("zavare_run: full wire-up", [zr, "-n", str(n), bench("wireup_rank")]),
    ]
    got = collections.defaultdict(list)
    for _ in range(args.rounds):
        for label, cmd in ladder:  # side by side within each round
            got[label].append(wait_run(cmd))
    print(f"1. Whole jobs, N={n}, medians of {args.rounds}, per rank "
          "(wall/CPU in us, faults, switches)")
    print(f"   {'':38} {'wall':>8} {'CPU':>8} {'faults':>7} {'switches':>8}")
    for label, _ in ladder:
        rows = got[label]
        med = [statistics.median(r[i] for r in rows) for i in range(4)]
        print(f"   {label:38} {us(med[0] / n)} {us(med[1] / n)} {med[2] / n:7.1f} {med[3] / n:8.2f}")

    # ------------------------------------------------------------ 2. probe rank
    steps = collections.defaultdict(lambda: collections.defaultdict(list))
    for _ in range(args.rounds):
        with tempfile.TemporaryDirectory(prefix="zavare-probe-") as d:
            env = dict(os.environ, ZAVARE_PROBE_T0=str(time.monotonic_ns()))
            wait_run([zr, "-n", str(n), bench("probe_rank"), d], env=env)
            for name in os.listdir(d):
                for line in open(os.path.join(d, name)):
                    f = line.split()
                    for key, v in zip(("wall", "cpu", "faults", "vcsw", "ivcsw"), f[1:]):
                        steps[f[0]][key].append(float(v))
    print(f"\n2. The probe rank's steps (medians over ranks and rounds; "
          "exec = launcher start to main for wall)")
    print(f"   {'step':10} {'wall us':>9} {'CPU us':>8} {'faults':>7} {'vol.sw':>7} {'invol.sw':>8}")
    for step in ("exec", "init", "exchange", "barrier", "finalize"):
        s = steps.get(step)
        if not s:
            continue
        m = {k: statistics.median(v) for k, v in s.items()}
        print(f"   {step:10} {m['wall']:9.0f} {m['cpu']:8.0f} {m['faults']:7.0f} {m['vcsw']:7.1f} {m['ivcsw']:8.1f}")

    # ------------------------------------------------------------ 3. loader
    print("\n3. Dynamic loader, cycles (LD_DEBUG=statistics, median of 9)")
    for label, cmd in (("no-op", [bench("noop")]), ("probe rank", [bench("probe_rank"), "--at-main"])):
        cycles = []
        for _ in range(9):
            out = subprocess.run(cmd, env=dict(os.environ, LD_DEBUG="statistics"),
                                 stderr=subprocess.PIPE, text=True).stderr
            m = re.search(r"total startup time in dynamic loader: ([0-9,]+) cycles", out)
            if m:
                cycles.append(int(m.group(1).replace(",", "")))
        print(f"   {label:12} {statistics.median(cycles) if cycles else 'n/a'}")

    # ------------------------------------------------------------ 4. steps alone
    print("\n4. Steps alone (median per call, CPU us / wall us)")
    out = subprocess.run([bench("step_cost"), "2000", bench("noop")], capture_output=True,
                         text=True).stdout
    for line in out.splitlines():
        name, cpu, wall = line.split()
        print(f"   {name:38} {float(cpu):8.1f} {float(wall):8.1f}")

    # ------------------------------------------------------------ 5. launcher profile
    if args.no_perf or shutil.which("perf") is None:
        return 0
    by_step = collections.Counter()
    total = 0
    with tempfile.TemporaryDirectory(prefix="zavare-perf-") as d:
        data = os.path.join(d, "perf.data")
        for r in range(args.rounds):
            rec = subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-F", "20000",
                                  "--call-graph", "dwarf,16384", "--no-inherit", "-o", data,
                                  zr, "-n", str(n), bench("wireup_rank")],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            if rec.returncode != 0:
                print(f"\n5. Launcher profile: perf record failed: {rec.stderr.strip()[-200:]}")
                return 0
            script = subprocess.run(["perf", "script", "-i", data, "-F", "ip,sym"],
                                    capture_output=True, text=True).stdout
            for sample in script.split("\n\n"):
                frames = [ln.strip() for ln in sample.strip().splitlines() if ln.strip()]
                if not frames:
                    continue
                total += 1
                step = "other"
                for fr in frames:
                    hit = next((s for s, pat in STEP_PATTERNS if re.search(pat, fr)), None)
                    if hit:
                        step = hit
                        break
                by_step[step] += 1
    ms_per_sample = 1000.0 / 20000
    print(f"\n5. zavare_run's own CPU by step (perf, cpu-clock at 20 kHz, {args.rounds} runs), "
          "per rank")
    for step, count in by_step.most_common():
        per_rank_us = count * ms_per_sample * 1000 / args.rounds / n
        print(f"   {step:22} {100.0 * count / total:5.1f} %  {per_rank_us:7.1f} us")
    print(f"   {'total':22} {100.0:5.1f} %  {total * ms_per_sample * 1000 / args.rounds / n:7.1f} us")
    return 0


if __name__ == "__main__":
    sys.exit(main())
