"""The authenticator's start-up, request reading and configuration, against the stub Proxy Manager."""
import concurrent.futures
import re
import socket
import struct
import subprocess

import pytest

import nodetest
import stub_pm
from stub_pm import ClosingBytes, run

RID = b"\x01\x02\x03\x04"


@pytest.mark.parametrize("arg", ["--version", "whatever"])
def test_any_argument_prints_version_and_leaves_socket_alone(arg):
    pm, child = socket.socketpair()
    p = subprocess.run([nodetest.program("qvoauth"), arg], pass_fds=[child.fileno()],
                       env=nodetest.clean_env(PM_ACCEPTED_SOCKET_FD=child.fileno()),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    child.close()
    assert p.returncode == 0
    assert re.fullmatch(rb"qvoauth   Version \d+\.\d+\.\d+\.\d+\n", p.stdout), p.stdout
    assert pm.recv(100) == b""  # nothing was written before the end of the stream
    pm.close()


def test_without_socket_variable_exits_1_writing_nothing():
    p = nodetest.run([nodetest.program("qvoauth")])
    assert (p.returncode, p.stdout, p.stderr) == (1, b"", b"")


@pytest.mark.parametrize("raw, text", [
    (ClosingBytes(b""), r"Cannot read request ID: .*\n"),
    (ClosingBytes(RID[:2]), r"Cannot read request ID: .*\n"),
    (ClosingBytes(RID + b"\x00\x00"), r"Cannot read length of data: .*\n"),
    (ClosingBytes(RID + struct.pack(">I", 10) + b"{}"), r"Failed to read data from pm: .*\n"),
    (RID + struct.pack(">I", 2 * 1024 * 1024), r"Cannot allocate 2097153 bytes for the data\.\n"),
    (RID + b"\xff\xff\xff\xff", r"Cannot allocate 4294967296 bytes for the data\.\n"),
])
def test_request_failures_give_their_reply_and_status_0(raw, text):
    r = run(raw=raw)
    assert r.rc == 0
    assert [m.kind for m in r.messages] == ["failed"]
    assert re.fullmatch(text, r.final.text), r.final.text


def test_data_in_pieces_is_reassembled_and_request_id_echoed_unchanged():
    doc = {"AuthenticationMethod": "Nope", "Padding": "x" * 3000}
    r = run(doc=doc, chunks=[4, 4, 1, 17, 2000])
    assert r.final.text == "Cannot find method Nope"
    assert r.final.reqid == RID and r.final.magic == b"TP"


@pytest.mark.parametrize("data, text", [
    (b"", "AuthenticationMethod not defined"),                       # zero length
    (b"{not json", "AuthenticationMethod not defined"),              # unparsable: empty document
    (b'["AuthenticationMethod"]', "AuthenticationMethod not defined"),  # not an object
    (b'{"AuthenticationMethod": ""}', "AuthenticationMethod not defined"),
    (b'{"AuthenticationMethod": 1}', "AuthenticationMethod not defined"),
    (b'{"AUTHENTICATIONmethod": "Native", "username": ""}', "Username empty"),  # names ignore case
    (b'{"AuthenticationMethod": "pam", "UserName": "u"}', "Cannot find method pam"),  # values do not
    (b'{"AuthenticationMethod": "Nope"} trailing text', "Cannot find method Nope"),
    (b'{"AuthenticationMethod": 7, "authenticationmethod": "Native"}', "AuthenticationMethod not defined"),
])
def test_configuration_failures(data, text):
    r = run(doc=data)
    assert r.rc == 0 and r.final.text == text


@pytest.mark.parametrize("level, started", [({"TraceLevel": "9"}, True), ({"TraceLevel": 9}, False)])
def test_trace_level_only_from_a_string(level, started):
    r = run(doc={**level, "AuthenticationMethod": "Native", "UserName": ""})
    assert any(t.startswith(stub_pm.TRACE_PREFIX + "Authenticator started with trace level 9") for t in r.traces) \
        == started


def test_empty_user_name_is_refused_without_running_the_method():
    r = run(doc={"TraceLevel": "9", "AuthenticationMethod": "Native", "UserName": ""})
    assert r.rc == 0
    assert r.final.text == "Username empty"
    assert r.messages[-1] is r.final
    assert not any("calls auth-func" in t for t in r.traces)
    assert r.traces == [stub_pm.TRACE_PREFIX + "Authenticator started with trace level 9 with auth-log-file at: ",
                        stub_pm.TRACE_PREFIX + "Authenticator password prompt regular expression: Password:"]


def test_stalled_request_times_out_with_its_failure_reply():
    # The peer stays open but stops sending: before the id, before the length, or inside the
    # data. Run side by side, each waits for the request's time bound.
    cases = [
        (b"", "Cannot read request ID: Connection timed out\n"),
        (RID, "Cannot read length of data: Connection timed out\n"),
        (RID + struct.pack(">I", 10) + b"{}", "Failed to read data from pm: Connection timed out\n"),
    ]
    with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
        runs = [pool.submit(run, raw=raw, timeout=120) for raw, _ in cases]
        for (raw, text), f in zip(cases, runs):
            r = f.result()
            assert r.rc == 0, raw
            assert [m.kind for m in r.messages] == ["failed"] and r.final.text == text
