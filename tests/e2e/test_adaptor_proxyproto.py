"""-proxyprotocol: a balancer trusted by -trustedproxies sends a PROXY protocol header
(version 1 or 2) before TLS on the adaptor's own port, and its source stands for the peer
in the log and in the client-address request that the X11 proxy gets."""
import asyncio
import os
import re
import socket
import ssl
import struct

import pytest

from adaptor_run import async_test
from session_run import CLIENT_TLS, addr_request, qvo12_url, set_up, start_bridge, websocket_over
from x11_proxy import X11Proxy

BALANCER = "127.0.0.3"  # the one trusted address; tests connect from it to act as the balancer
OTHER = "127.0.0.1"
TIMEOUT = 2  # -conntimeout, in seconds

V2_SIG = b"\r\n\r\n\0\r\nQUIT\n"


def v2(body=b"", command=1, family=0x11):
    """A version 2 header: PROXY (1) or LOCAL (0); family and transport in one byte."""
    return V2_SIG + bytes([0x20 | command, family]) + struct.pack(">H", len(body)) + body


def v2_inet(src, sport, dst="127.0.0.1", dport=443, tlvs=b""):
    fam = socket.AF_INET6 if ":" in src else socket.AF_INET
    body = (socket.inet_pton(fam, src) + socket.inet_pton(fam, dst) + struct.pack(">HH", sport, dport)
            + tlvs)
    return v2(body, family=0x21 if fam == socket.AF_INET6 else 0x11)


def tlv(kind, value):
    return bytes([kind]) + struct.pack(">H", len(value)) + value


@pytest.fixture(scope="module")
def adaptor(tmp_path_factory, proxy_port):
    a = start_bridge(tmp_path_factory.mktemp("proxyproto"), proxy_port, "-proxyprotocol",
                     "-trustedproxies", BALANCER, "-conntimeout", f"{TIMEOUT}s")
    yield a
    a.stop()


def dial(adaptor, src):
    sock = socket.create_connection(("127.0.0.1", adaptor.port), timeout=10, source_address=(src, 0))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


_ua_count = 0


async def session(adaptor, proxy, src, pieces, headers=None):
    """A WebSocket session whose TCP connection first carries pieces (each sent on its own);
    (the peer as the adaptor logs it, the client-address request the proxy got)."""
    global _ua_count
    _ua_count += 1
    ua = f"proxyproto-{os.getpid()}-{_ua_count}"
    sock = dial(adaptor, src)
    for i, piece in enumerate(pieces):
        if i:
            await asyncio.sleep(0.05)  # so that each piece leaves in a segment of its own
        sock.sendall(piece)
    ws = await websocket_over(sock, qvo12_url(adaptor), user_agent_header=ua, extra_headers=headers or {})
    try:
        m = await adaptor.wait_line(rf"^\S+ \S+ (\[\d+\]) Connection accepted from {ua} on (\S+)$")
        # The session's own line names the same client.
        await adaptor.wait_line(rf"^\S+ \S+ {re.escape(m.group(1))} session id=\S+ client={re.escape(m.group(2))}$")
        return m.group(2), await set_up(ws, await proxy.accept())
    finally:
        await ws.close()


V1_SPLIT = b"PROXY TCP4 192.0.2.20 127.0.0.1 40009 443\r\n"
V2_SPLIT = v2_inet("192.0.2.21", 40010, tlvs=tlv(0x04, bytes(7)))
REAL = None  # the connection's own address
ACCEPTED = [
    # id, source, what is sent before TLS (one piece per segment), extra headers,
    # the peer in the log, the address the proxy is told
    ("untrusted-no-header", OTHER, [], None, REAL, REAL),
    ("v1-tcp4", BALANCER, [b"PROXY TCP4 192.0.2.10 127.0.0.1 40001 443\r\n"], None,
     "192.0.2.10:40001", "192.0.2.10"),
    ("v1-tcp6", BALANCER, [b"PROXY TCP6 2001:db8::10 ::1 40002 443\r\n"], None,
     "[2001:db8::10]:40002", "2001:db8::10"),
    ("v2-tcp4", BALANCER, [v2_inet("198.51.100.7", 40003)], None, "198.51.100.7:40003", "198.51.100.7"),
    ("v2-tcp6", BALANCER, [v2_inet("2001:db8::7", 40004, "::1")], None, "[2001:db8::7]:40004", "2001:db8::7"),
    ("v2-tcp4-tlvs", BALANCER,
     [v2_inet("203.0.113.9", 40005, tlvs=tlv(0x01, b"http/1.1") + tlv(0x02, b"node.example")
              + tlv(0x05, b"\x01\x02\x03\x04") + tlv(0x20, b"\x01" + bytes(4) + tlv(0x21, b"TLSv1.3")))],
     None, "203.0.113.9:40005", "203.0.113.9"),
    ("v2-local", BALANCER, [v2(tlv(0x04, b"xx"), command=0, family=0)], None, REAL, REAL),
    ("v2-unspec", BALANCER, [v2(family=0)], None, REAL, REAL),
    ("v2-unix", BALANCER, [v2(b"/run/a".ljust(108, b"\0") + b"/run/b".ljust(108, b"\0"), family=0x31)],
     None, REAL, REAL),
    ("v1-unknown", BALANCER, [b"PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n"], None, REAL, REAL),
    # The header's source, not the balancer, is what -trustedproxies is asked about X-Real-IP.
    ("v1-untrusted-source-x-real-ip", BALANCER, [b"PROXY TCP4 192.0.2.11 127.0.0.1 40006 443\r\n"],
     {"X-Real-IP": "10.1.2.3"}, "192.0.2.11:40006", "192.0.2.11"),
    ("v1-trusted-source-x-real-ip", BALANCER, [f"PROXY TCP4 {BALANCER} 127.0.0.1 40007 443\r\n".encode()],
     {"X-Real-IP": "10.1.2.3"}, f"{BALANCER}:40007", "10.1.2.3"),
    # Cut in the signature, in the length or before the line's end.
    ("v1-split", BALANCER, [V1_SPLIT[:3], V1_SPLIT[3:16], V1_SPLIT[16:41], V1_SPLIT[41:]], None,
     "192.0.2.20:40009", "192.0.2.20"),
    ("v2-split", BALANCER, [V2_SPLIT[:5], V2_SPLIT[5:15], V2_SPLIT[15:20], V2_SPLIT[20:]], None,
     "192.0.2.21:40010", "192.0.2.21"),
]


@pytest.mark.parametrize("src,pieces,headers,logged,told", [r[1:] for r in ACCEPTED], ids=[r[0] for r in ACCEPTED])
@async_test
async def test_header_names_the_client(adaptor, proxy_port, src, pieces, headers, logged, told):
    async with X11Proxy(proxy_port) as proxy:
        peer, req = await session(adaptor, proxy, src, pieces, headers)
    if logged is REAL:
        assert re.fullmatch(re.escape(src) + r":\d+", peer), peer
    else:
        assert peer == logged
    assert req == addr_request((src if told is REAL else told).encode())


# A header that names no source leaves the balancer as the peer. A balancer in TCP mode writes
# no HTTP headers, so a forwarding header on such a connection is the browser's own: the proxy
# is told the balancer's address, whichever header the browser sent.
NO_SOURCE = [
    ("v1-unknown", b"PROXY UNKNOWN\r\n"),
    ("v2-unspec", v2(family=0)),
    ("v2-unix", v2(b"/run/a".ljust(108, b"\0") + b"/run/b".ljust(108, b"\0"), family=0x31)),
    ("v2-local", v2(command=0, family=0)),
]
FORGED = [("x-real-ip", {"X-Real-IP": "10.9.9.9"}), ("x-forwarded-for", {"X-Forwarded-For": "10.9.9.9"})]


@pytest.mark.parametrize("header,forged", [(h, f) for _, h in NO_SOURCE for _, f in FORGED],
                         ids=[f"{h}-{f}" for h, _ in NO_SOURCE for f, _ in FORGED])
@async_test
async def test_header_naming_no_source_believes_no_forwarding_header(adaptor, proxy_port, header, forged):
    async with X11Proxy(proxy_port) as proxy:
        peer, req = await session(adaptor, proxy, BALANCER, [header], forged)
    assert re.fullmatch(re.escape(BALANCER) + r":\d+", peer), peer
    assert req == addr_request(BALANCER.encode())


def tls_after(sock, prefix):
    """A TLS handshake whose ClientHello leaves in one write with prefix; the TLS object."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = CLIENT_TLS.wrap_bio(incoming, outgoing, server_hostname="localhost")
    first = True
    while True:
        try:
            tls.do_handshake()
            break
        except ssl.SSLWantReadError:
            out = outgoing.read()
            sock.sendall(prefix + out if first else out)
            first = False
            data = sock.recv(65536)
            assert data, "connection closed during the handshake"
            incoming.write(data)
    sock.sendall(outgoing.read())
    return tls, incoming, outgoing


def test_header_and_client_hello_in_one_segment(adaptor):
    header = v2_inet("192.0.2.30", 40011)
    with dial(adaptor, BALANCER) as sock:
        port = sock.getsockname()[1]
        tls, incoming, outgoing = tls_after(sock, header)
        tls.write(b"GET /favicon.ico HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        sock.sendall(outgoing.read())
        got = b""
        while b"\r\n" not in got:
            try:
                got += tls.read()
            except ssl.SSLWantReadError:
                data = sock.recv(65536)
                assert data, got
                incoming.write(data)
    assert got.startswith(b"HTTP/1.1 200 "), got
    asyncio.run(adaptor.wait_line(
        rf"\[http\] PROXY header from {re.escape(BALANCER)}:{port} names 192\.0\.2\.30:40011$"))


# What a trusted peer sends (then "close": its end of the stream; "hold": nothing more), the
# reason logged, and how the start of the bytes shows in the log (what was read of them).
REFUSED = [
    ("missing", b"\x16\x03\x01\x02\x00\x01\x00", "hold", "no PROXY header", r"\x16\x03\x01\x02\x00\x01\x00"),
    ("v1-malformed", b"PROXY TCP4 192.0.2.1 192.0.2.2 99999 443\r\n", "hold", "v1 bad source port",
     "PROXY TCP4 192.0.2.1 192.0.2.2 99999"),
    ("v1-bare-lf", b"PROXY TCP4 192.0.2.1 192.0.2.2 1 443\n", "hold", "v1 bad line end",
     r"PROXY TCP4 192.0.2.1 192.0.2.2 1 443\x0a"),
    ("v1-too-long", b"PROXY UNKNOWN " + b"x" * 93 + b"\r\n", "hold", "v1 line too long",
     "PROXY UNKNOWN " + "x" * 93),
    ("v1-truncated", b"PROXY TCP4 192.0.2.1 19", "close", "connection closed", "PROXY TCP4 192.0.2.1 19"),
    ("v2-bad-signature", V2_SIG[:11] + b"X" + v2_inet("192.0.2.1", 1)[12:], "hold", "no PROXY header",
     r"\x0d\x0a\x0d\x0a\x00\x0d\x0aQUITX"),
    ("v2-bad-version", V2_SIG + b"\x11\x11\x00\x0c" + bytes(12), "hold", "v2 bad version",
     r"\x0d\x0a\x0d\x0a\x00\x0d\x0aQUIT\x0a\x11\x11\x00\x0c"),
    ("v2-too-long", V2_SIG + b"\x21\x11\x04\x01" + bytes(1025), "hold", "v2 header too long",
     r"\x0d\x0a\x0d\x0a\x00\x0d\x0aQUIT\x0a!\x11\x04\x01"),
    ("v2-truncated", v2_inet("192.0.2.1", 1)[:21], "close", "connection closed",
     r"\x0d\x0a\x0d\x0a\x00\x0d\x0aQUIT\x0a!\x11\x00\x0c\xc0\x00\x02\x01\x7f"),
    ("v2-tlv-overrun", v2_inet("192.0.2.1", 1, tlvs=b"\x04\x00\x09xx"), "hold", "v2 TLV overruns header",
     r"\x0d\x0a\x0d\x0a\x00\x0d\x0aQUIT\x0a!\x11\x00\x11"),
    ("time-out", b"PROXY TCP4 192.0.2.1", "hold", "timed out", "PROXY TCP4 192.0.2.1"),
]


@pytest.mark.parametrize("sent,then,reason,shown", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_bad_header_closes_unanswered_with_one_line(adaptor, sent, then, reason, shown):
    with dial(adaptor, BALANCER) as sock:
        port = sock.getsockname()[1]
        sock.sendall(sent)
        if then == "close":
            sock.shutdown(socket.SHUT_WR)
        sock.settimeout(TIMEOUT + 10)
        try:
            answer = sock.recv(65536)
        except ConnectionResetError:
            answer = b""
        assert answer == b""
    line = rf"^\S+ \S+ \[http\] PROXY header from {re.escape(BALANCER)}:{port} refused: {re.escape(reason)}; "
    asyncio.run(adaptor.wait_line(line + rf'received "{re.escape(shown)}[^"]*"$'))
    assert len(re.findall(line, adaptor.log(), re.M)) == 1


@pytest.mark.parametrize("header", [b"PROXY TCP4 192.0.2.40 127.0.0.1 40012 443\r\n", v2_inet("192.0.2.40", 40012)],
                         ids=["v1", "v2"])
@async_test
async def test_header_from_an_untrusted_peer_is_not_read(adaptor, proxy_port, header):
    """It is the start of the TLS stream, which fails as any other garbage does."""
    with pytest.raises((ssl.SSLError, ConnectionError, asyncio.IncompleteReadError)):
        await session(adaptor, None, OTHER, [header])
    assert "192.0.2.40" not in adaptor.log()
