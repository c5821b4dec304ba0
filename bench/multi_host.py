"""The multi-host sections of bench.py: wire-up over a real sshd against one
host and against Hydra over the same sshd ("sshwire"), the launcher's
connections and bytes sent at H hosts ("links"), agents of 1024 simulated
hosts ("agents"), and single-host wire-up against the tree before agents
("regress"). See bench/README.md."""

import os
import re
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
REGRESS_REPEATS = {16: 5, 256: 3}
# A comparison run that takes longer than this is not repeated: its first
# round stands for all (the table says so).
SLOW_RUN_S = 20.0
LINK_HOLD_MS = 500
NAMESPACE_HOSTS = max(LINK_HOSTS)


class MultiHost:
    """Mixed into bench.Bench: uses its run(), row(), fmt_*, rounds, args."""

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

    def zr_across(self, hosts, count, n, program_args=()):
        """zavare_run of an n-rank job spread evenly over `count` namespace
        hosts, none on this one, started through their sshd."""
        spread = ",".join(f"{hosts.address(k)}:{-(-n // count)}" for k in range(count))
        return [self.zavare_run, "-n", str(n), "--hosts", spread, "--bind",
                hosts.launcher_address(), "--rsh", " ".join(hosts.ssh),
                self.bin("wireup_rank")] + list(program_args)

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

    # ----------------------------------------------------------- no regression
    def regress(self):
        self.log("single-host wire-up against the tree before agents ...")
        before = self.args.before
        if not before:
            self.row("9. No regression", "one-host wire-up", "n/a", "the tree before agents", "n/a",
                     "", "", self.args.before_missing or "no tree before agents (--before)")
            return
        old_run = os.path.join(before, "launcher", "zavare_run")
        if not os.path.exists(old_run):
            old_run = os.path.join(before, "launcher", "root", "zavare_run")
        old_rank = os.path.join(before, "bench", "wireup_rank")
        res = {n: {"a": [], "b": [], "ac": [], "bc": []} for n in REGRESS_NS}
        for rnd in range(self.rounds):
            for n in REGRESS_NS:
                for _ in range(REGRESS_REPEATS.get(n, 1)):
                    # Alternating, so that both see the same load.
                    t, _, c = self.run([old_run, "-n", str(n), old_rank], cpu=True)
                    res[n]["a"].append(t)
                    res[n]["ac"].append(c)
                    t, _, c = self.run([self.zavare_run, "-n", str(n), self.bin("wireup_rank")],
                                       cpu=True)
                    res[n]["b"].append(t)
                    res[n]["bc"].append(c)
            self.log(f"  round {rnd + 1}/{self.rounds}")
        sec = "9. No regression"
        for n in REGRESS_NS:
            r = res[n]
            a, b = self.median(r["a"]), self.median(r["b"])
            ratio = self.ratio(b, a)
            self.row(sec, f"one-host wire-up, N={n}, now", self.fmt_s(b),
                     f"the tree before agents ({self.args.before_label})", self.fmt_s(a),
                     self.fmt_ratio(ratio), "<= 1.1x before", self.verdict(ratio <= 1.1))
            ac, bc = self.median(r["ac"]), self.median(r["bc"])
            self.row(sec, f"one-host wire-up, N={n}, now: CPU time, launcher + ranks",
                     self.fmt_s(bc), "the tree before agents", self.fmt_s(ac),
                     self.fmt_ratio(self.ratio(bc, ac)))
