"""Delivery through a private Postfix instance with the strict settings real servers use,
logins checked by Cyrus SASL against the instance's own password database, and a submission
listener that demands STARTTLS, with a certificate of the instance's own test CA."""

import email
import email.policy
import email.utils
import os
import random
import shutil
import subprocess
import tempfile
import unittest
import uuid

from harness import (PostfixInstance, closed_port, ipv6_unavailable, postfix_unavailable,
                     run_tool, send_args)
from harness.certs import openssl_unavailable
from harness.dkim import DOMAIN as DKIM_DOMAIN
from harness.dkim import Key, dkimpy_results, records_for
from harness.mime import attachments
from harness.postfix import DOMAIN, SASL_REALM, sasl_unavailable

MAILBOX = "inbox"
RECIPIENT = "%s@%s" % (MAILBOX, DOMAIN)
SENDER = "alice@example.org"
LOGINS = {"carol": "s3cret pw", "jürgen": "pä ss:wörd €"}
SIZE_LIMIT = 2000000
# Where the same message arrives by BDAT and by DATA, to be compared.
BDAT_BOX, DATA_BOX = "viabdat", "viadata"

_postfix = None


def unavailable():
    return postfix_unavailable()


def setUpModule():
    global _postfix
    reason = unavailable()
    if reason:
        raise unittest.SkipTest(reason)
    _postfix = PostfixInstance(mailboxes=[MAILBOX, BDAT_BOX, DATA_BOX],
                               logins=LOGINS if sasl_unavailable() is None else None,
                               tls=openssl_unavailable() is None,
                               message_size_limit=SIZE_LIMIT, ipv6=ipv6_unavailable() is None)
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

    def test_relayed_long_lines_and_a_nul_byte_arrive_readable(self):
        # What sendmail's callers hand over: a subject of 80 KB (Postfix cuts a header field at
        # 100 KB), a body line of 5,000 octets, a NUL byte; Postfix stores what went on the
        # wire, and Python's email reads it.
        home = tempfile.mkdtemp(prefix="velbrook-postfix-sendmail-")
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        config = os.path.join(home, "config")
        host, port = _postfix.address.rsplit(":", 1)
        with open(config, "w") as file:
            file.write("account default\nhost %s\nport %s\nfrom %s\ntls off\ntimeout 20\n"
                       % (host, port, SENDER))
        token = uuid.uuid4().hex
        subject = token + " " + " ".join("word%d" % i for i in range(9000))
        line = "\u00e9" + "".join("%d," % i for i in range(1400))[:5000]
        text = "%s\nbefore\x00after\n%s\n" % (line, token)
        message = "Subject: %s\nTo: %s\n\n%s" % (subject, RECIPIENT, text)
        done = subprocess.run([os.environ["VELBROOK_SENDMAIL"], "-C", config, "-t", "-i"],
                              input=message.encode(), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60, check=False)
        self.assertEqual((done.returncode, done.stderr), (0, b""), _postfix.log()[-2000:])
        stored = _postfix.wait_for_message(MAILBOX, token)
        self.assertLessEqual(max(len(stored_line) for stored_line in stored.split(b"\n")), 998)
        parsed = email.message_from_bytes(stored, policy=email.policy.default)
        self.assertEqual(str(parsed["Subject"]), subject)
        self.assertEqual(parsed.get_content(), text)

    def test_delivery_over_ipv6(self):
        if not _postfix.ipv6:
            self.skipTest(ipv6_unavailable())
        token = uuid.uuid4().hex
        result = run_tool(send_args(_postfix.ipv6_address, SENDER, RECIPIENT, token),
                          stdin=b"over IPv6\n", options=["--timeout", "20"])
        self.assertDelivered(result)
        stored = _postfix.wait_for_message(MAILBOX, token)
        # Postfix names the client's address in its Received line.
        self.assertRegex(stored.decode(), r"Received: from \S+ \([^)]*\[IPv6:::1\]\)")
        self.assertIn(b"\n\nover IPv6\n", stored)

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

    def test_non_ascii_sender_goes_with_smtputf8(self):
        # The plain form greets with HELO; a non-ASCII address needs EHLO and SMTPUTF8.
        sender = "jürgen@example.org"
        token, result = self.send(b"utf8\n", sender=sender, options=["-v"])
        self.assertEqual((result.status, result.stdout), (0, ""),
                         result.stderr + _postfix.log()[-2000:])
        lines = result.error_lines()
        self.assertIn("> EHLO", " ".join(lines))
        self.assertNotIn("> HELO", " ".join(lines))
        mails = [line for line in lines if line.startswith("> MAIL FROM:")]
        self.assertRegex(mails[0], r"^> MAIL FROM:<%s> SMTPUTF8 SIZE=\d+$" % sender)
        stored = _postfix.wait_for_message(MAILBOX, token)
        self.assertIn(b"Return-Path: <%s>" % sender.encode(), stored)


# The header lines Postfix adds for the envelope and its own route, which differ between two
# deliveries of the same message.
_TRACE_FIELDS = (b"return-path:", b"delivered-to:", b"x-original-to:", b"received:")


def without_trace_fields(stored, others=()):
    header, body = stored.split(b"\n\n", 1)
    kept, skipping = [], False
    for line in header.split(b"\n"):
        if line[:1] in (b" ", b"\t"):
            if not skipping:
                kept.append(line)
            continue
        skipping = line.lower().startswith(_TRACE_FIELDS + tuple(others))
        if not skipping:
            kept.append(line)
    return b"\n".join(kept) + b"\n\n" + body


class RelayByChunksTest(unittest.TestCase):
    """velbrook-sendmail relays with BDAT where Postfix offers CHUNKING, and with DATA on a
    listener that does not: each message must arrive the same either way."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="velbrook-postfix-bdat-")
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)

    def config(self, address, extra=""):
        host, port = address.rsplit(":", 1)
        path = os.path.join(self.home, "config-%s" % port)
        with open(path, "w") as file:
            file.write("account default\nhost %s\nport %s\nfrom %s\ntls off\ntimeout 20\n%s"
                       % (host, port, SENDER, extra))
        os.chmod(path, 0o600)
        return path

    def relay(self, address, mailbox, message, from_file, extra=""):
        command = [os.environ["VELBROOK_SENDMAIL"], "-C", self.config(address, extra), "-v", "-i",
                   "%s@%s" % (mailbox, DOMAIN)]
        if from_file:
            path = os.path.join(self.home, "message")
            with open(path, "wb") as file:
                file.write(message)
            with open(path, "rb") as stdin:
                done = subprocess.run(command, stdin=stdin, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, timeout=60, check=False)
        else:
            done = subprocess.run(command, input=message, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=60, check=False)
        self.assertEqual(done.returncode, 0, done.stderr[-3000:] + _postfix.log()[-2000:].encode())
        return done.stderr.decode(errors="replace").splitlines()

    def test_bdat_and_data_deliver_the_same_message(self):
        token = uuid.uuid4().hex
        header = ("From: %s\nTo: someone@example.org\nSubject: chunks %s\n"
                  "Date: Sun, 03 Jan 2027 10:00:00 +0000\nMessage-ID: <%s@example.org>\n"
                  % (SENDER, token, token))
        dots = ".\n..two\n.one\nmiddle . dot\n"
        big = "".join("line %06d of a message larger than one chunk\n" % n for n in range(32000))
        cases = [
            # name, header, body, from a file, how the body reads once parsed
            ("CR LF, dots", header, dots, True),
            ("LF, dots, through a pipe", header, dots, False),
            ("LF, dots, from a file", header, dots + "last line without its end", True),
            ("a long line, re-encoded", header, "short\n" + "y" * 3000 + "\n.after\n", True),
            ("8-bit", header + "Content-Type: text/plain; charset=UTF-8\n"
             "Content-Transfer-Encoding: 8bit\n", "caf\u00e9 \u20ac\n.dot\n", True),
            ("no Date or Message-ID", "From: %s\nSubject: chunks %s\n" % (SENDER, token),
             "text\n", True),
            ("larger than a chunk", header, big, True),
        ]
        for name, head, body, from_file in cases:
            with self.subTest(name):
                text = head + "\n" + body
                message = text.encode()
                if name.startswith("CR LF") or name == "larger than a chunk":
                    message = message.replace(b"\n", b"\r\n")
                marker = uuid.uuid4().hex
                message = message.replace(token.encode(), marker.encode())
                traces = {}
                for mailbox, address in ((BDAT_BOX, _postfix.address),
                                         (DATA_BOX, _postfix.data_only_address)):
                    traces[mailbox] = self.relay(address, mailbox, message, from_file)
                self.assertTrue(any(line.startswith("> BDAT") for line in traces[BDAT_BOX]))
                self.assertIn("> DATA", traces[DATA_BOX])
                self.assertFalse(any(line.startswith("> BDAT") for line in traces[DATA_BOX]))
                by_bdat = _postfix.wait_for_message(BDAT_BOX, marker)
                by_data = _postfix.wait_for_message(DATA_BOX, marker)
                # Fields the relay adds are made anew for each delivery.
                added = (b"date:", b"message-id:") if "Date" not in head else ()
                self.assertEqual(without_trace_fields(by_bdat, added),
                                 without_trace_fields(by_data, added))
                parsed = email.message_from_bytes(by_bdat, policy=email.policy.default)
                self.assertEqual(str(parsed["Subject"]), "chunks " + marker)
                expected = body if body.endswith("\n") else body + "\n"
                self.assertEqual(parsed.get_content().replace("\r\n", "\n"), expected)
                self.assertIsNotNone(parsed["Message-ID"])
                self.assertIsNotNone(parsed["Date"])

    def test_a_signed_message_with_dsn_by_bdat_and_by_data(self):
        """The signature verifies whichever way the message went, from where it lies or from
        the spool; RCPT carries NOTIFY by BDAT too; the log has the reply to the message's end."""
        key = Key(self.home, "rsa", "RSA")
        records = records_for([("r2027", key)])
        log = os.path.join(self.home, "log")
        extra = ("dkim_domain %s\ndkim_selector r2027\ndkim_key %s\ndsn_notify failure,delay\n"
                 "logfile %s\n" % (DKIM_DOMAIN, key.path, log))
        header = ("From: %s\nTo: someone@example.org\nSubject:  signed  %%s\n"
                  "Date: Sun, 03 Jan 2027 10:00:00 +0000\nMessage-ID: <%%s@example.org>\n\n"
                  % SENDER)
        big = "".join("line %06d of a message larger than one chunk\n" % n for n in range(32000))
        cases = [
            # name, body, CR LF line ends, from a file
            ("CR LF from a file, no leading dot", "body  \t text\n\n\n", True, True),
            ("CR LF from a file, dots", ".dot\n..two\nend\n", True, True),
            ("LF through a pipe", "body\n.dot\n", False, False),
            ("CR LF larger than a chunk", big, True, True),
        ]
        for name, body, crlf, from_file in cases:
            for mailbox, address in ((BDAT_BOX, _postfix.address),
                                     (DATA_BOX, _postfix.data_only_address)):
                with self.subTest(name, mailbox=mailbox):
                    marker = uuid.uuid4().hex
                    message = ((header % (marker, marker)) + body).encode()
                    if crlf:
                        message = message.replace(b"\n", b"\r\n")
                    trace = self.relay(address, mailbox, message, from_file, extra)
                    self.assertEqual(any(line.startswith("> BDAT") for line in trace),
                                     mailbox == BDAT_BOX)
                    rcpt = [line for line in trace if line.startswith("> RCPT TO:")]
                    self.assertEqual(rcpt, ["> RCPT TO:<%s@%s> NOTIFY=FAILURE,DELAY"
                                            % (mailbox, DOMAIN)])
                    stored = _postfix.wait_for_message(mailbox, marker)
                    # The maildir keeps LF line ends; the wire had CR LF.
                    self.assertEqual(dkimpy_results(stored.replace(b"\n", b"\r\n"), records),
                                     [True])
                    with open(log) as file:
                        last = file.read().splitlines()[-1]
                    # Postfix counts the octets of BDAT in its reply.
                    counted = r"\d+ bytes " if mailbox == BDAT_BOX else ""
                    self.assertRegex(last, r" smtpstatus=250 smtpmsg='250 2\.0\.0 Ok: %squeued "
                                     r"as \w+' exitcode=EX_OK$" % counted)

    def test_a_queued_message_goes_by_bdat_signed_when_the_runner_relays_it(self):
        key = Key(self.home, "rsa", "RSA")
        extra = ("dkim_domain %s\ndkim_selector r2027\ndkim_key %s\nqueue on\nqueue_dir %s\n"
                 % (DKIM_DOMAIN, key.path, os.path.join(self.home, "queue")))
        marker = uuid.uuid4().hex
        message = ("From: %s\nSubject: queued %s\n\n.dot\nbody  \n" % (SENDER, marker)).encode()
        closed = "127.0.0.1:%d" % closed_port()
        self.relay(closed, BDAT_BOX, message, False, extra)
        # The same account, now reaching Postfix.
        config = self.config(closed, extra)
        shutil.copy(self.config(_postfix.address, extra), config)
        done = subprocess.run([os.environ["VELBROOK_SENDMAIL"], "-C", config, "-v", "-qf"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                              check=False)
        self.assertEqual(done.returncode, 0, done.stderr[-3000:])
        self.assertIn(b"\n> BDAT ", done.stderr)
        stored = _postfix.wait_for_message(BDAT_BOX, marker)
        self.assertEqual(dkimpy_results(stored.replace(b"\n", b"\r\n"),
                                        records_for([("r2027", key)])), [True])
        parsed = email.message_from_bytes(stored, policy=email.policy.default)
        self.assertEqual(parsed.get_content(), ".dot\nbody  \n")


class PostfixLoginTest(unittest.TestCase):
    def setUp(self):
        reason = sasl_unavailable()
        if reason:
            self.skipTest(reason)

    def send(self, user, password, port="all", stdin=b"logged in\n", files=(), options=()):
        token = uuid.uuid4().hex
        server = _postfix.address if port == "all" else _postfix.login_only_address
        result = run_tool([server, user, password, SENDER, RECIPIENT, token] + list(files),
                          stdin=stdin, options=["--timeout", "20"] + list(options))
        return token, result

    def test_login_delivers(self):
        cases = [
            ("user name alone", "carol", "s3cret pw", "all", "AUTH PLAIN"),
            ("user name with its realm", "carol@" + SASL_REALM, "s3cret pw", "all", "AUTH PLAIN"),
            ("UTF-8 name, spaces and colons", "jürgen", LOGINS["jürgen"], "all", "AUTH PLAIN"),
            ("only LOGIN offered", "carol", "s3cret pw", "login", "AUTH LOGIN"),
            ("only LOGIN offered, UTF-8 name", "jürgen", LOGINS["jürgen"], "login", "AUTH LOGIN"),
        ]
        for name, user, password, port, command in cases:
            with self.subTest(name):
                token, result = self.send(user, password, port, options=["-v"])
                self.assertEqual((result.status, result.stdout), (0, ""),
                                 result.stderr + _postfix.log()[-2000:])
                self.assertIn("> " + command, result.error_lines())
                self.assertNotIn(password, result.stderr)
                stored = _postfix.wait_for_message(MAILBOX, token)
                message = email.message_from_bytes(stored, policy=email.policy.default)
                self.assertEqual(str(message["Subject"]).strip(), token)
                received = str(message["Received"])
                self.assertIn("with ESMTPA", received)
                if user.isascii():
                    self.assertIn("(Authenticated sender: %s@%s)" % (user.split("@")[0], SASL_REALM),
                                  received)
                self.assertEqual(message.get_content(), "logged in\n\n")

    def test_refused_login(self):
        cases = [
            ("wrong password", "carol", "s3cret PW", "all"),
            ("wrong password, LOGIN", "carol", "wrong", "login"),
            ("unknown user", "mallory", "s3cret pw", "all"),
            ("user of another realm", "carol@mx.velbrook.test", "s3cret pw", "all"),
            ("password of another user", "jürgen", "s3cret pw", "login"),
        ]
        for name, user, password, port in cases:
            with self.subTest(name):
                token, result = self.send(user, password, port)
                self.assertEqual((result.status, result.stdout), (77, ""), result.stderr)
                lines = result.error_lines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertTrue(lines[0].startswith(
                    "velbrook-send: ERROR authentication failed: 535 5.7.8 Error: authentication "
                    "failed"), lines[0])
                self.assertNotIn(password, result.stderr)
                self.assertEqual(_postfix.files_holding(token), [])

    def test_attachments_after_login(self):
        folder = tempfile.mkdtemp(prefix="velbrook-postfix-files-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        files = [("Ä \"quoted\" résumé.pdf", random.Random(3).randbytes(200000)),
                 ("empty.txt", b""),
                 ("f57.bin", random.Random(57).randbytes(57))]
        paths = []
        for name, content in files:
            paths.append(os.path.join(folder, name))
            with open(paths[-1], "wb") as file:
                file.write(content)
        text = "Grüße aus Köln 🎉\n.\n" + "lang " * 300 + "\n"
        token, result = self.send("carol", "s3cret pw", stdin=text.encode(), files=paths)
        self.assertEqual((result.status, result.stdout, result.stderr), (0, "", ""),
                         _postfix.log()[-2000:])
        stored = _postfix.wait_for_message(MAILBOX, token)
        self.assertLess(max(stored), 0x80)
        message = email.message_from_bytes(stored, policy=email.policy.default)
        self.assertEqual(attachments(message), files)
        body = message.get_body(("plain",))
        self.assertEqual(body.get_param("charset"), "UTF-8")
        self.assertEqual(body.get_content(), text)

    def test_size_is_declared_and_a_message_over_the_limit_never_uploaded(self):
        folder = tempfile.mkdtemp(prefix="velbrook-postfix-files-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        # Base64 makes 1.6 MB some 2.2 MB: over the limit, though the file is under it.
        cases = [("under the limit", 200000, 0), ("over the limit", 1600000, 69)]
        for name, size, status in cases:
            with self.subTest(name):
                path = os.path.join(folder, "%d.bin" % size)
                with open(path, "wb") as file:
                    file.write(random.Random(size).randbytes(size))
                token, result = self.send("carol", "s3cret pw", files=[path], options=["-v"])
                self.assertEqual((result.status, result.stdout), (status, ""),
                                 result.stderr[-3000:] + _postfix.log()[-2000:])
                lines = result.error_lines()
                mails = [line for line in lines if line.startswith("> MAIL FROM:")]
                if status == 0:
                    self.assertRegex(mails[0], r"^> MAIL FROM:<%s> SIZE=\d+$" % SENDER)
                    stored = _postfix.wait_for_message(MAILBOX, token)
                    message = email.message_from_bytes(stored, policy=email.policy.default)
                    self.assertEqual([len(content) for _, content in attachments(message)], [size])
                    continue
                self.assertEqual(mails, [])
                self.assertNotIn("> DATA", lines)
                self.assertRegex(lines[-1], r"^velbrook-send: ERROR message too large for the "
                                 r"server: the message has \d+ bytes, the server takes at most "
                                 r"%d " % SIZE_LIMIT)
                self.assertEqual(_postfix.files_holding(token), [])


class PostfixTlsTest(unittest.TestCase):
    def setUp(self):
        reason = sasl_unavailable() or openssl_unavailable()
        if reason:
            self.skipTest(reason)

    def send(self, user, password, host="127.0.0.1", options=()):
        token = uuid.uuid4().hex
        server = "%s:%d" % (host, _postfix.tls_port)
        result = run_tool([server, user, password, SENDER, RECIPIENT, token], stdin=b"secured\n",
                          options=["--timeout", "20"] + list(options))
        return token, result

    def test_delivery_over_starttls(self):
        ca = ["--cafile", _postfix.ca_file]
        cases = [
            ("login", "carol", "s3cret pw", "127.0.0.1", ca, "ESMTPSA"),
            ("login, host by name", "carol", "s3cret pw", "localhost", ca, "ESMTPSA"),
            ("login, UTF-8 name", "jürgen", LOGINS["jürgen"], "127.0.0.1", ca, "ESMTPSA"),
            ("no login, STARTTLS demanded", "", "", "127.0.0.1", ca + ["--tls", "starttls"],
             "ESMTPS"),
        ]
        for name, user, password, host, options, protocol in cases:
            with self.subTest(name):
                token, result = self.send(user, password, host, options + ["-v"])
                self.assertEqual((result.status, result.stdout), (0, ""),
                                 result.stderr + _postfix.log()[-2000:])
                notes = [line for line in result.error_lines() if line.startswith("* TLS: ")]
                self.assertEqual(len(notes), 1, result.stderr)
                version, cipher = notes[0].split(" ")[2:4]
                self.assertNotIn(password or "\0", result.stderr)
                stored = _postfix.wait_for_message(MAILBOX, token)
                message = email.message_from_bytes(stored, policy=email.policy.default)
                received = " ".join(str(message["Received"]).split())
                self.assertIn("(using %s with cipher %s " % (version, cipher), received)
                self.assertIn("with %s id " % protocol, received)
                if user == "carol":
                    self.assertIn("(Authenticated sender: carol@%s)" % SASL_REALM, received)
                self.assertEqual(message.get_content(), "secured\n\n")

    def test_refused_without_tls(self):
        cases = [
            ("CA not given", "carol", "s3cret pw", [], 69,
             "velbrook-send: ERROR server certificate not trusted: 127.0.0.1: unable to get "
             "local issuer certificate"),
            # Without a login the plain HELO dialogue stays, and this listener refuses it.
            ("no login", "", "", ["--cafile", _postfix.ca_file], 69,
             "velbrook-send: ERROR server rejected sender: 530 5.7.0 Must issue a STARTTLS "
             "command first"),
        ]
        for name, user, password, options, status, line in cases:
            with self.subTest(name):
                token, result = self.send(user, password, options=options)
                self.assertEqual((result.status, result.stdout), (status, ""), result.stderr)
                lines = result.error_lines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertTrue(lines[0].startswith(line), lines[0])
                self.assertEqual(_postfix.files_holding(token), [])


if __name__ == "__main__":
    unittest.main()
