"""Text and subjects outside 7-bit ASCII, or too long for SMTP, delivered to aiosmtpd: encoded
so that every byte on the wire is 7-bit in lines of at most 998 octets, and decoded by Python's
email package to exactly what was given."""

import os
import shutil
import tempfile
import unittest

from harness import RecordingServer, run_tool, send_args
from harness.mime import header_value, raw_lines, wire_faults

GERMAN = "Grüße aus Köln!\nÄrger über Öl, Maß und Fuß – „Anführung“.\n"
EMOJI = "Party 🎉🎈 tonight 👍\n"

# (name, standard input, charset, quoted-printable)
TEXT_CASES = [
    ("7-bit, short lines", b"Hello\nWorld\n", "US-ASCII", False),
    ("lines of dots", b".\n..\n.x\n", "US-ASCII", False),
    ("998 octets stay as they are", b"y" * 998 + b"\n", "US-ASCII", False),
    ("German", GERMAN.encode(), "UTF-8", True),
    ("emoji", EMOJI.encode(), "UTF-8", True),
    ("999 octets", b"y" * 999 + b"\n", "UTF-8", True),
    ("1200-character line", b"z" * 1200 + b"\nshort\n", "UTF-8", True),
    ("long 8-bit line", ("ä" * 700 + "\n").encode(), "UTF-8", True),
    ("a dot line and 8-bit text", ".\nÜber\n.\n".encode(), "UTF-8", True),
    ("white space at line ends", "Grüße   \ntab\t\n \n".encode(), "UTF-8", True),
    ("equals signs", "a=b =3D =\nÖl=\n".encode(), "UTF-8", True),
    ("not UTF-8", b"caf\xe9 cr\xe8me\n", "unknown-8bit", True),
    ("NUL byte", b"a\0b\n", "UTF-8", True),
    ("last line without line end", "Ende ohne Zeilenende: ß".encode(), "UTF-8", True),
]


def decoded_text(stdin):
    """What the text part must decode to: the input lines, each ended by CR LF."""
    lines = stdin.replace(b"\r\n", b"\n").split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    return b"".join(line + b"\r\n" for line in lines)


class EncodingTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = RecordingServer()
        cls.server.__enter__()
        cls.folder = tempfile.mkdtemp(prefix="velbrook-encoding-")
        cls.attachment = os.path.join(cls.folder, "note.txt")
        with open(cls.attachment, "wb") as file:
            file.write(b"attached\n")

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)
        shutil.rmtree(cls.folder, ignore_errors=True)

    def send(self, stdin, subject="Encoded", files=()):
        message = self.server.deliver(
            self, send_args(self.server.address, subject=subject) + list(files), stdin)
        self.assertEqual(wire_faults(message.raw), [])
        return message


class TextTest(EncodingTestCase):
    def test_text_without_attachments(self):
        for name, stdin, charset, quoted in TEXT_CASES:
            with self.subTest(name):
                message = self.send(stdin)
                parsed = message.parsed
                headers = raw_lines(message.raw.split(b"\r\n\r\n", 1)[0] + b"\r\n")
                mime = [line for line in headers if line.startswith((b"MIME-", b"Content-"))]
                if quoted:
                    self.assertEqual(mime, [b"MIME-Version: 1.0",
                                            b"Content-Type: text/plain; charset=" + charset.encode(),
                                            b"Content-Transfer-Encoding: quoted-printable"])
                    # The empty line that ends the message text is part of the body.
                    self.assertEqual(parsed.get_payload(decode=True),
                                     decoded_text(stdin) + b"\r\n")
                else:
                    self.assertEqual(mime, [])
                    self.assertEqual(message.body, decoded_text(stdin) + b"\r\n")
                if charset == "UTF-8":
                    self.assertEqual(parsed.get_content(),
                                     (decoded_text(stdin) + b"\r\n").decode())

    def test_text_beside_an_attachment(self):
        for name, stdin, charset, quoted in TEXT_CASES:
            with self.subTest(name):
                message = self.send(stdin, files=[self.attachment])
                text, attached = message.parsed.iter_parts()
                self.assertEqual(text.get_content_type(), "text/plain")
                self.assertEqual(text.get_param("charset"), charset)
                self.assertEqual(text["Content-Transfer-Encoding"],
                                 "quoted-printable" if quoted else None)
                self.assertEqual(text.get_payload(decode=True), decoded_text(stdin))
                self.assertEqual(attached.get_payload(decode=True), b"attached\n")
                self.assertIn(b"Content-Type: text/plain; charset=%s " % charset.encode(),
                              raw_lines(message.raw))


class SubjectTest(EncodingTestCase):
    def test_subjects(self):
        words = " ".join("word%02d" % n for n in range(40))
        # (name, subject, form): "folded" goes as it is in lines of at most 78 octets, "encoded"
        # as RFC 2047 encoded words, as does a word too long for such a line.
        cases = [
            ("German", "Grüße aus Köln – Bericht über das Öl", "encoded"),
            ("emoji", "Party 🎉🎈", "encoded"),
            ("long Japanese", "日本語の件名はとても長いのでいくつかの符号化された単語に分けられます" * 3,
             "encoded"),
            ("long ASCII with spaces", words, "folded"),
            ("long German", "Äußerst lange Betreffzeile mit Umlauten: " + "Größenübersicht " * 12
             + "Ende", "encoded"),
            ("encoded-word look-alike", "=?UTF-8?B?SGk=?= is not an encoded word", "encoded"),
            ("a 1000-character word", "w" * 1000, "encoded"),
            ("spaces inside", "two  spaces and\ttab", "encoded"),
            # Folding alone would give a line over 998 octets, which servers refuse.
            ("white space too long to fold", "a" + " " * 2000 + "b", "encoded"),
            ("a 300-character word", "w" * 300, "encoded"),
            ("a 5000-character word", "w" * 5000, "encoded"),
            ("words after a long one", "w" * 300 + " and then some more words" * 4, "encoded"),
        ]
        for name, subject, form in cases:
            with self.subTest(name):
                message = self.send(b"x\n", subject=subject)
                self.assertEqual(header_value(message.parsed, "Subject"), subject)
                header = message.raw.split(b"\r\n\r\n", 1)[0]
                start = header.index(b"Subject: ")
                end = header.index(b"\r\nDate: ")
                subject_lines = header[start:end].split(b"\r\n")
                self.assertNotEqual(subject_lines[0].strip(), b"Subject:", subject_lines[:2])
                for line in subject_lines[1:]:
                    self.assertTrue(line.startswith((b" ", b"\t")), subject_lines)
                    self.assertNotEqual(line.strip(), b"", subject_lines)
                longest = max(len(line) for line in subject_lines)
                if form == "encoded":
                    self.assertTrue(all(line.lstrip().startswith((b"Subject: =?", b"=?"))
                                        for line in subject_lines), subject_lines[:3])
                    self.assertLessEqual(longest, 76)
                else:
                    # Unfolding gives the subject back unchanged.
                    self.assertEqual(b"".join(subject_lines), b"Subject: %s " % subject.encode())
                    self.assertLessEqual(longest, 79)  # with the space that ends the field


class AddressTest(EncodingTestCase):
    def test_the_longest_path_smtp_allows_arrives_in_the_to_field(self):
        # RFC 5321 section 4.5.3.1: 64 octets of local part, 255 of domain, 256 of path.
        address = "l" * 64 + "@" + ".".join(["d" * 63, "d" * 63, "d" * 61])
        self.assertEqual(len("<%s>" % address), 256)
        message = self.server.deliver(self, send_args(self.server.address, sender=address,
                                                      recipient=address), b"x\n")
        self.assertEqual(wire_faults(message.raw), [])
        self.assertEqual(message.rcpt_tos, [address])
        for field in ("From", "To"):
            self.assertEqual([a.addr_spec for a in message.parsed[field].addresses], [address])

    def test_addresses_too_long_for_a_header_line_never_reach_the_server(self):
        long_address = "x" * 5000 + "@example.test"
        for field in ("sender", "recipient"):
            with self.subTest(field):
                before = self.server.connections
                result = run_tool(send_args(self.server.address, **{field: long_address}),
                                  stdin=b"x\n")
                line = result.single_error_line(
                    self, 65, "velbrook-send: ERROR invalid %s address: ..." % field)
                self.assertIn("too long", line)
                self.assertEqual(self.server.connections, before)


if __name__ == "__main__":
    unittest.main()
