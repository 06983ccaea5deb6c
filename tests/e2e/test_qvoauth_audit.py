"""One authpriv syslog line per login outcome, received by a datagram socket of the test's own
that stands for /dev/log inside the private mount namespace (never the machine's log)."""
import re
import socket

import pytest

import stub_pm
from qvoauth_native_env import PASSWORD, etc, native, today  # noqa: F401

AUTHPRIV = 10
INFO, NOTICE = 6, 5


@pytest.fixture
def syslog(tmp_path):
    """A datagram socket and the mounts that make it /dev/log for the program under test: a fresh
    /dev in the namespace holding the few device nodes a program needs and a link to the socket."""
    path = tmp_path / "log.sock"
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(str(path))
    old = tmp_path / "olddev"
    old.mkdir()
    mounts = [
        f'mount --bind /dev "{old}"',
        "mount -t tmpfs -o mode=755 tmpfs /dev",
        f'for n in null zero random urandom; do touch /dev/$n && mount --bind "{old}/$n" /dev/$n; done',
        f'ln -s "{path}" /dev/log',
    ]

    def lines():
        out = []
        sock.setblocking(False)
        while True:
            try:
                out.append(sock.recv(65536).decode(errors="replace"))
            except BlockingIOError:
                return out

    yield mounts, lines
    sock.close()


@pytest.mark.parametrize("user, password, address, accepted, text", [
    ("alice", PASSWORD, "192.0.2.7", True, "Accepted Native login for alice from 192.0.2.7"),
    ("alice", "wrong", "192.0.2.7", False, "Failed Native login for alice from 192.0.2.7"),
    ("ghost\nFailed x", PASSWORD, "", False, "Failed Native login for ghost\\x0aFailed x from unknown"),
    # Not the same line as the name with a real newline: the backslash is escaped too.
    ("ghost\\x0aFailed x", PASSWORD, "", False, "Failed Native login for ghost\\x5cx0aFailed x from unknown"),
    ("b\u00e9\u2028\u0085\u009b", PASSWORD, "", False,
     "Failed Native login for b\\xc3\\xa9\\xe2\\x80\\xa8\\xc2\\x85\\xc2\\x9b from unknown"),
    # Longer than the authenticator keeps: cut, and marked as cut.
    ("u" * 300, PASSWORD, "", False, "Failed Native login for " + "u" * 128 + "[...] from unknown"),
])
def test_one_authpriv_line_per_outcome(etc, syslog, user, password, address, accepted, text):
    mounts, lines = syslog
    etc.add_user("alice", 1500, shadow_hash=stub_pm.hash_password(PASSWORD), lastchg=today(), maximum=99999)
    r = native(etc, user, password, doc={"ClientOriginalIP": address},
               wrap=lambda argv: etc.argv(argv, extra_mounts=mounts))
    assert r.final.kind == ("success" if accepted else "failed")
    got = lines()
    assert len(got) == 1, got
    m = re.fullmatch(r"<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d qvoauth\[(\d+)\]: (.*)", got[0], re.S)
    assert m, got
    assert int(m.group(1)) == AUTHPRIV * 8 + (INFO if accepted else NOTICE)
    assert m.group(3) == text
    assert PASSWORD not in got[0] and "wrong" not in got[0]


class Hangup(stub_pm.ClosingBytes):
    """Nothing more: the stub closes its sending side."""

    def __bool__(self):
        return True


@pytest.mark.parametrize("answer, final", [
    (lambda cookie: Hangup(b""), None),
    (lambda cookie: stub_pm.prompt_reply(cookie[:-1], "New-Pass-1"), "Received a prompt reply with a wrong cookie"),
])
def test_dialogue_ended_inside_the_method_leaves_one_failed_line(etc, syslog, answer, final):
    # The right password of an aged account brings the change-password question; the run
    # ends there, with status 1, and the guess that hit is still on record.
    mounts, lines = syslog
    etc.add_user("alice", 1500, shadow_hash=stub_pm.hash_password(PASSWORD), lastchg=0, maximum=99999)
    r = native(etc, "alice", doc={"ClientOriginalIP": "192.0.2.7"},
               responder=lambda msg: answer(msg.cookie) if msg.ptype == stub_pm.ECHO_OFF else None,
               wrap=lambda argv: etc.argv(argv, extra_mounts=mounts))
    assert r.rc == 1
    assert (r.final.text if r.final else None) == final
    got = lines()
    assert [l.split(": ", 1)[1] for l in got] == ["Failed Native login for alice from 192.0.2.7 (dialogue ended)"]
    assert got[0].startswith(f"<{AUTHPRIV * 8 + NOTICE}>")
    assert PASSWORD not in got[0] and "New-Pass-1" not in got[0]
