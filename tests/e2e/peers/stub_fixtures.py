"""pytest fixtures around the stub Server and the registrar (import them into a test module)."""

import pytest

from nodetest import clean_env, program, run
from stub_server import StubServer, make_pki

HOSTNAME = "testnode"


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def stub():
    with StubServer() as srv:
        yield srv


@pytest.fixture
def https_stub(pki):
    with StubServer(tls=pki.server) as srv:
        yield srv


@pytest.fixture
def node_home(tmp_path):
    home = tmp_path / "home"
    (home / "runtime" / "logs").mkdir(parents=True)
    return home


@pytest.fixture
def enrolctl(node_home):
    """Runs enrolctl with a private VAROR_HOME, host name "testnode" and basic
    credentials in the environment unless the caller overrides them."""
    def _run(*args, input=None, timeout=60, **env):
        base = {"VAROR_HOME": node_home, "VAROR_HOSTNAME": HOSTNAME,
                "QVOSVRRESTUSER": "admin", "QVOSVRRESTPWD": "s3cret-pw"}
        base.update(env)
        # Never the test runner's own standard input: an unexpected prompt reads end of input.
        return run([program("enrolctl"), *[str(a) for a in args]], env=clean_env(**base),
                   input=b"" if input is None else input, timeout=timeout)
    _run.home = node_home
    return _run


def text(result):
    """The standard output of a run as text."""
    return result.stdout.decode(errors="replace")


def errtext(result):
    return result.stderr.decode(errors="replace")


DASHES = b"-" * 69


def result_file(home):
    return (home / "runtime" / "logs" / "registrationresult.txt").read_bytes()


def expected_result_file(server, ok, details, stamp):
    return (DASHES + b"\r\n" + f"Registration Attempt for Server {server} at {stamp}.\r\n".encode() + DASHES
            + b"\r\n" + f"REGISTRATION RESULT = {'success' if ok else 'failure'}\r\n".encode() + b"Details:\r\n"
            + (details.encode() if isinstance(details, str) else details) + b"\r\n" + DASHES + b"\r\n")


def check_result_file(home, server, ok, details):
    """The result file byte for byte; the time stamp is taken from the file itself."""
    import re
    data = result_file(home)
    m = re.search(rb"at (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.\r\n", data)
    assert m, data
    assert data == expected_result_file(server, ok, details, m.group(1).decode())


def node_summary(id="42", host="testnode", port=5510, auth="not enabled", proxy="not enabled",
                 display="", notes="not provided", enabled="no", alt_server="not provided"):
    return ("\nNode Information:\n-----------------\n"
            f"Node QVOID: {id}\nHost: {host}\nPort: {port}\n"
            f"Authenticator role: {auth}\nProxy Manager role: {proxy}\n"
            "Web Adaptor port: disabled\nWeb Adaptor port number: 0\nLaunch new sessions: no\n"
            "Limit total sessions: no\nLimit total sessions to: 0\n"
            "Limit sessions per user: no\nLimit sessions per user to: 0\n"
            f"Application scanning: not enabled\nStarting display ID: {display}\n"
            "SSH command override: not provided\n"
            f"Alternate node address(es) for server connections: {alt_server}\n"
            "Alternate node address(es) for client connections: not provided\n"
            f"VDI Node: disabled\nNotes: {notes}\nEnabled: {enabled}\n")


def trace_bytes(stderr, label="=> Send header"):
    """The bytes of every trace dump with that label, rebuilt from the hexadecimal cells."""
    out = []
    lines = stderr.decode(errors="replace").split("\n")
    i = 0
    while i < len(lines):
        if lines[i].startswith(label + ", "):
            data = b""
            i += 1
            while i < len(lines) and len(lines[i]) > 6 and lines[i][4:6] == ": ":
                cells = lines[i][6:6 + 48]
                data += bytes(int(c, 16) for c in cells.split())
                i += 1
            out.append(data)
        else:
            i += 1
    return out
