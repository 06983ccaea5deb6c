"""pytest fixtures around the stub Server and the registrar (import them into a test module)."""

import pytest

from nodetest import clean_env, program, run
from stub_server import StubServer, make_pki

HOSTNAME = "testnode"


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def stub():
    with StubServer() as srv:
        yield srv


@pytest.fixture
def https_stub(pki):
    with StubServer(tls=pki.server) as srv:
        yield srv


@pytest.fixture
def node_home(tmp_path):
    home = tmp_path / "home"
    (home / "runtime" / "logs").mkdir(parents=True)
    return home


@pytest.fixture
def enrolctl(node_home):
    """Runs enrolctl with a private VAROR_HOME, host name "testnode" and basic
    credentials in the environment unless the caller overrides them."""
    def _run(*args, input=None, **env):
        base = {"VAROR_HOME": node_home, "VAROR_HOSTNAME": HOSTNAME,
                "QVOSVRRESTUSER": "admin", "QVOSVRRESTPWD": "s3cret-pw"}
        base.update(env)
        return run([program("enrolctl"), *[str(a) for a in args]], env=clean_env(**base), input=input)
    _run.home = node_home
    return _run


def text(result):
    """The standard output of a run as text."""
    return result.stdout.decode(errors="replace")


def errtext(result):
    return result.stderr.decode(errors="replace")
