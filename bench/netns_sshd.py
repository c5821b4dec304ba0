"""Hosts for the multi-host benchmarks: network namespaces on a bridge of
their own (tests/support/netns_hosts.sh), each with a private sshd started
with generated host and user keys, root login by key and the stock
MaxStartups. The launcher side stays in this namespace and reaches the
hosts over the bridge at NET.1. Nothing of the machine's own sshd or ssh
settings is used or touched.

    with SshdHosts(root, 8) as hosts:
        hosts.address(k), hosts.launcher_address(), hosts.ssh  (argv list)

Everything is removed on the way out, and by the watcher (netns_hosts.sh
watch) if this process dies first; names carry this process's pid, so a
later run's "stale" pass removes what a killed run left."""

import fcntl
import os
import re
import subprocess
import tempfile
import time

SSHD = "/usr/sbin/sshd"
SSH = "/usr/bin/ssh"
START_S = 20


def _run(argv, limit=60):
    r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=limit)
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(argv[:4])}: exit {r.returncode}: "
                           f"{(r.stderr + r.stdout).strip()[-300:]}")
    return r.stdout


def _cgroup2_root():
    """Where the unified cgroup hierarchy is mounted, or None."""
    with open("/proc/self/mounts") as f:
        for line in f:
            parts = line.split()
            if len(parts) > 2 and parts[2] == "cgroup2":
                return parts[1]
    return None


class SshdHosts:
    _made = 0

    def __init__(self, root, count):
        self.root = root
        self.count = count
        self.script = os.path.join(root, "tests", "support", "netns_hosts.sh")
        SshdHosts._made += 1
        self.prefix = f"zvn{os.getpid()}-{900 + SshdHosts._made}"
        self.net = None
        self.lock_fd = None
        self.watcher = None
        self.daemons = []
        self.dir = None
        self.cgroup = None

    # ------------------------------------------------------------ set-up
    def __enter__(self):
        try:
            self._up()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _up(self):
        if os.geteuid() != 0:
            raise RuntimeError("network namespaces need root")
        for tool in (SSHD, SSH, "/usr/bin/ssh-keygen"):
            if not os.access(tool, os.X_OK):
                raise RuntimeError(f"{tool} missing (scripts/install-deps.sh installs openssh)")
        subprocess.run(["/bin/sh", self.script, "stale"], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=60)
        self._take_subnet()
        # Its own session: whatever ends this run, closing its input removes
        # everything.
        self.watcher = subprocess.Popen(["/bin/sh", self.script, "watch", self.prefix],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, start_new_session=True)
        _run(["/bin/sh", self.script, "up", self.prefix, self.net, str(self.count)])
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.dir = tempfile.mkdtemp(prefix="zavare-bench-sshd-")
        for key in ("host_key", "user_key"):
            _run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "zavare-bench", "-f",
                  os.path.join(self.dir, key)])
        host_pub = open(os.path.join(self.dir, "host_key.pub")).read().split("\n")[0]
        user_pub = open(os.path.join(self.dir, "user_key.pub")).read().split("\n")[0]
        self._write("authorized_keys", user_pub + "\n")
        self._write("known_hosts", "".join(f"{self.address(k)} {host_pub}\n"
                                           for k in range(self.count)))
        self._write("ssh_config", f"""Host *
  User root
  Port 22
  IdentityFile {self.dir}/user_key
  IdentitiesOnly yes
  IdentityAgent none
  UserKnownHostsFile {self.dir}/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  BatchMode yes
  ControlMaster no
  ControlPath none
  ForwardAgent no
  ForwardX11 no
  ConnectTimeout 10
  LogLevel ERROR
""")
        # For programs that take an ssh program but no options.
        self._write("ssh", f"#!/bin/sh\nexec {SSH} -F {self.dir}/ssh_config \"$@\"\n", 0o700)
        self._make_cgroup()
        for k in range(self.count):
            self._start_sshd(k)

    def _make_cgroup(self):
        """A cgroup of the unified hierarchy, no controller enabled, only to
        count the CPU of the daemons and all they start. A group a killed run
        left is removed here once empty (its processes went with the
        namespaces)."""
        top = _cgroup2_root()
        if top is None:
            return
        for name in os.listdir(top):
            m = re.fullmatch(r"zvn(\d+)-9\d\d", name)
            if m and not os.path.exists(f"/proc/{m.group(1)}"):
                try:
                    os.rmdir(os.path.join(top, name))
                except OSError:
                    pass
        path = os.path.join(top, self.prefix)
        try:
            os.mkdir(path)
        except OSError:
            return
        self.cgroup = path

    def _write(self, name, text, mode=0o600):
        path = os.path.join(self.dir, name)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
        with os.fdopen(fd, "w") as f:
            f.write(text)

    def _take_subnet(self):
        used = _run(["ip", "-4", "-o", "addr", "show"]) + _run(["ip", "-4", "route", "show",
                                                                 "table", "all"])
        for x in range(254, 0, -1):
            net = f"10.78.{x}"
            if net + "." in used:
                continue
            fd = os.open(f"/tmp/zavare-netns-{net}.lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC,
                         0o600)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                os.close(fd)
                continue
            self.lock_fd, self.net = fd, net
            return
        raise RuntimeError("every /24 of 10.78.0.0/16 is in use")

    def _start_sshd(self, k):
        config = os.path.join(self.dir, f"sshd_config.{k}")
        log = os.path.join(self.dir, f"sshd.{k}.log")
        # MaxStartups is left at its default: the daemon as users have it.
        self._write(f"sshd_config.{k}", f"""ListenAddress {self.address(k)}:22
HostKey {self.dir}/host_key
PidFile {self.dir}/sshd.{k}.pid
AuthorizedKeysFile {self.dir}/authorized_keys
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PrintMotd no
PrintLastLog no
X11Forwarding no
AllowTcpForwarding no
AllowAgentForwarding no
PermitUserEnvironment no
UseDNS no
LogLevel INFO
""")
        _run([SSHD, "-t", "-f", config])
        d = subprocess.Popen(["ip", "netns", "exec", self.ns(k), SSHD, "-D", "-f", config, "-E", log],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        self.daemons.append(d)
        if self.cgroup is not None:
            # Before it accepts anyone: all its sessions start inside.
            with open(os.path.join(self.cgroup, "cgroup.procs"), "w") as f:
                f.write(str(d.pid))
        deadline = time.monotonic() + START_S
        while time.monotonic() < deadline:
            if os.path.exists(log) and "Server listening on" in open(log).read():
                return
            if d.poll() is not None:
                break
            time.sleep(0.02)
        text = open(log).read() if os.path.exists(log) else ""
        raise RuntimeError(f"sshd on {self.address(k)} did not start: {text.strip()[-300:]}")

    # ------------------------------------------------------------ tear-down
    def __exit__(self, *exc):
        for d in self.daemons:
            if d.poll() is None:
                d.terminate()
        for d in self.daemons:
            try:
                d.wait(timeout=5)
            except subprocess.TimeoutExpired:
                d.kill()
                d.wait()
        self.daemons = []
        if self.watcher is not None:
            # Its output ends once it has removed everything.
            self.watcher.stdin.close()
            try:
                self.watcher.stdout.read()
                self.watcher.wait(timeout=60)
            except subprocess.TimeoutExpired:
                pass
            self.watcher = None
        elif self.net is not None:
            subprocess.run(["/bin/sh", self.script, "down", self.prefix],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        if self.dir:
            subprocess.run(["rm", "-rf", self.dir])
            self.dir = None
        if self.cgroup is not None:
            # Empty once the namespaces' processes are gone.
            for _ in range(50):
                try:
                    os.rmdir(self.cgroup)
                    break
                except FileNotFoundError:
                    break
                except OSError:
                    time.sleep(0.1)
            self.cgroup = None
        if self.lock_fd is not None:
            os.close(self.lock_fd)
            self.lock_fd = None
        return False

    # ------------------------------------------------------------ queries
    def address(self, k):
        return f"{self.net}.{11 + k}"

    def launcher_address(self):
        return f"{self.net}.1"

    def bridge(self):
        return f"{self.prefix}b"

    def ns(self, k):
        return f"{self.prefix}h{k}"

    def sshd_log(self, k):
        path = os.path.join(self.dir, f"sshd.{k}.log")
        return open(path).read() if os.path.exists(path) else ""

    def cpu_seconds(self, settle_s=10.0):
        """CPU seconds so far of the daemons and everything they started
        (sessions, shells, agents, ranks), whether or not it was reaped by
        them: what a job cost on the hosts is the difference across it.
        Waits up to settle_s for the sessions to end. None where no cgroup
        of their own could be made."""
        if self.cgroup is None:
            return None
        # Read once only the daemons are left: a session that has not ended
        # yet would be counted partly here and partly in the next figure.
        daemons = {str(d.pid) for d in self.daemons}
        deadline = time.monotonic() + settle_s
        while time.monotonic() < deadline:
            with open(os.path.join(self.cgroup, "cgroup.procs")) as f:
                if set(f.read().split()) <= daemons:
                    break
            time.sleep(0.005)
        with open(os.path.join(self.cgroup, "cpu.stat")) as f:
            for line in f:
                name, value = line.split()
                if name == "usage_usec":
                    return int(value) / 1e6
        return None

    @property
    def ssh(self):
        """The ssh command line, as words."""
        return [SSH, "-F", os.path.join(self.dir, "ssh_config")]

    @property
    def ssh_program(self):
        """One program that is ssh with this configuration."""
        return os.path.join(self.dir, "ssh")
