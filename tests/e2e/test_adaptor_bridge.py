"""The /qvo12 bridge through the real adaptor in stand-alone mode: a WebSocket client
over TLS on the browser's side, the sample X11 proxy on the other."""
import asyncio
import http.client
import os
import re
import signal
import socket
import struct
import subprocess
import time
from pathlib import Path

import pytest
import websockets

import nodetest
from adaptor_run import async_test, new_home
from pm_adaptor import AdaptorPM, ConnectScript, proxy_request, success_reply
from session_run import (CLIENT_TLS, Browser, addr_request, handshake, open_session, open_websocket, shaken_session,
                         start_bridge)
from x11_proxy import X11Proxy, kelvo, setup_block, setup_reply, x11_error, x11_reply

@pytest.mark.parametrize("order", [b"B", b"l", b"R", b"r"])
@async_test
async def test_setup_gathered_from_several_messages(adaptor, proxy_port, order):
    async with X11Proxy(proxy_port) as proxy:
        b, conn = await shaken_session(adaptor, proxy)
        block = setup_block(order, name=b"MIT-", data=bytes(range(16)))
        assert len(block) == 32
        stream = block + b"0123456789"
        for part in (stream[:5], stream[5:12], stream[12:]):
            await b.ws.send(part)
        got_block, req = await conn.read_setup()
        assert got_block == block
        o = ">" if order in b"BR" else "<"
        assert req == b"\x80\xff" + struct.pack(o + "HH", 5, 9) + b"\0\0" + b"127.0.0.1\0\0\0"
        assert await conn.read_exact(10) == b"0123456789"
        # From here the browser's messages are a plain byte stream to the proxy.
        await b.ws.send(b"abc")
        await b.ws.send(b"defg")
        assert await conn.read_exact(7) == b"abcdefg"
        reply = setup_reply(3, order)
        await conn.send(reply)
        assert await b.recv() == reply
        await b.ws.close()
        await conn.read_eof()


@pytest.mark.parametrize("block", [
    b"X" + setup_block(b"l")[1:],
    setup_block(b"l", major=10),
    setup_block(b"B", major=10),
], ids=["order-X", "major-10-little", "major-10-big"])
@async_test
async def test_bad_setup_closes_with_bad_gateway(adaptor, proxy_port, block):
    async with X11Proxy(proxy_port) as proxy:
        b, conn = await shaken_session(adaptor, proxy)
        await b.ws.send(block)
        assert await b.closed() == (1014, "error parsing X11 connection")
        await b.line("", "error parsing X11 connection")
        assert await conn.read_eof() == b""


@async_test
async def test_client_address_from_a_trusted_forwarder(adaptor, proxy_port):
    cases = [
        ({"X-Real-IP": "10.1.2.3"}, b"10.1.2.3"),
        ({"X-Real-IP": "9" * 1024, "X-Forwarded-For": "1.1.1.1, 2.2.2.2"}, b"1.1.1.1, 2.2.2.2"),
        ({"X-Forwarded-For": "8" * 1024}, b"127.0.0.1"),
    ]
    async with X11Proxy(proxy_port) as proxy:
        for headers, addr in cases:
            b, conn, req = await open_session(adaptor, proxy, b"B", headers=headers)
            assert req == addr_request(addr, b"B")
            await b.ws.close()


@async_test
async def test_client_address_headers_ignored_from_others(tmp_path):
    async with X11Proxy() as proxy:
        a = start_bridge(tmp_path, proxy.port, "-trustedproxies", "192.0.2.1, 2001:db8::/32")
        try:
            b, conn, req = await open_session(a, proxy, b"l", headers={"X-Real-IP": "10.1.2.3",
                                                                        "X-Forwarded-For": "10.9.9.9"})
            assert req == b"\x80\xff\x05\x00\x09\x00\x00\x00127.0.0.1\0\0\0"
            await b.ws.close()
        finally:
            a.stop()


@async_test
async def test_proxy_stream_cut_at_unit_boundaries(adaptor, proxy_port):
    async with X11Proxy(proxy_port) as proxy:
        b, conn, _ = await open_session(adaptor, proxy, b"B")
        bo = b"B"
        err, rep = x11_error(byte_order=bo), x11_reply(2, byte_order=bo)
        assert (len(err), len(rep)) == (32, 40)

        # Read together, sent together.
        await conn.send(err + rep)
        assert await b.recv() == err + rep

        # A reply split across reads: the whole units go at once, the rest when complete.
        # Less than a unit header is held and goes with whatever the next read brings...
        await conn.send(err + rep[:20])
        assert await b.recv() == err
        await conn.send(rep[20:] + err)
        assert await b.recv() == rep + err
        # ...while a unit of known length is completed by reading exactly what it lacks,
        # so what follows it is a message of its own.
        await conn.send(err + rep[:35])
        assert await b.recv() == err
        await conn.send(rep[35:] + err)
        assert await b.recv() == rep
        assert await b.recv() == err

        # A reply larger than the session buffer, in pieces.
        big = x11_reply(10000, byte_order=bo)
        for i in range(0, len(big), 7000):
            await conn.send(big[i:i + 7000])
        assert await b.recv() == big

        # The first unit that is neither error nor reply starts the Kelvo phase; its
        # units never share a message with X11 units.
        k1, k2 = kelvo(5, b"abc"), kelvo(7, b"")
        await conn.send(err + k1 + k2)
        assert await b.recv() == err
        assert await b.recv() == k1 + k2
        await b.line("W", "Switching from X11 to kelvo mode")

        # Escaped length; an escape header split in the middle waits for more.
        long_unit = kelvo(9, bytes(range(256)))
        assert len(long_unit) == 262
        await conn.send(long_unit[:5])
        await conn.send(long_unit[5:] + k1)
        got = await b.recv()
        if got == long_unit:
            got = got + await b.recv()
        assert got == long_unit + k1

        # Kelvo units larger than the buffer, and one completed across reads.
        huge = kelvo(1, b"\x33" * 40000)
        await conn.send(huge[:100])
        await conn.send(huge[100:] + k2)
        assert await b.recv() == huge
        assert await b.recv() == k2

        # After the switch a byte of 0 or 1 is a Kelvo type like any other.
        await conn.send(kelvo(0, b"zz") + kelvo(1, b""))
        assert await b.recv() == kelvo(0, b"zz") + kelvo(1, b"")
        await b.ws.close()


@pytest.mark.parametrize("a", [4094, 4095])
@async_test
async def test_setup_reply_at_the_buffer_size(adaptor, proxy_port, a):
    async with X11Proxy(proxy_port) as proxy:
        b, conn, _ = await open_session(adaptor, proxy, b"l", a=a)
        await conn.send(x11_error())
        assert await b.recv() == x11_error()
        await b.ws.close()


async def unit_too_large(b, conn):
    # A reply announcing 4 GiB: refused without allocating it. The browser's side ends at its
    # next message.
    await conn.send(b"\x01\0\0\0" + struct.pack("<I", 0x3FFFFFFF) + bytes(40))
    await conn.read_eof()
    await b.ws.send(b"x")


async def text_message(b, conn):
    await b.ws.send("hello")


async def message_over_the_limit(b, conn):
    biggest = os.urandom(32768)
    await b.ws.send(biggest)
    assert await conn.read_exact(32768) == biggest
    await b.ws.send(bytes(32769))


@pytest.mark.parametrize("provoke,code,line", [
    (unit_too_large, 1000, ("W", "unit too large")),
    (text_message, 1000, ("R", "unexpected websocket message type")),
    (message_over_the_limit, 1009, None),
], ids=["unit-too-large", "text-message", "message-size-limit"])
@async_test
async def test_fault_ends_the_session(adaptor, proxy_port, provoke, code, line):
    async with X11Proxy(proxy_port) as proxy:
        b, conn, _ = await open_session(adaptor, proxy)
        await provoke(b, conn)
        assert (await b.closed())[0] == code
        if line:
            await b.line(*line)
        await conn.read_eof()


@async_test
async def test_proxy_closing_leaves_the_websocket_open(tmp_path):
    async with X11Proxy() as proxy:
        # Warning level only: the proxy side's end must still be logged.
        a = start_bridge(tmp_path, proxy.port, loglevel=1)
        try:
            b = Browser(a)
            b.ws = await open_websocket(a)
            conn = await proxy.accept()
            await b.shake()
            await b.ws.send(setup_block(b"l"))
            await conn.read_setup()
            await conn.send(setup_reply(1) + x11_error())
            assert await b.recv() == setup_reply(1)
            assert await b.recv() == x11_error()
            await conn.close()
            m = await a.wait_line(r"^\S+ \S+ (\[\d+\])W End of file$")
            assert "Connection accepted" not in a.log()  # info lines are not written
            # Still open: a ping is answered, and the session ends at the next message.
            await asyncio.wait_for(await b.ws.ping(), 10)
            await b.ws.send(b"late")
            assert (await b.closed())[0] == 1000
            assert f"{m.group(1)}R" not in a.log()
        finally:
            a.stop()


@async_test
async def test_unreachable_proxy(tmp_path):
    with socket.socket() as nobody:  # bound, never listening: connections are refused
        nobody.bind(("127.0.0.1", 0))
        port = nobody.getsockname()[1]
        a = start_bridge(tmp_path, port)
        try:
            b = await Browser(a).connect()
            assert await b.recv() == "Unable to connect to proxy"
            assert await b.closed() == (1014, "Unable to connect to proxy")
            await b.line("", f"Unable to connect to proxy on localhost:{port}")
        finally:
            a.stop()


@async_test
async def test_subprotocol_and_no_compression(adaptor, proxy_port):
    async with X11Proxy(proxy_port) as proxy:
        for offered, chosen in [(["qvo12"], "qvo12"), (["chat", "qvo12"], "qvo12"), (["chat"], None), (None, None)]:
            b = await Browser(adaptor).connect(subprotocols=offered, compression="deflate")
            assert b.ws.subprotocol == chosen
            assert b.ws.extensions == []
            conn = await proxy.accept()
            await b.shake()  # the session goes on either way
            await b.ws.close()
            await conn.read_eof()


def raw_upgrade(port, extra_headers, version="13"):
    """Status line and headers of the answer to a hand-made upgrade request."""
    headers = {"Host": f"127.0.0.1:{port}", "Upgrade": "websocket", "Connection": "Upgrade",
               "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version": version}
    headers.update(extra_headers)
    lines = ["GET /qvo12 HTTP/1.1"] + [f"{k}: {v}" for k, v in headers.items()]
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with CLIENT_TLS.wrap_socket(raw) as s:
            s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
    head = data.split(b"\r\n\r\n")[0].decode().split("\r\n")
    status = int(head[0].split()[1])
    headers = {k.lower(): v.strip() for k, v in (h.split(":", 1) for h in head[1:])}
    return status, headers


@pytest.mark.parametrize("headers,status", [
    ({"Origin": "https://evil.example"}, 403),
    ({"Origin": "https://127.0.0.1:1"}, 403),
    ({"Origin": "null"}, 403),
    ({"Origin": "127.0.0.1:{port}"}, 403),
    ({"Origin": "https://127.0.0.1:{port}"}, 101),
    ({"Origin": "HTTPS://127.0.0.1:{port}/page"}, 101),
    ({"Host": "LocalHost:{port}", "Origin": "https://localhost:{port}"}, 101),
], ids=["foreign", "other-port", "null", "not-a-url", "same", "same-with-path", "case"])
def test_origin_checked_before_upgrading(adaptor, headers, status):
    headers = {k: v.format(port=adaptor.port) for k, v in headers.items()}
    got, _ = raw_upgrade(adaptor.port, headers)
    assert got == status


def test_subprotocol_matched_without_case_and_bad_upgrades(adaptor):
    status, headers = raw_upgrade(adaptor.port, {"Sec-WebSocket-Protocol": "chat, QVO12"})
    assert (status, headers.get("sec-websocket-protocol")) == (101, "qvo12")
    status, headers = raw_upgrade(adaptor.port, {}, version="8")
    assert status == 426 and headers.get("sec-websocket-version") == "13"


@async_test
async def test_sigterm_waits_for_open_sessions(tmp_path):
    async with X11Proxy() as proxy:
        a = start_bridge(tmp_path, proxy.port)
        try:
            b, conn, _ = await open_session(a, proxy)
            a.signal()
            await a.wait_line(r"Waiting for active connections to close$")
            # The session goes on in both directions.
            await b.ws.send(b"still here")
            assert await conn.read_exact(10) == b"still here"
            await conn.send(x11_error())
            assert await b.recv() == x11_error()
            assert a.proc.poll() is None
            await b.ws.close()
            assert await asyncio.to_thread(a.wait, 20) == 0
            assert a.log().rstrip().endswith("Exiting")
        finally:
            a.stop()


@async_test
async def test_pm_mode_session(tmp_path):
    home = new_home(tmp_path / "home", "logs")
    keys = home / "runtime" / "keys"
    async with X11Proxy() as proxy:
        with AdaptorPM(cert=keys / "qvocert.pem", key=keys / "qvopriv.pem") as pm:
            pm.connect_script = ConnectScript(forward=("127.0.0.1", proxy.port))
            proc = pm.spawn([nodetest.program("qvoadaptor"), "-connect", str(pm.connect_port)],
                            env=nodetest.clean_env(VAROR_HOME=home))
            try:
                ws = await websockets.connect(f"wss://127.0.0.1:{pm.browser_port}/qvo12", ssl=CLIENT_TLS,
                                              compression=None, ping_interval=None, open_timeout=20,
                                              extra_headers={"X-Real-IP": "10.1.2.3"})
                request = proxy_request(b"display=7")
                await ws.send(request)
                assert await asyncio.wait_for(ws.recv(), 20) == success_reply(request)

                # After the reply the same connection carries the X11 bytes, without TLS.
                conn = await proxy.accept(20)
                block = setup_block(b"B", name=b"MIT-MAGIC-COOKIE-1", data=bytes(16))
                await ws.send(block)
                assert await conn.read_setup() == (block, b"\x80\xff\x00\x04\x00\x08\x00\x0010.1.2.3")
                await conn.send(setup_reply(2, b"B") + x11_error(byte_order=b"B"))
                assert await asyncio.wait_for(ws.recv(), 10) == setup_reply(2, b"B")
                assert await asyncio.wait_for(ws.recv(), 10) == x11_error(byte_order=b"B")
                await ws.send(b"input")
                assert await conn.read_exact(5) == b"input"
                await ws.close()
                await conn.read_eof()
                await conn.close()

                (sess,) = await asyncio.to_thread(pm.wait_sessions, 1, 20)
                assert sess.startssl[:4] == b"TQ\x1b\x00" and sess.startssl[8:] == b"\0\0\0\x0c"
                assert sess.tls_error is None and sess.request == request
                assert bytes(sess.plain) == block + b"\x80\xff\x00\x04\x00\x08\x00\x0010.1.2.3input"
            finally:
                proc.send_signal(signal.SIGTERM)
                try:
                    await asyncio.to_thread(proc.communicate, timeout=20)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.communicate()


@pytest.mark.parametrize("key,status", [
    ("dGhlIHNhbXBsZSBub25jZQ==", 101),
    ("short", 400),
    ("AAAAAAAAAAAAAAAAAAAA", 400),  # 15 bytes
    ("dGhlIHNhbXBsZSBub25jZQ", 400),  # no padding
    ("dGhlIHNhbXBsZSBub25j!Q==", 400),
], ids=["16 bytes", "short", "15 bytes", "unpadded", "not base64"])
def test_websocket_key_must_be_16_bytes_in_base64(adaptor, key, status):
    got, headers = raw_upgrade(adaptor.port, {"Sec-WebSocket-Key": key})
    assert got == status
    assert re.fullmatch(r"\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT", headers.get("date", ""))


@async_test
async def test_close_code_no_endpoint_may_send_gets_1002(adaptor, proxy_port):
    async with X11Proxy(proxy_port) as proxy:
        b, conn, _ = await open_session(adaptor, proxy)
        mask = b"\x01\x02\x03\x04"
        b.ws.transport.write(b"\x88\x82" + mask + bytes(c ^ mask[i] for i, c in enumerate(struct.pack(">H", 5000))))
        assert (await b.closed())[0] == 1002
        await b.line("R", "The WebSocket close frame reason code was invalid")
        await conn.read_eof()


def keepalive_sockets(filter_expr):
    out = subprocess.run(["ss", "-tnoH", "state", "established", filter_expr], capture_output=True, text=True,
                         check=True).stdout
    return [line for line in out.splitlines() if "timer:(keepalive" in line]


def test_silent_sessions_are_closed_and_exhaustion_passes(tmp_path):
    asyncio.run(asyncio.wait_for(silent_sessions(tmp_path), 150))


async def silent_sessions(tmp_path):
    async with X11Proxy() as proxy:
        # The adaptor raises its soft limit to the hard one: 96 descriptors in all.
        a = start_bridge(tmp_path, proxy.port, nofile=(48, 96))
        try:
            (a.home / "runtime/packages/page.txt").write_bytes(b"page")
            limits = (Path("/proc") / str(a.proc.pid) / "limits").read_text()
            assert re.search(r"^Max open files\s+96\s+96\s", limits, re.M), limits
            ctx = a.tls()
            kept = http.client.HTTPSConnection("127.0.0.1", a.port, context=ctx, timeout=10)
            kept.request("GET", "/page.txt")
            assert kept.getresponse().read() == b"page"
            # The sanitizers' first look at a type needs descriptors of its own: the kind of
            # answer given while none are left is given once before.
            kept.request("GET", "/missing")
            assert kept.getresponse().read() == b"404 page not found\n"

            # Sessions that upgrade and then say nothing (every other one after the proxy-socket
            # request), until a few descriptors are left.
            fds = Path("/proc") / str(a.proc.pid) / "fd"
            count = lambda: len(list(fds.iterdir()))
            sessions = []
            while count() < 96 - 8 and len(sessions) < 200:
                ws = await open_websocket(a)
                sessions.append((ws, time.monotonic()))
                if len(sessions) % 2:
                    await handshake(ws)
            assert 20 < len(sessions) < 200
            # Both sockets of every open session are probed while idle (the last session's
            # options may be set just after its upgrade answer).
            for _ in range(100):
                probed = (len(keepalive_sockets(f"( sport = :{a.port} )")),
                          len(keepalive_sockets(f"( dport = :{proxy.port} )")))
                if probed == (len(sessions), len(sessions)):
                    break
                await asyncio.sleep(0.02)
            assert probed == (len(sessions), len(sessions))
            # The last ones go to connections that never start TLS, for a moment only.
            idle = []
            while count() < 96 and len(idle) < 20:
                idle.append(socket.create_connection(("127.0.0.1", a.port)))
                for _ in range(100):
                    if count() >= 96 - 8 + len(idle) or count() == 96:
                        break
                    time.sleep(0.01)
            assert count() == 96
            kept.request("GET", "/page.txt")
            resp = kept.getresponse()
            assert (resp.status, resp.read()) == (503, b"503 Service Unavailable\n")
            kept.close()
            for s in idle:
                s.close()

            async def closed(ws, opened):
                with pytest.raises(websockets.ConnectionClosed):
                    while True:
                        await asyncio.wait_for(ws.recv(), 60)
                return ws.close_code, ws.close_reason, time.monotonic() - opened

            ends = await asyncio.gather(*(closed(ws, opened) for ws, opened in sessions))
            bounded = [(code, reason) for code, reason, took in ends if took >= 29]
            assert set(bounded) == {(1014, "no qvopm handshake"), (1014, "read error")}
            assert len(bounded) == len(sessions), ends
            assert "timed out waiting for the browser" in a.log()
            fresh = http.client.HTTPSConnection("127.0.0.1", a.port, context=ctx, timeout=10)
            fresh.request("GET", "/page.txt")
            assert fresh.getresponse().read() == b"page"
            fresh.close()
        finally:
            a.stop()
