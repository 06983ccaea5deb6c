#!/usr/bin/python3
"""Benchmarks of the web adaptor against established peers on the same workload.

  static  qvoadaptor stand-alone serving a directory vs nginx, loaded by wrk
  conn    the same servers on new connections: full and resumed TLS handshakes with one
          small request each, and a page load of 40 files over 6 connections (connclient)
  bridge  the /qvo12 bridge vs websockify, driven by our load client and fake proxy

Each set starts its own servers on loopback ports, alternates the peers run by run,
and prints medians, paired ratios and a Markdown table; results also go to a JSON file.
"""
import argparse
import datetime
import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import time
import http.client
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import benchlib as bl  # noqa: E402

WRK_REPORT = """
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format('{"requests":%d,"bytes":%d,"duration_us":%d,"connect":%d,"read":%d,' ..
    '"write":%d,"status":%d,"timeout":%d,"p50_us":%d,"p99_us":%d}\\n',
    summary.requests, summary.bytes, summary.duration, e.connect, e.read, e.write, e.status,
    e.timeout, latency:percentile(50), latency:percentile(99)))
end
"""


def log(*a):
    print(*a, flush=True)


def settle_rss(pid, timeout=3.0):
    """VmRSS once two readings 200 ms apart agree (start-up allocations done), in KiB."""
    end = time.monotonic() + timeout
    last = bl.status_kib(pid)
    while time.monotonic() < end:
        time.sleep(0.2)
        now = bl.status_kib(pid)
        if now == last:
            break
        last = now
    return last


def start_adaptor(args, scratch, port, root, connect=None, name="qvoadaptor", binary=None):
    argv = [binary or args.qvoadaptor, "-standalone", "-listen", str(port), "-root", str(root),
            "-cert", str(scratch.cert), "-key", str(scratch.key)]
    if connect:
        argv += ["-connect", str(connect)]
    env = dict(os.environ, VAROR_HOME=str(scratch.home))
    p = bl.Proc(name, argv, scratch.dir, env=env)
    bl.wait_port(port, p)
    return p


def fmt(v, digits=1):
    if v is None:
        return "-"
    if abs(v) >= 100:
        return f"{v:,.0f}"
    return f"{v:.{digits}f}"


# ---------------------------------------------------------------- static


# nginx keeps its open file descriptors and stat results for this long when the cache is on
# (the "nginx-ofc" target); the "nginx" target runs without it, as nginx ships.
OPEN_FILE_CACHE = """    open_file_cache max=1000 inactive=60s;
    open_file_cache_valid 1s;
    open_file_cache_min_uses 1;
    open_file_cache_errors on;
"""
NGINX_TARGETS = ("nginx", "nginx-ofc")


def nginx_conf(scratch, port, root, name="nginx", open_file_cache=False):
    d = scratch.dir
    for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
        (d / f"nginx-{t}").mkdir(exist_ok=True)
    # Running as root the workers would switch to "nobody", who cannot read the scratch
    # directory; keep them as the invoking user.
    user = "user root root;\n" if os.geteuid() == 0 else ""
    # The same security headers as the adaptor sends, so both answer with the same bytes.
    headers = "\n".join(f'        add_header {k} "{v}" always;' for k, v in [
        ("Cross-Origin-Opener-Policy", "same-origin"),
        ("Cross-Origin-Embedder-Policy", "require-corp"),
        ("Referrer-Policy", "no-referrer"),
        ("X-Frame-Options", "DENY"),
        ("Strict-Transport-Security", "max-age=31536000"),
        ("X-Content-Type-Options", "nosniff"),
        ("X-XSS-Protection", "1; mode=block"),
        ("Content-Security-Policy", "default-src 'self' 'unsafe-inline' 'unsafe-eval' data:; "
                                    "connect-src 'self' wss://$http_host"),
    ])
    # A brotli variant beside a file is sent to clients that accept br, as the adaptor does
    # (nginx-light has no brotli module): an internal location per content type.
    br_locations = "".join(f"""        location ~ ^/\\.br(/.*\\.{ext})$ {{
            internal;
            alias {root}$1.br;
            types {{ }}
            default_type {ctype};
            add_header Content-Encoding br always;
            add_header Vary Accept-Encoding always;
{headers}
        }}
""" for ext, ctype in (("js", "text/javascript"), ("css", "text/css")))
    return f"""{user}daemon off;
master_process on;
worker_processes auto;
pid {d}/{name}.pid;
error_log {d}/{name}-error.log warn;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    client_body_temp_path {d}/nginx-client_body;
    proxy_temp_path {d}/nginx-proxy;
    fastcgi_temp_path {d}/nginx-fastcgi;
    uwsgi_temp_path {d}/nginx-uwsgi;
    scgi_temp_path {d}/nginx-scgi;
    types {{ text/javascript js; text/css css; text/html html; image/svg+xml svg; application/json json;
             font/woff2 woff2; image/png png; }}
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    keepalive_timeout 65;
    keepalive_requests 1000000;
{OPEN_FILE_CACHE if open_file_cache else ""}    map $http_accept_encoding $accepts_br {{ "~*(^|[ ,])br([ ,;]|$)" 1; default 0; }}
    server {{
        listen 127.0.0.1:{port} ssl;
        ssl_certificate {scratch.cert};
        ssl_certificate_key {scratch.key};
        ssl_protocols TLSv1.3;
        ssl_session_tickets on;
        root {root};
{headers}
        location / {{
            set $br_file $accepts_br;
            if (-f $request_filename.br) {{ set $br_file "${{br_file}}1"; }}
            if ($br_file = "11") {{ rewrite ^ /.br$uri last; }}
        }}
{br_locations}    }}
}}
"""


def fetch(port, path, cafile):
    ctx = ssl.create_default_context(cafile=str(cafile))
    ctx.check_hostname = False
    ctx.verify_flags |= ssl.VERIFY_X509_PARTIAL_CHAIN
    c = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=10)
    try:
        c.request("GET", path)
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def wrk(port, path, conns, seconds, script, threads):
    r = subprocess.run(["wrk", f"-t{threads}", f"-c{conns}", f"-d{max(1, round(seconds))}s", "--timeout", "10s", "-s", str(script),
                        f"https://127.0.0.1:{port}{path}"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=seconds + 60,
                       stdin=subprocess.DEVNULL)
    line = [l for l in r.stdout.decode().splitlines() if l.startswith("{")]
    if r.returncode != 0 or not line:
        raise RuntimeError("wrk failed: " + r.stdout.decode() + r.stderr.decode())
    res = json.loads(line[-1])
    secs = res["duration_us"] / 1e6
    res["rps"] = res["requests"] / secs
    res["mb_per_s"] = res["bytes"] / secs / 1e6
    res["errors"] = sum(res[k] for k in ("connect", "read", "write", "status", "timeout"))
    return res


def start_file_servers(args, sc, root):
    """{name: (port, Proc, idle RSS of the adaptor or None)} for the targets that serve files."""
    servers = {}
    if "qvoadaptor" in args.targets:
        port = bl.free_port()
        p = start_adaptor(args, sc, port, root)
        servers["qvoadaptor"] = (port, p, settle_rss(p.pid))
    if args.base:
        port = bl.free_port()
        servers["base"] = (port, start_adaptor(args, sc, port, root, name="base", binary=args.base_qvoadaptor), None)
    for name in NGINX_TARGETS:
        if name not in args.targets:
            continue
        port = bl.free_port()
        conf = sc.dir / f"{name}.conf"
        conf.write_text(nginx_conf(sc, port, root, name, open_file_cache=name == "nginx-ofc"))
        p = bl.Proc(name, ["nginx", "-p", str(sc.dir), "-c", str(conf), "-e", str(sc.dir / f"{name}-error.log")],
                    sc.dir)
        bl.wait_port(port, p)
        servers[name] = (port, p, None)
    return servers


def run_static(args):
    nofile = bl.raise_fd_limit()
    results = {"set": "static", "when": datetime.datetime.now().isoformat(timespec="seconds"),
               "machine": bl.machine_note(), "runs": args.runs, "seconds": args.seconds, "nofile": nofile}
    with bl.Scratch(args.enrolctl, keep=args.keep) as sc:
        root = sc.dir / "www"
        root.mkdir()
        files = {"1k": ("/file-1k.js", 1024, args.conns_1k), "1m": ("/file-1m.js", 1024 * 1024, args.conns_1m)}
        for path, size, _ in files.values():
            pattern = b"var x = 'abcdefghijklmnopqrstuvwxyz0123456789';\n"
            (root / path[1:]).write_bytes((pattern * (size // len(pattern) + 1))[:size])
        script = sc.dir / "report.lua"
        script.write_text(WRK_REPORT)

        servers = start_file_servers(args, sc, root)
        if "qvoadaptor" in servers:
            results["adaptor_rss_start_kib"] = servers["qvoadaptor"][2]

        # Both must serve the same bytes, or the comparison means nothing.
        for name, (port, *_) in servers.items():
            for path, size, _ in files.values():
                status, body = fetch(port, path, sc.cert)
                if status != 200 or body != (root / path[1:]).read_bytes():
                    raise RuntimeError(f"{name} answered {path} with status {status} and {len(body)} bytes")
        log(f"static: {', '.join(servers)}; {args.runs} alternating runs of {args.seconds}s each; "
            f"{bl.machine_note()}")

        names = list(servers)
        for key, (path, size, conns) in files.items():
            per = {n: [] for n in names}
            for i in range(args.runs):
                for n in (names if i % 2 == 0 else names[::-1]):
                    res = wrk(servers[n][0], path, conns, args.seconds, script, args.wrk_threads)
                    if res["errors"] or res["requests"] == 0 or res["bytes"] < res["requests"] * size:
                        raise RuntimeError(f"{n} {path}: errors or short answers: {res}")
                    per[n].append(res)
                    log(f"  {key} run {i + 1} {n:10s} {res['rps']:10.0f} req/s {res['mb_per_s']:8.1f} MB/s "
                        f"p99 {res['p99_us'] / 1000:.2f} ms")
            results[key] = per
        if "qvoadaptor" in servers:
            time.sleep(1)
            results["adaptor_rss_after_kib"] = settle_rss(servers["qvoadaptor"][1].pid)
        results["busy"] = bl.busy_compilers()

    summary = summarize_static(results, names)
    results["summary"] = summary
    out = Path(args.out or (Path(args.tools) / "bench-static.json"))
    out.write_text(json.dumps(results, indent=1))
    log(f"results: {out}")
    return results


def ratios(names):
    """The paired ratios a set reports: the first target (the adaptor) over each of the others."""
    return [(names[0], n) for n in names[1:]]


def ratio_header(names):
    return " | ".join(f"{a}/{b}" for a, b in ratios(names))


def print_row(title, names, per_name, target, digits=1):
    """One table row: medians per target, then the paired ratios; per_name maps target to run values."""
    med = {n: bl.median(per_name[n]) for n in names}
    pr = {f"{a}/{b}": bl.paired_ratio(per_name[a], per_name[b]) for a, b in ratios(names)}
    cells = " | ".join(fmt(med[n], digits) for n in names)
    rcells = " | ".join(fmt(v, 2) for v in pr.values())
    log(f"| {title} | {cells} | {rcells} | {target} |")
    return {"figure": title, **med, "paired_ratios": pr}


def summarize_static(results, names):
    rows = []
    log("")
    log(f"| figure | {' | '.join(names)} | {ratio_header(names)} | target |")
    log("|---|" + "---|" * (len(names) + len(ratios(names)) + 1))
    for key, metric, unit in (("1k", "rps", "requests/s"), ("1m", "mb_per_s", "MB/s")):
        title = f"{'1 KiB file' if key == '1k' else '1 MiB file'}, {unit}"
        rows.append(print_row(title, names, {n: [r[metric] for r in results[key][n]] for n in names}, "≥ 1.1"))
    pad = " |" * (len(names) - 1 + len(ratios(names)))
    if "adaptor_rss_start_kib" in results:
        log(f"| qvoadaptor idle RSS after start, MiB | {results['adaptor_rss_start_kib'] / 1024:.1f} |{pad} | < 16 |")
        log(f"| qvoadaptor idle RSS after the runs, MiB | {results['adaptor_rss_after_kib'] / 1024:.1f} |{pad} | ≤ 32 |")
    return rows


# ---------------------------------------------------------------- new connections and page loads

CONN_METRICS = ("full", "resumed", "page")
# The page a browser loads: 40 files from 200 B to 300 KiB, scripts and style sheets with
# brotli variants, as a web client's files come.
PAGE_FILES = 40
PAGE_EXTS = ("js", "css", "html", "svg", "json", "woff2", "png", "js")


def make_page(root):
    """The page's files under root/page and the manifest (one URL path a line)."""
    page = root / "page"
    page.mkdir()
    paths = []
    lo, hi = 200, 300 * 1024
    seed = 12345
    for i in range(PAGE_FILES):
        size = round(lo * (hi / lo) ** (i / (PAGE_FILES - 1)))
        ext = PAGE_EXTS[i % len(PAGE_EXTS)]
        # Text-like content that compresses as source does, with some noise so it is not trivial.
        words = []
        while sum(len(w) + 1 for w in words) < size:
            seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
            words.append(f"name{seed % 997}_{(seed >> 10) % 31}")
        data = " ".join(words).encode()[:size]
        name = f"asset-{i:02d}.{ext}"
        (page / name).write_bytes(data)
        if ext in ("js", "css") and size >= 1024:
            subprocess.run(["brotli", "-q", "11", "-k", "-f", str(page / name)], check=True)
        paths.append(f"/page/{name}")
    # Spread the sizes over the list as a page's references come, not smallest first.
    order = sorted(paths, key=lambda p: (int(p.split("-")[1][:2]) * 7) % PAGE_FILES)
    manifest = root.parent / "page.list"
    manifest.write_text("\n".join(order) + "\n")
    return manifest


def connclient(args, sc, port, proc, mode, root, manifest=None, resume=False):
    argv = [str(Path(args.tools) / "connclient"), "--port", str(port), "--cafile", str(sc.cert),
            "--seconds", str(args.seconds), "--server-pid", str(proc.pid)]
    if mode == "page":
        argv += ["--mode", "page", "--conns", "6", "--manifest", str(manifest), "--dir", str(root)]
    else:
        argv += ["--mode", "handshake", "--conns", str(args.handshake_conns), "--path", "/file-1k.js"]
        if resume:
            argv.append("--resume")
    res = bl.run_json(argv, timeout=args.seconds + 120)
    if res["status"] != 0:
        raise RuntimeError(f"connclient {mode} on {proc.name}: {res}")
    return res


def run_conn(args):
    nofile = bl.raise_fd_limit()
    metrics = [m for m in args.metrics if m in CONN_METRICS] or list(CONN_METRICS)
    results = {"set": "conn", "when": datetime.datetime.now().isoformat(timespec="seconds"),
               "machine": bl.machine_note(), "runs": args.runs, "seconds": args.seconds, "nofile": nofile}
    with bl.Scratch(args.enrolctl, keep=args.keep) as sc:
        root = sc.dir / "www"
        root.mkdir()
        (root / "file-1k.js").write_bytes((b"var x = 'abcdefghijklmnopqrstuvwxyz0123456789';\n" * 22)[:1024])
        manifest = make_page(root)
        servers = start_file_servers(args, sc, root)
        names = list(servers)
        log(f"conn: {', '.join(names)}; {', '.join(metrics)}; {args.runs} alternating runs of {args.seconds}s each; "
            f"{bl.machine_note()}")
        for m in metrics:
            per = {n: [] for n in names}
            for i in range(args.runs):
                for n in (names if i % 2 == 0 else names[::-1]):
                    port, proc, _ = servers[n]
                    res = connclient(args, sc, port, proc, "page" if m == "page" else "handshake", root, manifest,
                                     resume=m == "resumed")
                    per[n].append(res)
                    cpu = f"CPU-s client {res['client_cpu_s']:.2f} server {res.get('server_cpu_s', 0):.2f} " \
                          f"of {res['window_s']:.2f}s"
                    if m == "page":
                        log(f"  {m} run {i + 1} {n:10s} p50 {res['p50_ms']:7.2f} ms p99 {res['p99_ms']:7.2f} ms "
                            f"({res['loads']} loads, {res['br_bodies']} br)  {cpu}")
                    else:
                        log(f"  {m} run {i + 1} {n:10s} {res['per_s']:8.0f} conn/s ({res['reused']} resumed)  "
                            f"{cpu}  {res['version']} {res['cipher']}")
            results[m] = per
        if "qvoadaptor" in servers:
            time.sleep(1)
            results["adaptor_rss_after_kib"] = settle_rss(servers["qvoadaptor"][1].pid)
        results["busy"] = bl.busy_compilers()

    results["summary"] = summarize_conn(results, names, metrics)
    out = Path(args.out or (Path(args.tools) / "bench-conn.json"))
    out.write_text(json.dumps(results, indent=1))
    log(f"results: {out}")
    return results


def summarize_conn(results, names, metrics):
    rows = []
    log("")
    log(f"| figure | {' | '.join(names)} | {ratio_header(names)} | target |")
    log("|---|" + "---|" * (len(names) + len(ratios(names)) + 1))

    def cpu_rows(m, per_what, key):
        # CPU per connection (or per load), beside the figure: client and server.
        for who in ("server", "client"):
            vals = {n: [r[f"{who}_cpu_s"] / max(1, r[key]) * 1e6 for r in results[m][n] if f"{who}_cpu_s" in r]
                    for n in names}
            log(f"| ↳ {who} CPU per {per_what}, µs | {' | '.join(fmt(bl.median(vals[n])) for n in names)} |"
                f"{' |' * len(ratios(names))} |")

    for m in metrics:
        if m == "page":
            rows.append(print_row("page load p99, ms", names, {n: [r["p99_ms"] for r in results[m][n]] for n in names},
                                  "≤ 0.9", digits=2))
            rows.append(print_row("page load p50, ms", names, {n: [r["p50_ms"] for r in results[m][n]] for n in names},
                                  "", digits=2))
            cpu_rows(m, "load", "loads")
        else:
            title = f"{'full' if m == 'full' else 'resumed'} handshakes + 1 KiB GET, per second"
            rows.append(print_row(title, names, {n: [r["per_s"] for r in results[m][n]] for n in names}, "≥ 1.0"))
            cpu_rows(m, "connection", "connections")
    return rows


# ---------------------------------------------------------------- bridge

BRIDGE_METRICS = [
    # name, client mode, sessions, figure key, TLS client (loadclient --transport), message
    # size for sink (None: the client's 32 KiB)
    ("stream1", "stream", 1, "mb_per_s", "wss", None),
    ("stream16", "stream", 16, "mb_per_s", "wss", None),
    ("sink1", "sink", 1, "mb_per_s", "wss", None),
    ("sink16", "sink", 16, "mb_per_s", "wss", None),
    # The same with every message's records in one socket write: how the browser sends
    # moves the browser→proxy figures more than anything in the bridges.
    ("sink1w", "sink", 1, "mb_per_s", "wss-onewrite", None),
    ("sink16w", "sink", 16, "mb_per_s", "wss-onewrite", None),
    # Small messages (keystrokes, pointer moves): many frames to a socket read.
    ("sink1s", "sink", 1, "mb_per_s", "wss", 64),
    ("rtt1", "rtt", 1, "rtt_p99_us", "wss", None),
]


class Bridge:
    """One way for the load client to reach the fake proxy."""

    def __init__(self, name, port, proc, client_args):
        self.name, self.port, self.proc, self.client_args = name, port, proc, client_args


def start_bridge(args, sc, name, pport, www, suffix=""):
    if name in ("qvoadaptor", "base"):
        port = bl.free_port()
        p = start_adaptor(args, sc, port, www, connect=pport, name=name + suffix,
                          binary=args.base_qvoadaptor if name == "base" else None)
        return Bridge(name, port, p, ["--cafile", str(sc.cert), "--subprotocol", "qvo12",
                                      "--pm-request", "--addr-request", "--check-units"])
    if name == "websockify":
        port = bl.free_port()
        p = bl.Proc("websockify" + suffix, ["websockify", "--cert", str(sc.cert), "--key", str(sc.key),
                                            f"127.0.0.1:{port}", f"localhost:{pport}"], sc.dir)
        bl.wait_port(port, p)
        return Bridge(name, port, p, ["--cafile", str(sc.cert), "--path", "/"])
    return Bridge("ceiling", pport, None, ["--transport", "tcp"])


def heap_diagnosis(proc):
    """For RSS that stays up after the sessions closed: is it live heap (a leak) or freed
    memory the C library keeps? Asks the process's malloc through gdb, at the very end of
    its use: its bytes in use, then its RSS after malloc_trim(0). None without gdb."""
    if not shutil.which("gdb"):
        return None
    before = proc.log.read_text(errors="replace")
    gdb = ["gdb", "-p", str(proc.pid), "-batch", "-nx"]
    subprocess.run(gdb + ["-ex", "call (void)malloc_stats()"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=60)
    rss_before = bl.status_kib(proc.pid)
    subprocess.run(gdb + ["-ex", "call (int)malloc_trim(0)"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=60)
    rss_trimmed = bl.status_kib(proc.pid)
    time.sleep(0.3)
    stats = proc.log.read_text(errors="replace")[len(before):]
    m = re.search(r"Total \(incl\. mmap\):\s*system bytes\s*=\s*(\d+)\s*in use bytes\s*=\s*(\d+)", stats)
    if not m:
        return None
    return {"heap_system_kib": int(m.group(1)) // 1024, "heap_in_use_kib": int(m.group(2)) // 1024,
            "rss_kib": rss_before, "rss_after_malloc_trim_kib": rss_trimmed}


def client_argv(args, bridge, mode, sessions, proxy, tls="wss", msg=None):
    argv = [str(Path(args.tools) / "loadclient"), "--port", str(bridge.port), "--mode", mode,
            "--sessions", str(sessions), "--warmup", str(args.warmup), "--seconds", str(args.seconds),
            "--proxy-pid", str(proxy.pid), *bridge.client_args]
    if msg:
        argv += ["--msg", str(msg)]
    if bridge.name != "ceiling":
        argv += ["--transport", tls]
    if bridge.proc is not None:
        argv += ["--bridge-pid", str(bridge.proc.pid)]
    return argv


def sink_delivered(proxy, start, sessions):
    """Bytes the fake proxy received in the sink sessions it closed since line index start."""
    got = proxy.wait_lines(lambda l: l.startswith("closed mode=sink"), count=sessions, start=start, timeout=15)
    return sum(int(re.search(r" in=(\d+)", l).group(1)) for l in got), len(got)


def run_client(args, bridge, mode, sessions, proxy, tls="wss", msg=None):
    start = len(proxy.lines)
    res = bl.run_json(client_argv(args, bridge, mode, sessions, proxy, tls, msg),
                      timeout=args.warmup + args.seconds + 120)
    if res.get("failed") or res.get("ready") != sessions or res.get("split_units"):
        raise RuntimeError(f"{bridge.name} {mode} x{sessions}: {res}")
    if mode == "sink":
        # Everything the client sent before closing must reach the proxy.
        # Both count only the bytes after the setup.
        delivered, n = sink_delivered(proxy, start, sessions)
        res["lost_bytes"] = res["total_tx"] - delivered
        res["closed_seen"] = n
    return res


def openssl_speed(cipher):
    """The cipher's throughput on one core (openssl speed runs one process) on 16 KiB blocks, bytes/s."""
    r = subprocess.run(["openssl", "speed", "-evp", cipher, "-seconds", "3", "-mr"],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120, stdin=subprocess.DEVNULL)
    for line in r.stdout.decode().splitlines():
        if line.startswith("+F:"):
            return float(line.split(":")[-1])
    return None


def memory_cycle(args, sc, proxy, bridge, sessions, cycles):
    """Opens `sessions` idle sessions, measures, closes them; repeated `cycles` times."""
    pid = bridge.proc.pid

    def reading():
        rss, pss = bl.tree_memory_kib(pid)
        return {"rss_kib": rss, "pss_kib": pss, "fds": bl.fd_count(pid), "procs": 1 + len(bl.descendants(pid))}

    def idle_client(n):
        return bl.Proc(f"idle-{bridge.name}", client_argv(args, bridge, "idle", n, proxy) +
                       ["--hold", "600", "--setup-timeout", "300"], sc.dir, lines=True, stdin=True)

    def settle(base_fds, timeout=15.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end and (bl.fd_count(pid) > base_fds or bl.descendants(pid)):
            time.sleep(0.05)
        time.sleep(0.5)

    # Warm up: lazily made pools and caches are not a per-session cost.
    c = idle_client(16)
    c.wait_lines(lambda l: l.startswith('{"ready"'), timeout=120)
    c.p.stdin.write(b"go\n")
    c.p.stdin.flush()
    c.p.wait(60)
    c.close()
    time.sleep(0.5)
    base = reading()
    settle(base["fds"])
    base = reading()
    out = {"sessions": sessions, "base": base, "cycles": []}
    for _ in range(cycles):
        c = idle_client(sessions)
        ready = c.wait_lines(lambda l: l.startswith('{"ready"'), timeout=360)
        if not ready or json.loads(ready[0])["ready"] != sessions:
            c.close()
            raise RuntimeError(f"{bridge.name}: idle sessions not all open: {ready}")
        time.sleep(1)
        open_ = reading()
        c.p.stdin.write(b"go\n")
        c.p.stdin.flush()
        c.p.wait(120)
        res = json.loads(c.wait_lines(lambda l: l.startswith('{"mode"'), timeout=10)[0])
        c.close()
        settle(base["fds"])
        after = reading()
        out["cycles"].append({"open": open_, "after": after, "client": res})
        log(f"  memory {bridge.name}: base {base['rss_kib']} KiB {base['fds']} fds; {sessions} open: "
            f"{open_['rss_kib']} KiB (PSS {open_['pss_kib']}) {open_['fds']} fds {open_['procs']} procs; "
            f"closed: {after['rss_kib']} KiB {after['fds']} fds")
    if bridge.name == "qvoadaptor":
        out["heap"] = heap_diagnosis(bridge.proc)
        if out["heap"]:
            h = out["heap"]
            log(f"  heap after the cycles: {h['heap_in_use_kib']} KiB in use of {h['heap_system_kib']} KiB held; "
                f"RSS {h['rss_kib']} KiB, after malloc_trim(0) {h['rss_after_malloc_trim_kib']} KiB")
    return out


def run_bridge(args):
    nofile = bl.raise_fd_limit()
    results = {"set": "bridge", "when": datetime.datetime.now().isoformat(timespec="seconds"),
               "machine": bl.machine_note(), "runs": args.runs, "seconds": args.seconds, "warmup": args.warmup,
               "nofile": nofile}
    tools = Path(args.tools)
    with bl.Scratch(args.enrolctl, keep=args.keep) as sc:
        proxy = bl.Proc("fakeproxy", [str(tools / "fakeproxy")], sc.dir, lines=True)
        got = proxy.wait_lines(lambda l: l.startswith("listening "), timeout=10)
        if not got:
            raise RuntimeError("fakeproxy did not start; see " + str(proxy.log))
        pport = int(got[0].split()[1])
        www = sc.dir / "www"
        www.mkdir()

        bridges = [start_bridge(args, sc, n, pport, www) for n in ("qvoadaptor", "base", "websockify", "ceiling")
                   if n in args.targets or (n == "base" and args.base)]
        names = [b.name for b in bridges]
        log(f"bridge: {', '.join(names)}; {args.runs} alternating runs, {args.warmup}s warm-up + "
            f"{args.seconds}s window; {bl.machine_note()}")

        metrics = [m for m in BRIDGE_METRICS if m[0] in args.metrics]
        for name, mode, sessions, key, tls, msg in metrics:
            per = {n: [] for n in names}
            for i in range(args.runs):
                order = bridges[i % len(bridges):] + bridges[:i % len(bridges)]
                for b in order:
                    res = run_client(args, b, mode, sessions, proxy, tls, msg)
                    per[b.name].append(res)
                    extra = ""
                    if "bridge_mb_per_cpu_s" in res:
                        extra += f" {res['bridge_mb_per_cpu_s']:8.0f} MB/CPU-s"
                    if "client_cpu_s" in res:
                        # Who was busy in the window: a party near window_s CPU-seconds was the limit.
                        extra += (f"  CPU-s bridge {res.get('bridge_cpu_s', 0):.2f} client {res['client_cpu_s']:.2f}"
                                  f" proxy {res.get('proxy_cpu_s', 0):.2f} of {res['window_s']:.2f}s")
                    if res.get("lost_bytes"):
                        extra += f" LOST {res['lost_bytes']} bytes at close"
                    if res.get("close_failed"):
                        extra += f" close errors {res['close_failed']}"
                    if key == "rtt_p99_us":
                        log(f"  {name} run {i + 1} {b.name:10s} p50 {res['rtt_p50_us']:8.1f} us "
                            f"p99 {res['rtt_p99_us']:8.1f} us{extra}")
                    else:
                        log(f"  {name} run {i + 1} {b.name:10s} {res['mb_per_s']:8.1f} MB/s{extra}")
            results[name] = per

        if "memory" in args.metrics:
            # Fresh processes, so that the first cycle starts from a server that has served nothing else.
            results["memory"] = {}
            for b in bridges:
                if b.proc is not None and (b.name == "qvoadaptor" or args.peer_memory):
                    fresh = start_bridge(args, sc, b.name, pport, www, suffix="-memory")
                    results["memory"][b.name] = memory_cycle(args, sc, proxy, fresh, args.idle_sessions,
                                                             args.cycles)
                    fresh.proc.close()
        if "openssl" in args.metrics:
            # The adaptor may pick AES-256 where a browser prefers AES-128: both are shown.
            results["openssl_16k_bytes_per_s"] = {c: openssl_speed(c) for c in ("aes-128-gcm", "aes-256-gcm")}
        results["busy"] = bl.busy_compilers()

    results["summary"] = summarize_bridge(results, names)
    out = Path(args.out or (Path(args.tools) / "bench-bridge.json"))
    out.write_text(json.dumps(results, indent=1))
    log(f"results: {out}")
    return results


def summarize_bridge(results, names):
    titles = {"stream1": ("proxy→browser, 1 session, MB/s", "≥ 2×"),
              "stream16": ("proxy→browser, 16 sessions, MB/s", "≥ 4×"),
              "sink1": ("browser→proxy, 1 session, MB/s", "≥ 2×"),
              "sink16": ("browser→proxy, 16 sessions, MB/s", "≥ 2×"),
              "sink1w": ("browser→proxy, 1 session, a message a write, MB/s", "≥ 2×"),
              "sink16w": ("browser→proxy, 16 sessions, a message a write, MB/s", "≥ 2×"),
              "sink1s": ("browser→proxy, 1 session, 64-byte messages, MB/s", ""),
              "rtt1": ("round trip p99, µs", "≤ 0.5×")}
    peer = "websockify" if "websockify" in names else "base" if "base" in names else None
    cols = names
    rows = []
    log("")
    log(f"| figure | {' | '.join(cols)} | paired ratio qvoadaptor/{peer} | target |")
    log("|---|" + "---|" * (len(cols) + 2))
    for name, (title, target) in titles.items():
        if name not in results:
            continue
        key = "rtt_p99_us" if name.startswith("rtt") else "mb_per_s"
        med = {n: bl.median([r[key] for r in results[name][n]]) for n in cols}
        ratio = None
        if "qvoadaptor" in cols and peer:
            ratio = bl.paired_ratio([r[key] for r in results[name]["qvoadaptor"]],
                                    [r[key] for r in results[name][peer]])
        rows.append({"figure": title, **med, "paired_ratio": ratio})
        log(f"| {title} | {' | '.join(fmt(med[n]) for n in cols)} | {fmt(ratio, 2)} | {target} |")
        if name.startswith("rtt"):
            med50 = {n: bl.median([r["rtt_p50_us"] for r in results[name][n]]) for n in cols}
            log(f"| round trip p50, µs | {' | '.join(fmt(med50[n]) for n in cols)} | | |")
        else:
            cpu = {n: bl.median([r.get("bridge_mb_per_cpu_s") for r in results[name][n]]) for n in cols}
            if any(v is not None for v in cpu.values()):
                log(f"| ↳ MB per bridge CPU-second | {' | '.join(fmt(cpu[n]) for n in cols)} | | "
                    f"{'≥ 1000' if name == 'stream16' else ''} |")
    for n, m in results.get("memory", {}).items():
        base = m["base"]
        for i, cyc in enumerate(m["cycles"]):
            per = (cyc["open"]["rss_kib"] - base["rss_kib"]) / m["sessions"]
            pss = (cyc["open"]["pss_kib"] - base["pss_kib"]) / m["sessions"]
            log(f"| {n}: RSS (PSS) growth per idle session, KiB (cycle {i + 1}) | {per:.1f} ({pss:.1f}) | | | ≤ 128 |")
            log(f"| {n}: after closing, RSS Δ KiB / descriptors Δ (cycle {i + 1}) | "
                f"{cyc['after']['rss_kib'] - base['rss_kib']} / {cyc['after']['fds'] - base['fds']} | | | 0 fds |")
        if m.get("heap"):
            h = m["heap"]
            log(f"| {n}: after the cycles, heap in use / held by malloc, KiB | {h['heap_in_use_kib']} / "
                f"{h['heap_system_kib']} | | | |")
            log(f"| {n}: after the cycles, RSS / RSS after malloc_trim(0), KiB | {h['rss_kib']} / "
                f"{h['rss_after_malloc_trim_kib']} | | | |")
    for c, v in results.get("openssl_16k_bytes_per_s", {}).items():
        if v:
            log(f"| openssl speed -evp {c}, 16 KiB blocks, one core, MB/s | {v / 1e6:,.0f} | | | |")
    suites = {n: results[k][n][0].get("cipher") for k in titles if k in results for n in cols}
    log("TLS suites: " + ", ".join(f"{n} {c}" for n, c in suites.items() if c))
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("set", choices=["static", "conn", "bridge", "all"])
    ap.add_argument("--build", default=str(bl.REPO / "build"), help="release build of the programs")
    ap.add_argument("--tools", default=str(bl.REPO / "build-bench" / "bench"), help="where the load tools were built (loadclient, fakeproxy)")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=4)
    ap.add_argument("--warmup", type=float, default=1)
    ap.add_argument("--targets", default="qvoadaptor,nginx,nginx-ofc,websockify,ceiling",
                    help="which servers to run (comma-separated)")
    ap.add_argument("--metrics", default="stream1,stream16,sink1,sink16,sink1w,sink16w,sink1s,rtt1,memory,openssl",
                    help="bridge: stream1,stream16,sink1,sink16,rtt1,memory,openssl; conn: full,resumed,page "
                         "(all three when none is named)")
    ap.add_argument("--handshake-conns", type=int, default=8, help="conn: concurrent connections of the handshake runs")
    ap.add_argument("--idle-sessions", type=int, default=1000)
    ap.add_argument("--cycles", type=int, default=3, help="open/close cycles of the idle sessions")
    ap.add_argument("--peer-memory", action="store_true", help="also measure websockify's memory (forks per session)")
    ap.add_argument("--conns-1k", type=int, default=32)
    ap.add_argument("--conns-1m", type=int, default=8)
    ap.add_argument("--wrk-threads", type=int, default=2)
    ap.add_argument("--out", help="JSON results file")
    ap.add_argument("--base", help="another release build whose adaptor runs beside this one as 'base' "
                                   "(before/after comparisons of a change)")
    ap.add_argument("--keep", action="store_true", help="keep the scratch directory (logs)")
    args = ap.parse_args()
    if args.runs < 1 or args.runs > 50 or args.seconds <= 0 or args.seconds > 120:
        ap.error("runs must be 1..50 and seconds 0..120")
    args.targets = args.targets.split(",")
    args.metrics = args.metrics.split(",")
    args.qvoadaptor = str(Path(args.build) / "src" / "qvoadaptor" / "qvoadaptor")
    args.enrolctl = str(Path(args.build) / "src" / "enrolctl" / "enrolctl")
    args.base_qvoadaptor = str(Path(args.base) / "src" / "qvoadaptor" / "qvoadaptor") if args.base else None
    sets = ["static", "conn", "bridge"] if args.set == "all" else [args.set]
    out = args.out
    for s in sets:
        if out and len(sets) > 1:
            args.out = str(Path(out).with_name(f"{Path(out).stem}-{s}{Path(out).suffix}"))
        {"static": run_static, "conn": run_conn, "bridge": run_bridge}[s](args)


if __name__ == "__main__":
    try:
        main()
    finally:
        bl.stop_all()
