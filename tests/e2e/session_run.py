"""The browser's side of a /qvo12 session in the process tests: a stand-alone adaptor that
bridges to a stand-in X11 proxy (peers/x11_proxy.py), the WebSocket over TLS, and a session
taken through the proxy-socket handshake and the X11 setup."""
import asyncio
import os
import re
import ssl
import struct

import pytest
import websockets

from adaptor_run import Adaptor, free_port, new_home
from x11_proxy import setup_block, setup_reply

PROXY_SOCKET_REQUEST = b"TQ\x12\x07\x01\x02\x03\x04" + struct.pack(">I", 12)
STANDALONE_REPLY = b"TP\0\0\x01\x02\x03\x04\0\0\0\x0d\0"

CLIENT_TLS = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
CLIENT_TLS.check_hostname = False
CLIENT_TLS.verify_mode = ssl.CERT_NONE


def start_bridge(tmp, connect_port, *options, loglevel=3, nofile=None):
    """qvoadaptor in stand-alone mode with a home of its own under tmp, bridging to connect_port."""
    home = new_home(tmp / "home", "packages")
    return Adaptor(["-standalone", "-connect", connect_port, "-loglevel", loglevel, *options],
                   home=home, listen=free_port(), nofile=nofile)


def qvo12_url(adaptor):
    return f"wss://127.0.0.1:{adaptor.port}/qvo12"


async def open_websocket(adaptor, **kw):
    """The browser's WebSocket to the adaptor, uncompressed, without pings of its own."""
    return await websockets.connect(qvo12_url(adaptor), ssl=CLIENT_TLS, compression=None, ping_interval=None,
                                    **kw)


async def websocket_over(sock, url, **kw):
    """The browser's WebSocket over a connected socket (a balancer's header may precede it)."""
    sock.setblocking(False)
    return await websockets.connect(url, sock=sock, ssl=CLIENT_TLS, server_hostname="localhost",
                                    compression=None, ping_interval=None, **kw)


def cookie_block(order=b"l"):
    """The setup block a browser sends: an X11 authorisation cookie of 16 bytes."""
    return setup_block(order, name=b"MIT-MAGIC-COOKIE-1", data=bytes(16))


def addr_request(addr, order=b"l"):
    """The client-address request the proxy gets behind a setup block in that byte order."""
    padded = addr + b"\0" * (-len(addr) % 4)
    o = ">" if order in b"BR" else "<"
    return b"\x80\xff" + struct.pack(o + "HH", 2 + len(padded) // 4, len(addr)) + b"\0\0" + padded


async def handshake(ws):
    """The proxy-socket request, and the stand-alone adaptor's reply to it."""
    await ws.send(PROXY_SOCKET_REQUEST)
    assert await asyncio.wait_for(ws.recv(), 10) == STANDALONE_REPLY


async def set_up(ws, conn, block=None, then=b""):
    """A fresh session through the handshake and the setup block (cookie_block() unless given,
    with then behind it in the same message); the client-address request that the proxy's
    connection conn got after the block."""
    await handshake(ws)
    await ws.send((cookie_block() if block is None else block) + then)
    _, req = await conn.read_setup()
    return req


_ua_count = 0


class Browser:
    """One WebSocket session; tag is the adaptor's "[N]" for it."""

    def __init__(self, adaptor):
        self.adaptor = adaptor
        self.ws = None
        self.tag = None

    async def connect(self, headers=None, **kw):
        global _ua_count
        _ua_count += 1
        ua = f"bridge-test-{os.getpid()}-{_ua_count}"
        kw.setdefault("compression", None)
        self.ws = await websockets.connect(qvo12_url(self.adaptor), ssl=CLIENT_TLS, user_agent_header=ua,
                                           extra_headers=headers or {}, max_size=None,
                                           ping_interval=None, **kw)
        m = await self.adaptor.wait_line(rf"^\S+ \S+ (\[\d+\]) Connection accepted from {ua} on 127\.0\.0\.1:\d+$")
        self.tag = m.group(1)
        return self

    async def shake(self):
        await handshake(self.ws)

    async def recv(self, timeout=10):
        return await asyncio.wait_for(self.ws.recv(), timeout)

    async def closed(self, timeout=10):
        """(code, reason) once the adaptor has closed the WebSocket."""
        with pytest.raises(websockets.ConnectionClosed):
            while True:
                await asyncio.wait_for(self.ws.recv(), timeout)
        return self.ws.close_code, self.ws.close_reason

    async def line(self, suffix, text):
        """The log line of this session's tag + suffix with text."""
        return await self.adaptor.wait_line(rf"^\S+ \S+ {re.escape(self.tag + suffix)} {re.escape(text)}$")


async def shaken_session(adaptor, proxy, headers=None):
    """A session through the handshake, and the proxy's end of it."""
    b = await Browser(adaptor).connect(headers)
    conn = await proxy.accept()
    await b.shake()
    return b, conn


async def open_session(adaptor, proxy, order=b"l", a=2, headers=None):
    """A session through the handshake and the setup exchange (a setup reply of 8 + 4a bytes):
    the browser, the proxy's end, the client-address request the proxy got."""
    b = await Browser(adaptor).connect(headers)
    conn = await proxy.accept()
    req = await set_up(b.ws, conn, cookie_block(order))
    reply = setup_reply(a, order)
    await conn.send(reply)
    assert await b.recv() == reply
    return b, conn, req
