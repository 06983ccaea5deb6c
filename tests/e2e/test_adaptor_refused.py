"""Frames the WebSocket library refuses, read by the library itself rather than by the
bridge's own reader: the session ends all the same, and every wait it leaves is bounded."""
import asyncio
import time

import pytest

from adaptor_run import async_test
from test_adaptor_bridge import Browser, start_bridge
from test_adaptor_bridge_frames import CLOSE_WAIT, REFUSED, frame, holds_connection
from x11_proxy import X11Proxy, setup_block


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
