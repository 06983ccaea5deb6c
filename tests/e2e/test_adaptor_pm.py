"""The adaptor in PM mode against the stand-in Proxy Manager: heartbeats on the PM
channel, browser connections handed over and served, bad handovers and the end of the
channel ending the process, signals, and PM mode with a port of its own."""
import asyncio
import http.client
import signal
import socket
import struct
import subprocess
import threading
import time

import pytest
import websockets

from adaptor_run import free_port, new_home, tls_context
from nodetest import clean_env, program, run
from pm_adaptor import AdaptorPM, ConnectScript, proxy_request, success_reply

EXIT_TAIL = ["Waiting for active connections to close", "Exiting"]


@pytest.fixture
def home(tmp_path):
    return new_home(tmp_path, "logs")


class Node:
    """The stand-in Proxy Manager and the adaptor it started; both stopped on exit."""

    def __init__(self, home, *args, pm_kwargs=None):
        self.home = home
        keys = home / "runtime/keys"
        self.pm = AdaptorPM(cert=keys / "qvocert.pem", key=keys / "qvopriv.pem", **(pm_kwargs or {}))
        self.args = ["-connect", str(self.pm.connect_port), *map(str, args)]
        self.proc = None
        self.started = time.monotonic()

    def start(self):
        self.proc = self.pm.spawn([program("qvoadaptor"), *self.args], env=clean_env(VAROR_HOME=self.home))
        self.started = time.monotonic()
        return self

    def tls(self):
        return tls_context(self.home / "runtime/keys/qvocert.pem")

    def get(self, port, path="/favicon.ico"):
        conn = http.client.HTTPSConnection("127.0.0.1", port, context=self.tls(), timeout=20)
        try:
            conn.request("GET", path)
            resp = conn.getresponse()
            resp.body = resp.read()
            return resp
        finally:
            conn.close()

    def log(self):
        files = sorted((self.home / "runtime/logs").glob("qvoadaptor-*.log"))
        return files[-1].read_text(errors="replace") if files else ""

    def wait_log(self, text, timeout=20):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if text in self.log():
                return True
            if self.proc.poll() is not None:
                return text in self.log()
            time.sleep(0.02)
        return False

    def wait_exit(self, timeout=30):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc:
            self.proc.communicate()
        self.pm.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def lines(log):
    """The log's lines without their date and time."""
    return [ln[20:] for ln in log.splitlines()]


def in_order(log, expected):
    """True when the expected lines occur in the log in this order."""
    got = lines(log)
    i = 0
    for ln in got:
        if i < len(expected) and ln == expected[i]:
            i += 1
    return i == len(expected)


async def qvo12_session(port, ctx, request, setup):
    """A browser's /qvo12 session: the proxy-socket request and its answer, then the X11
    connection setup and the proxy's first message."""
    uri = f"wss://127.0.0.1:{port}/qvo12"
    async with websockets.connect(uri, ssl=ctx, origin=f"https://127.0.0.1:{port}",
                                  subprotocols=["qvo12"], open_timeout=20) as ws:
        await ws.send(request)
        answer = await asyncio.wait_for(ws.recv(), 20)
        await ws.send(setup)
        return answer, await asyncio.wait_for(ws.recv(), 20)


class X11Proxy:
    """Answers the first 12 bytes it receives with a setup reply of 8 bytes; keeps what came."""

    REPLY = bytes([1, 0]) + struct.pack("<HHH", 11, 0, 0)

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.received = b""
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        self.sock.settimeout(30)
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(30)
            try:
                while len(self.received) < 12:
                    d = conn.recv(4096)
                    if not d:
                        return
                    self.received += d
                conn.sendall(self.REPLY)
                while d := conn.recv(4096):
                    self.received += d
            except OSError:
                pass

    def close(self):
        self.sock.close()
        self.thread.join(5)


def test_heartbeats_handovers_and_sigterm(home):
    with Node(home, "-loglevel", "3").start() as node:
        # Handovers are served meanwhile; the first heartbeat comes after 10 seconds.
        for _ in range(2):
            resp = node.get(node.pm.browser_port)
            assert resp.status == 200 and resp.body
        assert node.pm.handed_over == 2
        assert node.wait_log("[accept]   returning conn\n")

        # A session through the connect port: after the reply, plain bytes both ways.
        x11 = X11Proxy()
        try:
            node.pm.connect_script = ConnectScript(forward=("127.0.0.1", x11.port))
            request = proxy_request(b"display=7")
            setup = b"l\x00" + struct.pack("<HHHH", 11, 0, 0, 0) + b"\x00\x00"
            answer, first = asyncio.run(qvo12_session(node.pm.browser_port, node.tls(), request, setup))
            assert answer == success_reply(request)
            assert first == X11Proxy.REPLY
            (sess,) = node.pm.wait_sessions(1, 20)
            assert sess.startssl[:4] == b"TQ\x1b\x00" and sess.startssl[8:] == b"\x00\x00\x00\x0c"
            assert sess.request == request and sess.tls_error is None
            assert sess.plain.startswith(setup) and x11.received.startswith(setup)
        finally:
            x11.close()

        beats = node.pm.wait_heartbeats(1, 25)
        elapsed = time.monotonic() - node.started
        assert node.pm.events[0] == bytes.fromhex("5445F100000000010000000C")
        assert beats[:1] == [1]
        assert 9 <= elapsed < 25

        node.proc.send_signal(signal.SIGTERM)
        assert node.wait_exit() == 0
        log = node.log()
        assert in_order(log, ["[signal] Received terminated",
                              "[accept] getfd error: Zero-length read. Proxy Manager connection closed.",
                              *EXIT_TAIL]), log
        assert node.pm.wait_channel_end(10)


@pytest.mark.parametrize("case", ["no descriptor", "short", "credentials", "pm closes"])
def test_bad_handover_ends_serving(home, case):
    with Node(home, pm_kwargs={"handover": False}) as node:
        if case == "credentials":
            # Every message then arrives with SCM_CREDENTIALS first.
            node.pm.adaptor_end.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        node.start()
        assert node.wait_log("Vastel Drovik Web Adaptor")
        if case == "no descriptor":
            node.pm.send_raw(b"ballas")
            expected = ["[listen] msglen 6 oob 0",
                        "[accept] getfd error: Unexpected message length, handle not transferred"]
        elif case == "short":
            with socket.socket() as s:
                node.pm.send_raw(b"balla", fds=[s.fileno()])
            expected = [f"[listen] msglen 5 oob {socket.CMSG_SPACE(4)}",
                        "[accept] getfd error: Unexpected message length, handle not transferred"]
        elif case == "credentials":
            node.pm.send_raw(b"ballas")
            expected = [f"[listen] unexpected flags level {socket.SOL_SOCKET:X} type {socket.SCM_CREDENTIALS:X}",
                        "[accept] getfd error: Unexpected flags, handle not transferred"]
        else:
            node.pm.close_channel()
            expected = ["[accept] getfd error: Zero-length read. Proxy Manager connection closed."]
        assert node.wait_exit() == 0
        log = node.log()
        assert in_order(log, expected + EXIT_TAIL), log
        if case != "pm closes":
            assert node.pm.wait_channel_end(10)


def test_own_port_in_pm_mode(home):
    port = free_port()
    with Node(home, "-listen", port).start() as node:
        resp = None
        end = time.monotonic() + 20
        while resp is None:
            try:
                resp = node.get(port)
            except (ConnectionRefusedError, ConnectionResetError):
                assert time.monotonic() < end and node.proc.poll() is None
                time.sleep(0.05)
        assert resp.status == 200

        # A handed-over connection is closed at once.
        with socket.create_connection(("127.0.0.1", node.pm.browser_port), timeout=20) as s:
            assert s.recv(100) == b""
        assert node.pm.handed_over == 1

        node.pm.close_channel()
        assert node.wait_exit() == 0
        log = node.log()
        assert in_order(log, ["[accept] getfd error: Zero-length read. Proxy Manager connection closed.",
                              "Zero-length read. Proxy Manager connection closed.", *EXIT_TAIL]), log


def test_sigterm_with_own_port_closes_the_channel(home):
    port = free_port()
    with Node(home, "-listen", port).start() as node:
        assert node.wait_log("Vastel Drovik Web Adaptor")
        end = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                assert time.monotonic() < end and node.proc.poll() is None
                time.sleep(0.05)
        node.proc.send_signal(signal.SIGTERM)
        assert node.wait_exit() == 0
        assert node.pm.wait_channel_end(10)
        assert in_order(node.log(), ["[signal] Received terminated", *EXIT_TAIL]), node.log()


@pytest.mark.parametrize("value,error", [
    (None, "qvoadaptor must be launched by qvopm"),
    ("", "qvoadaptor must be launched by qvopm"),
    ("7x", "PM_ACCEPTED_SOCKET_FD is not a decimal number"),
])
def test_channel_variable_must_name_a_descriptor(home, value, error):
    env = clean_env(VAROR_HOME=home)
    if value is not None:
        env["PM_ACCEPTED_SOCKET_FD"] = value
    r = run([program("qvoadaptor")], env=env, timeout=30)
    assert r.returncode == 1
    log = "".join(p.read_text() for p in (home / "runtime/logs").glob("qvoadaptor-*.log"))
    assert error in lines(log), log


def test_proxy_manager_with_another_certificate_ends_the_session(home, tmp_path_factory):
    other = new_home(tmp_path_factory.mktemp("other"))
    with Node(home).start() as node:
        node.pm.connect_script = ConnectScript(cert=str(other / "runtime/keys/qvocert.pem"),
                                               key=str(other / "runtime/keys/qvopriv.pem"))

        async def session():
            uri = f"wss://127.0.0.1:{node.pm.browser_port}/qvo12"
            async with websockets.connect(uri, ssl=node.tls(), subprotocols=["qvo12"], open_timeout=20) as ws:
                await ws.send(proxy_request())
                with pytest.raises(websockets.ConnectionClosed) as closed:
                    await asyncio.wait_for(ws.recv(), 20)
                return closed.value

        closed = asyncio.run(session())
        assert closed.code == 1014 and closed.reason == "no qvopm handshake"
        (sess,) = node.pm.wait_sessions(1, 20)
        assert sess.tls_error and not sess.request
        assert node.wait_log("certificate verify failed")
