"""OAuth 2.0 logins: XOAUTH2 against Node's smtp-server, OAUTHBEARER (RFC 7628) against a server
of the tests' own that checks the GS2 header, host and port; a refused token answered as each
mechanism asks and its status and scope shown; the token, read fresh by passwordeval for each
run, kept out of the trace and the errors and never sent in the clear off this machine; and the
mechanism chosen where none is named."""

import base64
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import ScriptedPeer, run_tool
from harness.netns import NamespaceUnavailable, NetworkPair
from harness.oauth import ERROR_CHALLENGE, NodeXOAuth2Server, OAuthBearerServer, node_unavailable
from harness.status import NO_PERMISSION, OK, UNAVAILABLE

USER, SENDER, RECIPIENT = "alice@example.org", "alice@example.org", "bob@example.test"
TOKEN = "ya29.a0-Token_4417.secret"
TEXT = b"sent with a token\n"


def b64(data):
    return base64.b64encode(data).decode()


class OAuthTestCase(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="velbrook-oauth-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.token_file = os.path.join(self.folder, "token")
        self.set_token(TOKEN)

    def set_token(self, token):
        with open(os.open(self.token_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600),
                  "w") as file:
            file.write(token + "\n")

    def account(self, address, auth, extra=""):
        host, port = address.rsplit(":", 1)
        path = os.path.join(self.folder, "config-%d" % len(os.listdir(self.folder)))
        with open(path, "w") as config:
            config.write("account default\nhost %s\nport %s\nfrom %s\nuser %s\nauth %s\n"
                         "passwordeval cat %s\ntimeout 10\n%s"
                         % (host, port, SENDER, USER, auth, self.token_file, extra))
        os.chmod(path, 0o600)
        return path

    def send(self, config, options=(), wrapper=()):
        return run_tool([], stdin=TEXT, wrapper=wrapper,
                        options=["-C", config, "--to", RECIPIENT, "--subject", "Token"]
                        + list(options))

    def assertHidden(self, output, token=TOKEN):
        for secret in (token, b64(token.encode()), "Bearer"):
            self.assertNotIn(secret, output)


class XOAuth2Test(OAuthTestCase):
    def setUp(self):
        super().setUp()
        reason = node_unavailable()
        if reason:
            self.skipTest(reason)
        self.server = NodeXOAuth2Server(USER, TOKEN)
        self.addCleanup(self.server.stop)

    def test_a_good_token_logs_in_and_stays_hidden(self):
        cases = [
            ("account auth xoauth2", self.account(self.server.address, "xoauth2"), []),
            ("--auth xoauth2 and --password-file",
             self.account(self.server.address, "on", "tls off\n"),
             ["--auth", "xoauth2", "--password-file", self.token_file]),
        ]
        for name, config, options in cases:
            with self.subTest(name):
                before = len(self.server.messages)
                result = self.send(config, ["-v"] + options)
                self.assertEqual(result.status, OK, result.stderr)
                trace = result.stderr.splitlines()
                self.assertIn("* login with XOAUTH2, as asked", trace)
                self.assertIn("> AUTH XOAUTH2 (credentials, not shown)", trace)
                self.assertHidden(result.stderr)
                self.server.wait_for("data", before + 1)
                self.assertEqual(self.server.logins[-1], (USER, True))
                self.assertEqual(len(self.server.messages), before + 1)
                self.assertIn("sent with a token", self.server.messages[-1]["data"])

    def test_a_refused_token_shows_the_servers_reason(self):
        self.set_token("expired-token-99")
        result = self.send(self.account(self.server.address, "xoauth2"), ["-v"])
        self.assertEqual(result.status, NO_PERMISSION, result.stderr)
        lines = result.stderr.splitlines()
        self.assertEqual(lines[-1], 'velbrook-send: ERROR authentication failed: 535 Error: '
                         'Username and Password not accepted (in reply to AUTH XOAUTH2 token, '
                         'which it refused with status "401", scope "https://mail.example.test/")')
        # The error challenge is answered with an empty line, and the session ends politely.
        challenge = lines.index(next(line for line in lines if line.startswith("< 334 ")))
        self.assertEqual(lines[challenge + 1:challenge + 3], ["> ", "< 535 Error: Username and "
                                                              "Password not accepted"])
        self.assertHidden(result.stderr, "expired-token-99")
        self.server.wait_for("login", 1)
        self.assertEqual((self.server.logins, self.server.messages), ([(USER, False)], []))

    def test_the_token_is_read_fresh_for_each_run(self):
        config = self.account(self.server.address, "xoauth2")
        self.assertEqual(self.send(config).status, OK)
        self.set_token("a-newer-token")
        self.server = NodeXOAuth2Server(USER, "a-newer-token")
        self.addCleanup(self.server.stop)
        config = self.account(self.server.address, "xoauth2")
        result = self.send(config)
        self.assertEqual((result.status, result.stderr), (OK, ""))
        self.server.wait_for("login", 1)
        self.assertEqual(self.server.logins, [(USER, True)])


class OAuthBearerTest(OAuthTestCase):
    def serve(self, token=TOKEN):
        server = OAuthBearerServer(USER, token)
        self.addCleanup(server.stop)
        return server

    def test_the_client_message_names_user_host_and_port(self):
        long_token = "L" * 1200  # too long for the AUTH line: sent after an empty challenge
        for name, token in (("short token", TOKEN), ("long token", long_token)):
            with self.subTest(name):
                self.set_token(token)
                server = self.serve(token)
                result = self.send(self.account(server.address, "oauthbearer"), ["-v"])
                self.assertEqual(result.status, OK, result.stderr)
                self.assertHidden(result.stderr, token)
                [attempt] = server.attempts
                self.assertEqual(attempt["gs2"], "n,a=%s," % USER)
                self.assertEqual((attempt["pairs"]["host"], attempt["pairs"]["port"]),
                                 ("127.0.0.1", str(server.port)))
                self.assertTrue(attempt["accepted"], attempt)
                self.assertEqual(len(server.messages), 1)

    def test_a_refused_token_is_answered_with_a_lone_separator(self):
        server = self.serve("the-right-token")
        for program in ("velbrook-send", "sendmail"):
            with self.subTest(program):
                config = self.account(server.address, "oauthbearer")
                if program == "sendmail":
                    done = subprocess.run([os.environ["VELBROOK_SENDMAIL"], "-C", config,
                                           RECIPIENT], input=b"Subject: t\n\n" + TEXT,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                          timeout=30, check=False)
                    status, stderr = done.returncode, done.stderr.decode()
                else:
                    result = self.send(config)
                    status, stderr = result.status, result.stderr
                self.assertEqual(status, NO_PERMISSION, stderr)
                self.assertIn('ERROR authentication failed: 535 5.7.8 token refused (in reply to '
                              'AUTH OAUTHBEARER token, which it refused with status '
                              '"%s", scope "%s")' % (ERROR_CHALLENGE["status"],
                                                     ERROR_CHALLENGE["scope"]), stderr)
                self.assertHidden(stderr)
                attempt = server.attempts[-1]
                self.assertTrue(attempt["well_formed"], attempt)
                self.assertEqual(attempt["answer"], "AQ==")  # RFC 7628 section 3.2.3: ^A
        self.assertEqual(server.messages, [])


class MechanismChoiceTest(OAuthTestCase):
    def peer(self, offered):
        credentials = b64(b"\0" + USER.encode() + b"\0" + TOKEN.encode())
        peer = ScriptedPeer(replies={"EHLO": b"250-peer.test\r\n250 AUTH " + offered + b"\r\n",
                                     "AUTH": b"334 \r\n",
                                     credentials.upper(): b"235 2.7.0 welcome\r\n"})
        peer.__enter__()
        self.addCleanup(peer.__exit__, None, None, None)
        return peer

    def test_without_a_named_mechanism_the_first_password_one_offered(self):
        cases = [
            ("PLAIN among OAuth ones", b"OAUTHBEARER XOAUTH2 LOGIN PLAIN", "on", OK,
             "* login with PLAIN, the first the server offers of PLAIN, LOGIN"),
            ("only OAuth ones", b"OAUTHBEARER XOAUTH2", "on", UNAVAILABLE,
             "velbrook-send: ERROR server offers no supported login method: the server offers "
             "AUTH OAUTHBEARER XOAUTH2"),
            ("a named one not offered", b"PLAIN LOGIN", "xoauth2", UNAVAILABLE,
             "velbrook-send: ERROR server offers no supported login method: XOAUTH2 was asked "
             "for, but the server offers AUTH PLAIN LOGIN"),
        ]
        for name, offered, auth, status, expected in cases:
            with self.subTest(name):
                peer = self.peer(offered)
                result = self.send(self.account(peer.address, auth, "tls off\n"), ["-v"])
                self.assertEqual(result.status, status, result.stderr)
                self.assertIn(expected, result.stderr.splitlines())
                verbs = [line.split(" ")[0].upper() for line in peer.commands]
                self.assertEqual("AUTH" in verbs, status == OK, peer.commands)


class RemoteServerTest(OAuthTestCase):
    def test_a_token_is_never_sent_in_the_clear(self):
        network = NetworkPair()
        try:
            network.__enter__()
        except NamespaceUnavailable as reason:
            self.skipTest("no network namespaces here: %s" % reason)
        self.addCleanup(network.remove)
        for auth in ("oauthbearer", "xoauth2"):
            with self.subTest(auth):
                peer = network.start_peer(b"220 peer.test ESMTP\r\n", {
                    "EHLO": b"250-peer.test\r\n250 AUTH OAUTHBEARER XOAUTH2\r\n"})
                self.addCleanup(peer.kill)
                result = self.send(self.account(peer.address, auth),
                                   wrapper=network.client_prefix())
                peer.finish()
                result.single_error_line(self, NO_PERMISSION, "velbrook-send: ERROR refusing to "
                                         "send credentials over an unencrypted connection: the "
                                         "server does not offer STARTTLS")
                self.assertNotIn("AUTH", peer.verbs)
                self.assertFalse([line for line in peer.lines if TOKEN in line])


if __name__ == "__main__":
    unittest.main()
