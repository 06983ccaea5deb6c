"""Helpers shared by the process tests: where the programs are, running them,
and a private mount namespace over a private copy of /etc for root-only cases."""
import atexit
import os
import shutil
import stat
import subprocess
import tempfile
from pathlib import Path

BUILD_DIR = Path(os.environ.get("NODE_BUILD_DIR", Path(__file__).resolve().parents[2] / "build-check"))


_copies = {}


def _reachable_by_anyone(path):
    p = Path(path).resolve()
    for d in [p, *p.parents]:
        if not os.stat(d).st_mode & stat.S_IXOTH:
            return False
    return True


def program(name):
    """Absolute path of a built program (CTest passes it in the environment).
    Some tests run it as an unprivileged user: when the build tree is not open to
    everyone (a checkout under a private home), a copy in an open directory is used."""
    path = os.environ.get(name.upper()) or str(BUILD_DIR / "src" / name / name)
    if _reachable_by_anyone(path):
        return path
    if name not in _copies:
        d = tempfile.mkdtemp(prefix=f"{name}-")
        os.chmod(d, 0o755)
        atexit.register(shutil.rmtree, d, True)
        _copies[name] = shutil.copy2(path, os.path.join(d, name))
    return _copies[name]


def clean_env(**overrides):
    """The caller's environment without the programs' own settings, plus overrides.
    A value of None removes the variable."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("VAROR_", "QVOSVRREST", "PM_ACCEPTED_SOCKET_FD"))}
    for k, v in overrides.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = str(v)
    return env


def run(argv, env=None, input=None, timeout=60, **kw):
    """Runs a program and returns the CompletedProcess with bytes output."""
    return subprocess.run(argv, env=env if env is not None else clean_env(), input=input,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, **kw)


def is_root():
    return os.geteuid() == 0


class PrivateEtc:
    """A copy of /etc that commands see as /etc inside a private mount namespace.
    Test users and service files are added to the copy only; the real /etc is
    never touched."""

    def __init__(self, root: Path):
        self.path = Path(root) / "etc"
        shutil.copytree("/etc", self.path, symlinks=True,
                        ignore_dangling_symlinks=True, dirs_exist_ok=False,
                        ignore=shutil.ignore_patterns("ssl", "fonts", "X11", "systemd", "alternatives"))
        # Keep the directories that were skipped reachable through links to the real ones.
        for name in ("ssl", "fonts", "X11", "systemd", "alternatives"):
            if os.path.exists(f"/etc/{name}") and not os.path.lexists(self.path / name):
                os.symlink(f"/etc/{name}", self.path / name)

    def add_group(self, name, gid):
        with open(self.path / "group", "a") as f:
            f.write(f"{name}:x:{gid}:\n")
        with open(self.path / "gshadow", "a") as f:
            f.write(f"{name}:!::\n")

    def add_user(self, name, uid, gid=None, home="/nonexistent", shell="/bin/sh",
                 shadow_hash="*", lastchg="", minimum="", maximum="", warn="", inactive="", expire=""):
        gid = uid if gid is None else gid
        with open(self.path / "passwd", "a") as f:
            f.write(f"{name}:x:{uid}:{gid}::{home}:{shell}\n")
        with open(self.path / "shadow", "a") as f:
            f.write(f"{name}:{shadow_hash}:{lastchg}:{minimum}:{maximum}:{warn}:{inactive}:{expire}:\n")

    def argv(self, argv, extra_mounts=()):
        """argv wrapped so that it runs in a new private mount namespace with this
        copy bind-mounted on /etc. extra_mounts: shell commands run before it,
        inside the namespace (for example a read-only bind mount)."""
        script = 'mount --bind "$0" /etc || exit 99\n'
        for m in extra_mounts:
            script += f"{m} || exit 98\n"
        script += 'exec "$@"\n'
        return ["unshare", "-m", "--propagation", "private", "sh", "-c", script, str(self.path), *argv]
