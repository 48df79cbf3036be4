"""DKIM signatures of velbrook-send's composed messages and of the finished messages
velbrook-sendmail relays, as they arrive at aiosmtpd, verified by independent implementations:
dkimpy every signature, OpenDKIM's opendkim-testmsg the RSA and the Ed25519 one, Mail::DKIM the
RSA one; a changed body byte, a changed signed header and a wrong key each fail them."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import Gate, RecordingServer, ScriptedPeer, closed_port, run_tool
from harness.dkim import DOMAIN, Key, NamespaceVerifiers, dkimpy_results, records_for
from harness.dkim import unavailable as verifiers_unavailable
from harness.netns import NamespaceUnavailable
from harness.status import CONFIG, NO_INPUT, OK
from harness.tool import RunningTool
from test_delivery import peak_resident_kib

SENDER, RECIPIENT = "alice@example.org", "bob@example.test"


def unavailable():
    return verifiers_unavailable()


def sendmail_path():
    return os.environ["VELBROOK_SENDMAIL"]


class DkimTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="velbrook-dkim-")
        cls.addClassCleanup(shutil.rmtree, cls.folder, ignore_errors=True)
        cls.rsa = Key(cls.folder, "rsa", "RSA")
        cls.ed25519 = Key(cls.folder, "ed25519", "ED25519")
        cls.other_rsa = Key(cls.folder, "other-rsa", "RSA")
        cls.other_ed25519 = Key(cls.folder, "other-ed25519", "ED25519")
        cls.pairs = {"rsa": [("r2027", cls.rsa)], "ed25519": [("e2027", cls.ed25519)],
                     "both": [("r2027", cls.rsa), ("e2027", cls.ed25519)]}
        cls.records = records_for(cls.pairs["both"])
        cls.server = RecordingServer()
        cls.server.__enter__()
        cls.addClassCleanup(cls.server.__exit__, None, None, None)

    def account(self, pairs, extra="", port=None):
        path = os.path.join(self.folder, "account-%d.conf" % len(os.listdir(self.folder)))
        lines = ["account default", "host 127.0.0.1", "port %d" % (port or self.server.port),
                 "from " + SENDER, "tls off", "timeout 20", "dkim_domain " + DOMAIN]
        for selector, key in pairs:
            lines += ["dkim_selector " + selector, "dkim_key " + key.path]
        with open(path, "w") as config:
            config.write("\n".join(lines) + "\n" + extra)
        os.chmod(path, 0o600)
        return path

    def send(self, config, text=b"text\n", options=()):
        result = run_tool([], stdin=text, options=["-C", config, "--to", RECIPIENT,
                                                   "--subject", "Signed"] + list(options))
        self.assertEqual((result.status, result.stderr), (OK, ""))
        return self.server.messages[-1].raw

    def sendmail(self, config, message, args=(RECIPIENT,)):
        done = subprocess.run([sendmail_path(), "-C", config] + list(args), input=message,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                              check=False)
        return done

    def assertVerifies(self, raw, algorithms):
        """dkimpy verifies every signature, and there is one for each algorithm, in order."""
        signatures = [field for field in raw.split(b"\r\n\r\n")[0].split(b"\r\n")
                      if field.startswith(b"DKIM-Signature:")]
        self.assertEqual([b"a=%s;" % a.encode() in field for field, a in
                          zip(signatures, algorithms)], [True] * len(algorithms), signatures)
        self.assertEqual(len(signatures), len(algorithms))
        self.assertEqual(dkimpy_results(raw, self.records), [True] * len(algorithms), raw[:2000])


class ComposedTest(DkimTestCase):
    def test_every_composed_message_verifies(self):
        attachment = os.path.join(self.folder, "data.bin")
        with open(attachment, "wb") as file:
            file.write(bytes(range(256)) * 2000 + b"tail")
        texts = [
            ("plain text", b"Hello world\n", []),
            ("spaces, tabs, empty lines at the end", b"a  b\t\tc   \n\n \n.dot\n\n\n\n", []),
            ("no text at all", b"", []),
            ("UTF-8 text, subject and name",
             "Grüße   aus Köln\n".encode(), ["--subject", "Größe " * 20,
                                              "--cc", "Jürgen Müller <juergen@example.test>"]),
            ("an attachment", b"see the file\n", ["--attach", attachment]),
            ("blind copies, each its own transaction", b"to three\n",
             ["--bcc", "carol@example.test", "--bcc", "dave@example.test"]),
            ("a header of the caller's", b"x\n", ["--header", "In-Reply-To: <a@example.org>",
                                                  "--reply-to", "r@example.org"]),
        ]
        for name, algorithms in (("rsa", ["rsa-sha256"]), ("ed25519", ["ed25519-sha256"]),
                                 ("both", ["rsa-sha256", "ed25519-sha256"])):
            config = self.account(self.pairs[name])
            for case, text, options in texts:
                with self.subTest(case, keys=name):
                    before = len(self.server.messages)
                    self.send(config, text, options)
                    for message in self.server.messages[before:]:
                        self.assertVerifies(message.raw, algorithms)

    def test_print_shows_the_signed_message(self):
        config = self.account(self.pairs["both"])
        done = subprocess.run([os.environ["VELBROOK_SEND"], "-C", config, "--print", "--to",
                               RECIPIENT, "--subject", "Printed"], input=b"printed  text \n",
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30,
                              check=False)
        self.assertEqual((done.returncode, done.stderr), (OK, b""))
        self.assertVerifies(done.stdout, ["rsa-sha256", "ed25519-sha256"])

    def test_signed_header_fields(self):
        long_names = ["X-Long-Header-Name-Number-%d" % i for i in range(8)]
        cases = [
            ("default", "", b"h=From:To:Subject:Date:Message-ID:MIME-Version:Content-Type:From;"),
            ("named", "dkim_headers From:Subject:X-Missing:From\n", b"h=From:Subject:From;"),
            ("more than a line holds", "dkim_headers From %s\n" % " ".join(long_names),
             ("h=From:" + ":".join(long_names) + ";").encode()),
        ]
        headers = [option for name in long_names for option in ("--header", name + ": v")]
        for name, extra, expected in cases:
            with self.subTest(name):
                raw = self.send(self.account(self.pairs["rsa"], extra), "é\n".encode(), headers)
                # Folded as it may be, between names too.
                unfolded = raw.split(b"\r\n\r\n")[0].replace(b"\r\n ", b" ")
                self.assertIn(expected, unfolded.replace(b": ", b":"))
                self.assertVerifies(raw, ["rsa-sha256"])
                # Over-signed: a second From added on the way breaks the signature.
                added = b"From: mallory@example.net\r\n" + raw
                self.assertEqual(dkimpy_results(added, self.records), [False])


class RelayedTest(DkimTestCase):
    def test_every_relayed_message_verifies_with_its_header_as_written(self):
        messages = [
            ("folded and spaced header", b"From:   Alice  <alice@example.org>\n"
             b"To: bob@example.test,\n\tcarol@example.test\n"
             b"SUBJECT:\tWeird   case  \n  and folding\n\nbody  \t text  \n\n\n"),
            ("CR LF ends, no Date or Message-ID", b"From: alice@example.org\r\n"
             b"Subject: crlf\r\n\r\nline\r\n.dot line\r\n"),
            ("no line end at the end", b"From: alice@example.org\nSubject: x\n\nlast"),
            ("header only", b"From: alice@example.org\nSubject: empty body\n"),
            ("8-bit body", "From: alice@example.org\nSubject: 8\n\nÄrger über Öl\n".encode()),
        ]
        for name, algorithms in (("rsa", ["rsa-sha256"]), ("ed25519", ["ed25519-sha256"]),
                                 ("both", ["rsa-sha256", "ed25519-sha256"])):
            config = self.account(self.pairs[name])
            for case, message in messages:
                with self.subTest(case, keys=name):
                    done = self.sendmail(config, message, ["-i", RECIPIENT])
                    self.assertEqual((done.returncode, done.stderr), (OK, b""))
                    raw = self.server.messages[-1].raw
                    self.assertVerifies(raw, algorithms)

    def test_a_message_rewritten_for_the_wire_verifies_as_sent(self):
        """The signature covers what goes out after the line-length and NUL repairs."""
        long_line = b"x" * 1500
        multipart = (b"From: alice@example.org\nSubject: parts\nMIME-Version: 1.0\n"
                     b"Content-Type: multipart/mixed; boundary=b\n\n--b\n"
                     b"Content-Type: text/plain\n\n" + long_line + b"\n--b--\n")
        cases = [
            ("a header line over 998 octets, folded",
             b"From: alice@example.org\nSubject: " + b"word " * 300 + b"\n\nbody\n",
             b"Subject: word", b""),
            ("a body line over 998 octets, re-encoded",
             b"From: alice@example.org\nSubject: long\n\nshort\n" + long_line + b"\nend\n",
             b"Content-Transfer-Encoding: quoted-printable", b""),
            ("a NUL byte, re-encoded", b"From: alice@example.org\nSubject: nul\n\na\0b\n",
             b"=00", b""),
            ("a long line in a part, broken", multipart, b"Content-Type: multipart/mixed",
             b"warning: 1 line(s) over 998 octets broken"),
        ]
        config = self.account(self.pairs["both"])
        for case, message, sent, warning in cases:
            with self.subTest(case):
                done = self.sendmail(config, message, ["-i", RECIPIENT])
                self.assertEqual(done.returncode, OK, done.stderr)
                self.assertIn(warning, done.stderr)
                raw = self.server.messages[-1].raw
                self.assertIn(sent, raw)
                self.assertFalse(any(len(line) > 998 for line in raw.split(b"\r\n")), case)
                self.assertVerifies(raw, ["rsa-sha256", "ed25519-sha256"])

    def test_bcc_is_dropped_before_signing(self):
        config = self.account(self.pairs["both"])
        done = self.sendmail(config, b"From: alice@example.org\nTo: bob@example.test\n"
                             b"Bcc: hidden@example.test\nSubject: t\n\nbody\n", ["-t", "-i"])
        self.assertEqual((done.returncode, done.stderr), (OK, b""))
        raw = self.server.messages[-1].raw
        self.assertNotIn(b"hidden@example.test", raw)
        self.assertVerifies(raw, ["rsa-sha256", "ed25519-sha256"])


class QueuedTest(DkimTestCase):
    def test_a_queued_message_is_signed_when_the_runner_relays_it(self):
        port = closed_port()
        queue = os.path.join(self.folder, "queue")
        config = self.account(self.pairs["both"], "queue on\nqueue_dir %s\n" % queue, port=port)
        messages = [b"From: alice@example.org\nSubject: kept\n\nbody  \n",
                    b"From: alice@example.org\nSubject: kept long\n\n" + b"y" * 1500 + b"\n"]
        for message in messages:
            done = self.sendmail(config, message, ["-i", RECIPIENT])
            self.assertEqual((done.returncode, done.stderr), (OK, b""))
        with RecordingServer(port=port) as server:
            done = self.sendmail(config, b"", ["-qf"])
            self.assertEqual(done.returncode, OK, done.stderr)
        self.assertEqual(len(server.messages), 2)
        for received in server.messages:
            self.assertVerifies(received.raw, ["rsa-sha256", "ed25519-sha256"])


class IndependentVerifiersTest(DkimTestCase):
    """OpenDKIM and Mail::DKIM look the key up in DNS: a resolver in a namespace serves it."""

    def verifiers(self, records):
        verifiers = NamespaceVerifiers(self.folder, records)
        try:
            verifiers.__enter__()
        except NamespaceUnavailable as reason:
            self.skipTest("no network namespace for the resolver: %s" % reason)
        self.addCleanup(verifiers.__exit__, None, None, None)
        return verifiers

    def signed(self, name, extra="", options=()):
        return self.send(self.account(self.pairs[name], extra),
                         b"Dear Bob,\n\n  signed  text\t\n\n",
                         ["--cc", "Carol <carol@example.test>"] + list(options))

    def test_opendkim_and_mail_dkim_verify(self):
        verifiers = self.verifiers(self.records)
        for name in ("rsa", "ed25519", "both"):
            with self.subTest(name):
                raw = self.signed(name)
                self.assertEqual(verifiers.opendkim(raw), (0, ""))
                if name != "ed25519":  # Mail::DKIM of Debian 12 knows no Ed25519
                    self.assertEqual(verifiers.mail_dkim(raw).get("rsa-sha256"), "pass")
        with self.subTest("an h= list folded over lines"):
            added = ["X-Signed-Field-Number-%d" % i for i in range(9)]
            raw = self.signed("both", "dkim_headers %s\n" % ":".join(["From"] + added),
                              [option for name in added for option in ("--header", name + ": v")])
            self.assertGreater(raw.split(b"\r\n\r\n")[0].count(b"X-Signed-Field"), 9)
            self.assertEqual(verifiers.opendkim(raw), (0, ""))
            self.assertEqual(verifiers.mail_dkim(raw).get("rsa-sha256"), "pass")
        config = self.account(self.pairs["rsa"])
        done = self.sendmail(config, b"From: alice@example.org\nSubject:  relayed \n\nbody\n")
        self.assertEqual(done.returncode, OK, done.stderr)
        raw = self.server.messages[-1].raw
        self.assertEqual(verifiers.opendkim(raw), (0, ""))
        self.assertEqual(verifiers.mail_dkim(raw), {"rsa-sha256": "pass"})

    def test_a_changed_message_or_a_wrong_key_fails(self):
        right = self.verifiers(self.records)
        wrong_records = records_for([("r2027", self.other_rsa), ("e2027", self.other_ed25519)])
        wrong = self.verifiers(wrong_records)
        for name in ("rsa", "ed25519"):
            raw = self.signed(name)
            header, body = raw.split(b"\r\n\r\n", 1)
            cases = [
                ("a changed body byte", header + b"\r\n\r\n" + body.replace(b"Bob", b"Rob"), right,
                 self.records),
                ("a changed signed header", header.replace(b"Subject: Signed",
                                                           b"Subject: Signes") + b"\r\n\r\n" + body,
                 right, self.records),
                ("a wrong key", raw, wrong, wrong_records),
            ]
            for case, changed, verifiers, records in cases:
                with self.subTest(case, keys=name):
                    self.assertEqual(dkimpy_results(changed, records), [False])
                    self.assertNotEqual(verifiers.opendkim(changed)[0], 0)
                    if name == "rsa":
                        self.assertEqual(verifiers.mail_dkim(changed), {"rsa-sha256": "fail"})
            with self.subTest("unchanged", keys=name):
                self.assertEqual(dkimpy_results(raw, self.records), [True])
                self.assertEqual(right.opendkim(raw), (0, ""))


class FlatMemoryTest(DkimTestCase):
    def send_held(self, attachment):
        """Sends a message with attachment, signed twice, to a peer that holds its verdict
        until the whole message is in; returns the tool's peak RSS in KiB and the message."""
        verdict = Gate(b"250 2.0.0 queued\r\n")
        peer = ScriptedPeer(replies={".": verdict})
        config = self.account(self.pairs["both"], port=int(peer.address.rsplit(":", 1)[1]))
        options = ["-C", config, "--to", RECIPIENT, "--subject", "Big", "--attach", attachment]
        with peer, RunningTool([], stdin=b"the file\n", options=options) as tool:
            self.assertTrue(verdict.reached.wait(120))
            peak_kib = peak_resident_kib(tool.pid)
            verdict.open()
            result = tool.finish(120)
            peer.finish()
        self.assertEqual((result.status, result.stderr), (0, ""))
        raw = b"".join(line.encode("latin-1") + b"\r\n" for line in peer.message)
        return peak_kib, raw.replace(b"\r\n..", b"\r\n.")

    def test_a_100_mib_attachment_is_signed_in_flat_memory(self):
        small, big = (os.path.join(self.folder, name) for name in ("small.bin", "big.bin"))
        for path, size in ((small, 1000), (big, 100 * 1024 * 1024)):
            with open(path, "wb") as file:
                file.write(os.urandom(1 << 20) * (size >> 20) + os.urandom(size % (1 << 20)))
        # Against the same build's peak for a small file, so that a sanitizer's own memory
        # does not count.
        baseline_kib, _ = self.send_held(small)
        peak_kib, raw = self.send_held(big)
        self.assertLess(peak_kib - baseline_kib, 8 * 1024, "%d KiB against %d KiB for a small file"
                        % (peak_kib, baseline_kib))
        self.assertEqual(dkimpy_results(raw, self.records), [True, True])


class KeyMistakesTest(DkimTestCase):
    def test_a_key_that_cannot_sign_stops_both_programs_before_connecting(self):
        exposed = Key(self.folder, "exposed", "RSA")
        os.chmod(exposed.path, 0o644)
        not_a_key = Key(self.folder, "not-a-key", "ED25519")
        with open(not_a_key.path, "w") as file:
            file.write("-----BEGIN PRIVATE KEY-----\nnonsense\n-----END PRIVATE KEY-----\n")
        small = Key(self.folder, "small", "ED25519")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                        "rsa_keygen_bits:512", "-out", small.path], check=True,
                       stderr=subprocess.DEVNULL)
        missing = Key(self.folder, "missing", "ED25519")
        os.unlink(missing.path)
        cases = [
            ("readable by others", exposed, CONFIG, "ERROR refusing a DKIM key file others can "
             "read: %s: its mode 0644 lets others read it; run 'chmod 600 %s'"
             % (exposed.path, exposed.path)),
            ("not a key", not_a_key, CONFIG, "ERROR invalid DKIM key: %s: not a PEM private key "
             "without a passphrase" % not_a_key.path),
            ("too short an RSA key", small, CONFIG, "ERROR invalid DKIM key: %s: an RSA key of "
             "512 bits; DKIM needs at least 1024 (RFC 8301)" % small.path),
            ("missing", missing, NO_INPUT, "ERROR cannot read the DKIM key: %s: No such file or "
             "directory" % missing.path),
        ]
        for name, key, status, text in cases:
            config = self.account([("r2027", self.rsa), ("bad", key)])
            before = self.server.connections
            with self.subTest(name, program="velbrook-send"):
                result = run_tool([], stdin=b"x\n", options=["-C", config, "--to", RECIPIENT])
                result.single_error_line(self, status, "velbrook-send: " + text)
            with self.subTest(name, program="sendmail"):
                done = self.sendmail(config, b"Subject: x\n\nx\n")
                self.assertEqual((done.returncode, done.stderr.decode()),
                                 (status, "sendmail: %s\n" % text))
            self.assertEqual(self.server.connections, before)

    def test_unfit_settings_are_a_configuration_mistake(self):
        pairs = "a DKIM signature needs dkim_domain, and dkim_selector and dkim_key in pairs"
        key = "dkim_key %s\n" % self.rsa.path
        cases = [
            ("a selector without a key", "dkim_domain example.org\ndkim_selector s1\n", pairs),
            ("two selectors, one key",
             "dkim_domain example.org\ndkim_selector s1\n%sdkim_selector s2\n" % key, pairs),
            ("no domain", "dkim_selector s1\n" + key, pairs),
            ("no From among the signed fields",
             "dkim_domain example.org\ndkim_selector s1\n%sdkim_headers To:Subject\n" % key,
             "ERROR invalid DKIM setting: the signed header fields must include From (RFC 6376)"),
            ("a selector no DNS name can hold",
             "dkim_domain example.org\ndkim_selector a/b\n" + key,
             "ERROR invalid DKIM setting: selector 'a/b'"),
        ]
        for name, lines, expected in cases:
            with self.subTest(name):
                path = os.path.join(self.folder, "unfit.conf")
                with open(path, "w") as config:
                    config.write("account default\nhost 127.0.0.1\nfrom a@example.org\n" + lines)
                result = run_tool([], stdin=b"x\n", options=["-C", path, "--to", RECIPIENT])
                self.assertIn(expected, result.single_error_line(self, CONFIG))


if __name__ == "__main__":
    unittest.main()
