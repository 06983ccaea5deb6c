import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent / "peers"))

# The fixtures every adaptor test may ask for; the helpers themselves are imported from
# adaptor_run, which scripts outside pytest can import too.
from adaptor_run import adaptor_home, node_keys  # noqa: E402,F401
