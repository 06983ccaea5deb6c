"""A stand-in X11 proxy for the web adaptor's bridge: a TCP server on loopback that
records what the adaptor sends (the X11 setup block, the client-address request and
everything after) and sends scripted bytes back, one chunk per call, so that the test
decides what arrives together.

Run as a program it serves a small demo stream for a manual session: the setup reply,
a few X11 units, then one Kelvo unit a second until the connection closes."""
import argparse
import asyncio
import struct


def order_prefix(byte_order):
    """struct prefix for an X11 byte-order byte."""
    return ">" if byte_order in (b"B", b"R", ord("B"), ord("R")) else "<"


def setup_block(byte_order=b"l", major=11, name=b"", data=b""):
    """An X11 connection setup as a client sends it."""
    o = order_prefix(byte_order)
    pad = lambda b: b + b"\0" * (-len(b) % 4)
    return (byte_order + b"\0" + struct.pack(o + "HHHH", major, 0, len(name), len(data)) + b"\0\0"
            + pad(name) + pad(data))


def setup_reply(a, byte_order=b"l", fill=b"\x5a"):
    """A connection setup reply of 8 + 4a bytes."""
    o = order_prefix(byte_order)
    return b"\x01\0" + struct.pack(o + "HHH", 11, 0, a) + fill * (4 * a)


def x11_error(code=3, byte_order=b"l"):
    return b"\0" + bytes([code]) + struct.pack(order_prefix(byte_order) + "H", 1) + b"\xee" * 28


def x11_reply(extra_words, byte_order=b"l", fill=b"\xab", seq=1):
    o = order_prefix(byte_order)
    return b"\x01\0" + struct.pack(o + "HI", seq, extra_words) + fill * (24 + 4 * extra_words)


def kelvo(kind, body):
    """A Kelvo unit; bodies of 255 bytes or more take the escaped (little-endian) length."""
    if len(body) < 255:
        return bytes([kind, len(body)]) + body
    return bytes([kind, 255]) + struct.pack("<I", len(body)) + body


class ProxyConn:
    """One connection from the adaptor."""

    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer
        self.received = bytearray()

    async def read_exact(self, n, timeout=10):
        data = await asyncio.wait_for(self.reader.readexactly(n), timeout)
        self.received += data
        return data

    async def read_setup(self, timeout=10):
        """The setup block and the client-address request, as separate byte strings."""
        head = await self.read_exact(12, timeout)
        o = order_prefix(head[0:1])
        n, d = struct.unpack(o + "HH", head[6:10])
        block = head + await self.read_exact((n + 3) // 4 * 4 + (d + 3) // 4 * 4, timeout)
        req = await self.read_exact(4, timeout)
        (words,) = struct.unpack(o + "H", req[2:4])
        req += await self.read_exact(4 * words - 4, timeout)
        return block, req

    async def read_eof(self, timeout=10):
        """Waits until the adaptor closes its end; returns what came before."""
        rest = await asyncio.wait_for(self.reader.read(), timeout)
        self.received += rest
        return rest

    async def send(self, data):
        """One chunk, flushed."""
        self.writer.write(data)
        await self.writer.drain()

    async def close(self):
        self.writer.close()
        try:
            await self.writer.wait_closed()
        except (ConnectionError, OSError):
            pass


class X11Proxy:
    """Listens on 127.0.0.1; each accepted connection is handed out by accept()."""

    def __init__(self, port=0):
        self._server = None
        self._conns = asyncio.Queue()
        self._open = []
        self.port = port

    async def start(self):
        self._server = await asyncio.start_server(self._accepted, "127.0.0.1", self.port)
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def _accepted(self, reader, writer):
        conn = ProxyConn(reader, writer)
        self._open.append(conn)
        await self._conns.put(conn)

    async def accept(self, timeout=10):
        return await asyncio.wait_for(self._conns.get(), timeout)

    async def stop(self):
        self._server.close()
        await self._server.wait_closed()
        for c in self._open:
            await c.close()

    async def __aenter__(self):
        return await self.start()

    async def __aexit__(self, *exc):
        await self.stop()


async def _demo(conn, interval):
    try:
        block, req = await conn.read_setup(timeout=None)
        bo = block[0:1]
        await conn.send(setup_reply(8, bo))
        await conn.send(x11_error(byte_order=bo) + x11_reply(2, byte_order=bo))
        n = 0
        while True:
            n += 1
            await conn.send(kelvo(5, b"tick %d" % n))
            try:
                # Whatever the browser sends is recorded; an end of stream ends the demo.
                more = await asyncio.wait_for(conn.reader.read(65536), interval)
                if not more:
                    break
            except asyncio.TimeoutError:
                pass
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        await conn.close()


async def _serve(port, interval):
    server = await asyncio.start_server(lambda r, w: _demo(ProxyConn(r, w), interval), "127.0.0.1", port)
    print(f"x11_proxy: demo stream on 127.0.0.1:{server.sockets[0].getsockname()[1]}", flush=True)
    async with server:
        await server.serve_forever()


def main():
    ap = argparse.ArgumentParser(description="Sample X11 proxy serving a demo stream on loopback")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--interval", type=float, default=1.0, help="seconds between Kelvo units")
    args = ap.parse_args()
    try:
        asyncio.run(_serve(args.port, args.interval))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
