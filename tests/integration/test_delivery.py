"""Delivery to a real SMTP server (aiosmtpd): what arrives, header and text alike."""

import email.utils
import os
import re
import socket
import tempfile
import unittest

from harness import Gate, RecordingServer, ScriptedPeer, run_tool, send_args
from harness.tool import RunningTool

SENDER = "alice@example.org"
RECIPIENT = "bob@example.test"


def wire_text(lines):
    """The message text the server must hold for these input lines: each line, then the
    empty line that ends the message."""
    return b"".join(line + b"\r\n" for line in lines) + b"\r\n"


def without_identity(raw):
    """The message with what differs from one composition to the next (date, id, boundary)
    made the same."""
    raw = re.sub(rb"^(Date|Message-ID):[^\r]*", rb"\1: -", raw, flags=re.M)
    return re.sub(rb"=_vb_[0-9a-f]{32}", b"=_vb_boundary", raw)


def peak_resident_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for %d" % pid)


class DeliveryTest(unittest.TestCase):
    def setUp(self):
        self.server = RecordingServer()
        self.server.__enter__()
        self.addCleanup(self.server.__exit__, None, None, None)

    def deliver(self, stdin=b"", options=(), sender=SENDER, recipient=RECIPIENT,
                subject="Quarterly figures"):
        return self.server.deliver(self, send_args(self.server.address, sender, recipient, subject),
                                   stdin, options)

    def test_plain_delivery(self):
        message = self.deliver(b"first line\nsecond line\n")
        self.assertEqual(message.mail_from, SENDER)
        self.assertEqual(message.rcpt_tos, [RECIPIENT])
        headers = message.parsed
        self.assertEqual([a.addr_spec for a in headers["From"].addresses], [SENDER])
        self.assertEqual([a.addr_spec for a in headers["To"].addresses], [RECIPIENT])
        self.assertEqual(str(headers["Subject"]).strip(), "Quarterly figures")
        date = email.utils.parsedate_to_datetime(str(headers["Date"]))
        self.assertIsNotNone(date.tzinfo)
        self.assertRegex(str(headers["Message-ID"]), r"^<[0-9a-f]+@[^<>@\s]+>$")
        self.assertEqual(message.body, wire_text([b"first line", b"second line"]))

    def test_each_message_has_its_own_id(self):
        first = self.deliver(b"one\n").parsed["Message-ID"]
        second = self.deliver(b"two\n").parsed["Message-ID"]
        self.assertNotEqual(str(first), str(second))

    def test_empty_subject_leaves_the_header_out(self):
        message = self.deliver(b"text\n", subject="")
        self.assertNotIn("Subject", message.parsed)

    def test_helo_name(self):
        message = self.deliver(b"x\n")
        hostname = socket.gethostname()
        default = hostname if "." in hostname else "[127.0.0.1]"
        self.assertEqual(message.helo, default)
        message = self.deliver(b"x\n", options=["--helo", "mail.example.test"])
        self.assertEqual(message.helo, "mail.example.test")

    def test_bracketed_sender_is_not_bracketed_twice(self):
        message = self.deliver(b"x\n", sender="<%s>" % SENDER)
        self.assertEqual(message.mail_from, SENDER)
        self.assertEqual([a.addr_spec for a in message.parsed["From"].addresses], [SENDER])

    def test_text_edge_cases(self):
        long_line = b"L" * 300
        cases = [
            ("empty input", b"", []),
            ("last line without newline", b"one\ntwo", [b"one", b"two"]),
            ("CR LF line ends", b"one\r\ntwo\r\n", [b"one", b"two"]),
            ("empty lines kept", b"\n\nafter\n\n", [b"", b"", b"after", b""]),
            ("lines that start with a dot", b".\n.x\n..\n. \n", [b".", b".x", b"..", b". "]),
            ("300 characters, then more", long_line + b"\nnext\n.last\n",
             [long_line, b"next", b".last"]),
            ("900 characters", b"w" * 900 + b"\n", [b"w" * 900]),
            ("CR inside a line", b"a\rb\n", [b"a", b"b"]),
        ]
        for name, stdin, lines in cases:
            with self.subTest(name):
                message = self.deliver(stdin)
                self.assertEqual(message.body, wire_text(lines))
                self.assertIsNone(re.search(rb"\r(?!\n)|(?<!\r)\n", message.raw),
                                  "bare CR or LF in %r" % message.raw)

    def test_verbose_trace(self):
        result = run_tool(send_args(self.server.address, SENDER, RECIPIENT, "Traced"),
                          stdin=b"zanzibar-marker one\n.dotted\n", options=["-v"])
        self.assertEqual((result.status, result.stdout), (0, ""))
        trace = result.error_lines()
        message = self.server.messages[-1]
        for expected in ("> HELO " + message.helo, "> MAIL FROM:<%s>" % SENDER,
                         "> RCPT TO:<%s>" % RECIPIENT, "> DATA", "> .", "> QUIT"):
            self.assertIn(expected, trace)
        self.assertTrue(any(line.startswith("< 250") for line in trace), trace)
        self.assertTrue(any(line.startswith("< 354") for line in trace), trace)
        self.assertNotIn("zanzibar-marker", result.stderr)
        self.assertFalse([line for line in trace if not line[:2] in ("> ", "< ", "* ")], trace)
        # The summary counts what went on the wire: one stuffed dot more than arrived.
        summary = [line for line in trace if line.startswith("> (message:")]
        self.assertEqual(summary, ["> (message: %d lines, %d bytes)"
                                   % (message.raw.count(b"\r\n"), len(message.raw) + 1)])

    def test_a_text_from_a_file_goes_as_through_a_pipe(self):
        # A regular file on standard input is read where it is, a pipe through a spool: the
        # same bytes must arrive, in every form a text can travel in, to every transaction.
        long_line = b"x" * 2000 + b"\n"
        texts = [
            ("ASCII, dots, CR LF", b"one\r\n.two\n..\n\nlast without end"),
            ("empty", b""),
            ("UTF-8", "caf\u00e9 \u20ac\n".encode() * 3),
            ("8-bit", b"caf\xe9\n"),
            ("long lines", long_line * 3),
            ("large", b"".join(b"line %06d\n" % n for n in range(300000))),
        ]
        extras = [("alone", [], []), ("with a Bcc", ["--bcc", "carol@example.net"], [])]
        with tempfile.TemporaryDirectory() as directory:
            attachment = os.path.join(directory, "data.bin")
            with open(attachment, "wb") as out:
                out.write(os.urandom(300000))
            extras.append(("with an attachment", [], [attachment]))
            path = os.path.join(directory, "text")
            for (name, text), (extra, options, files) in (
                    (t, e) for t in texts for e in extras):
                args = send_args(self.server.address, SENDER, RECIPIENT, "Same") + files
                with self.subTest(name, extra=extra):
                    with open(path, "wb") as out:
                        out.write(b"read before\n" + text)
                    arrived = {}
                    for way, stdin, wrapper in (
                            ("pipe", text, ()),
                            ("file", b"", ("sh", "-c", 'exec <"$0"; read -r skipped; exec "$@"',
                                           path))):
                        before = len(self.server.messages)
                        result = run_tool(args, stdin=stdin, options=options, wrapper=wrapper)
                        self.assertEqual((result.status, result.stderr), (0, ""), way)
                        arrived[way] = [without_identity(m.raw)
                                        for m in self.server.messages[before:]]
                    self.assertEqual(len(arrived["pipe"]), 2 if options else 1)
                    self.assertTrue(arrived["file"] == arrived["pipe"], "the file's bytes differ")

    def test_closed_error_or_output_leaves_the_text_intact(self):
        # A spool file on descriptor 2 would take the -v trace into the text.
        for redirection in ("2>&-", ">&-", ">&- 2>&-"):
            with self.subTest(redirection):
                result = run_tool(send_args(self.server.address, SENDER, RECIPIENT, "Closed"),
                                  stdin=b"line one\nline two\n", options=["-v"],
                                  wrapper=["sh", "-c", 'exec "$@" ' + redirection, "sh"])
                self.assertEqual(result.status, 0, result.stderr)
                message = self.server.messages[-1]
                self.assertEqual(message.body, wire_text([b"line one", b"line two"]))
                self.assertNotIn(b"HELO", message.raw)

    def send_held(self, text):
        """Sends text to a peer that holds its verdict until the whole message is in, and
        returns the tool's result, its peak RSS in KiB read while it waits, and the peer."""
        verdict = Gate(b"250 2.0.0 queued\r\n")
        peer = ScriptedPeer(replies={".": verdict})
        with peer, RunningTool(send_args(peer.address), stdin=text) as tool:
            self.assertTrue(verdict.reached.wait(60))
            peak_kib = peak_resident_kib(tool.pid)
            verdict.open()
            result = tool.finish()
            peer.finish()
        self.assertEqual((result.status, result.stderr), (0, ""))
        return result, peak_kib, peer

    def test_a_large_text_is_sent_whole_in_flat_memory(self):
        # Far more than the tool may hold, in lines of every kind the text keeps as it is.
        pattern = b"".join(b"%d, .dots and \t tabs %s\r\n.\n\n" % (i, b"w" * (i % 700))
                           for i in range(997))
        text = pattern * (40 * 1024 * 1024 // len(pattern))
        # Against the same build's peak for a short text, so that a sanitizer's own memory
        # does not count.
        _, baseline_kib, _ = self.send_held(pattern)
        result, peak_kib, peer = self.send_held(text)
        self.assertLess(peak_kib - baseline_kib, 8 * 1024, "%d KiB against %d KiB for a short text"
                        % (peak_kib, baseline_kib))
        lines = text.replace(b"\r\n", b"\n").split(b"\n")[:-1]
        sent = [line.encode("latin-1") for line in peer.message]
        sent = sent[sent.index(b"") + 1:]  # the text, after the header
        stuffed = [b"." + line if line.startswith(b".") else line for line in lines]
        self.assertTrue(sent[-1] == b"" and sent[:-1] == stuffed, "the text arrived changed")

if __name__ == "__main__":
    unittest.main()
