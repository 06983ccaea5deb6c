"""Fixtures for native-method runs: a private /etc with test accounts, and helpers to read it."""
import os
import time

import pytest

import nodetest
import stub_pm

PASSWORD = "Correct-Horse-1"


def today():
    return int(time.time() // 86400)


def need_root():
    if not nodetest.is_root():
        pytest.skip("needs root for a private mount namespace")


def native(etc, user, password=PASSWORD, trace="1", **kw):
    doc = {"AuthenticationMethod": "Native", "UserName": user, "Password": password, "TraceLevel": trace}
    doc.update(kw.pop("doc", {}))
    return stub_pm.run(doc=doc, wrap=kw.pop("wrap", etc.argv), **kw)


def shadow_lines(etc):
    return (etc.path / "shadow").read_bytes().split(b"\n")


def shadow_entry(etc, name):
    for line in (etc.path / "shadow").read_text().splitlines():
        if line.split(":")[0] == name:
            return line.split(":")
    return None


def add_shadow_only(etc, name, shadow_hash, lastchg=""):
    """An account known to the shadow file but not to the user database."""
    with open(etc.path / "shadow", "a") as f:
        f.write(f"{name}:{shadow_hash}:{lastchg}:0:99999:7:::\n")


def set_files_only(etc):
    """Name lookups from the files alone, without synthesized accounts."""
    conf = etc.path / "nsswitch.conf"
    text = conf.read_text()
    lines = [("passwd: files" if l.startswith("passwd:") else "shadow: files" if l.startswith("shadow:") else l)
             for l in text.splitlines()]
    conf.write_text("\n".join(lines) + "\n")


@pytest.fixture
def etc(tmp_path):
    need_root()
    e = nodetest.PrivateEtc(tmp_path)
    set_files_only(e)
    os.chmod(e.path / "shadow", 0o640)
    return e
