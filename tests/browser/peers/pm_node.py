"""A node in PM mode for the browser tests: the stand-in Proxy Manager (pm_adaptor) starts
the adaptor on its channel, hands over the browser connections of its own TCP port, and
forwards each session, after the StartSSL exchange, to an X11 proxy.

Standard output carries JSON lines only: first {"browser_port", "connect_port"}; then one
report per "report" line on standard input (the sessions so far, the heartbeats). At
"stop" or the end of standard input the Proxy Manager closes the channel, the adaptor
ends, and a last line gives its exit status. The adaptor's own output goes to standard
error."""
import argparse
import json
import os
import signal
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "e2e" / "peers"))
from pm_adaptor import AdaptorPM, ConnectScript  # noqa: E402


def report(pm):
    sessions = [{
        "startssl": s.startssl.hex(),
        "request": s.request.hex(),
        "reply": s.reply.hex(),
        "plain": bytes(s.plain).hex(),
        "tls_error": s.tls_error,
    } for s in list(pm.sessions)]
    return {"sessions": sessions, "handed_over": pm.handed_over, "heartbeats": pm.heartbeats}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qvoadaptor", required=True)
    ap.add_argument("--home", required=True)
    ap.add_argument("--x11-port", type=int, required=True)
    ap.add_argument("args", nargs="*", help="further adaptor options")
    a = ap.parse_args()
    # Stopped from outside: still take the adaptor down (the finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    keys = Path(a.home) / "runtime/keys"
    env = {k: v for k, v in os.environ.items() if not k.startswith("VAROR_")}
    env["VAROR_HOME"] = a.home
    with AdaptorPM(cert=keys / "qvocert.pem", key=keys / "qvopriv.pem") as pm:
        pm.connect_script = ConnectScript(forward=("127.0.0.1", a.x11_port))
        proc = pm.spawn([a.qvoadaptor, "-connect", str(pm.connect_port), *a.args], env=env,
                        stdout=sys.stderr, stderr=sys.stderr)
        try:
            print(json.dumps({"browser_port": pm.browser_port, "connect_port": pm.connect_port}), flush=True)
            for line in sys.stdin:
                if line.strip() == "report":
                    print(json.dumps(report(pm)), flush=True)
                elif line.strip() == "stop":
                    break
            pm.close_channel()
            code = proc.wait(30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        print(json.dumps({"adaptor_exit": code}), flush=True)


if __name__ == "__main__":
    main()
