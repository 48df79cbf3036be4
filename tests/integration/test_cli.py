"""The command line: usage, options, and input refused before any connection is made, by
--print as by sending."""

import email
import email.policy
import mailbox
import os
import shutil
import tempfile
import unittest

from harness import ScriptedPeer, run_tool, send_args
from harness.hosts_namespace import HostsNamespace
from harness.mime import wire_faults
from harness.netns import NamespaceUnavailable
from harness.resolver import ResolverNamespace
from harness.tool import tool_path
from harness.status import DATA_ERROR, IO_ERROR, NO_HOST, NO_INPUT, USAGE


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self.peer = ScriptedPeer()
        self.peer.__enter__()
        self.addCleanup(self.peer.stop)

    def assertNoConnection(self):
        self.peer.finish()
        self.assertEqual(self.peer.connections, 0)

    def test_standard_input_that_cannot_be_read(self):
        cases = [
            ("a directory", 'exec "$@" </', IO_ERROR, "ERROR reading standard input"),
            ("closed", 'exec "$@" <&-', NO_INPUT, "ERROR reading standard input: it is closed"),
        ]
        for name, script, status, text in cases:
            for print_only in (False, True):
                with self.subTest(name, print_only=print_only):
                    result = run_tool(send_args(self.peer.address),
                                      wrapper=["sh", "-c", script, "sh"],
                                      options=["--print"] if print_only else [])
                    result.single_error_line(self, status, "velbrook-send: " + text)
        self.assertNoConnection()

    def test_printing_to_a_closed_standard_output_fails(self):
        cases = [
            ("closed", 'exec "$@" >&-',
             "velbrook-send: ERROR writing standard output: it is closed"),
            ("full", 'exec "$@" >/dev/full', "velbrook-send: ERROR writing standard output"),
        ]
        for name, script, expected in cases:
            with self.subTest(name):
                result = run_tool(send_args(self.peer.address), stdin=b"text\n",
                                  options=["--print"], wrapper=["sh", "-c", script, "sh"])
                result.single_error_line(self, IO_ERROR, expected)
        self.assertNoConnection()

    def test_too_few_arguments_print_usage(self):
        args = send_args(self.peer.address)
        for count in range(0, 6):
            with self.subTest(positionals=count):
                result = run_tool(args[:count], stdin=b"text\n")
                self.assertEqual(result.status, USAGE)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr, "usage:\n%s server:port user password sender "
                                 "recipient subject {attached_file}\n" % tool_path())
        self.assertNoConnection()

    def test_help_and_version(self):
        for option in ("-h", "--help"):
            with self.subTest(option):
                result = run_tool([option])
                self.assertEqual((result.status, result.stderr), (0, ""))
                self.assertIn("SERVER:PORT", result.stdout)
                self.assertIn("--timeout", result.stdout)
        for option in ("-V", "--version"):
            with self.subTest(option):
                result = run_tool([option])
                self.assertEqual((result.status, result.stderr), (0, ""))
                self.assertRegex(result.stdout, r"^velbrook-send \d+(\.\d+)*\n$")
        self.assertNoConnection()

    def test_bad_options(self):
        cases = [
            ("unknown long option", ["--frobnicate"]),
            ("unknown short option", ["-x"]),
            ("time-out of zero", ["--timeout", "0"]),
            ("negative time-out", ["--timeout=-1"]),
            ("time-out that is no number", ["--timeout", "soon"]),
            ("empty HELO name", ["--helo="]),
        ]
        for name, options in cases:
            with self.subTest(name):
                result = run_tool(send_args(self.peer.address), stdin=b"x\n", options=options)
                self.assertEqual((result.status, result.stdout), (USAGE, ""))
                self.assertTrue(result.stderr.startswith("velbrook-send: "), result.stderr)
        result = run_tool(["--timeout"])
        self.assertEqual(result.status, USAGE)
        self.assertIn("--timeout", result.stderr)
        self.assertNoConnection()

    def test_double_dash_ends_options(self):
        result = run_tool(["--", "--help"])
        self.assertEqual(result.status, USAGE)
        self.assertEqual(result.stdout, "")
        self.assertTrue(result.stderr.startswith("usage:\n"), result.stderr)
        self.assertNoConnection()

    def test_option_like_subject_is_the_subject(self):
        for options, subject in (([], "-x"), (["--"], "-v"), (["-v", "--"], "--help")):
            with self.subTest(options=options, subject=subject):
                peer = ScriptedPeer()
                with peer:
                    result = run_tool(send_args(peer.address, subject=subject), stdin=b"x\n",
                                      options=options)
                    peer.finish()
                self.assertEqual((result.status, result.stdout), (0, ""))
                self.assertIn("Subject: %s " % subject, peer.message)
                self.assertEqual(result.stderr == "", "-v" not in options, result.stderr)

    def test_double_dash_makes_a_dash_word_the_server(self):
        # After "--", "-v" is the server to look up, not an option.
        try:
            with ResolverNamespace("nxdomain") as namespace:
                result = run_tool(["--", "-v", "", "", "a@example.org", "b@example.test", "s"],
                                  stdin=b"x\n", wrapper=namespace.prefix())
        except NamespaceUnavailable as reason:
            self.skipTest(str(reason))
        self.assertEqual(result.status, NO_HOST, result.stderr)
        self.assertIn("'-v'", result.stderr)

    def test_ports_past_65535_are_refused(self):
        # Their low 16 bits would name another port, and 65561 would even pick 25.
        port = int(self.peer.address.rsplit(":", 1)[1])
        for server in ("127.0.0.1:%d" % (port + 65536), "127.0.0.1:65536", "127.0.0.1:65561",
                       "127.0.0.1:99999999999999999999"):
            with self.subTest(server):
                result = run_tool(send_args(server), stdin=b"x\n")
                result.single_error_line(self, DATA_ERROR, "velbrook-send: ERROR invalid port: "
                                         "'%s': the port must be 65535 or less" % server)
        self.assertNoConnection()

    def test_the_highest_port_is_taken(self):
        # In a namespace of its own, where nothing else can hold port 65535.
        try:
            namespace = HostsNamespace({})
            namespace.__enter__()
        except NamespaceUnavailable as reason:
            self.skipTest(str(reason))
        self.addCleanup(namespace.__exit__, None, None, None)
        maildir = os.path.join(tempfile.mkdtemp(prefix="velbrook-cli-"), "inbox")
        self.addCleanup(shutil.rmtree, os.path.dirname(maildir), ignore_errors=True)
        namespace.start("serve_mailbox", "127.0.0.1", "65535", maildir)
        result = run_tool(send_args("127.0.0.1:65535", subject="highest port"), stdin=b"x\n",
                          wrapper=namespace.prefix())
        self.assertEqual((result.status, result.stderr), (0, ""))
        subjects = [m["Subject"].strip() for m in mailbox.Maildir(maildir, create=False)]
        self.assertEqual(subjects, ["highest port"])
        self.assertNoConnection()

    def test_a_port_may_be_a_service_name(self):
        result = run_tool(send_args("127.0.0.1:nosuchservice"), stdin=b"x\n")
        result.single_error_line(self, DATA_ERROR, "velbrook-send: ERROR invalid port: "
                                 "'127.0.0.1:nosuchservice': 'nosuchservice' is neither a "
                                 "number nor a known service")
        # Whether something listens on port 25 here or not, the port is the service's.
        result = run_tool(send_args("127.0.0.1:smtp"), stdin=b"x\n", options=["-v", "--timeout", "2"])
        self.assertIn("127.0.0.1 port 25", result.stderr)
        self.assertNotIn("resolving hostname", result.stderr)
        self.assertNoConnection()

    def test_invalid_input_is_refused_alike_when_sending_and_printing(self):
        fine = {"sender": "a@example.org", "recipient": "b@example.test", "subject": "Hello"}
        longest = "l" * 977 + "@example.org"  # 989 characters: the longest a header line takes
        cases = [
            ("sender", "a@example.org\r\nRCPT TO:<x@example.test>", "invalid sender address"),
            ("sender", "a@example.org\n", "invalid sender address"),
            ("sender", "a<b@example.org", "invalid sender address"),
            ("sender", "s" * 5000 + "@example.org", "invalid sender address"),
            ("recipient", "b@example.test\nDATA", "invalid recipient address"),
            ("recipient", "b@example.test\r", "invalid recipient address"),
            ("recipient", "<b>@example.test", "invalid recipient address"),
            ("recipient", "a@b\r\nBcc: x@y", "invalid recipient address"),
            ("recipient", "r" * 5000 + "@example.test", "invalid recipient address"),
            ("recipient", "x" + longest, "invalid recipient address"),
            ("subject", "Hello\r\nBcc: x@example.test", "invalid subject"),
            ("subject", "Hello\n", "invalid subject"),
            ("subject", "\rHello", "invalid subject"),
            ("helo", "mail.example.test\r\nMAIL FROM:<x@example.test>", "invalid HELO name"),
            ("helo", "mail.example.test\n", "invalid HELO name"),
        ]
        for field, value, problem in cases:
            values = dict(fine)
            options = []
            if field == "helo":
                options = ["--helo", value]
            else:
                values[field] = value
            seen = []
            for mode in ("send", "print"):
                with self.subTest(field=field, value=value[:40], mode=mode):
                    server = self.peer.address if mode == "send" else ""
                    result = run_tool(send_args(server, **values), stdin=b"x\n",
                                      options=options + (["--print"] if mode == "print" else []))
                    line = result.single_error_line(
                        self, DATA_ERROR, "velbrook-send: ERROR %s: ..." % problem)
                    self.assertNotIn("\r", result.stderr)
                    if len(value) > 989:
                        self.assertIn("too long", line)
                        self.assertLess(len(line), 200)
                    seen.append(line)
            self.assertEqual(seen[0], seen[-1])
        self.assertNoConnection()

    def test_the_longest_address_is_printed_within_998_octets(self):
        longest = "l" * 977 + "@example.org"
        result = run_tool(send_args("", sender=longest, recipient=longest), stdin=b"x\n",
                          options=["--print"])
        self.assertEqual((result.status, result.stderr), (0, ""))
        printed = result.stdout.encode()
        self.assertEqual(wire_faults(printed), [])
        message = email.message_from_bytes(printed, policy=email.policy.default)
        self.assertEqual([a.addr_spec for a in message["From"].addresses], [longest])
        self.assertEqual([a.addr_spec for a in message["To"].addresses], [longest])


if __name__ == "__main__":
    unittest.main()
