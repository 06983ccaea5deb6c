"""enrolctl checkport: port text validation and the bind test."""
import os
import re
import socket
import tempfile

import pytest

from nodetest import clean_env, is_root, program, run


@pytest.fixture(scope="module")
def home():
    # Searchable by everyone: one case runs as an unprivileged user.
    with tempfile.TemporaryDirectory(prefix="checkport-") as d:
        os.chmod(d, 0o755)
        yield d


def checkport(home, *args, wrap=()):
    return run([*wrap, program("enrolctl"), "checkport", *args], env=clean_env(VAROR_HOME=home))


@pytest.mark.parametrize("port", ["0", "65536", "abc", "", "-80", "99999999999999999999"])
def test_invalid_port_text_is_refused(home, port):
    r = checkport(home, port)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr == f"Invalid TCP listen port number '{port}' specified\n".encode()


def test_missing_port_argument(home):
    r = checkport(home)
    assert r.returncode == 1
    assert re.fullmatch(rb"\[[-0-9 :,]+\] FATAL: ERROR: checkport missing arguments\.\n", r.stderr)


@pytest.mark.skipif(not is_root(), reason="a fresh network namespace needs root")
@pytest.mark.parametrize("port", ["65535", "80abc", " +443"])
def test_valid_port_is_free_in_an_empty_network_namespace(home, port):
    # Nothing listens in a new network namespace, so every valid port binds.
    r = checkport(home, port, wrap=["unshare", "-n"])
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")


@pytest.mark.parametrize("suffix", ["", "x"])
def test_port_with_a_listener_is_in_use(home, suffix):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        text = f"{s.getsockname()[1]}{suffix}"
        r = checkport(home, text)
    assert (r.returncode, r.stdout) == (5, b"")
    assert r.stderr == f"TCP port: '{text}' is alrady in use.\n".encode()


@pytest.mark.skipif(not is_root(), reason="dropping to another user needs root")
def test_privileged_port_for_unprivileged_user_is_in_use(home):
    r = checkport(home, "80", wrap=["unshare", "-n", "setpriv", "--reuid=65534", "--regid=65534",
                                    "--clear-groups"])
    assert r.returncode == 5
    assert r.stderr == b"TCP port: '80' is alrady in use.\n"
