"""The bench's spawn rows: one MPI_Comm_spawn from a one-rank Open MPI job,
and an mpi4py MPIPoolExecutor, under zavare_run against Open MPI's own
mpirun on this host. Mixed into bench.py's Bench, which provides run, row,
log, median, plot_point and the formats; the Open MPI settings are those
of openmpi.py."""

import os
import re
import shutil
import tempfile

from openmpi import openmpi_env

SPAWN_NS = [1, 4, 16]
# Pairs a round: every job here takes a few tenths of a second.
SPAWN_REPEATS = 5
POOL_REPEATS = 5
POOL_TASKS = 200
POOL_WORKERS = 4
# Debian's own Python, whose mpi4py (python3-mpi4py) is built against the
# Open MPI that mpirun.openmpi belongs to.
POOL_PYTHON = "/usr/bin/python3"
POOL_SCRIPT = f"""from mpi4py.futures import MPIPoolExecutor
if __name__ == "__main__":
    with MPIPoolExecutor(max_workers={POOL_WORKERS}) as ex:
        print(sum(ex.map(pow, range({POOL_TASKS}), [2] * {POOL_TASKS})))
"""
POOL_SUM = sum(i * i for i in range(POOL_TASKS))
LAUNCHERS = ("zavare_run", "mpirun")


def spawn_times(out):
    """{spawn, first, all}: the seconds spawn_rank prints, from before its
    MPI_Comm_spawn to the call's return, the first message and the last."""
    got = {}
    for name in ("spawn", "first", "all"):
        m = re.search(r"\b" + name + r"_s=([0-9.]+)", out)
        if not m:
            raise RuntimeError(f"no {name}_s= in spawn_rank's output: {out.strip()[:200]}")
        got[name] = float(m.group(1))
    return got


class Spawn:
    def spawn(self):
        """MPI_Comm_spawn of N processes from a one-rank job (bench/spawn_rank,
        the time to the first and the last message back as it measures them,
        and the whole job's wall time), then an MPIPoolExecutor mapping small
        tasks over its workers (the job's wall time): zavare_run -n 1 against
        mpirun.openmpi --oversubscribe -n 1, the same programs, alternating
        in pairs whose order flips."""
        self.log("spawn ...")
        sec = "16. Spawn"
        program = self.bin("spawn_rank")
        if not os.path.exists(program):
            raise self.Skip("spawn_rank not built (no mpicc.openmpi: install openmpi-bin, libopenmpi-dev)")
        env = openmpi_env()
        prefix = {"zavare_run": [self.zavare_run, "--rank-timeout", "600", "-n", "1"]}
        mpirun = shutil.which("mpirun.openmpi")
        errors = {}
        if mpirun is None:
            errors["mpirun"] = "mpirun.openmpi not installed"
        else:
            prefix["mpirun"] = [mpirun, "--oversubscribe", "-n", "1"]
        with tempfile.TemporaryDirectory(prefix="zavare-pool-") as tmp:
            script = os.path.join(tmp, "prog.py")
            with open(script, "w") as f:
                f.write(POOL_SCRIPT)
            jobs = {n: (lambda pre, n=n: pre + [program, str(n)]) for n in SPAWN_NS}
            jobs["pool"] = lambda pre: pre + [POOL_PYTHON, script]
            for name in list(prefix):
                try:
                    self.run(jobs[1](prefix[name]), env=env, limit=60)
                except Exception as e:  # noqa: BLE001 - the row says why
                    errors[name] = str(e)[:160]
                    del prefix[name]
            # {job: [{launcher: {figure: seconds}}]}, one dict a pair. A run
            # that fails (mpirun's spawn of 16 crashes now and then) is
            # counted, and its pair left out of the figures.
            pairs = {job: [] for job in jobs}
            failed = {}
            flip = False
            for rnd in range(self.rounds):
                for job in jobs:
                    for _ in range(POOL_REPEATS if job == "pool" else SPAWN_REPEATS):
                        order = sorted(prefix, reverse=flip)
                        flip = not flip
                        pair = {}
                        for name in order:
                            try:
                                pair[name] = self.spawn_job(jobs[job](prefix[name]), env, job)
                            except Exception as e:  # noqa: BLE001 - the row says why
                                failed.setdefault((name, job), []).append(str(e)[:160])
                        pairs[job].append(pair)
                self.log(f"  round {rnd + 1}/{self.rounds}")

        def why(job):
            texts = [f"{name}: {errors[name]}" for name in LAUNCHERS if name in errors]
            texts += [f"{name} failed {len(failed[(name, job)])} of {len(pairs[job])} runs: {failed[(name, job)][0]}"
                      for name in LAUNCHERS if (name, job) in failed]
            return "; ".join(texts)

        def complete(job):
            return [p for p in pairs[job] if len(p) == len(prefix)]

        def fig(job, name, what):
            return self.median([p[name][what] for p in complete(job) if name in p])

        def compare(job, what, measure):
            z, m = fig(job, "zavare_run", what), fig(job, "mpirun", what)
            r = self.ratio(z, m)
            each = self.spread(self.ratio(p["zavare_run"][what], p["mpirun"][what])
                               for p in complete(job) if len(p) == 2)
            verdict = "" if r is None else self.verdict(r <= 1.0)
            self.row(sec, measure, self.fmt_s(z), "mpirun.openmpi --oversubscribe -n 1, same program",
                     self.fmt_s(m), "" if r is None else self.fmt_ratio(r) + each, "<= 1x mpirun",
                     "; ".join(t for t in (verdict, why(job)) if t))
            return z, m

        for n in SPAWN_NS:
            z, m = compare(n, "first", f"MPI_Comm_spawn of {n} from 1 rank, to the first message")
            self.plot_point("zavare_run, MPI_Comm_spawn to first message", n, z)
            self.plot_point("mpirun, MPI_Comm_spawn to first message", n, m)
            if n > 1:
                compare(n, "all", f"MPI_Comm_spawn of {n} from 1 rank, to the last message")
            compare(n, "wall", f"the same, spawn of {n}: the whole job's wall time")
        compare("pool", "wall", f"MPIPoolExecutor, {POOL_TASKS} tasks over {POOL_WORKERS} workers: wall")

    def spawn_job(self, cmd, env, job):
        """One run of a job of the spawn rows: its wall time, and spawn_rank's
        own times; the pool's answer is checked."""
        took, out = self.run(cmd, env=env, capture=True)
        if job == "pool":
            if out.split() != [str(POOL_SUM)]:
                raise RuntimeError(f"the pool printed {out.strip()[:100]!r}, not {POOL_SUM}")
            return {"wall": took}
        return dict(spawn_times(out), wall=took)
