"""The bridge under churn (bench/soak.py) against this build's adaptor: a minute of 200
sessions opening, moving checked bytes both ways, closing or cut without a close; short
runs through a relay that loses or swaps one byte, which the byte checks must catch; and
the conditions on descriptors and memory failing where they should."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from nodetest import program

BENCH = Path(__file__).resolve().parents[2] / "bench"
sys.path.insert(0, str(BENCH))
import soak  # noqa: E402


# AddressSanitizer keeps up to 256 MiB of freed memory in quarantine and never hands memory
# back to the system by default: the adaptor's RSS would grow for the whole minute whatever
# it did. With a small quarantine and memory handed back, RSS follows what is in use (plus
# the quarantine, hence the looser limit of the run below).
SOAK_ASAN = "quarantine_size_mb=16:allocator_release_to_os_interval_ms=500"


def run_soak(out, *args, timeout):
    env = dict(os.environ, ASAN_OPTIONS=":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), SOAK_ASAN])))
    r = subprocess.run([sys.executable, str(BENCH / "soak.py"), "--qvoadaptor", program("qvoadaptor"),
                        "--enrolctl", program("enrolctl"), "--out-dir", str(out), *map(str, args)], env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=timeout)
    output = r.stdout.decode(errors="replace")
    results = out / "soak.json"
    assert results.exists(), output
    return r.returncode, json.loads(results.read_text()), output


def test_a_minute_of_churn(tmp_path):
    status, res, output = run_soak(tmp_path, "--sessions", 200, "--seconds", 60, "--life", "1:15",
                                   "--sample-interval", 5, "--rss-ref", 20, "--rss-limit-mib", 32, timeout=600)
    assert status == 0 and res["passed"], output
    assert [c["name"] for c in res["checks"]] == ["sessions", "descriptors", "rss", "exit"]
    # The churn did what it is for: sessions of every ending, bytes both ways.
    assert res["sessions_closed"] > 200 and all(n > 0 for n in res["sessions_cut"].values()), output
    assert res["upstream_bytes"] > 1_000_000 and res["downstream_bytes"] > 10_000_000, output
    assert res["start"]["sessions_open_proxy_tcp"] == 0 and res["end"]["sessions_open_proxy_tcp"] == 0
    rows = (tmp_path / "soak.csv").read_text().splitlines()
    assert rows[0].split(",") == soak.COLUMNS and len(rows) >= 12
    assert max(int(r.split(",")[6]) for r in rows[1:]) > 100  # sessions were open at once
    assert (tmp_path / "soak.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # The client kept to the adaptor's message limit and reached it: a message of exactly the
    # limit went through, and no session was closed for a broken rule.
    assert res["largest_message"] == 32768 and res["rule_breaks"] == [], output


@pytest.mark.parametrize("fault", ["drop-up", "swap-up", "drop-down", "swap-down"])
def test_a_lost_or_swapped_byte_fails_the_run(tmp_path, fault):
    status, res, output = run_soak(tmp_path, "--sessions", 3, "--seconds", 4, "--life", "3:3", "--interval", 0.2,
                                   "--cut-fraction", 0, "--rss-ref", 0, "--io-timeout", 10, "--fault", fault,
                                   timeout=300)
    checks = {c["name"]: c["passed"] for c in res["checks"]}
    assert status == 1 and checks == {"sessions": False, "descriptors": True, "rss": True, "exit": True}, output
    # Caught on the side that reads the direction the relay spoiled, and only there.
    side, other = ("upstream", "downstream") if fault.endswith("-up") else ("downstream", "upstream")
    sides = {e["error"].split(":")[0] for e in res["errors"]}
    assert side in sides and other not in sides, output


@pytest.mark.parametrize("fault, code, evidence", [
    ("oversize", 1009, "-byte message: client broke the limit"),
    ("reserved-bit", 1002, "RSV1 set and no extension agreed: client broke the protocol"),
])
def test_a_client_breaking_a_rule_is_named(tmp_path, fault, code, evidence):
    status, res, output = run_soak(tmp_path, "--sessions", 3, "--seconds", 4, "--life", "3:3", "--interval", 0.2,
                                   "--cut-fraction", 0, "--rss-ref", 0, "--io-timeout", 10, "--client-fault", fault,
                                   timeout=300)
    checks = {c["name"]: c["passed"] for c in res["checks"]}
    assert status == 1 and checks == {"sessions": False, "descriptors": True, "rss": True, "exit": True}, output
    # Every session, the four warm-up ones included, was closed for it, and the client is named.
    breaks = res["rule_breaks"]
    assert len(breaks) == res["sessions_started"] + 4 and res["sessions_started"] >= 3, output
    assert all(b["code"] == code and b["side"] == "client" and evidence in b["evidence"] for b in breaks), output
    assert f"at fault: adaptor in 0, client in {len(breaks)}" in output


START = {"t_s": 0, "fds": 20, "rss_kib": 10_000}
REF = {"t_s": 60, "fds": 2000, "rss_kib": 40_000}


@pytest.mark.parametrize("end, byte_errors, exit_problem, failed", [
    ({"fds": 20, "rss_kib": 40_000 + 16 * 1024}, 0, None, set()),
    ({"fds": 21, "rss_kib": 30_000}, 0, None, {"descriptors"}),
    ({"fds": 20, "rss_kib": 40_001 + 16 * 1024}, 0, None, {"rss"}),
    ({"fds": 20, "rss_kib": 30_000}, 1, None, {"sessions"}),
    ({"fds": 20, "rss_kib": 30_000}, 0, "exit status 1", {"exit"}),
])
def test_each_condition_can_fail(end, byte_errors, exit_problem, failed):
    checks = soak.verdict(START, REF, dict(end, t_s=70), byte_errors, exit_problem, 16 * 1024)
    assert {name for name, ok, _ in checks if not ok} == failed
