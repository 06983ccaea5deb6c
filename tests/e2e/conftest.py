import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent / "peers"))

# The fixtures every adaptor test may ask for; the helpers themselves are imported from
# adaptor_run and session_run, which scripts outside pytest can import too.
from adaptor_run import adaptor_home, free_port, node_keys  # noqa: E402,F401
from session_run import start_bridge  # noqa: E402


@pytest.fixture(scope="module")
def proxy_port():
    """The port a module's stand-in X11 proxy listens on, whenever a test opens one."""
    return free_port()


@pytest.fixture(scope="module")
def adaptor(tmp_path_factory, proxy_port):
    """One stand-alone adaptor per module, bridging to proxy_port. A module that needs other
    options defines its own adaptor fixture, which takes the place of this one."""
    a = start_bridge(tmp_path_factory.mktemp("bridge"), proxy_port)
    yield a
    a.stop()
