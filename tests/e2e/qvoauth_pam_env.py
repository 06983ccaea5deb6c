"""Fixtures for PAM-method runs: a private /etc holding the service file and test accounts."""
import stub_pm
from qvoauth_native_env import PASSWORD, etc, today  # noqa: F401

SERVICE = "vastel-connection-node"
MATRIX = "/usr/lib/x86_64-linux-gnu/pam_wrapper"


def service(etc, *lines):
    """Writes the service file; lines are pam.d lines."""
    (etc.path / "pam.d" / SERVICE).write_text("\n".join(lines) + "\n")


UNIX_STACK = (
    "auth required pam_unix.so nodelay",
    "account required pam_unix.so",
    "password required pam_unix.so nodelay yescrypt",
    "session required pam_permit.so",
)


def add_alice(etc, **kw):
    kw.setdefault("lastchg", today())
    kw.setdefault("maximum", 99999)
    etc.add_user("alice", 1500, home="/home/alice", shell="/bin/bash",
                 shadow_hash=kw.pop("shadow_hash", stub_pm.hash_password(PASSWORD)), **kw)


def pam(etc, user="alice", password=PASSWORD, trace="1", doc=None, **kw):
    d = {"AuthenticationMethod": "PAM", "UserName": user, "Password": password, "TraceLevel": trace,
         "SecondsToDelayPamInfo": "0"}
    d.update(doc or {})
    return stub_pm.run(doc=d, wrap=kw.pop("wrap", etc.argv), **kw)
