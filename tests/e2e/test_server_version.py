"""Server version discovery and the diagnostic commands printserverversion and
curl_clone_buffer, against the stub Server."""
import pytest

from stub_fixtures import enrolctl, node_home, stub, text, errtext  # noqa: F401
from stub_server import VERSION_PATH

CONNECTING = "Connecting to QVO Server as user: admin\n"
UNAUTHORIZED_TEXT = ("401 Unauthorized.\nThe client should retry the request with a suitable Authorization header.\n"
                     "Try providing different username and password; or if API key was used\n"
                     "it has either expired or is not valid for registration purposes.")


@pytest.mark.parametrize("body, numbers", [
    ("11.5.0.3009", (11, 5, 0, 3009)),
    ("11.5.1", (11, 5, 1, 0)),
    ("12.0", (12, 0, 0, 0)),
    ("12.5x.3", (12, 0, 0, 0)),
    ("", (0, 0, 0, 0)),
])
def test_version_replies_taken(stub, enrolctl, body, numbers):
    stub.version(body)
    r = enrolctl("printserverversion", stub.url, "-v")
    assert r.returncode == 0, r
    assert text(r) == (CONNECTING + f"SiteVersion for: {stub.url}={body}\n"
                       "MAJOR=%d\nMINOR=%d\nPATCH=%d\nBUILD=%d\n" % numbers)
    r = enrolctl("printserverversion", stub.url)
    assert text(r) == CONNECTING + body + "\n"


def test_version_replies_refused(stub, enrolctl):
    long_dotted = "1." + "2" * 105
    cases = [
        # body, status, exit, printed after the connecting line
        ("12", 200, 9, "Error 9: Unable to retrieve server information!\nAccess denied to remote resource"),
        ("Unauthorized. 12.5", 200, 9,
         "Error 9: Unable to retrieve server information!\nAccess denied to remote resource"),
        (long_dotted, 200, 1,
         f"Error: Unable to retrieve server information.  The server URL is not correct:\n{stub.url}\n"),
        ("INTERNALBUILD_VERSION" + "x" * 100, 200, 1,
         f"Error: Unable to retrieve server information.  The server URL is not correct:\n{stub.url}\n"),
        ("nope", 401, 111,
         f"Server HTTP Error 401: Unable to retrieve server information.\nHTTP response: {UNAUTHORIZED_TEXT}\n"),
        ("teapot", 418, (-418) & 0xFF,
         "Server HTTP Error 418: Unable to retrieve server information.\nHTTP response: \n"),
        # a status whose negation has no low bits set still fails
        ("overloaded", 512, 1, "Server HTTP Error 512: Unable to retrieve server information.\nHTTP response: \n"),
        ("<html><head><title>x</title></head></html>", 403, 109,
         "Server HTTP Error 403: Unable to retrieve server information!\n403 Forbidden.\n"
         "The request is for something forbidden. Authorization will not help.\n"),
        ("denied by site policy", 403, 109, "denied by site policy"),
    ]
    for body, status, code, printed in cases:
        stub.clear()
        stub.version(body, status)
        r = enrolctl("printserverversion", stub.url, "-v")
        assert (r.returncode, text(r)) == (code, CONNECTING + printed), body
        assert len(stub.requests) == 1  # only a 404 is retried


def test_internal_build(stub, enrolctl):
    # The Server reports no version number; there is nothing to print.
    stub.version("INTERNALBUILD_VERSION")
    for extra in ([], ["-v"]):
        r = enrolctl("printserverversion", stub.url, *extra)
        assert r.returncode == 9
        assert text(r) == CONNECTING + "Error: The QVO Server is an internal build and reports no version number.\n"


def test_transport_failure(enrolctl):
    r = enrolctl("printserverversion", "http://127.0.0.1:1")
    assert r.returncode == 7
    assert text(r) == CONNECTING + "Error 7: Unable to retrieve server information!\nCouldn't connect to server"


# curl_clone_buffer -----------------------------------------------------------------

def test_clone_get_prints_status_and_body(stub, enrolctl):
    stub.reply("GET", "/qvo/api/v1/nodes", 500, body='[{"x":1}]')
    r = enrolctl("curl_clone_buffer", stub.url, "/qvo/api/v1/nodes", "unused")
    assert r.returncode == 0
    assert text(r) == (CONNECTING + f"url:\n{stub.url}/qvo/api/v1/nodes\nhttp result = 500\n\n"
                       '-----RESULT-----:\n[{"x":1}]\n-----END RESULT  9 bytes----\n')
    (q,) = stub.requests
    assert q.method == "GET" and q.body == b""
    assert not [q for q in stub.requests if q.path == VERSION_PATH]  # no version discovery


def test_clone_post_sends_body_and_headers(stub, enrolctl):
    stub.reply("POST", "/x/y-post", body="ok")
    body = '{"hostname": "n1", "port": 5510}'
    r = enrolctl("curl_clone_buffer", stub.url, "/x/y-post", "unused", body)
    assert r.returncode == 0
    assert text(r).endswith("http result = 200\n\n-----RESULT-----:\nok\n-----END RESULT  2 bytes----\n")
    (q,) = stub.requests
    assert (q.method, q.target, q.body) == ("POST", "/x/y-post", body.encode())
    assert q.header("Content-Type") == "application/json"
    assert q.header("Accept") == "*/*"
    assert q.header("Expect") is None


def test_clone_put_sends_empty_body(stub, enrolctl):
    stub.reply("PUT", "/qvo/api/v2/nodes/7-put", body="")
    r = enrolctl("curl_clone_buffer", stub.url, "/qvo/api/v2/nodes/7-put", "unused", "ignored")
    assert r.returncode == 0
    assert text(r).endswith("-----RESULT-----:\n\n-----END RESULT  0 bytes----\n")
    (q,) = stub.requests
    assert (q.method, q.body, q.header("Content-Length")) == ("PUT", b"", "0")


@pytest.mark.parametrize("args, message", [
    (["/only-path"], "FATAL: curl_clone_buffer missing arguments  URL  [JSON_as_one_string].\n"),
    (["/x-post", "unused"], "FATAL: curl_clone_buffer POST is missing its body argument (JSON_as_one_string).\n"),
])
def test_clone_missing_arguments(stub, enrolctl, args, message):
    r = enrolctl("curl_clone_buffer", stub.url, *args)
    assert r.returncode == 1
    assert errtext(r).endswith(message)
    assert not stub.requests


def test_clone_transport_failure(enrolctl):
    r = enrolctl("curl_clone_buffer", "127.0.0.1:1", "/a", "b")
    assert r.returncode == 1
    assert text(r) == CONNECTING + "url:\nhttp://127.0.0.1:1/a\nCouldn't connect to server. (7)\n"


def test_clone_reply_past_the_bound_fails_cleanly(stub, enrolctl):
    stub.reply("GET", "/big", body=b"b" * (64 * 1024 * 1024 + 1))
    r = enrolctl("curl_clone_buffer", stub.url, "/big", "x")
    assert r.returncode == 1
    assert text(r).endswith("Failed writing received data to disk/application. (23)\n")
    assert "ERROR: The QVO Server's reply is larger than 67108864 bytes; it is refused.\n" in errtext(r)
