"""qvoadaptor as a background process for the process tests: a node home with the node's
key and certificate, a free loopback port, its output read line by line as it comes,
TLS clients that trust the node certificate, a small HTTP/1.1 response reader, and
coroutine tests run to their end within a time limit."""
import asyncio
import functools
import re
import resource
import shutil
import signal
import socket
import ssl
import subprocess
import threading
import time

import pytest

from nodetest import clean_env, program, run
from ports import free_port  # noqa: F401 (the tests take it from here too)

DATE = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
BANNER = re.compile(r"Vastel Drovik Web Adaptor Version \d+\.\d+\.\d+\.\d+ \([^_()]+\)")
HOST = "node1:8443"  # the Host of the file tests' requests, which the security headers name


def async_test(f):
    """A coroutine test function as a plain one: run on a fresh event loop, a minute at most."""
    @functools.wraps(f)
    def run_to_end(*args, **kwargs):
        return asyncio.run(asyncio.wait_for(f(*args, **kwargs), 60))
    return run_to_end


def new_home(home, *dirs):
    """A VAROR_HOME with runtime/keys and the other runtime directories given, and a node key
    and certificate made by the registrar."""
    for d in ("keys", *dirs):
        (home / "runtime" / d).mkdir(parents=True)
    r = run([program("enrolctl"), "gencert"], env=clean_env(VAROR_HOME=home, VAROR_HOSTNAME="localhost"))
    assert r.returncode == 0, r.stderr
    return home


@pytest.fixture(scope="session")
def node_keys(tmp_path_factory):
    """The node's EC key and self-signed certificate, made once by the registrar."""
    return new_home(tmp_path_factory.mktemp("keyhome")) / "runtime" / "keys"


@pytest.fixture
def adaptor_home(tmp_path, node_keys):
    """A VAROR_HOME with the runtime directories and a copy of the node keys."""
    home = tmp_path / "home"
    for d in ("keys", "logs", "packages", "qvoadaptor/download"):
        (home / "runtime" / d).mkdir(parents=True)
    for f in ("qvocert.pem", "qvopriv.pem"):
        shutil.copy(node_keys / f, home / "runtime" / "keys" / f)
    return home


class Adaptor:
    """One qvoadaptor process; standard output and error are collected as lines as they come.
    Without env it runs with home as VAROR_HOME; with listen it listens on that port, and the
    constructor returns once connections are accepted there."""

    def __init__(self, args, env=None, cwd=None, home=None, listen=None, pass_fds=(), nofile=None):
        self.home, self.port = home, listen
        if listen is not None:
            args = ["-listen", listen, *args]
        limit = nofile and (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, nofile))
        self.proc = subprocess.Popen([program("qvoadaptor"), *[str(a) for a in args]],
                                     env=clean_env(VAROR_HOME=home) if env is None else env, cwd=cwd,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     pass_fds=pass_fds, preexec_fn=limit)
        self._cv = threading.Condition()
        self.out, self.err = [], []
        self._readers = [threading.Thread(target=self._read, args=(f, dst), daemon=True)
                         for f, dst in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for t in self._readers:
            t.start()
        if listen is not None:
            try:
                self.wait_port(listen)
            except BaseException:
                self.close()
                raise

    def _read(self, f, dst):
        for line in f:
            with self._cv:
                dst.append(line.decode(errors="replace").rstrip("\n"))
                self._cv.notify_all()
        with self._cv:
            self._cv.notify_all()

    def wait_match(self, pattern, timeout=20):
        """The match in the first standard-error line that matches the regular expression."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        seen = 0
        with self._cv:
            while True:
                for line in self.err[seen:]:
                    m = rx.search(line)
                    if m:
                        return m
                seen = len(self.err)
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not any(t.is_alive() for t in self._readers):
                    raise AssertionError(f"no line matching {pattern!r} in {self.err!r}")
                self._cv.wait(min(left, 0.2))

    def wait_err(self, pattern, timeout=20):
        """The first standard-error line that matches the regular expression."""
        return self.wait_match(pattern, timeout).string

    async def wait_line(self, pattern, timeout=10):
        """wait_match for coroutines: the event loop goes on meanwhile."""
        return await asyncio.to_thread(self.wait_match, pattern, timeout)

    def log(self):
        """Standard error so far."""
        with self._cv:
            return "".join(line + "\n" for line in self.err)

    def wait_port(self, port, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None:
                    self.wait()
                    raise AssertionError(f"qvoadaptor ended ({self.proc.returncode}): {self.out!r} {self.err!r}")
                if time.monotonic() > deadline:
                    raise AssertionError(f"qvoadaptor did not start listening on {port}: {self.err!r}")
                time.sleep(0.02)

    def tls(self, **kw):
        """A client context that trusts the certificate in the home."""
        return tls_context(self.home / "runtime" / "keys" / "qvocert.pem", **kw)

    def signal(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)

    def wait(self, timeout=30):
        rc = self.proc.wait(timeout)
        for t in self._readers:
            t.join(timeout)
        return rc

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.wait()

    def close(self):
        """Kills the process if it still runs and releases its pipes."""
        self.kill()
        self.proc.stdout.close()
        self.proc.stderr.close()

    def stop(self, timeout=20):
        """SIGTERM, and SIGKILL when the process has not ended within the timeout; its exit status."""
        if self.proc.poll() is None:
            self.signal()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                pass
        self.close()
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def start_standalone(home, port, *args, **env):
    """A stand-alone adaptor on port, ready to accept connections."""
    return Adaptor(["-standalone", *args], clean_env(VAROR_HOME=home, **env), home=home, listen=port)


def tls_context(cafile, **kw):
    """A client context that trusts only the given certificate (host names unchecked)."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.load_verify_locations(cafile)
    for k, v in kw.items():
        setattr(ctx, k, v)
    return ctx


def connect(port, ctx, timeout=20):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return ctx.wrap_socket(s)


class HttpReader:
    """Reads HTTP/1.1 responses (with Content-Length) one after the other from one socket."""

    def __init__(self, sock):
        self.sock, self.buf = sock, b""

    def _more(self):
        d = self.sock.recv(65536)
        self.buf += d
        return bool(d)

    def response(self, head=False):
        """(status, headers with lower-case names, body); None at the end of the stream."""
        while b"\r\n\r\n" not in self.buf:
            if not self._more():
                if self.buf:
                    raise AssertionError(f"response cut short: {self.buf!r}")
                return None
        raw, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = raw.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
        n = 0 if head else int(headers.get("content-length", "0"))
        while len(self.buf) < n:
            assert self._more(), "body cut short"
        body, self.buf = self.buf[:n], self.buf[n:]
        return status, headers, body


def read_response(sock, head=False):
    """One response from a socket that carries nothing after it."""
    reader = HttpReader(sock)
    res = reader.response(head)
    assert reader.buf == b"", f"more than one response: {reader.buf!r}"
    return res


def log_files(home):
    return sorted((home / "runtime" / "logs").iterdir())
