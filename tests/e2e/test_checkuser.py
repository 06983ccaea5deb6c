"""enrolctl checkuser: run as root (or a test user) inside a private mount
namespace whose /etc is a private copy holding the test users."""
import os
import re
import shutil
import tempfile
from pathlib import Path

import pytest

from nodetest import PrivateEtc, clean_env, is_root, program, run

pytestmark = pytest.mark.skipif(not is_root(), reason="needs root for users and mount namespaces")

PROBE_UID = 47101  # the user whose access is checked
OTHER_UID = 47102
LINE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}\] (.{6}) (.*)$")


def log_lines(stderr):
    out = []
    for raw in stderr.decode().splitlines():
        m = LINE.match(raw)
        assert m, f"not a log line: {raw!r}"
        out.append((m.group(1), m.group(2)))
    return out


@pytest.fixture(scope="module")
def etc(tmp_path_factory):
    pe = PrivateEtc(tmp_path_factory.mktemp("etc"))
    pe.add_group("nodeprobe", PROBE_UID)
    pe.add_user("nodeprobe", PROBE_UID)
    pe.add_group("nodeother", OTHER_UID)
    pe.add_user("nodeother", OTHER_UID)
    return pe


@pytest.fixture
def tree():
    """A node tree the test users can reach: <base>/node/runtime/sessions owned by nodeprobe."""
    base = Path(tempfile.mkdtemp(prefix="checkuser-"))
    base.chmod(0o755)
    home = base / "node"
    sessions = home / "runtime" / "sessions"
    sessions.mkdir(parents=True)
    for d in (home, home / "runtime"):
        d.chmod(0o755)
    os.chown(sessions, PROBE_UID, PROBE_UID)
    yield base, home, sessions
    shutil.rmtree(base)


def checkuser(etc, home, args, caller=None, logging=None, mounts=(), cwd=None):
    argv = [program("enrolctl"), "checkuser", *args]
    if caller is not None:
        argv = ["setpriv", f"--reuid={caller}", f"--regid={caller}", "--clear-groups", *argv]
    env = clean_env(VAROR_HOME=home, VAROR_LOGGING=logging)
    return run(etc.argv(argv, extra_mounts=mounts), env=env, cwd=cwd)


def test_success_switches_probes_and_removes_the_probe(etc, tree):
    _, home, sessions = tree
    r = checkuser(etc, home, ["nodeprobe", str(home)])
    assert r.returncode == 0, r.stderr
    S = str(sessions)
    u = PROBE_UID
    assert log_lines(r.stderr) == [
        (" INFO:", "Checking current user..."),
        (" INFO:", "\t root: uid=0, gid=0, {effective root euid=0, egid=0}"),
        (" INFO:", f"\t {S} is accessible to root."),
        (" INFO:", f"Provided user is nodeprobe: uid={u}, gid={u})"),
        (" INFO:", "Switched to user nodeprobe"),
        (" INFO:", "Checking current user..."),
        (" INFO:", f"\t nodeprobe: uid={u}, gid={u}, {{effective nodeprobe euid={u}, egid={u}}}"),
        (" INFO:", "Checking if nodeprobe can access path..."),
        (" INFO:", f"\t {S}/test-l is accessible."),
    ]
    assert r.stdout == b""
    assert not (sessions / "test-l").exists()


def _leftover(home, sessions):
    (sessions / "test-l").mkdir()


def _root_owned(home, sessions):
    os.chown(sessions, 0, 0)


def _root_owned_with_leftover(home, sessions):
    _root_owned(home, sessions)
    _leftover(home, sessions)


def _no_sessions(home, sessions):
    sessions.rmdir()


def _path_not_writable_by_caller(home, sessions):
    sessions.chmod(0o777)  # only the path itself lacks write access


def _path_owned_by_probe(home, sessions):
    os.chown(home, PROBE_UID, PROBE_UID)


# id, setup, caller, (user, path or None for the home), logging, mounts, status, wanted lines, unwanted texts
CASES = [
    ("leftover-is-replaced", _leftover, None, ("nodeprobe", None), None, (), 0,
     [(" INFO:", "\t {S}/test-l is accessible.")], []),
    ("no-write-access", _root_owned, None, ("nodeprobe", None), None, (), 1,
     [("FATAL:", "User nodeprobe cannot access a parent folder of path {S}/test-l. (Permission denied)")], []),
    # A leftover probe must not pass for write access.
    ("leftover-without-write-access", _root_owned_with_leftover, None, ("nodeprobe", None), None, (), 1,
     [("FATAL:", "User nodeprobe cannot access a parent folder of path {S}/test-l. (Permission denied)")], []),
    ("sessions-missing", _no_sessions, None, ("nodeprobe", None), None, (), 1,
     [("FATAL:", "[I]\t {S} is not accessible by nodeprobe.")], []),
    ("read-only-file-system", None, None, ("nodeprobe", None), None,
     ('mount --bind "{S}" "{S}"', 'mount -o remount,bind,ro "{S}"'), 1,
     [("FATAL:", "User nodeprobe cannot create path {S}/test-l. (Read-only file system)")], []),
    ("unprivileged-for-another-user", _path_owned_by_probe, PROBE_UID, ("nodeother", None), None, (), 1,
     [("FATAL:", "Unable to switch to user nodeother in order to verify path {H}. (Operation not permitted)")],
     ["setgroups"]),
    ("unprivileged-for-another-user-debug", _path_owned_by_probe, PROBE_UID, ("nodeother", None), "D", (), 1,
     [("debug:", "switch_user: setgroups() failed: Operation not permitted"),
      ("FATAL:", "Unable to switch to user nodeother in order to verify path {H}. (Operation not permitted)")], []),
    ("same-user-already-switched", _path_owned_by_probe, PROBE_UID, ("nodeprobe", None), "D", (), 0,
     [("debug:", "switch_user: Already switched"), (" INFO:", "Switched to user nodeprobe"),
      (" INFO:", "\t {S}/test-l is accessible.")], []),
    ("rwx-checked-on-path-itself", _path_not_writable_by_caller, PROBE_UID, ("nodeprobe", None), None, (), 1,
     [("FATAL:", "User nodeprobe does not have RWX access to {S} (Permission denied).")], ["accessible to"]),
    ("unknown-user", None, None, ("nosuchnodeuser", None), None, (), 1,
     [("FATAL:", "User name 'nosuchnodeuser' cannot be resolved to uid.")], ["Switched"]),
    # The probe lies under the relative path, not under the directory entered.
    ("relative-path", _root_owned, None, ("nodeprobe", "node"), None, (), 1,
     [("FATAL:", "User nodeprobe cannot access a parent folder of path node/runtime/sessions/test-l. "
                 "(Permission denied)")], []),
    ("relative-path-success", None, None, ("nodeprobe", "node"), None, (), 0,
     [(" INFO:", "\t node/runtime/sessions/test-l is accessible.")], []),
    ("one-argument", None, None, ("nodeprobe",), None, (), 1,
     [("FATAL:", "checkuser missing arguments.")], ["Checking"]),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_checkuser_cases(etc, tree, case):
    _, setup, caller, args, logging, mounts, status, wanted, unwanted = case
    base, home, sessions = tree
    if setup:
        setup(home, sessions)
    S, H = str(sessions), str(home)
    args = [a if a is not None else H for a in args]
    mounts = [m.format(S=S) for m in mounts]
    r = checkuser(etc, home, args, caller=caller, logging=logging, mounts=mounts, cwd=base)
    lines = log_lines(r.stderr)
    assert r.returncode == status, r.stderr
    for prefix, msg in wanted:
        assert (prefix, msg.format(S=S, H=H)) in lines, r.stderr
    text = r.stderr.decode()
    for bad in unwanted:
        assert bad not in text
    if status == 0:
        assert not (sessions / "test-l").exists()
