"""qvoadaptor's HTTP/1.1 server: keep-alive and pipelining, bad requests answered
without harm to other connections, the read time-out against slow clients, the protocol's
rules for HTTP/1.0 clients and for Range, and clients that do not read their answers."""
import email.utils
import fcntl
import os
import re
import select
import socket
import ssl
import termios
import time
from pathlib import Path

import pytest

from adaptor_run import HttpReader, connect, free_port, read_response, start_standalone, tls_context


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


ALPHABET = b"abcdefghijklmnopqrstuvwxyz"
# (request, the answers it gets as status and Content-Length, whether the connection is then
# closed). A request sent behind the first shows whether the connection was kept.
PROTOCOL = [
    # An HTTP/1.0 message with Transfer-Encoding may have passed a proxy that framed it
    # otherwise: the connection is closed after the answer, whatever it asked.
    ("1.0 with transfer-encoding",
     b"POST /r.txt HTTP/1.0\r\nHost: localhost\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"3\r\nabc\r\n0\r\n\r\n" + get(b"/behind"), [(200, "26")], True),
    ("1.0 with content-length",
     b"POST /r.txt HTTP/1.0\r\nHost: localhost\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nabc"
     + get(b"/behind"), [(200, "26"), (404, "19")], False),
    # No interim answer to a client that cannot know one.
    ("1.0 expecting 100-continue",
     b"POST /r.txt HTTP/1.0\r\nHost: localhost\r\nConnection: keep-alive\r\nExpect: 100-continue\r\n"
     b"Content-Length: 3\r\n\r\nabc" + get(b"/behind"), [(200, "26"), (404, "19")], False),
    ("1.1 expecting 100-continue",
     b"POST /r.txt HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
     [(100, None), (200, "26")], False),
    # Range asks something of GET only.
    ("GET with range", get(b"/r.txt", b"Range: bytes=0-3\r\n"), [(206, "4")], False),
    ("HEAD with range", b"HEAD /r.txt HTTP/1.1\r\nHost: localhost\r\nRange: bytes=0-3\r\n\r\n", [(200, "26")], False),
    ("HEAD with ranges", b"HEAD /r.txt HTTP/1.1\r\nHost: localhost\r\nRange: bytes=0-1,4-5\r\n\r\n",
     [(200, "26")], False),
    ("POST with range", b"POST /r.txt HTTP/1.1\r\nHost: localhost\r\nRange: bytes=0-3\r\nContent-Length: 0\r\n\r\n",
     [(200, "26")], False),
]


@pytest.mark.parametrize("request_bytes,answers,closed", [c[1:] for c in PROTOCOL], ids=[c[0] for c in PROTOCOL])
def test_protocol_rules_for_old_clients_and_methods(server, adaptor_home, request_bytes, answers, closed):
    port, ctx = server
    (adaptor_home / "runtime/packages/r.txt").write_bytes(ALPHABET)
    head = request_bytes.startswith(b"HEAD ")
    with connect(port, ctx) as s:
        reader = HttpReader(s)
        s.sendall(request_bytes)
        for status, length in answers:
            got, headers, body = reader.response(head=head)
            assert (got, headers.get("content-length")) == (status, length)
            if status == 200 and not head:
                assert body == ALPHABET
        if closed:
            assert headers.get("connection") != "keep-alive"
            assert reader.response() is None


def unread_client(port, ctx):
    """A client that will read nothing: a small receive buffer, so that the kernel holds
    little of an answer for it. ctx is for TLS 1.2, after whose handshake nothing but the
    answer comes."""
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    raw.settimeout(20)
    raw.connect(("127.0.0.1", port))
    return ctx.wrap_socket(raw)


def wait_answers_begun(socks, deadline):
    """Until each client has answer bytes waiting unread in its socket."""
    while not all(fcntl.ioctl(s.fileno(), termios.FIONREAD, b"\0\0\0\0") != b"\0\0\0\0" for s in socks):
        assert time.monotonic() < deadline, "the answers did not begin"
        time.sleep(0.02)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def open_sockets(pid):
    fds = Path(f"/proc/{pid}/fd")
    n = 0
    for fd in fds.iterdir():
        try:
            n += os.readlink(fd).startswith("socket:")
        except OSError:
            pass
    return n


MULTIPART = b"GET /big.bin HTTP/1.1\r\nHost: localhost\r\nRange: bytes=0-1999999,4000000-5999999\r\n\r\n"


def test_unread_multipart_answers_hold_little_memory(adaptor_home):
    """Clients that ask for a large multipart answer and never read it: what the adaptor
    holds for each stays small, as for a single range (the parts are read as they are sent)."""
    clients = 24
    with open(adaptor_home / "runtime/packages/big.bin", "wb") as f:
        f.truncate(8 << 20)
    port = free_port()
    ctx = tls_context(adaptor_home / "runtime/keys/qvocert.pem", maximum_version=ssl.TLSVersion.TLSv1_2)
    # A sanitizer build keeps freed memory aside for a while: only what is held counts here.
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))
    with start_standalone(adaptor_home, port, ASAN_OPTIONS=asan) as a:
        with connect(port, ctx) as s:
            s.sendall(MULTIPART)
            status, headers, body = HttpReader(s).response()
            assert status == 206 and len(body) > 4_000_000
        socks = [unread_client(port, ctx) for _ in range(clients)]
        try:
            # What the connections hold before they ask is not the answers'.
            before = rss_kib(a.proc.pid)
            for s in socks:
                s.sendall(MULTIPART)
            wait_answers_begun(socks, time.monotonic() + 30)
            per_client = (rss_kib(a.proc.pid) - before) / clients
        finally:
            for s in socks:
                s.close()
    assert per_client < 1024, f"{per_client:.0f} KiB per client"


def test_client_that_does_not_read_is_cut_at_the_timeout(adaptor_home):
    size = 32 << 20  # far more than the sockets' buffers hold
    with open(adaptor_home / "runtime/packages/large.bin", "wb") as f:
        f.truncate(size)
    port = free_port()
    ctx = tls_context(adaptor_home / "runtime/keys/qvocert.pem", maximum_version=ssl.TLSVersion.TLSv1_2)
    with start_standalone(adaptor_home, port, "-conntimeout", "1s") as a:
        with unread_client(port, ctx) as s:
            s.sendall(get(b"/large.bin"))
            wait_answers_begun([s], time.monotonic() + 20)
            start = time.monotonic()
            serving = open_sockets(a.proc.pid)
            while open_sockets(a.proc.pid) >= serving:
                assert time.monotonic() - start < 20, "the connection was not closed"
                time.sleep(0.05)
            took = time.monotonic() - start
            # What the kernel still held is delivered, then the answer ends short.
            got = 0
            try:
                while chunk := s.recv(1 << 20):
                    got += len(chunk)
            except (ssl.SSLError, ConnectionResetError):
                pass
    assert 0.9 <= took < 10
    assert got < size
