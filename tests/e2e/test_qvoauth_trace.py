"""Trace lines by level, their size limit, and the auth log file."""
import os
import re
import stat

import pytest

import nodetest
import stub_pm
from qvoauth_native_env import PASSWORD, etc, native  # noqa: F401
from stub_pm import TRACE_PREFIX, run

NOBODY = "no-such-user-qv"
ENTRY = re.compile(r"(.*?) (\d{1,2}):(\d\d):(\d\d) ([AP])M (Sun|Mon|Tue|Wed|Thu|Fri|Sat), "
                   r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) (\d{1,2}), (\d{4})\n\n", re.S)


def unknown_user(level, log=""):
    return run(doc={"TraceLevel": level, "LogFile": log, "AuthenticationMethod": "Native",
                    "UserName": NOBODY, "Password": "pw"})


@pytest.mark.parametrize("level, lines", [
    ("0", []),
    ("1", []),
    ("2", [f"User {NOBODY} not found"]),
    ("9", ["Authenticator started with trace level 9 with auth-log-file at: ",
           "Authenticator password prompt regular expression: Password:",
           f"Authenticator calls auth-func to authenticate user : {NOBODY}",
           f"User {NOBODY} not found",
           f"Authenticator ended failure for user : {NOBODY}"]),
])
def test_trace_levels(level, lines):
    r = unknown_user(level)
    assert r.final.text == "authentication failed or not allowed"
    assert r.traces == [TRACE_PREFIX + l for l in lines]


def test_long_trace_line_is_cut_to_511_bytes_with_prefix():
    r = unknown_user("9", log="/" + "L" * 1999)
    first = r.traces[0]
    assert len(first.encode()) == 511
    assert first.startswith(TRACE_PREFIX + "Authenticator started with trace level 9 with auth-log-file at: /LLL")
    assert r.final.kind == "failed"


def entries(path):
    return entries_from(path.read_bytes())


def test_percent_signs_pass_through_to_prompt_and_log(tmp_path):
    log = tmp_path / "auth %s %n %d.log"
    r = unknown_user("9", log=str(log))
    assert r.traces[0] == TRACE_PREFIX + f"Authenticator started with trace level 9 with auth-log-file at: {log}"
    assert [m.group(1) for m in entries(log)] == r.traces


def test_log_holds_every_prompt_but_never_a_reply(etc, tmp_path):
    etc.add_user("alice", 1500, shadow_hash=stub_pm.hash_password(PASSWORD), lastchg=0, maximum=99999)
    log = tmp_path / "auth.log"
    r = native(etc, "alice", trace="9", answers=["Brand-New-9", "Brand-New-9"], doc={"LogFile": str(log)})
    assert r.final.kind == "success"
    logged = entries(log)
    assert [m.group(1) for m in logged] == [m.text for m in r.messages if m.kind == "prompt"]
    assert len(r.prompts) == 2
    assert "Brand-New-9" not in log.read_text() and PASSWORD not in log.read_text()
    for m in logged:
        hour = int(m.group(2))
        assert 1 <= hour <= 12 or (hour == 0 and m.group(5) == "A")


@pytest.mark.parametrize("size, kept", [(65535, True), (65536, False)])
def test_log_size_rule(tmp_path, size, kept):
    log = tmp_path / "auth.log"
    log.write_bytes(b"o" * size)
    r = unknown_user("2", log=str(log))
    data = log.read_bytes()
    assert data.startswith(b"o" * size) == kept
    new = data[size:] if kept else data
    assert [m.group(1) for m in entries_from(new)] == r.traces == [TRACE_PREFIX + f"User {NOBODY} not found"]


def entries_from(data):
    text = data.decode()
    out = []
    while text:
        m = ENTRY.match(text)
        assert m, f"malformed auth log entry: {text[:200]!r}"
        out.append(m)
        text = text[m.end():]
    return out


@pytest.mark.parametrize("size", [10, 70000])  # appended to, or emptied before the entry
def test_planted_link_is_refused_and_its_target_untouched(tmp_path, size):
    target = tmp_path / "precious"
    target.write_bytes(b"k" * size)
    link = tmp_path / "auth.log"
    link.symlink_to(target)
    r = unknown_user("2", log=str(link))
    assert r.final.text == "authentication failed or not allowed"
    assert target.read_bytes() == b"k" * size
    assert link.is_symlink()


def test_new_log_is_private_and_an_old_one_keeps_its_mode(tmp_path):
    new = tmp_path / "new.log"
    old = tmp_path / "old.log"
    old.write_bytes(b"")
    os.chmod(old, 0o644)
    for log in (new, old):
        unknown_user("2", log=str(log))
        assert len(entries(log)) == 1
    assert stat.S_IMODE(os.stat(new).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(old).st_mode) == 0o644


def test_fifo_as_log_is_refused(tmp_path):
    fifo = tmp_path / "auth.log"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        r = unknown_user("2", log=str(fifo))
        assert r.final.text == "authentication failed or not allowed"
        assert os.read(reader, 100) == b""  # nothing was written into it before it was closed
    finally:
        os.close(reader)


def world_writable_dir(tmp_path):
    pub = tmp_path / "pub"
    pub.mkdir()
    os.chmod(pub, 0o1777)
    return pub


@pytest.mark.parametrize("size", [10, 70000])
def test_link_above_the_log_is_refused_and_the_file_it_leads_to_untouched(tmp_path, size):
    # One directory of the log's path is a link, as anyone may plant in a directory open to all.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "auth.log").write_bytes(b"k" * size)
    link = world_writable_dir(tmp_path) / "logs"
    link.symlink_to(elsewhere)
    r = unknown_user("2", log=str(link / "auth.log"))
    assert r.final.text == "authentication failed or not allowed"
    assert (elsewhere / "auth.log").read_bytes() == b"k" * size
    assert os.listdir(elsewhere) == ["auth.log"]


def planted_by_nobody(path):
    path.write_bytes(b"")
    os.chmod(path, 0o666)
    os.chown(path, 65534, 65534)


def hard_link_to_a_file_of_roots(path):
    precious = path.parent.parent / "precious"
    precious.write_bytes(b"")
    os.link(precious, path)


@pytest.mark.parametrize("plant", [planted_by_nobody, hard_link_to_a_file_of_roots])
def test_planted_log_file_is_refused(tmp_path, plant):
    if not nodetest.is_root():
        pytest.skip("runs as root, as the authenticator does")
    log = world_writable_dir(tmp_path) / "auth.log"
    plant(log)
    r = unknown_user("2", log=str(log))
    assert r.final.text == "authentication failed or not allowed"
    assert log.read_bytes() == b""
