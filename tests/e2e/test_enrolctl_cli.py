"""enrolctl start-up: usage, version, host name, installation directory."""
import os
import re
import shutil
import socket
import subprocess

import pytest

from nodetest import clean_env, is_root, program, run

ENROLCTL = program("enrolctl")
LINE = re.compile(rb"^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3}\] (.{6}) (.*)\n$", re.S)

USAGE = """\
Vastel Drovik Node Registrar Version {version}
Usage: {name} <subcommand> [args]

Subcommands:

checkuser user path        : check that user can run qvoproxy in this path

registernode       ServerURLandPort [-keyauth[:key]] NodePort [{{Option}} ...]
                           : tell server that node is available

registerupdatenode ServerURLandPort [-keyauth[:key]] [{{Option}} ...]
                           : change node registration details

    -keyauth[:key]         : If specified will use API Key authentication
                             with the server, otherwise the default Basic
                             Authentication (user name and password) is used
                             If :key is included no prompt is required.

                             You will be prompted to provide authentication
                             details unless one or more environment variables
                             are provided:
                               QVOSVRRESTUSER=username
                               QVOSVRRESTPWD=password_string
                               or
                               QVOSVRRESTTOKEN=API_key_string

  {{Option}} can be one of the following:
    auth:{{0 | 1}}           : 1 to enable Authenticator role for node
                           : 0 to remove Authenticator role from node

    proxy:{{0 | 1}}          : 1 to enable Proxy Manager role for node
                           : 0 to remove Proxy Manager role from node

    webportenable:{{0 | 1}}  : 1 to enable web interface (use with webport parameter)
                             0 to not use web interface

    webport:int            : Port number to use for web interface.

    appscan:{{0 | 1}}        : 1 to turn on Application scanning
                           : 0 to turn off Application scanning

    firstdisplay:int       : Integer value for Starting DisplayID (1 to 65535)

    hostname:hostname      : Use this hostname for all default connections

                             Override the hostname that will be used in the
                             registration process. This will be used for all
                             default connections and is the visible string
                             shown in the Server Manager.

    altnameserver:nodeadr  : Use this node address for connections from server
    altnameclient:nodeadr  : Use this node address for connections from clients

                             Alternate node addresses are used to override the
                             default hostname for specific connections.

    notes:notetext         : Set text for Notes

    opt:valname=valdata    : Set additional configuration values
                             with name 'ValueName' to 'ValData'

                             Multiple opt:val=data strings can be used
                             together to set different values.

    sshcommand:cmd         : Set command to use for ssh.

    kerberoslib:krblib     : Library to use for Kerberos. [non-Windows]

    gsslib:cmd             : Library to use for GSS api. [non-Windows]

    allownewsession:{{0 | 1}}
                           : 1 to allow new sessions to be launched (default)
                           : 0 to prevent sessions from be launched

    maxtotalsessions:int   : Limit total number of sessions on Node.

    maxsessperuser:int     : Limit number of sessions per user on Node.

    enable:{{0 | 1}}         : 1 to enable Node from disabled state
                           : 0 to force Node into disabled state
                             This is valid for registrationupdate only.

    allowdiffversions:{{0 | 1}} : 1 to allow newer client to connect
                                  to older server
                                0 to not allow newer client to connect
                                  to older server

    vdinode:{{0 | 1}}         : 1 to enable VDI node
                              0 to disable VDI node

E.g. registernode https://server.example.com:port 5510 proxy:1 appscan:0
This command registers this machine and enables ProxyManager Role
as well as disabling Application Scanning.

checkregistered ServerURLandPort [-v]
                           : check if node is registered

gencert                    : create self-signed certificates
                             automatically.

    -v                     : print out more details about the found node
    --version              : Display version information and exit
"""


def version_text():
    out = run([ENROLCTL, "--version"]).stdout.decode()
    return out.split("Version ", 1)[1].rstrip("\n")


def fatal_line(stderr):
    m = LINE.match(stderr)
    assert m, stderr
    assert m.group(1) == b"FATAL:"
    return m.group(2).decode()


@pytest.fixture
def install(tmp_path):
    """A copy of enrolctl in <tmp>/inst, the installation directory it defaults to."""
    inst = tmp_path / "inst"
    inst.mkdir()
    exe = inst / "enrolctl"
    shutil.copy2(ENROLCTL, exe)
    return exe


def test_version_line_and_only_first_argument_counts():
    for args in (["--version"], ["--version", "checkport", "x"]):
        r = run([ENROLCTL, *args], env=clean_env(VAROR_HOME=None))
        assert r.returncode == 0
        assert re.fullmatch(rb"enrolctl  Version \d+\.\d+\.\d+\.\d+\n", r.stdout), r.stdout
        assert r.stderr == b""


def test_hostname_prints_system_name_whatever_the_setting_says():
    r = run([ENROLCTL, "--hostname"], env=clean_env(VAROR_HOSTNAME="not-this-one", VAROR_HOME=None))
    assert r.returncode == 0
    assert r.stdout == b"0\t" + socket.gethostname().encode() + b"\n"


def test_no_argument_prints_whole_usage_and_fails():
    r = run([ENROLCTL], env=clean_env(VAROR_HOME=None))
    assert r.returncode == 1
    assert r.stdout.decode() == USAGE.format(version=version_text(), name="enrolctl")
    assert r.stderr == b""


def test_usage_shows_alternative_program_name():
    r = run([ENROLCTL], env=clean_env(VAROR_PROG_NAME="mytool"))
    assert r.returncode == 1
    assert r.stdout.splitlines()[1] == b"Usage: mytool <subcommand> [args]"


def test_unknown_subcommand_with_home_prints_usage(tmp_path):
    r = run([ENROLCTL, "frobnicate"], env=clean_env(VAROR_HOME=tmp_path))
    assert r.returncode == 1
    assert r.stdout.decode() == USAGE.format(version=version_text(), name="enrolctl")
    assert r.stderr == b""


def test_home_defaults_to_the_program_directory(install):
    # Started by its absolute path: the unknown subcommand reaches the usage.
    r = run([str(install), "frobnicate"], env=clean_env(VAROR_HOME=None))
    assert r.returncode == 1, r.stderr
    assert r.stderr == b""
    assert r.stdout.startswith(b"Vastel Drovik Node Registrar Version ")


@pytest.mark.parametrize("how", ["relative", "symlinked-dir", "symlinked-file"])
def test_home_not_defaulted_fails_on_home_first(install, tmp_path, how):
    env = clean_env(VAROR_HOME=None)
    if how == "relative":
        argv0, cwd = "./enrolctl", install.parent
    elif how == "symlinked-dir":
        (tmp_path / "link").symlink_to(install.parent)
        argv0, cwd = str(tmp_path / "link" / "enrolctl"), None
    else:
        # The link lies in one directory, the program in another.
        (tmp_path / "bin").mkdir()
        (tmp_path / "bin" / "enrolctl").symlink_to(install)
        argv0, cwd = str(tmp_path / "bin" / "enrolctl"), None
    r = run([argv0, "frobnicate"], env=env, cwd=cwd)
    assert r.returncode == 1
    assert r.stdout == b""
    assert fatal_line(r.stderr) == "VAROR_HOME environment not defined."


def test_home_that_cannot_be_searched(tmp_path):
    missing = tmp_path / "missing"
    r = run([ENROLCTL, "checkport", "4000"], env=clean_env(VAROR_HOME=missing))
    assert r.returncode == 1
    assert fatal_line(r.stderr) == f"Cannot access path: {missing}: No such file or directory."


@pytest.mark.skipif(not is_root(), reason="needs root to run as another user")
def test_home_without_search_permission(tmp_path):
    home = tmp_path / "home"
    home.mkdir(mode=0o700)
    os.chmod(tmp_path, 0o755)
    r = run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", ENROLCTL, "checkport", "4000"],
            env=clean_env(VAROR_HOME=home))
    assert r.returncode == 1
    assert fatal_line(r.stderr) == f"Cannot access path: {home}: Permission denied."


def test_logging_setting_colours_lines_after_start_up(tmp_path):
    # A line logged after start-up read the setting: the error of a subcommand
    # that fails at once on a missing argument is coloured with C only.
    plain = run([ENROLCTL, "checkport"], env=clean_env(VAROR_HOME=tmp_path, VAROR_LOGGING="xyz"))
    coloured = run([ENROLCTL, "checkport"], env=clean_env(VAROR_HOME=tmp_path, VAROR_LOGGING="c"))
    assert plain.returncode == coloured.returncode != 0
    assert plain.stderr.startswith(b"[")
    assert coloured.stderr.startswith(b"\033[") and coloured.stderr.endswith(b"\033[0m")
