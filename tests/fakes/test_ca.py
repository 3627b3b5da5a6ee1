"""A throw-away certificate authority and a server certificate for the fake pixiv service.

Made with the `openssl` command at test time, so no key material lives in the repository.
The server under test trusts the authority through SSL_CERT_FILE; clients written in Python
pass `ca_file` as `verify=`. Extensions are those that strict verifiers (OpenSSL 3 with
X509_STRICT, curl) insist on: a CA with key-usage and key identifiers, a leaf with
subjectAltName, serverAuth and an authority key identifier.
"""

from __future__ import annotations

import subprocess
from dataclasses import dataclass
from pathlib import Path

# Every name the service may be reached by: the web origin, the image base, and pixiv-like
# names for setups that map them to the loopback address themselves.
DEFAULT_NAMES = ("localhost", "127.0.0.1", "::1", "i.pximg.test", "s.pximg.test", "www.pixiv.test")


@dataclass(frozen=True)
class TestCA:
    __test__ = False  # not a pytest test class

    ca_file: Path
    cert_file: Path
    key_file: Path


def _san(names) -> str:
    import ipaddress
    parts = []
    for name in names:
        try:
            ipaddress.ip_address(name)
            parts.append(f"IP:{name}")
        except ValueError:
            parts.append(f"DNS:{name}")
    return ",".join(parts)


def _run(*args: str, cwd: Path):
    proc = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"openssl {args[0]} failed: {proc.stderr.strip()}")


def make_test_ca(folder: Path | str, names=DEFAULT_NAMES) -> TestCA:
    """Creates (or reuses, when complete) ca.pem, server.pem and server.key in `folder`."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    ca = TestCA(folder / "ca.pem", folder / "server.pem", folder / "server.key")
    if all(p.exists() and p.stat().st_size for p in (ca.ca_file, ca.cert_file, ca.key_file)):
        return ca
    (folder / "leaf.ext").write_text(
        "basicConstraints=critical,CA:FALSE\n"
        "keyUsage=critical,digitalSignature,keyEncipherment\n"
        "extendedKeyUsage=serverAuth\n"
        f"subjectAltName={_san(names)}\n"
        "subjectKeyIdentifier=hash\n"
        "authorityKeyIdentifier=keyid,issuer\n")
    _run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", "ca.key", "-out", "ca.pem", "-days", "30", "-subj", "/CN=Nimbrel Test CA",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign",
         "-addext", "subjectKeyIdentifier=hash", cwd=folder)
    _run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost", cwd=folder)
    _run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
         "-out", "server.pem", "-days", "30", "-extfile", "leaf.ext", cwd=folder)
    return ca


def make_stranger_cert(folder: Path | str, names=DEFAULT_NAMES) -> tuple[Path, Path]:
    """A self-signed certificate for the same names that no test CA vouches for: what a client
    meets when something between it and the service answers in the service's name."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    cert, key = folder / "stranger.pem", folder / "stranger.key"
    if not (cert.exists() and key.exists()):
        _run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", key.name, "-out", cert.name, "-days", "30", "-subj", "/CN=localhost",
             "-addext", f"subjectAltName={_san(names)}", cwd=folder)
    return cert, key


if __name__ == "__main__":
    import sys
    made = make_test_ca(sys.argv[1] if len(sys.argv) > 1 else "test-ca")
    print(made.ca_file, made.cert_file, made.key_file, sep="\n")
