"""The bridge under churn (bench/soak.py) against this build's adaptor: a minute of 200
sessions opening, moving checked bytes both ways, closing or cut without a close; short
runs through a relay that loses or swaps one byte, which the byte checks must catch; and
the conditions on descriptors and memory failing where they should."""
import json
import subprocess
import sys
from pathlib import Path

import pytest

from nodetest import program

BENCH = Path(__file__).resolve().parents[2] / "bench"
sys.path.insert(0, str(BENCH))
import soak  # noqa: E402


def run_soak(out, *args, timeout):
    r = subprocess.run([sys.executable, str(BENCH / "soak.py"), "--qvoadaptor", program("qvoadaptor"),
                        "--enrolctl", program("enrolctl"), "--out-dir", str(out), *map(str, args)],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=timeout)
    output = r.stdout.decode(errors="replace")
    results = out / "soak.json"
    assert results.exists(), output
    return r.returncode, json.loads(results.read_text()), output


def test_a_minute_of_churn(tmp_path):
    status, res, output = run_soak(tmp_path, "--sessions", 200, "--seconds", 60, "--life", "1:15",
                                   "--sample-interval", 5, "--rss-ref", 20, timeout=600)
    assert status == 0 and res["passed"], output
    assert [c["name"] for c in res["checks"]] == ["bytes", "descriptors", "rss", "exit"]
    # The churn did what it is for: sessions of every ending, bytes both ways.
    assert res["sessions_closed"] > 200 and all(n > 0 for n in res["sessions_cut"].values()), output
    assert res["upstream_bytes"] > 1_000_000 and res["downstream_bytes"] > 10_000_000, output
    assert res["start"]["sessions_open_proxy_tcp"] == 0 and res["end"]["sessions_open_proxy_tcp"] == 0
    rows = (tmp_path / "soak.csv").read_text().splitlines()
    assert rows[0].split(",") == soak.COLUMNS and len(rows) >= 12
    assert max(int(r.split(",")[6]) for r in rows[1:]) > 100  # sessions were open at once
    assert (tmp_path / "soak.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("fault", ["drop-up", "swap-up", "drop-down", "swap-down"])
def test_a_lost_or_swapped_byte_fails_the_run(tmp_path, fault):
    status, res, output = run_soak(tmp_path, "--sessions", 3, "--seconds", 4, "--life", "3:3", "--interval", 0.2,
                                   "--cut-fraction", 0, "--rss-ref", 0, "--fault", fault, timeout=300)
    checks = {c["name"]: c["passed"] for c in res["checks"]}
    assert status == 1 and checks == {"bytes": False, "descriptors": True, "rss": True, "exit": True}, output
    side = "upstream" if fault.endswith("-up") else "downstream"
    assert all(e["error"].startswith(side) for e in res["errors"]), output


START = {"t_s": 0, "fds": 20, "rss_kib": 10_000}
REF = {"t_s": 60, "fds": 2000, "rss_kib": 40_000}


@pytest.mark.parametrize("end, byte_errors, exit_problem, failed", [
    ({"fds": 20, "rss_kib": 40_000 + 16 * 1024}, 0, None, set()),
    ({"fds": 21, "rss_kib": 30_000}, 0, None, {"descriptors"}),
    ({"fds": 20, "rss_kib": 40_001 + 16 * 1024}, 0, None, {"rss"}),
    ({"fds": 20, "rss_kib": 30_000}, 1, None, {"bytes"}),
    ({"fds": 20, "rss_kib": 30_000}, 0, "exit status 1", {"exit"}),
])
def test_each_condition_can_fail(end, byte_errors, exit_problem, failed):
    checks = soak.verdict(START, REF, dict(end, t_s=70), byte_errors, exit_problem, 16 * 1024)
    assert {name for name, ok, _ in checks if not ok} == failed
