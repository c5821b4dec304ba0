"""The multi-host sections of bench.py: wire-up over a real sshd against one
host and against Hydra over the same sshd ("sshwire"), the launcher's
connections and bytes sent at H hosts ("links"), agents of 1024 simulated
hosts ("agents"), and wire-up of this tree against a fixed commit's, on
one host ("regress") and over sshd ("multi"). See bench/README.md."""

import os
import re
import resource
import subprocess
import tempfile
import threading
import time

from netns_sshd import SshdHosts

SSH_NS = [16, 256, 1024]
SSH_REPEATS = {16: 3}
SSH_SESSION_REPEATS = 3
LINK_HOSTS = [2, 4, 8]
LINK_NS = [64, 1024]
ADDR_BLOCK = 12  # bytes each simulated rank sends, and its slot in the table
SIM_HOSTS = 1024
SIM_PER_HOST = 64
REGRESS_NS = [16, 256, 1024]
REGRESS_REPEATS = {16: 5, 256: 3, 1024: 2}
# Hosts x ranks per host, every host a namespace host over sshd.
REGRESS_HOST_SHAPES = [(4, 16), (4, 64)]
# Wall time of the tree after against the tree before.
REGRESS_BOUND = 1.1
# The soft descriptor limit most logins start with.
USUAL_SOFT_FILES = 1024
# A comparison run that takes longer than this is not repeated: its first
# round stands for all (the table says so).
SLOW_RUN_S = 20.0
LINK_HOLD_MS = 500
NAMESPACE_HOSTS = max(LINK_HOSTS)
# The environment the environment rows pass, at least: a login's with a
# module system's variables is a few KiB.
ENV_BYTES = 8192


class MultiHost:
    """Mixed into bench.Bench: uses its run(), row(), fmt_*, Skip, rounds, args."""

    def rss_growth_row(self, section, label, growth, goal="", verdict=""):
        """The launcher's peak RSS growth per rank beside what it must hold
        per rank: the block it received and its copy in the shared table."""
        held = 2 * ADDR_BLOCK
        self.row(section, f"{label}: launcher peak RSS growth per rank", f"{growth:.0f} B",
                 f"address blocks held ({ADDR_BLOCK} B + {ADDR_BLOCK} B of table)", f"{held} B",
                 self.fmt_ratio(growth / held), goal, verdict)

    def namespace_hosts(self):
        """One set of namespace hosts with sshd for every section that needs
        them; bench.py's main removes it (close_namespace_hosts)."""
        if getattr(self, "_hosts", None) is None:
            root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
            hosts = SshdHosts(root, NAMESPACE_HOSTS)
            hosts.__enter__()
            self._hosts = hosts
        return self._hosts

    def close_namespace_hosts(self):
        if getattr(self, "_hosts", None) is not None:
            self._hosts.__exit__(None, None, None)
            self._hosts = None

    def zr_across(self, hosts, count, n, program_args=(), launcher=None, rank=None):
        """zavare_run of an n-rank job spread evenly over `count` namespace
        hosts, none on this one, started through their sshd (this tree's
        launcher and rank unless others are given)."""
        spread = ",".join(f"{hosts.address(k)}:{-(-n // count)}" for k in range(count))
        return [launcher or self.zavare_run, "-n", str(n), "--hosts", spread, "--bind",
                hosts.launcher_address(), "--rsh", " ".join(hosts.ssh),
                rank or self.bin("wireup_rank")] + list(program_args)

    # ----------------------------------------------------------- wire-up over sshd
    # Two layouts of a 2-host job: the launcher's host and one namespace host
    # (one ssh session), and two namespace hosts (two sessions at once).
    LAYOUTS = (("this host + 1 over ssh", 1), ("2 hosts over ssh", 2))

    def layout_hosts(self, hosts, remote, n):
        names = [hosts.launcher_address()] if remote == 1 else []
        names += [hosts.address(k) for k in range(remote)]
        return ",".join(f"{name}:{n // 2}" for name in names)

    def hydra_ssh_setup(self, hosts):
        hydra = self.hydra_path()
        program = self.bin("pmi1_rank_lib")
        if not os.path.exists(program):
            program = self.bin("pmi1_rank")

        def cmd(remote, n):
            # The ssh launcher takes one program: a wrapper that is ssh with
            # the private configuration. Its proxies connect back over the
            # bridge (-iface), the only way out of the namespaces; a host of
            # this machine gets its proxy without ssh.
            return [hydra, "-launcher", "ssh", "-launcher-exec", hosts.ssh_program,
                    "-iface", hosts.bridge(), "-hosts", self.layout_hosts(hosts, remote, n),
                    "-n", str(n), program]
        before = [hosts.sshd_log(k).count("Accepted publickey") for k in range(2)]
        self.run(cmd(2, 2), limit=60)
        after = [hosts.sshd_log(k).count("Accepted publickey") for k in range(2)]
        if any(a <= b for a, b in zip(after, before)):
            raise RuntimeError("Hydra did not go through both hosts' sshd")
        return cmd

    def sshwire(self):
        self.log("wire-up over sshd ...")
        hosts = self.namespace_hosts()
        try:
            hydra_cmd, hydra_err = self.hydra_ssh_setup(hosts), None
        except Exception as e:  # noqa: BLE001 - the comparison is never required
            hydra_cmd, hydra_err = None, str(e)[:200]
        sessions = {1: [], 2: []}
        keys = [(remote, n) for _, remote in self.LAYOUTS for n in SSH_NS]
        zr = {k: [] for k in keys}
        hy = {k: [] for k in keys}
        hy_err = {}
        one = {n: [] for n in SSH_NS}
        for rnd in range(self.rounds):
            for _ in range(SSH_SESSION_REPEATS):
                sessions[1].append(self.run(hosts.ssh + [hosts.address(0), "true"])[0])
                t0 = time.perf_counter()
                both = [subprocess.Popen(hosts.ssh + [hosts.address(k), "true"],
                                         stdin=subprocess.DEVNULL) for k in range(2)]
                if any(p.wait() != 0 for p in both):
                    raise RuntimeError("ssh HOST true failed")
                sessions[2].append(time.perf_counter() - t0)
            for n in SSH_NS:
                for _ in range(SSH_REPEATS.get(n, 1)):
                    one[n].append(self.run([self.zavare_run, "-n", str(n),
                                            self.bin("wireup_rank")])[0])
                    for _, remote in self.LAYOUTS:
                        zr[(remote, n)].append(self.run(
                            [self.zavare_run, "-n", str(n), "--hosts", self.layout_hosts(hosts, remote, n),
                             "--bind", hosts.launcher_address(), "--rsh", " ".join(hosts.ssh),
                             self.bin("wireup_rank")])[0])
                for _, remote in self.LAYOUTS:
                    k = (remote, n)
                    if hydra_cmd is None or k in hy_err or n > self.args.hydra_max_n:
                        continue
                    if hy[k] and hy[k][-1] > SLOW_RUN_S:
                        continue
                    try:
                        for _ in range(SSH_REPEATS.get(n, 1)):
                            hy[k].append(self.run(hydra_cmd(remote, n))[0])
                    except Exception as e:  # noqa: BLE001
                        hy_err[k] = str(e)[:200]
            self.log(f"  round {rnd + 1}/{self.rounds}")
        med = self.median
        sec = "6. Wire-up over sshd"
        ssh_s = {r: med(v) for r, v in sessions.items()}
        self.row(sec, "one ssh session's set-up and end (ssh HOST true)", self.fmt_s(ssh_s[1]))
        self.row(sec, "two ssh sessions at once, to two hosts", self.fmt_s(ssh_s[2]),
                 "one session", self.fmt_s(ssh_s[1]), self.fmt_ratio(self.ratio(ssh_s[2], ssh_s[1])))
        for label, remote in self.LAYOUTS:
            for n in SSH_NS:
                k = (remote, n)
                z, z1 = med(zr[k]), med(one[n])
                what = f"{label}, N={n}"
                self.row(sec, what, self.fmt_s(z), "same job on one host", self.fmt_s(z1),
                         self.fmt_ratio(self.ratio(z, z1)))
                bound = ssh_s[remote] + 1.5 * z1
                sessions_text = "one ssh session" if remote == 1 else "two ssh sessions at once"
                goal = "<= ssh + 1.5x one host" if remote == 1 else ""
                self.row(sec, what, self.fmt_s(z), f"{sessions_text} + 1.5x one host",
                         self.fmt_s(bound), self.fmt_ratio(self.ratio(z, bound)), goal,
                         self.verdict(z <= bound) if goal else "")
                goal = "<= 0.5x Hydra" if n == 256 else ""
                ref = "Hydra, same hosts over the same sshd (PMI-1 job)"
                if hydra_cmd is None or k in hy_err or n > self.args.hydra_max_n:
                    why = hydra_err or hy_err.get(k) or f"skipped (above --hydra-max-n {self.args.hydra_max_n})"
                    self.row(sec, what, self.fmt_s(z), ref, "n/a", "", goal, why)
                    continue
                h = med(hy[k])
                if len(hy[k]) < self.rounds * SSH_REPEATS.get(n, 1):
                    ref += f" ({len(hy[k])} run(s): one takes over {SLOW_RUN_S:.0f} s)"
                r = self.ratio(z, h)
                self.row(sec, what, self.fmt_s(z), ref, self.fmt_s(h), self.fmt_ratio(r), goal,
                         self.verdict(r <= 0.5) if goal else "")

    # ----------------------------------------------------------- links and bytes
    def sample_links(self, hosts, stop, seen):
        """Until stop is set: the launcher's established TCP connections on
        the bridge (those not to an sshd), with the most bytes each sent."""
        flt = f"( src {hosts.launcher_address()} and not dport = :22 )"
        peak = 0
        while not stop.is_set():
            out = subprocess.run(["ss", "-tinH", "state", "established", flt], capture_output=True,
                                 text=True).stdout
            count = 0
            key = None
            for line in out.splitlines():
                if line and not line[0].isspace():
                    parts = line.split()
                    key = (parts[-2], parts[-1])
                    count += 1
                    continue
                m = re.search(r"\bbytes_sent:(\d+)", line)
                if key is not None and m:
                    seen[key] = max(seen.get(key, 0), int(m.group(1)))
            peak = max(peak, count)
            seen["peak"] = peak
            stop.wait(0.005)

    def links(self):
        self.log("launcher links and bytes ...")
        hosts = self.namespace_hosts()
        res = {(h, n): [] for h in LINK_HOSTS for n in LINK_NS}
        for rnd in range(self.rounds):
            for h in LINK_HOSTS:
                for n in LINK_NS:
                    seen, stop = {}, threading.Event()
                    t = threading.Thread(target=self.sample_links, args=(hosts, stop, seen))
                    t.start()
                    try:
                        # Finalized ranks stay a moment, and with them the
                        # links, with all but END sent.
                        self.run(self.zr_across(hosts, h, n, [str(LINK_HOLD_MS)]))
                    finally:
                        stop.set()
                        t.join()
                    sent = sum(v for k, v in seen.items() if k != "peak")
                    res[(h, n)].append((seen.get("peak", 0), sent, len(seen) - 1))
            self.log(f"  round {rnd + 1}/{self.rounds}")
        sec = "7. Launcher links"
        for h in LINK_HOSTS:
            for n in LINK_NS:
                peak = max(r[0] for r in res[(h, n)])
                links = max(r[2] for r in res[(h, n)])
                per_host = self.median([r[1] / h for r in res[(h, n)]])
                label = f"{h} hosts, N={n}"
                self.row(sec, f"{label}: launcher's TCP connections (most at once / in all)",
                         f"{peak} / {links}", "one per host", str(h),
                         self.fmt_ratio(links / h), "one link per host", self.verdict(peak <= h and links == h))
                table = n * ADDR_BLOCK
                self.row(sec, f"{label}: bytes the launcher sent per host", f"{per_host:.0f} B",
                         f"the table once ({n} x {ADDR_BLOCK} B)", f"{table} B",
                         self.fmt_ratio(per_host / table))

    # ----------------------------------------------------------- simulated agents
    def one_agent_sim(self, hosts, per_host):
        with tempfile.TemporaryDirectory(prefix="zavare-agents-") as d:
            fifo = os.path.join(d, "fifo")
            os.mkfifo(fifo, 0o600)
            gen = subprocess.Popen([self.bin("agent_loadgen"), fifo, str(hosts)],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
            try:
                # Remote-shell hosts that are no address of this machine's
                # interfaces, reached over loopback.
                spread = ",".join(f"127.1.{k // 250}.{k % 250 + 1}:{per_host}" for k in range(hosts))
                took, _ = self.run([self.zavare_run, "-n", str(hosts * per_host), "--hosts", spread,
                                    "--rsh", f"{self.bin('agent_rsh')} {fifo}",
                                    self.bin("wireup_rank")], limit=300)
                out, err = gen.communicate(timeout=60)
                if gen.returncode != 0:
                    raise RuntimeError(f"agent_loadgen exited {gen.returncode}: {err.strip()[-300:]}")
            finally:
                if gen.poll() is None:
                    gen.kill()
                    gen.wait()
        figures = {k: float(v) for k, v in re.findall(r"(\w+)=([0-9.]+)", out)}
        figures["whole_s"] = took
        return figures

    def agents(self):
        self.log("simulated agents ...")
        base, res = [], []
        for rnd in range(self.rounds):
            base.append(self.one_agent_sim(1, SIM_PER_HOST)["vmhwm_kb"])
            res.append(self.one_agent_sim(SIM_HOSTS, SIM_PER_HOST))
            self.log(f"  round {rnd + 1}/{self.rounds}")
        med = lambda name: self.median([r[name] for r in res])  # noqa: E731
        sec = "8. Simulated agents"
        h, n = SIM_HOSTS, SIM_HOSTS * SIM_PER_HOST
        label = f"{h} hosts x {SIM_PER_HOST} ranks (N={n})"
        self.row(sec, f"{label}: whole job", self.fmt_s(med("whole_s")))
        self.row(sec, f"{label}: first remote shell -> last LAUNCH", self.fmt_s(med("link_s")))
        tables = res[0]["table_bytes"] * h
        self.row(sec, f"{label}: last hellos -> last table ({tables / 2**20:.0f} MiB of tables)",
                 self.fmt_s(med("hello_to_table_s")))
        self.row(sec, f"{label}: barrier, last table -> last release", self.fmt_s(med("barrier_s")))
        hwm = med("vmhwm_kb")
        base_kb = self.median(base)
        self.row(sec, f"{label}: launcher peak RSS", f"{hwm / 1024:.1f} MiB",
                 f"the same with 1 host x {SIM_PER_HOST} ranks", f"{base_kb / 1024:.1f} MiB",
                 self.fmt_ratio(hwm / base_kb))
        self.row(sec, f"{label}: launcher peak RSS per host", f"{hwm / h:.1f} KiB")
        self.rss_growth_row(sec, label, (hwm - base_kb) * 1024 / (n - SIM_PER_HOST))

    # ----------------------------------------------------------- before and after
    def before_tree(self):
        """The launcher and wire-up rank of the tree built from the fixed
        commit (run.sh builds it); raises Skip when there is none."""
        before = self.args.before
        if not before:
            raise self.Skip(self.args.before_missing or "no tree to compare with (--before)")
        launcher = os.path.join(before, "launcher", "zavare_run")
        if not os.path.exists(launcher):
            launcher = os.path.join(before, "launcher", "root", "zavare_run")
        return launcher, os.path.join(before, "bench", "wireup_rank")

    def ab_rounds(self, what, keys, repeats, measure):
        """Runs measure(tree, key) for tree "before" and "after" in pairs,
        every key in every round, `repeats[key]` pairs a round. The order
        within a pair alternates, so that neither tree always runs first
        (on a warmer cache, or right after the other's exit). Returns
        {key: [(before figures, after figures)]}, figures being dicts."""
        pairs = {k: [] for k in keys}
        flip = False
        for rnd in range(self.rounds):
            for k in keys:
                for _ in range(repeats.get(k, 1)):
                    order = ("after", "before") if flip else ("before", "after")
                    got = {tree: measure(tree, k) for tree in order}
                    pairs[k].append((got["before"], got["after"]))
                    flip = not flip
            self.log(f"  {what}: round {rnd + 1}/{self.rounds}")
        return pairs

    def ab_row(self, sec, measure, pairs, name, fmt, bound=None, reference=None):
        """One figure's row: the medians after and before, their ratio, and
        in brackets the middle half of the ratios of single pairs."""
        a = self.median([p[0][name] for p in pairs])
        b = self.median([p[1][name] for p in pairs])
        spread = self.spread(self.ratio(p[1][name], p[0][name]) for p in pairs)
        r = self.ratio(b, a)
        against = reference or "before"
        reference = reference or f"before ({self.args.before_label})"
        goal = verdict = ""
        if bound is not None and r is not None:
            goal, verdict = f"<= {bound:g}x {against}", self.verdict(r <= bound)
        self.row(sec, measure, fmt(b), reference, fmt(a),
                 "" if r is None else self.fmt_ratio(r) + spread, goal, verdict)

    def usual_descriptor_limit(self):
        """The soft descriptor limit of a usual login (1024) for the jobs
        started until the returned function is called: a 1024-rank job then
        runs only if the launcher raises its own limit, as it must for
        users. Returns the function that restores the bench's limit."""
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(soft, USUAL_SOFT_FILES), hard))
        return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

    def regress(self):
        self.log(f"one-host wire-up, before ({self.args.before_label}) and after ...")
        sec = "9. Before/after, one host"
        before = self.before_tree()
        trees = {"before": before, "after": (self.zavare_run, self.bin("wireup_rank"))}

        def measure(tree, n):
            launcher, rank = trees[tree]
            took, _, own, ranks = self.run([launcher, "-n", str(n), rank], split_cpu=True)
            return {"wall": took, "own": own, "whole": own + ranks}

        restore = self.usual_descriptor_limit()
        try:
            pairs = self.ab_rounds("one host", REGRESS_NS, REGRESS_REPEATS, measure)
        finally:
            restore()
        for n in REGRESS_NS:
            self.ab_row(sec, f"wire-up, N={n}: wall", pairs[n], "wall", self.fmt_s,
                        REGRESS_BOUND)
            self.ab_row(sec, f"wire-up, N={n}: CPU of zavare_run itself", pairs[n], "own",
                        self.fmt_s)
            self.ab_row(sec, f"wire-up, N={n}: CPU of the whole tree (launcher + ranks)",
                        pairs[n], "whole", self.fmt_s)
        self.ab_note()

    def multi(self):
        self.log(f"wire-up over sshd, before ({self.args.before_label}) and after ...")
        sec = "11. Before/after, hosts over sshd"
        before = self.before_tree()
        hosts = self.namespace_hosts()
        trees = {"before": before, "after": (self.zavare_run, self.bin("wireup_rank"))}

        def measure(tree, shape):
            count, per_host = shape
            launcher, rank = trees[tree]
            start = hosts.cpu_seconds()
            took, _, own, _ = self.run(self.zr_across(hosts, count, count * per_host,
                                                      launcher=launcher, rank=rank),
                                       split_cpu=True)
            figures = {"wall": took, "own": own}
            if start is not None:
                figures["hosts"] = hosts.cpu_seconds() - start
            return figures

        restore = self.usual_descriptor_limit()
        try:
            pairs = self.ab_rounds("over sshd", REGRESS_HOST_SHAPES, {}, measure)
        finally:
            restore()
        for count, per_host in REGRESS_HOST_SHAPES:
            label = f"{count} hosts x {per_host} ranks (N={count * per_host})"
            p = pairs[(count, per_host)]
            self.ab_row(sec, f"{label}: wall", p, "wall", self.fmt_s, REGRESS_BOUND)
            self.ab_row(sec, f"{label}: CPU of zavare_run itself", p, "own", self.fmt_s)
            if all("hosts" in x[0] for x in p):
                self.ab_row(sec, f"{label}: CPU on the hosts (sshd sessions, agents, ranks)", p,
                            "hosts", self.fmt_s)
            else:
                self.row(sec, f"{label}: CPU on the hosts", "n/a", "", "", "", "",
                         "no cgroup2 hierarchy to count it in")
        self.env_cost(hosts)
        self.ab_note()

    def env_cost(self, hosts):
        """What passing the launcher's environment to every host costs: this
        tree's job as it runs by default (--env all) against the same job
        with --env none, in pairs as above, under an environment of a
        usual login's size padded to ENV_BYTES."""
        sec = "11. Before/after, hosts over sshd"
        def size(e):  # bytes of NAME=VALUE strings with their ends
            return sum(len(k) + len(v) + 2 for k, v in e.items())

        env = dict(os.environ)
        if size(env) < ENV_BYTES:
            env["BENCH_PADDING"] = "x" * (ENV_BYTES - size(env))

        def measure(which, shape):
            count, per_host = shape
            cmd = self.zr_across(hosts, count, count * per_host)
            if which == "before":
                cmd[1:1] = ["--env", "none"]
            took, _, own, _ = self.run(cmd, split_cpu=True, env=env)
            return {"wall": took, "own": own}

        pairs = self.ab_rounds("environment", REGRESS_HOST_SHAPES, {}, measure)
        for count, per_host in REGRESS_HOST_SHAPES:
            label = f"{count} hosts x {per_host} ranks (N={count * per_host}), environment passed"
            p = pairs[(count, per_host)]
            self.ab_row(sec, f"{label}: wall", p, "wall", self.fmt_s, REGRESS_BOUND,
                        reference="--env none, same tree")
            self.ab_row(sec, f"{label}: CPU of zavare_run itself", p, "own", self.fmt_s,
                        reference="--env none, same tree")
        self.notes.append(f"11. environment rows: the launcher's environment was {size(env)} bytes, "
                          f"sent once per host.")

    def ab_note(self):
        note = ("Before/after rows: [a-b] after the ratio is the middle half of the ratios of "
                "single before/after pairs.")
        if note not in self.notes:
            self.notes.append(note)
