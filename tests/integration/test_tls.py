"""TLS: STARTTLS and implicit TLS against aiosmtpd with certificates of a test CA made for the
run, the checks of the server's certificate, the dialogue each --tls mode chooses, and a
scripted peer for what a TLS server will not do on demand: leave STARTTLS out, refuse it,
send more after its 220, or speak no TLS at all."""

import base64
import os
import random
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import unittest
import warnings

from harness import HANG, Close, Drip, LoginAttempt, RecordingServer, ScriptedPeer, run_tool
from harness.certs import OPENSSL, TestCertificates, openssl_unavailable
from harness.status import IO_ERROR, OK, PROTOCOL, TEMPORARY, UNAVAILABLE


USER, PASSWORD = b"alice", b"Tls-pw-7781"
SENDER, RECIPIENT = "alice@example.org", "bob@example.test"
TEXT = b"sent over TLS\n"
INSECURE_WARNING = "velbrook-send: warning: --insecure: the server's certificate is not checked"

STARTTLS_EHLO = b"250-peer.test\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n"
PLAIN_EHLO = b"250-peer.test\r\n250 AUTH PLAIN\r\n"
# The start of a ServerHello record, then its body, never finished at 0.3 s a byte.
CRAWLING_HELLO = b"\x16\x03\x03\x01\x00\x02" + b"\x00" * 250
SMTP_VERBS = {"HELO", "EHLO", "STARTTLS", "AUTH", "MAIL", "RCPT", "DATA", "QUIT"}

_certs = None


def unavailable():
    return openssl_unavailable()


def setUpModule():
    global _certs
    _certs = TestCertificates()


def tearDownModule():
    if _certs is not None:
        _certs.remove()


def args_for(server, user=USER, password=PASSWORD):
    return [server, user, password, SENDER, RECIPIENT, "Over TLS"]


def plain_credentials(user, password):
    return base64.b64encode(b"\0" + user + b"\0" + password).decode()


class TlsTestCase(unittest.TestCase):
    def serve(self, tls, certificate=None, logins=True, port=0):
        server = RecordingServer(logins={USER: PASSWORD} if logins else None, tls=tls,
                                 certificate=certificate or _certs.localhost, port=port)
        server.__enter__()
        self.addCleanup(server.__exit__, None, None, None)
        return server

    def assertDeliveredOverTls(self, result, server, login=True, stderr=""):
        self.assertEqual((result.status, result.stdout), (OK, ""), result.stderr)
        if stderr is not None:
            self.assertEqual(result.stderr, stderr)
        self.assertEqual(len(server.messages), 1)
        message = server.messages[0]
        self.assertRegex(message.tls or "", r"^TLSv1\.[23] ")
        self.assertEqual((message.mail_from, message.rcpt_tos), (SENDER, [RECIPIENT]))
        self.assertEqual(message.body, b"sent over TLS\r\n\r\n")
        logins = [LoginAttempt("PLAIN", USER, PASSWORD, True, message.tls)] if login else []
        self.assertEqual(server.logins, logins)
        return message

    def assertFailure(self, result, status, line):
        result.single_error_line(self, status, line)


class StartTlsTest(TlsTestCase):
    def test_blind_copies_over_tls_are_the_same_message(self):
        # A copy sent again goes through TLS in large pieces, not through the kernel.
        content = random.Random(7).randbytes(2 * 1024 * 1024 + 5)
        blind = ["c1@example.org", "c2@example.org"]
        for mode in ("starttls", "implicit"):
            with self.subTest(mode), tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "data.bin")
                with open(path, "wb") as file:
                    file.write(content)
                server = self.serve(mode)
                options = ["--tls", mode, "--cafile", _certs.ca, "--bcc", blind[0], "--bcc",
                           blind[1]]
                result = run_tool(args_for("localhost:%d" % server.port) + [path],
                                  stdin=b".\n..x\n", options=options)
                self.assertEqual((result.status, result.stderr), (OK, ""))
                messages = server.messages
                self.assertEqual([m.rcpt_tos for m in messages],
                                 [[RECIPIENT]] + [[address] for address in blind])
                for message in messages:
                    self.assertRegex(message.tls or "", r"^TLSv1\.[23] ")
                    self.assertTrue(message.raw == messages[0].raw, "a copy differs")
                files = [part.get_payload(decode=True)
                         for part in messages[0].parsed.iter_attachments()]
                self.assertTrue(files == [content], "the attachment arrived changed")

    def test_login_over_starttls_delivers(self):
        # An address is checked against the certificate's IP entry and sent as no SNI name.
        for host, server_name in (("localhost", "localhost"), ("127.0.0.1", None)):
            with self.subTest(host):
                server = self.serve("starttls")
                result = run_tool(args_for("%s:%d" % (host, server.port)), stdin=TEXT,
                                  options=["--cafile", _certs.ca, "-v"])
                message = self.assertDeliveredOverTls(result, server, stderr=None)
                self.assertEqual(server.server_names, [server_name])
                trace = result.error_lines()
                sent = [line.split(" ")[1] for line in trace if line.startswith("> ")]
                self.assertEqual(sent[:4], ["EHLO", "STARTTLS", "EHLO", "AUTH"], trace)
                self.assertEqual([line for line in trace if line.startswith("* TLS")],
                                 ["* TLS: " + message.tls])
                # AUTH is offered only after the handshake, so the login shows that the second
                # EHLO reply was the one used.
                offer = next(i for i, line in enumerate(trace) if line.startswith("< 250-AUTH"))
                self.assertGreater(offer, trace.index("* TLS: " + message.tls))

    def test_certificate_not_trusted(self):
        ca = ["--cafile", _certs.ca]
        cases = [
            ("CA not given", _certs.localhost, "localhost", [],
             "unable to get local issuer certificate"),
            ("certificate for another name", _certs.other_name, "localhost", ca,
             "hostname mismatch"),
            ("certificate for another name, by address", _certs.other_name, "127.0.0.1", ca,
             "IP address mismatch"),
            ("self-signed", _certs.self_signed, "localhost", ca, "self-signed certificate"),
            ("expired", _certs.expired, "localhost", ca, "certificate has expired"),
        ]
        for mode in ("starttls", "implicit"):
            for name, certificate, host, options, reason in cases:
                with self.subTest(name, mode=mode):
                    server = self.serve(mode, certificate)
                    result = run_tool(args_for("%s:%d" % (host, server.port)), stdin=TEXT,
                                      options=options + ["--tls", mode])
                    self.assertFailure(result, UNAVAILABLE,
                                       "velbrook-send: ERROR server certificate not trusted: "
                                       "%s: %s" % (host, reason))
                    self.assertEqual((server.logins, server.messages), ([], []))

    def test_insecure_accepts_any_certificate(self):
        cases = [("self-signed", _certs.self_signed), ("another name", _certs.other_name),
                 ("expired", _certs.expired)]
        for name, certificate in cases:
            with self.subTest(name):
                server = self.serve("starttls", certificate)
                result = run_tool(args_for("localhost:%d" % server.port), stdin=TEXT,
                                  options=["--insecure"])
                self.assertDeliveredOverTls(result, server, stderr=INSECURE_WARNING + "\n")


class ImplicitTlsTest(TlsTestCase):
    def test_implicit_tls_delivers(self):
        for login in (True, False):
            with self.subTest(login=login):
                server = self.serve("implicit", logins=login)
                user = USER if login else b""
                result = run_tool(args_for("localhost:%d" % server.port, user=user),
                                  stdin=TEXT, options=["--tls", "implicit", "--cafile", _certs.ca])
                self.assertDeliveredOverTls(result, server, login=login)
                self.assertEqual(server.server_names, ["localhost"])

    def test_port_465_means_implicit_tls(self):
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
                probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                probe.bind(("127.0.0.1", 465))
        except OSError as error:
            self.skipTest("cannot listen on 127.0.0.1:465: %s" % error)
        server = self.serve("implicit", port=465)
        result = run_tool(args_for("localhost:465"), stdin=TEXT, options=["--cafile", _certs.ca])
        self.assertDeliveredOverTls(result, server)


# An OpenSSL configuration as a system may have it, that lets TLS 1.0 and its weak signatures
# through; OpenSSL reads it from OPENSSL_CONF.
LOWERED_CONFIG = """openssl_conf = openssl_init
[openssl_init]
ssl_conf = ssl_section
[ssl_section]
system_default = system_default_section
[system_default_section]
MinProtocol = TLSv1
CipherString = DEFAULT@SECLEVEL=0
"""


class OldTlsServer:
    """Takes connections on loopback and speaks only the one TLS version given; notes for each
    connection the version agreed, or why none was."""

    def __init__(self, version):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(_certs.localhost.cert, _certs.localhost.key)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            self.context.minimum_version = self.context.maximum_version = version
        self.context.set_ciphers("DEFAULT@SECLEVEL=0")
        self.outcomes = []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.1)
        self.port = self.listener.getsockname()[1]
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stopping.is_set():
            try:
                connection, _ = self.listener.accept()
            except socket.timeout:
                continue
            connection.settimeout(10)
            try:
                with self.context.wrap_socket(connection, server_side=True) as secured:
                    self.outcomes.append(secured.version())
                    secured.sendall(b"220 old.test ready\r\n")
                    secured.recv(1024)
            except (ssl.SSLError, OSError) as error:
                self.outcomes.append(type(error).__name__ + ": " + str(error))
                connection.close()

    def stop(self):
        self._stopping.set()
        self._thread.join(20)
        self.listener.close()


class OldProtocolTest(TlsTestCase):
    def test_tls_below_1_2_is_refused_whatever_the_system_allows(self):
        config = os.path.join(tempfile.mkdtemp(prefix="velbrook-openssl-"), "openssl.cnf")
        self.addCleanup(shutil.rmtree, os.path.dirname(config), ignore_errors=True)
        with open(config, "w") as out:
            out.write(LOWERED_CONFIG)
        env = dict(os.environ, OPENSSL_CONF=config)
        for version, name in ((ssl.TLSVersion.TLSv1, "TLSv1"),
                              (ssl.TLSVersion.TLSv1_1, "TLSv1.1")):
            with self.subTest(name):
                server = OldTlsServer(version)
                self.addCleanup(server.stop)
                # The lowered configuration does let OpenSSL's own client agree on it.
                done = subprocess.run(
                    [OPENSSL, "s_client", "-connect", "127.0.0.1:%d" % server.port, "-brief",
                     "-CAfile", _certs.ca, "-servername", "localhost"],
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                    text=True, env=env, timeout=30, check=False)
                self.assertIn("Protocol version: %s\n" % name, done.stdout)
                result = run_tool(args_for("localhost:%d" % server.port), stdin=TEXT, env=env,
                                  options=["--tls", "implicit", "--cafile", _certs.ca])
                self.assertFailure(result, IO_ERROR,
                                   "velbrook-send: ERROR TLS handshake failed: localhost: ...")
                server.stop()
                self.assertEqual(server.outcomes[0], name)
                self.assertEqual(len(server.outcomes), 2, server.outcomes)
                self.assertNotRegex(server.outcomes[1], r"^TLSv")


class TrustStoreTest(TlsTestCase):
    """Where the trust anchors come from: the CA file, and the system's store as OpenSSL's
    SSL_CERT_DIR (looked up by hash) and SSL_CERT_FILE name it."""

    def folder_with_ca(self, hashed):
        folder = tempfile.mkdtemp(prefix="velbrook-trust-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        shutil.copy(_certs.ca, os.path.join(folder, "test-ca.pem"))
        if hashed:
            subprocess.run([OPENSSL, "rehash", folder], check=True, timeout=60)
        return folder

    def environment(self, **variables):
        env = {name: value for name, value in os.environ.items()
               if name not in ("SSL_CERT_DIR", "SSL_CERT_FILE")}
        env.update(variables)
        return env

    def test_private_ca_trusted_only_where_named(self):
        hashed, unhashed = self.folder_with_ca(True), self.folder_with_ca(False)
        system = ssl.get_default_verify_paths()
        system_bundle = system.openssl_cafile
        ca = ["--cafile", _certs.ca]
        cases = [
            ("CA file", ca, {}, True),
            ("hashed SSL_CERT_DIR", [], {"SSL_CERT_DIR": hashed}, True),
            ("hashed SSL_CERT_DIR, the system's bundle as SSL_CERT_FILE", [],
             {"SSL_CERT_DIR": hashed, "SSL_CERT_FILE": system_bundle}, True),
            ("SSL_CERT_FILE beside a directory without hash links", [],
             {"SSL_CERT_DIR": unhashed, "SSL_CERT_FILE": _certs.ca}, True),
            ("CA file beside a directory without hash links", ca, {"SSL_CERT_DIR": unhashed},
             True),
            ("neither", [], {}, False),
            ("the CA in a directory without hash links", [], {"SSL_CERT_DIR": unhashed}, False),
            ("the system's store named", [],
             {"SSL_CERT_DIR": system.openssl_capath, "SSL_CERT_FILE": system_bundle}, False),
        ]
        for mode in ("implicit", "starttls"):
            for name, options, variables, trusted in cases:
                with self.subTest(name, mode=mode):
                    server = self.serve(mode)
                    result = run_tool(args_for("localhost:%d" % server.port), stdin=TEXT,
                                      options=options + ["--tls", mode],
                                      env=self.environment(**variables))
                    if trusted:
                        self.assertDeliveredOverTls(result, server)
                        continue
                    self.assertFailure(result, UNAVAILABLE,
                                       "velbrook-send: ERROR server certificate not trusted: "
                                       "localhost: unable to get local issuer certificate")
                    self.assertEqual((server.logins, server.messages), ([], []))


class TlsModeTest(TlsTestCase):
    def run_against(self, peer, user=USER, options=()):
        with peer:
            result = run_tool(args_for(peer.address, user=user), stdin=TEXT, options=options)
            peer.finish()
        return result

    def login_peer(self, ehlo, extra=None):
        replies = {"EHLO": ehlo, "AUTH": b"334 \r\n",
                   plain_credentials(USER, PASSWORD).upper(): b"235 2.7.0 welcome\r\n"}
        replies.update(extra or {})
        return ScriptedPeer(replies=replies)

    def test_dialogue_of_each_mode(self):
        credentials = plain_credentials(USER, PASSWORD)
        transaction = ["MAIL", "RCPT", "DATA", ".", "QUIT"]
        cases = [
            ("auto without a login keeps HELO", [], b"", STARTTLS_EHLO,
             ["HELO"] + transaction),
            ("auto with a login, no STARTTLS offered, loopback", [], USER, PLAIN_EHLO,
             ["EHLO", "AUTH PLAIN", credentials] + transaction),
            ("off with a login to loopback, STARTTLS offered", ["--tls", "off"], USER,
             STARTTLS_EHLO, ["EHLO", "AUTH PLAIN", credentials] + transaction),
        ]
        for name, options, user, ehlo, commands in cases:
            with self.subTest(name):
                peer = self.login_peer(ehlo)
                result = self.run_against(peer, user=user, options=options)
                self.assertEqual((result.status, result.stderr), (OK, ""))
                self.assertEqual([line if line.startswith("AUTH") or line == credentials
                                  else line.split(" ")[0] for line in peer.commands], commands)

    def test_starttls_demanded_but_not_offered(self):
        for user in (USER, b""):
            with self.subTest(user=user):
                peer = self.login_peer(PLAIN_EHLO)
                result = self.run_against(peer, user=user, options=["--tls", "starttls"])
                self.assertFailure(result, UNAVAILABLE,
                                   "velbrook-send: ERROR server does not offer STARTTLS...")
                self.assertEqual(peer.verbs[0], "EHLO")
                self.assertFalse({"AUTH", "MAIL", "STARTTLS"} & set(peer.verbs), peer.verbs)
                self.assertEqual(peer.message, [])

    def test_starttls_refused(self):
        for reply, status in ((b"454 4.7.0 TLS not available now", TEMPORARY),
                              (b"502 5.5.1 not implemented", UNAVAILABLE)):
            with self.subTest(reply=reply):
                peer = self.login_peer(STARTTLS_EHLO, {"STARTTLS": reply + b"\r\n"})
                result = self.run_against(peer)
                self.assertFailure(result, status, "velbrook-send: ERROR server rejected STARTTLS: "
                                   + reply.decode() + "...")
                self.assertEqual(peer.verbs, ["EHLO", "STARTTLS", "QUIT"])

    def test_bytes_after_the_starttls_reply(self):
        # Sent in the same write as the 220, so they are read before the handshake would start.
        cases = [
            ("a whole reply", b"220 2.0.0 go ahead\r\n250 2.7.0 injected\r\n"),
            ("part of a line", b"220 2.0.0 go ahead\r\n2"),
            ("a second reply line", b"220-2.0.0 go\r\n220 2.0.0 ahead\r\n235 2.7.0 ok\r\n"),
        ]
        for name, reply in cases:
            with self.subTest(name):
                peer = self.login_peer(STARTTLS_EHLO, {"STARTTLS": reply})
                result = self.run_against(peer, options=["--timeout", "2"])
                self.assertFailure(result, PROTOCOL, "velbrook-send: ERROR malformed reply from "
                                   "server...")
                # Not even a TLS hello, nor a QUIT in the clear.
                self.assertEqual([line.split(" ")[0] for line in peer.lines], ["EHLO", "STARTTLS"])

    def test_peer_that_speaks_no_tls(self):
        implicit = ["--tls", "implicit"]
        handshake_failed = "velbrook-send: ERROR TLS handshake failed: 127.0.0.1: ..."
        crawled = ("velbrook-send: ERROR timed out waiting for the server: TLS handshake with "
                   "127.0.0.1...")
        cases = [
            ("plain greeting at implicit TLS", ScriptedPeer(), implicit, IO_ERROR,
             handshake_failed, []),
            ("closed at once at implicit TLS", ScriptedPeer(greeting=Close()), implicit,
             IO_ERROR, handshake_failed, []),
            ("silent at implicit TLS", ScriptedPeer(greeting=HANG), implicit, TEMPORARY,
             "velbrook-send: ERROR timed out waiting for the server...", []),
            ("closed after the STARTTLS reply",
             self.login_peer(STARTTLS_EHLO, {"STARTTLS": Close(b"220 2.0.0 go ahead\r\n")}), [],
             IO_ERROR, handshake_failed, ["EHLO", "STARTTLS"]),
            # A handshake record a byte at a time: each within the limit, the whole far past it.
            ("handshake trickled after STARTTLS",
             self.login_peer(STARTTLS_EHLO,
                             {"STARTTLS": Drip(b"220 2.0.0 go ahead\r\n", CRAWLING_HELLO, 0.3)}),
             [], TEMPORARY, crawled, ["EHLO", "STARTTLS"]),
            ("handshake trickled at implicit TLS",
             ScriptedPeer(greeting=Drip(b"", CRAWLING_HELLO, 0.3)), implicit, TEMPORARY, crawled,
             []),
        ]
        for name, peer, options, status, line, verbs in cases:
            with self.subTest(name):
                result = self.run_against(peer, options=options + ["--timeout", "2"])
                self.assertFailure(result, status, line)
                # A TLS hello may hold CR LF by chance; only SMTP commands count.
                self.assertEqual([verb for verb in peer.verbs if verb in SMTP_VERBS], verbs,
                                 peer.lines)


if __name__ == "__main__":
    unittest.main()
