"""Keys and certificates made at test time with the openssl command, in a temporary directory:
a test CA and server certificates, so nothing secret is ever stored in the repository."""

import os
import shutil
import ssl
import subprocess
import tempfile
from dataclasses import dataclass

OPENSSL = "/usr/bin/openssl"

_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]


@dataclass
class Certificate:
    cert: str  # PEM file
    key: str   # PEM file, unencrypted

    def server_context(self):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, self.key)
        return context


def openssl_unavailable():
    if not os.access(OPENSSL, os.X_OK):
        return "the openssl command is not installed (%s missing)" % OPENSSL
    return None


def _openssl(*args):
    done = subprocess.run([OPENSSL] + list(args), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=60, check=False)
    if done.returncode != 0:
        raise RuntimeError("openssl %s failed:\n%s" % (args[0], done.stdout))


class TestCertificates:
    """ca: the CA file to trust; localhost: for DNS localhost and IPs 127.0.0.1 and ::1, signed
    by the CA; other_name: for DNS other.example, signed by the CA; self_signed: for localhost and
    127.0.0.1, signed by itself; expired: like localhost, but no longer valid."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="velbrook-certs-")
        try:
            self.ca = self._make_ca()
            self.localhost = self._signed("localhost", "DNS:localhost,IP:127.0.0.1,IP:::1")
            self.other_name = self._signed("other.example", "DNS:other.example")
            self.expired = self._signed("localhost", "DNS:localhost,IP:127.0.0.1,IP:::1", days=-1,
                                        name="expired")
            self.self_signed = self._self_signed()
        except BaseException:
            self.remove()
            raise

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def _path(self, name):
        return os.path.join(self.folder, name)

    def _make_ca(self):
        self._ca_key = self._path("ca.key")
        ca = self._path("ca.pem")
        _openssl("req", "-x509", *_KEY, "-keyout", self._ca_key, "-out", ca,
                 "-subj", "/CN=Velbrook Test CA", "-days", "2",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        return ca

    def _signed(self, common_name, alt_names, days=2, name=None):
        name = name or common_name
        key, request, cert = (self._path(name + suffix) for suffix in (".key", ".csr", ".pem"))
        extensions = self._path(name + ".ext")
        with open(extensions, "w") as ext:
            ext.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n"
                      "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
                      % alt_names)
        _openssl("req", "-new", *_KEY, "-keyout", key, "-out", request,
                 "-subj", "/CN=" + common_name)
        # A negative day count gives a certificate whose end lies before its start.
        _openssl("x509", "-req", "-in", request, "-CA", self.ca, "-CAkey", self._ca_key,
                 "-CAcreateserial", "-days", str(days), "-extfile", extensions, "-out", cert)
        return Certificate(cert, key)

    def _self_signed(self):
        key, cert = self._path("self.key"), self._path("self.pem")
        _openssl("req", "-x509", *_KEY, "-keyout", key, "-out", cert, "-subj", "/CN=localhost",
                 "-days", "2", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1")
        return Certificate(cert, key)
