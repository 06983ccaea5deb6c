"""qvoadaptor as a service manager sees it: the notify protocol (READY=1 once it serves,
STOPPING=1 at the exit sequence, STATUS= with the sessions open while draining) on a
datagram socket of the test's own as NOTIFY_SOCKET, the drain's bound (-draintimeout), and
-listen with an address."""
import asyncio
import itertools
import os
import socket
import ssl
import struct
import time

import pytest
import websockets

from adaptor_run import Adaptor, async_test, free_port, new_home
from nodetest import clean_env
from x11_proxy import X11Proxy, setup_block, setup_reply

PROXY_SOCKET_REQUEST = b"TQ\x12\x07\x01\x02\x03\x04" + struct.pack(">I", 12)
STANDALONE_REPLY = b"TP\0\0\x01\x02\x03\x04\0\0\0\x0d\0"

CLIENT_TLS = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
CLIENT_TLS.check_hostname = False
CLIENT_TLS.verify_mode = ssl.CERT_NONE

_names = itertools.count()


class Notices:
    """The service manager's end of the notify protocol: an abstract Unix datagram socket;
    each datagram is one notice."""

    def __init__(self):
        self.name = f"@qvoadaptor-test-{os.getpid()}-{next(_names)}"
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("\0" + self.name[1:])
        self.seen = []

    def until(self, prefix, timeout=20):
        """The notices up to and including the first that starts with prefix."""
        got = []
        deadline = time.monotonic() + timeout
        while True:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                notice = self.sock.recv(4096).decode()
            except socket.timeout:
                raise AssertionError(f"no notice {prefix!r} after {self.seen!r}") from None
            self.seen.append(notice)
            got.append(notice)
            if notice.startswith(prefix):
                return got

    def close(self):
        self.sock.close()


@pytest.fixture
def notices():
    n = Notices()
    yield n
    n.close()


def service(tmp_path, proxy_port, notices, *options):
    """A stand-alone adaptor bridging to proxy_port, told to notify; not waited for."""
    home = new_home(tmp_path / "home", "packages")
    a = Adaptor(["-standalone", "-connect", proxy_port, "-loglevel", 3, *options],
                env=clean_env(VAROR_HOME=home, NOTIFY_SOCKET=notices.name), home=home)
    return a


def accepts(host, port):
    try:
        socket.create_connection((host, port), timeout=2).close()
        return True
    except OSError:
        return False


async def open_session(port, proxy):
    """A browser's session through the handshake and the setup exchange, and the proxy's end."""
    ws = await websockets.connect(f"wss://127.0.0.1:{port}/qvo12", ssl=CLIENT_TLS, compression=None,
                                  ping_interval=None)
    conn = await proxy.accept()
    await ws.send(PROXY_SOCKET_REQUEST)
    assert await asyncio.wait_for(ws.recv(), 10) == STANDALONE_REPLY
    await ws.send(setup_block(b"l"))
    await conn.read_setup()
    await conn.send(setup_reply(1))
    assert await asyncio.wait_for(ws.recv(), 10) == setup_reply(1)
    return ws, conn


async def close_code(ws, timeout=15):
    with pytest.raises(websockets.ConnectionClosed):
        while True:
            await asyncio.wait_for(ws.recv(), timeout)
    return ws.close_code


def tail(a, n):
    return [line[20:] for line in a.err if not line[20:].startswith("[")][-n:]


@async_test
async def test_ready_stopping_and_the_sessions_while_draining(tmp_path, notices):
    port, metrics = free_port(), free_port()
    async with X11Proxy() as proxy:
        with service(tmp_path, proxy.port, notices, "-listen", port, "-metrics", f"127.0.0.1:{metrics}") as a:
            # Nothing before READY=1, and by then both listeners accept.
            assert await asyncio.to_thread(notices.until, "READY=1") == ["READY=1"]
            assert accepts("127.0.0.1", port) and accepts("127.0.0.1", metrics)

            ws, conn = await open_session(port, proxy)
            a.signal()
            assert await asyncio.to_thread(notices.until, "STOPPING=1") == ["STOPPING=1"]
            await a.wait_line(r"Draining: 1 session open$")
            # The count goes out while the session is held open, again each second.
            for _ in range(2):
                got = await asyncio.to_thread(notices.until, "STATUS=")
                assert got == ["STATUS=draining: 1 session open"]
            await ws.close()
            assert await asyncio.to_thread(a.wait, 20) == 0
            assert "READY=1" not in notices.seen[1:]
            assert tail(a, 3) == ["Waiting for active connections to close", "Draining: 1 session open",
                                  "Exiting"]


@async_test
async def test_drain_bound_closes_sessions_still_open(tmp_path, notices):
    port = free_port()
    async with X11Proxy() as proxy:
        with service(tmp_path, proxy.port, notices, "-listen", port, "-draintimeout", "1s") as a:
            await asyncio.to_thread(notices.until, "READY=1")
            sessions = [await open_session(port, proxy) for _ in range(2)]
            # One still before its first message: the library, not the bridge, reads it.
            early = await websockets.connect(f"wss://127.0.0.1:{port}/qvo12", ssl=CLIENT_TLS,
                                             compression=None, ping_interval=None)
            sessions.append((early, await proxy.accept()))
            a.signal()
            signalled = time.monotonic()
            for ws, conn in sessions:
                assert await close_code(ws) == 1001
                await conn.read_eof()  # the proxy connection is closed too
            assert await asyncio.to_thread(a.wait, 10) == 0
            assert 1 <= time.monotonic() - signalled < 8
            assert tail(a, 4) == ["Waiting for active connections to close", "Draining: 3 sessions open",
                                  "Drain time-out: closed 3 sessions", "Exiting"]


@async_test
async def test_sessions_ending_before_the_bound_are_not_closed(tmp_path, notices):
    port = free_port()
    async with X11Proxy() as proxy:
        with service(tmp_path, proxy.port, notices, "-listen", port, "-draintimeout", "3s") as a:
            await asyncio.to_thread(notices.until, "READY=1")
            ws, conn = await open_session(port, proxy)
            a.signal()
            await a.wait_line(r"Draining: 1 session open$")
            # Still bridged both ways within the bound.
            await ws.send(b"still here")
            assert await conn.read_exact(10) == b"still here"
            await ws.close()
            assert await asyncio.to_thread(a.wait, 10) == 0
            assert "Drain time-out" not in a.log()


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.parametrize("family", ["ipv4", "ipv6"])
def test_listen_on_one_address_only(tmp_path, family):
    if family == "ipv6" and not ipv6_loopback():
        pytest.skip("no IPv6 loopback")
    port = free_port()
    there, elsewhere = ("127.0.0.1", "127.0.0.2") if family == "ipv4" else ("::1", "127.0.0.1")
    listen = f"{there}:{port}" if family == "ipv4" else f"[{there}]:{port}"
    home = new_home(tmp_path / "home", "packages")
    with Adaptor(["-standalone", "-listen", listen], home=home) as a:
        deadline = time.monotonic() + 20
        while not accepts(there, port):
            assert a.proc.poll() is None and time.monotonic() < deadline, a.err
            time.sleep(0.02)
        # The address serves HTTPS; another local address of the same port is refused.
        with socket.create_connection((there, port), timeout=10) as raw:
            with CLIENT_TLS.wrap_socket(raw) as s:
                s.sendall(b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n")
                assert s.recv(12) == b"HTTP/1.1 404"
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection((elsewhere, port), timeout=10)
        a.signal()
        assert a.wait() == 0
