"""The adaptor's files over real TLS: security headers on the wire, the icon, the download
area, traversal attempts, HEAD, ranges and conditional requests, and the web client by
version in PM mode."""
import http.client
import os
import socket
import subprocess

import pytest

from adaptor_run import HOST, Adaptor, free_port, new_home
from nodetest import clean_env

SECURITY = [
    ("Cross-Origin-Opener-Policy", "same-origin"),
    ("Cross-Origin-Embedder-Policy", "require-corp"),
    ("Referrer-Policy", "no-referrer"),
    ("X-Frame-Options", "DENY"),
    ("Strict-Transport-Security", "max-age=31536000"),
    ("X-Content-Type-Options", "nosniff"),
    ("X-XSS-Protection", "1; mode=block"),
    ("Content-Security-Policy",
     "default-src 'self' 'unsafe-inline' 'unsafe-eval' data:; connect-src 'self' wss://" + HOST),
]
SECURITY_NAMES = {n.lower() for n, _ in SECURITY}
ALPHABET = b"abcdefghijklmnopqrstuvwxyz"
MTIME = 1741079106
MTIME_TEXT = "Tue, 04 Mar 2025 09:05:06 GMT"


def security(resp):
    return [(n, v) for n, v in resp.getheaders() if n.lower() in SECURITY_NAMES]


def https(a):
    return http.client.HTTPSConnection("127.0.0.1", a.port, context=a.tls(), timeout=10)


def request(a, path, method="GET", headers=None, conn=None):
    """One request (on conn when given, else a fresh connection); the response is read in full."""
    own = conn is None
    conn = conn or https(a)
    hdrs = {"Host": HOST}
    hdrs.update(headers or {})
    conn.request(method, path, headers=hdrs)
    resp = conn.getresponse()
    resp.body = resp.read()
    if own:
        conn.close()
    return resp


@pytest.fixture(scope="module")
def home(tmp_path_factory):
    tmp_path = new_home(tmp_path_factory.mktemp("home"))
    site = tmp_path / "site"
    (site / "sub").mkdir(parents=True)
    (site / "index.html").write_bytes(b"<html>site</html>")
    (site / "app.js").write_bytes(b"console.log('plain');")
    (site / "app.js.br").write_bytes(b"\x1b\x14\x00compressed")
    (site / "big.txt").write_bytes(ALPHABET)
    os.utime(site / "big.txt", (MTIME, MTIME))
    (tmp_path / "outside.txt").write_bytes(b"outside secret")
    dl = tmp_path / "runtime/qvoadaptor/download"
    (dl / "sub").mkdir(parents=True)
    (dl / "index.html").write_bytes(b"<p>downloads</p>")
    (dl / "client.zip").write_bytes(b"PK\x03\x04zip")
    return tmp_path


@pytest.fixture(scope="module")
def standalone(home):
    a = Adaptor(["-standalone", "-root", str(home / "site")], home=home, listen=free_port())
    yield a
    a.stop()


def test_security_headers_on_the_wire(standalone):
    r = request(standalone, "/app.js")
    assert (r.status, r.body) == (200, b"console.log('plain');")
    assert r.getheader("Content-Type") == "text/javascript; charset=utf-8"
    assert security(r) == SECURITY
    r = request(standalone, "/missing", headers={"Host": "[::1]:9443"})
    assert (r.status, r.body) == (404, b"404 page not found\n")
    assert security(r)[-1][1].endswith("connect-src 'self' wss://[::1]:9443")


def test_hsts_left_out_with_zero_max_age(home):
    a = Adaptor(["-standalone", "-root", str(home / "site"), "-hstsmaxage", "0"], home=home, listen=free_port())
    try:
        r = request(a, "/")
        assert r.status == 200
        assert security(r) == [h for h in SECURITY if h[0] != "Strict-Transport-Security"]
    finally:
        a.stop()


def test_favicon_plain_and_brotli(standalone, tmp_path):
    plain = request(standalone, "/favicon.ico")
    br = request(standalone, "/favicon.ico", headers={"Accept-Encoding": "gzip, deflate, br"})
    assert (plain.status, br.status) == (200, 200)
    assert len(plain.body) == 15086 and plain.body[:6] == b"\0\0\1\0\3\0"
    assert plain.getheader("Content-Type") == br.getheader("Content-Type") == "image/vnd.microsoft.icon"
    assert plain.getheader("Content-Encoding") is None
    assert (br.getheader("Content-Encoding"), br.getheader("Vary")) == ("br", "Accept-Encoding")
    (tmp_path / "icon.br").write_bytes(br.body)
    unpacked = subprocess.run(["brotli", "-d", "-c", str(tmp_path / "icon.br")], stdout=subprocess.PIPE, check=True)
    assert unpacked.stdout == plain.body
    for r in (plain, br):
        assert security(r) == [] and r.getheader("Last-Modified") is None


def test_download_area(standalone):
    r = request(standalone, "/download/")
    assert (r.status, r.body) == (200, b"<p>downloads</p>")
    assert security(r) == SECURITY
    r = request(standalone, "/download/sub")
    assert (r.status, r.getheader("Location")) == (301, "sub/")
    r = request(standalone, "/download/client.zip")
    assert (r.status, r.getheader("Content-Type"), r.body) == (200, "application/zip", b"PK\x03\x04zip")


TRAVERSALS = ["/../outside.txt", "/%2e%2e/outside.txt", "/%2e%2e%2foutside.txt", "/sub/..%2f..%2foutside.txt",
              "/..%5coutside.txt", "/index.html%00", "/%zz/../outside.txt",
              "/download/..%2f..%2f..%2f..%2foutside.txt"]


def test_traversal_stays_inside(standalone):
    conn = https(standalone)
    try:
        for path in TRAVERSALS:
            r = request(standalone, path, conn=conn)
            assert (r.status, r.body) == (404, b"404 page not found\n"), path
    finally:
        conn.close()


def test_head_range_and_conditional_on_one_connection(standalone):
    conn = https(standalone)
    try:
        r = request(standalone, "/big.txt", method="HEAD", conn=conn)
        assert (r.status, r.getheader("Content-Length"), r.body) == (200, "26", b"")
        assert r.getheader("Last-Modified") == MTIME_TEXT
        r = request(standalone, "/big.txt", headers={"Range": "bytes=2-5"}, conn=conn)
        assert (r.status, r.getheader("Content-Range"), r.body) == (206, "bytes 2-5/26", b"cdef")
        r = request(standalone, "/big.txt", headers={"Range": "bytes=0-1,24-"}, conn=conn)
        assert r.status == 206 and r.getheader("Content-Type").startswith("multipart/byteranges; boundary=")
        assert b"\r\n\r\nab\r\n" in r.body and b"\r\n\r\nyz\r\n" in r.body
        r = request(standalone, "/big.txt", headers={"Range": "bytes=30-"}, conn=conn)
        assert (r.status, r.getheader("Content-Range")) == (416, "bytes */26")
        r = request(standalone, "/big.txt", headers={"If-Modified-Since": MTIME_TEXT}, conn=conn)
        assert (r.status, r.body) == (304, b"")
        r = request(standalone, "/big.txt", headers={"If-Unmodified-Since": "Mon, 03 Mar 2025 00:00:00 GMT"},
                               conn=conn)
        assert r.status == 412
        r = request(standalone, "/missing", method="HEAD", conn=conn)
        assert (r.status, r.body) == (404, b"")
        # The connection is still in step after every header-only answer.
        r = request(standalone, "/big.txt", conn=conn)
        assert (r.status, r.body) == (200, ALPHABET)
    finally:
        conn.close()


def test_brotli_variant_and_directory_redirect(standalone):
    r = request(standalone, "/app.js", headers={"Accept-Encoding": "gzip, deflate, br"})
    assert (r.status, r.body, r.getheader("Content-Encoding")) == (200, b"\x1b\x14\x00compressed", "br")
    r = request(standalone, "/app.js", headers={"Accept-Encoding": "br;q=1.0"})
    assert (r.body, r.getheader("Content-Encoding")) == (b"console.log('plain');", None)
    assert request(standalone, "/app.js.br").status == 404
    r = request(standalone, "/sub?x=1")
    assert (r.status, r.getheader("Location")) == (301, "sub/?x=1")


def test_version_dispatch_in_pm_mode(home):
    web = home / "runtime/packages/qvoproxy-1.2.3/dudared-1.2.3"
    web.mkdir(parents=True)
    (web / "index.html").write_bytes(b"<html>1.2.3</html>")
    (web / "app.js").write_bytes(b"console.log('1.2.3');")
    (home / "runtime/logs").mkdir()
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        a = Adaptor([], home=home, listen=free_port(), pass_fds=[theirs.fileno()],
                    env=clean_env(VAROR_HOME=home, PM_ACCEPTED_SOCKET_FD=theirs.fileno()))
        theirs.close()
        try:
            r = request(a, "/")
            assert (r.status, r.body, security(r)) == (404, b"404 page not found\n", SECURITY)
            r = request(a, "/dudared-1.2.3/")
            assert (r.status, r.body) == (200, b"<html>1.2.3</html>")
            assert security(r) == SECURITY
            # Once the version is registered, its name without the slash still redirects, every time.
            for _ in range(2):
                r = request(a, "/dudared-1.2.3")
                assert (r.status, r.getheader("Location")) == (301, "dudared-1.2.3/")
            r = request(a, "/dudared-1.2.3/index.html?lang=de")
            assert (r.status, r.getheader("Location")) == (301, "./?lang=de")
            r = request(a, "/dudared-1.2.3/app.js")
            assert (r.status, r.body) == (200, b"console.log('1.2.3');")
            r = request(a, "/dudared-9.9/x")
            assert (r.status, security(r)) == (404, SECURITY)
            r = request(a, "/dudared-1.2.3/../../../outside.txt")
            assert r.status == 404 and b"outside secret" not in r.body
        finally:
            a.stop()
    finally:
        ours.close()
    logs = "".join(p.read_text() for p in (home / "runtime/logs").glob("qvoadaptor-*.log"))
    assert " runtime Received a request for missing version 9.9\n" in logs


def raw_get(a, request):
    """The head (status line and headers, lower-case names) of the answer to hand-made request bytes."""
    with socket.create_connection(("127.0.0.1", a.port), timeout=10) as raw, a.tls().wrap_socket(raw) as s:
        s.sendall(request)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            assert chunk, data
            data += chunk
    head = data.split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
    return int(head[0].split()[1]), {k.lower(): v.strip() for k, v in (h.split(":", 1) for h in head[1:])}


POLICY = "default-src 'self' 'unsafe-inline' 'unsafe-eval' data:; connect-src 'self'"


@pytest.mark.parametrize("host_line,policy", [
    (b"", POLICY),
    (b"Host: \r\n", POLICY),
    (b"Host: node1:8443\r\n", POLICY + " wss://node1:8443"),
    # Valid as a host, but its characters are policy syntax.
    (b"Host: a;script-src\r\n", POLICY),
], ids=["none", "empty", "plain", "sub-delims"])
def test_policy_names_no_wss_source_it_cannot_know(standalone, host_line, policy):
    status, headers = raw_get(standalone, b"GET /app.js HTTP/1.0\r\n" + host_line + b"\r\n")
    assert (status, headers["content-security-policy"]) == (200, policy)


RANGES = [
    ("items=0-5", 200, None, ALPHABET),
    ("bytes=0-5,2-8", 206, "bytes 0-8/26", ALPHABET[0:9]),
    ("bytes=3-6,0-4", 206, "bytes 0-6/26", ALPHABET[0:7]),
    ("bytes=0-1,0-1,1-2,0-0", 206, "bytes 0-2/26", ALPHABET[0:3]),
    ("bytes=0-20,5-25", 200, None, ALPHABET),
]


def test_ranges_merged_and_odd_units_ignored(standalone):
    conn = https(standalone)
    try:
        for rng, status, content_range, body in RANGES:
            r = request(standalone, "/big.txt", headers={"Range": rng}, conn=conn)
            assert (r.status, r.getheader("Content-Range"), r.body) == (status, content_range, body), rng
    finally:
        conn.close()


def test_request_text_in_the_log_is_escaped_and_cut(home, tmp_path):
    logs = tmp_path / "logs"
    logs.mkdir()
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        a = Adaptor(["-logdir", str(logs)], home=home, listen=free_port(), pass_fds=[theirs.fileno()],
                    env=clean_env(VAROR_HOME=home, PM_ACCEPTED_SOCKET_FD=theirs.fileno()))
        theirs.close()
        try:
            # The version is one path element: the forged line cannot hold a "/".
            forged = "/dudared-1%0d%0aExiting%1b%5b2J%5c/x"
            assert request(a, forged).status == 404
            assert request(a, "/dudared-" + "v" * 5000 + "/x").status == 404
        finally:
            a.stop()
    finally:
        ours.close()
    (log,) = logs.glob("qvoadaptor-*.log")
    text = log.read_text()
    missing = [line for line in text.splitlines() if "Received a request for missing version" in line]
    assert missing[0].endswith(" runtime Received a request for missing version "
                               "1\\x0d\\x0aExiting\\x1b[2J\\x5c")
    assert "\x1b" not in text and not any(line.startswith("Exiting") for line in text.splitlines())
    assert missing[1].endswith("v" * 256 + "...(5000 bytes)") and len(missing) == 2


@pytest.mark.parametrize("confine", [False, True])
def test_links_leaving_the_root(home, tmp_path, confine):
    site = tmp_path / "site"
    (site / "inner").mkdir(parents=True)
    (site / "inner/page.html").write_bytes(b"inner page")
    (site / "in.html").symlink_to("inner/page.html")
    (site / "out.txt").symlink_to(home / "outside.txt")
    (site / "outdir").symlink_to(home / "runtime")
    a = Adaptor(["-standalone", "-root", str(site)] + (["-confineroot"] if confine else []), home=home,
                listen=free_port())
    try:
        assert request(a, "/in.html").body == b"inner page"
        r = request(a, "/out.txt")
        assert (r.status, r.body) == ((404, b"404 page not found\n") if confine else (200, b"outside secret"))
        r = request(a, "/outdir/keys/qvocert.pem")
        assert r.status == (404 if confine else 200)
    finally:
        a.stop()
