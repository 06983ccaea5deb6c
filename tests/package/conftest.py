"""The node's Debian package as `make package` leaves it, taken apart for the checks."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "e2e"))
sys.path.insert(0, str(HERE.parent / "e2e" / "peers"))

PACKAGE_DIR = Path(os.environ.get("NODE_PACKAGE_DIR", HERE.parents[1] / "build" / "package"))
NAME = "vastel-connection-node"


def _one(pattern):
    found = sorted(PACKAGE_DIR.glob(pattern))
    if len(found) != 1:
        pytest.fail(f"expected one {pattern} in {PACKAGE_DIR}, found {[f.name for f in found]}: run `make package`")
    return found[0]


@pytest.fixture(scope="session")
def deb():
    return _one(f"{NAME}_*.deb")


@pytest.fixture(scope="session")
def ddeb():
    return _one(f"{NAME}-dbgsym_*.ddeb")


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", str(deb), name], check=True, capture_output=True,
                          text=True).stdout.strip()


def extract(deb, dest):
    subprocess.run(["dpkg-deb", "-x", str(deb), str(dest)], check=True)
    return Path(dest)


@pytest.fixture(scope="session")
def extracted(deb, tmp_path_factory):
    """A read-only view: one extraction shared by the checks that change nothing."""
    return extract(deb, tmp_path_factory.mktemp("extracted"))
