"""The browser's frames on the way to the proxy, as a browser may cut and mix them: split
across TLS records, fragmented with control frames between, sent together with the setup,
and the faults a browser must not commit in the middle of a fragmented message."""
import asyncio
import os
import re
import struct
import subprocess
import time

import pytest

from adaptor_run import async_test
from session_run import open_session, shaken_session
from x11_proxy import X11Proxy, setup_block, setup_reply

KEY = b"\x5c\x13\xa7\xe1"


def frame(first, payload, masked=True):
    n = len(payload)
    if n < 126:
        head = bytes([first, n])
    elif n < 65536:
        head = bytes([first, 126]) + struct.pack(">H", n)
    else:
        head = bytes([first, 127]) + struct.pack(">Q", n)
    if not masked:
        return head + payload
    head = head[:1] + bytes([head[1] | 0x80]) + head[2:]
    return head + KEY + bytes(b ^ KEY[i % 4] for i, b in enumerate(payload))


def write_in_pieces(ws, data, sizes):
    """data written raw in pieces of the sizes given (cycled), each its own TLS record."""
    i = k = 0
    while i < len(data):
        n = sizes[k % len(sizes)]
        ws.transport.write(data[i:i + n])
        i += n
        k += 1


def mixed_stream():
    """(wire bytes, what the proxy must get): messages of many sizes, fragments with a ping
    and a pong between, empty frames."""
    parts = [os.urandom(n) for n in (1, 125, 126, 4000, 32768, 300, 70, 9)]
    wire = (frame(0x82, parts[0]) + frame(0x82, parts[1]) + frame(0x82, parts[2]) + frame(0x82, parts[3])
            + frame(0x82, parts[4]) + frame(0x02, parts[5]) + frame(0x89, b"pi") + frame(0x00, b"")
            + frame(0x8A, b"po") + frame(0x80, parts[6]) + frame(0x82, b"") + frame(0x82, parts[7]))
    return wire, b"".join(parts)


@pytest.mark.parametrize("sizes", [[1 << 20], [1, 2, 3, 5, 8, 13], [7, 4096, 16385, 3]])
@async_test
async def test_mixed_frames_reach_the_proxy_whole(adaptor, proxy_port, sizes):
    async with X11Proxy(proxy_port) as proxy:
        b, conn, _ = await open_session(adaptor, proxy)
        wire, want = mixed_stream()
        for _ in range(3):
            write_in_pieces(b.ws, wire, sizes)
            assert await conn.read_exact(len(want)) == want
            pong = await b.ws.ping(b"are you there")
            await asyncio.wait_for(pong, 10)
        await b.ws.close()
        await b.line("R", "The WebSocket stream was gracefully closed at both endpoints")
        await conn.read_eof()


@async_test
async def test_frames_sent_with_the_setup(adaptor, proxy_port):
    """The browser does not wait for the setup reply: the messages after the setup block
    arrive with it, in the same TLS records."""
    async with X11Proxy(proxy_port) as proxy:
        b, conn = await shaken_session(adaptor, proxy)
        wire, want = mixed_stream()
        b.ws.transport.write(frame(0x82, setup_block(b"l")) + wire + wire)
        await conn.read_setup()
        assert await conn.read_exact(2 * len(want)) == 2 * want
        await conn.send(setup_reply(2))
        assert await b.recv() == setup_reply(2)
        write_in_pieces(b.ws, wire, [5, 1000])
        assert await conn.read_exact(len(want)) == want
        await b.ws.close()
        await conn.read_eof()


FRAGMENT = frame(0x02, bytes(range(200)))

FAULTS = {
    "binary frame inside a message": (frame(0x82, b"x"), 1002, "The WebSocket data frame was unexpected"),
    "text frame inside a message": (frame(0x81, b"x"), 1002, "The WebSocket data frame was unexpected"),
    "unmasked continuation": (frame(0x80, b"x", masked=False), 1002, "The WebSocket frame was unmasked"),
    "reserved bit": (frame(0xC0, b"x"), 1002, "The WebSocket frame contained illegal reserved bits"),
    "message past the limit": (frame(0x80, bytes(32768 - 199)), 1009,
                               "The WebSocket message exceeded the locally configured limit"),
    "fragmented ping": (frame(0x09, b"x"), 1002, "The WebSocket control frame was fragmented"),
    "close": (frame(0x88, struct.pack(">H", 1000)), 1000,
              "The WebSocket stream was gracefully closed at both endpoints"),
    "close code no endpoint may send": (frame(0x88, struct.pack(">H", 5000)), 1002,
                                        "The WebSocket close frame reason code was invalid"),
}


@pytest.mark.parametrize("fault", FAULTS)
@pytest.mark.parametrize("together", [True, False])
@async_test
async def test_faults_inside_a_fragmented_message(adaptor, proxy_port, fault, together):
    bad, code, text = FAULTS[fault]
    async with X11Proxy(proxy_port) as proxy:
        b, conn, _ = await open_session(adaptor, proxy)
        if together:
            b.ws.transport.write(FRAGMENT + bad)
        else:
            b.ws.transport.write(FRAGMENT)
            assert await conn.read_exact(200) == bytes(range(200))
            b.ws.transport.write(bad)
        assert (await b.closed())[0] == code
        await b.line("R", text)
        if together:
            assert await conn.read_exact(200) == bytes(range(200))
        await conn.read_eof()


@pytest.mark.parametrize("then", ["rest of the frame", "close_notify", "connection cut"])
@async_test
async def test_frame_trickling_in(adaptor, proxy_port, then):
    """The part of a frame that has come reaches the proxy without waiting for the frame's
    end, and the rest follows as it comes. A close_notify or a cut in the middle of a frame
    ends the session at once, after the bytes that came."""
    async with X11Proxy(proxy_port) as proxy:
        b, conn, _ = await open_session(adaptor, proxy)
        payload = os.urandom(20000)
        wire = frame(0x82, payload)
        head = len(wire) - len(payload)
        if then == "rest of the frame":
            b.ws.transport.write(wire[:head + 10000])
            assert await conn.read_exact(10000, timeout=3) == payload[:10000]
            b.ws.transport.write(wire[head + 10000:])
            assert await conn.read_exact(10000) == payload[10000:]
            await b.ws.send(b"x")
            assert await conn.read_exact(1) == b"x"
            await b.ws.close()
            assert await conn.read_eof() == b""
            return
        b.ws.transport.write(wire[:head + 10])
        if then == "close_notify":
            b.ws.transport.close()
        else:
            b.ws.transport.abort()
        assert await conn.read_eof(timeout=3) == payload[:10]
        await adaptor.wait_line(rf"^\S+ \S+ {re.escape(b.tag)}R ")
        b.ws.transport.abort()


# How long the adaptor gives a browser to close its side once the session ends.
CLOSE_WAIT = 5

REFUSED = {
    "close": frame(0x88, struct.pack(">H", 1000)),
    "close code 1005": frame(0x88, struct.pack(">H", 1005)),
    "continuation with no start": frame(0x80, b"x"),
    "unmasked": frame(0x82, b"x", masked=False),
    "message over the limit": frame(0x82, bytes(32769)),
    "2^40-byte length": bytes([0x82, 0xFF]) + struct.pack(">Q", 1 << 40) + KEY,
}


def holds_connection(adaptor, port):
    """Whether the adaptor has a descriptor for the browser's connection from port."""
    out = subprocess.run(["ss", "-tnpH", "state", "all", f"( sport = :{adaptor.port} and dport = :{port} )"],
                         capture_output=True, text=True, check=True).stdout
    return f"pid={adaptor.proc.pid}," in out


@pytest.mark.parametrize("kind", REFUSED)
@async_test
async def test_browser_keeping_its_socket_open_after_the_close(adaptor, proxy_port, kind):
    """A close frame, or a frame the library refuses, from a browser that then neither answers
    nor closes its socket: the proxy connection is closed at once, the browser's connection
    within the close wait, and the session ends."""
    async with X11Proxy(proxy_port) as proxy:
        b, conn, _ = await open_session(adaptor, proxy)
        port = b.ws.transport.get_extra_info("sockname")[1]
        assert holds_connection(adaptor, port)
        b.ws.transport.pause_reading()
        sent = time.monotonic()
        b.ws.transport.write(REFUSED[kind])
        assert await conn.read_eof(timeout=2) == b""
        while holds_connection(adaptor, port):
            assert time.monotonic() - sent < CLOSE_WAIT + 3, "the browser's connection is still held"
            await asyncio.sleep(0.05)
        await b.line("R", "timed out waiting for the browser")
        b.ws.transport.abort()
