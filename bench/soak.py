#!/usr/bin/python3
"""Soak of the adaptor's WebSocket bridge: many sessions at once, opening, moving checked
bytes both ways, closing with a WebSocket close or cut without one, for a long while;
the adaptor's RSS, descriptors, threads and open sessions sampled as it goes.

Passes when no session lost or reordered a byte, the adaptor's descriptors are back to
their starting count once the churn has stopped, its RSS is within --rss-limit-mib of its
value after --rss-ref seconds, and it exits cleanly. A session the adaptor closes for a
broken rule (1009, 1002) is put down to the client or to the adaptor by what the client
sent: every message's size, and any frame it broke the protocol with on purpose. Writes
soak.csv (the samples), soak.png (their plot, by gnuplot) and soak.json (the figures and
the verdict) to --out-dir.
"""
import argparse
import asyncio
import csv
import datetime
import json
import os
import random
import re
import resource
import shutil
import signal
import ssl
import struct
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import benchlib as bl  # noqa: E402
import soakwire as w  # noqa: E402

import websockets  # noqa: E402
from websockets.frames import Frame, Opcode  # noqa: E402

OPEN_TIMEOUT = 60.0  # TCP, TLS and the upgrade of one session
CLOSE_TIMEOUT = 20.0  # each of the closing handshake's steps
CUT_STAGES = {"upgrade": 15, "setup": 15, "data": 70}  # where a cut session is cut, weights
SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak|Thread)Sanitizer|runtime error:")
METRIC = "qvoadaptor_websocket_sessions_open"
# Close codes that say the other side broke a rule: the message limit, the protocol.
RULE_CODES = {1009: "the limit", 1002: "the protocol"}

COLUMNS = ["t_s", "phase", "rss_kib", "fds", "threads", "sessions_open_metrics", "sessions_open_proxy_tcp",
           "sessions_open_client", "sessions_started", "sessions_ended", "errors", "adaptor_cpu_s"]


def log(*a):
    print(*a, flush=True)


class Stats:
    def __init__(self):
        self.started = self.ended = self.open = 0
        self.closed = self.failed = 0
        self.cuts = {s: 0 for s in CUT_STAGES}
        self.up_bytes = self.down_bytes = 0
        self.errors = []  # (sid, text)
        self.records = {}  # sid -> what the proxy's report is checked against
        self.largest_message = 0  # the largest message any session sent
        self.rule_ends = []  # (sid, close code, side at fault, evidence)


# ---------------------------------------------------------------- one browser session


class Session:
    def __init__(self, cfg, stats, rng, sid, life, cut):
        self.cfg, self.stats, self.rng, self.sid, self.life, self.cut = cfg, stats, rng, sid, life, cut
        self.order = rng.choice([b"l", b"B"])
        self.up_shift, self.down_shift = rng.randrange(w.PERIOD), rng.randrange(w.PERIOD)
        self.words = rng.randrange(2, 80)
        self.x11_units = rng.randrange(0, 4)
        self.up_sent = 0  # payload bytes in whole requests
        self.up_max = 0  # and in a request cut short
        self.down = None
        self.ws = None
        self.ending = False
        self.trouble = asyncio.Event()  # the adaptor closed, or the downstream went wrong
        self.fin = asyncio.Event()
        self.errors = []
        # What this side sent, the evidence for whose fault a close for a broken rule is:
        # the largest message, and the frame it sent against the protocol on purpose, if any.
        self.largest = 0
        self.bad_frame = None

    def error(self, text):
        self.errors.append(text)

    async def send(self, data):
        self.largest = max(self.largest, len(data))
        await asyncio.wait_for(self.ws.send(data), self.cfg.io_timeout)

    def data_request(self, room=w.MAX_REQ_PAYLOAD):
        """A request of at most `room` payload bytes: mostly small, some large, some filling the room
        exactly, so that messages of exactly the adaptor's limit come along."""
        r = self.rng.random()
        if r < 0.9 or room < 256:
            n = self.rng.randrange(0, min(256, room + 1))
        else:
            n = room if r < 0.92 else self.rng.randrange(256, room + 1)
        req = w.data_request(self.up_shift, self.up_sent, n)
        return req, n

    async def break_rule(self):
        """--client-fault: one message the adaptor must refuse, sent after the setup."""
        if self.cfg.client_fault == "oversize":
            n = self.rng.randrange(w.MAX_REQ_PAYLOAD + 1, 40000)
            await self.send(w.data_request(self.up_shift, self.up_sent, n))
        else:
            # RSV1 set with no extension agreed: a protocol error (the library would not write it).
            self.bad_frame = "a data frame with RSV1 set and no extension agreed"
            payload = w.data_request(self.up_shift, self.up_sent, 16)
            mask = self.rng.randbytes(4)
            self.ws.transport.write(bytes([0xC2, 0x80 | len(payload)]) + mask
                                    + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def rule_verdict(self):
        """(close code, side at fault, evidence) when the adaptor closed for a broken rule, or None."""
        rcvd = self.ws.close_rcvd if self.ws else None
        if rcvd is None or rcvd.code not in RULE_CODES:
            return None
        if rcvd.code == 1009:
            if self.largest > w.MAX_MESSAGE:
                return 1009, "client", f"client sent a {self.largest}-byte message: client broke the limit"
            return 1009, "adaptor", (f"adaptor closed 1009 though every message was within {w.MAX_MESSAGE} "
                                     f"(largest {self.largest}): adaptor at fault")
        if self.bad_frame:
            return 1002, "client", f"client sent {self.bad_frame}: client broke the protocol"
        return 1002, "adaptor", ("adaptor closed 1002 though the client sent only well-formed masked frames "
                                 "through its WebSocket library: adaptor at fault")

    async def receive(self):
        try:
            async for msg in self.ws:
                if isinstance(msg, str):
                    self.error(f"text message from the adaptor: {msg[:80]!r}")
                    break
                self.down.message(msg)
                if self.down.error:
                    self.error("downstream: " + self.down.error)
                    break
                if self.down.fin is not None:
                    self.fin.set()
        except websockets.ConnectionClosed:
            pass
        if not self.ending:
            code = self.ws.close_code
            if not self.errors:
                self.error(f"closed by the adaptor ({code} {self.ws.close_reason!r}) while the session was open")
        self.trouble.set()

    def abort(self, partial=b""):
        """The TCP connection closed without a closing handshake, maybe in the middle of a frame."""
        self.ending = True
        if partial:
            self.ws.transport.write(partial)
        self.ws.transport.abort()

    async def run(self):
        st = self.stats
        try:
            self.ws = await asyncio.wait_for(
                websockets.connect(self.cfg.url, ssl=self.cfg.tls, subprotocols=["qvo12"], compression=None,
                                   ping_interval=None, open_timeout=None, close_timeout=CLOSE_TIMEOUT,
                                   max_size=1 << 20, user_agent_header="soak"), OPEN_TIMEOUT)
        except (OSError, asyncio.TimeoutError, websockets.WebSocketException) as e:
            self.error(f"opening: {type(e).__name__}: {e}")
            return
        st.open += 1
        try:
            await self.bridge()
        except (OSError, asyncio.TimeoutError, websockets.WebSocketException) as e:
            if not self.ending:
                self.error(f"{type(e).__name__}: {e}")
        finally:
            if not self.ending:
                self.abort()
            try:
                await asyncio.wait_for(self.ws.wait_closed(), CLOSE_TIMEOUT)
            except asyncio.TimeoutError:
                self.error("the connection did not end after closing")
            st.open -= 1

    async def bridge(self):
        if self.ws.subprotocol != "qvo12":
            self.error(f"subprotocol {self.ws.subprotocol!r}")
        if self.cut == "upgrade":
            return self.abort()
        reqid = self.rng.randbytes(4)
        await self.send(b"TQ\x12\x00" + reqid + struct.pack(">I", 12))
        reply = await asyncio.wait_for(self.ws.recv(), self.cfg.io_timeout)
        if reply != b"TP\0\0" + reqid + b"\0\0\0\x0d\0":
            self.error(f"proxy-socket reply {reply!r}")
            return
        setup = w.setup_block(self.order, self.sid, self.up_shift, self.down_shift, self.words, self.x11_units)
        cuts = sorted(self.rng.sample(range(1, len(setup)), self.rng.randrange(0, 3)))
        pieces = [setup[a:b] for a, b in zip([0, *cuts], [*cuts, len(setup)])]
        if self.cut == "setup":
            for p in pieces[:-1]:
                await self.send(p)
            return self.abort(Frame(Opcode.BINARY, pieces[-1]).serialize(mask=True)[:self.rng.randrange(0, 8)])
        if self.rng.random() < 0.3:
            # The first request in the setup's last message: the adaptor passes on what follows the setup.
            # The message stays within the adaptor's limit, which sometimes it fills exactly.
            req, n = self.data_request(w.MAX_MESSAGE - len(pieces[-1]) - w.REQ_HEAD.size)
            pieces[-1] += req
            self.up_sent = self.up_max = n
        self.down = w.DownCheck(w.order_prefix(self.order), self.down_shift, self.words)
        receiver = asyncio.ensure_future(self.receive())
        try:
            for p in pieces:
                await self.send(p)
            if self.cfg.client_fault:
                await self.break_rule()
            await self.churn()
            if self.cut == "data" and not self.trouble.is_set():
                req, n = self.data_request()
                self.up_max = self.up_sent + n
                frame = Frame(Opcode.BINARY, req).serialize(mask=True)
                return self.abort(frame[:self.rng.randrange(1, len(frame))] if self.rng.random() < 0.5 else b"")
            if not self.trouble.is_set():
                await self.finish()
        except (OSError, asyncio.TimeoutError, websockets.WebSocketException) as e:
            if not self.ending:
                self.error(f"{type(e).__name__}: {e}")
        finally:
            self.ending = True
            await self.close()
            try:
                await asyncio.wait_for(receiver, CLOSE_TIMEOUT)
            except asyncio.TimeoutError:
                self.error("the receiver did not end")

    async def churn(self):
        """Requests at random moments until the session's time is up or something went wrong."""
        end = time.monotonic() + self.life
        while not self.trouble.is_set():
            pause = self.rng.uniform(0, 2 * self.cfg.interval)
            if time.monotonic() + pause >= end:
                pause = max(0.0, end - time.monotonic())
            try:
                await asyncio.wait_for(self.trouble.wait(), pause)
                return
            except asyncio.TimeoutError:
                pass
            if time.monotonic() >= end:
                return
            req, n = self.data_request()
            await self.send(req)
            self.up_sent = self.up_max = self.up_sent + n

    async def finish(self):
        """FIN request; its answer must count exactly what each side sent."""
        await self.send(w.fin_request(self.up_sent))
        done, _ = await asyncio.wait([asyncio.ensure_future(self.fin.wait()),
                                      asyncio.ensure_future(self.trouble.wait())],
                                     timeout=self.cfg.io_timeout, return_when=asyncio.FIRST_COMPLETED)
        for t in _:
            t.cancel()
        if self.down.fin is None:
            if not self.errors:
                self.error("no FIN answer" + ("" if done else f" within {self.cfg.io_timeout:.0f}s"))
            return
        sent, received, bad = self.down.fin
        if (sent, received, bad) != (self.down.received, self.up_sent, 0):
            self.error(f"FIN answer: proxy sent {sent} (browser got {self.down.received}), proxy got "
                       f"{received} (browser sent {self.up_sent}), proxy errors {bad}")

    async def close(self):
        if self.ws.transport.is_closing():
            return
        try:
            await asyncio.wait_for(self.ws.close(), 3 * CLOSE_TIMEOUT + 5)
        except asyncio.TimeoutError:
            self.error("closing handshake timed out")
            self.ws.transport.abort()
            return
        if self.ws.close_code != 1000 and not self.errors:
            self.error(f"close code {self.ws.close_code}")

    def record(self):
        st = self.stats
        st.ended += 1
        st.largest_message = max(st.largest_message, self.largest)
        if verdict := self.rule_verdict():
            st.rule_ends.append((self.sid, *verdict))
            self.error(f"closed with {verdict[0]}: {verdict[2]}")
        kind = "cut" if self.cut else "close"
        if self.errors:
            st.failed += 1
            st.errors.extend((self.sid, e) for e in self.errors)
        elif self.cut:
            st.cuts[self.cut] += 1
        else:
            st.closed += 1
        down = self.down.received if self.down else 0
        st.up_bytes += self.up_sent
        st.down_bytes += down
        st.records[self.sid] = (kind, self.up_sent, self.up_max, down, bool(self.errors))


# ---------------------------------------------------------------- the run


def proxy_connections(pid, port):
    """Established TCP connections of pid to the given port (from /proc/<pid>/fd and /proc/net)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    n = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    p = line.split()
                    if p[3] == "01" and int(p[2].rsplit(":", 1)[1], 16) == port and p[9] in inodes:
                        n += 1
        except OSError:
            pass
    return n


def metrics_sessions(addr):
    """The adaptor's open-session gauge from its /metrics, or None when it does not answer."""
    try:
        with urllib.request.urlopen(f"http://{addr}/metrics", timeout=2) as r:
            text = r.read().decode(errors="replace")
    except (OSError, ValueError):
        return None
    values = [float(m.group(2)) for m in re.finditer(rf"^{METRIC}(\{{[^}}]*\}})?\s+(\S+)", text, re.M)]
    return sum(values) if values else None


def cpu_s(pid):
    with open(f"/proc/{pid}/stat") as f:
        p = f.read().rsplit(")", 1)[1].split()
    return (int(p[11]) + int(p[12])) / os.sysconf("SC_CLK_TCK")


class Sampler:
    def __init__(self, cfg, stats, adaptor, connect_port):
        self.cfg, self.stats, self.pid, self.port = cfg, stats, adaptor.pid, connect_port
        self.t0 = time.monotonic()
        self.rows = []
        self.seen_errors = 0

    async def sample(self, phase):
        st = self.stats
        # /proc first: the scrape's own connection must not count among the adaptor's descriptors.
        row = {"t_s": round(time.monotonic() - self.t0, 1), "phase": phase, "rss_kib": bl.status_kib(self.pid),
               "fds": bl.fd_count(self.pid), "threads": bl.status_kib(self.pid, "Threads"),
               "sessions_open_metrics": "", "sessions_open_proxy_tcp": proxy_connections(self.pid, self.port),
               "sessions_open_client": st.open, "sessions_started": st.started, "sessions_ended": st.ended,
               "errors": len(st.errors), "adaptor_cpu_s": round(cpu_s(self.pid), 2)}
        m = ""
        if self.cfg.metrics_addr:
            v = await asyncio.get_running_loop().run_in_executor(None, metrics_sessions, self.cfg.metrics_addr)
            m = row["sessions_open_metrics"] = "" if v is None else int(v)
        self.rows.append(row)
        new_errors = st.errors[self.seen_errors:]
        self.seen_errors = len(st.errors)
        log(f"  {row['t_s']:7.1f}s {phase:6s} RSS {row['rss_kib'] / 1024:6.1f} MiB  fds {row['fds']:5d}  "
            f"threads {row['threads']:3d}  open {row['sessions_open_proxy_tcp']:5d} (client {st.open}"
            f"{'' if m == '' else f', metrics {m}'})  started {st.started}  errors {len(st.errors)}")
        if new_errors:
            log(f"           first new error: session {new_errors[0][0]}: {new_errors[0][1]}")
        return row

    async def every(self, seconds, phase):
        while True:
            await asyncio.sleep(seconds)
            await self.sample(phase)


async def wait_until(pred, timeout, step=0.2):
    end = time.monotonic() + timeout
    while not pred():
        if time.monotonic() >= end:
            return False
        await asyncio.sleep(step)
    return True


async def steady(read, timeout, step=0.5):
    """Waits until two readings step seconds apart agree."""
    last, end = read(), time.monotonic() + timeout
    while time.monotonic() < end:
        await asyncio.sleep(step)
        now = read()
        if now == last:
            return
        last = now


async def churn(cfg, stats, sampler):
    loop_end = time.monotonic() + cfg.seconds
    next_sid = iter(range(1, 1 << 31))

    async def slot(i):
        rng = random.Random(cfg.seed * 1000003 + i)
        await asyncio.sleep(cfg.ramp * i / cfg.sessions)
        # No new session after the end; the last ones run their course, so that they do not all end at once.
        while time.monotonic() < loop_end:
            cut = None
            if rng.random() < cfg.cut_fraction:
                cut = rng.choices(list(CUT_STAGES), list(CUT_STAGES.values()))[0]
            s = Session(cfg, stats, rng, next(next_sid), rng.uniform(cfg.life_min, cfg.life_max), cut)
            stats.started += 1
            try:
                await s.run()
            except Exception as e:  # a fault of this harness is a failed run, not a hidden one
                s.error(f"harness: {type(e).__name__}: {e}")
            s.record()
            await asyncio.sleep(rng.uniform(0, 0.5))

    ticker = asyncio.ensure_future(sampler.every(cfg.sample_interval, "churn"))
    slots = [asyncio.ensure_future(slot(i)) for i in range(cfg.sessions)]
    # Every wait in a session is bounded; this bounds the whole.
    _, late = await asyncio.wait(slots, timeout=cfg.seconds + cfg.life_max + OPEN_TIMEOUT + 3 * cfg.io_timeout
                                 + 6 * CLOSE_TIMEOUT + 30)
    for t in late:
        t.cancel()
    if late:
        stats.errors.append((None, f"{len(late)} session slots did not end in time"))
    return ticker


def check_proxy_reports(stats, lines):
    """The proxy's view of every session: its checks passed, and its counts agree with the browser side's."""
    opened = closed = 0
    for line in lines:
        ev = json.loads(line)
        if ev["ev"] == "open":
            opened += 1
            continue
        if ev["ev"] != "closed":
            continue
        closed += 1
        sid, rec = ev["sid"], stats.records.get(ev["sid"])
        if ev["err"]:
            stats.errors.append((sid, "upstream: " + ev["err"]))
        if rec is None or rec[4]:
            continue  # a setup never sent by a session, or a session already counted as failed
        kind, up_sent, up_max, down, _ = rec
        if kind == "close" and (ev["fin"] != up_sent or ev["in"] != up_sent or ev["tail"]):
            stats.errors.append((sid, f"proxy got {ev['in']} payload bytes (+{ev['tail']} cut short), "
                                      f"FIN {ev['fin']}, browser sent {up_sent}"))
        if kind == "cut" and (ev["in"] > up_max or down > ev["out"]):
            stats.errors.append((sid, f"cut: proxy got {ev['in']} of at most {up_max}, "
                                      f"browser got {down} of {ev['out']}"))
    closes = {sid for sid, r in stats.records.items() if r[0] == "close" and not r[4]}
    reported = {json.loads(l).get("sid") for l in lines if '"closed"' in l}
    if closes - reported:
        stats.errors.append((None, f"{len(closes - reported)} closed sessions the proxy never reported"))
    return opened, closed


def verdict(start, ref, end, byte_errors, exit_problem, rss_limit_kib):
    """The pass conditions, each as (name, passed, detail)."""
    return [
        ("sessions", byte_errors == 0, f"{byte_errors} sessions with errors"),
        ("descriptors", end["fds"] <= start["fds"], f"{start['fds']} at the start, {end['fds']} at the end"),
        ("rss", end["rss_kib"] - ref["rss_kib"] <= rss_limit_kib,
         f"{ref['rss_kib'] / 1024:.1f} MiB at {ref['t_s']:.0f}s, {end['rss_kib'] / 1024:.1f} MiB at the end "
         f"(limit +{rss_limit_kib / 1024:.0f} MiB)"),
        ("exit", not exit_problem, exit_problem or "exit status 0, no sanitizer report"),
    ]


def plot(csv_path, png_path, title, rss_line_mib, sessions_source):
    """The samples as a PNG: RSS above, descriptors, threads and open sessions below."""
    if not shutil.which("gnuplot"):
        return "gnuplot not found (Debian package gnuplot-nox)"
    script = f"""
set terminal pngcairo size 1100,800 font ",10"
set output '{png_path}'
set datafile separator ','
set key autotitle columnhead left top
set grid
set multiplot layout 2,1 title '{title}'
set ylabel 'MiB'
set yrange [0:*]
plot '{csv_path}' using 1:($3/1024) with linespoints title 'RSS', \\
     {rss_line_mib} with lines dashtype 2 title 'highest RSS allowed at the end'
set xlabel 'seconds'
set ylabel 'descriptors, sessions'
set y2label 'threads'
set y2tics
set y2range [0:*]
plot '{csv_path}' using 1:4 with linespoints title 'descriptors', \\
     '' using 1:{6 if sessions_source == "metrics" else 7} with linespoints title 'sessions open ({sessions_source})', \\
     '' using 1:8 with lines dashtype 3 title 'sessions open (client)', \\
     '' using 1:5 axes x1y2 with linespoints title 'threads'
unset multiplot
"""
    r = subprocess.run(["gnuplot"], input=script.encode(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=60)
    if r.returncode != 0 or not Path(png_path).exists():
        return "gnuplot failed: " + r.stdout.decode(errors="replace")
    return None


async def run(cfg):
    nofile = bl.raise_fd_limit()
    need = 3 * cfg.sessions + 200
    if nofile < need:
        raise SystemExit(f"soak: {cfg.sessions} sessions need {need} descriptors, the limit is {nofile}")
    out = Path(cfg.out_dir)
    out.mkdir(parents=True, exist_ok=True)
    stats = Stats()
    results = {"when": datetime.datetime.now().isoformat(timespec="seconds"), "machine": bl.machine_note(),
               "adaptor": cfg.qvoadaptor, "sessions": cfg.sessions, "seconds": cfg.seconds}
    with bl.Scratch(cfg.enrolctl, keep=cfg.keep) as sc:
        proxy_argv = [sys.executable, str(Path(__file__).resolve().parent / "soakproxy.py"),
                      "--interval", str(cfg.interval)]
        if cfg.fault:
            proxy_argv += ["--fault", cfg.fault]
        proxy = bl.Proc("soakproxy", proxy_argv, sc.dir, lines=True)
        ready = proxy.wait_lines(lambda l: '"listening"' in l, timeout=30)
        if not ready:
            raise RuntimeError(f"the fake proxy did not start; see {proxy.log}")
        ready = json.loads(ready[0])
        connect_port = ready.get("relay", ready["port"])

        port = bl.free_port()
        www = sc.dir / "www"
        www.mkdir()
        argv = [cfg.qvoadaptor, "-standalone", "-listen", str(port), "-root", str(www), "-cert", str(sc.cert),
                "-key", str(sc.key), "-connect", str(connect_port)]
        if cfg.metrics_addr:
            argv += ["-metrics", cfg.metrics_addr]
        adaptor = bl.Proc("qvoadaptor", argv, sc.dir, env=dict(os.environ, VAROR_HOME=str(sc.home)))
        bl.wait_port(port, adaptor, timeout=60)

        ctx = ssl.create_default_context(cafile=str(sc.cert))
        ctx.check_hostname = False
        ctx.verify_flags |= ssl.VERIFY_X509_PARTIAL_CHAIN
        cfg.tls, cfg.url = ctx, f"wss://127.0.0.1:{port}/qvo12"

        sampler = Sampler(cfg, stats, adaptor, connect_port)
        log(f"soak: {cfg.sessions} sessions for {cfg.seconds:.0f}s against {cfg.qvoadaptor}; {bl.machine_note()}")
        # A few sessions first: what the adaptor opens once, on first use, is not a session's cost.
        warm = Stats()
        sessions = [Session(cfg, warm, random.Random(i), 1_000_000_000 + i, 0.5, None) for i in range(4)]
        await asyncio.gather(*(s.run() for s in sessions))
        for s in sessions:
            s.record()
        stats.errors += warm.errors
        stats.rule_ends += warm.rule_ends
        await wait_until(lambda: proxy_connections(adaptor.pid, connect_port) == 0, 30)
        await steady(lambda: bl.fd_count(adaptor.pid), 10)
        sampler.t0 = time.monotonic()
        start = await sampler.sample("start")

        ticker = await churn(cfg, stats, sampler)
        ticker.cancel()
        await sampler.sample("churn")
        # The proxy sees each of its connections end, the adaptor gives back its descriptors.
        proxy_done = lambda: sum('"open"' in l for l in proxy.lines) == sum('"closed"' in l for l in proxy.lines)
        settled = await wait_until(lambda: proxy_done() and bl.fd_count(adaptor.pid) <= start["fds"],
                                   cfg.settle)
        await asyncio.sleep(1.0)
        end = await sampler.sample("end")
        if not proxy_done():
            stats.errors.append((None, "the proxy still has connections open after the churn"))

        opened, closed = check_proxy_reports(stats, proxy.lines[1:])
        adaptor.p.send_signal(signal.SIGTERM)
        try:
            status = adaptor.p.wait(120)
        except subprocess.TimeoutExpired:
            status = None
        adaptor.close()
        text = adaptor.log.read_text(errors="replace")
        report = SANITIZER_REPORT.search(text)
        exit_problem = ("no exit within 120s of SIGTERM" if status is None else
                        f"exit status {status}" if status != 0 else
                        f"sanitizer report: {report.group(0)}" if report else None)
        if exit_problem or stats.errors or cfg.keep:
            shutil.copy(adaptor.log, out / "qvoadaptor.log")
            shutil.copy(proxy.log, out / "soakproxy.log")

    ref = next((r for r in sampler.rows if r["phase"] == "churn" and r["t_s"] >= cfg.rss_ref), sampler.rows[-1])
    bad_sessions = len({sid for sid, _ in stats.errors})
    checks = verdict(start, ref, end, bad_sessions, exit_problem, cfg.rss_limit_mib * 1024)
    results.update({
        "passed": all(ok for _, ok, _ in checks),
        "checks": [{"name": n, "passed": ok, "detail": d} for n, ok, d in checks],
        "settled": settled, "start": start, "rss_reference": ref, "end": end,
        "sessions_started": stats.started, "sessions_closed": stats.closed, "sessions_cut": stats.cuts,
        "sessions_failed": stats.failed, "proxy_connections": opened, "proxy_reports": closed,
        "upstream_bytes": stats.up_bytes, "downstream_bytes": stats.down_bytes,
        "errors": [{"sid": s, "error": e} for s, e in stats.errors[:50]], "error_count": len(stats.errors),
        "largest_message": stats.largest_message,
        "rule_breaks": [{"sid": s, "code": c, "side": side, "evidence": e} for s, c, side, e in stats.rule_ends],
        "client_cpu_s": round(sum(resource.getrusage(resource.RUSAGE_SELF)[:2]), 1),
        "adaptor_cpu_s": end["adaptor_cpu_s"], "nofile": nofile,
    })
    with open(out / "soak.csv", "w", newline="") as f:
        wr = csv.DictWriter(f, fieldnames=COLUMNS)
        wr.writeheader()
        wr.writerows(sampler.rows)
    title = (f"qvoadaptor soak: {cfg.sessions} sessions, {cfg.seconds:.0f} s, "
             f"{'passed' if results['passed'] else 'FAILED'}")
    results["plot_problem"] = plot(out / "soak.csv", out / "soak.png", title,
                                   (ref["rss_kib"] + cfg.rss_limit_mib * 1024) / 1024,
                                   "metrics" if cfg.metrics_addr else "adaptor-proxy TCP")
    (out / "soak.json").write_text(json.dumps(results, indent=1))
    summarize(results, out)
    return results


def summarize(r, out):
    log("")
    log(f"sessions: {r['sessions_started']} started, {r['sessions_closed']} closed, "
        f"cut {sum(r['sessions_cut'].values())} ({', '.join(f'{k} {v}' for k, v in r['sessions_cut'].items())}), "
        f"{r['sessions_failed']} failed; bytes browser→proxy {r['upstream_bytes']:,}, "
        f"proxy→browser {r['downstream_bytes']:,}")
    log(f"CPU-seconds: adaptor {r['adaptor_cpu_s']}, soak client {r['client_cpu_s']}")
    log(f"largest message sent: {r['largest_message']} bytes (the adaptor's limit: {w.MAX_MESSAGE})")
    for e in r["errors"][:10]:
        log(f"  error: session {e['sid']}: {e['error']}")
    breaks = r["rule_breaks"]
    if breaks:
        sides = {side: sum(b["side"] == side for b in breaks) for side in ("client", "adaptor")}
        log(f"  closed for a broken rule (1009, 1002): {len(breaks)} sessions; at fault: "
            f"adaptor in {sides['adaptor']}, client in {sides['client']}")
        for side in ("adaptor", "client"):
            first = next((b for b in breaks if b["side"] == side), None)
            if first:
                log(f"    e.g. session {first['sid']}, {first['code']}: {first['evidence']}")
    for c in r["checks"]:
        log(f"  {'pass' if c['passed'] else 'FAIL'} {c['name']}: {c['detail']}")
    if r["plot_problem"]:
        log(f"  no plot: {r['plot_problem']}")
    blame = ""
    if breaks:
        blame = " (broken rules: " + ", ".join(f"{side}'s fault in {n}" for side, n in sides.items() if n) + ")"
    log(f"{'PASSED' if r['passed'] else 'FAILED'}{blame}; samples {out / 'soak.csv'}, plot {out / 'soak.png'}, "
        f"figures {out / 'soak.json'}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=str(bl.REPO / "build"), help="build directory of the programs")
    ap.add_argument("--qvoadaptor", help="the adaptor to soak (default: <build>/src/qvoadaptor/qvoadaptor)")
    ap.add_argument("--enrolctl", help="makes the node certificate (default: <build>/src/enrolctl/enrolctl)")
    ap.add_argument("--sessions", type=int, default=1000, help="sessions open at once")
    ap.add_argument("--seconds", type=float, default=600, help="length of the churn")
    ap.add_argument("--sample-interval", type=float, default=10)
    ap.add_argument("--life", default="2:30", help="a session's data phase in seconds, MIN:MAX")
    ap.add_argument("--interval", type=float, default=1.0, help="mean seconds between messages, each way")
    ap.add_argument("--cut-fraction", type=float, default=0.25, help="share of sessions cut without a close")
    ap.add_argument("--ramp", type=float, help="seconds over which the sessions first open (default sessions/100)")
    ap.add_argument("--rss-ref", type=float, default=60, help="RSS reference: the first sample after this many seconds")
    ap.add_argument("--rss-limit-mib", type=float, default=16, help="allowed RSS growth after the reference")
    ap.add_argument("--io-timeout", type=float, default=60, help="seconds allowed for a send, the proxy-socket "
                                                                  "reply or the FIN answer")
    ap.add_argument("--settle", type=float, default=60, help="seconds allowed for descriptors to come back")
    ap.add_argument("--metrics-addr", default="127.0.0.1:0",
                    help="the adaptor's -metrics HOST:PORT, from whose /metrics the open sessions are read "
                         "(port 0: a free one; empty: no -metrics, sessions counted from its proxy connections)")
    ap.add_argument("--fault", choices=["drop-up", "swap-up", "drop-down", "swap-down"],
                    help="pass the bridge's proxy connections through a relay that loses or swaps a byte")
    ap.add_argument("--client-fault", choices=["oversize", "reserved-bit"],
                    help="every session breaks a rule after its setup: a message over the adaptor's limit, "
                         "or a frame with a reserved bit set; the run must fail and name the client")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--out-dir", default=str(bl.REPO / "build-soak"))
    ap.add_argument("--keep", action="store_true", help="keep the scratch directory; copy the logs to --out-dir")
    cfg = ap.parse_args()
    cfg.qvoadaptor = cfg.qvoadaptor or str(Path(cfg.build) / "src" / "qvoadaptor" / "qvoadaptor")
    cfg.enrolctl = cfg.enrolctl or str(Path(cfg.build) / "src" / "enrolctl" / "enrolctl")
    cfg.life_min, cfg.life_max = (float(x) for x in cfg.life.split(":"))
    cfg.ramp = cfg.sessions / 100 if cfg.ramp is None else cfg.ramp
    if cfg.metrics_addr and cfg.metrics_addr.endswith(":0"):
        cfg.metrics_addr = f"{cfg.metrics_addr[:-2]}:{bl.free_port()}"
    if not (0 < cfg.sessions <= 5000 and 0 < cfg.seconds <= 86400 and 0 <= cfg.life_min <= cfg.life_max):
        ap.error("sessions 1..5000, seconds up to a day, life MIN <= MAX")
    # Stopped from outside, it still stops the adaptor and the proxy and removes its scratch directory.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        results = asyncio.run(run(cfg))
    finally:
        bl.stop_all()
    sys.exit(0 if results["passed"] else 1)


if __name__ == "__main__":
    main()
