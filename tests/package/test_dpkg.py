"""The packages through dpkg itself: installed, verified and purged in a throw-away root with
its own dpkg database. The maintainer scripts run without a chroot (they find the root in
DPKG_ROOT), and every dpkg run happens in a private mount namespace where the root's /opt
and /var/opt are mounted on /opt and /var/opt, so that no script can reach the machine's
own; dpkg's log stays in the throw-away root."""
import grp
import os
import subprocess
from pathlib import Path

import pytest

from conftest import NAME
from qvoauth_native_env import need_root

STATE = f"var/opt/{NAME}/runtime"
DBGSYM = f"{NAME}-dbgsym"


class Root:
    def __init__(self, path: Path):
        self.path = path
        admin = path / "var/lib/dpkg"
        for sub in ("info", "updates"):
            (admin / sub).mkdir(parents=True)
        (admin / "status").touch()
        (path / "var/log").mkdir()
        # What base-files makes on every Debian system.
        for top in ("opt", "var/opt"):
            (path / top).mkdir(mode=0o755)

    def dpkg(self, *args, tool="dpkg"):
        options = [f"--root={self.path}"]
        if tool == "dpkg":
            # The throw-away database has none of the libraries the package depends on.
            options += [f"--log={self.path}/var/log/dpkg.log", "--force-script-chrootless",
                        "--force-depends"]
        # A script that went to the machine's /opt or /var/opt finds the root's.
        script = 'mount --bind "$0/opt" /opt && mount --bind "$0/var/opt" /var/opt && exec "$@"'
        return subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, self.path,
                               tool, *options, *args], capture_output=True, text=True, timeout=120)

    def install(self, *packages):
        r = self.dpkg("--install", *map(str, packages))
        assert r.returncode == 0, r.stdout + r.stderr


@pytest.fixture
def root(tmp_path):
    need_root()
    return Root(tmp_path / "root")


def snapshot(top: Path):
    """Everything under top, top included: {relative path: (mode, uid, gid, content or link)}."""
    if not top.exists():
        return None
    found = {}
    for path in [top, *sorted(top.rglob("*"))]:
        st = path.lstat()
        if path.is_symlink():
            body = os.readlink(path)
        elif path.is_file():
            body = path.read_bytes()
        else:
            body = None
        found[str(path.relative_to(top))] = (st.st_mode, st.st_uid, st.st_gid, body)
    return found


def fill(top: Path, files):
    for rel, text in files.items():
        (top / rel).parent.mkdir(parents=True, exist_ok=True)
        (top / rel).write_text(text)


# /opt and /var/opt as base-files leaves them, and as they are where other add-on software lives.
@pytest.mark.parametrize("opt, var_opt", [
    ({}, {}),
    ({"other/bin/tool": "#!/bin/sh\n"}, {"other/state": "kept\n"}),
], ids=["empty", "shared"])
def test_purge_leaves_opt_and_var_opt_as_they_were(root, deb, opt, var_opt):
    fill(root.path / "opt", opt)
    fill(root.path / "var/opt", var_opt)
    before = {top: snapshot(root.path / top) for top in ("opt", "var/opt")}

    root.install(deb)
    # What the programs leave at run time.
    fill(root.path / STATE, {"keys/qvopriv.pem": "key\n", "logs/qvoadaptor-2031-03-04--09.05.07.log": "log\n"})

    r = root.dpkg("--purge", NAME)
    assert r.returncode == 0, r.stdout + r.stderr
    assert {top: snapshot(root.path / top) for top in ("opt", "var/opt")} == before


@pytest.mark.parametrize("override, mode, group", [
    (None, 0o750, "adm"),
    # An administrator's choice, recorded with dpkg-statoverride, stands.
    (("root", "root", "0700"), 0o700, "root"),
], ids=["package", "statoverride"])
def test_log_directory_is_for_root_and_adm_only(root, deb, override, mode, group):
    if override:
        r = root.dpkg("--add", *override, f"/{STATE}/logs", tool="dpkg-statoverride")
        assert r.returncode == 0, r.stderr
    root.install(deb)
    st = (root.path / STATE / "logs").stat()
    assert (st.st_mode & 0o7777, st.st_uid, st.st_gid) == (mode, 0, grp.getgrnam(group).gr_gid)


def test_verify_checks_every_file_of_both_packages(root, deb, ddeb):
    root.install(deb, ddeb)
    r = root.dpkg("--verify", NAME, DBGSYM)
    assert (r.returncode, r.stdout + r.stderr) == (0, "")

    # The check looks at the debug files themselves: a changed one is named.
    debug = next((root.path / "usr/lib/debug/.build-id").rglob("*.debug"))
    with debug.open("r+b") as f:
        f.seek(-1, os.SEEK_END)
        last = f.read(1)
        f.seek(-1, os.SEEK_END)
        f.write(bytes([last[0] ^ 0xFF]))
    r = root.dpkg("--verify", DBGSYM)
    assert r.stdout.split() == ["??5??????", f"/{debug.relative_to(root.path)}"], r.stdout + r.stderr
