"""Two stand-alone adaptors behind a real HAProxy in TCP mode that sends PROXY v2 headers:
the X11 proxy is told the browser's address, not the balancer's, the session's bytes arrive
whole both ways, and an adaptor that is stopped is drained: taken out by the balancer's
health check while its open session runs to its end."""
import asyncio
import contextlib
import random
import re
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request

import pytest

from adaptor_run import async_test, free_port
from session_run import addr_request, set_up, start_bridge, websocket_over
from x11_proxy import X11Proxy, setup_reply, x11_reply

BROWSER = "127.0.0.2"   # the client's source address
BALANCER = "127.0.0.1"  # HAProxy's, the adaptors' one trusted proxy

# The balancer as an operator would set it up; HEALTH below fills in how it checks the adaptors.
CONFIG = """\
global
    stats socket {run}/stats.sock mode 600 level admin

defaults
    mode tcp
    timeout connect 5s
    timeout client 1h
    timeout server 1h

frontend browsers
    bind 127.0.0.1:{front}
    default_backend adaptors

backend adaptors
    balance roundrobin
{backend_options}\
    server a1 127.0.0.1:{port1} send-proxy-v2 {check1}
    server a2 127.0.0.1:{port2} send-proxy-v2 {check2}
"""

# The backend's options and each server's check: the connect alone (its PROXY header a LOCAL
# one), or a GET of the adaptor's /healthz, which answers 503 from its first SIGTERM on.
HEALTH = {
    "connect": ("", "check check-send-proxy inter 200ms fall 1 rise 1"),
    "healthz": ("    option httpchk GET /healthz\n", "check port {metrics} inter 200ms fall 1 rise 1"),
}


class HAProxy:
    """haproxy in the foreground with a throw-away configuration; only this process is stopped."""

    def __init__(self, run_dir, adaptors, health="connect"):
        self.run_dir = run_dir
        self.front = free_port()
        backend_options, check = HEALTH[health]
        checks = {f"check{i}": check.format(metrics=a.metrics) for i, a in enumerate(adaptors, 1)}
        cfg = CONFIG.format(run=run_dir, front=self.front, backend_options=backend_options,
                            port1=adaptors[0].port, port2=adaptors[1].port, **checks)
        (run_dir / "haproxy.cfg").write_text(cfg)
        self.log_path = run_dir / "haproxy.log"
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(["haproxy", "-f", str(run_dir / "haproxy.cfg"), "-db"],
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=log)

    def states(self):
        """Each server's srv_op_state from `show servers state` (0 down, 2 up); {} until it answers."""
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(5)
                s.connect(str(self.run_dir / "stats.sock"))
                s.sendall(b"show servers state adaptors\n")
                data = b""
                while chunk := s.recv(65536):
                    data += chunk
        except (FileNotFoundError, ConnectionRefusedError):
            return {}
        lines = data.decode().splitlines()
        names = next(line for line in lines if line.startswith("# be_id")).split()[1:]
        rows = [dict(zip(names, line.split())) for line in lines if line[:1].isdigit() and " " in line]
        return {r["srv_name"]: int(r["srv_op_state"]) for r in rows}

    async def wait_states(self, want, timeout=20):
        deadline = time.monotonic() + timeout
        while (got := self.states()) != want:
            assert self.proc.poll() is None, self.log_path.read_text()
            assert time.monotonic() < deadline, f"servers {got}, not {want}"
            await asyncio.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Node:
    """One adaptor with its own X11 proxy; with_metrics: its /healthz on a port of its own."""

    def __init__(self, tmp, proxy, with_metrics=False):
        self.proxy = proxy
        self.metrics = free_port()
        metrics = ["-metrics", f"127.0.0.1:{self.metrics}"] if with_metrics else []
        tmp.mkdir()
        self.adaptor = start_bridge(tmp, proxy.port, "-proxyprotocol", "-trustedproxies", BALANCER, *metrics)
        self.port = self.adaptor.port


async def open_session(nodes, front):
    """A browser session through the balancer, set up and told the browser's address: (the node
    it reached, the WebSocket, the proxy's connection)."""
    sock = socket.create_connection(("127.0.0.1", front), timeout=10, source_address=(BROWSER, 0))
    ws = await websocket_over(sock, f"wss://127.0.0.1:{front}/qvo12", max_size=None)
    accepts = {asyncio.ensure_future(n.proxy.accept()): n for n in nodes}
    done, pending = await asyncio.wait(accepts, timeout=10, return_when=asyncio.FIRST_COMPLETED)
    for f in pending:
        f.cancel()
    assert len(done) == 1, "no proxy, or both, got the session"
    fut = done.pop()
    node, conn = accepts[fut], fut.result()
    assert await set_up(ws, conn) == addr_request(BROWSER.encode())
    await node.adaptor.wait_line(rf"Connection accepted from .* on {re.escape(BROWSER)}:\d+$")
    await conn.send(setup_reply(2))
    assert await asyncio.wait_for(ws.recv(), 10) == setup_reply(2)
    return node, ws, conn


async def bytes_arrive_whole(ws, conn, seed):
    """About a megabyte each way, in pieces of many sizes; every byte arrives, in order."""
    rnd = random.Random(seed)
    up = [rnd.randbytes(rnd.choice([1, 100, 4000, 30000])) for _ in range(80)]
    async def send_up():
        for m in up:
            await ws.send(m)

    sending = asyncio.ensure_future(send_up())
    assert await conn.read_exact(sum(map(len, up)), timeout=30) == b"".join(up)
    await sending
    down = b"".join(x11_reply(rnd.randrange(0, 8000), fill=bytes([rnd.randrange(256)]), seq=i)
                    for i in range(60))
    for i in range(0, len(down), 65536):
        await conn.send(down[i:i + 65536])
    got = b""
    while len(got) < len(down):
        got += await asyncio.wait_for(ws.recv(), 10)
    assert got == down


async def close_session(ws, conn):
    await ws.close()
    await conn.read_eof()


@contextlib.asynccontextmanager
async def balanced(tmp_path, health="connect"):
    """Two nodes and HAProxy in front, both servers up: (HAProxy, the nodes)."""
    nodes, lb = [], None
    async with X11Proxy() as p1, X11Proxy() as p2:
        try:
            for i, proxy in enumerate((p1, p2), 1):
                nodes.append(Node(tmp_path / f"n{i}", proxy, with_metrics=health == "healthz"))
            lb = HAProxy(tmp_path, nodes, health)
            await lb.wait_states({"a1": 2, "a2": 2})
            yield lb, nodes
        finally:
            if lb:
                lb.stop()
            for n in nodes:
                n.adaptor.stop()


@async_test
async def test_client_address_and_whole_bytes_through_haproxy(tmp_path):
    async with balanced(tmp_path) as (lb, nodes):
        reached = set()
        for seed in range(2):
            node, ws, conn = await open_session(nodes, lb.front)
            reached.add(node)
            await bytes_arrive_whole(ws, conn, seed)
            await close_session(ws, conn)
        assert len(reached) == 2, "round robin gives each adaptor one session"


def healthz(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/healthz", timeout=10) as r:
            return r.status, r.read().strip()
    except urllib.error.HTTPError as e:
        return e.code, e.read().strip()


@pytest.mark.parametrize("health", HEALTH)
@async_test
async def test_stopped_adaptor_is_drained(tmp_path, health):
    with_metrics = health == "healthz"
    async with balanced(tmp_path, health) as (lb, nodes):
        node, ws, conn = await open_session(nodes, lb.front)
        if with_metrics:
            assert healthz(node.metrics) == (200, b"ok")
        node.adaptor.proc.send_signal(signal.SIGTERM)
        await node.adaptor.wait_line(r"Waiting for active connections to close$")
        if with_metrics:
            assert healthz(node.metrics) == (503, b"draining")
        name = f"a{nodes.index(node) + 1}"
        await lb.wait_states({"a1": 2, "a2": 2} | {name: 0})

        # New sessions go to the other adaptor...
        other, ws2, conn2 = await open_session(nodes, lb.front)
        assert other is not node
        await close_session(ws2, conn2)
        # ...while the open one runs on to its end, and only then does its adaptor exit.
        await bytes_arrive_whole(ws, conn, 0)
        assert node.adaptor.proc.poll() is None
        await close_session(ws, conn)
        assert await asyncio.wait_for(asyncio.to_thread(node.adaptor.proc.wait), 20) == 0
