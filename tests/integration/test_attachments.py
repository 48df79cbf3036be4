"""Attachments: files delivered to aiosmtpd arrive byte for byte under their names, in a
multipart message fit for any server and read alike by Python's email, munpack and mshow; no
text can end a part early or add one; unreadable files are refused before connecting; --print
writes what a server would receive."""

import base64
import email
import email.policy
import os
import random
import re
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse

from harness import RecordingServer, run_tool
from harness.mime import (BOUNDARY_SHAPE, attachments, boundary_of, raw_lines, wire_faults,
                          without_identity)
from harness.status import DATA_ERROR, NO_INPUT, OK

SENDER, RECIPIENT = "alice@example.org", "bob@example.test"
# The fixed boundary of earlier versions, which any input could carry.
OLD_BOUNDARY = b"VGhlIFNNVFAgUHJvdG9jb2wgaXMgY3JhcCBhbmQgd2FzIGludmVudGVkIGJ5IGFuIGlkaW90"
MIB = 1024 * 1024
# Each extension of the files below and the type /etc/mime.types gives it.
TYPES = {".bin": "application/octet-stream", ".dat": "application/octet-stream",
         ".txt": "text/plain", ".pdf": "application/pdf"}
ATTR_CHARS = re.compile(r"^(?:[A-Za-z0-9!#$&+\-.^_`|~]|%[0-9A-F]{2})+$")


def file_type(name):
    return TYPES[os.path.splitext(name)[1]]


def random_bytes(size, seed=None):
    return random.Random(size if seed is None else seed).randbytes(size)


def text_lines(stdin):
    """The text as the tool sends it: every CR LF, lone CR or lone LF ends a line, and each line
    ends with CR LF."""
    lines = re.split(rb"\r\n|\r|\n", stdin)
    if stdin.endswith(b"\n"):
        lines.pop()
    return b"".join(line + b"\r\n" for line in lines)


def tool_args(server, subject="Files", files=(), user=""):
    return [server, user, "pw" if user else "", SENDER, RECIPIENT, subject] + list(files)


class AttachmentTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = RecordingServer()
        cls.server.__enter__()
        cls.folder = tempfile.mkdtemp(prefix="velbrook-attachments-")

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)
        shutil.rmtree(cls.folder, ignore_errors=True)

    def make(self, relative, content):
        """A file under this class's folder; relative may be bytes, for names not in UTF-8."""
        folder = os.fsencode(self.folder) if isinstance(relative, bytes) else self.folder
        path = os.path.join(folder, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as file:
            file.write(content)
        return path

    def send(self, files, stdin=b"see attached\n", subject="Files"):
        message = self.server.deliver(self, tool_args(self.server.address, subject, files), stdin)
        self.assertEqual(wire_faults(message.raw), [])
        return message


def assert_identical_copies(test, messages, recipients, files):
    """Each transaction went to its recipients with the same bytes, which carry files."""
    test.assertEqual([message.rcpt_tos for message in messages], recipients)
    for message in messages[1:]:
        test.assertTrue(message.raw == messages[0].raw, "a copy differs from the first")
    test.assertEqual([content for _, content in attachments(messages[0].parsed)], files)


class DeliveryTest(AttachmentTestCase):
    def test_every_blind_copy_gets_the_same_message(self):
        # Lines of dots and of every text form, so that a copy sent again keeps its stuffing.
        stdin = b".\n..lead\nGr\xc3\xbc\xc3\x9fe\n" + b"x" * 1200 + b"\n"
        files = [random_bytes(3 * MIB + 17, seed=5), b"", random_bytes(100, seed=6)]
        paths = [self.make("copies/file%d.bin" % i, content) for i, content in enumerate(files)]
        blind = ["c1@example.org", "c2@example.org", "c3@example.org"]
        before = len(self.server.messages)
        result = run_tool(tool_args(self.server.address, "Copies", paths), stdin=stdin,
                          options=[option for address in blind for option in ("--bcc", address)])
        self.assertEqual((result.status, result.stderr), (OK, ""))
        messages = self.server.messages[before:]
        assert_identical_copies(self, messages, [[RECIPIENT]] + [[a] for a in blind], files)
        self.assertEqual(wire_faults(messages[0].raw), [])
        self.assertNotIn(b"c1@example.org", messages[0].raw)

    def test_files_arrive_byte_for_byte(self):
        every_byte = bytes(range(256)) * 4 + b"\r\n.\r\n\r\r\n\n.."
        cases = [
            ("empty file", [("empty.bin", b"")]),
            ("57 bytes: one full line", [("f57.bin", random_bytes(57))]),
            ("58 bytes", [("f58.bin", random_bytes(58))]),
            ("114 bytes: two full lines", [("f114.bin", random_bytes(114))]),
            ("every byte value, line ends and dots", [("bytes.dat", every_byte)]),
            ("5 MiB of random bytes", [("big.bin", random_bytes(5 * MIB))]),
            ("nested path", [("a/b/c/deep report.txt", b"deep\n")]),
            ("quotes and accents", [('docs/Ä "quoted" résumé.pdf', random_bytes(300))]),
            ("a backslash separates too", [("win\\dir\\part.txt", b"part\n")]),
            ("several files, in order", [("z-last.txt", b"z"), ("nested/m.bin", random_bytes(1000)),
                                         ("a-first.txt", b""), ("f57.bin", random_bytes(57))]),
            ("one name twice", [("one/same.txt", b"first"), ("two/same.txt", b"second")]),
        ]
        for name, files in cases:
            with self.subTest(name):
                paths = [self.make(relative, content) for relative, content in files]
                message = self.send(paths).parsed
                self.assertEqual(message.get_content_type(), "multipart/mixed")
                self.assertTrue(BOUNDARY_SHAPE.fullmatch(message.get_param("boundary").encode()))
                parts = list(message.iter_parts())
                self.assertEqual(len(parts), 1 + len(files))
                self.assertEqual(parts[0].get_content_type(), "text/plain")
                self.assertEqual(parts[0].get_payload(decode=True), b"see attached\r\n")
                names = [re.split(r"[/\\]", relative)[-1] for relative, _ in files]
                self.assertEqual(attachments(message),
                                 [(n, content) for n, (_, content) in zip(names, files)])
                for part, name in zip(parts[1:], names):
                    self.assertEqual(part.get_content_type(), file_type(name))
                    self.assertEqual(part.get_content_disposition(), "attachment")

    def test_raw_layout(self):
        contents = {size: random_bytes(size) for size in (0, 57, 58, 114)}
        paths = [self.make("layout/f%d.bin" % size, data) for size, data in contents.items()]
        message = self.send(paths, stdin=b"see attached\n")
        lines = raw_lines(message.raw)
        boundary = boundary_of(message.raw)
        self.assertTrue(BOUNDARY_SHAPE.fullmatch(boundary), boundary)
        delimiter = b"--" + boundary
        expected = [b"MIME-Version: 1.0 ",
                    b"Content-Type: multipart/mixed; ",
                    b' boundary="%s" ' % boundary,
                    b"",
                    delimiter,
                    b"Content-Type: text/plain; charset=US-ASCII ",
                    b"",
                    b"see attached",
                    b""]
        for size, data in contents.items():
            whole = len(data) // 57 * 57
            expected += [delimiter,
                         b"Content-Type: application/octet-stream ",
                         b"Content-Transfer-Encoding: base64",
                         b"Content-Disposition: attachment; ",
                         b' filename="f%d.bin" ' % size,
                         b""]
            expected += [base64.b64encode(data[i:i + 57]) for i in range(0, whole, 57)]
            # The last line holds what is left, and is there even when nothing is.
            expected.append(base64.b64encode(data[whole:]))
        expected += [delimiter + b"--", b""]
        self.assertEqual(lines[lines.index(b"MIME-Version: 1.0 "):], expected)

    def test_large_file_lines(self):
        data = random_bytes(5 * MIB + 13, seed=1)
        message = self.send([self.make("large/huge.bin", data)])
        lines = raw_lines(message.raw)
        start = lines.index(b' filename="huge.bin" ') + 2
        body = lines[start:lines.index(b"--" + boundary_of(message.raw) + b"--")]
        self.assertEqual({len(line) for line in body[:-1]}, {76})
        self.assertEqual(base64.b64decode(b"".join(body)), data)

    def test_file_names(self):
        cases = [
            ("plain.txt", "quoted"),
            ("with spaces (and brackets) [1].txt", "quoted"),
            ("semi;colon=equals,comma.txt", "quoted"),
            ('say "hi".txt', "UTF-8"),
            ("Ä \"quoted\" résumé.pdf", "UTF-8"),
            ("Grüße.txt", "UTF-8"),
            ("emoji 📎.txt", "UTF-8"),
            ("日本語のファイル.txt", "UTF-8"),
            ("tab\tin name.txt", "UTF-8"),
            (b"latin1 caf\xe9.txt", "unknown-8bit"),
        ]
        for name, form in cases:
            with self.subTest(name=name):
                relative = (b"names/" + name) if isinstance(name, bytes) else "names/" + name
                message = self.send([self.make(relative, b"named\n")])
                line = next(line for line in raw_lines(message.raw) if b"filename" in line)
                if form == "quoted":
                    self.assertEqual(line, b' filename="%s" ' % name.encode())
                else:
                    prefix = b" filename*=%s''" % form.encode()
                    self.assertTrue(line.startswith(prefix), line)
                    value = line[len(prefix):].decode("ascii")
                    self.assertRegex(value, ATTR_CHARS)
                    raw_name = name if isinstance(name, bytes) else name.encode()
                    self.assertEqual(urllib.parse.unquote_to_bytes(value), raw_name)
                if not isinstance(name, bytes):
                    self.assertEqual(attachments(message.parsed), [(name, b"named\n")])


class RefusedBeforeConnectingTest(AttachmentTestCase):
    def run_refused(self, args, stdin=b"text\n", options=()):
        before = self.server.connections
        try:
            result = run_tool(args, stdin=stdin, options=options, timeout=5)
        except subprocess.TimeoutExpired:
            result = None
        if result is None:
            self.fail("the tool hung; it should have refused the input at once")
        self.assertEqual(self.server.connections, before, "the server saw a connection")
        self.assertEqual(result.stdout, "")
        return result

    def assertRefused(self, result, status, prefix):
        line = result.single_error_line(self, status, "velbrook-send: " + prefix + "...")
        return line[len("velbrook-send: " + prefix):]

    def test_unreadable_attachments(self):
        good = self.make("good.txt", b"fine\n")
        missing = os.path.join(self.folder, "no-such-file.txt")
        directory = os.path.join(self.folder, "a-directory")
        os.makedirs(directory, exist_ok=True)
        fifo = os.path.join(self.folder, "a-fifo")
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
        locked = self.make("locked.txt", b"secret\n")
        os.chmod(locked, 0)
        cases = [
            ("missing file", [missing], missing, "No such file or directory"),
            ("a directory", [directory], directory, "directory"),
            ("a device", ["/dev/null"], "/dev/null", ""),
            ("a FIFO", [fifo], fifo, ""),
            ("the second of two missing", [good, missing], missing, "No such file"),
            ("no read permission", [locked], locked, "Permission denied"),
        ]
        for name, files, culprit, reason in cases:
            for mode in ("deliver", "print"):
                with self.subTest(name, mode=mode):
                    if culprit == locked and os.geteuid() == 0:
                        self.skipTest("root reads any file")
                    server = self.server.address if mode == "deliver" else ""
                    options = ["--print"] if mode == "print" else []
                    result = self.run_refused(tool_args(server, files=files, user="alice"),
                                              options=options)
                    detail = self.assertRefused(result, NO_INPUT,
                                                "ERROR cannot read attachment: %s: " % culprit)
                    self.assertIn(reason, detail)
                    self.assertNotEqual(detail.strip(), "")

class HostileTextTest(AttachmentTestCase):
    """Text that tries to close the text part and add a part of its own choosing."""

    def earlier_boundary(self):
        """The boundary of an earlier message, known to anyone who saw that message."""
        path = self.make("hostile/printed.txt", b"x")
        result = run_tool(tool_args("", files=[path]), stdin=b"x\n", options=["--print"])
        self.assertEqual(result.status, OK, result.stderr)
        return boundary_of(result.stdout.encode())

    def test_no_text_ends_its_part(self):
        injected = b"Content-Type: text/html\n\n<b>injected</b>\n"
        cases = []
        for known, boundary in (("the old fixed boundary", OLD_BOUNDARY),
                                ("an earlier message's boundary", self.earlier_boundary()),
                                ("a guessed boundary", b"=_vb_" + b"0" * 32)):
            delimiter = b"--" + boundary
            cases += [
                (known, "a delimiter line",
                 b"intro\n" + delimiter + b"\n" + injected + delimiter + b"--\noutro\n"),
                (known, "after a lone CR", b"intro\r" + delimiter + b"\n" + injected),
                (known, "as the last line, without line end", b"intro\n" + delimiter + b"--"),
                (known, "inside a line", b"see " + delimiter + b"\n"),
                # One 8-bit line makes the text quoted-printable, whose soft break after 75
                # characters puts what follows at the start of a wire line.
                (known, "behind a soft break",
                 "Grüße\n".encode() + b"x" * 75 + delimiter + b"\n" + injected),
            ]
        data = random_bytes(3000, seed=11)
        path = self.make("hostile/data.bin", data)
        boundaries = set()
        for known, name, stdin in cases:
            with self.subTest(known=known, text=name):
                message = self.send([path], stdin=stdin)
                boundary = boundary_of(message.raw)
                self.assertNotIn(boundary, boundaries)
                boundaries.add(boundary)
                delimiter = b"--" + boundary
                self.assertEqual([line for line in raw_lines(message.raw)
                                  if line.startswith(delimiter)],
                                 [delimiter, delimiter, delimiter + b"--"])
                parts = list(message.parsed.iter_parts())
                self.assertEqual([part.get_content_type() for part in parts],
                                 ["text/plain", "application/octet-stream"])
                self.assertEqual(parts[0].get_payload(decode=True), text_lines(stdin))
                self.assertEqual(attachments(message.parsed), [("data.bin", data)])

    def test_without_attachments_the_text_is_all_there_is(self):
        stdin = b"--" + OLD_BOUNDARY + b"\n" + b"--" + OLD_BOUNDARY + b"--\n"
        message = self.send([], stdin=stdin)
        self.assertIsNone(boundary_of(message.raw))
        self.assertEqual(message.body, text_lines(stdin) + b"\r\n")


def readers_missing():
    return [name for name in ("munpack", "mshow") if shutil.which(name) is None]


class ReaderTest(AttachmentTestCase):
    """Independent readers find exactly the parts that were sent, under their names."""

    # munpack writes a space in a file name as "X", so the names have none.
    FILES = [("notes-2024_v1.txt", b"first file\n"), ("data.bin", random_bytes(5000, seed=3))]
    TEXT = b"see attached\nsecond line\n"

    def setUp(self):
        if readers_missing():
            self.skipTest("not installed: %s (scripts/install-deps installs them)"
                          % ", ".join(readers_missing()))
        paths = [self.make("readers/" + name, content) for name, content in self.FILES]
        self.raw = self.send(paths, stdin=self.TEXT).raw
        self.work = tempfile.mkdtemp(prefix="velbrook-readers-", dir=self.folder)
        self.path = os.path.join(self.work, "message.eml")
        with open(self.path, "wb") as file:
            file.write(self.raw)

    def run_reader(self, command, cwd, env=None):
        done = subprocess.run(command, cwd=cwd, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=30, check=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def files_in(self, folder):
        contents = {}
        for name in os.listdir(folder):
            with open(os.path.join(folder, name), "rb") as file:
                contents[name] = file.read()
        return contents

    def assertFiles(self, contents):
        self.assertEqual(sorted(contents), sorted(name for name, _ in self.FILES))
        for name, content in self.FILES:
            self.assertTrue(contents[name] == content, "%s differs" % name)

    def mblaze_env(self):
        profile = os.path.join(self.work, "mblaze")
        os.makedirs(profile, exist_ok=True)
        open(os.path.join(profile, "seq"), "ab").close()
        return dict(os.environ, MBLAZE=profile)

    def test_python_email(self):
        message = email.message_from_bytes(self.raw, policy=email.policy.default)
        parts = list(message.iter_parts())
        self.assertEqual([part.get_content_type() for part in parts],
                         ["text/plain"] + [file_type(name) for name, _ in self.FILES])
        self.assertEqual(parts[0].get_payload(decode=True), text_lines(self.TEXT))
        self.assertEqual(attachments(message), self.FILES)

    def test_munpack(self):
        out = os.path.join(self.work, "munpack")
        os.mkdir(out)
        self.run_reader(["munpack", "-t", "-C", out, self.path], cwd=self.work)
        files = self.files_in(out)
        # With -t the text part is written too, as part1.
        text = files.pop("part1", None)
        self.assertFiles(files)
        self.assertIsNotNone(text)
        self.assertEqual(text.replace(b"\r", b"").strip(b"\n"), self.TEXT.strip(b"\n"))

    def test_mshow_lists_the_parts(self):
        listing = self.run_reader(["mshow", "-t", self.path], cwd=self.work,
                                  env=self.mblaze_env()).decode()
        parts = re.findall(r"^\s*\d+: (\S+)(?: size=\d+)?(?: name=\"([^\"]*)\")?$", listing,
                           re.MULTILINE)
        expected = [("multipart/mixed", ""), ("text/plain", "")]
        expected += [(file_type(name), name) for name, _ in self.FILES]
        self.assertEqual(parts, expected, listing)

    def test_mshow_extracts_the_files(self):
        out = os.path.join(self.work, "mshow")
        os.mkdir(out)
        self.run_reader(["mshow", "-x", self.path], cwd=out, env=self.mblaze_env())
        self.assertFiles(self.files_in(out))


class PrintTest(AttachmentTestCase):
    def printed(self, args, stdin):
        before = self.server.connections
        result = run_tool(args, stdin=stdin, options=["--print"])
        self.assertEqual((result.status, result.stderr), (OK, ""))
        self.assertEqual(self.server.connections, before)
        return result.stdout.encode("utf-8", "surrogateescape")

    def test_print_writes_what_the_server_receives(self):
        files = [self.make("print/notes 📎.txt", "Grüße\n".encode()),
                 self.make("print/data.bin", random_bytes(5000)),
                 self.make("print/empty", b"")]
        cases = [
            ("attachments and 8-bit text", files, "Grüße, Köln", "Grüße\n.\n..x\n\nEnde".encode()),
            ("plain 7-bit text", [], "Plain", b".\nline\n.hidden\n"),
            ("8-bit text without attachments", [], "x" * 150,
             b"caf\xe9\n" + b"w" * 1200 + b"\n."),
        ]
        for name, paths, subject, stdin in cases:
            with self.subTest(name):
                message = self.send(paths, stdin=stdin, subject=subject)
                for server in ("", self.server.address):
                    printed = self.printed(tool_args(server, subject, paths, user="alice"), stdin)
                    self.assertEqual(wire_faults(printed), [])
                    self.assertEqual(without_identity(printed), without_identity(message.raw))
                    self.assertRegex(printed, rb"\r\nDate: [^\r\n]+\r\nMessage-ID: <[^\r\n]+>\r\n")

    def test_printed_message_parses(self):
        data = random_bytes(4096, seed=7)
        path = self.make("print/é.bin", data)
        printed = self.printed(tool_args("", "Printed", [path]), b"body\n")
        message = email.message_from_bytes(printed, policy=email.policy.default)
        self.assertEqual(message.get_content_type(), "multipart/mixed")
        self.assertEqual([a.addr_spec for a in message["To"].addresses], [RECIPIENT])
        self.assertEqual(attachments(message), [("é.bin", data)])
        self.assertTrue(printed.endswith(b"--" + boundary_of(printed) + b"--\r\n\r\n"))


if __name__ == "__main__":
    unittest.main()
