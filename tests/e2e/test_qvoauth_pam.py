"""The PAM method with the real Linux-PAM and real modules, in a private /etc."""
import pytest  # noqa: F401

import stub_pm
from qvoauth_pam_env import PASSWORD, UNIX_STACK, add_alice, etc, pam, service  # noqa: F401
from stub_pm import ECHO_OFF, ERROR, INFO, TRACE_PREFIX  # noqa: F401


def test_first_password_prompt_answered_from_request(etc):
    add_alice(etc)
    service(etc, *UNIX_STACK)
    r = pam(etc, trace="9")
    print([ (m.kind, m.ptype, m.text) for m in r.messages])
    assert r.rc == 0 and r.final.kind == "success", r.final
    assert r.prompts == []
