"""qvoadaptor as a process: banner, command line, environment, log files, signals and
the exit sequence."""
import os
import re
import signal
import socket
import stat

import pytest

from adaptor_run import (BANNER, DATE, connect, free_port, log_files, read_response, start_standalone,
                         tls_context)
from nodetest import clean_env, program, run
from pm_adaptor import AdaptorPM

OPTIONS = ["listen", "cert", "key", "root", "logdir", "loglevel", "logdays", "connect", "conntimeout",
           "standalone", "version", "hstsmaxage", "trustedproxies", "proxyprotocol", "confineroot", "cachesize",
           "metrics", "draintimeout"]


def adaptor(*args, env=None, **kw):
    return run([program("qvoadaptor"), *[str(a) for a in args]], env=env if env is not None else clean_env(), **kw)


def check_banner(stdout):
    lines = stdout.decode().split("\n")
    assert len(lines) == 3 and lines[2] == "", stdout
    assert BANNER.fullmatch(lines[0]), lines[0]
    assert lines[1], "a notice line follows the banner"


def check_usage(stderr):
    text = stderr.decode()
    for name in OPTIONS:
        assert f"  -{name}" in text, name
    for shown in ['port to serve https / wss on (default 0)',
                  'https certificate file (default "$VAROR_HOME/runtime/keys/qvocert.pem")',
                  'http header read timeout (default 1m)',
                  'connect directly to proxy (not pm) (default false)',
                  'HSTS max age (in seconds) (default 31536000)',
                  'whose X-Real-IP / X-Forwarded-For are believed (default "127.0.0.0/8,::1")']:
        assert shown in text


def err_lines(result):
    lines = result.stderr.decode().splitlines()
    for line in lines:
        assert re.match(DATE, line), line
    return [line[20:] for line in lines]


def test_version_needs_no_environment():
    r = adaptor("-version", env=clean_env(VAROR_HOME=None))
    assert (r.returncode, r.stderr) == (0, b"")
    check_banner(r.stdout)


@pytest.mark.parametrize("args", [["-h"], ["-help"], ["--help"]])
def test_help_lists_every_option(args):
    r = adaptor(*args)
    assert r.returncode == 0
    check_banner(r.stdout)
    check_usage(r.stderr)


BAD = [
    (["-nosuch"], "unknown option: -nosuch"),
    (["-listen", "443x"], 'invalid value "443x" for option -listen'),
    (["-listen=-1"], 'invalid value "-1" for option -listen'),
    (["-connect", "4294967296"], 'invalid value "4294967296" for option -connect'),
    (["-conntimeout", "5"], 'invalid value "5" for option -conntimeout'),
    (["--standalone=maybe"], 'invalid value "maybe" for option -standalone'),
    (["-listen"], "option needs a value: -listen"),
    (["-standalone", "stray"], "unexpected argument: stray"),
    (["-trustedproxies", "10.0.0.0/8,nope"], 'invalid trusted proxy "nope"'),
]


@pytest.mark.parametrize("args,error", BAD, ids=[" ".join(a) for a, _ in BAD])
def test_bad_command_line(args, error):
    # Never reaches the environment: no VAROR_HOME needed for the status 2.
    r = adaptor(*args, env=clean_env(VAROR_HOME=None))
    assert r.returncode == 2
    check_banner(r.stdout)
    assert r.stderr.decode().startswith(error)
    check_usage(r.stderr)


def test_missing_varor_home():
    r = adaptor("-standalone", "-listen", free_port(), env=clean_env(VAROR_HOME=None))
    assert r.returncode == 1
    check_banner(r.stdout)
    assert err_lines(r) == ["VAROR_HOME not set",
                            "Unable to start qvoadaptor: This qvoadaptor must be executed by Proxy Manager"]


def test_standalone_needs_a_port(adaptor_home):
    r = adaptor("-standalone", env=clean_env(VAROR_HOME=adaptor_home))
    assert r.returncode == 1
    assert err_lines(r) == ["You must specify a listening port to use standalone mode"]
    assert log_files(adaptor_home) == []


def header_lines(path):
    lines = path.read_text().splitlines()
    for line in lines:
        assert re.match(DATE, line), line
    return [line[20:] for line in lines]


@pytest.mark.parametrize("umask", [0o000, 0o022])
def test_pm_mode_log_file_without_pm_channel(adaptor_home, umask):
    """Without PM_ACCEPTED_SOCKET_FD the listener refuses: a fatal line in the new log file."""
    r = adaptor(env=clean_env(VAROR_HOME=adaptor_home), preexec_fn=lambda: os.umask(umask))
    assert r.returncode == 1
    check_banner(r.stdout)
    assert r.stderr == b""
    [path] = log_files(adaptor_home)
    assert re.fullmatch(r"qvoadaptor-\d{4}-\d{2}-\d{2}--\d{2}\.\d{2}\.\d{2}\.log", path.name)
    assert stat.S_IMODE(path.stat().st_mode) == 0o666 & ~umask
    lines = header_lines(path)
    banner, notice = r.stdout.decode().splitlines()
    assert lines[:2] == [banner, notice]
    assert re.fullmatch(r"build \d+ of [^_]+ revision [0-9a-f]{11}", lines[2])
    assert lines[3:] == ["qvoadaptor must be launched by qvopm"]


def test_empty_varor_home_puts_logs_under_the_working_directory(tmp_path):
    (tmp_path / "runtime" / "logs").mkdir(parents=True)
    r = adaptor(env=clean_env(VAROR_HOME=""), cwd=tmp_path)
    assert r.returncode == 1
    [path] = (tmp_path / "runtime" / "logs").iterdir()
    assert header_lines(path)[-1] == "qvoadaptor must be launched by qvopm"


def test_log_directory_missing_is_fatal_on_standard_error(adaptor_home):
    missing = adaptor_home / "nowhere"
    r = adaptor("-logdir", "$VAROR_HOME/nowhere", env=clean_env(VAROR_HOME=adaptor_home))
    assert r.returncode == 1
    [line] = err_lines(r)
    assert line.startswith(f"open {missing}/qvoadaptor-") and line.endswith(".log: No such file or directory")


def test_logdir_is_cleaned_after_home_substitution(adaptor_home):
    (adaptor_home / "b").mkdir()
    r = adaptor("-logdir", "$VAROR_HOME/a/../b", env=clean_env(VAROR_HOME=adaptor_home))
    assert r.returncode == 1
    assert len(list((adaptor_home / "b").iterdir())) == 1


SIGNALS = [(signal.SIGTERM, "terminated"), (signal.SIGINT, "interrupt"), (signal.SIGHUP, "hangup"),
           (signal.SIGQUIT, "quit")]


@pytest.mark.parametrize("sig,name", SIGNALS, ids=[n for _, n in SIGNALS])
def test_signal_runs_the_exit_sequence(adaptor_home, sig, name):
    port = free_port()
    # A never-read PM channel variable: stand-alone mode must not look at it.
    with start_standalone(adaptor_home, port, PM_ACCEPTED_SOCKET_FD="not a number") as a:
        with connect(port, tls_context(adaptor_home / "runtime/keys/qvocert.pem")) as s:
            s.sendall(b"GET /no-such-file HTTP/1.1\r\nHost: localhost\r\n\r\n")
            assert read_response(s)[0] == 404
        a.signal(sig)
        assert a.wait() == 0
    assert [line[20:] for line in a.err] == [f"[signal] Received {name}", "http server closed",
                                             "Waiting for active connections to close", "Exiting"]
    assert log_files(adaptor_home) == []


def test_loglevel_0_keeps_the_unconditional_lines(adaptor_home):
    port = free_port()
    with start_standalone(adaptor_home, port, "-loglevel", 0) as a:
        a.signal()
        assert a.wait() == 0
    assert [line[20:] for line in a.err] == ["http server closed", "Waiting for active connections to close",
                                             "Exiting"]


def test_second_signal_during_the_exit_sequence_is_ignored(adaptor_home):
    port = free_port()
    with start_standalone(adaptor_home, port, "-loglevel", 3) as a:
        # A request whose body is still awaited holds the exit sequence open; the interim
        # answer shows that the server is reading it.
        s = connect(port, tls_context(adaptor_home / "runtime/keys/qvocert.pem"))
        s.sendall(b"PUT /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n")
        assert s.recv(100) == b"HTTP/1.1 100 Continue\r\n\r\n"
        a.signal()
        a.wait_err("Waiting for active connections to close")
        a.signal(signal.SIGTERM)
        a.signal(signal.SIGINT)
        a.wait_err(r"\[signal\] Received interrupt - ignored")
        assert a.proc.poll() is None
        # The request in progress is still answered, then its connection closed.
        s.sendall(b"data")
        assert read_response(s)[0] >= 200
        assert read_response(s) is None
        assert a.wait() == 0
    assert a.err[-1][20:] == "Exiting"


def test_idle_keep_alive_connection_does_not_hold_the_exit(adaptor_home):
    port = free_port()
    with start_standalone(adaptor_home, port, "-conntimeout", "10m") as a:
        with connect(port, tls_context(adaptor_home / "runtime/keys/qvocert.pem")) as s:
            s.sendall(b"GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n")
            assert read_response(s)[0] == 404
            # Exiting long before the read time-out: the idle connection was closed.
            a.signal()
            assert a.wait() == 0


FAILS = [
    ("port_in_use", None, lambda home, port: rf"listen on port {port}: Address already in use"),
    ("port_range", ["-listen", "70000"], lambda home, port: r"listen on port 70000: invalid port"),
    ("cert_missing", ["-cert", "$VAROR_HOME/none.pem"],
     lambda home, port: rf"certificate {home}/none.pem: .*No such file"),
    ("key_is_cert", ["-key", "$VAROR_HOME/runtime/keys/qvocert.pem"],
     lambda home, port: rf"key {home}/runtime/keys/qvocert.pem: "),
    # Unreadable even for root: a directory where the file should be.
    ("cert_unreadable", ["-cert", "$VAROR_HOME/runtime/keys"], lambda home, port: rf"certificate {home}/runtime/keys: "),
    ("key_unreadable", ["-key", "$VAROR_HOME/runtime/keys"], lambda home, port: rf"key {home}/runtime/keys: "),
    ("address_in_use", ["-listen", "PORT_ON_127.0.0.1"],
     lambda home, port: rf"listen on 127.0.0.1:{port}: Address already in use"),
]


@pytest.mark.parametrize("case,args,error", FAILS, ids=[c for c, _, _ in FAILS])
def test_serving_that_cannot_start_ends_in_order(adaptor_home, case, args, error):
    """Stand-alone, a start that never serves fails (1) after the same exit sequence."""
    port = free_port()
    args = [f"127.0.0.1:{port}" if a == "PORT_ON_127.0.0.1" else a for a in args or []]
    with socket.socket() as taken:
        if case.endswith("in_use"):
            taken.bind(("127.0.0.1", port))
            taken.listen()
        argv = ["-standalone", "-listen", port, *args]
        r = adaptor(*argv, env=clean_env(VAROR_HOME=adaptor_home))
    assert r.returncode == 1
    lines = err_lines(r)
    assert len(lines) == 3, lines
    assert re.match(error(adaptor_home, port), lines[0]), lines
    assert lines[1:] == ["Waiting for active connections to close", "Exiting"]


def test_pm_mode_start_that_cannot_serve_still_exits_0(adaptor_home):
    """The Proxy Manager relies on the old status: PM mode keeps 0 for a busy port."""
    port = free_port()
    keys = adaptor_home / "runtime/keys"
    with socket.socket() as taken, AdaptorPM(cert=keys / "qvocert.pem", key=keys / "qvopriv.pem") as pm:
        taken.bind(("127.0.0.1", port))
        taken.listen()
        proc = pm.spawn([program("qvoadaptor"), "-listen", str(port), "-connect", str(pm.connect_port)],
                        env=clean_env(VAROR_HOME=adaptor_home))
        proc.communicate(timeout=30)
        assert proc.returncode == 0
        assert pm.wait_channel_end(10)
    [path] = log_files(adaptor_home)
    assert header_lines(path)[3:] == [f"listen on port {port}: Address already in use",
                                      "Waiting for active connections to close", "Exiting"]
