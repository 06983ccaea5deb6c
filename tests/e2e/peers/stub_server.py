"""A small real Server for the registrar's process tests.

Threaded HTTP/1.1 with keep-alive on 127.0.0.1, plain or TLS. Replies are
scripted per method and path; every request is recorded as received (method,
path and query as sent, headers, body) and every accepted TCP connection is
counted.

    with StubServer() as srv:
        srv.reply("GET", "/qvo/api/v1/site/compatibility/core", body="12.5.3.100")
        ... run the program against srv.url ...
        srv.requests[0].header("Authorization")
"""
import datetime
import ipaddress
import json as jsonlib
import ssl
import threading
import urllib.parse
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

VERSION_PATH = "/qvo/api/v1/site/compatibility/core"
NODES_V1 = "/qvo/api/v1/nodes"
NODES_V2 = "/qvo/api/v2/nodes"


@dataclass
class Reply:
    status: int = 200
    body: bytes | str | dict | list = b""
    headers: dict = field(default_factory=dict)
    close: bool = False  # answer with "Connection: close" and drop the connection
    drop: bool = False  # close the connection without answering (a transport failure)

    def payload(self):
        if isinstance(self.body, (dict, list)):
            return jsonlib.dumps(self.body).encode(), "application/json"
        if isinstance(self.body, str):
            return self.body.encode(), "text/plain"
        return bytes(self.body), "text/plain"


@dataclass
class Request:
    method: str
    target: str  # path and query exactly as received
    headers: list  # (name, value) in the order received
    body: bytes
    connection: int  # number of the TCP connection that carried it (1-based)

    @property
    def path(self):
        """The path part as received (still percent-encoded)."""
        return self.target.split("?", 1)[0]

    @property
    def raw_query(self):
        return self.target.split("?", 1)[1] if "?" in self.target else ""

    @property
    def decoded_path(self):
        return urllib.parse.unquote(self.path)

    @property
    def query(self):
        """The query decoded as an HTTP server would: a list of (key, value) pairs."""
        return urllib.parse.parse_qsl(self.raw_query, keep_blank_values=True)

    def header(self, name):
        """The first header of that name (any case), or None."""
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def header_all(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def json(self):
        return jsonlib.loads(self.body)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 30

    def log_message(self, *args):
        pass

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _serve(self):
        stub = self.server.stub
        req = Request(self.command, self.path, list(self.headers.items()), self._read_body(),
                      self.connection_number)
        reply = stub._record_and_pick(req)
        if reply.drop:
            self.close_connection = True
            return
        payload, ctype = reply.payload()
        self.send_response(reply.status)
        headers = {"Content-Type": ctype, **reply.headers}
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(payload)))
        if reply.close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _serve


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, stub, ssl_context):
        self.stub = stub
        self.ssl_context = ssl_context
        super().__init__(("127.0.0.1", 0), _Handler)

    def get_request(self):
        sock, addr = self.socket.accept()
        with self.stub._lock:
            self.stub.connections += 1
            number = self.stub.connections
        return (sock, number), addr

    def finish_request(self, request, client_address):
        # Runs in the connection's own thread, so a slow or failing TLS
        # handshake never holds up the accepting loop.
        sock, number = request
        if self.ssl_context is not None:
            try:
                sock = self.ssl_context.wrap_socket(sock, server_side=True)
            except (ssl.SSLError, OSError) as e:
                with self.stub._lock:
                    self.stub.tls_failures.append(str(e))
                return
        try:
            handler = _Handler.__new__(_Handler)
            handler.connection_number = number
            handler.__init__(sock, client_address, self)
        finally:
            if sock is not request[0]:
                sock.close()

    def shutdown_request(self, request):
        super().shutdown_request(request[0] if isinstance(request, tuple) else request)

    def close_request(self, request):
        super().close_request(request[0] if isinstance(request, tuple) else request)

    def handle_error(self, request, client_address):
        pass  # a client that goes away mid-request is not the test's subject


class StubServer:
    """The scripted Server. `tls` is a (certfile, keyfile) pair for HTTPS."""

    def __init__(self, tls=None, host_name="127.0.0.1"):
        self._lock = threading.Lock()
        self._script = {}
        self.requests = []
        self.connections = 0
        self.tls_failures = []
        ctx = None
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*[str(p) for p in tls])
        self._httpd = _Server(self, ctx)
        self.port = self._httpd.server_address[1]
        self.scheme = "https" if tls else "http"
        self.host_name = host_name
        self._thread = None

    @property
    def url(self):
        """The Server URL (scheme, host and port, no path)."""
        return f"{self.scheme}://{self.host_name}:{self.port}"

    def url_for(self, host_name):
        return f"{self.scheme}://{host_name}:{self.port}"

    def start(self):
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join(timeout=10)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # Scripting -------------------------------------------------------------
    def reply(self, method, path, status=200, body=b"", headers=None, close=False, drop=False):
        """Every request of this method and path (query ignored; the path as sent or
        decoded) gets this reply."""
        self.replies(method, path, [Reply(status, body, headers or {}, close, drop)])

    def replies(self, method, path, replies):
        """Successive requests get successive replies; the last one repeats.
        An item may also be a callable taking the Request and returning a Reply."""
        with self._lock:
            self._script[(method.upper(), path)] = list(replies)

    def version(self, text, status=200):
        """The reply to the version request."""
        self.reply("GET", VERSION_PATH, status, text)

    def nodes(self, *nodes, status=200):
        """The reply to the node list request: the given node objects as a JSON array."""
        self.reply("GET", NODES_V1, status, list(nodes))

    def clear(self):
        with self._lock:
            self.requests.clear()
            self.connections = 0

    def _record_and_pick(self, req):
        with self._lock:
            self.requests.append(req)
            # A script names the path as sent or as decoded, like a server that decodes it.
            queue = self._script.get((req.method, req.path)) or self._script.get((req.method, req.decoded_path))
            if not queue:
                return Reply(404, b"")
            item = queue.pop(0) if len(queue) > 1 else queue[0]
        return item(req) if callable(item) else item

    # Reading the record ----------------------------------------------------
    def requests_to(self, method=None, path=None):
        with self._lock:
            return [r for r in self.requests
                    if (method is None or r.method == method) and (path is None or r.path == path)]


# Test PKI -------------------------------------------------------------------

@dataclass
class TestPki:
    ca_cert: Path
    server: tuple  # (cert, key) for localhost and 127.0.0.1
    other_host: tuple  # (cert, key) for another host name, same CA
    rogue: tuple  # (cert, key) for localhost and 127.0.0.1 from a CA nobody trusts
    rogue_ca: Path  # that CA's certificate


def make_pki(directory):
    """Writes a test CA and server certificates into directory (made at test time)."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc)

    def name(cn):
        return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])

    def write_key(key, path):
        path.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))

    def make_ca(cn):
        key = ec.generate_private_key(ec.SECP256R1())
        cert = (x509.CertificateBuilder().subject_name(name(cn)).issuer_name(name(cn))
                .public_key(key.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(now - datetime.timedelta(days=1))
                .not_valid_after(now + datetime.timedelta(days=30))
                .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                             key_encipherment=False, data_encipherment=False,
                                             key_agreement=False, key_cert_sign=True, crl_sign=True,
                                             encipher_only=False, decipher_only=False), critical=True)
                .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
                .sign(key, hashes.SHA256()))
        return key, cert

    def make_leaf(ca_key, ca_cert, stem, dns_names, ips):
        key = ec.generate_private_key(ec.SECP256R1())
        sans = [x509.DNSName(d) for d in dns_names] + [x509.IPAddress(ipaddress.ip_address(i)) for i in ips]
        cert = (x509.CertificateBuilder().subject_name(name(dns_names[0])).issuer_name(ca_cert.subject)
                .public_key(key.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(now - datetime.timedelta(days=1))
                .not_valid_after(now + datetime.timedelta(days=30))
                .add_extension(x509.SubjectAlternativeName(sans), critical=False)
                .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
                .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
                               critical=False)
                .sign(ca_key, hashes.SHA256()))
        cert_path, key_path = directory / f"{stem}.pem", directory / f"{stem}.key"
        cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
        write_key(key, key_path)
        return cert_path, key_path

    ca_key, ca_cert = make_ca("Node Test CA")
    (directory / "ca.pem").write_bytes(ca_cert.public_bytes(serialization.Encoding.PEM))
    rogue_key, rogue_cert = make_ca("Untrusted Test CA")
    (directory / "rogue-ca.pem").write_bytes(rogue_cert.public_bytes(serialization.Encoding.PEM))
    return TestPki(
        ca_cert=directory / "ca.pem",
        server=make_leaf(ca_key, ca_cert, "server", ["localhost"], ["127.0.0.1"]),
        other_host=make_leaf(ca_key, ca_cert, "other", ["other-host.invalid"], []),
        rogue=make_leaf(rogue_key, rogue_cert, "rogue", ["localhost"], ["127.0.0.1"]),
        rogue_ca=directory / "rogue-ca.pem",
    )
