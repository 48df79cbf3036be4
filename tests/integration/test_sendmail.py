"""The sendmail interface driven by its real callers: cron's command line, git send-email,
PHP's mail() and mutt, each relaying through velbrook-sendmail (called as sendmail) to
aiosmtpd; every message arrives as written apart from the header lines added to it."""

import email
import email.policy
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import RecordingServer, ScriptedPeer
from harness.status import OK

CALLERS = {"git": "git send-email (Debian git-email)", "php": "PHP (Debian php-cli)",
           "mutt": "mutt (Debian mutt)"}


def sendmail_path():
    path = os.environ.get("VELBROOK_SENDMAIL")
    if not path:
        raise RuntimeError("VELBROOK_SENDMAIL must name the sendmail link under test")
    return path


def parsed(message):
    return email.message_from_bytes(message.raw, policy=email.policy.default)


class SendmailTestCase(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="velbrook-sendmail-")
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        self.server = RecordingServer()
        self.server.__enter__()
        self.addCleanup(self.server.__exit__, None, None, None)
        self.config = self.account_for(self.server.port)
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
                    "LC_ALL": "C.UTF-8"}

    def account_for(self, port):
        path = os.path.join(self.home, "velbrook-%d.conf" % port)
        with open(path, "w") as config:
            config.write("account default\nhost 127.0.0.1\nport %d\nfrom alice@example.org\n"
                         "tls off\ntimeout 10\n" % port)
        return path

    def sendmail(self, args, stdin, config=None):
        command = [sendmail_path(), "-C", config or self.config] + list(args)
        return subprocess.run(command, input=stdin, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60, env=self.env, check=False)

    def require(self, caller, program):
        if shutil.which(program) is None and not os.path.exists(program):
            self.skipTest("%s is not installed" % CALLERS[caller])


class CronTest(SendmailTestCase):
    def test_crons_command_line_and_message(self):
        # What Debian's cron writes, byte for byte, to "sendmail -i -FCronDaemon -B8BITMIME
        # -oem MAILTO".
        message = (b"From: root (Cron Daemon)\n"
                   b"To: admin@example.test\n"
                   b"Subject: Cron <root@host> df -h\n"
                   b"MIME-Version: 1.0\n"
                   b"Content-Type: text/plain; charset=UTF-8\n"
                   b"Content-Transfer-Encoding: 8bit\n"
                   b"X-Cron-Env: <SHELL=/bin/sh>\n"
                   b"\n"
                   b"Filesystem Size Used\n"
                   b".\n"
                   b"/dev/sda1 \xc3\xa9 100G\n")
        done = self.sendmail(["-i", "-FCronDaemon", "-B8BITMIME", "-oem", "admin@example.test"],
                             message)
        self.assertEqual((done.returncode, done.stderr), (OK, b""))
        received = self.server.messages[-1]
        self.assertEqual((received.mail_from, received.rcpt_tos),
                         ("alice@example.org", ["admin@example.test"]))
        header, body = received.raw.split(b"\r\n\r\n", 1)
        original_header, original_body = message.split(b"\n\n", 1)
        self.assertEqual(body, original_body.replace(b"\n", b"\r\n"))
        lines = header.split(b"\r\n")
        self.assertEqual(lines[:7], original_header.split(b"\n"))
        self.assertEqual([line.split(b":")[0] for line in lines[7:]], [b"Date", b"Message-ID"])

    def test_a_dot_ends_the_input_without_i(self):
        done = self.sendmail(["admin@example.test"], b"Subject: x\n\nfirst\n.\nnot read\n")
        self.assertEqual(done.returncode, OK, done.stderr)
        self.assertTrue(self.server.messages[-1].raw.endswith(b"\r\n\r\nfirst\r\n"))


class PhpTest(SendmailTestCase):
    def test_mail_takes_recipients_from_the_header_and_drops_bcc(self):
        self.require("php", "php")
        script = ('exit(mail("bob@example.test", "Report", "Line one\\n.\\nLine three\\n", '
                  '"From: Alice <alice@example.org>\\r\\nCc: carol@example.test\\r\\n'
                  'Bcc: dave@example.test") ? 0 : 1);')
        done = subprocess.run(["php", "-n", "-d", "sendmail_path=%s -t -i -C %s"
                               % (sendmail_path(), self.config), "-r", script],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                              env=self.env, check=False)
        self.assertEqual(done.returncode, OK, done.stderr + done.stdout)
        received = self.server.messages[-1]
        self.assertEqual(sorted(received.rcpt_tos),
                         ["bob@example.test", "carol@example.test", "dave@example.test"])
        self.assertNotIn(b"dave@example.test", received.raw)
        self.assertNotIn(b"Bcc", received.raw)
        # A line of "." alone is text with -i; PHP ends the body with a line end of its own.
        body = received.raw.split(b"\r\n\r\n", 1)[1]
        self.assertEqual(body.rstrip(b"\r\n"), b"Line one\r\n.\r\nLine three")


class GitSendEmailTest(SendmailTestCase):
    def test_a_patch_arrives_as_git_wrote_it(self):
        git_send_email = "/usr/lib/git-core/git-send-email"
        self.require("git", git_send_email)
        repo = os.path.join(self.home, "repo")
        git = ["git", "-C", repo, "-c", "user.name=Alice", "-c", "user.email=alice@example.org"]
        subprocess.run(["git", "init", "-q", repo], check=True, env=self.env)
        with open(os.path.join(repo, "notes.txt"), "w") as notes:
            notes.write("one\n.\ntwo\n")
        subprocess.run(git + ["add", "notes.txt"], check=True, env=self.env)
        subprocess.run(git + ["commit", "-q", "-m", "Add notes"], check=True, env=self.env)
        patch = subprocess.run(git + ["format-patch", "-1", "-o", self.home], check=True,
                               env=self.env, stdout=subprocess.PIPE, text=True).stdout.strip()
        done = subprocess.run(git + ["send-email", "--confirm=never", "--quiet",
                                     "--suppress-cc=all",
                                     "--sendmail-cmd=%s -C %s" % (sendmail_path(), self.config),
                                     "--from=Alice <alice@example.org>", "--envelope-sender=auto",
                                     "--to=bob@example.test", "--cc=carol@example.test", patch],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                              env=self.env, check=False)
        self.assertEqual(done.returncode, OK, done.stderr)
        received = self.server.messages[-1]
        self.assertEqual(received.mail_from, "alice@example.org")
        self.assertEqual(sorted(received.rcpt_tos), ["bob@example.test", "carol@example.test"])
        with open(patch, "rb") as written:
            original_body = written.read().split(b"\n\n", 1)[1]
        self.assertEqual(received.raw.split(b"\r\n\r\n", 1)[1],
                         original_body.replace(b"\n", b"\r\n"))


class MuttTest(SendmailTestCase):
    def test_batch_mode_with_an_attachment(self):
        self.require("mutt", "mutt")
        attachment = os.path.join(self.home, "data.bin")
        with open(attachment, "wb") as data:
            data.write(bytes(range(256)) * 40)
        muttrc = os.path.join(self.home, "muttrc")
        with open(muttrc, "w") as settings:
            settings.write('set sendmail="%s -C %s"\nset from="alice@example.org"\n'
                           'set use_from=yes\nset record=""\nset charset="utf-8"\n'
                           'set send_charset="utf-8"\n' % (sendmail_path(), self.config))
        done = subprocess.run(["mutt", "-n", "-F", muttrc, "-s", "Numbers", "-a", attachment,
                               "--", "bob@example.test"], input=b"See the file.\n",
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                              env=self.env, check=False)
        self.assertEqual(done.returncode, OK, done.stderr)
        message = parsed(self.server.messages[-1])
        self.assertEqual(self.server.messages[-1].rcpt_tos, ["bob@example.test"])
        files = [part for part in message.iter_attachments()]
        self.assertEqual([part.get_filename() for part in files], ["data.bin"])
        self.assertEqual(files[0].get_content(), bytes(range(256)) * 40)


def wire_lines(raw):
    return raw.split(b"\r\n")


# Lines past what SMTP carries (RFC 5322 section 2.1.1, RFC 5321 section 4.5.3.1.6), as cron
# jobs and git write them; aiosmtpd refuses a message with any.
LONG_SUBJECT = " ".join("word%d" % i for i in range(15000))
LONG_LINE = "".join("%d," % i for i in range(1400))[:5000]
LONG_CASES = [
    # name, message, the text the reader must see
    ("plain text", ("Subject: %s\n\nfirst\n%s\nlast \n" % (LONG_SUBJECT, LONG_LINE)).encode(),
     "first\n%s\nlast \n" % LONG_LINE),
    ("UTF-8 in 8bit", ("Subject: s\nMIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\n"
                       "Content-Transfer-Encoding: 8bit\n\n\u00e9%s\n" % LONG_LINE).encode(),
     "\u00e9%s\n" % LONG_LINE),
    ("UTF-8 without a MIME header", ("Subject: s\n\n\u00e9%s\n" % LONG_LINE).encode(),
     "\u00e9%s\n" % LONG_LINE),
    ("a NUL byte", b"Subject: s\n\nbefore\x00after\n", "before\x00after\n"),
]


class LongLineTest(SendmailTestCase):
    """Relayed to aiosmtpd, read back with Python's email."""

    def relay(self, message, args=("-i", "bob@example.test")):
        before = len(self.server.messages)
        done = self.sendmail(list(args), message)
        self.assertEqual(done.returncode, OK, done.stderr)
        self.assertEqual(len(self.server.messages), before + 1)
        received = self.server.messages[-1]
        self.assertLessEqual(max(len(line) for line in wire_lines(received.raw)), 998)
        return done, received

    def test_a_long_header_line_is_folded_and_a_long_body_line_reencoded(self):
        for name, message, text in LONG_CASES:
            with self.subTest(name):
                done, received = self.relay(message, ["-v", "-i", "bob@example.test"])
                parsed = received.parsed
                self.assertIn(b"* the body, with a line over 998 octets or a NUL byte, "
                              b"re-encoded as quoted-printable\n", done.stderr)
                self.assertEqual(b"* header lines over 998 octets folded: 1\n" in done.stderr,
                                 name == "plain text")
                self.assertNotIn(b"warning", done.stderr)
                self.assertEqual(parsed.get_content().replace("\r\n", "\n"), text)
                self.assertEqual(parsed["Content-Transfer-Encoding"], "quoted-printable")
                if name == "plain text":
                    self.assertEqual(str(parsed["Subject"]), LONG_SUBJECT)

    def test_what_cannot_be_reencoded_is_broken_and_said_so(self):
        token = "x" * 3000
        message = ("Subject: s\nX-Token: %s\nMIME-Version: 1.0\n"
                   "Content-Type: multipart/mixed; boundary=b\n\n--b\n"
                   "Content-Type: text/plain\n\n%s\n--b--\n" % (token, LONG_LINE)).encode()
        done, received = self.relay(message, ["-v", "-i", "bob@example.test"])
        self.assertIn(b"sendmail: warning: 2 line(s) over 998 octets broken", done.stderr)
        parsed = received.parsed
        # A reader unfolds the header; the part's line reads in pieces, a space before each.
        self.assertEqual(str(parsed["X-Token"]).replace(" ", ""), token)
        [part] = list(parsed.iter_parts())
        self.assertEqual(part.get_content().replace("\r\n ", ""), LONG_LINE)
        self.assertEqual(received.body.count(b"\r\n "), 5000 // 998)

    def test_a_nul_byte_that_cannot_be_reencoded_is_refused(self):
        message = (b"Subject: s\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"
                   b"--b\n\na\x00b\n--b--\n")
        done = self.sendmail(["-i", "bob@example.test"], message)
        self.assertEqual(done.returncode, 65, done.stderr)
        self.assertTrue(done.stderr.startswith(b"sendmail: ERROR invalid message body: a NUL "),
                        done.stderr)
        self.assertEqual(self.server.connections, 0)

    def test_a_header_that_runs_into_the_body_ends_there(self):
        _, received = self.relay(b"Subject: s\nTo: bob@example.test\nThe disk is full.\n")
        self.assertEqual(received.parsed["Subject"], "s")
        self.assertEqual(received.body, b"The disk is full.\r\n")


class EnvelopeTest(SendmailTestCase):
    def test_each_recipient_goes_into_the_envelope_once(self):
        # The domain has no case; the local part's case is the receiving server's to judge.
        cases = [
            (["rcpt@x.test"], b"To: rcpt@x.test, RCPT@x.test\n", ["rcpt@x.test", "RCPT@x.test"]),
            (["rcpt@x.test"], b"To: <rcpt@X.TEST>\nCc: Rcpt <rcpt@x.Test>, rcpt@x.test\n",
             ["rcpt@x.test"]),
            ([], b"To: a@x.test, b@x.test\nBcc: a@X.test\n", ["a@x.test", "b@x.test"]),
        ]
        for args, header, expected in cases:
            with self.subTest(header=header):
                done = self.sendmail(["-t", "-i"] + args, header + b"Subject: x\n\nbody\n")
                self.assertEqual(done.returncode, OK, done.stderr)
                self.assertEqual(self.server.messages[-1].rcpt_tos, expected)


class ClosedDescriptorTest(SendmailTestCase):
    """A caller may start it with standard input, output or error closed; no file it opens
    may take their numbers."""

    def sendmail_closing(self, redirection, args, stdin):
        command = ["sh", "-c", 'exec "$@" ' + redirection, "sh", sendmail_path(), "-C",
                   self.config] + list(args)
        return subprocess.run(command, input=stdin, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60, env=self.env, check=False)

    def test_closed_output_or_error_leaves_the_message_intact(self):
        message = b"Subject: closed\n\nline one\nline two\n"
        for redirection in ("2>&-", ">&-", ">&- 2>&-"):
            with self.subTest(redirection):
                before = len(self.server.messages)
                done = self.sendmail_closing(redirection, ["-v", "-i", "bob@example.test"],
                                             message)
                self.assertEqual(done.returncode, OK, done.stderr)
                self.assertEqual(len(self.server.messages), before + 1)
                received = self.server.messages[-1]
                self.assertEqual(received.body, b"line one\r\nline two\r\n")
                self.assertNotIn(b"EHLO", received.raw)

    def test_closed_input_is_an_error_and_sends_nothing(self):
        done = self.sendmail_closing("<&-", ["-i", "bob@example.test"], b"")
        self.assertEqual(done.returncode, 66)
        self.assertEqual(done.stderr,
                         b"sendmail: ERROR reading standard input: it is closed\n")
        self.assertEqual(self.server.connections, 0)


class StatusTest(SendmailTestCase):
    def test_a_refused_recipient_is_a_failure_the_caller_sees(self):
        peer = ScriptedPeer(replies={"EHLO": b"250 peer.test\r\n",
                                     "RCPT": [b"250 ok\r\n", b"550 5.1.1 no such user\r\n"]})
        with peer:
            port = int(peer.address.rsplit(":", 1)[1])
            done = self.sendmail(["-i", "b@example.test", "nobody@example.test"],
                                 b"Subject: x\n\nbody\n", config=self.account_for(port))
            peer.finish()
        self.assertEqual(done.returncode, 69, done.stderr)
        self.assertIn(b"nobody@example.test", done.stderr)
        self.assertNotIn(".", peer.verbs)

    def test_a_configuration_others_may_change_is_not_obeyed(self):
        marker = os.path.join(self.home, "ran")
        with open(self.config, "a") as config:
            config.write("user alice\npasswordeval touch %s; echo pw\n" % marker)
        os.chmod(self.config, 0o666)
        done = self.sendmail(["-i", "b@example.test"], b"Subject: x\n\nbody\n")
        self.assertEqual(done.returncode, 78, done.stderr)
        self.assertIn(b"lets others change it", done.stderr)
        self.assertFalse(os.path.exists(marker))
        self.assertEqual(self.server.connections, 0)

    def test_a_refusal_at_any_step_is_the_callers_to_see(self):
        # What the caller retries hangs on this status: a 4xx is 75, a 5xx 69, never 0.
        texts = {"EHLO": "rejected EHLO", "MAIL": "rejected sender", "RCPT": "rejected recipient",
                 "DATA": "rejected DATA", ".": "rejected message"}
        # What a server answers to the commands that went out together with a refused one.
        answers = {"MAIL": {"RCPT": b"503 5.5.1 need MAIL\r\n", "DATA": b"503 5.5.1 need MAIL\r\n"},
                   "RCPT": {"DATA": b"554 5.5.1 no valid recipients\r\n"}}
        for step, text in texts.items():
            for code, status in ((451, 75), (452, 75), (554, 69)):
                for pipelined in (False, True):
                    with self.subTest(step=step, code=code, pipelined=pipelined):
                        script = {step: b"%d 4.3.0 not now\r\n" % code}
                        if pipelined:
                            script.setdefault("EHLO", b"250-peer.test\r\n250 PIPELINING\r\n")
                            script.update(answers.get(step, {}))
                        peer = ScriptedPeer(replies=script)
                        with peer:
                            port = int(peer.address.rsplit(":", 1)[1])
                            done = self.sendmail(["-i", "b@example.test"], b"Subject: x\n\nbody\n",
                                                 config=self.account_for(port))
                            peer.finish()
                        self.assertEqual(done.returncode, status, done.stderr)
                        self.assertIn(("sendmail: ERROR server %s: %d 4.3.0 not now"
                                       % (text, code)).encode(), done.stderr)
                        self.assertEqual(peer.verbs[-1], "QUIT")

    def test_a_line_break_in_a_recipient_argument_is_refused(self):
        for recipient in ("b@example.test,\r\n c@example.test", "Bob\r\n <b@example.test>",
                          "b@example\n.test"):
            with self.subTest(recipient=recipient):
                done = self.sendmail(["-i", recipient], b"Subject: x\n\nbody\n")
                self.assertEqual(done.returncode, 65, done.stderr)
                self.assertIn(b"ERROR invalid address", done.stderr)
        self.assertEqual(self.server.connections, 0)

    def test_options_it_does_not_know_are_usage_errors(self):
        done = self.sendmail(["-q15m", "b@example.test"], b"")
        self.assertEqual(done.returncode, 64)
        self.assertIn(b"'-q15m'", done.stderr)
        self.assertEqual(self.server.connections, 0)


if __name__ == "__main__":
    unittest.main()
