"""The registrar's Server session against the stub Server: URL normalisation,
credential sources and their precedence, TLS verification, redirects and
connection reuse."""
import base64
import concurrent.futures
import os
import select
import socket
import subprocess
import termios
import threading
import time

import pytest

from nodetest import PrivateEtc, clean_env, is_root, program, run
from stub_fixtures import enrolctl, https_stub, node_home, pki, stub, text, errtext  # noqa: F401
from stub_server import NODES_V2, StubServer, VERSION_PATH

VERSION = "12.5.3.100"


def basic(user, pw):
    return "Basic " + base64.b64encode(f"{user}:{pw}".encode()).decode()


def assert_no_secret(result, *secrets):
    for s in secrets:
        assert s.encode() not in result.stdout
        assert s.encode() not in result.stderr


# URL normalisation ------------------------------------------------------------

@pytest.mark.parametrize("given, path_prefix, expect_server", [
    ("127.0.0.1:{port}", "", "http://127.0.0.1:{port}"),
    ("HTTP://127.0.0.1:{port}", "", "http://127.0.0.1:{port}"),
    ("http://127.0.0.1:{port}#Frag/ment", "", "http://127.0.0.1:{port}"),
    ("http://127.0.0.1:{port}/Sub/Site", "/sub/site", "http://127.0.0.1:{port}/sub/site"),
])
def test_server_url_normalised(stub, enrolctl, given, path_prefix, expect_server):
    port = stub.port
    stub.version(VERSION)
    stub.reply("GET", path_prefix + VERSION_PATH, body=VERSION)
    r = enrolctl("printserverversion", given.format(port=port), "-v")
    assert r.returncode == 0, r
    assert text(r).endswith(f"SiteVersion for: {expect_server.format(port=port)}={VERSION}\n"
                            "MAJOR=12\nMINOR=5\nPATCH=3\nBUILD=100\n")
    assert [q.target for q in stub.requests] == [path_prefix + VERSION_PATH]


@pytest.mark.parametrize("path", ["/QVO/API/", "/qvo/admin", "/qvo/api/qvocore/"])
def test_api_path_404_retried_on_site_root_and_kept(stub, enrolctl, path):
    stub.version(VERSION)
    r = enrolctl("printserverversion", stub.url + path, "-v")
    assert r.returncode == 0, r
    assert [q.target for q in stub.requests] == [path.lower() + VERSION_PATH, VERSION_PATH]
    assert f"SiteVersion for: {stub.url}={VERSION}\n" in text(r)
    assert stub.connections == 1  # both requests on one connection


def test_other_path_404_retried_unchanged(stub, enrolctl):
    r = enrolctl("printserverversion", stub.url + "/portal")
    assert r.returncode == (-404) & 0xFF == 108
    assert [q.target for q in stub.requests] == ["/portal" + VERSION_PATH] * 2
    assert text(r).endswith("Server HTTP Error 404: Unable to retrieve server information.\n"
                            "HTTP response: 404 Not found.\n"
                            "The server has not found anything matching the URI given.\n")
    assert stub.connections == 1


def test_missing_server_url(enrolctl):
    r = enrolctl("printserverversion")
    assert r.returncode == 1
    assert "FATAL: Command line arguments are missing the QVO Server url.\n" in errtext(r)
    r = enrolctl("printserverversion", "")
    assert r.returncode == 1
    assert "missing the QVO Server url." in errtext(r)


# Credentials ------------------------------------------------------------------

def auth_header(stub):
    assert stub.requests, "no request reached the Server"
    return [q.header("Authorization") for q in stub.requests]


def test_basic_from_environment(stub, enrolctl):
    stub.version(VERSION)
    r = enrolctl("printserverversion", stub.url)
    assert r.returncode == 0
    assert text(r) == f"Connecting to QVO Server as user: admin\n{VERSION}\n"
    assert auth_header(stub) == [basic("admin", "s3cret-pw")]
    assert_no_secret(r, "s3cret-pw")


def test_basic_prompts_on_standard_input(stub, enrolctl):
    stub.version(VERSION)
    r = enrolctl("printserverversion", stub.url, input=b"bob\npw-from-tty\n",
                 QVOSVRRESTUSER=None, QVOSVRRESTPWD=None)
    assert r.returncode == 0
    assert text(r) == ("Please enter username to connect to QVO Server with: "
                       "Please enter QVO Server password for user 'bob': \n\n"
                       f"Connecting to QVO Server as user: bob\n{VERSION}\n")
    assert auth_header(stub) == [basic("bob", "pw-from-tty")]
    assert_no_secret(r, "pw-from-tty")


def test_keyauth_as_only_argument_is_not_taken(stub, enrolctl):
    stub.version(VERSION)
    r = enrolctl("printserverversion", stub.url, "-keyauth:KEY1", input=b"carol\npw\n",
                 QVOSVRRESTUSER=None, QVOSVRRESTPWD=None)
    assert r.returncode == 0
    assert "Please enter username" in text(r)
    assert auth_header(stub) == [basic("carol", "pw")]
    assert text(r).endswith(f"{VERSION}\n")  # the argument stayed for the command, which is not "-v"


@pytest.mark.parametrize("option, env_token, stdin, expect_key, prompt", [
    ("-keyauth:KEY1", None, None, "KEY1", False),
    ("-keyauth:KEY1", "ENVKEY", None, "KEY1", False),      # option over environment
    ("-token:tok:en2", None, None, "tok:en2", False),       # everything after the first ":"
    ("-keyauth", "ENVKEY", None, "ENVKEY", False),
    ("-keyauth", None, b"TYPEDKEY\n", "TYPEDKEY", True),
    (None, "ENVKEY", None, "ENVKEY", False),               # the variable alone selects key mode
])
def test_api_key_sources(stub, enrolctl, option, env_token, stdin, expect_key, prompt):
    stub.version(VERSION)
    args = ["printserverversion", stub.url] + ([option] if option else []) + ["-v"]
    r = enrolctl(*args, input=stdin, QVOSVRRESTTOKEN=env_token)
    assert r.returncode == 0, r
    assert auth_header(stub) == [f"QVO {expect_key}"]
    expected = "Connecting to QVO Server with API key\n"
    if prompt:
        expected = "Please enter API key to connect to QVO Server with: \n" + expected
    assert text(r).startswith(expected + "SiteVersion for: ")
    assert_no_secret(r, expect_key)


@pytest.mark.parametrize("args, expect_auth, tail", [
    # A key that holds another option's name is still the key.
    (["registernode", "{url}", "-keyauth:ab12-cf34", "5510"], "QVO ab12-cf34", "\nEnabled: no\n"),
    (["printserverversion", "{url}", "-token:x-cf", "-v"], "QVO x-cf", "\nBUILD=100\n"),
    # Only the whole name before the first ":" counts: this one is no credential option and
    # stays for the command (which then sees no "-v").
    (["printserverversion", "{url}", "--keyauth:KEY1", "-v"], basic("admin", "s3cret-pw"), f"\n{VERSION}\n"),
])
def test_credential_option_known_by_its_whole_name(stub, enrolctl, args, expect_auth, tail):
    stub.version(VERSION)
    stub.reply("POST", NODES_V2, body={"Id": 42, "hostname": "testnode", "port": 5510})
    r = enrolctl(*[a.format(url=stub.url) for a in args])
    assert r.returncode == 0, r
    assert text(r).endswith(tail)
    assert set(auth_header(stub)) == {expect_auth}


def test_credential_file_cf(stub, enrolctl, tmp_path):
    stub.version(VERSION)
    cred = tmp_path / "cred"
    cred.write_text("fileuser\nfile-pw\n")
    r = enrolctl("printserverversion", stub.url, "-cf", cred, "-v", QVOSVRRESTUSER=None, QVOSVRRESTPWD=None)
    assert r.returncode == 0
    assert text(r).startswith("Connecting to QVO Server as user: fileuser\nSiteVersion for: ")
    assert auth_header(stub) == [basic("fileuser", "file-pw")]
    assert_no_secret(r, "file-pw")

    # With the user in the environment, the file's first line is the password.
    stub.clear()
    r = enrolctl("printserverversion", stub.url, "-cf", cred, "-v", QVOSVRRESTPWD=None)
    assert auth_header(stub) == [basic("admin", "fileuser")]


def test_credential_file_that_cannot_be_opened_falls_back_to_prompts(stub, enrolctl, tmp_path):
    stub.version(VERSION)
    r = enrolctl("printserverversion", stub.url, "-cf", tmp_path / "missing", "-v", input=b"dave\npw\n",
                 QVOSVRRESTUSER=None, QVOSVRRESTPWD=None)
    assert r.returncode == 0
    assert text(r).startswith("Please enter username to connect to QVO Server with: ")
    assert auth_header(stub) == [basic("dave", "pw")]


def test_key_file_and_environment_precedence(stub, enrolctl, tmp_path):
    stub.version(VERSION)
    keyfile = tmp_path / "key"
    keyfile.write_text("FILEKEY\nsecond line\n")
    r = enrolctl("printserverversion", stub.url, "-file_token", keyfile, "-v")
    assert r.returncode == 0
    assert text(r).startswith("Connecting to QVO Server with API key\nSiteVersion for: ")
    assert auth_header(stub) == ["QVO FILEKEY"]

    stub.clear()
    r = enrolctl("printserverversion", stub.url, "-file_token", keyfile, "-v", QVOSVRRESTTOKEN="ENVKEY")
    assert r.returncode == 0
    assert auth_header(stub) == ["QVO ENVKEY"]  # the file is not read


# TLS -----------------------------------------------------------------------------

def test_tls_untrusted_then_trusted_with_ca_file(https_stub, enrolctl, pki):
    https_stub.version(VERSION)
    r = enrolctl("printserverversion", https_stub.url)
    assert r.returncode == 60
    assert "Error 60: Unable to retrieve server information!\n" in text(r)
    assert not https_stub.requests

    for host in ("127.0.0.1", "localhost"):
        r = enrolctl("printserverversion", https_stub.url_for(host), QVOSVRRESTCAFILE=pki.ca_cert)
        assert r.returncode == 0, r
        assert text(r).endswith(f"{VERSION}\n")
    assert len(https_stub.requests) == 2


@pytest.mark.parametrize("cert", ["other_host", "rogue"])
def test_tls_wrong_host_or_foreign_ca_fails(pki, enrolctl, cert):
    with StubServer(tls=getattr(pki, cert)) as srv:
        srv.version(VERSION)
        for extra in ({}, {"QVOSVRRESTCAFILE": pki.ca_cert}):
            r = enrolctl("printserverversion", srv.url, **extra)
            assert r.returncode == 60, (extra, r)
            assert "Error 60: Unable to retrieve server information!\n" in text(r)
        assert not srv.requests


# Redirects -------------------------------------------------------------------

@pytest.mark.parametrize("keymode", [False, True])
def test_redirect_to_another_host_carries_no_credentials(stub, enrolctl, keymode):
    with StubServer() as other:
        other.reply("GET", "/moved", body="landed")
        stub.reply("GET", "/start", 302, headers={"Location": other.url_for("localhost") + "/moved"})
        env = {"QVOSVRRESTTOKEN": "KEY-XYZ"} if keymode else {}
        r = enrolctl("curl_clone_buffer", stub.url, "/start", "x", **env)
        assert r.returncode == 0, r
        assert "-----RESULT-----:\nlanded\n" in text(r)
        assert stub.requests[0].header("Authorization") == ("QVO KEY-XYZ" if keymode
                                                            else basic("admin", "s3cret-pw"))
        assert [q.target for q in other.requests] == ["/moved"]
        assert other.requests[0].header("Authorization") is None


def test_redirect_loop_is_bounded(stub, enrolctl):
    stub.reply("GET", "/loop", 302, headers={"Location": "/loop"})
    r = enrolctl("curl_clone_buffer", stub.url, "/loop", "x")
    assert r.returncode == 1
    assert text(r).endswith("Number of redirects hit maximum amount. (47)\n")
    assert len(stub.requests) == 11  # the request and ten redirects


def test_http_server_redirects_only_to_http_or_https(stub, https_stub, enrolctl, pki):
    # The refused targets are the stub's own port, so any connection libcurl made there would show.
    for scheme in ("ftp", "ftps"):
        stub.reply("GET", "/start", 302, headers={"Location": f"{scheme}://127.0.0.1:{stub.port}/moved"})
        r = enrolctl("curl_clone_buffer", stub.url, "/start", "x")
        assert r.returncode == 1, (scheme, r)
        assert text(r).endswith("Unsupported protocol. (1)\n"), scheme
        assert stub.connections == 1, scheme
        stub.clear()
    # A redirect to https is followed.
    stub.reply("GET", "/start", 302, headers={"Location": https_stub.url + "/here"})
    https_stub.reply("GET", "/here", body="landed")
    r = enrolctl("curl_clone_buffer", stub.url, "/start", "x", QVOSVRRESTCAFILE=pki.ca_cert)
    assert r.returncode == 0 and "-----RESULT-----:\nlanded\n" in text(r)


def test_https_server_never_redirects_to_plain_http(https_stub, enrolctl, pki):
    with StubServer() as plain:
        plain.reply("GET", "/moved", body="landed")
        https_stub.reply("GET", "/start", 302, headers={"Location": plain.url + "/moved"})
        r = enrolctl("curl_clone_buffer", https_stub.url, "/start", "x", QVOSVRRESTCAFILE=pki.ca_cert)
        assert r.returncode == 1
        assert text(r).endswith("Unsupported protocol. (1)\n")
        assert not plain.requests
        # An https redirect on the same Server is still followed.
        https_stub.reply("GET", "/start", 302, headers={"Location": https_stub.url + "/here"})
        https_stub.reply("GET", "/here", body="landed")
        r = enrolctl("curl_clone_buffer", https_stub.url, "/start", "x", QVOSVRRESTCAFILE=pki.ca_cert)
        assert r.returncode == 0 and "-----RESULT-----:\nlanded\n" in text(r)


@pytest.mark.skipif(not is_root(), reason="needs a private mount namespace")
def test_ca_file_replaces_the_system_trust_store(pki, node_home, tmp_path):
    # A private /etc whose system store trusts only the rogue CA: the rogue-signed
    # Server passes with the system store, and fails once QVOSVRRESTCAFILE names
    # another CA, so the system store is no longer consulted.
    etc = PrivateEtc(tmp_path / "root")
    (etc.path / "ssl").unlink()
    certs = etc.path / "ssl" / "certs"
    certs.mkdir(parents=True)
    rogue_ca = tmp_path / "rogue-ca.pem"
    rogue_ca.write_bytes(pki.rogue_ca.read_bytes())
    (certs / "ca-certificates.crt").write_bytes(rogue_ca.read_bytes())
    h = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", rogue_ca], check=True,
                       capture_output=True, text=True).stdout.strip()
    (certs / f"{h}.0").write_bytes(rogue_ca.read_bytes())

    with StubServer(tls=pki.rogue) as srv:
        srv.version(VERSION)
        base = dict(VAROR_HOME=node_home, VAROR_HOSTNAME="testnode", QVOSVRRESTUSER="u", QVOSVRRESTPWD="p")
        r = run(etc.argv([program("enrolctl"), "printserverversion", srv.url]), env=clean_env(**base))
        assert r.returncode == 0, r
        r = run(etc.argv([program("enrolctl"), "printserverversion", srv.url]),
                env=clean_env(QVOSVRRESTCAFILE=pki.ca_cert, **base))
        assert r.returncode == 60, r
        assert len(srv.requests) == 1


class _Terminal:
    """enrolctl with its standard input and output on a pseudo-terminal."""

    def __init__(self, argv, env):
        self.master, slave = os.openpty()
        self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=subprocess.PIPE, env=env)
        os.close(slave)
        self.seen = b""

    def read_until(self, token, timeout=20):
        end = time.monotonic() + timeout
        while token not in self.seen and time.monotonic() < end:
            if select.select([self.master], [], [], 0.1)[0]:
                try:
                    chunk = os.read(self.master, 4096)
                except OSError:  # the other side has gone
                    break
                if not chunk:
                    break
                self.seen += chunk
        return token in self.seen

    def echo_is_off(self, timeout=20):
        # The prompt comes before echo is switched off; wait for the switch, or the
        # typed line would be flushed with the pending input.
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if not termios.tcgetattr(self.master)[3] & termios.ECHO:
                return True
            time.sleep(0.01)
        return False

    def type(self, line):
        os.write(self.master, line + b"\n")

    def close(self):
        self.proc.wait(timeout=30)
        self.proc.stderr.close()
        os.close(self.master)


@pytest.mark.parametrize("keymode", [False, True])
def test_secret_prompt_on_a_terminal_is_not_echoed(stub, node_home, keymode):
    stub.version(VERSION)
    env = clean_env(VAROR_HOME=node_home, VAROR_HOSTNAME="testnode")
    # "-keyauth" is taken only when an argument follows it.
    argv = [program("enrolctl"), "printserverversion", stub.url] + (["-keyauth", "-v"] if keymode else [])
    term = _Terminal(argv, env)
    try:
        if not keymode:
            assert term.read_until(b"Please enter username to connect to QVO Server with: ")
            term.type(b"bob")
            assert term.read_until(b"Please enter QVO Server password for user 'bob': ")
        else:
            assert term.read_until(b"Please enter API key to connect to QVO Server with: ")
        assert term.echo_is_off()
        term.type(b"typed-secret")
        assert term.read_until(b"BUILD=100\r\n" if keymode else b"\r\n" + VERSION.encode() + b"\r\n")
    finally:
        term.close()
    assert term.proc.returncode == 0
    assert b"typed-secret" not in term.seen
    if not keymode:
        assert b"with: bob\r\n" in term.seen  # the user name is echoed
        assert stub.requests[0].header("Authorization") == basic("bob", "typed-secret")
    else:
        assert stub.requests[0].header("Authorization") == "QVO typed-secret"


# Stalled Servers ---------------------------------------------------------------

class StallingServer:
    """Accepts connections and then, by mode: says nothing at all ("silent"; for TLS the
    handshake never starts), or answers with headers and then one body byte a second ("drip"),
    or 64 body bytes every 50 s ("burst")."""

    PACE = {"drip": (1, b"1"), "burst": (50, b"2" * 64)}  # seconds between writes, bytes

    def __init__(self, mode):
        self.mode = mode
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.stop = threading.Event()
        self.conns = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        self.sock.settimeout(0.5)
        while not self.stop.is_set():
            try:
                c, _ = self.sock.accept()
            except OSError:
                continue
            self.conns.append(c)
            if self.mode in self.PACE:
                threading.Thread(target=self._drip, args=(c, *self.PACE[self.mode]), daemon=True).start()

    def _drip(self, c, every, chunk):
        try:
            c.recv(65536)
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")
            while not self.stop.wait(every):
                c.sendall(chunk)
        except OSError:
            pass

    def close(self):
        self.stop.set()
        for c in self.conns:
            c.close()
        self.sock.close()


def test_stalled_servers_fail_with_curls_time_out(enrolctl):
    # Run side by side: each waits for its bound (the connection, or 60 s below 10 bytes a second
    # on average, bursts included).
    servers = {"tls-silent": StallingServer("silent"), "silent": StallingServer("silent"),
               "drip": StallingServer("drip"), "burst": StallingServer("burst")}
    urls = {k: f"{'https' if k.startswith('tls') else 'http'}://127.0.0.1:{srv.port}" for k, srv in servers.items()}

    def timed(url):
        start = time.monotonic()
        return enrolctl("printserverversion", url, timeout=100), time.monotonic() - start

    try:
        with concurrent.futures.ThreadPoolExecutor(len(urls)) as pool:
            runs = {k: pool.submit(timed, u) for k, u in urls.items()}
            results = {k: f.result() for k, f in runs.items()}
    finally:
        for srv in servers.values():
            srv.close()
    for name, (r, seconds) in results.items():
        assert r.returncode == 28, (name, r)
        assert text(r).endswith("Error 28: Unable to retrieve server information!\nTimeout was reached"), name
        assert seconds < 75, (name, seconds)
