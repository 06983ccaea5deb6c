"""The package file itself: policy checks, hardening, layout, and the programs run from
the extracted tree."""
import gzip
import platform
import re
import subprocess
from pathlib import Path

import pytest

from conftest import NAME, field

HOME = f"opt/{NAME}"
STATE = f"var/opt/{NAME}/runtime"
PROGRAMS = ("enrolctl", "qvoauth", "qvoadaptor")

# Warnings lintian may give, each kept for a reason.
KEPT_WARNINGS = {
    "deb": {
        # runtime/keys holds the node's private key: root's alone.
        ("non-standard-dir-perm", f"{STATE}/keys/"),
        # runtime/logs records browsers' addresses: root's and the adm group's.
        ("non-standard-dir-perm", f"{STATE}/logs/"),
        # Users make their session directories in runtime/sessions (what `enrolctl checkuser`
        # probes); sticky like /tmp.
        ("non-standard-dir-perm", f"{STATE}/sessions/"),
        # /opt and /var/opt are the system's (base-files makes them): listed as the package's,
        # dpkg would remove them on purge.
        ("missing-intermediate-directory", "opt/"),
        ("missing-intermediate-directory", "var/opt/"),
    },
    "ddeb": set(),
}


def lintian_tags(deb):
    """(kind letter, tag, path) of each line lintian prints, overrides applied."""
    out = subprocess.run(["lintian", "--tag-display-limit", "0", str(deb)], capture_output=True, text=True,
                         timeout=600)
    assert out.returncode in (0, 2), out.stderr  # 2: it found errors
    tags = []
    for line in out.stdout.splitlines():
        if line.startswith("N:"):  # explanations and notes
            continue
        m = re.fullmatch(r"([EWIPXO]): \S+: (\S+)(?: .*?)??(?: \[(.*)\])?", line)
        assert m, f"unexpected lintian output: {line}"
        tags.append(m.groups())
    return tags


@pytest.mark.parametrize("package", KEPT_WARNINGS)
def test_lintian_finds_no_error_and_only_the_kept_warnings(package, request):
    tags = lintian_tags(request.getfixturevalue(package))
    assert [t for t in tags if t[0] == "E"] == []
    assert {(tag, path) for kind, tag, path in tags if kind == "W"} <= KEPT_WARNINGS[package]


def elf(tool, *args):
    return subprocess.run([tool, *map(str, args)], capture_output=True, text=True, check=True).stdout


X86_64 = platform.machine() == "x86_64"


@pytest.mark.parametrize("program", PROGRAMS)
def test_program_is_hardened_and_stripped_with_symbols_apart(program, extracted, ddeb, tmp_path):
    binary = extracted / HOME / program
    # Debian 12's C start-up files carry no IBT/SHSTK marking, so no program linked there can
    # be marked for control-flow protection as a whole: its code is checked below instead.
    check = subprocess.run(["hardening-check", *(["--nocfprotection"] if X86_64 else []), str(binary)],
                           capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr

    sections = elf("readelf", "-S", "-W", binary)
    assert ".debug_info" not in sections and ".symtab" not in sections
    build_id = re.search(r"Build ID: ([0-9a-f]+)", elf("readelf", "-n", binary)).group(1)

    # Its debug symbols: in the -dbgsym package, under its build id.
    subprocess.run(["dpkg-deb", "-x", str(ddeb), str(tmp_path)], check=True)
    debug = tmp_path / "usr/lib/debug/.build-id" / build_id[:2] / f"{build_id[2:]}.debug"
    assert ".debug_info" in elf("readelf", "-S", "-W", debug)

    if X86_64:
        # Compiled with -fcf-protection: main, found through those symbols, starts with endbr64.
        main = int(re.search(r"^([0-9a-f]+) T main$", elf("nm", debug), re.M).group(1), 16)
        code = elf("objdump", "-d", "--no-show-raw-insn", f"--start-address={main}",
                   f"--stop-address={main + 4}", binary)
        assert re.search(r"^\s*[0-9a-f]+:\s+endbr64", code, re.M), code


def listing(deb):
    """dpkg-deb -c as {path: (mode text, owner, link target)}."""
    out = subprocess.run(["dpkg-deb", "-c", str(deb)], capture_output=True, text=True, check=True).stdout
    entries = {}
    for line in out.splitlines():
        mode, owner, _size, _date, _time, rest = line.split(None, 5)
        path, _, target = rest.partition(" -> ")
        entries[path.removeprefix("./")] = (mode, owner, target or None)
    return entries


LAYOUT = {
    f"{HOME}/": "drwxr-xr-x",
    **{f"{HOME}/{p}": "-rwxr-xr-x" for p in PROGRAMS},
    **{f"usr/sbin/{p}": "-rwxr-xr-x" for p in PROGRAMS},
    f"{HOME}/runtime": "lrwxrwxrwx",
    f"{STATE}/": "drwxr-xr-x",
    f"{STATE}/keys/": "drwx------",
    f"{STATE}/logs/": "drwxr-x---",
    f"{STATE}/sessions/": "drwxrwxrwt",
    f"{STATE}/vored/": "drwxr-xr-x",
    f"{STATE}/packages/": "drwxr-xr-x",
    f"{STATE}/qvoadaptor/": "drwxr-xr-x",
    f"{STATE}/qvoadaptor/download/": "drwxr-xr-x",
    f"etc/pam.d/{NAME}": "-rw-r--r--",
    f"usr/lib/tmpfiles.d/{NAME}.conf": "-rw-r--r--",
    **{f"usr/share/man/man8/{p}.8.gz": "-rw-r--r--" for p in PROGRAMS},
    f"usr/share/doc/{NAME}/copyright": "-rw-r--r--",
    f"usr/share/doc/{NAME}/changelog.gz": "-rw-r--r--",
    f"usr/share/doc/{NAME}/examples/vastel-qvoadaptor.service": "-rw-r--r--",
    f"usr/share/doc/{NAME}/examples/qvoadaptor-alerts.yml": "-rw-r--r--",
    f"usr/share/doc/{NAME}/examples/qvoadaptor-dashboard.json": "-rw-r--r--",
    f"usr/share/lintian/overrides/{NAME}": "-rw-r--r--",
}


def test_file_list_has_the_layout_owners_and_modes(deb):
    entries = listing(deb)
    for path, mode in LAYOUT.items():
        assert path in entries, f"{path} missing"
        assert entries[path][0] == mode, f"{path}: {entries[path][0]}"
    assert entries[f"{HOME}/runtime"][2] == f"/{STATE}"
    # Nothing else but the directories leading to these files, all of it root's.
    parents = {p[:i + 1] for p in LAYOUT for i, c in enumerate(p) if c == "/"}
    assert set(entries) - set(LAYOUT) - parents == set()
    assert {owner for _mode, owner, _target in entries.values()} == {"root/root"}


def test_control_fields_and_conffiles(deb, tmp_path):
    assert field(deb, "Package") == NAME
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
    assert field(deb, "Architecture") == arch
    depends = field(deb, "Depends")
    for dep in ("libpam0g", "libpam-runtime", "libcurl4", "libssl3", "libcjson1", "libsystemd0", "libc6"):
        assert re.search(rf"(^|, ){dep}\b", depends), depends
    subprocess.run(["dpkg-deb", "-e", str(deb), str(tmp_path / "control")], check=True)
    assert (tmp_path / "control" / "conffiles").read_text().split() == [f"/etc/pam.d/{NAME}"]


def depends(deb):
    """Depends as {package: the version it must at least have, or None}, each named once."""
    found = {}
    for relation in field(deb, "Depends").split(", "):
        m = re.fullmatch(r"([a-z0-9][a-z0-9+.-]+)(?: \(>= ([^)]+)\))?", relation)
        assert m and m.group(1) not in found, relation
        found[m.group(1)] = m.group(2)
    return found


def at_least(version, minimum):
    return version is not None and subprocess.run(["dpkg", "--compare-versions", version, "ge",
                                                   minimum]).returncode == 0


def test_depends_states_the_versions_the_programs_need(deb, extracted):
    needs = depends(deb)
    # The registrar limits where redirects may lead with CURLOPT_REDIR_PROTOCOLS_STR, new in
    # 7.85.0: dpkg-shlibdeps sees only that curl_easy_setopt is called.
    assert at_least(needs["libcurl4"], "7.85.0"), needs["libcurl4"]
    # qvoauth opens PAM at run time, out of dpkg-shlibdeps' sight: the version must cover each
    # PAM function it looks up, by the versions in the library's own symbols file.
    symbols = subprocess.run(["dpkg-query", "--control-path", "libpam0g", "symbols"], capture_output=True,
                             text=True, check=True).stdout.split()[0]
    versions = dict(re.findall(r"^ (pam_\w+)@\S+ (\S+)", Path(symbols).read_text(), re.M))
    looked_up = {n.decode() for n in re.findall(rb"pam_\w+", (extracted / HOME / "qvoauth").read_bytes())}
    wanted = {name: versions[name] for name in looked_up & versions.keys()}
    assert {"pam_start", "pam_authenticate", "pam_chauthtok"} <= wanted.keys()
    assert [n for n, v in wanted.items() if not at_least(needs["libpam0g"], v)] == [], needs["libpam0g"]
    # Every other library has the version dpkg-shlibdeps found; only the packages of the PAM
    # stacks that the service file includes serve in any version, and libsystemd0, whose
    # symbols file has sd_notify, the one function used, in every version.
    assert sorted(p for p, v in needs.items() if v is None) == ["libpam-modules", "libpam-runtime", "libsystemd0"]


@pytest.mark.parametrize("program, args, expected", [
    ("enrolctl", ["--version"], "enrolctl  Version {v}\n"),
    ("qvoauth", ["--version"], "qvoauth   Version {v}\n"),
    ("qvoadaptor", ["-version"], "Vastel Drovik Web Adaptor Version {v} ("),
])
def test_programs_run_from_the_extracted_tree(program, args, expected, deb, extracted):
    version = field(deb, "Version")
    out = subprocess.run([str(extracted / HOME / program), *args], capture_output=True, text=True,
                         env={"PATH": "/usr/bin:/bin"}, timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith(expected.format(v=version)), out.stdout


def manual(extracted, program):
    return gzip.decompress((extracted / f"usr/share/man/man8/{program}.8.gz").read_bytes())


@pytest.mark.parametrize("device", ["ps", "utf8"])
@pytest.mark.parametrize("program", PROGRAMS)
def test_manual_page_renders_without_warning(program, device, extracted):
    out = subprocess.run(["groff", "-man", "-ww", "-z", f"-T{device}"], input=manual(extracted, program),
                         capture_output=True)
    assert out.returncode == 0 and out.stderr == b"", out.stderr.decode()


def documented(extracted, program, name):
    return re.search(rb"\\fB" + re.escape(name.encode()), manual(extracted, program)) is not None


def test_manual_pages_name_every_option_the_programs_take(extracted):
    # qvoadaptor's option listing, and the registration options of enrolctl's usage text.
    usage = subprocess.run([str(extracted / HOME / "qvoadaptor"), "-h"], capture_output=True, text=True)
    options = re.findall(r"^  (-\w+)", usage.stderr, re.M)
    assert len(options) > 5
    assert [o for o in options if not documented(extracted, "qvoadaptor", o)] == []

    usage = subprocess.run([str(extracted / HOME / "enrolctl")], capture_output=True, text=True)
    names = re.findall(r"^ {4}(\w+):", usage.stdout, re.M) + \
        re.findall(r"^([a-z]+) +(?:ServerURLandPort|user|:)", usage.stdout, re.M)
    assert {"checkuser", "gencert", "proxy", "vdinode"} <= set(names)
    assert [n for n in names if not documented(extracted, "enrolctl", n)] == []
