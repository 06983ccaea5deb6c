#!/usr/bin/python3
"""The soak's fake X11 proxy. Per connection from the adaptor: reads the X11 setup (its
authorization data names the session and its streams) and the client-address request,
answers a setup reply and a few X11 units, then sends Kelvo units of the session's
downstream stream at random moments while checking every upstream request, until the
browser side's FIN request (answered with a FIN unit holding both counts) or the end of
the connection. One JSON line per connection on standard output when it ends.

With --fault, a relay on a port of its own passes the bytes between the adaptor and the
proxy and loses or swaps one byte of one direction in every connection: a run through it
shows that the checks catch what they are meant to."""
import argparse
import asyncio
import json
import random
import socket
import struct
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import soakwire as w  # noqa: E402

IO_TIMEOUT = 60.0  # a setup or a FIN answer that takes longer is a fault of its own


def emit(**kw):
    sys.stdout.write(json.dumps(kw) + "\n")
    sys.stdout.flush()


def unit_size(rng):
    """Display updates: mostly small, some of many KiB, a few larger than the adaptor's 16 KiB buffer."""
    r = rng.random()
    if r < 0.70:
        return rng.randrange(0, 255)
    if r < 0.95:
        return rng.randrange(255, 16384)
    return rng.randrange(16384, 65536)


class Session:
    def __init__(self, reader, writer, interval):
        self.reader, self.writer, self.interval = reader, writer, interval
        self.sid = None
        self.out = 0  # downstream payload bytes written
        self.check = None
        self.fin = None  # the upstream count the FIN request announced
        self.err = None
        self.stop = asyncio.Event()

    async def send(self, data):
        self.writer.write(data)
        await asyncio.wait_for(self.writer.drain(), IO_TIMEOUT)

    async def read_setup(self):
        head = await asyncio.wait_for(self.reader.readexactly(12), IO_TIMEOUT)
        o = w.order_prefix(head[0])
        n, d = struct.unpack(o + "HH", head[6:10])
        block = head + await asyncio.wait_for(self.reader.readexactly((n + 3) // 4 * 4 + (d + 3) // 4 * 4),
                                              IO_TIMEOUT)
        params = w.parse_setup(block)
        if params is None:
            raise ValueError(f"not a soak setup: {block[:16].hex()}")
        req = await asyncio.wait_for(self.reader.readexactly(4), IO_TIMEOUT)
        words = max(2, struct.unpack(o + "H", req[2:4])[0])
        rest = await asyncio.wait_for(self.reader.readexactly(4 * words - 4), IO_TIMEOUT)
        alen = struct.unpack(o + "H", rest[0:2])[0]
        addr = rest[4:4 + alen]
        if req[:2] != b"\x80\xff" or addr != b"127.0.0.1" or any(rest[4 + alen:]):
            raise ValueError(f"client-address request {(req + rest).hex()}")
        return params

    async def downstream(self, o, shift, x11_units, rng):
        """X11 units, then Kelvo units at random moments, some written in two pieces, until stopped."""
        for i in range(x11_units):
            u = w.x11_unit(o, shift, self.out, i, rng.randrange(0, 9))
            self.out += w.x11_payload_len(u)
            await self.send(u)
        while not self.stop.is_set():
            try:
                await asyncio.wait_for(self.stop.wait(), rng.uniform(0, 2 * self.interval))
                return
            except asyncio.TimeoutError:
                pass
            n = unit_size(rng)
            unit = w.kelvo_head(w.KELVO_DATA, n) + w.pattern(shift, self.out, n)
            self.out += n
            if rng.random() < 0.1:
                # The rest of a unit comes later: the adaptor must wait for it, not send a piece.
                cut = rng.randrange(1, len(unit))
                await self.send(unit[:cut])
                await asyncio.sleep(rng.uniform(0, 0.02))
                unit = unit[cut:]
            await self.send(unit)

    async def upstream(self, sender):
        """Checks the requests until the end of the stream; answers the FIN request."""
        buf = bytearray()
        while True:
            data = await self.reader.read(65536)
            if not data:
                return len(buf)
            buf += data
            while len(buf) >= w.REQ_HEAD.size and not self.err:
                kind, zero, n = w.REQ_HEAD.unpack_from(buf)
                if len(buf) < w.REQ_HEAD.size + n:
                    break
                body = bytes(buf[w.REQ_HEAD.size:w.REQ_HEAD.size + n])
                del buf[:w.REQ_HEAD.size + n]
                if kind == w.REQ_DATA and zero == 0 and self.fin is None:
                    if not self.check.feed(body):
                        self.err = self.check.error
                elif kind == w.REQ_FIN and zero == 0 and n == 8 and self.fin is None:
                    self.fin = struct.unpack("<Q", body)[0]
                    self.stop.set()
                    await sender
                    bad = int(self.fin != self.check.offset)
                    await self.send(w.fin_unit(self.out, self.check.offset, bad))
                else:
                    self.err = f"unexpected request {kind} {zero} {n} after {self.check.offset} payload bytes"
            if self.err:
                # After a wrong byte the rest cannot be read: the connection ends, as an X server's would.
                return len(buf)

    async def run(self):
        end, tail, sender = "eof", 0, None
        try:
            o, self.sid, up, down, words, x11_units = await self.read_setup()
            self.check = w.PatternCheck(up)
            rng = random.Random(self.sid * 7919 + down)
            await self.send(w.setup_reply(o, down, words))
            self.out = 4 * words
            sender = asyncio.ensure_future(self.downstream(o, down, x11_units, rng))
            tail = await self.upstream(sender)
        except asyncio.IncompleteReadError:
            end = "eof in setup"
        except (ConnectionError, OSError) as e:
            end = type(e).__name__
        except (ValueError, asyncio.TimeoutError) as e:
            self.err = f"{type(e).__name__}: {e}"
        finally:
            self.stop.set()
            if sender is not None:
                sender.cancel()
                try:
                    await sender
                except (asyncio.CancelledError, ConnectionError, OSError, asyncio.TimeoutError):
                    pass
            self.writer.close()
        emit(ev="closed", sid=self.sid, end=end, err=self.err, fin=self.fin, tail=tail,
             **{"in": self.check.offset if self.check else 0, "out": self.out})


async def relay(fault, at, target_port, reader, writer):
    """Passes bytes between the adaptor and the proxy; loses or swaps the byte at offset
    `at` of one direction (a swap moves on to the first two bytes that differ)."""
    kind, direction = fault.split("-")
    try:
        preader, pwriter = await asyncio.open_connection("127.0.0.1", target_port)
    except OSError:
        writer.close()
        return

    async def pump(src, dst, faulty):
        seen, pending = 0, faulty
        try:
            while data := await src.read(65536):
                if pending and seen + len(data) > at:
                    i = max(0, at - seen)
                    if kind == "drop":
                        data, pending = data[:i] + data[i + 1:], False
                    else:
                        j = next((k for k in range(i, len(data) - 1) if data[k] != data[k + 1]), None)
                        if j is not None:
                            data, pending = data[:j] + data[j + 1:j + 2] + data[j:j + 1] + data[j + 2:], False
                seen += len(data)
                dst.write(data)
                await dst.drain()
        except (ConnectionError, OSError):
            pass

    # Either side's end ends the connection on both sides, as if the two were connected directly.
    pumps = [asyncio.ensure_future(pump(reader, pwriter, direction == "up")),
             asyncio.ensure_future(pump(preader, writer, direction == "down"))]
    await asyncio.wait(pumps, return_when=asyncio.FIRST_COMPLETED)
    for p in pumps:
        p.cancel()
    writer.close()
    pwriter.close()


async def main_async(args):
    async def accepted(reader, writer):
        emit(ev="open")
        await Session(reader, writer, args.interval).run()

    # The adaptor reaches the proxy as localhost:<port>, which may be either loopback address.
    server = await asyncio.start_server(accepted, "127.0.0.1", 0, backlog=4096)
    port = server.sockets[0].getsockname()[1]
    servers = [server]
    try:
        servers.append(await asyncio.start_server(accepted, "::1", port, backlog=4096, family=socket.AF_INET6))
    except OSError:
        pass  # no IPv6 loopback: IPv4 alone will do
    ready = {"ev": "listening", "port": port}
    if args.fault:
        r = await asyncio.start_server(lambda rd, wr: relay(args.fault, args.fault_at, port, rd, wr),
                                       "127.0.0.1", 0, backlog=4096)
        servers.append(r)
        ready["relay"] = r.sockets[0].getsockname()[1]
    emit(**ready)
    await asyncio.Event().wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--interval", type=float, default=1.0, help="mean seconds between units of a session")
    ap.add_argument("--fault", choices=["drop-up", "swap-up", "drop-down", "swap-down"])
    ap.add_argument("--fault-at", type=int, default=300, help="byte offset of the fault in its direction")
    args = ap.parse_args()
    try:
        asyncio.run(main_async(args))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
