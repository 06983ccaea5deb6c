"""The metrics listener's HTTP (the target forms a server must take, a request that carries a
body) and its cap on connections at once, which keeps idle clients of the metrics port from
taking the descriptors that the HTTPS side needs."""
import os
import socket
import time

import pytest

from adaptor_run import Adaptor, HttpReader, connect, free_port
from nodetest import clean_env

CAP = 16  # the listener's connections at once (kMetricsConnectionsMax)


def start(home, **kw):
    port, metrics_port = free_port(), free_port()
    a = Adaptor(["-standalone", "-metrics", f"127.0.0.1:{metrics_port}"], clean_env(VAROR_HOME=home), home=home,
                listen=port, **kw)
    a.wait_port(metrics_port)
    a.metrics_port = metrics_port
    return a


@pytest.fixture(scope="module")
def adaptor(tmp_path_factory, node_keys):
    home = tmp_path_factory.mktemp("metrics_listener")
    (home / "runtime" / "keys").mkdir(parents=True)
    for f in ("qvocert.pem", "qvopriv.pem"):
        (home / "runtime" / "keys" / f).write_bytes((node_keys / f).read_bytes())
    a = start(home)
    yield a
    a.stop()


def exchange(port, request):
    """The one answer to request on a new connection: (status, headers, body), and whether the
    connection was closed after it."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request)
        reader = HttpReader(s)
        res = reader.response()
        assert res is not None, "closed without an answer"
        s.settimeout(1)
        try:
            closed = reader.buf == b"" and s.recv(1) == b""
        except socket.timeout:
            closed = False
        return (*res, closed)


BIG = 1024 * 1024
FORMS = [
    # id, request (PORT: the metrics port), status, what the body holds, closed after it
    ("absolute-metrics", b"GET http://127.0.0.1:PORT/metrics HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n\r\n", 200,
     b"qvoadaptor_build_info", False),
    ("absolute-healthz-query", b"GET HTTP://127.0.0.1:PORT/healthz?x=/metrics HTTP/1.1\r\nHost: h\r\n\r\n", 200,
     b"ok", False),
    ("absolute-no-path", b"GET http://127.0.0.1:PORT HTTP/1.1\r\nHost: h\r\n\r\n", 404, b"404", False),
    ("absolute-other-scheme", b"GET ftp://127.0.0.1:PORT/metrics HTTP/1.1\r\nHost: h\r\n\r\n", 404, b"404", False),
    ("post-body", b"POST /metrics HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", 405, b"405", True),
    ("post-chunked", b"POST /healthz HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
     405, b"405", True),
    ("post-big-body", b"POST /metrics HTTP/1.1\r\nHost: h\r\nContent-Length: %d\r\n\r\n" % BIG + bytes(BIG), 405,
     b"405", True),
    ("post-no-body", b"POST /metrics HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", 405, b"405", False),
]


@pytest.mark.parametrize("request_,status,holds,closed", [f[1:] for f in FORMS], ids=[f[0] for f in FORMS])
def test_request_forms(adaptor, request_, status, holds, closed):
    got_status, headers, body, got_closed = exchange(
        adaptor.metrics_port, request_.replace(b"PORT", str(adaptor.metrics_port).encode()))
    assert (got_status, got_closed) == (status, closed), body[:200]
    assert holds in body
    if status == 405:
        assert headers["allow"] == "GET, HEAD"


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def test_idle_metrics_clients_leave_descriptors_for_https(tmp_path, node_keys):
    home = tmp_path / "home"
    (home / "runtime" / "keys").mkdir(parents=True)
    for f in ("qvocert.pem", "qvopriv.pem"):
        (home / "runtime" / "keys" / f).write_bytes((node_keys / f).read_bytes())
    # Room for the adaptor's own descriptors (a few per worker) and some to spare, but far
    # fewer than the idle clients below.
    limit = 64 + 4 * os.cpu_count()
    a = start(home, nofile=(limit, limit))
    idle = []
    try:
        time.sleep(0.3)  # the start-up probes of both ports are closed
        base = open_descriptors(a.proc.pid)
        assert base + CAP + 8 < limit, (base, limit)
        for _ in range(limit + 64):
            idle.append(socket.create_connection(("127.0.0.1", a.metrics_port), timeout=10))
        time.sleep(0.5)  # the adaptor takes what it will of them
        with connect(a.port, a.tls(), timeout=5) as tls:
            assert tls.version() is not None
            assert open_descriptors(a.proc.pid) <= base + CAP + 2
        # Those that waited in the listen queue are served as the others go.
        for s in idle:
            s.close()
        idle.clear()
        status, _, body, _ = exchange(a.metrics_port, b"GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n")
        assert (status, body) == (200, b"ok")
    finally:
        for s in idle:
            s.close()
        a.stop()
