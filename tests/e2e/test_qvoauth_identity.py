"""The identity string of a success reply: the account found for the login name, and the
fallback accounts."""
import pytest

import stub_pm
from qvoauth_native_env import PASSWORD, add_shadow_only, etc, native  # noqa: F401


def drop_account(etc, name):
    p = etc.path / "passwd"
    p.write_text("".join(l for l in p.read_text().splitlines(keepends=True) if not l.startswith(name + ":")))


@pytest.mark.parametrize("login, fallbacks, identity", [
    ("DOM\\alice", ["vididurodi", "nobody"], "DOM\\alice:DOM\\alice:1500:1501:/home/alice:/bin/bash:"),
    ("alice@DOM", ["vididurodi", "nobody"], "alice@DOM:alice@DOM:1500:1501:/home/alice:/bin/bash:"),
    ("ghost", ["vididurodi", "nobody"], "ghost:vididurodi:1700:1700:/home/vd:/bin/vdsh:"),
    ("ghost", ["nobody"], "ghost:nobody:65534:65534:/nonexistent:/usr/sbin/nologin:"),
    ("ghost", [], "ghost:ghost:-1:-1:/tmp:/bin/sh:"),
    ("bare", ["nobody"], "bare:bare:1800:1800:/tmp:/bin/sh:"),   # empty home and shell keep the defaults
])
def test_identity_resolution(etc, login, fallbacks, identity):
    etc.add_user("alice", 1500, gid=1501, home="/home/alice", shell="/bin/bash", shadow_hash="!")
    if "vididurodi" in fallbacks:
        etc.add_user("vididurodi", 1700, home="/home/vd", shell="/bin/vdsh")
    if "nobody" not in fallbacks:
        drop_account(etc, "nobody")
    if login == "bare":
        etc.add_user("bare", 1800, home="", shell="", shadow_hash=stub_pm.hash_password(PASSWORD),
                     lastchg=1, maximum=99999)
    else:
        add_shadow_only(etc, login, stub_pm.hash_password(PASSWORD), lastchg=1)
    r = native(etc, login)
    assert r.rc == 0 and r.final.kind == "success"
    assert r.final.text == identity
