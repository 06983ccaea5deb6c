"""packaging/examples/qvoadaptor-alerts.yml: promtool accepts the rules and their unit tests
pass, and those tests see every alert both fire and stay quiet."""
import shutil
import subprocess
from pathlib import Path

import pytest
import yaml

EXAMPLES = Path(__file__).resolve().parents[2] / "packaging" / "examples"
RULES = EXAMPLES / "qvoadaptor-alerts.yml"
TESTS = EXAMPLES / "qvoadaptor-alerts.test.yml"


@pytest.fixture(autouse=True, scope="module")
def promtool_present():
    if not shutil.which("promtool"):
        # CTest reports the test as skipped (SKIP_RETURN_CODE); scripts/install-deps installs it.
        pytest.exit("promtool not found (Debian package prometheus): alert rules not tested", returncode=77)


def promtool(*args):
    r = subprocess.run(["promtool", *args], capture_output=True, text=True, timeout=120, cwd=EXAMPLES)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


def test_promtool_checks_the_rules_and_their_tests_pass():
    promtool("check", "rules", RULES.name)
    assert "SUCCESS" in promtool("test", "rules", TESTS.name)


def test_every_alert_is_seen_firing_and_quiet():
    alerts = {r["alert"] for g in yaml.safe_load(RULES.read_text())["groups"] for r in g["rules"]}
    cases = [c for t in yaml.safe_load(TESTS.read_text())["tests"] for c in t.get("alert_rule_test", [])]
    assert {c["alertname"] for c in cases if c["exp_alerts"]} == alerts
    assert {c["alertname"] for c in cases if not c.get("exp_alerts")} == alerts
