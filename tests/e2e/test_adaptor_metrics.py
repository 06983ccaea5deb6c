"""The adaptor's metrics listener (-metrics): what each action moves in /metrics, the text
accepted by promtool and scraped by a real Prometheus server, and /healthz through the exit
sequence. A stand-alone adaptor with the sample X11 proxy behind it."""
import asyncio
import datetime
import http.client
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import time
import urllib.parse
import urllib.request

import pytest
import websockets
from cryptography import x509

from adaptor_run import HttpReader, free_port, start_standalone, tls_context
from session_run import handshake, open_websocket, set_up
from x11_proxy import X11Proxy, kelvo, setup_block, setup_reply, x11_error

SETUP_REPLY = setup_reply(2)


class MetricsAdaptor:
    """A stand-alone adaptor with its metrics listener and the port its proxy must listen on."""

    def __init__(self, root, node_keys, *args):
        (root / "runtime" / "keys").mkdir(parents=True)
        for f in ("qvocert.pem", "qvopriv.pem"):
            (root / "runtime" / "keys" / f).write_bytes((node_keys / f).read_bytes())
        (root / "www").mkdir()
        # A file changed long ago, so that the cache keeps it at once: a new one is served
        # from disk until its change time is a few seconds old.
        os.symlink(os.__file__, root / "www" / "old.py")
        # TLS 1.2, so that a session is there to resume as soon as the handshake is done.
        self.tls = tls_context(root / "runtime" / "keys" / "qvocert.pem", maximum_version=ssl.TLSVersion.TLSv1_2)
        self.port, self.metrics_port, self.proxy_port = free_port(), free_port(), free_port()
        self.proc = start_standalone(root, self.port, "-root", root / "www", "-connect", self.proxy_port,
                                     "-metrics", f"127.0.0.1:{self.metrics_port}", *args)
        self.proc.wait_port(self.metrics_port)
        # The probe that found the HTTPS port open is counted until the adaptor sees it close.
        deadline = time.monotonic() + 10
        while self.scrape()["qvoadaptor_connections_open"] != 0:
            assert time.monotonic() < deadline, "the port probe's connection is still open"
            time.sleep(0.02)

    def get(self, path, method="GET"):
        """(status, body) from the metrics listener."""
        c = http.client.HTTPConnection("127.0.0.1", self.metrics_port, timeout=10)
        try:
            c.request(method, path)
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    def scrape(self):
        """{sample with its labels: value}."""
        status, body = self.get("/metrics")
        assert status == 200
        samples = {}
        for line in body.decode().splitlines():
            if line and not line.startswith("#"):
                key, value = line.rsplit(" ", 1)
                samples[key] = float(value)
        return samples


@pytest.fixture(scope="module")
def adaptor(tmp_path_factory, node_keys):
    a = MetricsAdaptor(tmp_path_factory.mktemp("metrics"), node_keys)
    yield a
    a.proc.kill()


def https_get(a, path, session=None):
    """The status of one GET over a new connection, and its TLS session for next time."""
    raw = socket.create_connection(("127.0.0.1", a.port), timeout=20)
    with a.tls.wrap_socket(raw, session=session) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
        status, _, _ = HttpReader(s).response()
        return status, s.session


def bad_client_hello(a):
    with socket.create_connection(("127.0.0.1", a.port), timeout=20) as s:
        s.sendall(b"\x16\x03\x01\x00\x04\x01\x00\x00\x00")  # a ClientHello of no length
        try:
            while s.recv(4096):
                pass
        except ConnectionResetError:
            pass


async def session(a, proxy, up=b"", down=b"", abort=False, code=1000, proxy_leaves=False):
    """One WebSocket session through the setup; up goes to the proxy behind the setup block,
    down to the browser behind the setup reply; the browser then closes with code, or cuts the
    TCP, or (proxy_leaves) the proxy closes and the browser's next message ends the session."""
    ws = await open_websocket(a)
    conn = await proxy.accept()
    # The first bytes ride behind the setup block, in its message.
    await set_up(ws, conn, setup_block(b"l"), up[:10])
    for i in range(10, len(up), 30000):
        await ws.send(up[i:i + 30000])
    assert await conn.read_exact(len(up)) == up
    await conn.send(SETUP_REPLY + down)
    got = b""
    while len(got) < len(SETUP_REPLY + down):
        got += await asyncio.wait_for(ws.recv(), 10)
    assert got == SETUP_REPLY + down
    if proxy_leaves:
        await conn.close()
        await asyncio.sleep(0.2)  # the adaptor sees the proxy's end before the next message
        await ws.send(b"late")
        with pytest.raises(websockets.ConnectionClosed):
            await asyncio.wait_for(ws.recv(), 10)
        return len(up), len(SETUP_REPLY + down)
    if abort:
        ws.transport.abort()
    else:
        await ws.close(code=code)
    await conn.read_eof()
    return len(up), len(SETUP_REPLY + down)


async def failed_setup(a, proxy):
    """A session whose X11 setup starts with no byte order: the adaptor closes with 1014,
    which the browser echoes."""
    ws = await open_websocket(a)
    await proxy.accept()
    await handshake(ws)
    await ws.send(b"X" + bytes(11))
    with pytest.raises(websockets.ConnectionClosed):
        await asyncio.wait_for(ws.recv(), 10)
    assert ws.close_code == 1014


# Samples that move by amounts the test does not choose: how long sessions lasted, what the
# cache's bookkeeping costs.
UNCHOSEN = re.compile(r'_seconds_sum$|_seconds_bucket\{le="[0-9.e+]+"\}$|^qvoadaptor_file_cache_bytes$')


def moved(before, after):
    return {k: after[k] - before.get(k, 0) for k in after
            if k.startswith("qvoadaptor_") and not UNCHOSEN.search(k) and after[k] != before.get(k, 0)}


async def wait_moved(a, before, expected, timeout=15):
    """The counters' moves since before, once they are the expected ones (counting may trail
    the client's view of an action by a moment)."""
    deadline = time.monotonic() + timeout
    while True:
        got = moved(before, a.scrape())
        if got == expected or time.monotonic() > deadline:
            return got
        await asyncio.sleep(0.05)


def served(code, connections=1, handshake="full"):
    return {"qvoadaptor_connections_accepted_total": connections,
            f'qvoadaptor_tls_handshakes_total{{outcome="{handshake}"}}': connections,
            "qvoadaptor_tls_handshake_duration_seconds_count": connections,
            'qvoadaptor_tls_handshake_duration_seconds_bucket{le="+Inf"}': connections,
            f'qvoadaptor_http_responses_total{{code="{code}"}}': connections}


def ended(close_code, up, down, by="browser"):
    moves = {**served(101), "qvoadaptor_websocket_sessions_total": 1,
             'qvoadaptor_pm_handshakes_total{outcome="ok"}': 1,
             f'qvoadaptor_websocket_closes_total{{code="{close_code}"}}': 1,
             f'qvoadaptor_websocket_session_ends_total{{by="{by}"}}': 1,
             "qvoadaptor_websocket_session_duration_seconds_count": 1,
             'qvoadaptor_websocket_session_duration_seconds_bucket{le="+Inf"}': 1}
    if down:  # the bridge carried bytes: the set-up's time is counted
        moves.update({'qvoadaptor_bridge_bytes_total{direction="to_browser"}': down,
                      "qvoadaptor_websocket_setup_duration_seconds_count": 1,
                      'qvoadaptor_websocket_setup_duration_seconds_bucket{le="+Inf"}': 1})
    if up:
        moves['qvoadaptor_bridge_bytes_total{direction="to_proxy"}'] = up
    return moves


def test_each_action_moves_exactly_its_counters(adaptor):
    up, down = os.urandom(70000), x11_error() + kelvo(5, os.urandom(300))

    async def run():
        async with X11Proxy(adaptor.proxy_port) as proxy:
            for name, action, expected in [
                ("file from disk", lambda: https_get(adaptor, "/old.py"),
                 {**served(200), "qvoadaptor_file_cache_misses_total": 1}),
                ("file from memory", lambda: https_get(adaptor, "/old.py"),
                 {**served(200), "qvoadaptor_file_cache_hits_total": 1}),
                ("not found", lambda: https_get(adaptor, "/missing"), served(404)),
                ("failed TLS handshake", lambda: bad_client_hello(adaptor),
                 {"qvoadaptor_connections_accepted_total": 1, 'qvoadaptor_tls_handshakes_total{outcome="failed"}': 1}),
                ("resumed TLS handshake", lambda: https_get(adaptor, "/missing", https_get(adaptor, "/missing")[1]),
                 {**served(404, 2), 'qvoadaptor_tls_handshakes_total{outcome="full"}': 1,
                  'qvoadaptor_tls_handshakes_total{outcome="resumed"}': 1}),
                # To the proxy the bytes behind the setup block, to the browser all the proxy sent.
                ("session closed, bytes each way", lambda: session(adaptor, proxy, up, down),
                 ended(1000, len(up), len(SETUP_REPLY + down))),
                ("session cut", lambda: session(adaptor, proxy, abort=True),
                 ended(1006, 0, len(SETUP_REPLY), by="cut")),
                ("proxy went away", lambda: session(adaptor, proxy, proxy_leaves=True),
                 ended(1000, 0, len(SETUP_REPLY), by="proxy")),
                # The browser's echo of the adaptor's 1014 is what counts, not a missing frame.
                ("failed setup, 1014 echoed", lambda: failed_setup(adaptor, proxy),
                 ended(1014, 0, 0, by="adaptor")),
                # A code of the application ranges counts under its range, never as itself.
                ("session closed with an application's code", lambda: session(adaptor, proxy, code=4321),
                 ended("4xxx", 0, len(SETUP_REPLY))),
            ]:
                before = adaptor.scrape()
                result = action()
                if asyncio.iscoroutine(result):
                    await result
                assert await wait_moved(adaptor, before, expected) == expected, name

    asyncio.run(asyncio.wait_for(run(), 120))


def fresh_zeros():
    """Every series an alert rule may divide by, each at 0 in a fresh adaptor."""
    closes = [str(c) for c in range(1000, 1016)] + ["3xxx", "4xxx", "other"]
    labelled = {"qvoadaptor_tls_handshakes_total": ("outcome", ["full", "resumed", "failed"]),
                "qvoadaptor_pm_handshakes_total": ("outcome", ["ok", "failed"]),
                "qvoadaptor_bridge_bytes_total": ("direction", ["to_proxy", "to_browser"]),
                "qvoadaptor_websocket_closes_total": ("code", closes),
                "qvoadaptor_websocket_session_ends_total": ("by", ["browser", "adaptor", "proxy", "cut"]),
                "qvoadaptor_proxy_headers_total": ("outcome", ["ok", "local", "refused", "timeout"])}
    zeros = {f'{name}{{{label}="{v}"}}' for name, (label, values) in labelled.items() for v in values}
    for h in ("tls_handshake", "websocket_setup", "websocket_session"):
        zeros |= {f"qvoadaptor_{h}_duration_seconds_count", f'qvoadaptor_{h}_duration_seconds_bucket{{le="+Inf"}}'}
    return zeros | {"qvoadaptor_draining", "qvoadaptor_websocket_sessions_open", "qvoadaptor_connections_open"}


def test_fresh_adaptor_has_every_labelled_series_at_zero(tmp_path, node_keys):
    a = MetricsAdaptor(tmp_path, node_keys)
    try:
        samples = a.scrape()
        assert {k: samples.get(k) for k in fresh_zeros()} == dict.fromkeys(fresh_zeros(), 0)
        # No label beyond the table: the close codes are the 19 expected, nothing else.
        assert {k for k in samples if k.startswith("qvoadaptor_websocket_closes_total")} == \
            {k for k in fresh_zeros() if k.startswith("qvoadaptor_websocket_closes_total")}
        # The served certificate's notAfter, as the certificate file says.
        cert = x509.load_pem_x509_certificate((tmp_path / "runtime/keys/qvocert.pem").read_bytes())
        assert samples["qvoadaptor_tls_certificate_expiry_timestamp_seconds"] == \
            cert.not_valid_after.replace(tzinfo=datetime.timezone.utc).timestamp()
    finally:
        a.proc.kill()


def test_proxy_headers_count_by_outcome(tmp_path, node_keys):
    balancer = "127.0.0.3"
    a = MetricsAdaptor(tmp_path, node_keys, "-proxyprotocol", "-trustedproxies", balancer, "-conntimeout", "1s")

    def send(data, wait_close=False):
        with socket.create_connection(("127.0.0.1", a.port), timeout=20, source_address=(balancer, 0)) as s:
            s.sendall(data)
            if wait_close:  # until the adaptor gives up on the header (unread bytes: a reset)
                try:
                    assert s.recv(100) == b""
                except ConnectionResetError:
                    pass

    v2_local = b"\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00"
    try:
        for name, data, wait_close, outcome in [
            ("v1 with a source", b"PROXY TCP4 192.0.2.7 127.0.0.1 5555 443\r\n", False, "ok"),
            ("v1 UNKNOWN", b"PROXY UNKNOWN\r\n", False, "local"),
            ("v2 LOCAL", v2_local, False, "local"),
            ("no header", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", True, "refused"),
            ("malformed", b"PROXY TCP4 192.0.2.777 127.0.0.1 5555 443\r\n", True, "refused"),
            ("header cut short", b"PROXY TCP4 192.0.2.7", True, "timeout"),
            ("connect-only check", b"", False, None),
        ]:
            before = a.scrape()
            send(data, wait_close)
            # Once the connection has ended, all it counts is counted.
            deadline = time.monotonic() + 10
            while True:
                after = a.scrape()
                if (after["qvoadaptor_connections_accepted_total"] == before["qvoadaptor_connections_accepted_total"] + 1
                        and after["qvoadaptor_connections_open"] == 0):
                    break
                assert time.monotonic() < deadline, f"{name}: the connection is still open"
                time.sleep(0.05)
            got = {k: v for k, v in moved(before, after).items() if "proxy_headers" in k}
            expected = {f'qvoadaptor_proxy_headers_total{{outcome="{outcome}"}}': 1} if outcome else {}
            assert got == expected, name
    finally:
        a.proc.kill()


def test_promtool_accepts_the_exposition(adaptor):
    status, body = adaptor.get("/metrics")
    assert status == 200
    for family in ("qvoadaptor_build_info", "process_cpu_seconds_total", "process_resident_memory_bytes",
                   "process_open_fds", "process_max_fds", "process_start_time_seconds"):
        assert re.search(rf"^# TYPE {family} ", body.decode(), re.M), family
    r = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True, timeout=60)
    assert (r.returncode, r.stdout + r.stderr) == (0, b"")


def test_prometheus_server_scrapes_the_bridged_bytes(tmp_path, node_keys):
    a = MetricsAdaptor(tmp_path / "node", node_keys)
    prom_port = free_port()
    config = tmp_path / "prometheus.yml"
    config.write_text(json.dumps({"global": {"scrape_interval": "1s", "scrape_timeout": "1s"},
                                  "scrape_configs": [{"job_name": "qvoadaptor", "static_configs": [
                                      {"targets": [f"127.0.0.1:{a.metrics_port}"]}]}]}))
    prom = None
    try:
        async def bridge():
            async with X11Proxy(a.proxy_port) as proxy:
                return await session(a, proxy, os.urandom(12345), kelvo(9, os.urandom(4000)))
        up, down = asyncio.run(asyncio.wait_for(bridge(), 60))
        with open(tmp_path / "prometheus.log", "wb") as log:
            prom = subprocess.Popen(["prometheus", f"--config.file={config}",
                                     f"--storage.tsdb.path={tmp_path / 'data'}",
                                     f"--web.listen-address=127.0.0.1:{prom_port}"],
                                    stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        query = urllib.parse.urlencode({"query": "qvoadaptor_bridge_bytes_total"})
        found = None
        deadline = time.monotonic() + 60
        while found != {"to_proxy": str(up), "to_browser": str(down)} and time.monotonic() < deadline:
            time.sleep(0.2)
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{prom_port}/api/v1/query?{query}", timeout=5) as r:
                    result = json.load(r)["data"]["result"]
                found = {s["metric"]["direction"]: s["value"][1] for s in result}
            except OSError:
                assert prom.poll() is None, (tmp_path / "prometheus.log").read_text()
        assert found == {"to_proxy": str(up), "to_browser": str(down)}
    finally:
        if prom:
            prom.terminate()
            prom.wait(30)
        a.proc.kill()


def test_healthz_drains_from_the_signal_while_a_session_is_open(tmp_path, node_keys):
    a = MetricsAdaptor(tmp_path, node_keys)

    async def run():
        assert a.get("/healthz") == (200, b"ok")
        assert a.get("/health")[0] == 404
        async with X11Proxy(a.proxy_port) as proxy:
            ws = await open_websocket(a)
            conn = await proxy.accept()
            await set_up(ws, conn, setup_block(b"l"))

            a.proc.signal(signal.SIGTERM)
            deadline = time.monotonic() + 10
            while a.get("/healthz") != (503, b"draining"):
                assert time.monotonic() < deadline, "/healthz still answers ok"
                await asyncio.sleep(0.05)
            # The session still runs, and the listener still answers, scrapes included.
            await ws.send(b"still here")
            assert await conn.read_exact(10) == b"still here"
            assert a.get("/metrics")[0] == 200
            assert a.scrape()["qvoadaptor_draining"] == 1
            assert a.proc.proc.poll() is None

            await ws.close()
            assert a.proc.wait(30) == 0
        with pytest.raises(ConnectionRefusedError):
            a.get("/healthz")

    try:
        asyncio.run(asyncio.wait_for(run(), 60))
    finally:
        a.proc.kill()
