#!/usr/bin/env python3
"""Runs every benchmark of bench/ against the Release tree and prints one
table: the median of several rounds of each figure, beside its reference
and their ratio, with the goal it answers. bench/run.sh builds the tree and
calls this; see bench/README.md for how to read the table."""

import argparse
import glob
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from multi_host import ADDR_BLOCK, SLOW_RUN_S, MultiHost
from openmpi import OMPI_SLURM_NS, OpenMpi, openmpi_env, zavare_run_mca_options
from plot import write_wireup_svg
from spawn_bench import Spawn

WIREUP_NS = [1, 16, 64, 256, 1024]
# Short runs are repeated within a round so that one disturbed run on a
# shared machine does not decide a round.
WIREUP_REPEATS = {1: 5, 16: 5, 64: 3}
# Wire-up's bounds against the spawn floor, by N.
WIREUP_FLOOR_GOALS = {16: 1.5, 256: 1.3, 1024: 1.3}
IDLE_RANKS = 16
IDLE_SECONDS = 10
IDLE_LIMITS = [("default (3 s)", 3), ("10 s", 10), ("0 (none)", 0)]
BARRIER_COUNT = 2000
PINGPONG_COUNT = 20000
BULK_MIB = 512
SCALE_KS = [1024, 4096, 16384]
PMI_NS = [16, 64, 256]
RUN_LIMIT_S = 300
SLURM_NS = [16, 64, 256]
SLURM_SHAPE = ["-N3", "-n256", "--overcommit"]  # one allocation for every N
# Wire-up with and without --bind-to core, side by side.
BINDING_NS = [2, 16, 64]
# Ranks' standard output on a pseudo-terminal (the default) against pipes:
# a job that only prints, and wire-up.
OUTPUT_RANKS = 4
OUTPUT_LINES = 100000
OUTPUT_WIREUP_NS = [16, 256, 1024]


def log(text):
    print(text, file=sys.stderr, flush=True)


class Skip(Exception):
    """A measurement that cannot be made here; the text says why."""


def run_usage(cmd, limit=RUN_LIMIT_S, capture=False, env=None, split_cpu=False):
    """Runs cmd to completion; returns (seconds, stdout, the resource usage of
    the command and every process it waited for, and with split_cpu=True
    (the command's own CPU seconds, those of the processes it waited for),
    else None). Raises on failure or after limit seconds."""
    split = None
    with tempfile.TemporaryFile(mode="w+") as err:
        t0 = time.perf_counter()
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                                stderr=err, text=True, env=env)
        timer = threading.Timer(limit, proc.kill)
        timer.start()
        try:
            out = proc.stdout.read() if capture else ""
            if split_cpu:
                # Its own share is known only while it is a zombie: wait
                # without reaping, then read it.
                os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
                own = own_cpu(proc.pid)
            _, status, usage = os.wait4(proc.pid, 0)
            if split_cpu:
                split = own, max(0.0, usage.ru_utime + usage.ru_stime - own)
        finally:
            timer.cancel()
        took = time.perf_counter() - t0
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            err.seek(0)
            tail = err.read().strip().splitlines()[-3:]
            raise RuntimeError(f"{' '.join(cmd[:6])} exited {proc.returncode}: {' / '.join(tail)}")
    return took, out, usage, split


def run(cmd, limit=RUN_LIMIT_S, capture=False, cpu=False, switches=False, env=None,
        split_cpu=False):
    """Runs cmd to completion; returns (seconds, stdout), or with cpu=True
    (seconds, stdout, CPU seconds of the command and every process it
    waited for), with switches=True also their context switches, with
    split_cpu=True (seconds, stdout, the command's own CPU seconds, those of
    the processes it waited for). Raises on failure or after limit seconds."""
    took, out, usage, split = run_usage(cmd, limit, capture, env, split_cpu)
    if split_cpu:
        return (took, out) + split
    if cpu and switches:
        return took, out, usage.ru_utime + usage.ru_stime, usage.ru_nvcsw + usage.ru_nivcsw
    if cpu:
        return took, out, usage.ru_utime + usage.ru_stime
    return took, out


def own_cpu(pid):
    """CPU seconds of the zombie pid itself, without the children it reaped.
    /proc/PID/stat counts in clock ticks (10 ms: half a 16-rank launcher's
    share); the scheduler's own count in /proc/PID/schedstat is in ns, but
    for the main thread only, so it stands for the process only where it is
    no less than the ticks, which count every thread."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    ticks = (int(fields[11]) + int(fields[12])) / tick
    try:
        with open(f"/proc/{pid}/schedstat") as f:
            precise = int(f.read().split()[0]) / 1e9
    except (OSError, ValueError, IndexError):
        return ticks
    return precise if precise >= ticks else ticks


def field(text, name):
    m = re.search(r"\b" + re.escape(name) + r"=([0-9.]+)", text)
    if not m:
        raise RuntimeError(f"no {name}= in output: {text.strip()[:200]}")
    return float(m.group(1))


def median(values):
    return statistics.median(values) if values else None


class Bench(MultiHost, OpenMpi, Spawn):
    # For the sections of multi_host.py.
    run = staticmethod(run)
    log = staticmethod(log)
    median = staticmethod(median)
    Skip = Skip

    def __init__(self, args):
        self.args = args
        self.rounds = args.rounds
        b = os.path.abspath(args.build)
        self.zavare_run = os.path.join(b, "launcher", "zavare_run")
        self.bin = lambda name: os.path.join(b, "bench", name)
        self.rows = []  # (section, measure, figure, reference, ref figure, ratio, goal, verdict)
        self.notes = []
        self.series = {}  # the drawing's lines: {label: {n: seconds}}

    # ----------------------------------------------------------- helpers
    def row(self, section, measure, figure, reference="", ref_figure="", ratio="",
            goal="", verdict=""):
        self.rows.append((section, measure, figure, reference, ref_figure, ratio, goal, verdict))

    def plot_point(self, label, n, seconds):
        if seconds is not None:
            self.series.setdefault(label, {})[n] = seconds

    @staticmethod
    def fmt_s(seconds):
        if seconds is None:
            return "n/a"
        if seconds < 0.001:
            return f"{seconds * 1e6:.1f} us"
        if seconds < 1:
            return f"{seconds * 1000:.1f} ms"
        return f"{seconds:.2f} s"

    @staticmethod
    def ratio(a, b):
        if a is None or b in (None, 0):
            return None
        return a / b

    @staticmethod
    def fmt_ratio(r):
        return "" if r is None else f"{r:.2f}x"

    @staticmethod
    def spread(ratios):
        """" [low-high]": the middle half of the ratios of single pairs
        (all of them when fewer than four), how far one pair strays."""
        each = sorted(r for r in ratios if r is not None)
        if len(each) >= 4:
            q = statistics.quantiles(each, n=4)
            return f" [{q[0]:.2f}-{q[2]:.2f}]"
        if each:
            return f" [{each[0]:.2f}-{each[-1]:.2f}]"
        return ""

    @staticmethod
    def verdict(ok):
        return "met" if ok else "MISSED"

    # ----------------------------------------------------------- 1. wire-up
    def hydra_path(self):
        """mpiexec.hydra's path; raises Skip saying why it is not compared."""
        if self.args.no_hydra:
            raise Skip("skipped (--no-hydra)")
        hydra = shutil.which("mpiexec.hydra")
        if hydra is None:
            raise Skip("mpiexec.hydra not installed")
        return hydra

    def hydra_setup(self):
        """The other launcher's command line for an N-rank job, and its label;
        raises Skip when it cannot run here."""
        hydra = self.hydra_path()
        candidates = []
        lib_build = self.bin("pmi1_rank_lib")
        if os.path.exists(lib_build):
            candidates.append((lib_build, "Hydra + PMI-1 (libpmi)"))
        candidates.append((self.bin("pmi1_rank"),
                           "Hydra + PMI-1 (simple PMI-1 wire calls; no pmi.h/-lpmi here)"))
        mpi = self.bin("mpi_rank")
        if os.path.exists(mpi):
            candidates.append((mpi, "Hydra + MPI_Init/MPI_Barrier/MPI_Finalize (no PMI-1 program)"))
        problems = []
        for program, label in candidates:
            try:
                run([hydra, "-launcher", "fork", "-n", "2", program], limit=60)
                return (lambda n, p=program: [hydra, "-launcher", "fork", "-n", str(n), p]), label
            except Exception as e:  # noqa: BLE001 - any failure means "try the next"
                problems.append(f"{os.path.basename(program)}: {e}")
        raise Skip("Hydra does not run here: " + "; ".join(problems))

    def wireup(self):
        log("wire-up ...")
        hydra_cmd, hydra_label, hydra_skip = None, "Hydra", None
        try:
            hydra_cmd, hydra_label = self.hydra_setup()
        except Skip as e:
            hydra_skip = str(e)
        zr = {n: [] for n in WIREUP_NS}
        floor = {n: [] for n in WIREUP_NS}
        zr_cpu = {n: [] for n in WIREUP_NS}
        floor_cpu = {n: [] for n in WIREUP_NS}
        zr_csw = {n: [] for n in WIREUP_NS}
        floor_csw = {n: [] for n in WIREUP_NS}
        hy = {n: [] for n in WIREUP_NS}
        hy_err = {}
        hy_rounds = {n: 0 for n in WIREUP_NS}
        for rnd in range(self.rounds):
            for n in WIREUP_NS:
                for _ in range(WIREUP_REPEATS.get(n, 1)):
                    t, _, c, w = run([self.zavare_run, "-n", str(n), self.bin("wireup_rank")],
                                     cpu=True, switches=True)
                    zr[n].append(t)
                    zr_cpu[n].append(c)
                    zr_csw[n].append(w / n)
                    t, _, c, w = run([self.bin("spawn_floor"), str(n), self.bin("noop")], cpu=True,
                                     switches=True)
                    floor[n].append(t)
                    floor_cpu[n].append(c)
                    floor_csw[n].append(w / n)
                if hydra_cmd is None or n in hy_err or n > self.args.hydra_max_n:
                    continue
                if hy[n] and hy[n][-1] > SLOW_RUN_S:
                    continue
                try:
                    for _ in range(WIREUP_REPEATS.get(n, 1)):
                        hy[n].append(run(hydra_cmd(n))[0])
                    hy_rounds[n] += 1
                except Exception as e:  # noqa: BLE001
                    hy_err[n] = str(e)
            log(f"  round {rnd + 1}/{self.rounds}")
        for n in WIREUP_NS:
            self.plot_point("zavare_run, wire-up job", n, median(zr[n]))
            self.plot_point("spawn floor (fork/exec, reap)", n, median(floor[n]))
            if hy[n]:
                self.plot_point("mpiexec.hydra -launcher fork, PMI-1 job", n, median(hy[n]))
        for n in WIREUP_NS:
            z, f = median(zr[n]), median(floor[n])
            r = self.ratio(z, f)
            goal = verdict = ""
            bound = WIREUP_FLOOR_GOALS.get(n)
            if bound is not None:
                goal = f"<= {bound}x floor"
                verdict = self.verdict(r <= bound)
            self.row("1. Wire-up", f"zavare_run, N={n}", self.fmt_s(z),
                     "spawn floor (fork/exec, reap)", self.fmt_s(f), self.fmt_ratio(r), goal, verdict)
        for n in WIREUP_NS:
            z = median(zr[n])
            if hydra_skip:
                ref, why = "n/a", hydra_skip
            elif n in hy_err:
                ref, why = "n/a", hy_err[n]
            elif n > self.args.hydra_max_n:
                ref, why = "n/a", f"skipped (above --hydra-max-n {self.args.hydra_max_n})"
            else:
                ref, why = median(hy[n]), None
            if ref == "n/a":
                self.row("1. Wire-up", f"zavare_run, N={n}", self.fmt_s(z), hydra_label,
                         "n/a", "", "<= 0.5x Hydra" if n in (16, 256) else "", why)
                continue
            r = self.ratio(z, ref)
            label = hydra_label
            if hy_rounds[n] < self.rounds:
                label += f" ({hy_rounds[n]} round{'s' if hy_rounds[n] != 1 else ''}: one takes "
                label += f"over {SLOW_RUN_S:.0f} s)"
            goal = verdict = ""
            if n in (16, 256):
                goal = "<= 0.5x Hydra"
                verdict = self.verdict(r <= 0.5)
            self.row("1. Wire-up", f"zavare_run, N={n}", self.fmt_s(z), label,
                     self.fmt_s(ref), self.fmt_ratio(r), goal, verdict)
        # CPU time of the whole job (launcher and ranks): what the wall time
        # is made of on a 2-core machine, and far steadier under others' load.
        for n in WIREUP_NS:
            z, f = median(zr_cpu[n]), median(floor_cpu[n])
            self.row("1. Wire-up", f"zavare_run, N={n}: CPU time, launcher + ranks",
                     self.fmt_s(z), "spawn floor's CPU time", self.fmt_s(f),
                     self.fmt_ratio(self.ratio(z, f)), "", "")
        # Every wake-up costs both CPU and latency: the voluntary and
        # involuntary context switches of the whole job, per rank.
        for n in WIREUP_NS:
            z, f = median(zr_csw[n]), median(floor_csw[n])
            self.row("1. Wire-up", f"zavare_run, N={n}: context switches per rank",
                     f"{z:.2f}", "spawn floor's, per process", f"{f:.2f}",
                     self.fmt_ratio(self.ratio(z, f)), "", "")

    # ----------------------------------------------------------- binding
    def binding(self):
        """Wire-up with --bind-to core beside the same job unbound, run in
        turn within each round: reading the topology and binding each rank
        in its child before exec must not show in the wire-up time."""
        log("binding ...")
        bound = {n: [] for n in BINDING_NS}
        free = {n: [] for n in BINDING_NS}
        for rnd in range(self.rounds):
            for n in BINDING_NS:
                for _ in range(WIREUP_REPEATS.get(n, 1)):
                    free[n].append(run([self.zavare_run, "-n", str(n), self.bin("wireup_rank")])[0])
                    bound[n].append(run([self.zavare_run, "-n", str(n), "--bind-to", "core",
                                         "--oversubscribe", self.bin("wireup_rank")])[0])
            log(f"  round {rnd + 1}/{self.rounds}")
        for n in BINDING_NS:
            b, f = median(bound[n]), median(free[n])
            r = self.ratio(b, f)
            self.row("Binding", f"zavare_run --bind-to core, N={n}", self.fmt_s(b),
                     "the same, unbound", self.fmt_s(f), self.fmt_ratio(r), "<= 1.1x unbound",
                     self.verdict(r is not None and r <= 1.1))

    # ----------------------------------------------------------- output
    def output(self):
        """Each rank's standard output a pseudo-terminal (the default)
        beside --buffered's pipes, run in turn within each round: a job of
        ranks that only print, the launcher's standard output /dev/null,
        with mpirun (which gives its ranks terminals too) beside them; and
        wire-up, where opening a terminal per rank must not show. A second
        --buffered run of each round, against the first, is the noise; the
        ranks line-buffered on pipes (stdbuf -oL) tell what of the
        terminals' cost is the write per line the C library then makes."""
        log("output ...")
        lines = [self.bin("print_lines"), str(OUTPUT_LINES)]
        np_ = ["-n", str(OUTPUT_RANKS)]
        mpirun = shutil.which("mpirun.openmpi")
        mpirun_why = None if mpirun is not None else "mpirun.openmpi not installed"
        env = openmpi_env()
        pairs = []  # per round: {"pty", "buffered", "again", "mpirun"}
        wire = {n: [] for n in OUTPUT_WIREUP_NS}  # per run: {"pty", "buffered"}
        for rnd in range(self.rounds):
            p = {"pty": run([self.zavare_run] + np_ + lines)[0],
                 "buffered": run([self.zavare_run, "--buffered"] + np_ + lines)[0],
                 "again": run([self.zavare_run, "--buffered"] + np_ + lines)[0],
                 "lines": run([self.zavare_run, "--buffered"] + np_ + ["stdbuf", "-oL"] + lines)[0]}
            if mpirun_why is None:
                try:
                    p["mpirun"] = run([mpirun, "--oversubscribe", "--allow-run-as-root"] + np_ + lines,
                                      env=env)[0]
                except Exception as e:  # noqa: BLE001 - the rest of the section still runs
                    mpirun_why = str(e)[:150]
            pairs.append(p)
            for n in OUTPUT_WIREUP_NS:
                for _ in range(WIREUP_REPEATS.get(n, 1)):
                    cmd = ["-n", str(n), self.bin("wireup_rank")]
                    wire[n].append({"pty": run([self.zavare_run] + cmd)[0],
                                    "buffered": run([self.zavare_run, "--buffered"] + cmd)[0]})
            log(f"  round {rnd + 1}/{self.rounds}")
        sec = "Output"
        job = f"{OUTPUT_RANKS} ranks x {OUTPUT_LINES} lines to /dev/null"
        noise = self.spread(self.ratio(p["again"], p["buffered"]) for p in pairs)
        noise_r = self.ratio(self.median([p["again"] for p in pairs]),
                             self.median([p["buffered"] for p in pairs]))
        self.row(sec, f"zavare_run --buffered, {job}, again (the noise)",
                 self.fmt_s(self.median([p["again"] for p in pairs])), "zavare_run --buffered",
                 self.fmt_s(self.median([p["buffered"] for p in pairs])),
                 self.fmt_ratio(noise_r) + noise, "", "")
        self.pty_row(sec, f"zavare_run (terminals), {job}", [(p["pty"], p["buffered"]) for p in pairs])
        l = [(p["pty"], p["lines"]) for p in pairs]
        self.row(sec, f"zavare_run (terminals), {job}", self.fmt_s(self.median([a for a, _ in l])),
                 "zavare_run --buffered, ranks line-buffered (stdbuf -oL)",
                 self.fmt_s(self.median([b for _, b in l])),
                 self.fmt_ratio(self.ratio(self.median([a for a, _ in l]), self.median([b for _, b in l])))
                 + self.spread(self.ratio(a, b) for a, b in l), "", "")
        if mpirun_why is None:
            m = [(p["pty"], p["mpirun"]) for p in pairs]
            r = self.ratio(self.median([a for a, _ in m]), self.median([b for _, b in m]))
            self.row(sec, f"zavare_run (terminals), {job}", self.fmt_s(self.median([a for a, _ in m])),
                     f"mpirun.openmpi --oversubscribe -n {OUTPUT_RANKS}",
                     self.fmt_s(self.median([b for _, b in m])),
                     self.fmt_ratio(r) + self.spread(self.ratio(a, b) for a, b in m), "", "")
        else:
            self.row(sec, f"zavare_run (terminals), {job}", self.fmt_s(self.median([p["pty"] for p in pairs])),
                     "mpirun.openmpi", "n/a", "", "", mpirun_why)
        for n in OUTPUT_WIREUP_NS:
            self.pty_row(sec, f"zavare_run (terminals), wire-up, N={n}",
                         [(w["pty"], w["buffered"]) for w in wire[n]])

    def pty_row(self, sec, measure, pairs):
        """Terminals' median against pipes', with the middle half of the
        ratios of single pairs; the goal: no more than the noise."""
        a = self.median([x for x, _ in pairs])
        b = self.median([y for _, y in pairs])
        r = self.ratio(a, b)
        self.row(sec, measure, self.fmt_s(a), "zavare_run --buffered (pipes), same job", self.fmt_s(b),
                 self.fmt_ratio(r) + self.spread(self.ratio(x, y) for x, y in pairs),
                 "<= 1.1x --buffered (noise)", self.verdict(r is not None and r <= 1.1))

    # ----------------------------------------------------------- 6. slurm
    def slurm(self):
        """Inside one allocation, the wire-up job under zavare_run (its agents
        started by srun) against `srun -n N` of the no-op program: what Slurm
        itself pays to start N processes. Needs the test cluster (SLT_EXEC
        from scripts/slurm/up.sh) or salloc on PATH."""
        log("slurm ...")
        prefix = [os.environ["SLT_EXEC"]] if os.environ.get("SLT_EXEC") else []
        if not prefix and shutil.which("salloc") is None:
            raise Skip("no Slurm here: no SLT_EXEC (scripts/slurm/up.sh) and no salloc on PATH")
        cmd = prefix + ["salloc", *SLURM_SHAPE, "--immediate=120", sys.executable,
                        os.path.abspath(__file__), "--build", self.args.build,
                        "--rounds", str(self.rounds), "--slurm-inner"]
        took, out = run(cmd, limit=RUN_LIMIT_S * 4, capture=True)
        got = json.loads(out.strip().splitlines()[-1])
        for n in SLURM_NS:
            z, f = median(got["zavare_run"][str(n)]), median(got["srun"][str(n)])
            self.plot_point("zavare_run in a Slurm allocation, wire-up job", n, z)
            self.plot_point("srun -n N in a Slurm allocation, noop", n, f)
            r = self.ratio(z, f)
            self.row("6. Slurm", f"zavare_run, N={n}", self.fmt_s(z),
                     "srun -n N of noop", self.fmt_s(f), self.fmt_ratio(r),
                     "<= 1.5x srun", self.verdict(r is not None and r <= 1.5))
        # Open MPI's hello, the same binary under both, each serving PMIx.
        errors = got.get("ompi_errors", {})
        for n in OMPI_SLURM_NS:
            z = median(got.get("ompi_zavare_run", {}).get(str(n), []))
            f = median(got.get("ompi_srun", {}).get(str(n), []))
            self.plot_point("zavare_run in a Slurm allocation, Open MPI hello", n, z)
            self.plot_point("srun --mpi=pmix in a Slurm allocation, Open MPI hello", n, f)
            r = self.ratio(z, f)
            why = "; ".join(f"{name}: {errors.get(name) or errors.get(f'{name} {n}')}"
                            for name in ("zavare_run", "srun")
                            if errors.get(name) or errors.get(f"{name} {n}"))
            self.row("6. Slurm", f"Open MPI hello under zavare_run, N={n}", self.fmt_s(z),
                     "srun --mpi=pmix -n N, same binary", self.fmt_s(f), self.fmt_ratio(r),
                     "<= 1x srun", why or self.verdict(r is not None and r <= 1.0))
        self.notes.append(f"6. Slurm: one allocation ({' '.join(SLURM_SHAPE)}) of "
                          f"{os.environ.get('SLT_EXEC') and 'the test cluster' or 'this Slurm'}, "
                          f"{took:.0f} s in all; both place ranks block-wise, so the smaller "
                          f"jobs fit on the first node.")

    def slurm_inner(self):
        """Runs inside the allocation: both commands at every N, every round;
        prints the times as one JSON line."""
        times = {"zavare_run": {n: [] for n in SLURM_NS}, "srun": {n: [] for n in SLURM_NS},
                 "ompi_zavare_run": {n: [] for n in OMPI_SLURM_NS},
                 "ompi_srun": {n: [] for n in OMPI_SLURM_NS}, "ompi_errors": {}}
        errors = times["ompi_errors"]
        env = openmpi_env()
        ompi = {"zavare_run": lambda n: [self.zavare_run, "-n", str(n), *zavare_run_mca_options(),
                                         program, str(n)],
                "srun": lambda n: ["srun", "-n", str(n), "--mpi=pmix", program, str(n)]}
        try:
            program = self.ompi_hello()
            for name, cmd in ompi.items():
                why = self.probe(cmd, env)
                if why:
                    errors[name] = why
        except Skip as e:
            errors["zavare_run"] = errors["srun"] = str(e)
        for _ in range(self.rounds):
            for n in SLURM_NS:
                for _ in range(WIREUP_REPEATS.get(n, 1)):
                    times["zavare_run"][n].append(
                        run([self.zavare_run, "-n", str(n), self.bin("wireup_rank")])[0])
                    times["srun"][n].append(
                        run(["srun", "-n", str(n), "--mpi=none", self.bin("noop")])[0])
                    if n not in OMPI_SLURM_NS:
                        continue
                    for name, cmd in ompi.items():
                        if name in errors or f"{name} {n}" in errors:
                            continue
                        try:
                            times["ompi_" + name][n].append(run(cmd(n), env=env)[0])
                        except Exception as e:  # noqa: BLE001 - the row says why
                            errors[f"{name} {n}"] = str(e)[:160]
        print(json.dumps(times))

    # ----------------------------------------------------------- 10. PMI-1
    def pmi(self):
        """Programs that speak PMI-1 (the bench's own client, MPICH's library
        inside an MPI program), the same binary under both launchers, runs
        alternating within each round."""
        log("PMI-1 and MPI jobs ...")
        hydra, skip = None, None
        try:
            hydra = self.hydra_path()
        except Skip as e:
            skip = str(e)
        # Settings reach MPI ranks only through the environment, the same
        # way under both launchers. Shared memory only, as on one host.
        env = dict(os.environ)
        env.setdefault("UCX_TLS", "self,sm")
        # Title, program, goals (at most this times Hydra's wall time), and
        # whether to show where the CPU goes.
        jobs = [("PMI-1 job (put, fence, every rank gets every key)", self.bin("pmi1_rank"),
                 {64: 0.3, 256: 0.3}, True),
                ("MPI_Init/MPI_Barrier/MPI_Finalize (MPICH)", self.bin("mpi_rank"),
                 {16: 1.0, 64: 1.0, 256: 1.0}, False)]
        for title, program, goals, cpu_rows in jobs:
            section = "10. " + title
            if not os.path.exists(program):
                self.row(section, "zavare_run", "n/a", "", "", "", "",
                         f"{os.path.basename(program)} not built (no MPI found)")
                continue
            zr = {n: [] for n in PMI_NS}
            hy = {n: [] for n in PMI_NS}
            # CPU seconds: zavare_run's own, its ranks', and Hydra's whole tree.
            cpu = {k: {n: [] for n in PMI_NS} for k in ("launcher", "ranks", "hydra")}
            errors = {}
            for rnd in range(self.rounds):
                for n in PMI_NS:
                    if n in errors:
                        continue
                    try:
                        took, _, own, ranks = run([self.zavare_run, "-n", str(n), program],
                                                  env=env, split_cpu=True)
                        zr[n].append(took)
                        cpu["launcher"][n].append(own)
                        cpu["ranks"][n].append(ranks)
                        if skip is None and not (hy[n] and hy[n][-1] > SLOW_RUN_S):
                            took, _, whole = run([hydra, "-launcher", "fork", "-n", str(n),
                                                  program], env=env, cpu=True)
                            hy[n].append(took)
                            cpu["hydra"][n].append(whole)
                    except Exception as e:  # noqa: BLE001 - the row says why
                        errors[n] = str(e)[:160]
                log(f"  {os.path.basename(program)}: round {rnd + 1}/{self.rounds}")
            for n in PMI_NS:
                z, h = median(zr[n]), median(hy[n])
                r = self.ratio(z, h)
                goal = f"<= {goals[n]:g}x Hydra" if n in goals else ""
                if n in errors:
                    verdict = errors[n]
                elif h is None:
                    verdict = skip or ""
                else:
                    verdict = self.verdict(r <= goals[n]) if n in goals else ""
                self.row(section, f"zavare_run, N={n}", self.fmt_s(z),
                         "mpiexec.hydra -launcher fork, same binary",
                         self.fmt_s(h), self.fmt_ratio(r), goal, verdict)
            if cpu_rows:
                self.pmi_cpu_rows(section, cpu, hy)

    def pmi_cpu_rows(self, section, cpu, hy):
        """Where the PMI-1 job's CPU goes, and the ratio to Hydra that a
        launcher costing nothing would reach: its ranks' own CPU time spread
        over every CPU, before any start-up is counted."""
        cpus = os.cpu_count() or 1
        for n in PMI_NS:
            own, ranks = median(cpu["launcher"][n]), median(cpu["ranks"][n])
            whole, h = median(cpu["hydra"][n]), median(hy[n])
            if own is None:
                continue
            self.row(section, f"CPU of zavare_run itself, N={n}", f"{own:.3f} CPU-s",
                     "Hydra: mpiexec, proxy and ranks",
                     "" if whole is None else f"{whole:.3f} CPU-s", "", "", "")
            self.row(section, f"CPU of the ranks under zavare_run, N={n}", f"{ranks:.3f} CPU-s",
                     "", "", "", "", "")
            floor = ranks / cpus
            self.row(section, f"floor: ranks' CPU / {cpus} CPUs, N={n}", self.fmt_s(floor),
                     "mpiexec.hydra -launcher fork, same binary", self.fmt_s(h),
                     self.fmt_ratio(self.ratio(floor, h)), "",
                     "no launcher's ratio goes below this here")

    # ----------------------------------------------------------- 2. idle
    def idle(self):
        log("idle keep-alive ...")
        results = {label: [] for label, _ in IDLE_LIMITS}
        for rnd in range(self.rounds):
            for label, limit in IDLE_LIMITS:
                with tempfile.TemporaryDirectory(prefix="zavare-idle-") as d:
                    run([self.zavare_run, "--linger", str(IDLE_SECONDS), "--rank-timeout", str(limit),
                         "-n", str(IDLE_RANKS), self.bin("idle_rank"), d],
                        limit=IDLE_SECONDS + 60)
                    files = glob.glob(os.path.join(d, "idle.*"))
                    if len(files) != IDLE_RANKS:
                        raise RuntimeError(f"idle: {len(files)} of {IDLE_RANKS} ranks reported")
                    cpu = wall = 0.0
                    for path in files:
                        c, w = (float(x) for x in open(path).read().split())
                        cpu += c
                        wall += w
                    results[label].append(cpu / wall)
            log(f"  round {rnd + 1}/{self.rounds}")
        for label, limit in IDLE_LIMITS:
            v = median(results[label])
            goal = verdict = ""
            if limit == 3:
                goal = "<= 0.001"
                verdict = self.verdict(v <= 0.001)
            self.row("2. Idle keep-alive", f"{IDLE_RANKS} ranks, {IDLE_SECONDS} s, time limit {label}",
                     f"{v:.6f} CPU-s/rank-s", "goal ceiling", "0.001",
                     self.fmt_ratio(v / 0.001), goal, verdict)

    # ----------------------------------------------------------- 3. barrier
    def barrier(self):
        log("barrier latency ...")
        bar = {2: [], 8: []}
        # The round trip is two wake-ups; on this kind of machine one across
        # CPUs costs far more than one on the same CPU, and where the
        # scheduler puts the pair varies from run to run. Both placements
        # are measured; the goal is judged against the cheaper one, the
        # floor.
        rtt = {"0,0": [], "0,1": []}
        for rnd in range(self.rounds):
            for cpus in rtt:
                _, out = run([self.bin("pingpong"), "--cpus", cpus, str(PINGPONG_COUNT)],
                             capture=True)
                rtt[cpus].append(field(out, "median"))
            for n in bar:
                _, out = run([self.zavare_run, "-n", str(n), self.bin("barrier_rank"),
                              str(BARRIER_COUNT)], capture=True)
                bar[n].append(field(out, "median"))
            log(f"  round {rnd + 1}/{self.rounds}")
        same, across = median(rtt["0,0"]), median(rtt["0,1"])
        for n in bar:
            v = median(bar[n])
            measure = f"{n} ranks, {BARRIER_COUNT} barriers in a row, median"
            goal = verdict = ""
            if n == 2:
                goal = "<= 3x round trip"
                verdict = self.verdict(v / same <= 3)
            self.row("3. Barrier", measure, f"{v:.1f} us",
                     "loopback TCP 1-byte round trip, one CPU", f"{same:.1f} us",
                     self.fmt_ratio(v / same), goal, verdict)
            if n == 2:
                self.row("3. Barrier", measure, f"{v:.1f} us",
                         "loopback TCP 1-byte round trip, two CPUs", f"{across:.1f} us",
                         self.fmt_ratio(v / across), "", "")

    # ----------------------------------------------------------- 4. scale
    def one_scale_run(self, k):
        launcher = subprocess.Popen([self.zavare_run, "--external-ranks", "-n", str(k)],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
        try:
            line = launcher.stdout.readline()
            host = re.search(r"ZAVARE_HOST=(\S+)", line)
            port = re.search(r"ZAVARE_PORT=(\d+)", line)
            if not host or not port:
                raise RuntimeError(f"zavare_run --external-ranks printed {line!r}")
            _, out = run([self.bin("loadgen"), host.group(1), port.group(1), str(k),
                          str(launcher.pid)], capture=True)
            status = launcher.wait(timeout=60)
            if status != 0:
                raise RuntimeError(f"zavare_run --external-ranks -n {k} exited {status}: "
                                   + launcher.stderr.read().strip()[-300:])
            return out
        finally:
            if launcher.poll() is None:
                launcher.kill()
                launcher.wait()

    def scale(self):
        log("launcher scale ...")
        base, res = [], {k: [] for k in SCALE_KS}
        bulk = []
        for rnd in range(self.rounds):
            for _ in range(3):
                _, out = run([self.bin("pingpong"), "--bulk", str(BULK_MIB)], capture=True)
                bulk.append(field(out, "bulk_bytes_per_s"))
            base.append(field(self.one_scale_run(1), "vmhwm_kb"))
            for k in SCALE_KS:
                out = self.one_scale_run(k)
                res[k].append({name: field(out, name) for name in
                               ("hello_to_table_s", "table_bytes", "vmhwm_kb", "barrier_s")})
            log(f"  round {rnd + 1}/{self.rounds}")
        base_kb = median(base)
        ref_bw = median(bulk)
        for k in SCALE_KS:
            t = median([r["hello_to_table_s"] for r in res[k]])
            table_bytes = res[k][0]["table_bytes"]
            bw = median([r["table_bytes"] / r["hello_to_table_s"] for r in res[k]])
            hwm = median([r["vmhwm_kb"] for r in res[k]])
            per_rank = (hwm - base_kb) * 1024 / k
            self.row("4. Launcher scale", f"K={k}: last hello -> last table ({table_bytes / 2**20:.0f} MiB of tables)",
                     self.fmt_s(t), "", "", "", "", "")
            self.row("4. Launcher scale", f"K={k}: tables delivered per second",
                     f"{bw / 2**30:.2f} GiB/s", "loopback TCP bulk, one stream",
                     f"{ref_bw / 2**30:.2f} GiB/s", self.fmt_ratio(bw / ref_bw), "", "")
            goal = verdict = ""
            if k == 16384:
                goal = "<= 2 KiB/rank beyond blocks"
                verdict = self.verdict(per_rank - 2 * ADDR_BLOCK <= 2048)
            self.rss_growth_row("4. Launcher scale", f"K={k}", per_rank, goal, verdict)
        self.notes.append(f"Launcher peak RSS baseline (1 simulated rank): {base_kb:.0f} KiB.")

    # ----------------------------------------------------------- microbenchmarks
    def micro(self):
        log("microbenchmarks ...")
        _, out = run([self.bin("engine_bench"), "--benchmark_format=json",
                      f"--benchmark_repetitions={self.rounds}",
                      "--benchmark_report_aggregates_only=true"], capture=True, limit=600)
        data = json.loads(out)
        med = {}
        extra = {}
        # One repetition reports no aggregates: take the run itself then.
        wanted = "median" if self.rounds > 1 else None
        for b in data["benchmarks"]:
            if b.get("aggregate_name") != wanted:
                continue
            name = b.get("run_name", b["name"])
            unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
            med[name] = b["real_time"] * unit
            if "table_buffers" in b:
                extra[name] = b["table_buffers"]
        def get(prefix):
            for name, v in med.items():
                if name.startswith(prefix):
                    return name, v
            raise RuntimeError(f"no benchmark {prefix}")
        _, all_hellos = get("BM_EngineAllHellos")
        name, assembly = get("BM_EngineTableAssembly")
        _, copy_floor = get("BM_TableCopyFloor")
        buffers = extra.get(name)
        self.row("5. Microbenchmarks", "engine: 16384 hellos in, table out to all",
                 self.fmt_s(all_hellos), "", "", "", "", "")
        self.row("5. Microbenchmarks",
                 f"engine: table assembly + hand-out (last hello), {buffers:.0f} table buffer(s)"
                 if buffers is not None else "engine: table assembly + hand-out (last hello)",
                 self.fmt_s(assembly), "16384 blocks copied into one table",
                 self.fmt_s(copy_floor), self.fmt_ratio(assembly / copy_floor),
                 "table built once, shared", self.verdict(buffers == 1) if buffers is not None else "")
        _, floor = get("BM_SplitFloor")
        for sep, label in (("0", "spaces (as the launcher sends)"), ("1", "semicolons")):
            _, v = get(f"BM_SplitHostnames/names:100000/semicolons:{sep}")
            self.row("5. Microbenchmarks", f"client: split 100000 host names, {label}",
                     self.fmt_s(v), "one linear pass over the same text", self.fmt_s(floor),
                     self.fmt_ratio(v / floor), "", "")

    # ----------------------------------------------------------- output
    def print_table(self):
        head = ("Measure", "Figure", "Reference", "Ref. figure", "Ratio", "Goal", "Verdict")
        rows = [(f"{s}: {m}",) + tuple(rest[:6]) for (s, m, *rest) in self.rows]
        widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
        def line(cells):
            return "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"
        print(line(head))
        print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
        for r in rows:
            print(line(r))
        for n in self.notes:
            print(f"\n{n}")


ALL_SECTIONS = ("wireup", "binding", "output", "idle", "barrier", "scale", "micro", "pmi", "slurm", "sshwire",
                "links", "agents", "regress", "multi", "pmixcost", "ompi", "ompisys", "ompissh", "spawn")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", required=True, help="the Release build tree")
    ap.add_argument("--rounds", type=int, default=5, help="rounds per figure (default 5)")
    ap.add_argument("--only", default=",".join(ALL_SECTIONS),
                    help="comma-separated sections to run")
    ap.add_argument("--no-hydra", action="store_true", help="skip the Hydra comparison")
    ap.add_argument("--hydra-max-n", type=int, default=1024,
                    help="largest N run under Hydra (default 1024)")
    ap.add_argument("--slurm-inner", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--svg", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "wireup.svg"),
                    help="where to draw wire-up time against N (default bench/wireup.svg)")
    ap.add_argument("--before", default="",
                    help="Release tree of the fixed commit the sections regress and multi compare with")
    ap.add_argument("--before-label", default="", help=argparse.SUPPRESS)
    ap.add_argument("--before-missing", default="", help=argparse.SUPPRESS)
    # Read by run.sh, which builds that commit's tree and passes it as --before.
    ap.add_argument("--before-commit", default="", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.rounds < 1:
        ap.error("--rounds must be at least 1")
    bench = Bench(args)
    if args.slurm_inner:
        bench.slurm_inner()
        return 0
    started = time.perf_counter()
    sections = [s.strip() for s in args.only.split(",") if s.strip()]
    for s in sections:
        if s not in ALL_SECTIONS:
            ap.error(f"unknown section {s}")
    try:
        for s in sections:
            section_started = time.perf_counter()
            try:
                getattr(bench, s)()
            except Skip as e:
                bench.row(s, "skipped", str(e)[:200])
            except Exception as e:  # noqa: BLE001 - report and go on with the rest
                bench.row(s, "FAILED", str(e)[:200])
            log(f"{s}: {time.perf_counter() - section_started:.0f} s")
    finally:
        bench.close_namespace_hosts()
    bench.notes.append(f"{bench.rounds} round(s), medians; whole run {time.perf_counter() - started:.0f} s; "
                       f"host {os.uname().nodename}, {os.cpu_count()} CPUs.")
    why = write_wireup_svg(bench.series, args.svg,
                           f"Wire-up time against N ({bench.rounds} round(s), medians; "
                           f"{os.cpu_count()} CPUs)")
    bench.notes.append(f"Wire-up time against N drawn in {args.svg}." if why is None
                       else f"No drawing: {why}.")
    bench.print_table()
    return 1 if any(r[1] == "FAILED" for r in bench.rows) else 0


if __name__ == "__main__":
    sys.exit(main())
