"""One session, one story in the log: the id line after the upgrade and the ended line with
the session's close code, who ended it, why, how long it lasted and the bytes it carried each
way. Stand-alone adaptors bridging to the stand-in X11 proxy."""
import asyncio
import re

import pytest
import websockets

from adaptor_run import async_test
from session_run import Browser, cookie_block, set_up, start_bridge
from x11_proxy import X11Proxy, setup_reply, x11_error

ENDED = re.compile(r"session ended: id=(?P<id>\S+) client=(?P<client>\S+) code=(?P<code>\d+) by=(?P<by>\w+) "
                   r"reason=(?P<reason>.*) seconds=(?P<seconds>\d+\.\d{3}) to_proxy=(?P<to_proxy>\d+) "
                   r"to_browser=(?P<to_browser>\d+)$")


async def session(a, proxy, up, down):
    """A session whose proxy got `up` behind the setup block and whose browser got the setup
    reply and `down`: the browser, the proxy's end, the bytes each way as the adaptor counts them."""
    b = await Browser(a).connect()
    conn = await proxy.accept()
    await set_up(b.ws, conn, cookie_block(), up[:7])
    await b.ws.send(up[7:])
    assert await conn.read_exact(len(up)) == up
    b.client = "127.0.0.1:%d" % b.ws.local_address[1]
    reply = setup_reply(2)
    await conn.send(reply + down)
    assert await b.recv() == reply
    if down:
        assert await b.recv() == down
    return b, conn, len(up), len(reply + down)


async def ended_line(a, b):
    """The fields of the ended line of b's session."""
    m = await a.wait_line(rf"^\S+ \S+ {re.escape(b.tag)} session ended: .*$")
    fields = ENDED.search(m.group(0))
    assert fields, m.group(0)
    return fields.groupdict()


@async_test
async def test_each_session_ends_with_one_line_that_tells_its_story(tmp_path):
    async with X11Proxy() as proxy:
        a = start_bridge(tmp_path / "a", proxy.port)
        other = start_bridge(tmp_path / "b", proxy.port)
        try:
            # A browser's close, after known bytes each way and a known wait.
            b1, conn, up, down = await session(a, proxy, b"u" * 300, x11_error() * 3)
            await asyncio.sleep(0.3)
            await b1.ws.close(code=1000, reason="done here")
            await conn.read_eof()
            e1 = await ended_line(a, b1)
            assert {k: e1[k] for k in ("code", "by", "reason", "to_proxy", "to_browser")} == \
                {"code": "1000", "by": "browser", "reason": "done here", "to_proxy": str(up), "to_browser": str(down)}
            assert 0.3 <= float(e1["seconds"]) < 10

            # The browser's TCP connection cut, no close frame.
            b2, conn, up, down = await session(a, proxy, b"c" * 50, b"")
            b2.ws.transport.abort()
            await conn.read_eof()
            e2 = await ended_line(a, b2)
            assert {k: e2[k] for k in ("code", "by", "reason", "to_proxy", "to_browser")} == \
                {"code": "1006", "by": "cut", "reason": "connection cut", "to_proxy": str(up), "to_browser": str(down)}

            # The proxy goes away: the session ends at the browser's next message, whose
            # bytes reach no one.
            b3, conn, up, down = await session(a, proxy, b"p" * 20, x11_error())
            await conn.close()
            await b3.line("W", "End of file")
            await b3.ws.send(b"late")
            assert (await b3.closed())[0] == 1000
            e3 = await ended_line(a, b3)
            assert {k: e3[k] for k in ("code", "by", "reason", "to_proxy", "to_browser")} == \
                {"code": "1000", "by": "proxy", "reason": "end of stream", "to_proxy": str(up), "to_browser": str(down)}

            for b, e in ((b1, e1), (b2, e2), (b3, e3)):
                assert 0 <= float(e["seconds"]) < 10
                # The id: the process's 12 hex digits, then the session's number.
                assert re.fullmatch(r"[0-9a-f]{12}-" + b.tag.strip("[]"), e["id"]), e["id"]
                assert e["client"] == b.client
                # Grepping the log for the id finds the session's two lines, nothing else.
                lines = [line for line in a.log().splitlines() if e["id"] in line]
                assert len(lines) == 2, lines
                assert re.fullmatch(rf"\S+ \S+ {re.escape(b.tag)} session id={re.escape(e['id'])} "
                                    rf"client={re.escape(e['client'])}", lines[0]), lines[0]
                assert ENDED.search(lines[1]) and lines[1].split(" ", 3)[2] == b.tag
            assert len({e1["id"], e2["id"], e3["id"]}) == 3
            assert len({e["id"].split("-")[0] for e in (e1, e2, e3)}) == 1

            # Another process: another prefix, though its session has the same number.
            b4, conn, _, _ = await session(other, proxy, b"o" * 10, b"")
            await b4.ws.close()
            e4 = await ended_line(other, b4)
            assert b4.tag == b1.tag
            assert e4["id"].split("-")[0] != e1["id"].split("-")[0]
            assert e4["by"] == "browser" and e4["code"] == "1000"
        finally:
            a.stop()
            other.stop()


@async_test
async def test_a_failed_setup_ends_by_the_adaptor_with_its_reason(tmp_path):
    async with X11Proxy() as proxy:
        a = start_bridge(tmp_path, proxy.port)
        try:
            b = await Browser(a).connect()
            await proxy.accept()
            await b.shake()
            await b.ws.send(b"X" + bytes(11))  # no byte order an X11 client uses
            with pytest.raises(websockets.ConnectionClosed):
                await b.recv()
            e = await ended_line(a, b)
            assert {k: e[k] for k in ("code", "by", "reason", "to_proxy", "to_browser")} == \
                {"code": "1014", "by": "adaptor", "reason": "error parsing X11 connection", "to_proxy": "0",
                 "to_browser": "0"}
        finally:
            a.stop()
