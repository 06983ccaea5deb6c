"""A stand-in Proxy Manager for the web adaptor (qvoadaptor).

It plays the three parts the adaptor relies on:

- the PM channel: a Unix socket pair whose one end the adaptor inherits as
  PM_ACCEPTED_SOCKET_FD. Every 12-byte message the adaptor writes on it is
  recorded (heartbeats among them); handovers and raw messages go the other way.
- the browser port: a TCP listener on 127.0.0.1 whose connections are handed over
  to the adaptor, unread, as 6 bytes carrying the descriptor (SCM_RIGHTS).
- the connect port (the adaptor's -connect): per connection, the StartSSL
  exchange, TLS 1.3 with the node certificate, the relayed proxy-socket request
  and its reply; then, without TLS, bytes forwarded to an X11 proxy or recorded.

Typical use:

    with AdaptorPM(cert=home/"runtime/keys/qvocert.pem", key=home/"runtime/keys/qvopriv.pem") as pm:
        proc = pm.spawn([qvoadaptor, "-connect", str(pm.connect_port)], env=clean_env(VAROR_HOME=home))
        tls = ssl.create_default_context(); ...           # a browser: connect to pm.browser_port
        pm.wait_heartbeats(1, timeout=15)                  # -> [1]
        pm.connect_script = ConnectScript(forward=("127.0.0.1", x11_port))
        ...
        pm.close_channel()                                 # the adaptor stops serving
        proc.wait(10)

API:

AdaptorPM(cert=None, key=None, handover=True)
    cert, key: the node certificate and key the connect port presents (paths).
    handover: start the browser port (False: hand nothing over automatically).
  .spawn(argv, env=None, **popen_kw) -> subprocess.Popen
        Starts the adaptor with the channel's end as PM_ACCEPTED_SOCKET_FD (pass_fds);
        stdout and stderr default to pipes and stdin to /dev/null. The parent's copy of
        that end is closed, so the channel ends when the adaptor closes its end.
  .adaptor_fd                      the adaptor's end (to spawn the process yourself;
                                   call .child_started() afterwards)
  .adaptor_end                     that end as a socket, until the adaptor is started
                                   (for socket options, e.g. SO_PASSCRED)
  .browser_port                    TCP port whose connections are handed over
  .handed_over                     how many connections were handed over so far
  .hand_over(sock)                 hands one connected socket over (6 bytes + descriptor)
  .send_raw(data, fds=())          any bytes, with any descriptors, on the channel
  .close_channel()                 closes the Proxy Manager's end
  .events                          the 12-byte messages received on the channel, in order
  .heartbeats                      their counters, for heartbeat events (54 45 F1 ..)
  .wait_heartbeats(n, timeout)     waits for n heartbeats; returns the counters
  .wait_channel_end(timeout)       waits until the adaptor has closed its end; True if so
  .channel_ended                   True once the channel was seen closed (or ours closed)
  .connect_port                    the StartSSL / TLS port for the adaptor's -connect
  .connect_script                  the ConnectScript that the next connections follow
  .sessions                        one ConnectSession per connection to the connect port
  .wait_sessions(n, timeout)       waits until n sessions have finished; returns them
  .close()                         stops everything (also on leaving the with block)
"""
import os
import socket
import ssl
import struct
import subprocess
import threading
import time
from dataclasses import dataclass, field
from typing import Callable, Optional, Union

HEARTBEAT_OPCODE = 0xF1
START_SSL = 0x1B
PROXY_SOCKET = 0x12


def header(kind: bytes, opcode: int, reqid: Union[int, bytes], length: int, val: int = 0) -> bytes:
    """A 12-byte PM message header; kind is b"Q", b"P" or b"E"; reqid a number or 4 bytes."""
    rid = reqid if isinstance(reqid, bytes) else struct.pack(">I", reqid & 0xFFFFFFFF)
    return b"T" + kind + bytes([opcode, val]) + rid + struct.pack(">I", length & 0xFFFFFFFF)


def proxy_request(contents: bytes = b"session", reqid: bytes = b"\x01\x02\x03\x04", val: int = 0) -> bytes:
    """A proxy-socket request as the browser's web client sends it (first WebSocket message)."""
    return header(b"Q", PROXY_SOCKET, reqid, 12 + len(contents), val) + contents


def success_reply(request: bytes, contents: bytes = b"\x00") -> bytes:
    """The Proxy Manager's success answer to a proxy-socket request: its id, the contents."""
    return header(b"P", 0, request[4:8], 12 + len(contents)) + contents


@dataclass
class ConnectScript:
    """How the connect port answers one connection.

    StartSSL reply: magic (2 bytes), status, reqid (None: the request's),
    length (None: 12 + len(start_extra)) and then start_extra.
    close_after_start: close right after the StartSSL reply (a refusal, a cut reply).
    silent: read the StartSSL request, then send nothing until the adaptor leaves.
    cert, key: what TLS presents (None: the AdaptorPM's node certificate and key).
    reply: the proxy-socket reply, bytes or a function of the request (None: success_reply).
    reply_cut: send only this many bytes of the reply, then close.
    forward: (host, port) of an X11 proxy: after the reply, plain bytes go both ways.
    on_plain: without forward, called as on_plain(session, data) for plain bytes from
        the adaptor; bytes it returns are sent back.
    """
    status: int = 0
    reqid: Optional[int] = None
    magic: bytes = b"TP"
    length: Optional[int] = None
    start_extra: bytes = b""
    close_after_start: bool = False
    silent: bool = False
    cert: Optional[str] = None
    key: Optional[str] = None
    reply: Union[None, bytes, Callable[[bytes], bytes]] = None
    reply_cut: Optional[int] = None
    forward: Optional[tuple] = None
    on_plain: Optional[Callable] = None


@dataclass
class ConnectSession:
    """What happened on one connection of the connect port."""
    startssl: bytes = b""
    request: bytes = b""
    reply: bytes = b""
    plain: bytearray = field(default_factory=bytearray)  # plain bytes from the adaptor
    tls_error: Optional[str] = None
    done: threading.Event = field(default_factory=threading.Event)

    @property
    def startssl_id(self) -> int:
        return struct.unpack(">I", self.startssl[4:8])[0]


class _TlsOver:
    """Server-side TLS over a plain socket through memory buffers, so that leaving TLS
    takes nothing more from the socket than the records read, and sends no alert."""

    def __init__(self, sock, ctx):
        self.sock = sock
        self.inc, self.out = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.obj = ctx.wrap_bio(self.inc, self.out, server_side=True)

    def _flush(self):
        data = self.out.read()
        if data:
            self.sock.sendall(data)

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed during TLS")
        self.inc.write(data)

    def handshake(self):
        while True:
            try:
                self.obj.do_handshake()
                self._flush()
                return
            except ssl.SSLWantReadError:
                self._flush()
                self._fill()

    def read_exactly(self, n):
        buf = b""
        while len(buf) < n:
            try:
                buf += self.obj.read(n - len(buf))
            except ssl.SSLWantReadError:
                self._flush()
                self._fill()
        return buf

    def write(self, data):
        self.obj.write(data)
        self._flush()


class AdaptorPM:
    def __init__(self, cert=None, key=None, handover=True):
        self.cert, self.key = (str(cert) if cert else None), (str(key) if key else None)
        self._pm, self.adaptor_end = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        self.adaptor_end.set_inheritable(True)
        self.adaptor_fd = self.adaptor_end.fileno()
        self._cv = threading.Condition()
        self.events = []
        self.channel_ended = False
        self.handed_over = 0
        self.sessions = []
        self.connect_script = ConnectScript()
        self._closing = False
        self._threads = []
        self._socks = set()  # open sockets of the sessions, closed by close()

        self._start(self._read_channel)
        self.browser_port = None
        if handover:
            self._browser = self._listen()
            self.browser_port = self._browser.getsockname()[1]
            self._start(self._accept_browsers)
        self._connect = self._listen()
        self.connect_port = self._connect.getsockname()[1]
        self._start(self._accept_connects)

    # --- process ---

    def spawn(self, argv, env=None, **kw):
        env = dict(os.environ if env is None else env)
        env["PM_ACCEPTED_SOCKET_FD"] = str(self.adaptor_fd)
        kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        proc = subprocess.Popen([str(a) for a in argv], env=env, pass_fds=[self.adaptor_fd], **kw)
        self.child_started()
        return proc

    def child_started(self):
        """Drops our copy of the adaptor's end once the adaptor holds it."""
        if self.adaptor_end is not None:
            self.adaptor_end.close()
            self.adaptor_end = None

    # --- PM channel ---

    def _start(self, fn, *args):
        t = threading.Thread(target=fn, args=args, daemon=True)
        t.start()
        self._threads.append(t)

    def _read_channel(self):
        buf = b""
        while True:
            try:
                data = self._pm.recv(4096)
            except OSError:
                data = b""
            with self._cv:
                if not data:
                    self.channel_ended = True
                    self._cv.notify_all()
                    return
                buf += data
                while len(buf) >= 12:
                    self.events.append(buf[:12])
                    buf = buf[12:]
                self._cv.notify_all()

    @property
    def heartbeats(self):
        with self._cv:
            return [struct.unpack(">I", e[4:8])[0] for e in self.events
                    if e[:4] == b"TE" + bytes([HEARTBEAT_OPCODE, 0])]

    def _wait(self, pred, timeout):
        with self._cv:
            return self._cv.wait_for(pred, timeout)

    def wait_heartbeats(self, n, timeout):
        self._wait(lambda: len([e for e in self.events if e[2] == HEARTBEAT_OPCODE]) >= n, timeout)
        return self.heartbeats

    def wait_channel_end(self, timeout):
        return self._wait(lambda: self.channel_ended, timeout)

    def send_raw(self, data, fds=()):
        if fds:
            socket.send_fds(self._pm, [data], list(fds))
        else:
            self._pm.sendall(data)

    def hand_over(self, sock):
        socket.send_fds(self._pm, [b"handof"], [sock.fileno()])
        with self._cv:
            self.handed_over += 1
            self._cv.notify_all()

    def close_channel(self):
        try:
            self._pm.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._pm.close()

    # --- browser port ---

    def _listen(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.1", 0))
        s.listen(64)
        return s

    def _accept_browsers(self):
        while True:
            try:
                conn, _ = self._browser.accept()
            except OSError:
                return
            with conn:
                try:
                    self.hand_over(conn)
                except OSError:
                    pass  # the channel is gone; the browser sees its connection closed

    # --- connect port ---

    def _accept_connects(self):
        while True:
            try:
                conn, _ = self._connect.accept()
            except OSError:
                return
            sess = ConnectSession()
            with self._cv:
                self.sessions.append(sess)
                self._socks.add(conn)
            self._start(self._serve_connect, conn, sess, self.connect_script)

    def wait_sessions(self, n, timeout):
        """Waits until n sessions have begun and finished; returns those that did (up to n)."""
        end = time.monotonic() + timeout
        self._wait(lambda: len(self.sessions) >= n, timeout)
        with self._cv:
            sessions = self.sessions[:n]
        return [s for s in sessions if s.done.wait(max(0.0, end - time.monotonic()))]

    def _serve_connect(self, conn, sess, sc):
        try:
            conn.settimeout(60)
            self._exchange(conn, sess, sc)
        except (OSError, EOFError, ssl.SSLError) as e:
            if sess.tls_error is None and isinstance(e, ssl.SSLError):
                sess.tls_error = str(e)
        finally:
            with self._cv:
                self._socks.discard(conn)
            conn.close()
            sess.done.set()

    @staticmethod
    def _recv_exactly(conn, n):
        buf = b""
        while len(buf) < n:
            d = conn.recv(n - len(buf))
            if not d:
                raise EOFError("connection closed")
            buf += d
        return buf

    def _exchange(self, conn, sess, sc):
        sess.startssl = self._recv_exactly(conn, 12)
        if sc.silent:
            while conn.recv(4096):
                pass
            return
        reqid = sess.startssl_id if sc.reqid is None else sc.reqid
        length = 12 + len(sc.start_extra) if sc.length is None else sc.length
        conn.sendall(sc.magic[:2] + bytes([sc.status, 0]) + struct.pack(">II", reqid & 0xFFFFFFFF, length & 0xFFFFFFFF)
                     + sc.start_extra)
        if sc.close_after_start:
            return

        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        ctx.load_cert_chain(sc.cert or self.cert, sc.key or self.key)
        tls = _TlsOver(conn, ctx)
        try:
            tls.handshake()
        except ssl.SSLError as e:
            sess.tls_error = str(e)
            return
        head = tls.read_exactly(12)
        (n,) = struct.unpack(">I", head[8:12])
        sess.request = head + (tls.read_exactly(n - 12) if 12 < n <= (1 << 20) else b"")
        reply = sc.reply(sess.request) if callable(sc.reply) else sc.reply
        if reply is None:
            reply = success_reply(sess.request)
        sess.reply = reply
        if sc.reply_cut is not None:
            tls.write(reply[:sc.reply_cut])
            conn.shutdown(socket.SHUT_RDWR)
            return
        tls.write(reply)
        # From here on plain bytes, without a closing alert.
        if sc.forward:
            self._forward(conn, sess, sc.forward)
            return
        while True:
            data = conn.recv(65536)
            if not data:
                return
            sess.plain += data
            if sc.on_plain:
                back = sc.on_plain(sess, data)
                if back:
                    conn.sendall(back)

    def _forward(self, conn, sess, target):
        up = socket.create_connection(target, timeout=10)
        up.settimeout(None)
        conn.settimeout(None)
        with self._cv:
            self._socks.add(up)

        def pump(src, dst, record):
            try:
                while True:
                    d = src.recv(65536)
                    if not d:
                        break
                    if record is not None:
                        record += d
                    dst.sendall(d)
            except OSError:
                pass
            try:
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        t = threading.Thread(target=pump, args=(up, conn, None), daemon=True)
        t.start()
        pump(conn, up, sess.plain)
        t.join()
        with self._cv:
            self._socks.discard(up)
        up.close()

    # --- end ---

    def close(self):
        for s in (getattr(self, "_browser", None), self._connect):
            if s is not None:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()
        with self._cv:
            socks = list(self._socks)
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.close_channel()
        if self.adaptor_end is not None:
            self.adaptor_end.close()
            self.adaptor_end = None
        for t in self._threads:
            t.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
