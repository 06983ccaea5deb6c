"""The PAM method with the real Linux-PAM and real modules, in a private /etc."""
import base64
import glob
import os
import re
import shutil
import subprocess

import pytest

import stub_pm
from nodetest import program
from qvoauth_native_env import shadow_entry
from qvoauth_pam_env import PASSWORD, UNIX_STACK, add_alice, etc, pam, service  # noqa: F401
from stub_pm import ECHO_OFF, ERROR, INFO, TRACE_PREFIX, prompt_reply

FAIL = "authentication failed or not allowed"
# When pam_unix refuses the password, pam_stress asks for another one, which pam_unix then checks.
RETRY_STACK = ("auth [success=done default=ignore] pam_unix.so nodelay", "auth required pam_stress.so",
               "auth required pam_unix.so nodelay use_first_pass") + UNIX_STACK[1:]


def shown(r):
    return [(p.ptype, p.text) for p in r.prompts]


@pytest.mark.parametrize("request_pw, answers, ok, relayed", [
    (PASSWORD, [], True, []),                          # answered from the request, nothing relayed
    ("wrong", [PASSWORD], True, [(ECHO_OFF, "STRESS Password: ")]),
    ("wrong", ["also-wrong"], False, [(ECHO_OFF, "STRESS Password: ")]),
])
def test_password_prompts(etc, request_pw, answers, ok, relayed):
    add_alice(etc)
    service(etc, *RETRY_STACK)
    r = pam(etc, password=request_pw, answers=answers, trace="2")
    assert r.rc == 0 and shown(r) == relayed
    assert (r.final.kind, r.final.text) == (("success", "alice:alice:1500:1500:/home/alice:/bin/bash:") if ok
                                            else ("failed", FAIL))
    assert TRACE_PREFIX + 'Auto-Answering to the password prompt: "Password:"' in r.traces
    if not ok:
        assert TRACE_PREFIX + "User alice not authenticated because 7:Authentication failure" in r.traces


@pytest.mark.parametrize("regex, echo, answered", [
    ("0", "[Password:   ]", True),           # literal suffix, trailing blanks dropped
    ("0", "[Password: extra]", False),
    ("0", "[   ]", False),
    ("0", "[password:]", False),             # the literal suffix is case-sensitive
    ("1", "[Your password: ]", True),        # the expression matches anywhere, ignoring case
    ("1", "[Passcode]", False),
])
def test_auto_answer_tests_any_message_style(etc, regex, echo, answered):
    add_alice(etc)
    service(etc, f"auth optional pam_echo.so {echo}", *UNIX_STACK)
    text = echo[1:-1]
    r = pam(etc, answers=[PASSWORD], doc={"RegexPasswordPrompt": regex})
    assert r.final.kind == "success"
    if answered:   # the information text took the auto-answer: pam_unix's prompt is relayed
        assert shown(r) == [(ECHO_OFF, "Password: ")]
    else:
        assert shown(r) == [(INFO, text)]


def test_regex_that_does_not_compile_is_no_match(etc):
    add_alice(etc)
    service(etc, *UNIX_STACK)
    r = pam(etc, answers=[PASSWORD], trace="2", doc={"PAMPasswordPrompt": "(Password"})
    assert r.final.kind == "success"
    assert shown(r) == [(ECHO_OFF, "Password: ")]
    assert any(re.fullmatch(re.escape(TRACE_PREFIX) + r"ComparePassword failed to regcomp , regcomp-error : \d+", t)
               for t in r.traces)


def test_service_marker_removed_and_info_delay(etc):
    add_alice(etc)
    service(etc, "auth optional pam_echo.so %s: your password will expire in 3 days",
            "auth optional pam_echo.so [%s : second notice]",
            "auth optional pam_echo.so [x vastel-connection-node y]", *UNIX_STACK)
    r = pam(etc, doc={"SecondsToDelayPamInfo": "1"})
    assert r.final.kind == "success"
    assert shown(r) == [(INFO, " your password will expire in 3 days"), (INFO, " second notice"),
                        (INFO, "x  y")]
    assert r.elapsed >= 3.0  # one second after each information message


def test_empty_error_message_blocks_the_login(etc):
    add_alice(etc)
    (etc.path / "nologin").write_text("")
    service(etc, "auth required pam_unix.so nodelay", "account required pam_nologin.so",
            "account required pam_unix.so")
    r = pam(etc)
    assert shown(r) == [(ERROR, "User login is blocked (check your /etc/nologin).")]
    assert r.traces == [TRACE_PREFIX + "4 Unknown (empty) PAM error message (check your /etc/nologin) "]
    assert r.final.text == FAIL


def test_account_management_failure(etc):
    add_alice(etc)
    service(etc, "auth required pam_unix.so nodelay", "account required pam_deny.so")
    r = pam(etc, trace="2")
    assert r.final.text == FAIL
    assert any(re.fullmatch(re.escape(TRACE_PREFIX) + r"User alice pam account management failed because \d+:.+", t)
               for t in r.traces)


CHANGE = [(ERROR, "You are required to change your password immediately (administrator enforced)."),
          (INFO, "Changing password for alice."), (ECHO_OFF, "Current password: "),
          (ECHO_OFF, "New password: "), (ECHO_OFF, "Retype new password: ")]


def test_aged_password_is_changed_and_works_afterwards(etc):
    add_alice(etc, lastchg=0)
    service(etc, *UNIX_STACK)
    r = pam(etc, answers=[PASSWORD, "Fresh-Pass-2024", "Fresh-Pass-2024"], trace="2")
    assert r.final.kind == "success"
    assert shown(r) == CHANGE
    assert TRACE_PREFIX + "User alice changing password" in r.traces
    h = shadow_entry(etc, "alice")[1]
    assert stub_pm.crypt("Fresh-Pass-2024", h) == h
    again = pam(etc, password="Fresh-Pass-2024")
    assert again.final.kind == "success" and shown(again) == []


def test_failed_change_fails_the_login(etc):
    add_alice(etc, lastchg=0)
    service(etc, *UNIX_STACK)
    before = shadow_entry(etc, "alice")
    r = pam(etc, answers=[PASSWORD, "Fresh-Pass-2024", "Other-Pass-2024"], trace="2")
    assert r.final.text == FAIL
    assert shown(r)[:len(CHANGE)] == CHANGE and (ERROR, "Sorry, passwords do not match.") in shown(r)
    assert any("pam change authentication token failed because" in t for t in r.traces)
    assert shadow_entry(etc, "alice") == before


def env_stack(etc, name, value):
    conf = etc.path / "qvo_env.conf"
    conf.write_text(f"{name} DEFAULT={value}\n")
    service(etc, "auth required pam_unix.so nodelay", "auth optional pam_env.so conffile=/etc/qvo_env.conf readenv=0",
            "account required pam_unix.so")


@pytest.mark.parametrize("name, kind", [("KRB5CCNAME", "FILE:"), ("PAM_KRB5CCNAME", "FILE:"),
                                        ("KRB5CCNAME", "KEYRING:persistent:")])
def test_credential_cache_blob(etc, tmp_path, name, kind):
    add_alice(etc)
    cache = tmp_path / "krb5cc_alice"
    content = bytes(range(256)) * 5 + b"\0tail"
    cache.write_bytes(content)
    value = f"FILE:{cache}" if kind == "FILE:" else "KEYRING:persistent:1500"
    env_stack(etc, name, value)
    copies_before = set(glob.glob("/tmp/wub_krb_*"))
    r = pam(etc, trace="2")
    assert r.final.kind == "success"
    assert TRACE_PREFIX + ("pam_getenv(pamh,KRB5CCNAME)/pam_setcred(pamh,PAM_KRB5CCNAME) cached kerberos "
                           f"credential found at: {value}") in r.traces
    if kind == "FILE:":
        want = base64.b64encode(content) + b"\0"
        assert r.final.blob == want and r.final.blob_count == len(want)
    else:
        assert r.final.blob_count == 0
    assert cache.read_bytes() == content
    assert not os.path.lexists(f"/tmp/wub_krb_{r.pid}")
    assert set(glob.glob("/tmp/wub_krb_*")) == copies_before  # the copy was deleted


def test_root_gets_no_credentials(etc, tmp_path):
    shadow = etc.path / "shadow"
    shadow.write_text(re.sub(r"(?m)^root:[^:]*:", f"root:{stub_pm.hash_password(PASSWORD)}:", shadow.read_text()))
    cache = tmp_path / "krb5cc_root"
    cache.write_bytes(b"root cache")
    env_stack(etc, "KRB5CCNAME", f"FILE:{cache}")
    r = pam(etc, user="root", trace="9")
    assert r.final.kind == "success" and r.final.text.startswith("root:root:0:0:")
    assert r.final.blob_count == 0
    assert not any("pam_setcred" in t or "kerberos" in t for t in r.traces)
    assert TRACE_PREFIX + "Authenticator pam_end with status 0" in r.traces


@pytest.mark.parametrize("size, ok", [(512, True), (513, False)])
def test_pam_question_reply_buffer_is_512_bytes(etc, size, ok):
    add_alice(etc)
    service(etc, *RETRY_STACK)

    def responder(msg):
        if msg.ptype != ECHO_OFF:
            return None
        pad = size - (4 + len(msg.cookie) + 1 + 4 + len(PASSWORD) + 1 + 1)
        return prompt_reply(msg.cookie, PASSWORD + "\0" + "p" * pad)

    r = pam(etc, password="wrong", responder=responder)
    if ok:
        assert r.rc == 0 and r.final.kind == "success"
    else:
        assert r.rc == 1 and r.final.text == "Possibly wrong prompt reply data"


@pytest.mark.parametrize("replacement, first_line", [
    ("/dev/null", r"failed to load libpam\.so, dlerror: .+"),
    ("library without PAM", r'Couldn\'t load "pam_start"'),
])
def test_pam_not_loadable(etc, tmp_path, replacement, first_line):
    add_alice(etc)
    if replacement != "/dev/null":
        src = tmp_path / "other.c"
        src.write_text("int not_pam(void) { return 0; }\n")
        replacement = str(tmp_path / "libother.so")
        subprocess.run(["cc", "-shared", "-fPIC", "-o", replacement, str(src)], check=True)
    lib = os.path.realpath("/usr/lib/x86_64-linux-gnu/libpam.so.0")
    wrap = lambda argv: etc.argv(argv, extra_mounts=[f"mount --bind {replacement} {lib}"])  # noqa: E731
    r = pam(etc, wrap=wrap)
    assert r.final.text == FAIL
    assert len(r.traces) == 1  # the one level-1 line at the default trace level
    assert re.fullmatch(re.escape(TRACE_PREFIX) + first_line + r"\nError: Could not load PAM library: libpam\.so\n",
                        r.traces[0], re.S), r.traces


def test_cache_copy_cut_short_gives_no_blob(etc):
    add_alice(etc)
    (etc.path / "krb5cc_big").write_bytes(b"k" * 64 * 1024)
    env_stack(etc, "KRB5CCNAME", "FILE:/etc/krb5cc_big")
    # /tmp, where the copy is made, holds far less than the cache. The program runs
    # from the private /etc, since the build tree itself may lie under /tmp.
    shutil.copy2(program("qvoauth"), etc.path / "qvoauth-under-test")
    wrap = lambda argv: etc.argv(["/etc/qvoauth-under-test", *argv[1:]],  # noqa: E731
                                 extra_mounts=["mount -t tmpfs -o size=8k tmpfs /tmp"])
    r = pam(etc, trace="2", wrap=wrap)
    assert r.final.kind == "success"
    assert TRACE_PREFIX + ("pam_getenv(pamh,KRB5CCNAME)/pam_setcred(pamh,PAM_KRB5CCNAME) cached kerberos "
                           "credential found at: FILE:/etc/krb5cc_big") in r.traces
    assert r.final.blob_count == 0
