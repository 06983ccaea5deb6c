"""Free TCP ports for the servers the tests and the benchmarks start, the adaptor's above all.

A port found free is bound later by another process (the adaptor binds it on all addresses),
and in between it must not be taken. A port from the kernel's ephemeral range can be: any
outgoing connection of any test may get it as its local port. So the ports handed out lie
outside that range (/proc/sys/net/ipv4/ip_local_port_range), where the kernel never puts a
connection; each is checked free on all addresses, never handed out twice by one process, and
claimed against the other test processes on the machine by a lock on its byte of a shared
file, which the kernel drops when the process ends."""
import fcntl
import os
import random
import socket

_LOW = 10000  # below: ports that services commonly listen on
_LOCK_FILE = "/tmp/node-test-ports.lock"  # one for the machine, whatever TMPDIR says

_rng = random.Random()  # its own: a test that seeds the module's leaves it alone
_given = set()
_lock_fd = None
_candidates = None


def _ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            lo, hi = map(int, f.read().split())
        return lo, hi
    except (OSError, ValueError):
        return 32768, 60999  # Linux's default


def _claim(port):
    """Whether no other process has claimed the port; it stays claimed while this one lives."""
    global _lock_fd
    if _lock_fd is None:
        try:
            _lock_fd = os.open(_LOCK_FILE, os.O_RDWR | os.O_CREAT, 0o666)
            if os.fstat(_lock_fd).st_uid == os.geteuid():
                os.fchmod(_lock_fd, 0o666)  # whatever the umask: every user's tests share it
        except OSError:
            _lock_fd = -1  # no shared claims: the check by binding below still holds
    if _lock_fd < 0:
        return True
    try:
        fcntl.lockf(_lock_fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, port)
        return True
    except OSError:
        return False


def _release(port):
    if _lock_fd is not None and _lock_fd >= 0:
        fcntl.lockf(_lock_fd, fcntl.LOCK_UN, 1, port)


def _unused(port):
    """Whether nothing holds the port, on any address of either family."""
    for family, addr in ((socket.AF_INET6, "::"), (socket.AF_INET, "0.0.0.0")):
        try:
            s = socket.socket(family)
        except OSError:
            continue  # no IPv6 here
        with s:
            if family == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            try:
                s.bind((addr, port))
            except OSError:
                return False
        return True
    return False


def _kernel_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_port():
    """A TCP port that nothing uses, for a server to listen on."""
    global _candidates
    if _candidates is None:
        lo, hi = _ephemeral_range()
        _candidates = [p for p in range(_LOW, 65536) if not lo <= p <= hi]
    if not _candidates:  # the ephemeral range covers every port: the kernel's choice
        return _kernel_port()
    for _ in range(1000):
        port = _rng.choice(_candidates)
        if port in _given or not _claim(port):
            continue
        if _unused(port):
            _given.add(port)
            return port
        _release(port)
    raise RuntimeError("no free port outside the ephemeral range")
