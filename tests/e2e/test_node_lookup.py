"""checkregistered, the lookup before registerupdatenode and unregister, and
unregistration, against the stub Server."""
import pytest

from stub_fixtures import enrolctl, errtext, node_home, node_summary, stub, text, trace_bytes  # noqa: F401
from stub_server import NODES_V1, NODES_V2

V2 = "13.9.0.1"
CONNECTING = "Connecting to QVO Server as user: admin\n"
REGISTERED = "This connection node is registered with the server.\n"


def partial(shorter, longer):
    return f'Found partial match FQDN missing so assuming match ("{shorter}" in "{longer}")\n'


@pytest.mark.parametrize("hostname, entries, found, extra", [
    ("testnode", [{"Id": 1, "hostname": "testnode"}], True, ""),
    ("TestNode", [{"Id": 1, "hostname": "TESTNODE"}], True, ""),
    ("testnode", [{"Id": 1, "hostname": "TESTNODE.lab.example"}], True, partial("testnode", "testnode.lab.example")),
    ("testnode.lab", [{"Id": 1, "hostname": "testnode"}], True, partial("testnode", "testnode.lab")),
    ("node1", [{"Id": 1, "hostname": "node10"}], False, ""),
    ("node10", [{"Id": 1, "hostname": "node1"}], False, ""),
    ("anyname", [{"Id": 1, "hostname": "127.0.0.1"}], True, ""),
    ("anyname", [{"Id": 1, "hostname": "::1"}], False, ""),
    ("::1", [{"Id": 1, "hostname": "::1"}], True, ""),
    ("testnode", [{"Id": 1, "NameAndPort": "testnode:5510"}], True, ""),
    ("testnode", [{"Id": 1, "port": 5510}], False, ""),
])
def test_checkregistered_matching(stub, enrolctl, hostname, entries, found, extra):
    stub.nodes(*entries)
    r = enrolctl("checkregistered", stub.url, VAROR_HOSTNAME=hostname)
    assert r.returncode == (0 if found else 1)
    assert text(r) == CONNECTING + extra + (REGISTERED if found else "")
    assert [q.target for q in stub.requests] == [NODES_V1]  # no version discovery


def test_checkregistered_details(stub, enrolctl):
    stub.nodes({"Id": 3, "hostname": "other"},
               {"Id": 4, "hostname": "testnode", "port": 5510, "enabled": True,
                "config": {"startingDisplay": 10, "notes": "n"}})
    r = enrolctl("checkregistered", stub.url, "-V")
    assert r.returncode == 0
    assert text(r) == CONNECTING + REGISTERED + node_summary(id="4", display="10", notes="n", enabled="yes")


@pytest.mark.parametrize("args", [["-v", "anything"], ["hostname:testnode"]])
def test_list_mode_prints_every_node(stub, enrolctl, args):
    stub.nodes({"Id": 3, "hostname": "other", "port": 1}, {"Id": "n-4", "hostname": "testnode", "port": 2})
    r = enrolctl("checkregistered", stub.url, *args)
    assert r.returncode == 1
    assert text(r) == (CONNECTING + node_summary(id="3", host="other", port=1)
                       + node_summary(id="n-4", port=2))


def test_url_fragment_is_dropped_without_version_discovery(stub, enrolctl):
    # checkregistered runs no discovery: the fragment must not swallow the API path.
    stub.nodes({"Id": 1, "hostname": "testnode"})
    r = enrolctl("checkregistered", stub.url + "#Frag/ment", VAROR_HOSTNAME="testnode")
    assert r.returncode == 0, r
    assert [q.target for q in stub.requests] == [NODES_V1]


@pytest.mark.parametrize("status, body", [(200, "[]"), (200, "not json"), (400, '{"message":"x"}')])
def test_lookup_silent_failures(stub, enrolctl, status, body):
    stub.reply("GET", NODES_V1, status, body)
    r = enrolctl("checkregistered", stub.url)
    assert (r.returncode, text(r)) == (1, CONNECTING)


def test_lookup_other_status_printed_without_slot(stub, enrolctl):
    stub.reply("GET", NODES_V1, 401, "denied")
    r = enrolctl("checkregistered", stub.url)
    assert r.returncode == 1
    assert text(r) == CONNECTING + "http result = 401\n\n-----RESULT-----:\ndenied\n-----END RESULT  6 bytes----\n"

    # With a result slot (update) nothing is printed and nothing is changed.
    stub.version(V2)
    stub.clear()
    r = enrolctl("registerupdatenode", stub.url, "notes:x")
    assert (r.returncode, text(r)) == (1, CONNECTING)
    assert [q.method for q in stub.requests] == ["GET", "GET"]


def test_lookup_transport_failure(enrolctl):
    r = enrolctl("checkregistered", "http://127.0.0.1:1")
    assert r.returncode == 1
    assert text(r) == (CONNECTING + "Error: Unable to obtain list of nodes from server!\n"
                       "Couldn't connect to server. (7).\n")


@pytest.mark.parametrize("command, args", [("registerupdatenode", ["notes:x"]), ("unregister", [])])
def test_not_found_stops_before_any_change(stub, enrolctl, command, args):
    stub.version(V2)
    stub.nodes({"Id": 1, "hostname": "elsewhere"})
    r = enrolctl(command, stub.url, *args)
    assert (r.returncode, text(r)) == (1, CONNECTING)
    assert [q.method for q in stub.requests] == ["GET", "GET"]


def test_last_match_wins_and_hostname_option_first(stub, enrolctl):
    stub.version(V2)
    stub.nodes({"Id": 5, "hostname": "testnode"}, {"Id": 6, "hostname": "peer"},
               {"Id": 9, "hostname": "TESTNODE.example"}, {"Id": 11, "hostname": "peer.example"})
    stub.reply("PUT", NODES_V2 + "/9", body={"Id": 9})
    stub.reply("PUT", NODES_V2 + "/11", body={"Id": 11})
    r = enrolctl("registerupdatenode", stub.url, "notes:x")
    assert r.returncode == 0, r
    assert stub.requests_to("PUT")[0].target == NODES_V2 + "/9"

    # "hostname:" given first is looked up too (and still names the node in the update).
    stub.clear()
    r = enrolctl("registerupdatenode", stub.url, "hostname:PEER", "notes:y")
    assert r.returncode == 0, r
    assert stub.requests_to("PUT")[0].target == NODES_V2 + "/11"
    assert partial("peer", "peer.example") in text(r)


# Unregistration -------------------------------------------------------------------------

@pytest.fixture
def registered(stub):
    stub.version(V2)
    stub.nodes({"Id": "n-42", "hostname": "testnode"})
    return stub


@pytest.mark.parametrize("status, body, code, printed", [
    (200, "", 0, "Node n-42 was successfully deleted.\n"),
    (400, '{"message":"NodeDeleteConnected"}', 1,
     "This machine is currently connected and cannot be unregistered from the server.\n\n"),
    (400, "NodeNotExists", 1, "This machine has already been unregistered from the server.\n\n"),
    (400, "something else", 1, "something else\n"),
    (500, "oops", 1, "http result = 500\n\n-----RESULT-----:\noops\n-----END RESULT  4 bytes----\n"),
])
def test_unregister_replies(registered, enrolctl, status, body, code, printed):
    registered.reply("DELETE", NODES_V2 + "/n-42", status, body)
    r = enrolctl("unregister", registered.url)
    assert (r.returncode, text(r)) == (code, CONNECTING + printed)
    (q,) = registered.requests_to("DELETE")
    assert q.target == NODES_V2 + "/n-42"
    assert registered.connections == 1


def test_unregister_numeric_and_encoded_id(stub, enrolctl):
    stub.version(V2)
    stub.nodes({"Id": 42, "hostname": "testnode"}, {"Id": "a b/c", "hostname": "peer"})
    stub.reply("DELETE", NODES_V2 + "/42", 200, "")
    stub.reply("DELETE", NODES_V2 + "/a b/c", 200, "")
    r = enrolctl("unregister", stub.url)
    assert (r.returncode, text(r)) == (0, CONNECTING + "Node 42 was successfully deleted.\n")
    r = enrolctl("unregister", stub.url, "hostname:peer")
    assert (r.returncode, text(r)) == (0, CONNECTING + "Node a b/c was successfully deleted.\n")
    assert stub.requests_to("DELETE")[-1].target == NODES_V2 + "/a%20b%2Fc"


def test_unregister_v1_server(stub, enrolctl):
    stub.version("11.5.0.3009")
    stub.nodes({"Id": 1, "hostname": "testnode"})
    r = enrolctl("unregister", stub.url)
    assert (r.returncode, text(r), errtext(r)) == (255, CONNECTING, "")
    assert not stub.requests_to("DELETE")


def test_unregister_verbose_accepted_force_refused(registered, enrolctl):
    registered.reply("DELETE", NODES_V2 + "/n-42", 200, "")
    r = enrolctl("unregister", registered.url, "Verbose:1", input=None, QVOSVRRESTTOKEN="KEY-77")
    assert r.returncode == 0, r
    (sent,) = trace_bytes(r.stderr)
    assert sent.startswith(b"DELETE /qvo/api/v2/nodes/n-42 HTTP/1.1\r\n")
    assert b"KEY-77" not in r.stderr

    registered.clear()
    r = enrolctl("unregister", registered.url, "Force")
    assert r.returncode == 1
    assert errtext(r).endswith("FATAL: unregister_node_with_server invalid argument: force.\n")
    assert not registered.requests_to("DELETE")
