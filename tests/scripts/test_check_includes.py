"""scripts/check-includes: no include climbs with "../" in src/, and the layers given their
options include no settings.h; the repository itself passes."""
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
SCRIPT = REPO / "scripts/check-includes"


def check(tree):
    return subprocess.run([str(SCRIPT), str(tree)], capture_output=True, text=True, timeout=60)


def test_the_repository_follows_the_rules():
    r = check(REPO)
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.mark.parametrize("path, line, found", [
    ("src/enrolctl/session.cpp", '#include "../common/pmsg.h"', True),
    ("src/qvoadaptor/session/bridge.h", '  #  include "../server/net.h"', True),
    ("src/qvoadaptor/content/file_server.cpp", '#include "settings.h"', True),
    ("src/qvoadaptor/content/headers.h", '#include <settings.h>', True),
    ("src/qvoadaptor/session/bridge.cpp", '#include "settings.h"', True),
    # settings.h stays open to the layers not yet given options, and to start-up.
    ("src/qvoadaptor/server/http_server.cpp", '#include "settings.h"', False),
    ("src/qvoadaptor/qvoadaptor.cpp", '#include "settings.h"', False),
    # Only includes count: a path in a comment or a string is no include.
    ("src/common/support.cpp", '// see "../README.md"', False),
    ("src/qvoadaptor/content/runtime.cpp", 'const char *p = "#include \\"../x.h\\"";', False),
])
def test_findings_name_file_and_line(tmp_path, path, line, found):
    f = tmp_path / path
    f.parent.mkdir(parents=True)
    f.write_text('#include "ok.h"\n' + line + "\n")
    r = check(tmp_path)
    if found:
        assert r.returncode == 1, r.stdout
        assert f"{path}:2:{line}" in r.stdout
        assert "1 finding(s)" in r.stdout
    else:
        assert r.returncode == 0, r.stdout
