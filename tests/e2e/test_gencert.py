"""enrolctl gencert: the node's key and self-signed certificate, read back
with the cryptography package."""
import datetime
import os
import subprocess
from pathlib import Path

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from nodetest import clean_env, is_root, program, run

ORG = "Automatically created by Vastel Drovik Install"
OK_OUT = b"ECC Key size: 256 bit\nECC Key type: P-256\nSuccessfully created certificate."


def gencert(home, host="node1.example.test", **kw):
    return run([program("enrolctl"), "gencert"], env=clean_env(VAROR_HOME=home, VAROR_HOSTNAME=host), **kw)


@pytest.fixture
def home(tmp_path):
    (tmp_path / "runtime" / "keys").mkdir(parents=True)
    return tmp_path


def keys(home):
    return home / "runtime" / "keys"


def load(home):
    k = keys(home)
    cert = x509.load_pem_x509_certificate((k / "qvocert.pem").read_bytes())
    key = serialization.load_pem_private_key((k / "qvopriv.pem").read_bytes(), password=None)
    return cert, key


LONG_HOST = "h" * 250
HOSTS = [
    ("node1.example.test", "DNS:node1.example.test"),
    # A comma must not split the value into further names.
    ("a.example.test,DNS:b.example.test", "DNS:a.example.test,DNS:b.example.test"),
    # "URI:DNS:" and the host are cut to 255 characters together.
    (LONG_HOST, "DNS:" + LONG_HOST[:247]),
]


@pytest.mark.parametrize("host,uri", HOSTS, ids=["plain", "comma", "long"])
def test_certificate_fields_and_extensions(home, host, uri):
    before = datetime.datetime.utcnow().replace(microsecond=0)
    # An open umask must not widen the key file.
    r = gencert(home, host, preexec_fn=lambda: os.umask(0))
    after = datetime.datetime.utcnow()
    assert (r.returncode, r.stdout, r.stderr) == (0, OK_OUT, b"")
    assert sorted(os.listdir(keys(home))) == ["qvocert.pem", "qvopriv.pem"]
    assert (keys(home) / "qvopriv.pem").stat().st_mode & 0o777 == 0o600
    assert (keys(home) / "qvopriv.pem").read_bytes().startswith(b"-----BEGIN PRIVATE KEY-----\n")

    cert, key = load(home)
    assert isinstance(key, ec.EllipticCurvePrivateKey)
    assert (key.curve.name, key.key_size) == ("secp256r1", 256)
    assert cert.public_key().public_numbers() == key.public_key().public_numbers()
    assert cert.version == x509.Version.v3
    assert 0 < cert.serial_number < 2**128

    assert before <= cert.not_valid_before <= after
    assert cert.not_valid_after - cert.not_valid_before == datetime.timedelta(days=3652)

    names = [(a.oid, a.value) for a in cert.subject]
    if len(host) <= 64:  # longer names do not fit a common name
        assert names == [(NameOID.COMMON_NAME, host), (NameOID.ORGANIZATION_NAME, ORG)]
    assert cert.issuer == cert.subject
    assert isinstance(cert.signature_hash_algorithm, hashes.SHA256)
    cert.public_key().verify(cert.signature, cert.tbs_certificate_bytes, ec.ECDSA(hashes.SHA256()))

    exts = list(cert.extensions)
    assert [(type(e.value), e.critical) for e in exts] == [
        (x509.SubjectKeyIdentifier, False),
        (x509.AuthorityKeyIdentifier, False),
        (x509.BasicConstraints, True),
        (x509.KeyUsage, True),
        (x509.ExtendedKeyUsage, True),
        (x509.SubjectAlternativeName, False),
    ]
    ski, aki, bc, ku, eku, san = (e.value for e in exts)
    assert ski == x509.SubjectKeyIdentifier.from_public_key(key.public_key())
    assert aki.authority_cert_issuer == [x509.DirectoryName(cert.issuer)]
    assert aki.authority_cert_serial_number == cert.serial_number
    assert aki.key_identifier in (None, ski.digest)
    assert (bc.ca, bc.path_length) == (True, 0)
    assert (ku.digital_signature, ku.content_commitment, ku.key_encipherment, ku.data_encipherment,
            ku.key_cert_sign) == (True, True, True, True, True)
    assert (ku.key_agreement, ku.crl_sign) == (False, False)
    assert list(eku) == [ExtendedKeyUsageOID.SERVER_AUTH, ExtendedKeyUsageOID.CLIENT_AUTH]
    assert list(san) == [x509.UniformResourceIdentifier(uri)]


def test_second_run_replaces_both_files(home):
    assert gencert(home).returncode == 0
    key_path = keys(home) / "qvopriv.pem"
    old_key, old_cert = key_path.read_bytes(), (keys(home) / "qvocert.pem").read_bytes()
    old_serial = load(home)[0].serial_number
    key_path.chmod(0o644)
    # A reader that opened the old, wider file must never see the new key.
    with open(key_path, "rb") as reader:
        r = gencert(home)
        assert (r.returncode, r.stdout) == (0, OK_OUT)
        assert reader.read() == old_key
    assert key_path.stat().st_mode & 0o777 == 0o600
    assert key_path.read_bytes() != old_key
    assert (keys(home) / "qvocert.pem").read_bytes() != old_cert
    cert, key = load(home)
    assert cert.serial_number != old_serial
    assert cert.public_key().public_numbers() == key.public_key().public_numbers()
    assert sorted(os.listdir(keys(home))) == ["qvocert.pem", "qvopriv.pem"]


def test_without_keys_directory_nothing_is_written(tmp_path):
    r = gencert(tmp_path)
    key_path = tmp_path / "runtime" / "keys" / "qvopriv.pem"
    assert r.returncode == 2  # the open's error number (no such directory)
    assert r.stdout == (b"ECC Key size: 256 bit\nECC Key type: P-256\n"
                        + f"failed to open file - {key_path}. 2.\n".encode()
                        + b"failed to write to disk - 2.\n")
    assert not (tmp_path / "runtime").exists()


def test_long_installation_path_is_not_cut(tmp_path):
    # Near the longest home the start-up accepts, the file paths pass 511 characters.
    home = tmp_path
    while len(str(home)) < 480:
        home = home / ("d" * 60)
    home = home / ("e" * (500 - len(str(home)) - 1))
    (home / "runtime" / "keys").mkdir(parents=True)
    r = gencert(home)
    assert (r.returncode, r.stdout) == (0, OK_OUT)
    assert sorted(os.listdir(keys(home))) == ["qvocert.pem", "qvopriv.pem"]
    load(home)


@pytest.mark.skipif(not is_root(), reason="a private tmpfs needs root")
@pytest.mark.parametrize("filler,line", [
    (8192, "Unable to write private key to disk - {k}/qvopriv.pem. 28.\n"),
    (4096, "Unable to write certificate to disk - {k}/qvocert.pem. 28.\n"),
], ids=["key", "certificate"])
def test_full_disk_keeps_the_previous_pair(tmp_path, filler, line):
    """keys is a 16 KiB tmpfs holding the old pair (a page each) and a filler
    that leaves no page, or one page (room for the key only)."""
    home, old, out = tmp_path / "home", tmp_path / "old", tmp_path / "out"
    k = keys(home)
    k.mkdir(parents=True)
    old.mkdir()
    out.mkdir()
    (old / "qvopriv.pem").write_bytes(b"old key\n")
    (old / "qvocert.pem").write_bytes(b"old certificate\n")
    script = ('mount -t tmpfs -o size=16k,mode=755 tmpfs "$1" || exit 99\n'
              'cp "$2"/qvopriv.pem "$2"/qvocert.pem "$1"/ && head -c "$4" /dev/zero > "$1"/fill || exit 98\n'
              '"$5" gencert; rc=$?\n'
              'rm "$1"/fill; cp -a "$1"/. "$3"/ || exit 97\n'
              'exit $rc\n')
    r = run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh",
             str(k), str(old), str(out), str(filler), program("enrolctl")],
            env=clean_env(VAROR_HOME=home, VAROR_HOSTNAME="node1.example.test"))
    assert r.returncode == 28, r.stderr
    assert r.stdout == (b"ECC Key size: 256 bit\nECC Key type: P-256\n"
                        + line.format(k=k).encode() + b"failed to write to disk - 28.\n")
    assert sorted(os.listdir(out)) == ["qvocert.pem", "qvopriv.pem"]
    assert (out / "qvopriv.pem").read_bytes() == b"old key\n"
    assert (out / "qvocert.pem").read_bytes() == b"old certificate\n"
