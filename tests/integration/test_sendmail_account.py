"""velbrook-sendmail with the account keys that msmtp users have: local names through aliases
and maildomain, the sender keys, the header keys, the delivery log, DSN against Postfix (which
offers it) and aiosmtpd (which does not), LMTP against a private Dovecot (and a scripted peer
for a temporary refusal), and --help, --version and --show-config."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import PostfixInstance, RecordingServer, ScriptedPeer, postfix_unavailable
from harness.dovecot import DovecotLmtp, dovecot_unavailable
from harness.status import OK

DATA_ERROR, UNAVAILABLE, CONFIG = 65, 69, 78
LOG_LINE = re.compile(r"^(?P<date>\w{3} \d\d \d\d:\d\d:\d\d) (?P<fields>.*)$")


def program(variable):
    path = os.environ.get(variable)
    if not path:
        raise RuntimeError("%s must name the program under test" % variable)
    return path


class AccountTestCase(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="velbrook-account-")
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        self.server = RecordingServer()
        self.server.__enter__()
        self.addCleanup(self.server.__exit__, None, None, None)
        self.env = {"PATH": "/usr/bin:/bin", "HOME": self.home, "LC_ALL": "C.UTF-8",
                    "USER": "carol"}
        self.aliases = self.write("aliases",
                                  "# local names\n"
                                  "root: admin@example.test, Ops Team <ops@example.test>\n"
                                  "postmaster: root\n"
                                  "backup: tapes@example.test,\n"
                                  "  disks@example.test\n")

    def write(self, name, text):
        path = os.path.join(self.home, name)
        with open(path, "w") as file:
            file.write(text)
        return path

    def account(self, extra="", port=None):
        path = self.write("config", "account default\nhost 127.0.0.1\nport %d\ntls off\n"
                          "timeout 10\nfrom alice@example.org\n%s"
                          % (port or self.server.port, extra))
        os.chmod(path, 0o600)
        return path

    def sendmail(self, args, stdin=b"Subject: test\n\nbody\n", extra="", port=None):
        command = [program("VELBROOK_SENDMAIL"), "-C", self.account(extra, port)] + list(args)
        return subprocess.run(command, input=stdin, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60, env=self.env, check=False)

    def delivered(self, args, stdin=b"Subject: test\n\nbody\n", extra=""):
        done = self.sendmail(args, stdin, extra)
        self.assertEqual((done.returncode, done.stderr), (OK, b""))
        return self.server.messages[-1]


class LocalNamesTest(AccountTestCase):
    def test_local_names_become_addresses(self):
        with_aliases = "aliases %s\n" % self.aliases
        both = with_aliases + "maildomain host.example.org\n"
        cases = [
            # (account, arguments, header, envelope recipients)
            (with_aliases, ["root"], "", ["admin@example.test", "ops@example.test"]),
            (with_aliases, ["postmaster"], "", ["admin@example.test", "ops@example.test"]),
            (with_aliases, ["Backup"], "", ["tapes@example.test", "disks@example.test"]),
            (with_aliases, ["bob@example.test, root (Cron Daemon)"], "",
             ["bob@example.test", "admin@example.test", "ops@example.test"]),
            (both, ["daemon"], "", ["daemon@host.example.org"]),
            ("maildomain host.example.org\n", ["root"], "", ["root@host.example.org"]),
            (with_aliases, ["-t"], "To: Root <root>\nCc: bob@example.test\n",
             ["admin@example.test", "ops@example.test", "bob@example.test"]),
        ]
        for extra, args, header, recipients in cases:
            with self.subTest(args=args, extra=extra):
                message = self.delivered(["-i"] + args, (header + "Subject: x\n\nbody\n").encode(),
                                         extra)
                self.assertEqual(message.rcpt_tos, recipients)
                # Aliases change the envelope only.
                if header:
                    self.assertIn(b"To: Root <root>\r\n", message.raw)

    def test_a_name_nothing_stands_for_is_refused_naming_the_keys(self):
        cases = [("", ["root"]), ("aliases %s\n" % self.aliases, ["nobody"]),
                 ("aliases %s\n" % self.aliases, ["-t"])]
        for extra, args in cases:
            with self.subTest(args=args, extra=extra):
                done = self.sendmail(args, b"To: nobody\n\nbody\n", extra)
                self.assertEqual(done.returncode, DATA_ERROR, done.stderr)
                self.assertIn(b"'nobody'" if "nobody" in args or "-t" in args else b"'root'",
                              done.stderr)
                self.assertIn(b"aliases", done.stderr)
                self.assertIn(b"maildomain", done.stderr)
        self.assertEqual(self.server.connections, 0)

    def test_an_alias_for_a_program_or_a_file_cannot_be_honoured(self):
        aliases = self.write("pipes", "root: |/usr/bin/procmail\n")
        done = self.sendmail(["root"], extra="aliases %s\n" % aliases)
        self.assertEqual(done.returncode, DATA_ERROR, done.stderr)
        self.assertIn(b"not to programs, files or includes", done.stderr)

    def test_a_faulty_aliases_file_is_a_configuration_mistake(self):
        for name, text in [("missing", None), ("faulty", "root admin@example.test\n")]:
            with self.subTest(name=name):
                path = os.path.join(self.home, name) if text is None else self.write(name, text)
                done = self.sendmail(["root"], extra="aliases %s\n" % path)
                self.assertEqual(done.returncode, CONFIG, done.stderr)
                self.assertIn(path.encode(), done.stderr)


class SenderTest(AccountTestCase):
    def test_the_envelope_sender_and_the_from_line(self):
        cron_from = "From: root (Cron Daemon)\nSubject: x\n\nbody\n"
        cases = [
            # (account, arguments, message, MAIL FROM, From lines of the relayed header)
            ("", ["-f", "bob@example.org"], "Subject: x\n\nbody\n", "bob@example.org",
             [b"From: <bob@example.org>"]),
            ("allow_from_override off\n", ["-f", "bob@example.org"], "Subject: x\n\nb\n",
             "alice@example.org", [b"From: <alice@example.org>"]),
            ("auto_from on\nmaildomain host.example.org\n", [], "Subject: x\n\nb\n",
             "carol@host.example.org", [b"From: <carol@host.example.org>"]),
            ("maildomain host.example.org\n", ["-f", "root"], cron_from, "root@host.example.org",
             [b"From: root@host.example.org (Cron Daemon)"]),
            ("maildomain host.example.org\n", [], "From: Cron Daemon <root>\n\nb\n",
             "alice@example.org", [b"From: Cron Daemon <root@host.example.org>"]),
            ("", [], cron_from, "alice@example.org", [b"From: root (Cron Daemon)"]),
            ("set_from_header on\n", [], cron_from, "alice@example.org",
             [b"From: <alice@example.org>"]),
            ("set_from_header off\n", [], "Subject: x\n\nb\n", "alice@example.org", []),
        ]
        for extra, args, text, sender, from_lines in cases:
            with self.subTest(extra=extra, args=args):
                message = self.delivered(args + ["bob@example.test"], text.encode(), extra)
                self.assertEqual(message.mail_from, sender)
                header = message.raw.split(b"\r\n\r\n", 1)[0].split(b"\r\n")
                self.assertEqual([line for line in header if line.startswith(b"From:")],
                                 from_lines)

    def test_a_local_sender_without_a_domain_is_refused(self):
        done = self.sendmail(["-f", "root", "bob@example.test"])
        self.assertEqual(done.returncode, DATA_ERROR, done.stderr)
        self.assertIn(b"maildomain", done.stderr)


class HeaderTest(AccountTestCase):
    def test_the_header_keys(self):
        text = b"To: bob@example.test\nCc: carol@example.test\nBcc: dave@example.test\n" \
               b"Subject: x\n\nbody\n"
        cases = [
            # (account, names of the relayed header's fields)
            ("", ["To", "Cc", "Subject", "Date", "Message-ID", "From"]),
            ("remove_bcc_headers off\n", ["To", "Cc", "Bcc", "Subject", "Date", "Message-ID",
                                          "From"]),
            ("set_date_header off\nset_msgid_header off\n", ["To", "Cc", "Subject", "From"]),
            ("undisclosed_recipients on\n", ["Subject", "To", "Date", "Message-ID", "From"]),
        ]
        for extra, names in cases:
            with self.subTest(extra=extra):
                message = self.delivered(["-t"], text, extra)
                header = message.raw.split(b"\r\n\r\n", 1)[0].decode().split("\r\n")
                self.assertEqual([line.split(":")[0] for line in header], names)
                self.assertEqual(sorted(message.rcpt_tos),
                                 ["bob@example.test", "carol@example.test", "dave@example.test"])
                if "undisclosed" in extra:
                    self.assertIn("To: undisclosed-recipients:;", header)


class LogTest(AccountTestCase):
    def log_lines(self, path):
        with open(path) as log:
            return [LOG_LINE.match(line) for line in log.read().splitlines()]

    def test_a_delivery_and_a_refusal_leave_a_line_each(self):
        log = os.path.join(self.home, "velbrook.log")
        extra = "logfile %s\n" % log
        self.delivered(["bob@example.test"], extra=extra)
        peer = ScriptedPeer(replies={"RCPT": b"550 5.1.1 no such user\r\n"})
        with peer:
            port = int(peer.address.rsplit(":", 1)[1])
            done = self.sendmail(["nobody@example.test"], extra=extra, port=port)
            peer.finish()
        self.assertEqual(done.returncode, UNAVAILABLE, done.stderr)
        lines = self.log_lines(log)
        self.assertEqual(len(lines), 2)
        self.assertTrue(all(lines), lines)
        self.assertRegex(lines[0]["fields"],
                         r"^host=127\.0\.0\.1 tls=off auth=off from=alice@example\.org "
                         r"recipients=bob@example\.test mailsize=\d+ smtpstatus=250 "
                         r"smtpmsg='250 .*' exitcode=EX_OK$")
        self.assertEqual(lines[1]["fields"],
                         "host=127.0.0.1 tls=off auth=off from=alice@example.org "
                         "recipients=nobody@example.test smtpstatus=550 "
                         "smtpmsg='550 5.1.1 no such user' "
                         "errormsg='ERROR server rejected recipient: 550 5.1.1 no such user "
                         "(in reply to RCPT TO:<nobody@example.test>)' exitcode=EX_UNAVAILABLE")

    def test_the_line_names_the_login_never_the_password_and_takes_a_time_format(self):
        server = RecordingServer(logins={b"carol": b"s3cret-Pa55"})
        with server:
            done = self.sendmail(["bob@example.test"], extra="user carol\npassword s3cret-Pa55\n"
                                 "logfile -\nlogfile_time_format %Y-%m-%dT%H:%M\n",
                                 port=server.port)
        self.assertEqual(done.returncode, OK, done.stderr)
        self.assertNotIn(b"s3cret", done.stdout + done.stderr)
        self.assertRegex(done.stdout.decode(),
                         r"^\d{4}-\d\d-\d\dT\d\d:\d\d host=127\.0\.0\.1 tls=off auth=on "
                         r"user=carol from=alice@example\.org recipients=bob@example\.test "
                         r"mailsize=\d+ smtpstatus=250 smtpmsg='250 .*' exitcode=EX_OK\n$")

    def test_velbrook_send_writes_the_same_line(self):
        log = os.path.join(self.home, "send.log")
        config = self.account("logfile %s\n" % log)
        done = subprocess.run([program("VELBROOK_SEND"), "-C", config, "--to", "Bob <bob@example.test>",
                               "--bcc", "eve@example.test", "--subject", "s"],
                              input=b"text\n", capture_output=True, timeout=30, check=False,
                              env=self.env)
        self.assertEqual((done.returncode, done.stderr), (OK, b""))
        lines = self.log_lines(log)
        self.assertEqual(len(lines), 1)
        self.assertRegex(lines[0]["fields"],
                         r"^host=127\.0\.0\.1 tls=off auth=off from=alice@example\.org "
                         r"recipients=bob@example\.test,eve@example\.test mailsize=\d+ "
                         r"smtpstatus=250 smtpmsg='250 .*' exitcode=EX_OK$")
        size = int(re.search(r"mailsize=(\d+)", lines[0]["fields"]).group(1))
        self.assertEqual(size, len(self.server.messages[-1].raw))

    def test_a_log_that_cannot_be_opened_stops_the_delivery(self):
        done = self.sendmail(["bob@example.test"],
                             extra="logfile %s/no/such/dir/log\n" % self.home)
        self.assertEqual(done.returncode, CONFIG, done.stderr)
        self.assertIn(b"logfile", done.stderr)
        self.assertEqual(self.server.connections, 0)


class DsnTest(AccountTestCase):
    def test_a_server_without_dsn_is_refused_before_mail(self):
        for extra, args in [("dsn_notify failure,delay\n", []), ("", ["-R", "hdrs"]),
                            ("", ["-V", "queue-42"]), ("dsn_return full\n", [])]:
            with self.subTest(extra=extra, args=args):
                done = self.sendmail(args + ["bob@example.test"], extra=extra)
                self.assertEqual(done.returncode, UNAVAILABLE, done.stderr)
                self.assertIn(b"ERROR server does not offer DSN", done.stderr)
                self.assertIn(b"the EHLO reply does not list DSN", done.stderr)
        self.assertEqual(self.server.messages, [])

    def test_off_asks_for_nothing(self):
        message = self.delivered(["-N", "off", "bob@example.test"],
                                 extra="dsn_notify off\ndsn_return off\n")
        self.assertEqual(message.rcpt_tos, ["bob@example.test"])

    def test_unfit_values_are_refused(self):
        for extra, args, status in [("dsn_notify sometimes\n", [], CONFIG),
                                    ("dsn_return all\n", [], CONFIG),
                                    ("", ["-N", "never,success"], 64), ("", ["-R", "body"], 64)]:
            with self.subTest(extra=extra, args=args):
                done = self.sendmail(args + ["bob@example.test"], extra=extra)
                self.assertEqual(done.returncode, status, done.stderr)
        self.assertEqual(self.server.connections, 0)


class PostfixDsnTest(AccountTestCase):
    def test_the_parameters_go_out_and_postfix_takes_them(self):
        reason = postfix_unavailable()
        if reason:
            self.skipTest(reason)
        with PostfixInstance() as postfix:
            port = int(postfix.address.rsplit(":", 1)[1])
            cases = [("", ["-N", "success,failure", "-R", "hdrs", "-V", "id+42=x"],
                      " RET=HDRS ENVID=id+2B42+3Dx", " NOTIFY=SUCCESS,FAILURE"),
                     ("dsn_notify never\ndsn_return full\n", [], " RET=FULL", " NOTIFY=NEVER")]
            for extra, args, mail, rcpt in cases:
                with self.subTest(args=args, extra=extra):
                    token = "dsn-%d" % len(args)
                    done = self.sendmail(["-v"] + args + ["inbox@example.test"],
                                         ("Subject: %s\n\nbody\n" % token).encode(),
                                         extra + "domain client.velbrook.test\n", port=port)
                    self.assertEqual(done.returncode, OK, done.stderr)
                    trace = done.stderr.decode()
                    self.assertRegex(trace, r"> MAIL FROM:<alice@example\.org>%s( |\n)"
                                     % re.escape(mail))
                    self.assertIn("> RCPT TO:<inbox@example.test>%s\n" % rcpt, trace)
                    self.assertIn("< 250-DSN", trace)
                    postfix.wait_for_message("inbox", token)


class LmtpTest(AccountTestCase):
    LHLO = b"250-peer.test\r\n250-PIPELINING\r\n250 ENHANCEDSTATUSCODES\r\n"

    def test_one_verdict_per_recipient_after_the_end(self):
        cases = [(b"250 2.0.0 <a> ok\r\n250 2.0.0 <b> ok\r\n", OK, None),
                 (b"250 2.0.0 <a> ok\r\n452 4.2.2 <b> mailbox full\r\n", 75, b"<b@example.test>")]
        for verdicts, status, named in cases:
            with self.subTest(verdicts=verdicts):
                peer = ScriptedPeer(greeting=b"220 peer.test LMTP\r\n",
                                    replies={"LHLO": self.LHLO, ".": verdicts})
                with peer:
                    port = int(peer.address.rsplit(":", 1)[1])
                    done = self.sendmail(["a@example.test", "b@example.test"],
                                         extra="protocol lmtp\n", port=port)
                    peer.finish()
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual(peer.verbs[0], "LHLO")
                self.assertNotIn("HELO", peer.verbs)
                self.assertNotIn("EHLO", peer.verbs)
                if named:
                    self.assertIn(named, done.stderr)
                    self.assertIn(b"452 4.2.2", done.stderr)


class DovecotLmtpTest(AccountTestCase):
    def test_dovecot_takes_the_message_and_says_per_recipient_where_it_cannot(self):
        reason = dovecot_unavailable()
        if reason:
            self.skipTest(reason)
        with DovecotLmtp({"alice": None, "carol": None, "bob": 10}) as dovecot:
            cases = [(["alice@example.test", "carol@example.test"], OK, None),
                     (["carol@example.test", "bob@example.test"], UNAVAILABLE,
                      b"552 5.2.2 <bob@example.test> Quota exceeded")]
            for recipients, status, refusal in cases:
                with self.subTest(recipients=recipients):
                    done = self.sendmail(["-i"] + recipients,
                                         b"Subject: lmtp\n\n" + b"x" * 100 + b"\n",
                                         "protocol lmtp\n", port=dovecot.port)
                    self.assertEqual(done.returncode, status, done.stderr + dovecot.log().encode())
                    if refusal:
                        self.assertIn(refusal, done.stderr)
                        self.assertIn(b"(in reply to end of data for <bob@example.test>)",
                                      done.stderr)
            self.assertEqual([len(dovecot.delivered(name)) for name in ("alice", "carol", "bob")],
                             [1, 2, 0])
            self.assertIn(b"Subject: lmtp\n", dovecot.delivered("carol")[1])


class InterfaceTest(AccountTestCase):
    def test_help_and_version(self):
        for option, start in [("--help", b"Usage: velbrook-sendmail"),
                              ("--version", b"velbrook-sendmail ")]:
            with self.subTest(option=option):
                done = subprocess.run([program("VELBROOK_SENDMAIL"), option],
                                      capture_output=True, timeout=30, check=False)
                self.assertEqual((done.returncode, done.stderr), (OK, b""))
                self.assertTrue(done.stdout.startswith(start), done.stdout)

    def test_velbrook_send_refuses_a_header_key_it_cannot_honour(self):
        config = self.account("set_msgid_header off\n")
        done = subprocess.run([program("VELBROOK_SEND"), "-C", config, "--to", "b@example.test"],
                              input=b"text\n", capture_output=True, timeout=30, check=False,
                              env=self.env)
        self.assertEqual(done.returncode, CONFIG, done.stderr)
        self.assertIn(b"config:7: set_msgid_header off: velbrook-send cannot honour it",
                      done.stderr)
        self.assertEqual(self.server.connections, 0)

    def test_a_typical_msmtprc_is_read_whole_and_shown(self):
        keys = ["aliases %s" % self.aliases, "logfile %s/log" % self.home,
                "logfile_time_format %d.%m. %H:%M", "syslog LOG_MAIL", "auto_from off",
                "maildomain example.org", "set_from_header auto", "allow_from_override on",
                "undisclosed_recipients off", "remove_bcc_headers on", "set_date_header auto",
                "set_msgid_header auto", "protocol smtp", "dsn_notify failure,delay",
                "dsn_return headers"]
        config = self.write("msmtprc", "defaults\n%s\n\naccount default\nhost 127.0.0.1\n"
                            "from alice@example.org\n" % "\n".join(keys))
        done = subprocess.run([program("VELBROOK_SEND"), "--show-config", "-C", config],
                              capture_output=True, timeout=30, check=False, env=self.env)
        self.assertEqual((done.returncode, done.stderr), (OK, b""))
        shown = done.stdout.decode().splitlines()
        for number, key in enumerate(keys, start=2):
            self.assertIn("%s (%s:%d)" % (key, config, number), shown)


if __name__ == "__main__":
    unittest.main()
