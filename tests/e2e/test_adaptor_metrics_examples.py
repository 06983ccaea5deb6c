"""The shipped Prometheus alert rules and Grafana dashboard (packaging/examples) ask only for
metrics that a live adaptor exports."""
import json
import re
from pathlib import Path

import yaml

from test_adaptor_metrics import MetricsAdaptor

EXAMPLES = Path(__file__).resolve().parents[2] / "packaging" / "examples"
KEYWORDS = {"and", "or", "unless", "bool", "offset", "inf", "nan"}
# Made by Prometheus for each target it scrapes, not by the adaptor.
SCRAPE_MADE = {"up"}


def metric_names(expr):
    """The metric names a PromQL expression selects (Grafana's $variables allowed)."""
    expr = re.sub(r'"(?:[^"\\]|\\.)*"', '""', expr)  # strings
    expr = re.sub(r"\{[^}]*\}", "", expr)  # label matchers
    expr = re.sub(r"\[[^\]]*\]", "", expr)  # ranges
    expr = re.sub(r"\b(?:by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", "", expr)
    expr = re.sub(r"\$\{?\w+\}?", "", expr)
    names = re.findall(r"(?<![\w.:])([A-Za-z_:][\w:]*)(?![\w:])(?!\s*\()", expr)
    return {n for n in names if n.lower() not in KEYWORDS}


def test_metric_names_are_found_in_expressions():
    for expr, names in [
        ('sum by (le) (rate(a_bucket{code=~"1006|x"}[$__rate_interval]))', {"a_bucket"}),
        ("b / on(instance) group_left(version) c_info > 0.9 and d_total offset 5m", {"b", "c_info", "d_total"}),
        ("e_seconds - time() < 14 * 86400 or vector(1e3)", {"e_seconds"}),
    ]:
        assert metric_names(expr) == names, expr


def dashboard_expressions():
    dash = json.loads((EXAMPLES / "qvoadaptor-dashboard.json").read_text())
    exprs = [t["expr"] for p in dash["panels"] for t in p.get("targets", [])]
    for var in dash["templating"]["list"]:
        if var["type"] == "query":
            # label_values(metric, label): the metric alone.
            exprs.append(re.fullmatch(r"label_values\((.*),\s*\w+\)", var["query"]["query"])[1])
    return exprs


def rule_expressions():
    rules = yaml.safe_load((EXAMPLES / "qvoadaptor-alerts.yml").read_text())
    return [r["expr"] for g in rules["groups"] for r in g["rules"]]


def test_dashboard_and_alert_rules_name_only_exported_metrics(tmp_path, node_keys):
    a = MetricsAdaptor(tmp_path, node_keys)
    try:
        status, body = a.get("/metrics")
    finally:
        a.proc.kill()
    assert status == 200
    # Each family the exposition declares, sample or none yet (HTTP responses by code appear
    # with the first answer); a histogram by the names of its series.
    exported = set()
    for name, kind in re.findall(r"^# TYPE (\S+) (\S+)$", body.decode(), re.M):
        suffixes = ("_bucket", "_sum", "_count") if kind == "histogram" else ("",)
        exported |= {name + s for s in suffixes}
    assert "qvoadaptor_tls_handshake_duration_seconds_bucket" in exported

    used = {}
    for source, exprs, allowed in [("dashboard", dashboard_expressions(), set()),
                                   ("alert rules", rule_expressions(), SCRAPE_MADE)]:
        assert len(exprs) > 5, source
        for expr in exprs:
            names = metric_names(expr)
            assert names, f"{source}: no metric in {expr!r}"
            for n in names - allowed:
                used.setdefault(n, set()).add(source)
    missing = {n: sorted(s) for n, s in used.items() if n not in exported}
    assert missing == {}
    # The families the alert rules watch are all in the dashboard as well.
    assert {n for n, s in used.items() if "alert rules" in s} <= {n for n, s in used.items() if "dashboard" in s}
