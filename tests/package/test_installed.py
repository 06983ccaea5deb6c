"""The package as installed: its tree is extracted and, inside a private mount namespace,
mounted where the package puts it (/opt/vastel-connection-node, /var/opt/vastel-connection-node),
so the wrappers, the runtime link and the absolute paths work as on a real node while the
machine's own /opt, /var/opt and /etc stay untouched."""
import os
import re
import shutil
import socket
import ssl
import subprocess
import time
from pathlib import Path

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import serialization

import nodetest
from conftest import NAME, extract
from ports import free_port
from qvoauth_native_env import PASSWORD, need_root, set_files_only
from qvoauth_pam_env import add_alice, pam

HOME = f"/opt/{NAME}"
STATE = f"/var/opt/{NAME}"


class Installed:
    def __init__(self, root: Path):
        self.root = root
        self.etc = None  # a nodetest.PrivateEtc to mount on /etc

    def mounts(self):
        lines = [
            "mount -t tmpfs -o mode=0755 node-opt /opt",
            f"mkdir {HOME} && mount --bind '{self.root}{HOME}' {HOME}",
            "mount -t tmpfs -o mode=0755 node-var-opt /var/opt",
            f"mkdir {STATE} && mount --bind '{self.root}{STATE}' {STATE}",
        ]
        if self.etc:
            lines.append(f"mount --bind '{self.etc.path}' /etc")
        return lines

    def argv(self, argv):
        script = "".join(f"{m} || exit 99\n" for m in self.mounts()) + 'exec "$@"\n'
        return ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", *argv]

    def run(self, *argv, env=None, timeout=60):
        """Runs argv inside the installed view from /, without the programs' environment."""
        return subprocess.run(self.argv(list(argv)), env=env or nodetest.clean_env(), cwd="/",
                              capture_output=True, text=True, timeout=timeout)

    def sbin(self, program):
        return str(self.root / "usr/sbin" / program)

    def state(self, rel):
        return self.root / STATE.lstrip("/") / "runtime" / rel


@pytest.fixture
def node(deb, tmp_path):
    need_root()
    return Installed(extract(deb, tmp_path / "root"))


def test_enrolctl_on_the_path_makes_the_node_key_in_the_installed_home(node):
    r = node.run(node.sbin("enrolctl"), "gencert")
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.endswith("Successfully created certificate.")
    key, cert = node.state("keys/qvopriv.pem"), node.state("keys/qvocert.pem")
    assert key.stat().st_mode & 0o777 == 0o600
    private = serialization.load_pem_private_key(key.read_bytes(), None)
    certified = x509.load_pem_x509_certificate(cert.read_bytes()).public_key()
    assert certified.public_numbers() == private.public_key().public_numbers()


def test_wrapper_sets_varor_home_only_when_unset(node, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    (elsewhere / "runtime/keys").mkdir(parents=True)
    r = node.run(node.sbin("enrolctl"), "gencert", env=nodetest.clean_env(VAROR_HOME=elsewhere))
    assert r.returncode == 0, r.stdout + r.stderr
    assert (elsewhere / "runtime/keys/qvopriv.pem").exists()
    assert not node.state("keys/qvopriv.pem").exists()


def test_checkport_and_checkuser_on_the_installed_node(node):
    with socket.socket() as taken:
        taken.bind(("0.0.0.0", 0))
        taken.listen()
        port = taken.getsockname()[1]
        assert node.run(node.sbin("enrolctl"), "checkport", str(port)).returncode == 5
    assert node.run(node.sbin("enrolctl"), "checkport", str(free_port())).returncode == 0

    # An ordinary account can make its session directory under the installation directory.
    r = node.run(node.sbin("enrolctl"), "checkuser", "nobody", HOME)
    assert r.returncode == 0, r.stderr
    assert f"{HOME}/runtime/sessions/test-l is accessible" in r.stderr
    assert list(node.state("sessions").iterdir()) == []


def test_adaptor_serves_the_installed_home_with_the_node_certificate(node):
    assert node.run(node.sbin("enrolctl"), "gencert").returncode == 0
    node.state("qvoadaptor/download/hello.txt").write_text("from the download area\n")
    port = free_port()
    proc = subprocess.Popen(node.argv([node.sbin("qvoadaptor"), "-standalone", "-listen", str(port)]),
                            env=nodetest.clean_env(), cwd="/", stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        ctx = ssl.create_default_context(cafile=str(node.state("keys/qvocert.pem")))
        ctx.check_hostname = False
        deadline = time.monotonic() + 30
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=5) as raw, \
                        ctx.wrap_socket(raw) as tls:
                    tls.sendall(b"GET /download/hello.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    answer = b""
                    while chunk := tls.recv(65536):
                        answer += chunk
                break
            except (ConnectionRefusedError, ConnectionResetError, ssl.SSLEOFError):
                if proc.poll() is not None:
                    pytest.fail(f"qvoadaptor ended: {proc.communicate()[1].decode()}")
                assert time.monotonic() < deadline, "qvoadaptor did not serve in time"
                time.sleep(0.1)
        assert answer.startswith(b"HTTP/1.1 200") and answer.endswith(b"from the download area\n")
    finally:
        proc.terminate()
        proc.communicate(timeout=60)


@pytest.mark.parametrize("password, succeeds", [(PASSWORD, True), ("wrong-password", False)])
def test_pam_service_file_authenticates_with_the_system_stacks(node, tmp_path, password, succeeds,
                                                               monkeypatch):
    # The packaged service file in a private /etc whose common-* stacks are Debian's own.
    node.etc = nodetest.PrivateEtc(tmp_path)
    set_files_only(node.etc)
    os.chmod(node.etc.path / "shadow", 0o640)
    (node.etc.path / "pam.d" / NAME).write_bytes((node.root / "etc/pam.d" / NAME).read_bytes())
    add_alice(node.etc)
    monkeypatch.setenv("QVOAUTH", str(node.root / HOME.lstrip("/") / "qvoauth"))
    r = pam(node.etc, password=password, wrap=lambda _argv: node.argv([f"{HOME}/qvoauth"]))
    assert r.rc == 0, r.stderr
    assert r.final.kind == ("success" if succeeds else "failed")


def test_tmpfiles_rule_ages_old_logs_and_keeps_the_registration_result(node):
    logs = node.state("logs")
    old = time.time() - 40 * 86400
    for name, mtime in [("qvoadaptor-2020-01-01--00.00.00.log", old), ("registrationresult.txt", old),
                        ("qvoadaptor-new.log", time.time())]:
        (logs / name).write_text("x\n")
        os.utime(logs / name, (time.time(), mtime))  # read today, written long ago
    rule = node.root / f"usr/lib/tmpfiles.d/{NAME}.conf"
    r = node.run("systemd-tmpfiles", "--clean", str(rule))
    assert r.returncode == 0, r.stderr
    assert sorted(p.name for p in logs.iterdir()) == ["qvoadaptor-new.log", "registrationresult.txt"]


def test_example_unit_passes_systemd_verification(node):
    unit = node.root / f"usr/share/doc/{NAME}/examples/vastel-qvoadaptor.service"
    # MANPATH lets the verification find qvoadaptor(8), named by the unit's Documentation=.
    r = node.run("systemd-analyze", "verify", str(unit),
                 env=nodetest.clean_env(MANPATH=node.root / "usr/share/man"))
    assert r.returncode == 0 and r.stdout + r.stderr == "", r.stdout + r.stderr


# The example unit's exposure as systemd-analyze scored it when it became a notify unit.
EXPOSURE_LIMIT = 1.4


def test_example_unit_exposure_no_worse(node):
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze not installed")
    unit = node.root / f"usr/share/doc/{NAME}/examples/vastel-qvoadaptor.service"
    r = subprocess.run(["systemd-analyze", "security", "--offline=true", "--no-pager", str(unit)],
                       capture_output=True, text=True, timeout=60)
    m = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", r.stdout)
    assert m, r.stdout + r.stderr
    assert float(m.group(1)) <= EXPOSURE_LIMIT, r.stdout
    # The notify protocol, restarts on failure only and a stop timeout above the drain's bound.
    text = unit.read_text()
    assert "Type=notify" in text.splitlines() and "Restart=on-failure" in text.splitlines()
    drain = re.search(r"-draintimeout (\d+)s", text)
    stop = re.search(r"^TimeoutStopSec=(\d+)s$", text, re.M)
    assert drain and stop and int(drain.group(1)) < int(stop.group(1)), text
