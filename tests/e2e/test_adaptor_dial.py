"""The session's dial of the proxy is bounded: against a port whose listen backlog is full,
where the kernel would retry the connect for minutes, the browser hears of it within
-conntimeout (or the fixed 10 seconds where that is 0), and a SIGTERM meanwhile is not held."""
import asyncio
import socket
import time

import pytest

from adaptor_run import async_test
from test_adaptor_bridge import Browser, start_bridge


class FullBacklog:
    """A listening socket that never accepts, its backlog filled: further connects hang."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(0)
        self.port = self.listener.getsockname()[1]
        self.held = []
        for _ in range(16):
            c = socket.socket()
            c.settimeout(0.3)
            try:
                c.connect(("127.0.0.1", self.port))
            except socket.timeout:
                c.close()
                return
            self.held.append(c)
        raise AssertionError("the backlog never filled")

    def close(self):
        for c in self.held:
            c.close()
        self.listener.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


@pytest.mark.parametrize("option,bound", [("2s", 2), ("0", 10)])
@async_test
async def test_dial_that_hangs_ends_within_the_bound(tmp_path, option, bound):
    with FullBacklog() as proxy:
        a = start_bridge(tmp_path, proxy.port, "-conntimeout", option)
        try:
            b = await Browser(a).connect()
            start = time.monotonic()
            assert await b.recv(bound + 5) == "Unable to connect to proxy"
            took = time.monotonic() - start
            assert await b.closed() == (1014, "Unable to connect to proxy")
            assert bound - 0.5 < took < bound + 3, took
            await b.line("", f"Unable to connect to proxy on localhost:{proxy.port}")
        finally:
            a.stop()


@async_test
async def test_sigterm_during_a_hanging_dial(tmp_path):
    with FullBacklog() as proxy:
        a = start_bridge(tmp_path, proxy.port, "-conntimeout", "2s")
        try:
            b = await Browser(a).connect()
            await asyncio.sleep(0.3)
            sent = time.monotonic()
            a.signal()
            assert await asyncio.to_thread(a.wait, 10) == 0
            assert time.monotonic() - sent < 2 + 3
            assert await b.recv() == "Unable to connect to proxy"
        finally:
            a.stop()
