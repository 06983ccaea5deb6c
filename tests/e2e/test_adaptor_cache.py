"""The small-file cache over real TLS: a file changed, replaced or removed on disk is answered
at once exactly as an adaptor without the cache (-cachesize 0) answers it, and every kind of
request (ranges, conditionals, HEAD, the .br variant) gets the same bytes from both; a file
dated ahead of the clock is dated by the answer with the cache as without it."""
import email.utils
import os
import re
import socket
import time

import pytest

from adaptor_run import HOST, Adaptor, free_port, new_home

ORIGINAL = b"original content, sixteen+ bytes"
MTIME = 1741079106
MTIME_TEXT = "Tue, 04 Mar 2025 09:05:06 GMT"
BR_BYTES = b"\x1b\x1f\x00compressed-variant"


def raw_request(a, request_line, headers=()):
    """The raw answer (head lines without Date, body) to one request on its own connection."""
    lines = [request_line, "Host: " + HOST, "Connection: close", *headers]
    with socket.create_connection(("127.0.0.1", a.port), timeout=10) as raw, a.tls().wrap_socket(raw) as s:
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    head_lines = [h for h in head.decode("latin-1").split("\r\n") if not h.lower().startswith("date:")]
    # A multipart answer's boundary is random: the same placeholder in both answers.
    m = re.search(r"boundary=(\w+)", "\n".join(head_lines))
    if m:
        head_lines = [h.replace(m.group(1), "BOUNDARY") for h in head_lines]
        body = body.replace(m.group(1).encode(), b"BOUNDARY")
    return head_lines, body


def write_same_size_same_time(path, data):
    """New bytes of the old length under the old modification time: only the change time moves."""
    st = os.stat(path)
    assert len(data) == st.st_size
    path.write_bytes(data)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


def rename_over(path, data):
    tmp = path.with_name(path.name + ".new")
    tmp.write_bytes(data)
    st = os.stat(path)
    os.utime(tmp, ns=(st.st_atime_ns, st.st_mtime_ns))
    os.replace(tmp, path)


def link_over(path, target):
    tmp = path.with_name(path.name + ".lnk")
    tmp.symlink_to(target)
    os.replace(tmp, path)


NOT_FOUND = (404, b"404 page not found\n")
PLAIN_BR = (200, BR_BYTES)  # the .br beside the changed file is still served to br requests
# name -> (what happens to the cached file: f(site, file, home); the answer after it to a
# request without br and to one with br, where "open" and "confined" differ as a pair)
CHANGES = {
    "grown": (lambda site, p, home: p.write_bytes(ORIGINAL + b" and more"),
              (200, ORIGINAL + b" and more"), PLAIN_BR),
    "same-size-same-mtime": (lambda site, p, home: write_same_size_same_time(p, ORIGINAL.upper()),
                             (200, ORIGINAL.upper()), PLAIN_BR),
    "renamed-over": (lambda site, p, home: rename_over(p, ORIGINAL.swapcase()),
                     (200, ORIGINAL.swapcase()), PLAIN_BR),
    "removed": (lambda site, p, home: p.unlink(), NOT_FOUND, PLAIN_BR),
    "link-inside": (lambda site, p, home: link_over(p, "twin.txt"),
                    (200, ORIGINAL.replace(b"o", b"0")), PLAIN_BR),
    "link-outside": (lambda site, p, home: link_over(p, home / "outside.txt"),
                     {"open": (200, b"outside the site, same length.."), "confined": NOT_FOUND}, PLAIN_BR),
    "made-directory": (lambda site, p, home: (p.unlink(), p.mkdir()), (301, b""), PLAIN_BR),
    "br-removed": (lambda site, p, home: p.with_name(p.name + ".br").unlink(), (200, ORIGINAL), (200, ORIGINAL)),
    "br-rewritten": (lambda site, p, home: write_same_size_same_time(p.with_name(p.name + ".br"),
                                                                     BR_BYTES.upper()),
                     (200, ORIGINAL), (200, BR_BYTES.upper())),
    "br-linked-outside": (lambda site, p, home: link_over(p.with_name(p.name + ".br"), home / "outside.txt"),
                          (200, ORIGINAL),
                          {"open": (200, b"outside the site, same length.."), "confined": (200, ORIGINAL)}),
}
IDENTITY, BR = (), ("Accept-Encoding: gzip, br",)


@pytest.fixture(scope="module")
def sites(tmp_path_factory):
    """A home with one site per mode, every file settled (changed long enough ago to be kept)."""
    home = new_home(tmp_path_factory.mktemp("home"))
    (home / "outside.txt").write_bytes(b"outside the site, same length..")
    for mode in ("open", "confined"):
        site = home / mode
        (site / "dir").mkdir(parents=True)
        (site / "dir/index.html").write_bytes(b"<html>index</html>")
        (site / "twin.txt").write_bytes(ORIGINAL.replace(b"o", b"0"))
        (site / "alpha.txt").write_bytes(bytes(range(97, 123)) * 4)
        (site / "app.js").write_bytes(b"console.log('plain');")
        (site / "app.js.br").write_bytes(BR_BYTES)
        (site / "noext").write_bytes(b"\x00\x01binary")
        for f in site.rglob("*"):
            if f.is_file():
                os.utime(f, (MTIME, MTIME))
        for name in CHANGES:
            (site / f"{name}.txt").write_bytes(ORIGINAL)
            (site / f"{name}.txt.br").write_bytes(BR_BYTES)
        # Dated a year ahead, as by a clock that ran fast; one for each adaptor of a pair.
        for name in ("ahead-cached", "ahead-plain"):
            (site / f"{name}.txt").write_bytes(ORIGINAL)
            os.utime(site / f"{name}.txt", (time.time(), time.time() + 365 * 86400))
    # The cache keeps only files whose last change is a few seconds old.
    newest = max(f.lstat().st_ctime for f in home.rglob("*"))
    time.sleep(max(0.0, int(newest) + 3 - time.time()))
    return home


@pytest.fixture(scope="module", params=["open", "confined"])
def pair(request, sites):
    """An adaptor with the default cache and one without, over the same site."""
    args = ["-standalone", "-root", str(sites / request.param)]
    if request.param == "confined":
        args.append("-confineroot")
    cached = Adaptor(args, home=sites, listen=free_port())
    plain = Adaptor(args + ["-cachesize", "0"], home=sites, listen=free_port())
    yield request.param, cached, plain
    cached.stop()
    plain.stop()


def same_from_both(pair, request_line, headers=()):
    _, cached, plain = pair
    got = raw_request(cached, request_line, headers)
    want = raw_request(plain, request_line, headers)
    assert got == want, request_line
    return got


def status_and_body(answer):
    head, body = answer
    return int(head[0].split()[1]), body


@pytest.mark.parametrize("change", list(CHANGES))
def test_change_on_disk_is_served_at_once(pair, sites, change):
    mode, cached, _ = pair
    site = sites / mode
    path = site / f"{change}.txt"
    request = f"GET /{change}.txt HTTP/1.1"
    # Both variants are read, and kept, before the change.
    assert status_and_body(raw_request(cached, request, IDENTITY)) == (200, ORIGINAL)
    assert status_and_body(raw_request(cached, request, BR)) == (200, BR_BYTES)
    mutate, *expected = CHANGES[change]
    mutate(site, path, sites)
    for accept, want in zip((IDENTITY, BR), expected):
        if isinstance(want, dict):
            want = want[mode]
        assert status_and_body(same_from_both(pair, request, accept)) == want, accept


LATER = "Wed, 05 Mar 2025 00:00:00 GMT"
EARLIER = "Mon, 03 Mar 2025 00:00:00 GMT"
# (request line, headers): each asked of both adaptors twice, the second time from memory.
REQUESTS = [
    ("GET /alpha.txt HTTP/1.1", ()),
    ("HEAD /alpha.txt HTTP/1.1", ()),
    ("GET /alpha.txt HTTP/1.0", ()),
    ("GET /alpha.txt HTTP/1.1", ("Range: bytes=2-5",)),
    ("GET /alpha.txt HTTP/1.1", ("Range: bytes=-3",)),
    ("GET /alpha.txt HTTP/1.1", ("Range: bytes=0-1,50-60,100-",)),
    ("HEAD /alpha.txt HTTP/1.1", ("Range: bytes=0-1,50-60",)),
    ("GET /alpha.txt HTTP/1.1", ("Range: bytes=0-20,5-103",)),
    ("GET /alpha.txt HTTP/1.1", ("Range: bytes=104-",)),
    ("GET /alpha.txt HTTP/1.1", ("Range: bytes=x-y",)),
    ("GET /alpha.txt HTTP/1.1", ("Range: items=0-5",)),
    ("GET /alpha.txt HTTP/1.1", ("Range: bytes=2-5", "If-Range: " + MTIME_TEXT)),
    ("GET /alpha.txt HTTP/1.1", ("Range: bytes=2-5", "If-Range: " + EARLIER)),
    ("GET /alpha.txt HTTP/1.1", ("If-Modified-Since: " + MTIME_TEXT,)),
    ("GET /alpha.txt HTTP/1.1", ("If-Modified-Since: " + EARLIER,)),
    ("HEAD /alpha.txt HTTP/1.1", ("If-Modified-Since: " + LATER,)),
    ("GET /alpha.txt HTTP/1.1", ("If-Unmodified-Since: " + EARLIER,)),
    ("GET /alpha.txt HTTP/1.1", ("If-Unmodified-Since: " + LATER, "Range: bytes=1-2")),
    ("GET /alpha.txt HTTP/1.1", ("If-None-Match: *",)),
    ("POST /alpha.txt HTTP/1.1", ("If-None-Match: *", "Content-Length: 0")),
    ("GET /alpha.txt HTTP/1.1", ("If-Match: \"x\"",)),
    ("GET /app.js HTTP/1.1", ("Accept-Encoding: gzip, deflate, br",)),
    ("GET /app.js HTTP/1.1", ("Accept-Encoding: br;q=1.0",)),
    ("HEAD /app.js HTTP/1.1", ("Accept-Encoding: br",)),
    ("GET /app.js HTTP/1.1", ("Accept-Encoding: br", "Range: bytes=3-")),
    ("GET /app.js HTTP/1.1", ("Accept-Encoding: br", "If-Modified-Since: " + MTIME_TEXT)),
    ("GET /app.js.br HTTP/1.1", ()),
    ("GET /dir/ HTTP/1.1", ("Accept-Encoding: br",)),
    ("GET /dir HTTP/1.1", ()),
    ("GET /dir/index.html?x=1 HTTP/1.1", ()),
    ("GET /noext HTTP/1.1", ()),
    ("GET /nothing-here HTTP/1.1", ("Accept-Encoding: br",)),
]


@pytest.mark.parametrize("request_line,headers", REQUESTS,
                         ids=[f"{r} {' '.join(h)}" for r, h in REQUESTS])
def test_same_answer_with_and_without_the_cache(pair, request_line, headers):
    first = same_from_both(pair, request_line, headers)
    assert same_from_both(pair, request_line, headers) == first


def last_modified(answer):
    head, _ = answer
    text = next(h.split(":", 1)[1].strip() for h in head if h.lower().startswith("last-modified:"))
    return email.utils.parsedate_to_datetime(text).timestamp(), text


def test_file_dated_ahead_is_dated_by_the_answer(pair, sites):
    """A file dated later than the answer gets the answer's time as Last-Modified, from the
    file and from memory; revalidating with it after the file changed gives the new bytes."""
    mode, cached, plain = pair
    for name, a in (("cached", cached), ("plain", plain)):
        path = sites / mode / f"ahead-{name}.txt"
        request = f"GET /ahead-{name}.txt HTTP/1.1"
        before = int(time.time())
        for _ in range(2):  # the second answer from memory, where the file is kept
            answer = raw_request(a, request)
            assert status_and_body(answer) == (200, ORIGINAL), name
            lm, lm_text = last_modified(answer)
            assert before <= lm <= time.time(), (name, lm_text)
            assert status_and_body(raw_request(a, request, ("If-Modified-Since: " + lm_text,)))[0] == 200, name
        # Changed after those answers, to a time later than their date but before the one
        # the file carried.
        path.write_bytes(ORIGINAL.upper())
        changed = int(time.time()) + 1
        os.utime(path, (changed, changed))
        assert status_and_body(raw_request(a, request, ("If-Modified-Since: " + lm_text,))) == \
            (200, ORIGINAL.upper()), name
