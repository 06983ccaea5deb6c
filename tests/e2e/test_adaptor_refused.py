"""Frames the WebSocket library refuses, read by the library itself rather than by the
bridge's own reader: the session ends all the same, and every wait it leaves is bounded."""
import asyncio
import struct
import time

import pytest

from adaptor_run import async_test
from test_adaptor_bridge import Browser, start_bridge
from test_adaptor_bridge_frames import CLOSE_WAIT, REFUSED, frame, holds_connection
from x11_proxy import X11Proxy, kelvo, setup_block, setup_reply


@pytest.mark.parametrize("kind", ["close code 1005", "unmasked", "2^40-byte length"])
@async_test
async def test_refused_frame_with_the_setup_from_a_silent_browser(tmp_path, kind):
    """Sent in the same write as the setup, the frame is in the library's buffer when the
    bridge starts. The browser then neither reads nor closes: the proxy connection closes at
    once, the browser's within the close wait, and a SIGTERM then finds nothing to wait for."""
    async with X11Proxy() as proxy:
        a = start_bridge(tmp_path, proxy.port)
        try:
            b = await Browser(a).connect()
            conn = await proxy.accept()
            await b.shake()
            port = b.ws.transport.get_extra_info("sockname")[1]
            b.ws.transport.pause_reading()
            b.ws.transport.write(frame(0x82, setup_block(b"l")) + REFUSED[kind])
            sent = time.monotonic()
            await conn.read_setup()
            assert await conn.read_eof(timeout=2) == b""
            while holds_connection(a, port):
                assert time.monotonic() - sent < CLOSE_WAIT + 3, "the browser's connection is still held"
                await asyncio.sleep(0.05)
            await b.line("R", "timed out waiting for the browser")
            a.signal()
            assert await asyncio.to_thread(a.wait, 10) == 0
            b.ws.transport.abort()
        finally:
            a.stop()


async def stream_at_full_speed(conn):
    """Kelvo units to the adaptor as fast as it takes them, until it closes the connection."""
    chunk = kelvo(7, bytes(3000)) * 20
    try:
        while True:
            await conn.send(chunk)
    except (ConnectionError, OSError):
        pass


ROUNDS = 150


def test_bad_close_code_while_the_proxy_streams(tmp_path):
    asyncio.run(asyncio.wait_for(bad_close_codes_while_streaming(tmp_path), 240))


async def bad_close_codes_while_streaming(tmp_path):
    """The browser's close frame with a code not allowed on the wire (refused by the library)
    or one no endpoint may send (refused by the session) arrives while a message to the
    browser is being written: the close waits for that write, and the session ends with 1002
    each time, with nothing left open."""
    async with X11Proxy() as proxy:
        a = start_bridge(tmp_path, proxy.port, loglevel=2)
        try:
            for i in range(ROUNDS):
                code = (1005, 999, 5000)[i % 3]
                b = await Browser(a).connect()
                conn = await proxy.accept()
                await b.shake()
                await b.ws.send(setup_block(b"l"))
                await conn.read_setup()
                await conn.send(setup_reply(1))
                streamer = asyncio.create_task(stream_at_full_speed(conn))
                assert await b.recv() == setup_reply(1)
                await b.recv()
                b.ws.transport.write(frame(0x88, struct.pack(">H", code)))
                assert (await b.closed())[0] == 1002, (i, code)
                try:
                    assert await conn.read_eof() == b""
                except ConnectionResetError:
                    pass  # closed with the stream's bytes unread: a reset rather than an end
                await asyncio.wait_for(streamer, 10)
                await b.line("R", "The WebSocket close frame reason code was invalid")
                await conn.close()
            a.signal()
            assert await asyncio.to_thread(a.wait, 20) == 0
            assert "Sanitizer" not in a.log() and "runtime error" not in a.log()
        finally:
            a.stop()
