"""The option form: accounts from a configuration file, several recipients, display names and
the headers people set, delivered to aiosmtpd and a private Postfix and read back with Python's
email parser."""

import email
import email.policy
import os
import pty
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import RecordingServer, ScriptedPeer, closed_port, run_tool
from harness.mime import header_value
from harness.postfix import DOMAIN, PostfixInstance, postfix_unavailable, sasl_unavailable
from harness.status import CONFIG, DATA_ERROR, OK, TEMPORARY, UNAVAILABLE, USAGE
from harness.tool import tool_path

USER, PASSWORD = b"alice", b"Acc0unt-pw-4417"
TEXT = b"report of the night\n"


class OptionFormTestCase(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="velbrook-options-")
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        # No file of this machine's may stand in: the configuration is looked up under HOME.
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home}

    def write_config(self, text, name="config", mode=0o600):
        path = os.path.join(self.home, name)
        with open(path, "w", encoding="utf-8") as file:
            file.write(text)
        os.chmod(path, mode)
        return path

    def run_options(self, options, stdin=TEXT):
        return run_tool([], stdin=stdin, options=options, env=self.env)

    def serve(self, logins=None, excluded=()):
        server = RecordingServer(logins=logins, excluded=excluded)
        server.__enter__()
        self.addCleanup(server.__exit__, None, None, None)
        return server


class AccountTest(OptionFormTestCase):
    def test_an_inherited_account_with_passwordeval_delivers(self):
        server = self.serve(logins={USER: PASSWORD})
        host, port = server.address.rsplit(":", 1)
        config = self.write_config(
            "# defaults every account shares\n"
            "defaults\n"
            "timeout 20\n"
            "tls off\n"
            "\n"
            "account base\n"
            "host %s\n"
            "port %s\n"
            "\n"
            "account work : base\n"
            "from Backup Robot <robot@example.org>\n"
            "user alice\n"
            "passwordeval printf '%%s\\n' '%s'\n"
            "\n"
            "account default : work\n" % (host, port, PASSWORD.decode()))
        for name, options in (("named", ["-C", config, "-a", "work"]),
                              ("default", ["--config", config])):
            with self.subTest(name):
                result = self.run_options(options + ["--to", "bob@example.test",
                                                     "--subject", "Nightly"])
                self.assertEqual((result.status, result.stderr), (OK, ""))
                message = server.messages[-1]
                self.assertEqual(message.mail_from, "robot@example.org")
                self.assertEqual(message.rcpt_tos, ["bob@example.test"])
                self.assertEqual(str(message.parsed["From"]),
                                 "Backup Robot <robot@example.org>")
                self.assertEqual(server.logins[-1].password, PASSWORD)

    def test_the_account_chooses_the_login_mechanism(self):
        cases = [
            ("on: PLAIN where offered", "on", (), "PLAIN"),
            ("plain", "plain", (), "PLAIN"),
            ("login though PLAIN is offered", "login", (), "LOGIN"),
            ("on: LOGIN where PLAIN is not offered", "on", ["PLAIN"], "LOGIN"),
            ("plain where it is not offered", "plain", ["PLAIN"], None),
            ("login where it is not offered", "login", ["LOGIN"], None),
        ]
        for name, auth, excluded, mechanism in cases:
            with self.subTest(name):
                server = self.serve(logins={USER: PASSWORD}, excluded=excluded)
                config = self.write_config(
                    "account default\nhost 127.0.0.1\nport %d\nfrom a@example.org\ntls off\n"
                    "user alice\npassword %s\nauth %s\n" % (server.port, PASSWORD.decode(), auth))
                result = self.run_options(["--config", config, "--to", "b@example.test"])
                if mechanism is None:
                    self.assertEqual(result.status, UNAVAILABLE)
                    self.assertIn("ERROR server offers no supported login method", result.stderr)
                    self.assertEqual((server.logins, server.messages), ([], []))
                    continue
                self.assertEqual((result.status, result.stderr), (OK, ""))
                self.assertEqual([login.mechanism for login in server.logins], [mechanism])
                self.assertEqual(len(server.messages), 1)

    def test_passwordeval_leaves_nothing_running_behind(self):
        # Standard error a pipe, as for "velbrook-send ... 2>&1 | cat": the caller sees the end
        # only once every process holding it has gone, those the command left running too.
        server = self.serve(logins={USER: PASSWORD})
        cases = [
            ("hangs past the time-out", "sleep 40", CONFIG),
            ("leaves a child behind", "echo %s; sleep 40 &" % PASSWORD.decode(), OK),
            ("its child holds the pipe", "(sleep 40 &); echo %s" % PASSWORD.decode(), OK),
        ]
        for name, command, status in cases:
            with self.subTest(name):
                config = self.write_config(
                    "account default\nhost 127.0.0.1\nport %d\ntls off\nfrom a@x.org\n"
                    "user alice\npasswordeval %s\n" % (server.port, command))
                started = time.monotonic()
                done = subprocess.run([tool_path(), "-C", config, "--timeout", "3", "--to",
                                       "b@example.test"], input=TEXT, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, env=self.env, timeout=30,
                                      check=False)
                elapsed = time.monotonic() - started
                self.assertEqual(done.returncode, status, done.stdout)
                self.assertLess(elapsed, 15, "the output ended only after %.1f s" % elapsed)

    def test_passwordeval_may_ask_on_the_terminal(self):
        # In a group of its own, the command would be stopped reading the terminal unless its
        # group is made the terminal's foreground.
        server = self.serve(logins={USER: PASSWORD})
        config = self.write_config(
            "account default\nhost 127.0.0.1\nport %d\ntls off\nfrom a@x.org\nuser alice\n"
            "passwordeval read -r line </dev/tty && echo \"$line\"\n" % server.port)
        command = [tool_path(), "-C", config, "--timeout", "5", "--to", "b@example.test"]
        pid, terminal = pty.fork()
        if pid == 0:
            try:
                os.execve(command[0], command, self.env)
            finally:
                os._exit(127)
        try:
            # Typed ahead: the password, then the text and the end of input, twice: the text
            # is read in blocks, and an end typed on a terminal ends only the block under way.
            os.write(terminal, PASSWORD + b"\n" + TEXT + b"\x04\x04")
            shown = b""
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                if not select.select([terminal], [], [], 1)[0]:
                    continue
                try:
                    chunk = os.read(terminal, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                shown += chunk
        finally:
            ended, status = os.waitpid(pid, os.WNOHANG)
            if ended == 0:
                os.kill(pid, signal.SIGKILL)
                _, status = os.waitpid(pid, 0)
            os.close(terminal)
        self.assertEqual(os.waitstatus_to_exitcode(status), OK, shown)
        self.assertEqual(server.logins[-1].password, PASSWORD)
        self.assertEqual(server.messages[-1].body, TEXT.replace(b"\n", b"\r\n") + b"\r\n")

    def test_the_configuration_is_found_under_xdg_config_home(self):
        server = self.serve()
        folder = os.path.join(self.home, ".config", "velbrook")
        os.makedirs(folder)
        self.write_config("account default\nhost 127.0.0.1\nport %d\nfrom a@example.org\n"
                          % server.port, name=os.path.join(".config", "velbrook", "config"))
        result = self.run_options(["--to", "b@example.test"])
        self.assertEqual((result.status, result.stderr), (OK, ""))
        self.assertEqual(server.messages[-1].rcpt_tos, ["b@example.test"])

    def test_each_mistake_names_its_line_and_ends_with_78(self):
        cases = [
            ("unknown key", "account default\nhost x\nhots y\n", 3, "hots"),
            ("bad value", "account default\nhost x\nauth maybe\n", 3, "maybe"),
            ("unknown parent", "account a : nowhere\nhost x\n", 1, "nowhere"),
            ("a loop", "account a : b\nhost x\naccount b : a\nhost y\n", 3, "a"),
        ]
        for name, text, line, mentioned in cases:
            with self.subTest(name):
                path = self.write_config(text)
                result = self.run_options(["-C", path, "-a", "a" if "loop" in name or
                                           "parent" in name else "default",
                                           "--to", "b@example.test"])
                self.assertEqual(result.status, CONFIG, result.stderr)
                self.assertIn("%s:%d:" % (path, line), result.stderr)
                self.assertIn(mentioned, result.stderr)

    def test_a_password_others_can_read_is_refused(self):
        server = self.serve(logins={USER: PASSWORD})
        config = self.write_config("account default\nhost 127.0.0.1\nport %d\nfrom a@x.org\n"
                                   "user alice\npassword %s\n" % (server.port, PASSWORD.decode()),
                                   mode=0o640)
        result = self.run_options(["-C", config, "--to", "b@example.test"])
        self.assertEqual(result.status, CONFIG, result.stderr)
        self.assertIn(config, result.stderr)
        self.assertEqual(server.connections, 0)
        password_file = os.path.join(self.home, "password")
        with open(password_file, "wb") as file:
            file.write(PASSWORD + b"\n")
        os.chmod(password_file, 0o644)
        result = self.run_options(["--server", server.address, "--from", "a@x.org", "--user",
                                   "alice", "--password-file", password_file, "--to", "b@y.org"])
        self.assertNotEqual(result.status, OK, result.stderr)
        self.assertIn(password_file, result.stderr)
        self.assertEqual(server.connections, 0)

    def test_a_configuration_that_is_no_regular_file_is_refused_at_once(self):
        fifo = os.path.join(self.home, "fifo")
        os.mkfifo(fifo)
        # No one writes the FIFO: opening it to read would wait for ever.
        result = run_tool([], stdin=TEXT, options=["-C", fifo, "--timeout", "3", "--to",
                                                   "b@example.test"], env=self.env, timeout=20)
        result.single_error_line(self, CONFIG, "velbrook-send: ERROR in the configuration: %s: "
                                 "a FIFO, not a regular file; name the configuration file "
                                 "itself" % fifo)

    def test_show_config_masks_the_password(self):
        config = self.write_config("account default\nhost mail.example.org\nport 587\n"
                                   "from a@example.org\nuser alice\npassword s3cret-pw\n")
        result = self.run_options(["-C", config, "--show-config", "--timeout", "9"])
        self.assertEqual(result.status, OK, result.stderr)
        self.assertNotIn("s3cret-pw", result.stdout)
        self.assertIn("mail.example.org", result.stdout)
        self.assertIn("%s:2" % config, result.stdout)
        self.assertIn("command line", result.stdout)


class RecipientsTest(OptionFormTestCase):
    def test_to_cc_and_bcc_arrive_with_the_right_headers(self):
        server = self.serve()
        result = self.run_options([
            "--server", server.address, "--from", "Backup Robot <robot@example.org>",
            "--to", "Bob <bob@example.org>, carol@example.org", "--cc", "Dave <dave@example.org>",
            "--bcc", "eve@example.org", "--reply-to", "Ops Team <ops@example.org>",
            "--header", "X-Job: nightly backup", "--header", "X-Note: Grüße aus Köln",
            "--subject", "Nightly: ✔ done"])
        self.assertEqual((result.status, result.stderr), (OK, ""))
        self.assertEqual(len(server.messages), 2)
        shown, blind = server.messages
        self.assertEqual(shown.rcpt_tos, ["bob@example.org", "carol@example.org",
                                          "dave@example.org"])
        self.assertEqual(blind.rcpt_tos, ["eve@example.org"])
        for message in (shown, blind):
            parsed = message.parsed
            self.assertEqual(message.mail_from, "robot@example.org")
            self.assertEqual(str(parsed["From"]), "Backup Robot <robot@example.org>")
            self.assertEqual([a.addr_spec for a in parsed["To"].addresses],
                             ["bob@example.org", "carol@example.org"])
            self.assertEqual(parsed["To"].addresses[0].display_name, "Bob")
            self.assertEqual(str(parsed["Cc"]), "Dave <dave@example.org>")
            self.assertEqual(str(parsed["Reply-To"]), "Ops Team <ops@example.org>")
            self.assertEqual(str(parsed["X-Job"]), "nightly backup")
            self.assertEqual(str(parsed["X-Note"]), "Grüße aus Köln")
            self.assertEqual(header_value(parsed, "Subject"), "Nightly: ✔ done")
            self.assertNotIn(b"eve@example.org", message.raw)

    def test_display_names_that_need_quoting_or_encoding(self):
        server = self.serve()
        for name in ("Smith, John", "Jörg Müller", 'The "Boss"'):
            with self.subTest(name):
                quoted = '"%s"' % name.replace('"', '\\"') if any(c in name for c in ',"') \
                    else name
                result = self.run_options(["--server", server.address, "--from",
                                           "%s <a@example.org>" % quoted, "--to", "b@example.org"])
                self.assertEqual((result.status, result.stderr), (OK, ""))
                parsed = server.messages[-1].parsed
                self.assertEqual(parsed["From"].addresses[0].display_name, name)

    def test_headers_the_program_writes_are_refused(self):
        for header in ("Subject: twice", "from: x@example.org", "Content-Type: text/html",
                       "Bad Name: x", "X-Ok: line\r\nBcc: x@example.org"):
            with self.subTest(header):
                result = self.run_options(["--server", "127.0.0.1:%d" % closed_port(), "--from",
                                           "a@example.org", "--to", "b@example.org",
                                           "--header", header])
                self.assertEqual(result.status, DATA_ERROR, result.stderr)

    def test_a_line_break_anywhere_in_an_address_is_refused(self):
        # A command line has no header line to fold: CR LF and white space there is no
        # folding, and would end a header line or a command the server reads.
        places = [
            ("display name", "Bob{}Smith <bob@example.org>"),
            ("before the angle bracket", "Bob{} <bob@example.org>"),
            ("quoted display name", '"Bob{}Smith" <bob@example.org>'),
            ("comment", "bob@example.org (Bob{}Smith)"),
            ("local part", "bob{}.smith@example.org"),
            ("domain", "bob@example{}.org"),
            ("between list entries", "bob@example.org,{}carol@example.org"),
            ("at the end", "bob@example.org{}"),
        ]
        breaks = [("CR LF and a space", "\r\n "), ("CR LF and a tab", "\r\n\t"),
                  ("CR LF", "\r\n"), ("LF", "\n"), ("CR", "\r")]
        server = self.serve()
        for option in ("--from", "--to", "--cc", "--bcc", "--reply-to"):
            for place, shape in places:
                if option == "--from" and "list" in place:
                    continue
                for name, line_break in breaks:
                    address = shape.format(line_break)
                    given = {"--from": "a@example.org", "--to": "b@example.org", option: address}
                    with self.subTest(option=option, place=place, line_break=name):
                        result = self.run_options(["--server", server.address] + [
                            word for pair in given.items() for word in pair])
                        line = result.single_error_line(self, DATA_ERROR,
                                                        "velbrook-send: ERROR invalid ...")
                        self.assertIn("address", line)
        self.assertEqual(server.connections, 0)

    def test_a_header_line_of_998_octets_goes_and_one_of_999_is_refused(self):
        # RFC 5322 section 2.1.1: 998 octets without the CR LF is the most a line may hold.
        server = self.serve()
        base = ["--server", server.address, "--from", "a@example.org", "--to", "b@example.org"]
        for octets, status in ((998, OK), (999, DATA_ERROR)):
            for name, field in (("one word", "X-Long: " + "w" * (octets - 8)),
                                ("a word after a fold", "X-Long: a " + "w" * (octets - 1))):
                with self.subTest(octets=octets, shape=name):
                    before = len(server.messages)
                    result = self.run_options(base + ["--header", field])
                    self.assertEqual(result.status, status, result.stderr)
                    if status != OK:
                        self.assertIn("ERROR invalid header field", result.stderr)
                        self.assertEqual(len(server.messages), before)
                        continue
                    raw = server.messages[-1].raw
                    longest = max(len(line) for line in raw.split(b"\r\n"))
                    self.assertEqual(longest, 998)
                    self.assertEqual(str(server.messages[-1].parsed["X-Long"]),
                                     field.split(": ", 1)[1])

    def test_mixing_the_forms_is_a_usage_error(self):
        result = run_tool(["127.0.0.1:25", "", "", "a@x.org", "b@y.org", "s"],
                          options=["--to", "c@z.org"], stdin=TEXT)
        self.assertEqual(result.status, USAGE)
        self.assertIn("--to", result.stderr)

    def test_a_refused_connection_is_worth_retrying(self):
        result = self.run_options(["--server", "127.0.0.1:%d" % closed_port(), "--from",
                                   "a@example.org", "--to", "b@example.org"])
        self.assertEqual(result.status, TEMPORARY, result.stderr)
        self.assertIn("ERROR connecting to server", result.stderr)


class ServerExtensionTest(OptionFormTestCase):
    def options_for(self, peer, *more):
        return ["--server", peer.address, "--from", "a@example.org"] + list(more)

    def test_helo_only_where_the_server_refuses_ehlo(self):
        peer = ScriptedPeer(replies={"EHLO": b"500 5.5.1 what is EHLO?\r\n"})
        with peer:
            result = self.run_options(self.options_for(peer, "--to", "b@example.org"))
            peer.finish()
        self.assertEqual((result.status, result.stderr), (OK, ""))
        self.assertEqual(peer.verbs, ["EHLO", "HELO", "MAIL", "RCPT", "DATA", ".", "QUIT"])

    def test_refused_recipients_may_be_left_out(self):
        refusal = b"550 5.1.1 no such user\r\n"
        for allowed in (True, False):
            with self.subTest(allowed=allowed):
                peer = ScriptedPeer(replies={"RCPT": [b"250 ok\r\n", refusal, b"250 ok\r\n"]})
                options = ["--allow-refused-recipients"] if allowed else []
                with peer:
                    result = self.run_options(self.options_for(
                        peer, "--to", "b@example.org, nobody@example.org, c@example.org",
                        *options))
                    peer.finish()
                if allowed:
                    self.assertEqual(result.status, OK, result.stderr)
                    self.assertEqual(result.error_lines(), [
                        "velbrook-send: warning: server refused recipient <nobody@example.org>: "
                        "550 5.1.1 no such user"])
                    self.assertIn(".", peer.verbs)
                else:
                    self.assertEqual(result.status, 69, result.stderr)
                    self.assertNotIn("DATA", peer.verbs)


class CharsetTest(OptionFormTestCase):
    def test_the_text_charset_can_be_named(self):
        server = self.serve()
        latin1 = "Grüße aus Köln\n".encode("iso-8859-1")
        base = ["--server", server.address, "--from", "a@example.org", "--to", "b@example.org"]
        result = self.run_options(base + ["--charset", "ISO-8859-1"], stdin=latin1)
        self.assertEqual((result.status, result.stderr), (OK, ""))
        part = server.messages[-1].parsed
        self.assertEqual(part.get_content_charset(), "iso-8859-1")
        self.assertEqual(part.get_content(), "Grüße aus Köln\r\n\r\n")
        result = self.run_options(base, stdin=latin1)
        self.assertEqual(result.status, OK, result.stderr)
        self.assertIn("--charset", result.stderr)
        self.assertEqual(server.messages[-1].parsed.get_content_charset(), "unknown-8bit")
        result = self.run_options(base + ["--charset", "latin 1"], stdin=latin1)
        self.assertEqual(result.status, DATA_ERROR, result.stderr)

    def test_six_arguments_take_a_display_name_too(self):
        server = self.serve()
        result = run_tool([server.address, "", "", "Backup Robot <robot@example.org>",
                           "Bob <bob@example.org>", "Nightly"], stdin=TEXT, env=self.env)
        self.assertEqual((result.status, result.stderr), (OK, ""))
        message = server.messages[-1]
        self.assertEqual((message.mail_from, message.rcpt_tos),
                         ("robot@example.org", ["bob@example.org"]))
        self.assertEqual(str(message.parsed["From"]), "Backup Robot <robot@example.org>")
        self.assertEqual(str(message.parsed["To"]), "Bob <bob@example.org>")


class PostfixAccountTest(OptionFormTestCase):
    def test_an_account_delivers_through_postfix(self):
        reason = postfix_unavailable() or sasl_unavailable()
        if reason:
            self.skipTest(reason)
        with PostfixInstance(mailboxes=("bob", "carol"), logins={"alice": "Pf-pw-5521"}) as postfix:
            config = self.write_config(
                "defaults\ntls off\n\naccount postfix\nhost 127.0.0.1\nport %s\n"
                "from Alice <alice@example.org>\nuser alice\npassword Pf-pw-5521\n"
                % postfix.address.rsplit(":", 1)[1])
            token = "token-%d" % os.getpid()
            result = self.run_options(["-C", config, "-a", "postfix", "--to",
                                       "Bob <bob@%s>" % DOMAIN, "--cc", "carol@%s" % DOMAIN,
                                       "--subject", "Hi"], stdin=token.encode() + b"\n")
            self.assertEqual((result.status, result.stderr), (OK, ""))
            for mailbox in ("bob", "carol"):
                parsed = email.message_from_bytes(postfix.wait_for_message(mailbox, token),
                                                  policy=email.policy.default)
                self.assertEqual(str(parsed["From"]), "Alice <alice@example.org>")
                self.assertEqual(str(parsed["To"]), "Bob <bob@%s>" % DOMAIN)
                self.assertEqual(str(parsed["Cc"]), "carol@%s" % DOMAIN)


if __name__ == "__main__":
    unittest.main()
