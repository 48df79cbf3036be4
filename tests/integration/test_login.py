"""Logging in: AUTH PLAIN or LOGIN against aiosmtpd with AUTH required, refusals, servers that
offer no usable mechanism, and credentials that never reach the trace."""

import base64
import unittest

from harness import LoginAttempt, RecordingServer, ScriptedPeer, run_tool
from harness.status import NO_PERMISSION, OK, TEMPORARY, UNAVAILABLE


USER, PASSWORD = b"alice", b"Zq9-secret-Xy"
SENDER, RECIPIENT = "alice@example.org", "bob@example.test"
TEXT = b"logged-in text\n"
ONLY_LOGIN = ["PLAIN"]


def login_args(server, user=USER, password=PASSWORD, subject="Logged in"):
    return [server, user, password, SENDER, RECIPIENT, subject]


def b64(data):
    return base64.b64encode(data).decode()


def plain_credentials(user, password):
    return b64(b"\0" + user + b"\0" + password)


class LoginTestCase(unittest.TestCase):
    def assertFailure(self, result, status, text):
        result.single_error_line(self, status, "velbrook-send: " + text + "...")


class LoginTest(LoginTestCase):
    def serve(self, accounts=None, excluded=()):
        server = RecordingServer(logins=accounts or {USER: PASSWORD}, excluded=excluded)
        server.__enter__()
        self.addCleanup(server.__exit__, None, None, None)
        return server

    def test_login_delivers(self):
        for mechanism, excluded in (("PLAIN", ()), ("LOGIN", ONLY_LOGIN)):
            with self.subTest(mechanism):
                server = self.serve(excluded=excluded)
                result = run_tool(login_args(server.address), stdin=TEXT)
                self.assertEqual((result.status, result.stdout, result.stderr), (OK, "", ""))
                self.assertEqual(server.logins, [LoginAttempt(mechanism, USER, PASSWORD, True)])
                self.assertEqual(len(server.messages), 1)
                message = server.messages[0]
                self.assertEqual((message.mail_from, message.rcpt_tos), (SENDER, [RECIPIENT]))
                self.assertEqual(message.body, b"logged-in text\r\n\r\n")

    def test_credentials_arrive_exactly(self):
        cases = [
            ("UTF-8 user and password", "jürgen".encode(), "pässwörd€".encode()),
            ("spaces and colons", b"user name", b" pass : word:with:colons "),
            ("Latin-1 bytes", b"ren\xe9", b"caf\xe9"),
            ("empty password", b"nopass", b""),
            ("Base64 padding lengths", b"ab", b"abcd"),
        ]
        for name, user, password in cases:
            for mechanism, excluded in (("PLAIN", ()), ("LOGIN", ONLY_LOGIN)):
                with self.subTest(name, mechanism=mechanism):
                    server = self.serve(accounts={user: password}, excluded=excluded)
                    result = run_tool(login_args(server.address, user, password), stdin=TEXT)
                    self.assertEqual((result.status, result.stderr), (OK, ""))
                    self.assertEqual(server.logins, [LoginAttempt(mechanism, user, password, True)])
                    self.assertEqual(len(server.messages), 1)

    def test_refused_login_sends_no_mail(self):
        cases = [
            ("wrong password", USER, b"wrong"),
            ("unknown user", b"mallory", PASSWORD),
            ("password differing in case", USER, PASSWORD.upper()),
        ]
        for name, user, password in cases:
            for mechanism, excluded in (("PLAIN", ()), ("LOGIN", ONLY_LOGIN)):
                with self.subTest(name, mechanism=mechanism):
                    server = self.serve(excluded=excluded)
                    result = run_tool(login_args(server.address, user, password), stdin=TEXT)
                    self.assertFailure(result, NO_PERMISSION, "ERROR authentication failed: "
                                       "535 5.7.8 Authentication credentials invalid (in reply to ")
                    self.assertNotIn(password.decode(), result.stderr)
                    self.assertEqual([attempt.accepted for attempt in server.logins], [False])
                    self.assertEqual(server.messages, [])

    def test_empty_user_sends_without_login(self):
        # Whatever the password holds, an empty user means HELO and no AUTH.
        peer = ScriptedPeer()
        with peer:
            result = run_tool(login_args(peer.address, b"", PASSWORD), stdin=TEXT)
            peer.finish()
        self.assertEqual((result.status, result.stderr), (OK, ""))
        self.assertEqual(peer.verbs, ["HELO", "MAIL", "RCPT", "DATA", ".", "QUIT"])
        self.assertFalse([line for line in peer.lines if PASSWORD.decode() in line])

        server = self.serve()
        result = run_tool(login_args(server.address, b"", PASSWORD), stdin=TEXT)
        self.assertFailure(result, UNAVAILABLE, "ERROR server rejected sender: 530")
        self.assertEqual((server.logins, server.messages), ([], []))

    def test_verbose_trace_hides_credentials(self):
        cases = [
            ("PLAIN", (), PASSWORD, OK, ["> AUTH PLAIN", "> (credentials, not shown)"]),
            ("LOGIN", ONLY_LOGIN, PASSWORD, OK,
             ["> AUTH LOGIN", "> (credentials, not shown)", "> (credentials, not shown)"]),
            ("PLAIN refused", (), b"Zq9-wrong-Xy", NO_PERMISSION,
             ["> AUTH PLAIN", "> (credentials, not shown)", "> QUIT"]),
        ]
        for name, excluded, password, status, client_lines in cases:
            with self.subTest(name):
                server = self.serve(excluded=excluded)
                result = run_tool(login_args(server.address, password=password), stdin=TEXT,
                                  options=["-v"])
                self.assertEqual(result.status, status, result.stderr)
                trace = result.error_lines()
                first_sent = next(line for line in trace if line.startswith("> "))
                self.assertTrue(first_sent.startswith("> EHLO "), trace)
                start = trace.index(client_lines[0])
                sent = [line for line in trace[start:] if line.startswith("> ")]
                self.assertEqual(sent[:len(client_lines)], client_lines)
                for secret in (password.decode(), b64(USER), b64(password),
                               plain_credentials(USER, password)):
                    self.assertNotIn(secret, result.stderr)


def scripted_login(ehlo, extra=None):
    """A peer whose EHLO reply is ehlo and that accepts USER/PASSWORD by either mechanism."""
    replies = {
        "EHLO": ehlo,
        "AUTH": b"334 \r\n",
        plain_credentials(USER, PASSWORD).upper(): b"235 2.7.0 welcome\r\n",
        b64(USER).upper(): b"334 UGFzc3dvcmQ6\r\n",
        b64(PASSWORD).upper(): b"235 2.7.0 welcome\r\n",
    }
    replies.update(extra or {})
    return ScriptedPeer(replies=replies)


class ScriptedLoginTest(LoginTestCase):
    def run_against(self, peer, options=()):
        with peer:
            result = run_tool(login_args(peer.address), stdin=TEXT, options=options)
            peer.finish()
        return result

    def test_mechanism_chosen_from_the_ehlo_reply(self):
        cases = [
            ("PLAIN on the last line", b"250-peer.test\r\n250 AUTH LOGIN PLAIN\r\n", "PLAIN"),
            ("lower-case keyword and names", b"250-peer.test\r\n250-auth login\r\n250 8BITMIME\r\n",
             "LOGIN"),
            ("old AUTH= form", b"250-peer.test\r\n250-AUTH=LOGIN\r\n250 SIZE 1000\r\n", "LOGIN"),
            ("PLAIN among others", b"250-peer.test\r\n250-AUTH CRAM-MD5 PLAIN LOGIN XOAUTH2\r\n"
             b"250 HELP\r\n", "PLAIN"),
        ]
        for name, ehlo, mechanism in cases:
            with self.subTest(name):
                peer = scripted_login(ehlo)
                result = self.run_against(peer)
                self.assertEqual((result.status, result.stderr), (OK, ""))
                expected = {"PLAIN": ["AUTH PLAIN", plain_credentials(USER, PASSWORD)],
                            "LOGIN": ["AUTH LOGIN", b64(USER), b64(PASSWORD)]}[mechanism]
                self.assertEqual(peer.commands[1:1 + len(expected)], expected)
                self.assertEqual(peer.verbs[0], "EHLO")
                self.assertEqual(peer.verbs[1 + len(expected):],
                                 ["MAIL", "RCPT", "DATA", ".", "QUIT"])

    def test_no_usable_mechanism(self):
        cases = [
            ("no AUTH at all", b"250-peer.test\r\n250-8BITMIME\r\n250 SIZE 1000\r\n"),
            ("one-line EHLO reply", b"250 peer.test\r\n"),
            ("only unknown mechanisms", b"250-peer.test\r\n250 AUTH CRAM-MD5 DIGEST-MD5\r\n"),
            ("AUTH keyword without mechanisms", b"250-peer.test\r\n250 AUTH\r\n"),
            ("a look-alike keyword", b"250-peer.test\r\n250 AUTHX PLAIN LOGIN\r\n"),
        ]
        for name, ehlo in cases:
            with self.subTest(name):
                peer = scripted_login(ehlo)
                result = self.run_against(peer)
                self.assertFailure(result, UNAVAILABLE,
                                   "ERROR server offers no supported login method")
                self.assertEqual(peer.verbs[0], "EHLO")
                self.assertFalse({"AUTH", "MAIL"} & set(peer.verbs), peer.verbs)
                self.assertEqual(peer.message, [])

    def test_refusals_during_login(self):
        plain = b"250-peer.test\r\n250 AUTH PLAIN LOGIN\r\n"
        login = b"250-peer.test\r\n250 AUTH LOGIN\r\n"
        credentials = plain_credentials(USER, PASSWORD).upper()
        cases = [
            ("454 to AUTH PLAIN", plain, {"AUTH": b"454 4.7.0 Temporary failure\r\n"},
             TEMPORARY, "454 4.7.0 Temporary failure (in reply to AUTH PLAIN)"),
            ("454 to the credentials", plain, {credentials: b"454 4.7.0 try later\r\n"},
             TEMPORARY, "454 4.7.0 try later"),
            ("535 to the credentials", plain, {credentials: b"535 5.7.8 bad credentials\r\n"},
             NO_PERMISSION, "535 5.7.8 bad credentials"),
            ("504 to AUTH PLAIN", plain, {"AUTH": b"504 5.5.4 not here\r\n"},
             NO_PERMISSION, "504 5.5.4 not here"),
            ("535 to the LOGIN user name", login,
             {"AUTH": b"334 VXNlcm5hbWU6\r\n", b64(USER).upper(): b"535 5.7.8 no such user\r\n"},
             NO_PERMISSION, "535 5.7.8 no such user"),
            ("454 to the LOGIN password", login,
             {"AUTH": b"334 VXNlcm5hbWU6\r\n", b64(PASSWORD).upper(): b"454 4.7.0 busy\r\n"},
             TEMPORARY, "454 4.7.0 busy"),
            ("multi-line 535", plain,
             {credentials: b"535-5.7.8 first line\r\n535 5.7.8 second line\r\n"},
             NO_PERMISSION, "first line"),
        ]
        for name, ehlo, extra, status, detail in cases:
            with self.subTest(name):
                peer = scripted_login(ehlo, extra)
                result = self.run_against(peer)
                self.assertFailure(result, status, "ERROR authentication failed: ")
                self.assertIn(detail, result.stderr)
                self.assertNotIn("MAIL", peer.verbs)
                self.assertEqual(peer.verbs[-1], "QUIT")
                self.assertEqual(peer.message, [])

    def test_every_refusal_code_during_login(self):
        # A login refused for now may pass later (75); one refused for good is 77, never 0.
        plain = b"250-peer.test\r\n250 AUTH PLAIN\r\n"
        credentials = plain_credentials(USER, PASSWORD).upper()
        codes = [(code, TEMPORARY) for code in (400, 432, 450, 451, 452, 454, 499)] + \
            [(code, NO_PERMISSION) for code in (500, 501, 502, 503, 504, 530, 534, 535, 538,
                                                550, 554, 599)]
        for step in ("AUTH", credentials):
            for code, status in codes:
                reply = b"%d 5.7.0 not you\r\n" % code
                with self.subTest(step="AUTH" if step == "AUTH" else "credentials", code=code):
                    peer = scripted_login(plain, {step: reply})
                    result = self.run_against(peer)
                    self.assertFailure(result, status, "ERROR authentication failed: %d 5.7.0 "
                                       "not you" % code)
                    self.assertNotIn("MAIL", peer.verbs)
                    self.assertEqual(peer.verbs[-1], "QUIT")

    def test_unexpected_code_to_auth_is_not_a_login(self):
        # A 250 where 334 is due is no login; nothing may be sent as if logged in.
        peer = scripted_login(b"250-peer.test\r\n250 AUTH PLAIN\r\n", {"AUTH": b"250 ok\r\n"})
        result = self.run_against(peer)
        self.assertFailure(result, NO_PERMISSION, "ERROR authentication failed: 250 ok (in reply "
                           "to AUTH PLAIN)")
        self.assertEqual(peer.verbs, ["EHLO", "AUTH", "QUIT"])
        self.assertNotIn(plain_credentials(USER, PASSWORD), peer.lines)


if __name__ == "__main__":
    unittest.main()
