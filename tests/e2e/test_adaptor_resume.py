"""TLS session resumption against a real adaptor: a returning client resumes with its ticket
under TLS 1.2 and 1.3 and gets the same answer, a ticket of another adaptor process is not
honoured (a full handshake, still served), and the ticket keys stay in memory."""
import os
import re
import socket
import ssl

import pytest

from adaptor_run import HttpReader, free_port, start_standalone, tls_context

MTIME = 1741079106
BODY = b"resumed or not, the same bytes\n" * 40
VERSIONS = [ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3]


def make_home(root, node_keys):
    (root / "runtime" / "keys").mkdir(parents=True)
    for f in ("qvocert.pem", "qvopriv.pem"):
        (root / "runtime" / "keys" / f).write_bytes((node_keys / f).read_bytes())
    (root / "www").mkdir()
    (root / "www" / "page.txt").write_bytes(BODY)
    # One modification time for both homes' copies: both adaptors then answer the same bytes.
    os.utime(root / "www" / "page.txt", (MTIME, MTIME))
    return root


def tree(home):
    """Every path under home with its size: what a key written anywhere would change."""
    return {str(p.relative_to(home)): p.lstat().st_size for p in home.rglob("*")}


@pytest.fixture(scope="module")
def adaptors(tmp_path_factory, node_keys):
    """Two adaptor processes with the same certificate; their homes' trees from before the start."""
    started = []
    try:
        for name in ("first", "second"):
            home = make_home(tmp_path_factory.mktemp(name), node_keys)
            before = tree(home)
            port = free_port()
            started.append((start_standalone(home, port, "-root", home / "www"), home, port, before))
        yield started
    finally:
        for a, *_ in started:
            a.kill()


def fetch(port, ctx, session=None):
    """(reused, status, headers without Date, body, the session to offer next time)."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=20)
    with ctx.wrap_socket(raw, session=session) as s:
        s.sendall(b"GET /page.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
        status, headers, body = HttpReader(s).response()
        headers.pop("date", None)
        # Under TLS 1.3 the tickets came before the answer; the session now holds one.
        return s.session_reused, status, headers, body, s.session


@pytest.mark.parametrize("version", VERSIONS, ids=["tls1.2", "tls1.3"])
def test_returning_client_resumes(adaptors, node_keys, version):
    (_, _, port, _), (_, _, other_port, _) = adaptors
    ctx = tls_context(node_keys / "qvocert.pem", minimum_version=version, maximum_version=version)

    reused, *first, session = fetch(port, ctx)
    assert not reused
    assert first[0] == 200 and first[2] == BODY
    assert session is not None and session.has_ticket

    reused, *again, session = fetch(port, ctx, session)
    assert reused
    assert again == first

    # A ticket of this process means nothing to another one: a full handshake, same answer.
    reused, *elsewhere, _ = fetch(other_port, ctx, session)
    assert not reused
    assert elsewhere == first


def test_ticket_keys_stay_in_memory(adaptors, node_keys):
    for version in VERSIONS:
        ctx = tls_context(node_keys / "qvocert.pem", minimum_version=version, maximum_version=version)
        for a, home, port, before in adaptors:
            *_, session = fetch(port, ctx)
            assert fetch(port, ctx, session)[0]
    for a, home, port, before in adaptors:
        a.signal()
        assert a.wait() == 0
        assert tree(home) == before, "the adaptor wrote a file under its home"
        log = "\n".join(a.out + a.err)
        assert a.err, "no log to look at"
        assert not re.search(r"ticket|session key|[0-9a-fA-F]{32}|[A-Za-z0-9+/]{40}", log, re.IGNORECASE), log
