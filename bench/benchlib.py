"""What the benchmark scripts share: a scratch directory, the node key and certificate,
processes that are always stopped again, readiness waits, /proc readings and medians."""
import json
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]

# The tests' free ports: outside the ephemeral range, claimed against other test runs.
sys.path.append(str(REPO / "tests" / "e2e"))
from ports import free_port  # noqa: E402,F401


def raise_fd_limit():
    """A thousand sessions need more descriptors than the usual soft limit; children inherit it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def wait_port(port, proc=None, timeout=15.0):
    """Waits until something accepts on 127.0.0.1:port; fails early when proc has died."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"{proc.name} exited with {proc.returncode} before listening; see {proc.log}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"nothing listens on port {port} after {timeout}s")


def descendants(pid):
    """PIDs of the live processes below pid."""
    parent = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    parent[int(d)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    tree, grew = {pid}, True
    while grew:
        grew = False
        for p, pp in parent.items():
            if pp in tree and p not in tree:
                tree.add(p)
                grew = True
    tree.discard(pid)
    return sorted(tree)


def status_kib(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} for {pid}")


def pss_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def tree_memory_kib(pid):
    """RSS and PSS summed over pid and its descendants (a forking server's whole cost)."""
    rss = pss = 0
    for p in [pid, *descendants(pid)]:
        try:
            rss += status_kib(p)
            pss += pss_kib(p)
        except (OSError, RuntimeError):
            pass
    return rss, pss


class Proc:
    """A process we started: output to a log file (or a line reader), stopped on close()."""

    def __init__(self, name, argv, workdir, env=None, lines=False, stdin=False):
        self.name = name
        self.log = Path(workdir) / f"{name}.log"
        self._logf = open(self.log, "wb")
        self.lines = []
        self._cond = threading.Condition()
        self.p = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                  stdout=subprocess.PIPE if lines else self._logf, stderr=self._logf)
        self.pid = self.p.pid
        if lines:
            threading.Thread(target=self._read, daemon=True).start()
        _live.append(self)

    def _read(self):
        for raw in self.p.stdout:
            line = raw.decode(errors="replace").rstrip("\n")
            with self._cond:
                self.lines.append(line)
                self._cond.notify_all()

    def wait_lines(self, pred, count=1, start=0, timeout=10.0):
        """Waits until count lines from index start satisfy pred; returns them."""
        end = time.monotonic() + timeout
        with self._cond:
            while True:
                got = [l for l in self.lines[start:] if pred(l)]
                if len(got) >= count or time.monotonic() >= end:
                    return got
                self._cond.wait(max(0.0, end - time.monotonic()))

    @property
    def returncode(self):
        return self.p.returncode

    def poll(self):
        return self.p.poll()

    def close(self, timeout=10.0):
        if self.p.poll() is None:
            kids = descendants(self.pid)
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(timeout)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait(5)
            # Per-connection children of a forking server that outlived their parent.
            for k in kids:
                try:
                    os.kill(k, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        if self.p.stdin:
            self.p.stdin.close()
        self._logf.close()
        if self in _live:
            _live.remove(self)


_live = []


def stop_all():
    for p in list(reversed(_live)):
        p.close()


class Scratch:
    """A temporary directory holding VAROR_HOME with the node key and certificate made by
    `enrolctl gencert`; removed, with every process started, on exit."""

    def __init__(self, enrolctl, keep=False):
        self.dir = Path(tempfile.mkdtemp(prefix="qvobench-"))
        self.keep = keep
        self.home = self.dir / "home"
        (self.home / "runtime" / "keys").mkdir(parents=True)
        env = dict(os.environ, VAROR_HOME=str(self.home))
        r = subprocess.run([enrolctl, "gencert"], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           stdin=subprocess.DEVNULL, timeout=60)
        self.cert = self.home / "runtime" / "keys" / "qvocert.pem"
        self.key = self.home / "runtime" / "keys" / "qvopriv.pem"
        if r.returncode != 0 or not self.cert.exists():
            raise RuntimeError("enrolctl gencert failed: " + r.stdout.decode(errors="replace"))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        stop_all()
        if not self.keep:
            shutil.rmtree(self.dir, ignore_errors=True)


def run_json(argv, timeout, env=None, input=None):
    """Runs a tool that prints one JSON object as its last line."""
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, env=env,
                       input=input, stdin=None if input is not None else subprocess.DEVNULL)
    out = r.stdout.decode(errors="replace").strip().splitlines()
    if not out:
        raise RuntimeError(f"{argv[0]} printed nothing (status {r.returncode}): {r.stderr.decode(errors='replace')}")
    res = json.loads(out[-1])
    res["status"] = r.returncode
    return res


def median(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None


def paired_ratio(a, b):
    """Median of the per-round ratios a[i]/b[i]: rounds taken close in time share their noise."""
    return median([x / y for x, y in zip(a, b) if x is not None and y])


def machine_note():
    load = os.getloadavg()
    return f"{os.cpu_count()} CPUs, load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}"


def busy_compilers():
    """Other heavy processes on the machine when a figure was taken (a shared machine)."""
    names = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/comm") as f:
                    c = f.read().strip()
            except OSError:
                continue
            if c in ("cc1plus", "cc1", "ld", "clang++", "clang", "chromium", "node"):
                names.append(c)
    return names
