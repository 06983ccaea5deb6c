"""qvoadaptor's TLS server, probed with openssl s_client: the TLS 1.2 suites it accepts
and refuses with the node's EC key and with an RSA key, the protocol versions and the refusal
of a renegotiation; and how a client's close_notify is answered."""
import datetime
import os
import selectors
import socket
import ssl
import subprocess
import time

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

from adaptor_run import HttpReader, connect, free_port, start_standalone, tls_context


def write_rsa_pair(directory):
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=1)).sign(key, hashes.SHA256()))
    (directory / "rsa-cert.pem").write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    (directory / "rsa-key.pem").write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                                              serialization.PrivateFormat.PKCS8,
                                                              serialization.NoEncryption()))


@pytest.fixture(scope="module", params=["ec", "rsa"])
def server(request, tmp_path_factory, node_keys):
    home = tmp_path_factory.mktemp("tlshome")
    (home / "runtime" / "keys").mkdir(parents=True)
    for f in ("qvocert.pem", "qvopriv.pem"):
        (home / "runtime" / "keys" / f).write_bytes((node_keys / f).read_bytes())
    args = []
    if request.param == "rsa":
        write_rsa_pair(home)
        args = ["-cert", "$VAROR_HOME/rsa-cert.pem", "-key", "$VAROR_HOME/rsa-key.pem"]
    port = free_port()
    with start_standalone(home, port, *args) as a:
        yield request.param, port
        a.signal()
        assert a.wait() == 0


def s_client(port, *args, output=None):
    """(handshake succeeded, negotiated suite) for one openssl s_client connection."""
    r = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-brief", *args],
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
    out = r.stdout.decode(errors="replace")
    suite = next((line.split(":", 1)[1].strip() for line in out.splitlines() if line.startswith("Ciphersuite:")),
                 None)
    if output is not None:
        output.append(out)
    return r.returncode == 0 and suite is not None, suite


ACCEPTED = {
    "ec": ["ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-CHACHA20-POLY1305"],
    "rsa": ["ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-CHACHA20-POLY1305"],
}
REFUSED = {
    # CBC, CCM and other AEAD suites with ECDHE, and key exchanges without ECDHE.
    "ec": ["ECDHE-ECDSA-AES128-SHA256", "ECDHE-ECDSA-AES256-SHA", "ECDHE-ECDSA-AES128-CCM",
           "ECDHE-ECDSA-ARIA128-GCM-SHA256"],
    "rsa": ["ECDHE-RSA-AES128-SHA256", "AES128-GCM-SHA256", "DHE-RSA-AES256-GCM-SHA384",
            "DHE-RSA-CHACHA20-POLY1305"],
}


def test_tls12_suites(server):
    kind, port = server
    for suite in ACCEPTED[kind]:
        assert s_client(port, "-tls1_2", "-cipher", suite) == (True, suite)
    for suite in REFUSED[kind]:
        assert s_client(port, "-tls1_2", "-cipher", suite)[0] is False, suite


def test_protocol_versions(server):
    _, port = server
    ok, suite = s_client(port, "-tls1_3")
    assert ok and suite.startswith("TLS_")
    # The server refuses the version itself (not merely the suites that go with it); the
    # client's own security level would refuse TLS 1.1 before the server is asked.
    for version in ("-tls1_1", "-tls1"):
        out = []
        assert s_client(port, version, "-cipher", "ALL:@SECLEVEL=0", output=out)[0] is False
        assert "alert protocol version" in out[0]


def test_tls12_renegotiation_is_refused_at_once(server):
    _, port = server
    # "R" asks for a renegotiation once the handshake is done; standard input stays open, so
    # the client sends nothing after its new ClientHello and the refusal must come by itself.
    p = subprocess.Popen(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-tls1_2"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = b""
    try:
        p.stdin.write(b"R\n")
        p.stdin.flush()
        deadline = time.monotonic() + 10
        with selectors.DefaultSelector() as sel:
            sel.register(p.stdout, selectors.EVENT_READ)
            while b"no renegotiation" not in out and time.monotonic() < deadline:
                if sel.select(deadline - time.monotonic()):
                    got = os.read(p.stdout.fileno(), 4096)
                    if not got:
                        break
                    out += got
    finally:
        p.kill()
        p.wait()
        p.stdin.close()
        p.stdout.close()
    assert b"RENEGOTIATING" in out and b"no renegotiation" in out, out.decode(errors="replace")


UPGRADE = (b"GET /qvo12 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")


@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3])
def test_close_notify_is_answered(adaptor_home, version):
    # Sent by the client with nothing waiting for it: on an idle keep-alive connection, after
    # a request half sent, and in a WebSocket session waiting for the browser's first message.
    cases = [(b"GET /page.txt HTTP/1.1\r\nHost: x\r\n\r\n", 200),
             (b"GET /page.txt HTTP/1.1\r\nHo", None),
             (UPGRADE, 101)]
    (adaptor_home / "runtime" / "packages" / "page.txt").write_bytes(b"page")
    ctx = tls_context(adaptor_home / "runtime" / "keys" / "qvocert.pem", minimum_version=version,
                      maximum_version=version)
    # A TCP end in place of the server's close_notify must fail the client's close.
    ctx.options &= ~ssl.OP_IGNORE_UNEXPECTED_EOF
    port = free_port()
    # The sessions' proxy: its connections wait in the queue, never read.
    with socket.create_server(("127.0.0.1", 0)) as proxy, \
            start_standalone(adaptor_home, port, "-connect", proxy.getsockname()[1]) as a:
        for request, status in cases:
            s = connect(port, ctx, timeout=10)
            try:
                s.sendall(request)
                if status:
                    assert HttpReader(s).response(head=status == 101)[0] == status
                s = s.unwrap()  # sends the client's close_notify and reads up to the server's
            finally:
                s.close()
        a.signal()
        assert a.wait() == 0
