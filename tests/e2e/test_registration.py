"""registernode and registerupdatenode against the stub Server: the v2 bodies,
the v1 requests, the option table with its refusals, the reply table and the
registration result file."""
import json
import re

import pytest

from stub_fixtures import (check_result_file, enrolctl, errtext, node_home, node_summary, result_file,  # noqa: F401
                           stub, text, trace_bytes)
from stub_server import NODES_V1, NODES_V2, Reply, StubServer

V2 = "13.9.0.1"  # newer than the node: no warning
V1 = "11.5.0.3009"
CONNECTING = "Connecting to QVO Server as user: admin\n"
CREATED = {"Id": 42, "hostname": "testnode", "port": 5510}


def body_of(stub, method):
    (q,) = stub.requests_to(method)
    return json.loads(q.body, object_pairs_hook=list)





@pytest.fixture
def v2(stub):
    stub.version(V2)
    stub.reply("POST", NODES_V2, body=CREATED)
    stub.reply("PUT", NODES_V2 + "/7", body={"Id": 7, "hostname": "testnode"})
    stub.nodes({"Id": 7, "hostname": "testnode"})
    return stub


# v2 bodies -------------------------------------------------------------------------

def test_v2_create_without_options(v2, enrolctl):
    r = enrolctl("registernode", v2.url, "5510")
    assert r.returncode == 0, r
    assert body_of(v2, "POST") == [
        ("hostname", "testnode"), ("port", 5510), ("enabled", False), ("proxy", "Disabled"),
        ("auth", "NotAvailable"),
        ("config", [("startingDisplay", 1), ("hostOverrideServer", ""), ("hostOverrideClient", "")])]
    (q,) = v2.requests_to("POST")
    assert q.header("Content-Type") == "application/json;charset=utf-8"
    assert q.header("Accept") == "application/json,text/plain"
    assert q.header("Expect") is None
    summary = node_summary()
    assert text(r) == CONNECTING + summary
    check_result_file(enrolctl.home, v2.url, True, summary)
    assert v2.connections == 1  # version and registration share one connection


def test_v2_update_with_notes_only(v2, enrolctl):
    r = enrolctl("registerupdatenode", v2.url, "notes:hello there")
    assert r.returncode == 0, r
    assert body_of(v2, "PUT") == [("config", [("notes", "hello there")])]
    assert [q.method for q in v2.requests] == ["GET", "GET", "PUT"]
    assert v2.connections == 1


@pytest.mark.parametrize("notes", ["my-cfg", "my-token", "my-keyauth"])
def test_option_value_naming_a_credential_option_stays_an_option(v2, enrolctl, notes):
    v2.nodes({"Id": 7, "hostname": "x"})
    r = enrolctl("registerupdatenode", v2.url, f"notes:{notes}", "hostname:x")
    assert r.returncode == 0, r
    assert body_of(v2, "PUT") == [("config", [("notes", notes)])]  # found through "hostname:x"
    assert {q.header("Authorization") for q in v2.requests} == {"Basic YWRtaW46czNjcmV0LXB3"}


def test_v2_update_without_options_is_refused(v2, enrolctl):
    r = enrolctl("registerupdatenode", v2.url)
    assert r.returncode == 1
    assert "FATAL: Missing arguments for node registration\n" in errtext(r)
    assert not v2.requests_to("PUT")
    check_result_file(enrolctl.home, "", False, "Missing arguments for node registration")


@pytest.mark.parametrize("options, create_members, update_members", [
    (["proxy:1", "auth:0"], [("proxy", "Enabled"), ("auth", "Disabled")],
     [("proxy", "Enabled"), ("auth", "Disabled")]),
    (["proxy:0"], [("proxy", "Disabled"), ("auth", "NotAvailable")], [("proxy", "Disabled")]),
    (["proxy:-", "auth:1"], [("proxy", "NotAvailable"), ("auth", "Enabled")], [("auth", "Enabled")]),
    (["Proxy:1"], [("proxy", "Enabled"), ("auth", "NotAvailable")], [("proxy", "Enabled")]),  # any case
    # "auth:" comes before "notes:" in the table; its flag is the character after the first ":"
    (["notes:1 auth:0"], [("proxy", "Disabled"), ("auth", "Enabled")], [("auth", "Enabled")]),
])
def test_v2_roles(v2, enrolctl, options, create_members, update_members):
    r = enrolctl("registernode", v2.url, "5510", *options)
    assert r.returncode == 0, r
    body = body_of(v2, "POST")
    assert [m for m in body if m[0] in ("proxy", "auth")] == create_members
    assert "notes" not in dict(dict(body)["config"])
    v2.clear()
    r = enrolctl("registerupdatenode", v2.url, *options)
    assert r.returncode == 0, r
    assert [m for m in body_of(v2, "PUT") if m[0] != "config"] == update_members


def test_v2_config_members(v2, enrolctl):
    r = enrolctl("registernode", v2.url, "5510", "opt:a=1", "OPT:c=x=y", "opt:a=2", "maxtotalsessions:5",
                 "maxsessperuser:0", "webportenable:1", "webport:65535", "firstdisplay:1", "appscan:1",
                 "sshcommand:/bin/ssh -x", "kerberoslib:k.so", "gsslib:g.so", "altnameserver:10.1.1.1",
                 "altnameclient:pub.example", "enable:1", "allownewsession:0", "hostname:other")
    assert r.returncode == 0, r
    body = body_of(v2, "POST")
    assert body[:5] == [("hostname", "other"), ("port", 5510), ("enabled", True), ("proxy", "Disabled"),
                        ("auth", "NotAvailable")]
    assert body[5] == ("allowNewSession", False)
    assert body[6][0] == "config"
    assert body[6][1] == [
        ("appScanAllowed", True), ("startingDisplay", 1), ("gssLib", "g.so"), ("kerberosLib", "k.so"),
        ("sshCommand", "/bin/ssh -x"), ("hostOverrideServer", "10.1.1.1"), ("hostOverrideClient", "pub.example"),
        ("undocFlags", [("a", "2"), ("c", "x=y")]),
        ("limitTotalSessions", True), ("limitTotalSessionsNum", 5),
        ("enableWebAdaptor", True), ("webAdaptorPort", 65535)]


@pytest.mark.parametrize("limit", ["maxtotalsessions:0", "maxtotalsessions:", "maxsessperuser:-3",
                                   "maxsessperuser:abc"])
def test_v2_limits_ignored(v2, enrolctl, limit):
    r = enrolctl("registernode", v2.url, "5510", limit)
    assert r.returncode == 0, r
    config = dict(dict(body_of(v2, "POST"))["config"])
    assert not [k for k in config if k.startswith("limit")]


@pytest.mark.parametrize("version, taken", [("12.5.2", False), ("12.5.3", True), ("13.0.0.1", True)])
def test_vdinode_by_server_version(stub, enrolctl, version, taken):
    stub.version(version)
    stub.reply("POST", NODES_V2, body=CREATED)
    r = enrolctl("registernode", stub.url, "5510", "vdinode:1", "allowdiffversions:1")
    assert r.returncode == 0, r
    config = dict(dict(body_of(stub, "POST"))["config"])
    assert ("vdiNode" in config) == taken
    if taken:
        assert config["vdiNode"] is True


def test_verbose_trace_masks_the_key(v2, enrolctl):
    r = enrolctl("registernode", v2.url, "-keyauth:SUPER-SECRET-KEY", "5510", "verbose:1")
    assert r.returncode == 0, r
    sent = trace_bytes(r.stderr)
    assert len(sent) == 1  # the registration request only; discovery ran before the option
    assert b"POST /qvo/api/v2/nodes HTTP/1.1\r\n" in sent[0]
    assert b"\r\nAuthorization:" + b"*" * len(" QVO SUPER-SECRET-KEY") + b"\r\n" in sent[0]
    assert b"SUPER-SECRET-KEY" not in r.stderr + r.stdout
    assert "== Info: " in errtext(r)
    (q,) = v2.requests_to("POST")
    assert q.header("Authorization") == "QVO SUPER-SECRET-KEY"


# Refusals --------------------------------------------------------------------------

@pytest.mark.parametrize("option, details, log, url_in_file", [
    ("webport:65536", "WebPort 65536 is an invalid value. Must be a number between 0 and 65535.",
     "WebPort 65536 is an invalid value. Must be a number between 0 and 65535.", True),
    ("webport:-1", "WebPort -1 is an invalid value. Must be a number between 0 and 65535.",
     "WebPort -1 is an invalid value. Must be a number between 0 and 65535.", True),
    ("firstdisplay:0", "FirstDisplayID is an invalid ID value. Must be a number from 1 to 65535.",
     "FirstDisplayID 0 is an invalid ID value. Must be a number from 1 to 65535.", True),
    ("opt:noequals", "register_node_with_server invalid argument provided.",
     "register_node_with_server invalid argument: opt:noequals.", True),
    ("", "register_node_with_server invalid argument provided.",
     "register_node_with_server invalid argument: .", True),
])
def test_v2_refused_options(v2, enrolctl, option, details, log, url_in_file):
    r = enrolctl("registernode", v2.url, "5510", option)
    assert r.returncode == 1
    assert errtext(r).endswith(f"FATAL: {log}\n")
    assert not v2.requests_to("POST")
    check_result_file(enrolctl.home, v2.url if url_in_file else "", False, details)


@pytest.mark.parametrize("option, details, log_tail, url_in_file", [
    ("webportenable:1", "Server does not support enabling WebPort remotely", "", False),
    ("webport:80", "Server does not support changing WebPort remotely", ".", False),
    ("appscan:0", "Server does not support changing application scanning remotely", ".", True),
    ("firstdisplay:2", "Server does not support changing FirstDisplayID remotely", ".", False),
    ("sshcommand:x", "Server does not support changing ssh command remotely.", "", True),
    ("kerberoslib:x", "Server does not support changing kerberos library remotely.", "", True),
    ("gsslib:x", "Server does not support changing gss library remotely.", "", True),
    ("maxtotalsessions:3", "Server does not support changing Total Session limit.", "", True),
    ("maxsessperuser:3", "Server does not support changing Per User Session limit.", "", True),
])
def test_v2_only_options_refused_by_v1_server(stub, enrolctl, option, details, log_tail, url_in_file):
    stub.version(V1)
    r = enrolctl("registernode", stub.url, "5510", option, "allowdiffversions:1")
    assert r.returncode == 1
    assert errtext(r).endswith(f"FATAL: {details}{log_tail}\n")
    assert [q.method for q in stub.requests] == ["GET"]
    check_result_file(enrolctl.home, stub.url if url_in_file else "", False, details)


@pytest.mark.parametrize("port", [None, "0", "abc"])
def test_missing_node_port(stub, enrolctl, port):
    stub.version(V2)
    r = enrolctl("registernode", stub.url, *([port] if port else []))
    assert r.returncode == 1
    if port is None:
        assert "FATAL: Missing arguments for node registration\n\nVastel Drovik Node Registrar" in errtext(r)
        assert "Usage:  <subcommand> [args]" in errtext(r)
        check_result_file(enrolctl.home, "", False, "Missing arguments for node registration")
    else:
        assert errtext(r).endswith("FATAL: Missing connection node port.\n")
        check_result_file(enrolctl.home, "", False, "Missing connection node port")
    assert not stub.requests_to("POST")


def _no_logs_directory(path):
    path.parent.rmdir()
    return f'Cannot open "{path}" for write: No such file or directory\n'


def _disk_full(path):
    path.symlink_to("/dev/full")  # opens, and the text is lost when it is written out
    return f'Cannot write "{path}": No space left on device\n'


@pytest.mark.parametrize("unwritable", [_no_logs_directory, _disk_full])
@pytest.mark.parametrize("command", ["registernode", "registerupdatenode"])
def test_result_file_not_written(v2, enrolctl, unwritable, command):
    # The Server keeps the registration, but a script that reads the file must see that the
    # run was not a plain success.
    message = unwritable(enrolctl.home / "runtime" / "logs" / "registrationresult.txt")
    args = ["5510"] if command == "registernode" else ["notes:n"]
    r = enrolctl(command, v2.url, *args)
    assert r.returncode == 120, r
    assert "\nNode Information:\n" in text(r) and text(r).endswith(message)
    assert len(v2.requests_to("POST" if command == "registernode" else "PUT")) == 1


# Older Server ----------------------------------------------------------------------

def test_older_server_warning(stub, enrolctl):
    node_version = text(enrolctl("--version")).split("Version ")[1].strip()
    stub.version("12.5.3.100")
    stub.reply("POST", NODES_V2, body=CREATED)
    r = enrolctl("registernode", stub.url, "5510")
    assert r.returncode == 0
    assert text(r).startswith(CONNECTING + f"\nWARNING: The QVO Server version 12.5.3.100 is older than the "
                              f"Node version {node_version}\n\n\nNode Information:")
    r = enrolctl("registernode", stub.url, "5510", "allowdiffversions:1")
    assert "WARNING" not in text(r)


# v1 requests -------------------------------------------------------------------------

@pytest.fixture
def v1(stub):
    stub.version(V1)
    stub.reply("POST", NODES_V1 + "/testnode/5510", body=CREATED)
    stub.reply("PUT", NODES_V1 + "/testnode/5510", body={"Id": 43, "hostname": "testnode", "port": 5510,
                                                         "featureProxy": "1", "featureAuth": "0"})
    return stub


def test_v1_without_roles_one_request(v1, enrolctl):
    r = enrolctl("registernode", v1.url, "5510", "allowdiffversions:1")
    assert r.returncode == 0, r
    assert [(q.method, q.target, q.body) for q in v1.requests[1:]] == [
        ("POST", "/qvo/api/v1/nodes/testnode/5510?run=1", b"")]
    assert text(r) == CONNECTING + node_summary()
    check_result_file(enrolctl.home, v1.url, True, node_summary())


def test_v1_with_roles_two_requests(v1, enrolctl):
    r = enrolctl("registernode", v1.url, "5510", "auth:1", "altnameserver:10.0.0.9", "notes:n1",
                 "allowdiffversions:1")
    assert r.returncode == 0, r
    query = "run=1&altServerHost=10.0.0.9&notes=n1"
    assert [(q.method, q.target) for q in v1.requests[1:]] == [
        ("POST", f"/qvo/api/v1/nodes/testnode/5510?{query}"),
        ("PUT", f"/qvo/api/v1/nodes/testnode/5510?{query}&auth=1")]
    summary = node_summary(id="43", proxy="enabled")
    assert text(r) == CONNECTING + summary
    check_result_file(enrolctl.home, v1.url, True, summary)
    assert v1.connections == 1

    v1.clear()
    enrolctl("registernode", v1.url, "5510", "proxy:1", "auth:0", "allowdiffversions:1")
    assert v1.requests[-1].target.endswith("?run=1&proxy=1&auth=0")


def test_v1_roles_request_fails_with_warning(v1, enrolctl):
    v1.reply("PUT", NODES_V1 + "/testnode/5510", drop=True)
    r = enrolctl("registernode", v1.url, "5510", "proxy:1", "allowdiffversions:1")
    assert r.returncode == 0
    summary = node_summary()
    assert text(r) == CONNECTING + summary + "Warning: Node has been registered but Roles were not updated properly.\n"
    check_result_file(enrolctl.home, v1.url, True, summary)


def test_v1_roles_request_refused(v1, enrolctl):
    v1.reply("PUT", NODES_V1 + "/testnode/5510", 400,
             {"message": "first", "Message": "NodeRegisteredWithOtherServer: x"})
    r = enrolctl("registernode", v1.url, "5510", "proxy:1", "allowdiffversions:1")
    assert r.returncode == 1
    assert text(r) == (CONNECTING + "This machine is already registered with another server.\n"
                       "NodeRegisteredWithOtherServer: x\n")
    check_result_file(enrolctl.home, v1.url, False, "NodeRegisteredWithOtherServer: x")


def test_v1_query_values_are_percent_encoded(v1, enrolctl):
    # A notes text must not end the query or add keys of its own.
    v1.reply("POST", NODES_V1 + "/my host/5510", body=CREATED)
    r = enrolctl("registernode", v1.url, "5510", "notes:x&proxy=1 #?/é", "hostname:my host",
                 "altnameclient:a=b", "allowdiffversions:1")
    assert r.returncode == 0, r
    q = v1.requests[-1]
    assert q.method == "POST"
    assert q.target == ("/qvo/api/v1/nodes/my%20host/5510?run=1&altClientHost=a%3Db"
                        "&notes=x%26proxy%3D1%20%23%3F%2F%C3%A9")
    assert q.decoded_path == "/qvo/api/v1/nodes/my host/5510"
    assert q.query == [("run", "1"), ("altClientHost", "a=b"), ("notes", "x&proxy=1 #?/é")]


def test_v2_update_node_id_is_percent_encoded(stub, enrolctl):
    stub.version(V2)
    stub.nodes({"Id": "n 4/2?x", "hostname": "testnode"})
    stub.reply("PUT", NODES_V2 + "/n%204%2F2%3Fx", body={"Id": "n 4/2?x"})
    r = enrolctl("registerupdatenode", stub.url, "notes:z")
    assert r.returncode == 0, r
    (q,) = stub.requests_to("PUT")
    assert q.target == "/qvo/api/v2/nodes/n%204%2F2%3Fx"


# The reply table ---------------------------------------------------------------------

ALREADY = "This machine is already registered with the server."
ELSEWHERE = "This machine is already registered with another server."
HTML403 = "<html><head><title>Forbidden</title></head></html>"
FORBIDDEN = "403 Forbidden.\nThe request is for something forbidden. Authorization will not help."


@pytest.mark.parametrize("status, body, printed, details", [
    (400, {"message": "NodeAlreadyRegistered"}, f"Register error message: {ALREADY}\n\n", ALREADY + "\n"),
    (400, {"Message": "NodeRegisteredWithOtherServer"}, f"Register error message: {ELSEWHERE}\n\n",
     ELSEWHERE + "\n"),
    (400, {"message": "boom", "MESSAGE": "later"}, "Register error message: Server response: boom\n\n",
     "Server response: boom\n"),
    (400, {"other": 1}, "Register error message: Server response: \n\n", "Server response: \n"),
    (400, "error NodeAlreadyRegistered here", ALREADY + "\n", ALREADY),
    (400, "error NodeRegisteredWithOtherServer", ELSEWHERE + "\n", ELSEWHERE),
    (400, "plain failure\r\nline two", "", "plain failure\r\nline two"),
    (400, "", "Internal error 400 not implemented.\n", "Internal error 400 not implemented.\n"),
    (403, HTML403, "Error: Unable to register node testnode with server!\n-----RESULT-----:\n"
     f"Error: Unable to register node testnode with server!\n{FORBIDDEN}\n\n-----END RESULT  "
     f"{len('Error: Unable to register node testnode with server!') + 1 + len(FORBIDDEN) + 1} bytes----\n",
     f"Error: Unable to register node testnode with server!\n{FORBIDDEN}\n"),
    (403, "no entry", "Error: Unable to register node testnode with server!\n-----RESULT-----:\nno entry\n"
     "-----END RESULT  8 bytes----\n", "no entry"),
    (409, {"message": "conflict NodeAlreadyRegistered"}, ALREADY + "\n\n", ALREADY + "\n"),
    (409, {"message": "in use"}, "in use\n", "in use"),
    (409, {"x": "y"}, "failed -- unknown error.\n", "failed -- unknown error."),
    (409, "not json", "", "not json"),
    (500, "", "http result = 500\n\n-----RESULT-----:\n\n-----END RESULT  0 bytes----\n",
     "Internal Error 500 - possible exception on server. Contact administrator."),
    (502, "bad gateway", "http result = 502\n\n-----RESULT-----:\nbad gateway\n-----END RESULT  11 bytes----\n",
     "bad gateway"),
    (200, {"hostname": "testnode"}, "", '{"hostname": "testnode"}'),
    (200, {"Id": ""}, "", '{"Id": ""}'),
])
def test_reply_table_failures(stub, enrolctl, status, body, printed, details):
    stub.version(V2)
    stub.reply("POST", NODES_V2, status, body)
    r = enrolctl("registernode", stub.url, "5510")
    assert r.returncode == 1
    assert text(r) == CONNECTING + printed
    check_result_file(enrolctl.home, stub.url, False, details)


@pytest.mark.parametrize("reply, summary", [
    ({"Id": 42, "hostname": "testnode", "port": 5510}, node_summary(id="42")),
    ({"Id": "n-42", "NameAndPort": "testnode:5510"}, node_summary(id="n-42")),
    # not JSON: the summary of the empty record
    ("not json", node_summary(id="0", host="", port=0).replace("Starting display ID: \n",
                                                                 "Starting display ID: 0\n")),
])
def test_reply_200_success(stub, enrolctl, reply, summary):
    stub.version(V2)
    stub.reply("POST", NODES_V2, 200, reply)
    r = enrolctl("registernode", stub.url, "5510")
    assert r.returncode == 0
    assert text(r) == CONNECTING + summary
    check_result_file(enrolctl.home, stub.url, True, summary)


def test_transport_failure(stub, enrolctl):
    stub.version(V2)
    stub.reply("POST", NODES_V2, drop=True)
    r = enrolctl("registernode", stub.url, "5510")
    assert r.returncode == 1
    assert text(r) == CONNECTING + "Error: Unable to register node with server!\nServer returned nothing (no headers, no data). (52).\n"
    check_result_file(enrolctl.home, stub.url, False, "Error 52: Unable to register node testnode with server!\n"
                      "Server returned nothing (no headers, no data)")
