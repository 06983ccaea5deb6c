"""The native method against a private shadow file: password check, expiry, forced change and
the shadow update."""
import os
import threading

import pytest

import stub_pm
from qvoauth_native_env import PASSWORD, etc, native, shadow_entry, shadow_lines, today  # noqa: F401
from stub_pm import ECHO_OFF, ERROR, prompt_reply

AGED_PROMPT = "You are required to change your password immediately (password aged)\n Enter new password for alice"
FAIL = "authentication failed or not allowed"


def add_alice(etc, **kw):
    etc.add_user("alice", 1500, home="/home/alice", shell="/bin/bash",
                 shadow_hash=kw.pop("shadow_hash", stub_pm.hash_password(PASSWORD)), **kw)


@pytest.mark.parametrize("user, password, trace", [
    ("ghost", PASSWORD, "User ghost not found"),
    ("alice", "wrong", "User alice: invalid password"),
    ("DOM\\alice", PASSWORD, "User DOM\\alice not found"),
])
def test_refused_logins(etc, user, password, trace):
    add_alice(etc, lastchg=today(), maximum=99999)
    r = native(etc, user, password, trace="2")
    assert r.rc == 0 and r.final.kind == "failed" and r.final.text == FAIL
    assert r.traces == [stub_pm.TRACE_PREFIX + trace]


def test_right_password_logs_in_with_identity_and_no_blob(etc):
    add_alice(etc, lastchg=today(), maximum=99999)
    r = native(etc, "alice", trace="9")
    ident = "alice:alice:1500:1500:/home/alice:/bin/bash:"
    assert r.rc == 0 and r.final.kind == "success" and r.final.text == ident
    assert r.final.blob_count == 0 and r.final.payload.endswith(b"\0\0\0\0")
    assert r.final.length == len(ident) + 21
    assert stub_pm.TRACE_PREFIX + "Encryption method: $6$" in r.traces
    stored = shadow_entry(etc, "alice")[1]
    assert not any(PASSWORD in t or stored in t for t in r.traces)


@pytest.mark.parametrize("expire_offset, ok", [(0, True), (-1, False)])
def test_expiry_day_is_the_last_day(etc, expire_offset, ok):
    add_alice(etc, lastchg=today(), maximum=99999, expire=today() + expire_offset)
    # The expired case is told before the password check: a wrong password makes no difference.
    seen = []

    def responder(msg):
        seen.append(msg)
        if msg.ptype == ERROR:
            return prompt_reply(msg.cookie, "", reqid=b"\x21\x22\x23\x24")
        return None

    r = native(etc, "alice", PASSWORD if ok else "wrong", trace="2", responder=responder)
    if ok:
        assert r.final.kind == "success"
        assert r.prompts == []
    else:
        assert [(p.ptype, p.text) for p in r.prompts] == [
            (ERROR, "your account has expired; please contact your system administrator")]
        assert r.traces == [stub_pm.TRACE_PREFIX + "User alice account is disabled."]
        # The final reply carries the reply's request id: the one reply was awaited and read.
        assert r.final.text == FAIL and r.final.reqid == b"\x21\x22\x23\x24"


@pytest.mark.parametrize("lastchg, maximum, aged", [
    (0, 99999, True),            # last change 0 forces a change
    ("today-10", 10, True),      # max days reached today
    ("today-10", 11, False),
    (1, "", False),              # no maximum: never ages
])
def test_ageing(etc, lastchg, maximum, aged):
    lc = today() - 10 if lastchg == "today-10" else lastchg
    add_alice(etc, lastchg=lc, maximum=maximum)
    before = (etc.path / "shadow").read_bytes()
    r = native(etc, "alice", answers=[""])  # an empty new password: in without a change
    assert r.final.kind == "success"
    assert [(p.ptype, p.text) for p in r.prompts] == ([(ECHO_OFF, AGED_PROMPT)] if aged else [])
    assert (etc.path / "shadow").read_bytes() == before


def test_mismatched_retype_refuses_the_login(etc):
    add_alice(etc, lastchg=0, maximum=99999)
    before = (etc.path / "shadow").read_bytes()
    r = native(etc, "alice", answers=["New-Pass-1", "New-Pass-2"])
    assert [(p.ptype, p.text) for p in r.prompts] == [
        (ECHO_OFF, AGED_PROMPT), (ECHO_OFF, "Retype new password for alice"),
        (ERROR, "Sorry, passwords do not match.")]
    assert r.final.text == FAIL
    assert (etc.path / "shadow").read_bytes() == before


def test_change_rewrites_only_that_entry(etc):
    etc.add_user("bob", 1501, shadow_hash=stub_pm.hash_password("bob-pw", "$y$"), lastchg=100, maximum=200)
    add_alice(etc, shadow_hash=stub_pm.hash_password(PASSWORD, "$5$"), lastchg=0, maximum=99999, expire="")
    with open(etc.path / "shadow", "a") as f:
        f.write("this line has no fields at all\n")
        f.write("carl:x:notanumber:0:99999:7:::\n")
        f.write("\n")
    shadow = etc.path / "shadow"
    os.chown(shadow, 0, 42)
    os.chmod(shadow, 0o604)
    before = shadow_lines(etc)

    old_hash = shadow_entry(etc, "alice")[1]
    reqids = [b"\x0a\x0b\x0c\x0d", b"\x11\x12\x13\x14"]

    def responder(msg):
        if msg.ptype != ECHO_OFF:
            return None
        return prompt_reply(msg.cookie, "Brand-New-9", reqid=reqids.pop(0))

    r = native(etc, "alice", trace="9", responder=responder)
    assert r.final.kind == "success" and r.final.text.startswith("alice:alice:1500:")

    # Request id: the original until the first reply, then each reply's own.
    questions = [i for i, m in enumerate(r.messages) if m.kind == "prompt" and m.ptype == ECHO_OFF]
    assert all(m.reqid == b"\x01\x02\x03\x04" for m in r.messages[:questions[0] + 1])
    assert all(m.reqid == b"\x0a\x0b\x0c\x0d" for m in r.messages[questions[0] + 1:questions[1] + 1])
    assert all(m.reqid == b"\x11\x12\x13\x14" for m in r.messages[questions[1] + 1:])
    # One cookie for the whole run.
    cookies = {m.cookie for m in r.messages if m.kind == "prompt"}
    assert len(cookies) == 1 and len(cookies.pop()) >= 16

    after = shadow_lines(etc)
    assert len(after) == len(before)
    changed = [i for i, (a, b) in enumerate(zip(before, after)) if a != b]
    assert len(changed) == 1 and after[changed[0]].startswith(b"alice:")
    fields = after[changed[0]].decode().split(":")
    assert fields[1].startswith("$5$") and stub_pm.crypt("Brand-New-9", fields[1]) == fields[1]
    assert fields[2] == str(today())
    st = os.stat(shadow)
    assert (st.st_uid, st.st_gid, st.st_mode & 0o7777) == (0, 42, 0o604)
    assert not (etc.path / "nshadow").exists()
    secrets = [PASSWORD, "Brand-New-9", old_hash, fields[1], fields[1][:fields[1].rindex("$")]]
    assert not any(s in m.text for m in r.messages for s in secrets)

    again = native(etc, "alice", "Brand-New-9")
    assert again.final.kind == "success" and again.prompts == []


def test_concurrent_changes_keep_both(etc):
    users = ["ann", "ben"]
    for i, u in enumerate(users):
        etc.add_user(u, 1600 + i, shadow_hash=stub_pm.hash_password("old-" + u), lastchg=0, maximum=99999)
    for round_ in range(12):
        # Age both passwords again, then change them at the same moment.
        text = (etc.path / "shadow").read_text().splitlines()
        fixed = []
        for line in text:
            f = line.split(":")
            if f[0] in users:
                f[1] = stub_pm.hash_password(f"old-{f[0]}")
                f[2] = "0"
            fixed.append(":".join(f))
        (etc.path / "shadow").write_text("\n".join(fixed) + "\n")
        results = {}

        def go(u):
            new = f"new-{u}-{round_}"
            results[u] = native(etc, u, f"old-{u}", answers=[new, new])

        threads = [threading.Thread(target=go, args=(u,)) for u in users]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for u in users:
            assert results[u].final.kind == "success", results[u].final
            h = shadow_entry(etc, u)[1]
            assert stub_pm.crypt(f"new-{u}-{round_}", h) == h, f"round {round_}: {u} lost its change"


def test_failed_update_still_logs_in_with_the_old_password(etc):
    add_alice(etc, lastchg=0, maximum=99999)
    before = (etc.path / "shadow").read_bytes()
    (etc.path / "nshadow").mkdir()  # the new file cannot be created
    r = native(etc, "alice", trace="9", answers=["Brand-New-9", "Brand-New-9"])
    assert r.final.kind == "success"
    assert stub_pm.TRACE_PREFIX + "fopen /etc/nshadow failed" in r.traces
    assert (etc.path / "shadow").read_bytes() == before
