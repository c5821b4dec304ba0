"""The bench's Open MPI rows: an Open MPI MPI_Init/MPI_Finalize job under
zavare_run against Open MPI's own mpirun on this host, and what serving PMIx
beside PMI-1 by default costs a job that uses neither. Mixed into bench.py's
Bench, which provides run, row, log, median and the formats."""

import os
import shutil
import tempfile

OMPI_NS = [8, 16, 64, 256]
OMPI_REPEATS = {8: 3, 16: 3, 64: 2}
# Where the CPU of the whole process tree (launcher, agents, ranks) is
# held to a goal against mpirun's.
OMPI_TREE_CPU_NS = (8, 64)
TREE_CPU_BOUND = 0.9
# Across namespace hosts over their sshd, the same hosts for both
# launchers.
OMPI_SSH_HOSTS = 4
OMPI_SSH_NS = [16, 64]
OMPI_SSH_REPEATS = {16: 3, 64: 2}
# Inside the Slurm allocation (bench.py's section 6).
OMPI_SLURM_NS = [16, 64]
PMIX_COST_NS = [16, 64, 256]
PMIX_COST_REPEATS = {16: 5, 64: 3}
# What "within noise" means for a job that does not use PMIx: the bound the
# before/after rows hold a change to.
PMIX_COST_BOUND = 1.1
OWN_CPU_BOUND = 0.25
# The PMIx server's fixed cost: a one-rank job of `true` served PMIx (the
# default) against PMI-1 alone, pairs a round.
PMIX_TRUE_PAIRS = 6
PMIX_TRUE_BOUND = 1.15
# How many files under /sys an Open MPI rank may open beyond what it opens
# under mpirun, which hands its ranks the host's topology.
OMPI_SYS_NS = [1, 4]
OMPI_SYS_MARGIN = 5

# Open MPI's own transports, the same under every launcher: the ob1
# messaging layer over shared memory and TCP, never UCX (which may not work
# across network namespaces here), and no single-copy shared memory (it
# needs ptrace rights between ranks that a container may not grant).
OMPI_MCA = {
    "OMPI_MCA_pml": "ob1",
    "OMPI_MCA_btl": "self,vader,tcp",
    "OMPI_MCA_btl_vader_single_copy_mechanism": "none",
}


def openmpi_env():
    """The bench's environment with Open MPI's settings; as root, also the
    two variables without which mpirun refuses to start (ranks started by
    zavare_run or srun never read them)."""
    env = dict(os.environ)
    env.update(OMPI_MCA)
    if os.geteuid() == 0:
        env.update(OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
    return env


def zavare_run_mca_options():
    """The same settings as zavare_run options, for ranks on other hosts."""
    opts = []
    for name, value in OMPI_MCA.items():
        opts += ["-x", f"{name}={value}"]
    return opts


class OpenMpi:
    def ompi_hello(self):
        """The Open MPI hello's path; raises Skip when it was not built."""
        program = self.bin("ompi_hello")
        if not os.path.exists(program):
            raise self.Skip("ompi_hello not built (no mpicc.openmpi: install openmpi-bin, libopenmpi-dev)")
        return program

    def probe(self, cmd, env):
        """None when a 2-rank job of cmd runs, else why not. Spares the
        rounds a launcher that cannot run the job at all: under a launcher
        without PMIx every rank starts as a one-rank job of its own, with a
        daemon each."""
        try:
            self.run(cmd(2), env=env, limit=60)
            return None
        except Exception as e:  # noqa: BLE001 - the row says why
            return str(e)[:160]

    # ----------------------------------------------------------- 13. Open MPI
    def ompi(self):
        """The same Open MPI binary under zavare_run -n N and under mpirun.openmpi
        --oversubscribe -n N, alternating within each round: wall time, each
        launcher's own CPU and its ranks'."""
        self.log("Open MPI jobs ...")
        sec = "13. Open MPI hello (MPI_Init/MPI_Finalize)"
        program = self.ompi_hello()
        env = openmpi_env()
        # mpirun has no start-up time limit; zavare_run's default (10 s + N/20)
        # is far below what hundreds of Open MPI ranks take on two cores.
        launchers = {"zavare_run": lambda n: [self.zavare_run, "--rank-timeout", "600", "-n", str(n),
                                              program, str(n)]}
        mpirun = shutil.which("mpirun.openmpi")
        errors = {}
        if mpirun is None:
            errors["mpirun"] = "mpirun.openmpi not installed"
        else:
            launchers["mpirun"] = lambda n: [mpirun, "--oversubscribe", "-n", str(n), program, str(n)]
        for name, cmd in list(launchers.items()):
            why = self.probe(cmd, env)
            if why:
                errors[name] = why
                del launchers[name]
        # {launcher: {figure: {n: [values]}}}: wall, its own CPU, its ranks'.
        got = {name: {k: {n: [] for n in OMPI_NS} for k in ("wall", "own", "ranks")} for name in launchers}
        flip = False
        for rnd in range(self.rounds):
            for n in OMPI_NS:
                for _ in range(OMPI_REPEATS.get(n, 1)):
                    order = sorted(launchers, reverse=flip)
                    flip = not flip
                    for name in order:
                        if (name, n) in errors:
                            continue
                        try:
                            took, _, own, ranks = self.run(launchers[name](n), env=env, split_cpu=True)
                        except Exception as e:  # noqa: BLE001 - the row says why
                            errors[(name, n)] = str(e)[:160]
                            continue
                        got[name]["wall"][n].append(took)
                        got[name]["own"][n].append(own)
                        got[name]["ranks"][n].append(ranks)
            self.log(f"  round {rnd + 1}/{self.rounds}")

        def fig(name, what, n):
            return self.median(got[name][what][n]) if name in got else None

        def why(name, n):
            text = errors.get(name) or errors.get((name, n))
            return f"{name}: {text}" if text else ""

        def whys(n):
            return "; ".join(w for w in (why("zavare_run", n), why("mpirun", n)) if w)

        for n in OMPI_NS:
            z, m = fig("zavare_run", "wall", n), fig("mpirun", "wall", n)
            self.plot_point("zavare_run, Open MPI hello", n, z)
            self.plot_point("mpirun.openmpi --oversubscribe, Open MPI hello", n, m)
            r = self.ratio(z, m)
            self.row(sec, f"zavare_run, N={n}", self.fmt_s(z), "mpirun.openmpi --oversubscribe, same binary",
                     self.fmt_s(m), self.fmt_ratio(r), "<= 1x mpirun",
                     whys(n) or self.verdict(r <= 1.0))
            zo, mo = fig("zavare_run", "own", n), fig("mpirun", "own", n)
            r = self.ratio(zo, mo)
            self.row(sec, f"CPU of zavare_run itself (and agents), N={n}", self.fmt_cpu(zo),
                     "mpirun.openmpi itself (and its daemons)", self.fmt_cpu(mo), self.fmt_ratio(r),
                     f"<= {OWN_CPU_BOUND:g}x mpirun's own",
                     whys(n) or self.verdict(r <= OWN_CPU_BOUND))
            zr, mr = fig("zavare_run", "ranks", n), fig("mpirun", "ranks", n)
            self.row(sec, f"CPU of the ranks under zavare_run, N={n}", self.fmt_cpu(zr),
                     "the ranks under mpirun.openmpi", self.fmt_cpu(mr), self.fmt_ratio(self.ratio(zr, mr)),
                     "", whys(n))
            if n in OMPI_TREE_CPU_NS:
                zt = None if zo is None or zr is None else zo + zr
                mt = None if mo is None or mr is None else mo + mr
                r = self.ratio(zt, mt)
                self.row(sec, f"CPU of the whole tree (zavare_run + ranks), N={n}", self.fmt_cpu(zt),
                         "the whole tree under mpirun.openmpi", self.fmt_cpu(mt), self.fmt_ratio(r),
                         f"<= {TREE_CPU_BOUND:g}x mpirun's",
                         whys(n) or (self.verdict(r <= TREE_CPU_BOUND) if r is not None else ""))

    # ----------------------------------------------------------- 15. Open MPI over sshd
    def ompissh(self):
        """The Open MPI hello across namespace hosts, none on this one,
        started through their sshd by zavare_run and by mpirun.openmpi (its
        ssh agent the same private ssh), alternating in pairs: wall time, and
        the CPU of everything on the hosts and of the launcher here. TCP
        only, on the hosts' own network: the namespace hosts share this
        machine's /dev/shm, where both launchers' shared-memory segments of
        different hosts would meet."""
        self.log("Open MPI jobs over sshd ...")
        sec = "15. Open MPI hello across 4 hosts over sshd"
        program = self.ompi_hello()
        hosts = self.namespace_hosts()
        if hosts.count < OMPI_SSH_HOSTS:
            raise self.Skip(f"{hosts.count} namespace hosts, {OMPI_SSH_HOSTS} needed")
        net = hosts.launcher_address().rsplit(".", 1)[0] + ".0/24"
        env = openmpi_env()
        env["OMPI_MCA_btl"] = "self,tcp"
        env["OMPI_MCA_btl_tcp_if_include"] = net

        def spread(n):
            return ",".join(f"{hosts.address(k)}:{-(-n // OMPI_SSH_HOSTS)}" for k in range(OMPI_SSH_HOSTS))

        launchers = {
            "zavare_run": lambda n: [self.zavare_run, "--rank-timeout", "600", "-n", str(n), "--hosts", spread(n),
                                     "--bind", hosts.launcher_address(), "--rsh", " ".join(hosts.ssh)]
                                    + zavare_run_mca_options()
                                    + ["-x", "OMPI_MCA_btl=self,tcp", "-x", f"OMPI_MCA_btl_tcp_if_include={net}",
                                       program, str(n)],
        }
        mpirun = shutil.which("mpirun.openmpi")
        errors = {}
        if mpirun is None:
            errors["mpirun"] = "mpirun.openmpi not installed"
        else:
            launchers["mpirun"] = lambda n: [mpirun, "--host", spread(n), "-n", str(n),
                                             "--mca", "plm_rsh_agent", hosts.ssh_program,
                                             "--mca", "oob_tcp_if_include", net, program, str(n)]
        for name, cmd in list(launchers.items()):
            why = self.probe(cmd, env)
            if why:
                errors[name] = why
                del launchers[name]
        got = {name: {k: {n: [] for n in OMPI_SSH_NS} for k in ("wall", "hosts", "own")} for name in launchers}
        flip = False
        for rnd in range(self.rounds):
            for n in OMPI_SSH_NS:
                for _ in range(OMPI_SSH_REPEATS.get(n, 1)):
                    order = sorted(launchers, reverse=flip)
                    flip = not flip
                    for name in order:
                        if (name, n) in errors:
                            continue
                        before = hosts.cpu_seconds()
                        try:
                            took, _, own = self.run(launchers[name](n), env=env, cpu=True)
                        except Exception as e:  # noqa: BLE001 - the row says why
                            errors[(name, n)] = str(e)[:160]
                            continue
                        after = hosts.cpu_seconds()
                        got[name]["wall"][n].append(took)
                        got[name]["own"][n].append(own)
                        if before is not None and after is not None:
                            got[name]["hosts"][n].append(after - before)
            self.log(f"  round {rnd + 1}/{self.rounds}")

        def fig(name, what, n):
            return self.median(got[name][what][n]) if name in got and got[name][what][n] else None

        def whys(n):
            texts = [f"{name}: {errors.get(name) or errors.get((name, n))}" for name in ("zavare_run", "mpirun")
                     if errors.get(name) or errors.get((name, n))]
            return "; ".join(texts)

        ref = "mpirun.openmpi, same hosts over the same sshd"
        for n in OMPI_SSH_NS:
            z, m = fig("zavare_run", "wall", n), fig("mpirun", "wall", n)
            r = self.ratio(z, m)
            self.row(sec, f"zavare_run, N={n} (4 x {n // OMPI_SSH_HOSTS})", self.fmt_s(z), ref, self.fmt_s(m),
                     self.fmt_ratio(r), "<= 1x mpirun", whys(n) or (self.verdict(r <= 1.0) if r is not None else ""))
            zh, mh = fig("zavare_run", "hosts", n), fig("mpirun", "hosts", n)
            self.row(sec, f"CPU on the hosts (sessions, agents, ranks), N={n}", self.fmt_cpu(zh),
                     "the same under mpirun.openmpi (its daemons)", self.fmt_cpu(mh),
                     self.fmt_ratio(self.ratio(zh, mh)), "", whys(n))
            zo, mo = fig("zavare_run", "own", n), fig("mpirun", "own", n)
            self.row(sec, f"CPU of zavare_run itself (and its ssh), N={n}", self.fmt_cpu(zo),
                     "mpirun.openmpi itself (and its ssh)", self.fmt_cpu(mo),
                     self.fmt_ratio(self.ratio(zo, mo)), "", whys(n))

    @staticmethod
    def fmt_cpu(seconds):
        return "n/a" if seconds is None else f"{seconds:.3f} CPU-s"

    # ----------------------------------------------------------- 12. PMIx by default
    def pmixcost(self):
        """Section 1's wire-up job (no PMI-1, no PMIx: the project's own
        client) with every rank offered both PMI-1 and PMIx (--mpi all, the
        default) against PMI-1 alone (--mpi pmi1), in pairs whose order
        alternates: what the PMIx server costs a job that does not use it."""
        self.log("PMIx served by default ...")
        sec = "12. PMIx served by default (one-host wire-up)"
        rank = self.bin("wireup_rank")

        def cmd(mpi, n):
            return [self.zavare_run, "--mpi", mpi, "-n", str(n), rank]

        missing = None
        for mpi in ("pmi1", "all"):
            missing = missing or self.probe(lambda n, m=mpi: cmd(m, n), None)
        pairs = {n: [] for n in PMIX_COST_NS}
        true_pairs = []
        flip = False
        for rnd in range(self.rounds if missing is None else 0):
            for _ in range(PMIX_TRUE_PAIRS):
                order = ("all", "pmi1") if flip else ("pmi1", "all")
                flip = not flip
                true_pairs.append({mpi: {"wall": self.run([self.zavare_run, "--mpi", mpi, "-n", "1", "true"])[0]}
                                   for mpi in order})
            for n in PMIX_COST_NS:
                for _ in range(PMIX_COST_REPEATS.get(n, 1)):
                    order = ("all", "pmi1") if flip else ("pmi1", "all")
                    flip = not flip
                    got = {}
                    for mpi in order:
                        took, _, own, ranks = self.run(cmd(mpi, n), split_cpu=True)
                        got[mpi] = {"wall": took, "own": own, "whole": own + ranks}
                    pairs[n].append(got)
            self.log(f"  round {rnd + 1}/{self.rounds}")
        for n in PMIX_COST_NS:
            for what, label, bound in (("wall", "wall", PMIX_COST_BOUND),
                                       ("own", "CPU of zavare_run itself", None),
                                       ("whole", "CPU of the whole tree (launcher + ranks)", None)):
                self.pair_row(sec, f"wire-up, N={n}: {label}", pairs[n], what, bound,
                              "" if missing is None else missing)
        self.pair_row(sec, "`zavare_run -n 1 true` PMIx served vs --mpi pmi1", true_pairs, "wall",
                      PMIX_TRUE_BOUND, "" if missing is None else missing,
                      goal=f"<= {PMIX_TRUE_BOUND:g}x --mpi pmi1")

    def pair_row(self, sec, measure, pairs, what, bound, why, goal=None):
        """--mpi all's median against --mpi pmi1's, and in brackets the middle
        half of the ratios of single pairs: how far one pair strays, the
        noise the goal is judged against (unless goal names another)."""
        a = self.median([p["all"][what] for p in pairs])
        b = self.median([p["pmi1"][what] for p in pairs])
        spread = self.spread(self.ratio(p["all"][what], p["pmi1"][what]) for p in pairs)
        r = self.ratio(a, b)
        verdict = ""
        if bound is not None:
            goal = goal or f"<= {bound:g}x --mpi pmi1 (noise)"
            verdict = why or (self.verdict(r <= bound) if r is not None else "")
        else:
            goal = ""
            if why:
                verdict = why
        self.row(sec, measure.replace("wire-up,", "zavare_run --mpi all, wire-up,"), self.fmt_s(a),
                 "zavare_run --mpi pmi1, same job", self.fmt_s(b),
                 "" if r is None else self.fmt_ratio(r) + spread, goal, verdict)

    # ----------------------------------------------------------- 14. Open MPI's topology
    def ompisys(self):
        """What each Open MPI rank opens under /sys itself (the host's
        topology, unless its launcher handed it over), counted by strace
        around the whole launcher: zavare_run -n N against mpirun.openmpi
        --oversubscribe -n N, the same binary and settings."""
        self.log("Open MPI ranks' opens under /sys ...")
        sec = "14. Open MPI's topology"
        program = self.ompi_hello()
        strace = shutil.which("strace")
        if strace is None:
            raise self.Skip("strace not installed (scripts/install-deps.sh)")
        env = openmpi_env()
        launchers = {"zavare_run": lambda n: [self.zavare_run, "--rank-timeout", "600", *zavare_run_mca_options(),
                                              "-n", str(n), program, str(n)]}
        mpirun = shutil.which("mpirun.openmpi")
        if mpirun is not None:
            launchers["mpirun"] = lambda n: [mpirun, "--oversubscribe", "-n", str(n), program, str(n)]
        got, errors = {}, {}
        with tempfile.TemporaryDirectory() as tmp:
            for name, cmd in launchers.items():
                for n in OMPI_SYS_NS:
                    trace = os.path.join(tmp, f"{name}.{n}")
                    try:
                        self.run([strace, "-qq", "-f", "-e", "trace=open,openat,execve", "-o", trace, *cmd(n)],
                                 env=env, limit=120)
                        per_rank = sys_opens_per_rank(trace, program)
                        if len(per_rank) != n:
                            raise RuntimeError(f"{len(per_rank)} ranks traced, not {n}")
                        got[(name, n)] = max(per_rank)
                    except Exception as e:  # noqa: BLE001 - the row says why
                        errors[(name, n)] = str(e)[:160]
        if mpirun is None:
            errors.update({("mpirun", n): "mpirun.openmpi not installed" for n in OMPI_SYS_NS})
        for n in OMPI_SYS_NS:
            z, m = got.get(("zavare_run", n)), got.get(("mpirun", n))
            why = "; ".join(f"{name}: {errors[(name, n)]}" for name in ("zavare_run", "mpirun")
                            if (name, n) in errors)
            self.row(sec, f"opens under /sys per Open MPI rank: zavare_run vs mpirun, N={n} (the most of any rank)",
                     "n/a" if z is None else str(z), "mpirun.openmpi --oversubscribe, same binary",
                     "n/a" if m is None else str(m), "" if z is None or m is None else f"{z - m:+d}",
                     f"<= mpirun + {OMPI_SYS_MARGIN}",
                     why or self.verdict(z <= m + OMPI_SYS_MARGIN))


def sys_opens_per_rank(trace, program):
    """From `strace -f -o trace` of a launcher: for every process that
    executed program, how many files under /sys it tried to open after."""
    ranks = {}
    for line in open(trace, errors="replace"):
        pid, _, call = line.partition(" ")
        call = call.lstrip()
        if call.startswith("execve(") and call[len("execve("):].startswith(f'"{program}"'):
            ranks[pid] = 0
        elif pid in ranks and call.startswith("open"):
            quote = call.find('"')
            if quote >= 0 and call.startswith('"/sys/', quote):
                ranks[pid] += 1
    return list(ranks.values())
