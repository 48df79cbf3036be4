"""Failures: refusals, closings, time-outs and garbage from a scripted peer, and connection
errors. Each names the fault on one stderr line, exits with its status, and leaves the
connection as the SMTP rules demand: QUIT after a refusal, nothing after a 421, a time-out
or a lost connection."""

import unittest

import os
import subprocess
import tempfile
import time

from harness import (HANG, Close, Drip, Hold, ScriptedPeer, Trickle, closed_port, run_tool,
                     send_args)
from harness.tool import RunningTool
from harness.netns import NamespaceUnavailable
from harness.resolver import ResolverNamespace
from harness.status import IO_ERROR, NO_HOST, OK, PROTOCOL, TEMPORARY, UNAVAILABLE


TEXT = b"message body line\n"

# The commands a full session sends, in order, by the step whose reply is scripted.
STEPS = ["greeting", "HELO", "MAIL", "RCPT", "DATA", "."]
REFUSAL_TEXT = {
    "greeting": "ERROR server refused the session",
    "HELO": "ERROR server rejected HELO",
    "MAIL": "ERROR server rejected sender",
    "RCPT": "ERROR server rejected recipient",
    "DATA": "ERROR server rejected DATA",
    ".": "ERROR server rejected message",
}


# Refusals by class, the ends of each range among them; a 421 closes the session, and is met on
# its own.
TEMPORARY_CODES = [400, 450, 451, 452, 454, 455, 499]
PERMANENT_CODES = [500, 501, 502, 503, 504, 521, 530, 550, 551, 552, 553, 554, 555, 556, 599]


def refusals():
    """(code, exit status) for every refusal code."""
    return [(code, TEMPORARY) for code in TEMPORARY_CODES] + \
        [(code, UNAVAILABLE) for code in PERMANENT_CODES]


PIPELINING = b"250-peer.test\r\n250 PIPELINING\r\n"
# What a server answers to the commands that went out together with a refused one.
AFTER_REFUSAL = {
    "MAIL": {"RCPT": b"503 5.5.1 need MAIL first\r\n", "DATA": b"503 5.5.1 need MAIL first\r\n"},
    "RCPT": {"DATA": b"554 5.5.1 no valid recipients\r\n"},
    "DATA": {},
    ".": {},
}


def peer_replying(step, action):
    if step == "greeting":
        return ScriptedPeer(greeting=action)
    return ScriptedPeer(replies={step: action})


def verbs_through(step):
    """The client's commands up to and including the one answered at step."""
    return STEPS[1:STEPS.index(step) + 1]


class FailureTest(unittest.TestCase):
    def run_against(self, peer, stdin=TEXT, options=()):
        with peer:
            result = run_tool(send_args(peer.address), stdin=stdin, options=options)
            peer.finish()
        return result

    def run_option_form(self, peer, options=()):
        """The option form, which greets with EHLO; no configuration file is found."""
        with tempfile.TemporaryDirectory() as home, peer:
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home}
            result = run_tool([], stdin=TEXT, env=env, options=[
                "--server", peer.address, "--from", "a@example.org", "--to",
                "b@example.test"] + list(options))
            peer.finish()
        return result

    def assertFailure(self, result, status, text, detail=None):
        line = result.single_error_line(self, status, "velbrook-send: %s: ..." % text)
        if detail is not None:
            self.assertIn(detail, line)
        return line


class RefusalTest(FailureTest):
    def test_refusal_at_each_step(self):
        for step in STEPS:
            for code, status in refusals():
                reply = "%d 5.7.1 refused at %s step" % (code, step)
                with self.subTest(step=step, code=code):
                    peer = peer_replying(step, reply.encode() + b"\r\n")
                    result = self.run_against(peer)
                    self.assertFailure(result, status, REFUSAL_TEXT[step], reply)
                    self.assertEqual(peer.verbs, verbs_through(step) + ["QUIT"])
                    if step != ".":
                        self.assertEqual(peer.message, [])

    def test_refusal_at_each_step_of_a_pipelined_session(self):
        # The commands of a transaction go out together, and their replies are read after.
        for step, answers in AFTER_REFUSAL.items():
            for code, status in refusals():
                reply = "%d 5.7.1 refused at %s step" % (code, step)
                with self.subTest(step=step, code=code):
                    script = {"EHLO": PIPELINING, step: reply.encode() + b"\r\n"}
                    script.update(answers)
                    peer = ScriptedPeer(replies=script)
                    result = self.run_option_form(peer)
                    self.assertFailure(result, status, REFUSAL_TEXT[step], reply)
                    self.assertEqual(peer.verbs[:4], ["EHLO", "MAIL", "RCPT", "DATA"])
                    self.assertEqual(peer.verbs[-1], "QUIT")
                    self.assertEqual("." in peer.verbs, step == ".")

    def test_every_refusal_of_ehlo(self):
        # RFC 5321 section 3.2: a server that does not know EHLO says so, and is greeted with
        # HELO; any other refusal ends the session.
        fallback = {500, 502, 504, 550}
        for code, status in refusals():
            reply = "%d 5.5.1 not EHLO" % code
            with self.subTest(code=code):
                peer = ScriptedPeer(replies={"EHLO": reply.encode() + b"\r\n"})
                result = self.run_option_form(peer)
                if code in fallback:
                    self.assertEqual((result.status, result.stderr), (OK, ""))
                    self.assertEqual(peer.verbs, ["EHLO", "HELO", "MAIL", "RCPT", "DATA", ".",
                                                  "QUIT"])
                else:
                    self.assertFailure(result, status, "ERROR server rejected EHLO", reply)
                    self.assertEqual(peer.verbs, ["EHLO", "QUIT"])

    def test_a_refused_copy_fails_the_run_though_the_first_was_taken(self):
        # The Bcc copy is a transaction of its own, whose verdict counts as much as the first.
        for pipelined in (False, True):
            for code, status in refusals():
                reply = "%d 4.3.0 copy not taken" % code
                with self.subTest(pipelined=pipelined, code=code):
                    script = {".": [b"250 2.0.0 queued\r\n", reply.encode() + b"\r\n"]}
                    options = ["--bcc", "c@example.test"]
                    if pipelined:
                        script["EHLO"] = PIPELINING
                    peer = ScriptedPeer(replies=script)
                    result = (self.run_option_form(peer, options) if pipelined else
                              self.run_against(peer, options=options))
                    self.assertFailure(result, status, REFUSAL_TEXT["."], reply)
                    self.assertEqual(peer.verbs.count("."), 2)

    def test_multi_line_refusal_keeps_every_line(self):
        peer = ScriptedPeer(replies={"RCPT": b"550-5.1.1 no such user\r\n550 5.1.1 go away\r\n"})
        result = self.run_against(peer)
        self.assertFailure(result, UNAVAILABLE, REFUSAL_TEXT["RCPT"], "no such user")
        self.assertIn("go away", result.stderr)

    def test_closing_421_at_each_step(self):
        for step in STEPS:
            with self.subTest(step=step):
                peer = peer_replying(step, b"421 4.3.2 shutting down\r\n")
                result = self.run_against(peer)
                self.assertFailure(result, TEMPORARY, "ERROR server is closing the connection",
                                   "421 4.3.2 shutting down")
                self.assertEqual(peer.verbs, verbs_through(step))

    def test_refused_recipient_sends_no_message(self):
        peer = ScriptedPeer(replies={"RCPT": b"450 4.2.1 mailbox busy\r\n"})
        result = self.run_against(peer, stdin=b"secret text\n")
        self.assertFailure(result, TEMPORARY, REFUSAL_TEXT["RCPT"], "450 4.2.1 mailbox busy")
        self.assertNotIn("DATA", peer.verbs)
        self.assertNotIn("secret text", "\n".join(peer.lines))
        self.assertEqual(peer.verbs[-1], "QUIT")


class LostConnectionTest(FailureTest):
    def test_time_outs(self):
        cases = [
            ("no greeting", ScriptedPeer(greeting=HANG), ["--timeout", "1"], []),
            ("no reply to HELO", ScriptedPeer(replies={"HELO": HANG}), ["--timeout=1"], ["HELO"]),
            ("no reply to the message", ScriptedPeer(replies={".": HANG}), ["--timeout", "1"],
             ["HELO", "MAIL", "RCPT", "DATA", "."]),
        ]
        for name, peer, options, verbs in cases:
            with self.subTest(name):
                result = self.run_against(peer, options=options)
                self.assertFailure(result, TEMPORARY, "ERROR timed out waiting for the server")
                self.assertEqual(peer.verbs, verbs)

    def test_a_crawling_server_cannot_stretch_the_time_limit(self):
        # Each byte comes well within the limit, but the whole reply or write would take far
        # longer than it (and than the test's own limit for the run).
        crawling_greeting = Drip(b"", b"220 " + b"x" * 200 + b"\r\n", 0.2)
        with tempfile.TemporaryDirectory() as directory:
            attachment = os.path.join(directory, "big.bin")
            with open(attachment, "wb") as out:
                out.write(os.urandom(16 << 20))
            cases = [
                ("a greeting one byte at a time", ScriptedPeer(greeting=crawling_greeting), [],
                 "no reply to the greeting within 1 s"),
                ("a message read a little at a time", ScriptedPeer(read_pace=(1024, 0.01)),
                 [attachment], "bytes to the server: not done within 1 s"),
            ]
            for name, peer, files, detail in cases:
                with self.subTest(name):
                    with peer:
                        result = run_tool(send_args(peer.address) + files, stdin=TEXT,
                                          options=["--timeout", "1"])
                    self.assertFailure(result, TEMPORARY,
                                       "ERROR timed out waiting for the server", detail)

    def test_server_closes_while_a_reply_is_awaited(self):
        cases = [
            ("before the greeting", ScriptedPeer(greeting=Close()), []),
            ("after a first reply line", ScriptedPeer(replies={"MAIL": Close(b"250-first\r\n")}),
             ["HELO", "MAIL"]),
            ("in the middle of a line", ScriptedPeer(replies={"RCPT": Close(b"25")}),
             ["HELO", "MAIL", "RCPT"]),
            ("instead of answering the message", ScriptedPeer(replies={".": Close()}),
             ["HELO", "MAIL", "RCPT", "DATA", "."]),
        ]
        for name, peer, verbs in cases:
            with self.subTest(name):
                result = self.run_against(peer)
                self.assertFailure(result, IO_ERROR, "ERROR server closed the connection")
                self.assertEqual(peer.verbs, verbs)

    def test_malformed_replies(self):
        cases = [
            ("greeting without a code", b"hello\r\n"),
            ("code of four digits", b"2200 ready\r\n"),
            ("code out of range", b"620 ready\r\n"),
            ("codes that differ within a reply", b"220-one\r\n250 two\r\n"),
            ("bad separator", b"220_ready\r\n"),
        ]
        for name, greeting in cases:
            with self.subTest(name):
                result = self.run_against(ScriptedPeer(greeting=greeting))
                self.assertFailure(result, PROTOCOL, "ERROR malformed reply from server")

    def test_connection_refused(self):
        result = run_tool(send_args("127.0.0.1:%d" % closed_port()), stdin=TEXT)
        self.assertFailure(result, TEMPORARY, "ERROR connecting to server")

    def test_name_lookups_that_fail(self):
        # Only a name that does not exist is final; a resolver that cannot be reached, or
        # does not answer within the time limit, may do better on the next run.
        cases = [
            ("nxdomain", NO_HOST, "ERROR resolving hostname", "Name or service not known"),
            ("absent", TEMPORARY, "ERROR temporary failure resolving hostname",
             "Temporary failure in name resolution"),
            ("silent", TEMPORARY, "ERROR temporary failure resolving hostname",
             "no answer from the resolver within 1 s"),
        ]
        for mode, status, text, reason in cases:
            with self.subTest(mode):
                try:
                    with ResolverNamespace(mode) as namespace:
                        result = run_tool(send_args("no-such-host.invalid:25"), stdin=TEXT,
                                          options=["--timeout", "1"], wrapper=namespace.prefix(),
                                          timeout=20)
                except NamespaceUnavailable as reason_unavailable:
                    self.skipTest(str(reason_unavailable))
                line = self.assertFailure(result, status, text, "'no-such-host.invalid'")
                self.assertIn(reason, line)


    def test_name_lookups_that_time_out_leave_little_behind(self):
        # Each lookup that outlives its time limit keeps a thread and its socket until the
        # resolver gives up (30 s here); asking again for the same name waits for the same
        # lookup, and only so many are left waiting at all.
        cases = [
            ("the same name five times", ["no-such-host.invalid"] * 5, 1),
            ("six names", ["host-%d.invalid" % i for i in range(6)], 4),
        ]
        for name, names, most in cases:
            with self.subTest(name):
                try:
                    with ResolverNamespace("silent") as namespace:
                        done = subprocess.run(namespace.prefix() + [os.environ[
                            "VELBROOK_LOOKUP_PROBE"]] + names, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, timeout=20, check=False)
                except NamespaceUnavailable as reason_unavailable:
                    self.skipTest(str(reason_unavailable))
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stderr.splitlines(),
                                 ["ERROR temporary failure resolving hostname"] * len(names))
                before, after = [[int(word) for word in line.split()[1::2]]
                                 for line in done.stdout.splitlines()]
                # The probe's own socket is one descriptor more.
                self.assertLessEqual(after[0] - before[0], most, done.stdout)
                self.assertLessEqual(after[1] - before[1], most + 1, done.stdout)


def append(path, data):
    with open(path, "ab") as out:
        out.write(data)


def wait_for_open_file(pid, path, timeout=10):
    """Waits until process pid holds path open."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for descriptor in os.listdir("/proc/%d/fd" % pid):
            try:
                if os.readlink("/proc/%d/fd/%s" % (pid, descriptor)) == path:
                    return
            except OSError:
                pass
        time.sleep(0.01)
    raise AssertionError("the tool never opened %s" % path)


class ChangingAttachmentTest(FailureTest):
    def test_a_file_that_changes_while_it_is_sent(self):
        # The server holds back its reads while another process changes the file: the
        # message must not go out with a part other than the file that was checked.
        # A change of one byte at the end, too, in a file of whole Base64 lines of 57 bytes
        # and in one whose last line is short.
        whole_lines = 57 * 147456
        cases = [
            ("shrunk", 8 << 20, lambda path: os.truncate(path, 1 << 20), "shrank"),
            ("grown", 8 << 20, lambda path: append(path, os.urandom(1 << 20)), "grew"),
            ("one byte shorter", 8 << 20, lambda path: os.truncate(path, (8 << 20) - 1),
             "shrank"),
            ("one byte longer", 8 << 20, lambda path: append(path, b"x"), "grew"),
            ("one byte shorter, whole lines", whole_lines,
             lambda path: os.truncate(path, whole_lines - 1), "shrank"),
            ("one byte longer, whole lines", whole_lines, lambda path: append(path, b"x"), "grew"),
        ]
        for name, size, change, how in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as directory:
                path = os.path.join(directory, "data.bin")
                with open(path, "wb") as out:
                    out.write(os.urandom(size))
                hold = Hold(b"354 go ahead\r\n")
                peer = ScriptedPeer(replies={"DATA": hold})
                with peer, RunningTool(send_args(peer.address) + [path], stdin=TEXT) as tool:
                    self.assertTrue(hold.reached.wait(10))
                    wait_for_open_file(tool.pid, path)
                    change(path)
                    hold.release()
                    result = tool.finish()
                    peer.finish()
                self.assertFailure(result, IO_ERROR, "ERROR reading attachment",
                                   "%s: the file %s while it was being sent" % (path, how))
                self.assertEqual(peer.verbs, ["HELO", "MAIL", "RCPT", "DATA"])


class ChangingStandardInputTest(FailureTest):
    def test_a_text_file_that_changes_while_it_is_sent(self):
        # A text read where it is, not copied, is held to what was read of it before, as an
        # attachment is: the message must not go out with a text other than the one surveyed.
        text = b"".join(b"line %07d of a text long enough to back the connection up\n" % n
                        for n in range(512 * 1024))
        cases = [
            ("shrunk", lambda path: os.truncate(path, 1 << 20), "shrank"),
            ("grown", lambda path: append(path, b"one line more\n"), "grew"),
        ]
        for name, change, how in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as directory:
                path = os.path.join(directory, "text.txt")
                with open(path, "wb") as out:
                    out.write(text)
                hold = Hold(b"354 go ahead\r\n")
                peer = ScriptedPeer(replies={"DATA": hold})
                with open(path, "rb") as stdin, peer, \
                        RunningTool(send_args(peer.address), stdin_file=stdin) as tool:
                    self.assertTrue(hold.reached.wait(10))
                    change(path)
                    hold.release()
                    result = tool.finish()
                    peer.finish()
                self.assertFailure(result, IO_ERROR, "ERROR reading the message",
                                   "standard input: the file %s while it was being sent (%d bytes"
                                   " when it was first read)" % (how, len(text)))
                self.assertEqual(peer.verbs, ["HELO", "MAIL", "RCPT", "DATA"])


class BlindCopyTest(FailureTest):
    """A blind copy goes out as the first transaction's bytes sent again; the server's
    behaviour during such a copy is met as during a composed message."""

    def test_the_server_during_a_copy(self):
        go_ahead = b"354 go ahead\r\n"
        cases = [
            # The kernel's copy to a closed connection raises SIGPIPE, which must not kill.
            ("a close during the copy", lambda: Hold(go_ahead, b"", close=True), IO_ERROR,
             None),
            ("a refusal during the copy", lambda: Hold(go_ahead, b"554 5.3.4 too big\r\n"),
             UNAVAILABLE, "ERROR server rejected message"),
        ]
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "data.bin")
            with open(path, "wb") as out:
                out.write(os.urandom(32 << 20))
            for name, action, status, text in cases:
                with self.subTest(name):
                    hold = action()
                    peer = ScriptedPeer(replies={"DATA": [go_ahead, hold]})
                    args = send_args(peer.address) + [path]
                    options = ["--bcc", "c@x.org"]
                    with peer, RunningTool(args, stdin=TEXT, options=options) as tool:
                        self.assertTrue(hold.reached.wait(30))
                        hold.release()
                        result = tool.finish()
                        peer.finish()
                    if text is None:
                        self.assertEqual(result.status, status, result.stderr)
                    else:
                        self.assertFailure(result, status, text)
                    self.assertEqual(peer.verbs, ["HELO", "MAIL", "RCPT", "DATA", ".", "MAIL",
                                                  "RCPT", "DATA"])


    def test_a_server_that_stops_reading_a_copy_cannot_stretch_the_time_limit(self):
        go_ahead = b"354 go ahead\r\n"
        hold = Hold(go_ahead)
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "data.bin")
            with open(path, "wb") as out:
                out.write(os.urandom(32 << 20))
            peer = ScriptedPeer(replies={"DATA": [go_ahead, hold]})
            with peer, RunningTool(send_args(peer.address) + [path], stdin=TEXT,
                                   options=["--bcc", "c@x.org", "--timeout", "1"]) as tool:
                self.assertTrue(hold.reached.wait(30))
                result = tool.finish()
                hold.release()
                peer.finish()
        self.assertFailure(result, TEMPORARY, "ERROR timed out waiting for the server",
                           "bytes to the server: not done within 1 s")


class SpeakingOutOfTurnTest(FailureTest):
    """Whatever the server says before the message's end is written: its final "." never goes
    out, and neither does a QUIT, which the server might read as message text."""

    def test_replies_before_the_end_of_the_message(self):
        go_ahead = b"354 go ahead\r\n"
        refusal = b"554 5.3.4 message too big\r\n"
        cases = [
            ("a reply behind the 354", lambda: go_ahead + b"250 stale\r\n", PROTOCOL,
             "ERROR malformed reply from server", "after its 354 reply to DATA"),
            ("a positive reply during the message", lambda: Hold(go_ahead, b"250 2.0.0 ok\r\n"),
             PROTOCOL, "ERROR malformed reply from server", "250 2.0.0 ok before the end"),
            ("a refusal during the message", lambda: Hold(go_ahead, refusal), UNAVAILABLE,
             "ERROR server rejected message", "554 5.3.4 message too big"),
            ("a refusal, then a close", lambda: Hold(go_ahead, refusal, close=True), UNAVAILABLE,
             "ERROR server rejected message", "554 5.3.4 message too big"),
            ("a close during the message", lambda: Hold(go_ahead, b"", close=True), IO_ERROR,
             None, None),
        ]
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "data.bin")
            with open(path, "wb") as out:
                out.write(os.urandom(32 << 20))
            for name, action, status, text, detail in cases:
                with self.subTest(name):
                    data_action = action()
                    peer = ScriptedPeer(replies={"DATA": data_action, ".": b"554 5.0.0 no\r\n"})
                    with peer, RunningTool(send_args(peer.address) + [path], stdin=TEXT) as tool:
                        if isinstance(data_action, Hold):
                            self.assertTrue(data_action.reached.wait(10))
                            wait_for_open_file(tool.pid, path)
                            data_action.release()
                        result = tool.finish()
                        peer.finish()
                    if text is None:
                        self.assertEqual(result.status, status, result.stderr)
                    else:
                        self.assertFailure(result, status, text, detail)
                    self.assertEqual(peer.verbs, ["HELO", "MAIL", "RCPT", "DATA"])


class TolerantDialogueTest(FailureTest):
    def test_replies_a_server_may_give(self):
        cases = [
            ("multi-line greeting and HELO reply",
             {"greeting": b"220-peer.test first\r\n220-second\r\n220 third\r\n",
              "HELO": b"250-peer.test hello\r\n250-PIPELINING\r\n250 8BITMIME\r\n"}),
            ("bare code lines", {"greeting": b"220\r\n", "HELO": b"250\r\n"}),
            ("LF-only line ends", {"greeting": b"220 peer.test\n", "MAIL": b"250 ok\n"}),
            ("251 for the recipient", {"RCPT": b"251 2.1.5 will forward\r\n"}),
            ("close after accepting the message", {".": Close(b"250 2.0.0 queued\r\n")}),
            ("QUIT answered by a close", {"QUIT": Close()}),
            ("QUIT never answered", {"QUIT": HANG}),
        ]
        for name, script in cases:
            with self.subTest(name):
                script = dict(script)
                greeting = script.pop("greeting", b"220 peer.test ready\r\n")
                peer = ScriptedPeer(greeting=greeting, replies=script)
                result = self.run_against(peer, stdin=b"one\n.two\n", options=["--timeout", "1"])
                self.assertEqual((result.status, result.stdout, result.stderr), (OK, "", ""))
                self.assertEqual(peer.message[-3:], ["one", "..two", ""])

    def test_replies_arriving_in_pieces(self):
        peer = ScriptedPeer(greeting=Trickle(b"220-peer.test\r\n220 ready\r\n"),
                            replies={"HELO": Trickle(b"250-peer.test\r\n250 SIZE 100\r\n"),
                                     "DATA": Trickle(b"354 go ahead\r\n"),
                                     ".": Trickle(b"250 2.0.0 queued\r\n")})
        result = self.run_against(peer)
        self.assertEqual((result.status, result.stderr), (OK, ""))
        self.assertEqual(peer.message[-2:], ["message body line", ""])


if __name__ == "__main__":
    unittest.main()
