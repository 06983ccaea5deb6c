"""scripts/run-demo: it reports the address only when its own adaptor serves the port."""
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
from ports import free_port  # noqa: E402
BUILD_DIR = Path(os.environ.get("NODE_BUILD_DIR", REPO / "build-check"))


def start_demo(port):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VAROR_", "PM_ACCEPTED"))}
    env.update(DEMO_PORT=str(port), DEMO_PROXY_PORT=str(free_port()))
    return subprocess.Popen([str(REPO / "scripts/run-demo"), str(BUILD_DIR)], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)


def test_port_taken_by_another_program_fails_clearly():
    with socket.socket() as other:
        other.bind(("0.0.0.0", 0))
        other.listen()
        port = other.getsockname()[1]
        demo = start_demo(port)
        out, err = demo.communicate(timeout=120)
    assert demo.returncode != 0
    assert "Sample web client" not in out
    assert f"port {port} is already in use by python3 (pid {os.getpid()})" in err


def test_own_adaptor_serving_is_reported_and_stopped_with_the_demo():
    port = free_port()
    demo = start_demo(port)
    try:
        deadline = time.monotonic() + 120
        line = ""
        while "Sample web client" not in line:
            line = demo.stdout.readline()
            assert line or demo.poll() is None, demo.stderr.read()
            assert time.monotonic() < deadline
        assert f"https://localhost:{port}/" in line
        with socket.create_connection(("127.0.0.1", port), timeout=5):
            pass
    finally:
        os.killpg(demo.pid, signal.SIGINT)
        demo.communicate(timeout=60)
    assert demo.returncode == 0
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        raise AssertionError("the adaptor still serves after the demo ended")
    except ConnectionRefusedError:
        pass
