"""Message layouts sent to the Proxy Manager and the checks made on its prompt replies."""
import struct

import pytest

import stub_pm
from qvoauth_native_env import PASSWORD, etc, native, today  # noqa: F401
from stub_pm import ECHO_OFF, ClosingBytes, prompt_reply, run


def test_failure_text_is_cut_to_511_bytes():
    r = run(doc={"AuthenticationMethod": "m" * 600, "UserName": "u"})
    assert r.rc == 0
    assert r.final.text == ("Cannot find method " + "m" * 600)[:511]
    assert r.final.length == 528 and len(r.final.payload) == 516
    assert (r.final.magic, r.final.opcode, r.final.val) == (b"TP", 14, 0)


def aged_alice(etc):
    etc.add_user("alice", 1500, shadow_hash=stub_pm.hash_password(PASSWORD), lastchg=0, maximum=99999)


def refuse_first_question(build):
    def responder(msg):
        return build(msg.cookie) if msg.kind == "prompt" and msg.ptype == ECHO_OFF else None
    return responder


def payload_of(n, cookie):
    """A well-formed prompt reply whose payload is exactly n bytes."""
    text = "x" * (n - 4 - len(cookie) - 1 - 4 - 1)
    return prompt_reply(cookie, text)


@pytest.mark.parametrize("build, text", [
    (lambda c: prompt_reply(c, "pw", length=12)[:12], "Invalid prompt reply request received"),
    (lambda c: prompt_reply(c, "pw", magic=b"TP"), "Invalid prompt reply request received"),
    (lambda c: prompt_reply(c, "pw", opcode=17), "Invalid prompt reply request received"),
    (lambda c: b"TQ\x15\x00\x00\x00\x00\x00" + struct.pack(">I", 21) + b"\x00" * 9, "Possibly wrong prompt reply data"),
    (lambda c: payload_of(1025, c), "Possibly wrong prompt reply data"),
    (lambda c: prompt_reply(c.lower(), "pw"), "Received a prompt reply with a wrong cookie"),
    (lambda c: prompt_reply(c[:-1], "pw"), "Received a prompt reply with a wrong cookie"),
    (lambda c: prompt_reply(c, "pw", length=12 + 200), "Failed to receive prompt reply data. expected=200, got="),
])
def test_bad_prompt_replies_end_the_run_with_status_1(etc, build, text):
    aged_alice(etc)
    r = native(etc, "alice", responder=refuse_first_question(build))
    assert r.rc == 1
    assert r.final.kind == "failed" and r.final.text.startswith(text), r.final.text
    assert r.messages[-1] is r.final


def test_reply_filling_the_native_buffer_is_accepted(etc):
    aged_alice(etc)
    sent = []

    def responder(msg):
        if msg.ptype != ECHO_OFF:
            return None
        sent.append(payload_of(600, msg.cookie) if not sent else prompt_reply(msg.cookie, "other"))
        return sent[-1]

    r = native(etc, "alice", responder=responder)
    # The 600-byte reply was read whole: its text was compared with the retype and did not match.
    assert r.rc == 0 and r.final.text == "authentication failed or not allowed"
    assert r.prompts[-1].text == "Sorry, passwords do not match."


def test_header_not_received_whole_ends_without_reply(etc):
    aged_alice(etc)
    r = native(etc, "alice", responder=refuse_first_question(lambda c: ClosingBytes(b"TQ\x15")))
    assert r.rc == 1 and r.final is None


def test_reply_data_that_never_comes_ends_the_run_after_30_seconds(etc):
    # The header announces 20 bytes of data and the peer stays open without sending them.
    aged_alice(etc)
    r = native(etc, "alice", responder=refuse_first_question(lambda c: prompt_reply(c, "pw")[:12]), timeout=50)
    assert r.rc == 1
    assert r.final.text == f"Failed to receive prompt reply data. expected={12 + len(r.prompts[0].cookie)}, " \
                           "got=-1, errno=110"
    assert 29 < r.elapsed < 45
