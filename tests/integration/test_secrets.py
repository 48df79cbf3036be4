"""Keeping the password secret: gone from the running tool's command line, read from a file or
a descriptor instead of an argument, kept out of the -v trace, and never sent in the clear to
a server off this machine (a scripted peer in network namespaces the test makes itself)."""

import base64
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import Gate, LoginAttempt, RecordingServer, ScriptedPeer, run_tool
from harness.netns import NamespaceUnavailable, NetworkPair
from harness.tool import RunningTool, tool_path
from harness.status import DATA_ERROR, NO_INPUT, NO_PERMISSION, OK, USAGE


USER, PASSWORD = b"carol", b"Pw-secret-4417"
SENDER, RECIPIENT, SUBJECT = "carol@example.org", "dave@example.test", "Secret keeping"
TEXT = b"nothing to hide here\n"
GREETING = b"220 peer.test ESMTP ready\r\n"
PLAIN_EHLO = b"250-peer.test\r\n250 AUTH PLAIN LOGIN\r\n"
STARTTLS_EHLO = b"250-peer.test\r\n250-STARTTLS\r\n250 AUTH PLAIN LOGIN\r\n"
ONLY_LOGIN = ["PLAIN"]


def b64(data):
    return base64.b64encode(data).decode()


def plain_credentials(user, password):
    return b64(b"\0" + user + b"\0" + password)


def write_private(path, content):
    """A password file as its owner keeps it: no one else may read it."""
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "wb") as file:
        file.write(content)
    os.chmod(path, 0o600)


def args_for(server, password=PASSWORD, subject=SUBJECT):
    return [server, USER, password, SENDER, RECIPIENT, subject]


def accepting_peer(greeting=GREETING, password=PASSWORD):
    return ScriptedPeer(greeting=greeting, replies={
        "EHLO": PLAIN_EHLO,
        "AUTH": b"334 \r\n",
        plain_credentials(USER, password).upper(): b"235 2.7.0 welcome\r\n",
    })


class SecretTestCase(unittest.TestCase):
    def serve(self, password, excluded=()):
        server = RecordingServer(logins={USER: password}, excluded=excluded)
        server.__enter__()
        self.addCleanup(server.__exit__, None, None, None)
        return server

    def temp_dir(self):
        folder = tempfile.mkdtemp(prefix="velbrook-secrets-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        return folder

    def assertOneLine(self, result, status, line):
        result.single_error_line(self, status, line)

    def assertTraceHides(self, trace, password):
        for secret in (password.decode(), b64(password), plain_credentials(USER, password)):
            self.assertNotIn(secret, trace)
        self.assertIn("> (credentials, not shown)", trace.splitlines())


class CommandLineTest(SecretTestCase):
    def test_password_argument_is_wiped_while_the_tool_runs(self):
        cases = [
            ("no options", [], SUBJECT),
            ("after options with values", ["--timeout", "20", "--helo", "client.example.test"],
             SUBJECT),
            ("after --", ["--timeout=20", "--"], SUBJECT),
            ("the subject the same text", [], PASSWORD.decode()),
        ]
        for name, options, subject in cases:
            with self.subTest(name):
                gate = Gate(GREETING)
                peer = accepting_peer(greeting=gate)
                with peer:
                    args = args_for(peer.address, subject=subject)
                    # The command line exactly as given, without the harness's time limit.
                    with RunningTool(args, stdin=TEXT, options=options, time_limit=None) as tool:
                        # Waiting for the greeting, the tool is well past wiping its arguments.
                        self.assertTrue(gate.reached.wait(20), "the tool never connected")
                        with open("/proc/%d/cmdline" % tool.pid, "rb") as cmdline:
                            seen = cmdline.read()
                        gate.open()
                        result = tool.finish()
                    peer.finish()
                self.assertEqual((result.status, result.stderr), (OK, ""))
                wiped = [tool_path(), *options, peer.address, USER.decode(),
                         "\0" * len(PASSWORD), SENDER, RECIPIENT, subject]
                self.assertEqual(seen, ("\0".join(wiped) + "\0").encode())
                self.assertIn(plain_credentials(USER, PASSWORD), peer.commands)


class ProcessMemoryTest(SecretTestCase):
    NOBODY = 65534

    def sendmail_config(self, port):
        folder = self.temp_dir()
        os.chmod(folder, 0o755)
        path = os.path.join(folder, "velbrook.conf")
        with open(path, "w") as config:
            config.write("account default\nhost 127.0.0.1\nport %d\nfrom %s\nuser %s\n"
                         "passwordeval echo %s\ntls off\n"
                         % (port, SENDER, USER.decode(), PASSWORD.decode()))
        os.chmod(path, 0o644)
        return path

    def test_no_other_process_of_the_user_may_read_the_memory_that_holds_the_password(self):
        # Run as another user, the process's /proc files stay root's only while it is not
        # dumpable: the state in which ptrace and core dumps cannot reach its memory.
        for program in ("velbrook-send", "velbrook-sendmail"):
            with self.subTest(program):
                gate = Gate(GREETING)
                peer = accepting_peer(greeting=gate)
                with peer:
                    port = int(peer.address.rsplit(":", 1)[1])
                    if program == "velbrook-send":
                        command, text = [tool_path()] + args_for(peer.address), TEXT
                    else:
                        command = [os.environ["VELBROOK_SENDMAIL"], "-C",
                                   self.sendmail_config(port), "-i", RECIPIENT]
                        text = b"Subject: x\n\n" + TEXT
                    tool = subprocess.Popen(
                        ["setpriv", "--reuid=%d" % self.NOBODY, "--regid=%d" % self.NOBODY,
                         "--clear-groups"] + command, stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    try:
                        tool.stdin.write(text)
                        tool.stdin.close()
                        tool.stdin = None
                        self.assertTrue(gate.reached.wait(20), "the tool never connected")
                        owner = os.stat("/proc/%d/status" % tool.pid).st_uid
                        gate.open()
                        stdout, stderr = tool.communicate(timeout=30)
                    finally:
                        if tool.poll() is None:
                            tool.kill()
                            tool.wait()
                    peer.finish()
                self.assertEqual((tool.returncode, stderr), (OK, b""))
                self.assertEqual(owner, 0)
                self.assertIn(plain_credentials(USER, PASSWORD), peer.commands)


class PasswordSourceTest(SecretTestCase):
    def test_password_from_a_file(self):
        cases = [
            ("one line", PASSWORD + b"\n", PASSWORD),
            ("no line end", PASSWORD, PASSWORD),
            ("CR LF", PASSWORD + b"\r\n", PASSWORD),
            ("first of several lines", PASSWORD + b"\nnot the password\n", PASSWORD),
            ("spaces kept", b"  pass word \n", b"  pass word "),
            ("UTF-8", "pässwörd €\n".encode(), "pässwörd €".encode()),
        ]
        folder = self.temp_dir()
        for mechanism, excluded in (("PLAIN", ()), ("LOGIN", ONLY_LOGIN)):
            for name, content, password in cases:
                with self.subTest(name, mechanism=mechanism):
                    path = os.path.join(folder, "password")
                    write_private(path, content)
                    server = self.serve(password, excluded)
                    result = run_tool(args_for(server.address, password=b""), stdin=TEXT,
                                      options=["-v", "--password-file", path])
                    self.assertEqual(result.status, OK, result.stderr)
                    self.assertEqual(server.logins, [LoginAttempt(mechanism, USER, password, True)])
                    self.assertEqual(len(server.messages), 1)
                    self.assertTraceHides(result.stderr, password)

    def test_password_from_a_descriptor(self):
        cases = [
            ("pipe, the rest left in it", PASSWORD + b"\nrest of the pipe\n",
             b"rest of the pipe\n"),
            ("pipe, no line end", PASSWORD, b""),
            ("pipe, CR LF", PASSWORD + b"\r\nrest\r\n", b"rest\r\n"),
        ]
        for mechanism, excluded in (("PLAIN", ()), ("LOGIN", ONLY_LOGIN)):
            for name, content, rest in cases:
                with self.subTest(name, mechanism=mechanism):
                    server = self.serve(PASSWORD, excluded)
                    reading, writing = os.pipe()
                    self.addCleanup(os.close, reading)
                    os.write(writing, content)
                    os.close(writing)
                    result = run_tool(args_for(server.address, password=b""), stdin=TEXT,
                                      options=["-v", "--password-fd", str(reading)],
                                      pass_fds=[reading])
                    self.assertEqual(result.status, OK, result.stderr)
                    self.assertEqual(server.logins, [LoginAttempt(mechanism, USER, PASSWORD, True)])
                    self.assertTraceHides(result.stderr, PASSWORD)
                    # Nothing past the first line was taken from the pipe.
                    self.assertEqual(os.read(reading, 1024), rest)

    def test_password_given_twice(self):
        path = os.path.join(self.temp_dir(), "password")
        write_private(path, PASSWORD + b"\n")
        cases = [
            ("argument and file", PASSWORD, ["--password-file", path]),
            ("argument and descriptor", PASSWORD, ["--password-fd", "0"]),
            ("file and descriptor", b"", ["--password-file", path, "--password-fd", "0"]),
        ]
        for name, argument, options in cases:
            with self.subTest(name):
                server = self.serve(PASSWORD)
                result = run_tool(args_for(server.address, password=argument), stdin=TEXT,
                                  options=options)
                self.assertOneLine(result, USAGE, "velbrook-send: give the password one way "
                                   "only: as an argument, with --password-file or with "
                                   "--password-fd")
                self.assertEqual(server.connections, 0)

    def test_password_cannot_be_read(self):
        folder = self.temp_dir()
        missing = os.path.join(folder, "missing")
        fifo = os.path.join(folder, "fifo")
        os.mkfifo(fifo)
        cases = [
            ("missing file", ["--password-file", missing],
             "%s: No such file or directory" % missing),
            ("a directory", ["--password-file", folder], "%s: Is a directory" % folder),
            ("descriptor not open", ["--password-fd", "9"], "descriptor 9: Bad file descriptor"),
            ("a FIFO nobody writes to", ["--timeout", "1", "--password-file", fifo],
             "%s: nothing to read within 1 s" % fifo),
        ]
        for name, options, detail in cases:
            with self.subTest(name):
                server = self.serve(PASSWORD)
                result = run_tool(args_for(server.address, password=b""), stdin=TEXT,
                                  options=options, timeout=15)
                self.assertOneLine(result, NO_INPUT,
                                   "velbrook-send: ERROR cannot read the password: " + detail)
                self.assertEqual(server.connections, 0)

    def test_passwords_no_server_takes(self):
        # Cut short or sent with a NUL inside, they would log in as someone else, or not at all.
        path = os.path.join(self.temp_dir(), "password")
        cases = [
            ("longer than 4096 bytes", b"p" * 4097 + b"\n", "longer than 4096 bytes"),
            ("long, no line end", b"p" * 10000, "longer than 4096 bytes"),
            ("a NUL byte", b"pass\0word\n", "contains a NUL byte"),
        ]
        for name, content, detail in cases:
            with self.subTest(name):
                write_private(path, content)
                server = self.serve(PASSWORD)
                result = run_tool(args_for(server.address, password=b""), stdin=TEXT,
                                  options=["--password-file", path])
                self.assertOneLine(result, DATA_ERROR,
                                   "velbrook-send: ERROR invalid password: %s: %s" % (path, detail))
                self.assertEqual(server.connections, 0)

    def test_longest_password_from_a_file_and_from_a_fifo(self):
        folder = self.temp_dir()
        longest = b"p" * 4096
        path = os.path.join(folder, "password")
        write_private(path, longest + b"\r\n")
        fifo = os.path.join(folder, "fifo")
        os.mkfifo(fifo)
        # Longer than aiosmtpd takes on one line: the peer accepts exactly these credentials.
        credentials = base64.b64encode(b"\0" + USER + b"\0" + longest).decode().upper()
        for name, source in (("file, CR LF", path), ("FIFO", fifo)):
            with self.subTest(name):
                peer = ScriptedPeer(replies={"EHLO": b"250-peer.test\r\n250 AUTH PLAIN\r\n",
                                             "AUTH": b"334 \r\n",
                                             credentials: b"235 2.7.0 welcome\r\n"})
                with peer, RunningTool(args_for(peer.address, password=b""), stdin=TEXT,
                                       options=["--password-file", source]) as tool:
                    if source == fifo:
                        with open(fifo, "wb") as writer:
                            writer.write(longest + b"\n")
                    result = tool.finish()
                    peer.finish()
                self.assertEqual(result.status, OK, result.stderr)
                self.assertEqual(peer.verbs, ["EHLO", "AUTH", credentials, "MAIL", "RCPT", "DATA",
                                              ".", "QUIT"])


class RemotePlaintextServerTest(SecretTestCase):
    """The peer sits in one namespace at 198.51.100.2 and the tool runs in another at 198.51.100.1,
    joined by a veth pair: a real network path, not loopback."""

    @classmethod
    def setUpClass(cls):
        cls.network = NetworkPair()
        try:
            cls.network.__enter__()
        except NamespaceUnavailable as reason:
            raise unittest.SkipTest("no network namespaces here: %s" % reason)
        cls.addClassCleanup(cls.network.remove)

    def run_remote(self, ehlo, user=USER, options=()):
        peer = self.network.start_peer(GREETING, {"EHLO": ehlo})
        self.addCleanup(peer.kill)
        result = run_tool([peer.address, user, PASSWORD, SENDER, RECIPIENT, SUBJECT], stdin=TEXT,
                          options=["--timeout", "10", "--helo", "client.example.test"]
                          + list(options), wrapper=self.network.client_prefix())
        peer.finish()
        return result, peer

    def test_credentials_are_not_sent_in_the_clear(self):
        cases = [
            ("STARTTLS not offered", PLAIN_EHLO, [], "the server does not offer STARTTLS"),
            ("TLS turned off", STARTTLS_EHLO, ["--tls", "off"], "TLS is turned off"),
        ]
        for name, ehlo, options, detail in cases:
            with self.subTest(name):
                result, peer = self.run_remote(ehlo, options=options)
                self.assertOneLine(result, NO_PERMISSION, "velbrook-send: ERROR refusing to send "
                                   "credentials over an unencrypted connection: " + detail)
                self.assertEqual(peer.verbs, ["EHLO", "QUIT"])
                self.assertFalse([line for line in peer.lines
                                  if PASSWORD.decode() in line or b64(PASSWORD) in line
                                  or plain_credentials(USER, PASSWORD) in line])

    def test_delivery_without_login_reaches_the_remote_server(self):
        # The same path carries mail, so the refusals above are the tool's, not the network's.
        result, peer = self.run_remote(PLAIN_EHLO, user=b"")
        self.assertEqual((result.status, result.stdout, result.stderr), (OK, "", ""))
        self.assertEqual(peer.verbs, ["HELO", "MAIL", "RCPT", "DATA", ".", "QUIT"])
        self.assertEqual(peer.connections, 1)


if __name__ == "__main__":
    unittest.main()
