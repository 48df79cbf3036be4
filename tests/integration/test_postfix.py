"""Delivery through a private Postfix instance with the strict settings real servers use."""

import email
import email.policy
import email.utils
import unittest
import uuid

from harness import PostfixInstance, postfix_unavailable, run_tool, send_args
from harness.postfix import DOMAIN

MAILBOX = "inbox"
RECIPIENT = "%s@%s" % (MAILBOX, DOMAIN)
SENDER = "alice@example.org"

_postfix = None


def unavailable():
    return postfix_unavailable()


def setUpModule():
    global _postfix
    reason = unavailable()
    if reason:
        raise unittest.SkipTest(reason)
    _postfix = PostfixInstance(mailboxes=[MAILBOX])
    _postfix.start()


def tearDownModule():
    if _postfix is not None:
        _postfix.stop()


class PostfixTest(unittest.TestCase):
    def send(self, stdin, sender=SENDER, recipient=RECIPIENT, subject=None, options=()):
        token = uuid.uuid4().hex
        result = run_tool(send_args(_postfix.address, sender, recipient, subject or token),
                          stdin=stdin, options=["--timeout", "20"] + list(options))
        return token, result

    def assertDelivered(self, result):
        self.assertEqual((result.status, result.stdout, result.stderr), (0, "", ""),
                         _postfix.log()[-2000:])

    def test_delivery_to_a_mailbox(self):
        token = uuid.uuid4().hex
        lines = ["Dear Bob,", "", ".", "..leading dots", "x" * 900, token, "Regards"]
        _, result = self.send(("\n".join(lines) + "\n").encode(), subject="Report 7")
        self.assertDelivered(result)
        stored = _postfix.wait_for_message(MAILBOX, token)
        message = email.message_from_bytes(stored, policy=email.policy.default)
        self.assertEqual([a.addr_spec for a in message["From"].addresses], [SENDER])
        self.assertEqual([a.addr_spec for a in message["To"].addresses], [RECIPIENT])
        self.assertEqual(str(message["Subject"]).strip(), "Report 7")
        self.assertEqual(str(message["Return-Path"]), "<%s>" % SENDER)
        self.assertEqual(str(message["Delivered-To"]), RECIPIENT)
        self.assertIsNotNone(email.utils.parsedate_to_datetime(str(message["Date"])))
        self.assertRegex(str(message["Message-ID"]), r"^<[^<>@\s]+@[^<>@\s]+>$")
        # Maildir files end lines with LF alone.
        body = stored.split(b"\n\n", 1)[1].decode()
        self.assertEqual(body.split("\n"), lines + ["", ""])

    def test_unknown_recipient_is_refused(self):
        token, result = self.send(b"never stored\n", recipient="nobody@%s" % DOMAIN)
        self.assertEqual((result.status, result.stdout), (69, ""), result.stderr)
        lines = result.error_lines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertTrue(lines[0].startswith("velbrook-send: ERROR server rejected recipient: "
                                            "550 5.1.1 <nobody@%s>" % DOMAIN), lines[0])
        self.assertIn("User unknown", lines[0])
        self.assertEqual(_postfix.files_holding(token), [])

    def test_strict_envelope_and_helo_accept_the_tool(self):
        cases = [
            ("defaults", SENDER, []),
            ("bracketed sender", "<%s>" % SENDER, []),
            ("HELO name given", SENDER, ["--helo", "mail.example.test"]),
        ]
        for name, sender, options in cases:
            with self.subTest(name):
                token, result = self.send(b"strict\n", sender=sender, options=options)
                self.assertDelivered(result)
                stored = _postfix.wait_for_message(MAILBOX, token)
                self.assertIn(b"Return-Path: <%s>" % SENDER.encode(), stored)
                helo = options[1] if options else None
                if helo:
                    self.assertIn(b"from %s (" % helo.encode(), stored)

    def test_strict_helo_check_is_in_force(self):
        # Postfix holds a HELO refusal back until RCPT, where it answers 504.
        token, result = self.send(b"x\n", options=["--helo", "nodots"])
        self.assertEqual(result.status, 69, result.stderr)
        self.assertIn("ERROR server rejected recipient: 504", result.stderr)
        self.assertIn("Helo command rejected", result.stderr)


if __name__ == "__main__":
    unittest.main()
