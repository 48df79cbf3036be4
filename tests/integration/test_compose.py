"""The messages people compose: HTML with a text alternative, inline parts the HTML names by
cid:, attachments typed by their names or by --type, the text from a file, an envelope sender
of its own, groups and long non-ASCII names; each message delivered to aiosmtpd and read back
by Python's email, Node's mailparser, mshow and munpack."""

import email
import email.policy
import os
import random
import shutil
import tempfile
import unittest

from harness import RecordingServer, run_tool
from harness.mime import wire_faults
from harness.readers import mailparser, munpack, mshow_structure, readers_missing
from harness.status import DATA_ERROR, NO_INPUT, OK, USAGE

SENDER, RECIPIENT = "alice@example.org", "bob@example.test"
PNG = b"\x89PNG\r\n\x1a\n" + random.Random(1).randbytes(3000)
PDF = b"%PDF-1.4\n" + random.Random(2).randbytes(2000)
# Bytes a text transfer would change: CR LF, lone CR and LF, a dot line, no final line end.
CSV = b"a,b\r\n1,2\n.\r3,\xff"


def unavailable():
    missing = readers_missing()
    return "not installed: %s (scripts/install-deps installs them)" % ", ".join(missing) \
        if missing else None


def crlf(text):
    return text.replace("\n", "\r\n")


class ComposeTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = RecordingServer()
        cls.server.__enter__()
        cls.folder = tempfile.mkdtemp(prefix="velbrook-compose-")
        cls.no_config = os.path.join(cls.folder, "empty.conf")
        open(cls.no_config, "w").close()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)
        shutil.rmtree(cls.folder, ignore_errors=True)

    def make(self, relative, content):
        path = os.path.join(self.folder, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as file:
            file.write(content.encode() if isinstance(content, str) else content)
        return path

    def option_form(self, *options, to=RECIPIENT, subject="Report"):
        """The options of a delivery in the option form, with an empty config file."""
        return ["--config", self.no_config, "--server", self.server.address, "--from", SENDER,
                "--to", to, "--subject", subject] + list(options)

    def deliver(self, options, stdin=b"", args=()):
        message = self.server.deliver(self, list(args), stdin, options=options)
        self.assertEqual(wire_faults(message.raw), [])
        return message

    def saved(self, message):
        path = os.path.join(tempfile.mkdtemp(dir=self.folder), "message.eml")
        with open(path, "wb") as file:
            file.write(message.raw)
        return path


class HtmlTest(ComposeTestCase):
    TEXT = "Quarterly figures: see the chart.\nGrüße\n"
    HTML = ('<html><body><p>Quarterly figures</p><img src="cid:chart.png">'
            '<p>Gr\u00fc\u00dfe, ' + "long line " * 30 + '</p></body></html>\n')

    def rich(self, *extra, text=TEXT, html=HTML):
        """A delivery of text and HTML from files, with extra options."""
        options = ["--html", self.make("rich/report.html", html)] + list(extra)
        if text is not None:
            options += ["--body", self.make("rich/body.txt", text)]
        return self.deliver(self.option_form(*options), stdin=b"never read\n")

    def test_text_and_html_read_back_exactly(self):
        cases = [
            ("ASCII", "plain text\n", "<p>plain</p>\n"),
            ("UTF-8 and long lines", self.TEXT, self.HTML),
            ("HTML without a last line end", "text\n", "<p>no line end</p>"),
            ("dots and a From line", ".\nFrom here\n..\n", "<p>\n.\n</p>\n"),
        ]
        for name, text, html in cases:
            with self.subTest(name):
                message = self.rich(text=text, html=html)
                parsed = message.parsed
                self.assertEqual(parsed.get_content_type(), "multipart/alternative")
                self.assertEqual([p.get_content_type() for p in parsed.iter_parts()],
                                 ["text/plain", "text/html"])
                self.assertEqual(parsed.get_body(("plain",)).get_content(), crlf(text))
                self.assertEqual(parsed.get_body(("html",)).get_content(), crlf(html))
                read = mailparser(self.saved(message))
                self.assertEqual((read["text"], read["html"]), (text, html))
                self.assertEqual(read["attachments"], [])

    def test_html_alone(self):
        message = self.rich(text=None)
        parsed = message.parsed
        self.assertEqual(parsed.get_content_type(), "text/html")
        self.assertEqual(parsed.get_content_charset(), "utf-8")
        self.assertIsNone(parsed.get_body(("plain",)))
        self.assertEqual(parsed.get_body(("html",)).get_content(), crlf(self.HTML))
        self.assertEqual(mailparser(self.saved(message))["html"], self.HTML)
        self.assertEqual(mshow_structure(self.saved(message)), [(0, "text/html", "")])

    def test_inline_parts_and_typed_attachments(self):
        chart = self.make("rich/chart.png", PNG)
        attachments = [("report.pdf", PDF, "application/pdf"),
                       ("photo.PNG", PNG, "image/png"),
                       ("table.csv", CSV, "text/csv"),
                       ("blob.unknown-extension", PDF, "application/octet-stream"),
                       ("figures.dat", CSV, "application/vnd.example.figures")]
        options = ["--inline", chart]
        for name, content, type_ in attachments:
            if name.endswith(".dat"):
                options += ["--type", type_]
            options += ["--attach", self.make("rich/files/" + name, content)]
        message = self.rich(*options)
        parsed, path = message.parsed, self.saved(message)

        self.assertEqual(parsed.get_body(("plain",)).get_content(), crlf(self.TEXT))
        html = parsed.get_body(("html",))
        self.assertEqual(html.get_content(), crlf(self.HTML))
        related = next(p for p in parsed.walk() if p.get_content_type() == "multipart/related")
        self.assertEqual(related.get_param("type"), "text/html")
        image = list(related.iter_parts())[1]
        self.assertEqual(image["Content-ID"], "<chart.png>")
        self.assertIn('src="cid:%s"' % image["Content-ID"][1:-1], html.get_content())
        self.assertEqual((image.get_content_type(), image.get_content_disposition()),
                         ("image/png", "inline"))
        self.assertEqual(image.get_payload(decode=True), PNG)
        found = [(p.get_filename(), p.get_payload(decode=True), p.get_content_type())
                 for p in parsed.iter_attachments()]
        self.assertEqual(found, attachments)
        for part in parsed.iter_attachments():
            self.assertEqual(part["Content-Transfer-Encoding"], "base64")

        read = mailparser(path)
        self.assertEqual((read["text"], read["html"]), (self.TEXT, self.HTML))
        self.assertEqual([(a["filename"], a["content"], a["contentType"], a["disposition"],
                           a["cid"]) for a in read["attachments"]],
                         [("chart.png", PNG, "image/png", "inline", "chart.png")] +
                         [(name, content, type_, "attachment", None)
                          for name, content, type_ in attachments])

        self.assertEqual(mshow_structure(path), [
            (0, "multipart/mixed", ""),
            (1, "multipart/alternative", ""),
            (2, "text/plain", ""),
            (2, "multipart/related", ""),
            (3, "text/html", ""),
            (3, "image/png", "chart.png")] +
            [(1, type_, name) for name, _, type_ in attachments])

        unpacked = munpack(path)
        for name, content, type_ in attachments + [("chart.png", PNG, "image/png")]:
            # munpack writes a text part with its CRs taken out.
            if type_.startswith("text/"):
                content = content.replace(b"\r", b"")
            self.assertTrue(unpacked.get(name) == content, "munpack: %s differs" % name)

    def test_html_and_inline_beside_the_six_arguments(self):
        page = self.make("six/page.html", '<img src="cid:chart.png">\n')
        chart = self.make("six/chart.png", PNG)
        message = self.deliver(["--html", page, "--inline", chart],
                               stdin=b"the text\n",
                               args=[self.server.address, "", "", SENDER, RECIPIENT, "Six"])
        parsed = message.parsed
        self.assertEqual(parsed.get_body(("plain",)).get_content(), "the text\r\n")
        self.assertEqual(parsed.get_body(("html",)).get_content(),
                         '<img src="cid:chart.png">\r\n')
        self.assertEqual(mshow_structure(self.saved(message)), [
            (0, "multipart/alternative", ""), (1, "text/plain", ""),
            (1, "multipart/related", ""), (2, "text/html", ""), (2, "image/png", "chart.png")])

    def test_mistakes_are_refused_before_connecting(self):
        page = self.make("bad/page.html", "<p>x</p>\n")
        chart = self.make("bad/chart.png", PNG)
        spaced = self.make("bad/my chart.png", PNG)
        cases = [
            ("inline without HTML", self.option_form("--inline", chart), DATA_ERROR,
             "velbrook-send: ERROR inline part without an HTML text: %s: an inline part is "
             "shown by the HTML that names it as cid:; give the HTML too" % chart),
            ("a name that is no Content-ID",
             self.option_form("--html", page, "--inline", spaced), DATA_ERROR,
             "velbrook-send: ERROR invalid Content-ID: %s: 'my chart.png' cannot be a "
             "Content-ID (letters, digits and !#$&'*+-/=?^_`{|}~.@ only): rename the file or "
             "give the part a Content-ID of its own" % spaced),
            ("a type that is none", self.option_form("--type", "pdf", "--attach", page),
             DATA_ERROR,
             "velbrook-send: ERROR invalid content type: 'pdf' is not TYPE/SUBTYPE, such as "
             "application/pdf or image/png"),
            ("no HTML file", self.option_form("--html", page + ".gone"), NO_INPUT,
             "velbrook-send: ERROR cannot read the HTML file: %s.gone: No such file or "
             "directory" % page),
            ("no body file", self.option_form("--body", page + ".gone"), NO_INPUT,
             "velbrook-send: ERROR cannot read the body file: %s.gone: No such file or "
             "directory" % page),
            ("--type with no file after it", self.option_form("--attach", page, "--type", "a/b"),
             USAGE, "velbrook-send: option '--type' needs an --attach or --inline FILE after it"),
        ]
        for name, options, status, line in cases:
            with self.subTest(name):
                before = self.server.connections
                result = run_tool([], stdin=b"text\n", options=options)
                self.assertEqual(result.status, status, result.stderr)
                self.assertEqual(result.error_lines()[0], line)
                self.assertEqual(self.server.connections, before)


class EnvelopeTest(ComposeTestCase):
    def test_body_file_and_standard_input(self):
        body = self.make("body/text.txt", "from the file\n")
        cases = [
            ("a file", ["--body", body], b"from standard input\n", "from the file\r\n"),
            ("'-'", ["--body", "-"], b"from standard input\n", "from standard input\r\n"),
        ]
        for name, options, stdin, text in cases:
            with self.subTest(name):
                for args, form in ((self.option_form(*options), []),
                                   (options, [self.server.address, "", "", SENDER, RECIPIENT,
                                              "Six"])):
                    message = self.deliver(args, stdin=stdin, args=form)
                    self.assertEqual(message.parsed.get_content(), text + "\r\n")

    def test_envelope_sender(self):
        six = [self.server.address, "", "", SENDER, RECIPIENT, "Six"]
        cases = [
            ("option form, -f", self.option_form("-f", "bounces@example.org"), [],
             "bounces@example.org"),
            ("beside the six arguments", ["--envelope-from", "bounces@example.org"], six,
             "bounces@example.org"),
            ("the null path", self.option_form("--envelope-from", ""), [], "<>"),
        ]
        for name, options, args, envelope in cases:
            with self.subTest(name):
                message = self.deliver(options, stdin=b"x\n", args=args)
                self.assertEqual(message.mail_from, envelope)
                self.assertEqual([a.addr_spec for a in message.parsed["From"].addresses],
                                 [SENDER])

    def test_groups_are_written_as_groups(self):
        options = self.option_form("--cc", "undisclosed-recipients:;", "--bcc", "hidden@example.net",
                                   to="Friends: ann@example.net, Ben <ben@example.net>;, "
                                      "carl@example.net")
        before = len(self.server.messages)
        result = run_tool([], stdin=b"x\n", options=options)
        self.assertEqual((result.status, result.stderr), (OK, ""))
        messages = self.server.messages[before:]
        self.assertEqual([m.rcpt_tos for m in messages],
                         [["ann@example.net", "ben@example.net", "carl@example.net"],
                          ["hidden@example.net"]])
        parsed = messages[0].parsed
        groups = [(g.display_name, [a.addr_spec for a in g.addresses])
                  for g in parsed["To"].groups]
        self.assertEqual(groups, [("Friends", ["ann@example.net", "ben@example.net"]),
                                  (None, ["carl@example.net"])])
        self.assertEqual([(g.display_name, g.addresses) for g in parsed["Cc"].groups],
                         [("undisclosed-recipients", ())])
        read = mailparser(self.saved(messages[0]))
        self.assertEqual(read["cc"], [{"name": "undisclosed-recipients", "group": []}])
        self.assertEqual(read["to"][0]["name"], "Friends")
        self.assertNotIn(b"hidden@example.net", messages[0].raw)

    def test_undisclosed_recipients_as_the_sixth_argument(self):
        before = len(self.server.messages)
        result = run_tool([self.server.address, "", "", SENDER, "undisclosed-recipients:;", "S"],
                          stdin=b"x\n", options=["--bcc", "hidden@example.net"])
        self.assertEqual((result.status, result.stderr), (OK, ""))
        messages = self.server.messages[before:]
        self.assertEqual([m.rcpt_tos for m in messages], [["hidden@example.net"]])
        self.assertEqual([g.display_name for g in messages[0].parsed["To"].groups],
                         ["undisclosed-recipients"])

    def test_long_names_read_back_exactly(self):
        accented = ["Jürgen", "Müller-Lüdenscheidt", "Ærøskøbing", "Straße", "日本語の名前", "Ünal",
                    "Çelik", "Ørsted", "Ñandú", "Łukasz"]
        plain = ["von", "und", "zu", "de", "la"]
        cases = [
            # A reader that joins adjacent encoded words (mailparser, as RFC 2047 asks) loses
            # the spaces between them, which Python's email keeps; a plain word between two
            # keeps them for both.
            ("accented words only", [accented], False),
            ("a plain word after each", [accented, plain], True),
        ]
        for name_of_case, kinds, joined_too in cases:
            rng = random.Random(4)
            name = ""
            while len(name) < 200:
                name = (name + " " + rng.choice(kinds[len(name.split()) % len(kinds)])).strip()
            name = name[:200].rstrip()
            name += "é" * (200 - len(name))
            self.assertEqual(len(name), 200)
            for field in ("From", "To"):
                with self.subTest(name_of_case, field=field):
                    options = self.option_form(subject="Names")
                    named = "%s <%s>" % (name, SENDER if field == "From" else RECIPIENT)
                    options[options.index("--" + field.lower()) + 1] = named
                    message = self.deliver(options, stdin=b"x\n")
                    header = message.raw.split(b"\r\n\r\n")[0]
                    self.assertTrue(all(len(line) <= 78 for line in header.split(b"\r\n")),
                                    header)
                    self.assertEqual(message.parsed[field].addresses[0].display_name, name)
                    if joined_too:
                        read = mailparser(self.saved(message))
                        self.assertEqual(read[field.lower()][0]["name"], name)

    def test_print_needs_no_server(self):
        home = tempfile.mkdtemp(dir=self.folder)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home)
        before = self.server.connections
        result = run_tool([], stdin=b"printed\n", env=env,
                          options=["--print", "--from", SENDER, "--to", RECIPIENT])
        self.assertEqual((result.status, result.stderr), (OK, ""))
        parsed = email.message_from_string(result.stdout, policy=email.policy.default)
        self.assertEqual(parsed.get_content(), "printed\r\n\r\n")
        self.assertEqual(self.server.connections, before)


if __name__ == "__main__":
    unittest.main()
