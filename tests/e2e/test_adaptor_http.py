"""qvoadaptor's HTTP/1.1 server: keep-alive and pipelining, bad requests answered
without harm to other connections, and the read time-out against slow clients."""
import email.utils
import re
import select
import socket
import ssl
import time

import pytest

from adaptor_run import (HttpReader, adaptor_home, connect, free_port, node_keys, read_response,  # noqa: F401
                         start_standalone, tls_context)


@pytest.fixture
def server(adaptor_home):
    port = free_port()
    with start_standalone(adaptor_home, port, "-conntimeout", "1s") as a:
        yield port, tls_context(adaptor_home / "runtime/keys/qvocert.pem")
        a.signal()
        assert a.wait() == 0


def get(path, extra=b""):
    return b"GET " + path + b" HTTP/1.1\r\nHost: localhost\r\n" + extra + b"\r\n"


def test_keep_alive_and_pipelined_requests(server):
    port, ctx = server
    with connect(port, ctx) as s:
        r = HttpReader(s)
        s.sendall(get(b"/a"))
        first = r.response()
        assert first[0] == 404
        # Two requests in one write: two answers in order on the same connection.
        s.sendall(get(b"/b") + get(b"/c?q=1", b"Connection: close\r\n"))
        assert r.response() == first
        status, headers, _ = r.response()
        assert (status, headers.get("connection")) == (404, "close")
        assert r.response() is None


def test_requests_arriving_in_pieces(server):
    """A head and a body cut over several writes, the next request in the write that ends a
    body, and a body sent only after 100 Continue: each is read whole and answered in order."""
    port, ctx = server
    post = b"POST /p HTTP/1.1\r\nHost: localhost\r\nContent-Length: 11\r\n\r\nhello world"
    nxt = get(b"/next")
    with connect(port, ctx) as s:
        r = HttpReader(s)
        for piece in (post[:7], post[7:40], post[40:-5], post[-5:] + nxt[:9], nxt[9:]):
            s.sendall(piece)
            time.sleep(0.02)
        assert [r.response()[0], r.response()[0]] == [404, 404]
        s.sendall(b"POST /q HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n")
        assert r.response()[0] == 100
        s.sendall(b"abc" + get(b"/last", b"Connection: close\r\n"))
        assert r.response()[0] == 404
        status, headers, _ = r.response()
        assert (status, headers.get("connection")) == (404, "close")
        assert r.response() is None


BAD = [
    ("oversized headers", get(b"/", b"X-Big: " + b"a" * 20000 + b"\r\n"), 431),
    ("oversized body", b"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2000000\r\n\r\n" + b"x" * 1000, 413),
    ("bad request line", b"GARBAGE\r\n\r\n", 400),
    ("bad content length", b"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1x\r\n\r\n", 400),
    ("no host", b"GET / HTTP/1.1\r\n\r\n", 400),
    ("target not a path", b"GET index.html HTTP/1.1\r\nHost: localhost\r\n\r\n", 400),
    ("host not a host", b"GET / HTTP/1.1\r\nHost: x; script-src *; default-src *\r\n\r\n", 400),
    ("two hosts", b"GET / HTTP/1.1\r\nHost: localhost\r\nHost: other\r\n\r\n", 400),
    # The body would be read as a second request.
    ("chunked not last", b"POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
     b"GET /smuggled HTTP/1.1\r\nHost: localhost\r\n\r\n", 400),
    ("unknown coding", b"POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: xchunked\r\n\r\n"
     b"GET /smuggled HTTP/1.1\r\nHost: localhost\r\n\r\n", 501),
]


@pytest.mark.parametrize("request_bytes,status", [(b, s) for _, b, s in BAD], ids=[n for n, _, _ in BAD])
def test_bad_request_gets_4xx_and_others_go_on(server, request_bytes, status):
    port, ctx = server
    with connect(port, ctx) as good, connect(port, ctx) as bad:
        good_reader = HttpReader(good)
        good.sendall(get(b"/before"))
        assert good_reader.response()[0] == 404

        bad.sendall(request_bytes)
        reader = HttpReader(bad)
        got, headers, body = reader.response()
        assert (got, headers["connection"]) == (status, "close")
        assert body.startswith(str(status).encode())
        assert reader.response() is None

        good.sendall(get(b"/after"))
        assert good_reader.response()[0] == 404


def wait_closed(sock, deadline):
    """Seconds until the server closes the connection, trickling header lines meanwhile."""
    start = time.monotonic()
    while time.monotonic() < deadline:
        if select.select([sock], [], [], 0.25)[0]:
            try:
                assert sock.recv(100) == b""
            except (ssl.SSLError, ConnectionResetError):
                pass
            return time.monotonic() - start
        try:
            sock.sendall(b"X-Slow: yes\r\n")
        except OSError:
            return time.monotonic() - start
    raise AssertionError("connection not closed")


@pytest.mark.parametrize("first_bytes", [None, b"GET / HTTP/1.1\r\nHost: localhost\r\n"],
                         ids=["silent", "trickled headers"])
def test_slow_request_is_cut_at_the_read_timeout(server, first_bytes):
    port, ctx = server
    with connect(port, ctx) as s:
        if first_bytes:
            s.sendall(first_bytes)
            took = wait_closed(s, time.monotonic() + 20)
        else:
            start = time.monotonic()
            s.settimeout(20)
            try:
                assert s.recv(100) == b""
            except (ssl.SSLError, ConnectionResetError):
                pass
            took = time.monotonic() - start
    assert took >= 0.9


def test_tls_handshake_is_bounded_too(server):
    port, _ = server
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.settimeout(20)
        start = time.monotonic()
        try:
            assert s.recv(100) == b""
        except ConnectionResetError:
            pass
        assert time.monotonic() - start >= 0.9


IMF_FIXDATE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                         r"\d{4} \d\d:\d\d:\d\d GMT$")


@pytest.mark.parametrize("request_bytes", [get(b"/missing"), b"GARBAGE\r\n\r\n"], ids=["handler", "server"])
def test_answers_carry_the_date(server, request_bytes):
    port, ctx = server
    with connect(port, ctx) as s:
        s.sendall(request_bytes)
        _, headers, _ = HttpReader(s).response()
    assert IMF_FIXDATE.match(headers["date"]), headers
    sent = email.utils.parsedate_to_datetime(headers["date"]).timestamp()
    assert abs(sent - time.time()) < 5


def test_plain_http_on_the_tls_port_is_told_so(server):
    port, ctx = server
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(get(b"/"))
        status, headers, body = read_response(s)
    assert (status, headers["connection"], body) == (400, "close", b"Client sent an HTTP request to an HTTPS server.\n")
    # TLS clients are still served.
    with connect(port, ctx) as s:
        s.sendall(get(b"/after"))
        assert HttpReader(s).response()[0] == 404
