"""velbrook-sendmail's queue: with `queue on`, a message the relay cannot take for now is kept
on disk and the program exits 0; -q and -qf deliver it later, exactly once; -bp lists it; a
message past queue_max_age goes to failed/ with one report to its sender. The relay is aiosmtpd,
a scripted peer for the 4xx replies no real server gives on demand; kill -9 comes from strace's
signal injection, a full disk from a small tmpfs in a private mount namespace."""

import fcntl
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (HANG, Close, PostfixInstance, RecordingServer, ScriptedPeer, closed_port,
                     postfix_unavailable)
from harness.netns import NamespaceUnavailable
from harness.postfix import DOMAIN
from harness.resolver import ResolverNamespace
from harness.status import DATA_ERROR, NO_HOST, OK, UNAVAILABLE

STRACE = shutil.which("strace")
UNSHARE = shutil.which("unshare")
# The calls by which an entry is made, each a point at which a kill -9 may fall.
ENTRY_CALLS = "openat,mkdir,mkdirat,write,fsync,fdatasync,rename,renameat,renameat2,close"


def sendmail_path():
    path = os.environ.get("VELBROOK_SENDMAIL")
    if not path:
        raise RuntimeError("VELBROOK_SENDMAIL must name the sendmail link under test")
    return path


def message(subject, body=b"body\n"):
    return b"From: alice@example.org\nSubject: " + subject.encode() + b"\n\n" + body


class QueueTestCase(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="velbrook-queue-")
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        self.queue = os.path.join(self.home, "queue")
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
                    "LC_ALL": "C.UTF-8"}
        self.use_port(closed_port())

    def use_port(self, port, extra="", host="127.0.0.1", timeout=10):
        self.port = port
        self.config = os.path.join(self.home, "velbrook.conf")
        with open(self.config, "w") as config:
            config.write("account default\nhost %s\nport %d\nfrom alice@example.org\n"
                         "tls off\ntimeout %d\nqueue on\nqueue_dir %s\n%s"
                         % (host, port, timeout, self.queue, extra))

    def command(self, args, program=None):
        return [program or sendmail_path(), "-C", self.config] + list(args)

    def sendmail(self, args, stdin=b"", program=None, wrapper=()):
        # A sanitizer build's leak check cannot run under strace's ptrace.
        env = dict(self.env, ASAN_OPTIONS="detect_leaks=0") if wrapper else self.env
        return subprocess.run(list(wrapper) + self.command(args, program), input=stdin,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                              env=env, check=False)

    def send(self, subject, recipients=("bob@example.test",), body=b"body\n"):
        done = self.sendmail(["-i"] + list(recipients), message(subject, body))
        self.assertEqual((done.returncode, done.stderr), (OK, b""))

    def run_queue(self, option="-q"):
        done = self.sendmail([option])
        self.assertEqual((done.returncode, done.stdout), (OK, b""), done.stderr)
        return done

    def entries(self, folder=None):
        folder = folder or self.queue
        if not os.path.isdir(folder):
            return []
        return sorted(name for name in os.listdir(folder)
                      if not name.startswith(".") and name not in ("lock", "failed"))

    def envelope(self, entry, folder=None):
        with open(os.path.join(folder or self.queue, entry, "envelope")) as text:
            lines = text.read().splitlines()
        fields = {}
        for line in lines:
            key, _, value = line.partition(" ")
            fields.setdefault(key, []).append(value)
        return fields

    def edit_envelope(self, entry, key, value):
        path = os.path.join(self.queue, entry, "envelope")
        with open(path) as text:
            lines = text.read().splitlines()
        with open(path, "w") as text:
            text.write("".join("%s %s\n" % (key, value) if line.split(" ")[0] == key
                               else line + "\n" for line in lines))

    def subjects(self, server):
        return sorted(received.parsed["Subject"] for received in server.messages)


class OutageTest(QueueTestCase):
    def test_messages_kept_while_the_relay_is_down_arrive_once_when_it_is_up(self):
        for number in range(3):
            self.send("down %d" % number)
        self.assertEqual(len(self.entries()), 3)
        with RecordingServer(port=self.port) as server:
            self.run_queue("-q")
            self.assertEqual(server.messages, [], "none was due yet")
            self.run_queue("-qf")
            self.assertEqual(self.subjects(server), ["down 0", "down 1", "down 2"])
            self.assertEqual(self.entries(), [])
            self.run_queue("-qf")
            self.assertEqual(len(server.messages), 3)
        received = server.messages[0]
        self.assertEqual((received.mail_from, received.rcpt_tos),
                         ("alice@example.org", ["bob@example.test"]))
        self.assertTrue(received.raw.endswith(b"\r\n\r\nbody\r\n"))

    def test_a_message_is_due_by_its_next_try(self):
        self.send("due")
        [entry] = self.entries()
        fields = self.envelope(entry)
        self.assertEqual(int(fields["next"][0]) - int(fields["created"][0]), 60)
        self.assertEqual(fields["attempts"], ["1"])
        self.assertIn("Connection refused", fields["error"][0])
        with RecordingServer(port=self.port) as server:
            self.edit_envelope(entry, "next", int(time.time()) - 1)
            self.run_queue("-q")
            self.assertEqual(self.subjects(server), ["due"])
        self.assertEqual(self.entries(), [])

    def test_each_failed_try_backs_off_further(self):
        self.send("later")
        [entry] = self.entries()
        for attempts, delay in ((2, 300), (3, 900), (4, 1800), (5, 3600), (6, 7200), (7, 7200)):
            before = int(time.time())
            self.run_queue("-qf")
            fields = self.envelope(entry)
            self.assertEqual(fields["attempts"], [str(attempts)])
            self.assertIn(int(fields["next"][0]) - delay, range(before, int(time.time()) + 1))

    def test_a_hundred_messages_of_an_outage_all_arrive_once(self):
        for number in range(100):
            self.send("outage %03d" % number)
        self.assertEqual(len(self.entries()), 100)
        with RecordingServer(port=self.port) as server:
            self.run_queue("-qf")
            self.assertEqual(self.subjects(server), ["outage %03d" % n for n in range(100)])
        self.assertEqual(self.entries(), [])

    def test_two_runners_at_once_deliver_each_message_once(self):
        for number in range(30):
            self.send("twice %02d" % number)
        with RecordingServer(port=self.port) as server:
            runners = [subprocess.Popen(self.command(["-qf"]), stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=self.env)
                       for _ in range(2)]
            for runner in runners:
                runner.communicate(timeout=120)
                self.assertEqual(runner.returncode, OK)
            self.assertEqual(self.subjects(server), ["twice %02d" % n for n in range(30)])
        self.assertEqual(self.entries(), [])

    def test_a_queue_another_runner_holds_is_left_alone(self):
        self.send("held")
        with RecordingServer(port=self.port) as server:
            with open(os.path.join(self.queue, "lock"), "a") as lock:
                fcntl.flock(lock, fcntl.LOCK_EX)
                done = self.run_queue("-qf")
                self.assertIn(b"is being run by another process", done.stderr)
                self.assertEqual(server.messages, [])
            self.run_queue("-qf")
            self.assertEqual(self.subjects(server), ["held"])

    def test_a_new_delivery_runs_what_is_due(self):
        self.send("stuck")
        [entry] = self.entries()
        self.edit_envelope(entry, "next", int(time.time()) - 1)
        with RecordingServer(port=self.port) as server:
            self.send("fresh")
            self.assertEqual(self.subjects(server), ["fresh", "stuck"])
        self.assertEqual(self.entries(), [])

    def test_the_runner_reads_the_account_file_the_message_was_sent_with(self):
        user_file = os.path.join(self.home, ".config", "velbrook", "config")
        os.makedirs(os.path.dirname(user_file))
        os.rename(self.config, user_file)
        done = subprocess.run([sendmail_path(), "-i", "bob@example.test"], input=message("mine"),
                              capture_output=True, env=self.env, timeout=60, check=False)
        self.assertEqual((done.returncode, done.stderr), (OK, b""))
        [entry] = self.entries()
        self.assertEqual(self.envelope(entry)["config"], [user_file])
        # A runner of another HOME, as a timer's is, with only the queue in its own file.
        runner = os.path.join(self.home, "runner.conf")
        with open(runner, "w") as config:
            config.write("account default\nqueue_dir %s\n" % self.queue)
        with RecordingServer(port=self.port) as server:
            done = subprocess.run([sendmail_path(), "-C", runner, "-qf"], capture_output=True,
                                  env=dict(self.env, HOME="/nonexistent"), timeout=60,
                                  check=False)
            self.assertEqual(done.returncode, OK, done.stderr)
            self.assertEqual(self.subjects(server), ["mine"])

    def test_the_queue_is_private_to_the_user(self):
        self.send("private")
        [entry] = self.entries()
        for path, mode in ((self.queue, 0o700), (os.path.join(self.queue, entry), 0o700),
                           (os.path.join(self.queue, entry, "message"), 0o600),
                           (os.path.join(self.queue, entry, "envelope"), 0o600)):
            status = os.stat(path)
            self.assertEqual((oct(status.st_mode & 0o7777), status.st_uid),
                             (oct(mode), os.geteuid()), path)


class RefusalTest(QueueTestCase):
    def peer(self, replies):
        peer = ScriptedPeer(replies=dict({"EHLO": b"250 peer.test\r\n"}, **replies))
        peer.__enter__()
        self.addCleanup(peer.__exit__, None, None, None)
        self.use_port(int(peer.address.rsplit(":", 1)[1]))
        return peer

    def test_a_4xx_keeps_the_message_until_a_250(self):
        peer = self.peer({"MAIL": [b"451 4.3.0 try again later\r\n", b"250 2.1.0 ok\r\n"]})
        self.send("busy")
        [entry] = self.entries()
        self.assertIn("451 4.3.0 try again later", self.envelope(entry)["error"][0])
        self.run_queue("-qf")
        peer.finish()
        self.assertEqual(self.entries(), [])
        self.assertEqual(peer.verbs.count("."), 1)
        self.assertIn("Subject: busy", peer.message)

    def test_what_may_pass_later_is_kept(self):
        cases = [
            ("421 greeting", {}, b"421 4.3.2 shutting down\r\n", "421 4.3.2 shutting down"),
            ("time-out", {}, HANG, "ERROR timed out"),
            ("connection lost", {"DATA": Close()}, None, "ERROR server closed the connection"),
        ]
        for name, replies, greeting, error in cases:
            with self.subTest(name):
                peer = self.peer(replies)
                if greeting is not None:
                    peer.greeting = greeting
                self.use_port(self.port, timeout=1)
                self.send(name)
                [entry] = self.entries()
                self.assertIn(error, self.envelope(entry)["error"][0])
                shutil.rmtree(self.queue)

    def assertConnections(self, peer, count):
        # The peer counts a connection once its thread takes it, a moment after the client.
        deadline = time.monotonic() + 5
        while peer.connections < count and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.2)
        self.assertEqual(peer.connections, count)

    def test_a_run_waits_out_a_silent_relay_once_not_for_each_message(self):
        peer = self.peer({})
        peer.greeting = HANG
        self.use_port(self.port, timeout=1)
        for number in range(3):
            self.send("silent %d" % number)
        self.assertConnections(peer, 3)
        self.run_queue("-qf")
        self.assertConnections(peer, 4)
        attempts = sorted(self.envelope(entry)["attempts"][0] for entry in self.entries())
        self.assertEqual(attempts, ["1", "1", "2"])

    def test_a_name_not_found_for_now_is_kept_and_one_not_there_is_not(self):
        for mode, status in (("absent", OK), ("nxdomain", NO_HOST)):
            with self.subTest(mode):
                shutil.rmtree(self.queue, ignore_errors=True)
                self.use_port(25, host="no-such-host.invalid", timeout=1)
                try:
                    with ResolverNamespace(mode) as namespace:
                        done = self.sendmail(["-i", "bob@example.test"], message(mode),
                                             wrapper=namespace.prefix())
                except NamespaceUnavailable as reason:
                    self.skipTest(str(reason))
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual(len(self.entries()), 1 if status == OK else 0)

    def test_what_can_never_pass_is_reported_and_not_kept(self):
        cases = [
            ("5xx sender", {"MAIL": b"550 5.7.1 not you\r\n"}, ["bob@example.test"], UNAVAILABLE),
            ("5xx message", {".": b"554 5.6.0 no thanks\r\n"}, ["bob@example.test"],
             UNAVAILABLE),
            ("5xx recipient", {"RCPT": b"550 5.1.1 no such user\r\n"}, ["bob@example.test"],
             UNAVAILABLE),
            ("an unfit address", {}, ["bob@@example.test"], DATA_ERROR),
        ]
        for name, replies, recipients, status in cases:
            with self.subTest(name):
                self.peer(replies)
                done = self.sendmail(["-i"] + recipients, message(name))
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(b"ERROR", done.stderr)
                self.assertEqual(self.entries(), [])

    def test_a_partly_delivered_message_keeps_only_the_recipients_due(self):
        # The first try fails for bob as a whole; the next reaches bob, not carol, for now.
        peer = self.peer({"RCPT": [b"451 4.2.0 later\r\n", b"250 ok\r\n",
                                   b"452 4.2.2 mailbox full\r\n", b"250 ok\r\n"]})
        self.send("partly", ["bob@example.test", "carol@example.test"])
        [entry] = self.entries()
        self.assertEqual(self.envelope(entry)["to"], ["bob@example.test", "carol@example.test"])
        self.run_queue("-qf")
        self.assertEqual(self.envelope(entry)["to"], ["carol@example.test"])
        self.assertIn("452 4.2.2 mailbox full", self.envelope(entry)["error"][0])
        self.run_queue("-qf")
        peer.finish()
        self.assertEqual(self.entries(), [])
        rcpts = [line for line in peer.commands if line.startswith("RCPT")]
        self.assertEqual(rcpts, ["RCPT TO:<bob@example.test>", "RCPT TO:<bob@example.test>",
                                 "RCPT TO:<carol@example.test>", "RCPT TO:<carol@example.test>"])
        self.assertEqual(peer.verbs.count("."), 2)

    def test_a_later_refusal_for_good_moves_aside_and_reports_to_the_sender(self):
        # The first try meets a 451; the next, a 550 for the recipients named refused.
        cases = [
            ("every recipient", ["bob@example.test"], [b"550 5.1.1 no such user\r\n"],
             ["bob@example.test"]),
            ("one of two", ["bob@example.test", "carol@example.test"],
             [b"250 ok\r\n", b"550 5.1.1 no such user\r\n"], ["carol@example.test"]),
        ]
        for name, recipients, refusals, refused in cases:
            with self.subTest(name):
                peer = self.peer({"MAIL": [b"451 4.3.0 later\r\n", b"250 ok\r\n"],
                                  "RCPT": refusals + [b"250 ok\r\n"]})
                self.send(name, recipients)
                [entry] = self.entries()
                done = self.run_queue("-qf")
                peer.finish()
                self.assertEqual(self.entries(), [])
                failed = os.path.join(self.queue, "failed")
                self.assertIn(entry, self.entries(failed))
                self.assertEqual(self.envelope(entry, failed)["to"], refused)
                self.assertIn(entry.encode(), done.stderr)
                self.assertEqual(peer.commands[-5:-2],
                                 ["MAIL FROM:<>", "RCPT TO:<alice@example.org>", "DATA"])
                report = "\n".join(peer.message)
                self.assertIn("could not be delivered to:\n\n    %s" % ", ".join(refused), report)
                self.assertIn("550 5.1.1 no such user", report)
                self.assertEqual(peer.verbs.count("."), len(recipients))
                shutil.rmtree(self.queue)


class ExpiryTest(QueueTestCase):
    """A message past the longest age is given up once a try fails; the relay stays down for it."""

    def age(self, entry, days):
        self.edit_envelope(entry, "created", int(time.time()) - days * 86400)

    def failed(self):
        return self.entries(os.path.join(self.queue, "failed"))

    def test_after_the_longest_age_the_sender_gets_one_report(self):
        self.send("too old", ["bob@example.test", "carol@example.test"])
        [entry] = self.entries()
        self.age(entry, 6)
        self.run_queue("-q")
        self.assertEqual(self.entries(), [entry], "not due: no last try yet")
        done = self.run_queue("-qf")
        self.assertIn(entry.encode(), done.stderr)
        self.assertEqual(self.failed(), [entry])
        self.assertEqual(self.entries(), [entry + "-report"], "the report waits for the relay")
        with RecordingServer(port=self.port) as server:
            self.run_queue("-qf")
            self.run_queue("-qf")
        self.assertEqual(self.entries(), [])
        [report] = server.messages
        self.assertEqual((report.mail_from, report.rcpt_tos), ("<>", ["alice@example.org"]))
        self.assertEqual(report.parsed.get_content_type(), "text/plain")
        self.assertEqual(report.parsed["Auto-Submitted"], "auto-replied")
        text = report.parsed.get_content()
        self.assertIn("bob@example.test, carol@example.test", text)
        self.assertIn("Connection refused", text)
        self.assertIn("Subject: too old", text)

    def test_a_last_try_that_succeeds_sends_no_report(self):
        self.send("just in time")
        [entry] = self.entries()
        self.age(entry, 6)
        with RecordingServer(port=self.port) as server:
            self.run_queue("-qf")
        self.assertEqual(self.subjects(server), ["just in time"])
        self.assertEqual((self.entries(), self.failed()), ([], []))

    def test_no_report_for_an_empty_sender(self):
        done = self.sendmail(["-i", "-f", "<>", "bob@example.test"], message("bounce"))
        self.assertEqual(done.returncode, OK, done.stderr)
        [entry] = self.entries()
        self.assertEqual(self.envelope(entry)["sender"], [""])
        self.age(entry, 6)
        done = self.run_queue("-qf")
        self.assertEqual((self.entries(), self.failed()), ([], [entry]))
        self.assertIn(entry.encode(), done.stderr)

    def test_the_longest_age_is_a_setting(self):
        self.use_port(self.port, "queue_max_age 1h\n")
        self.send("an hour")
        [entry] = self.entries()
        self.edit_envelope(entry, "created", int(time.time()) - 3500)
        self.run_queue("-qf")
        self.assertEqual(self.failed(), [])
        self.edit_envelope(entry, "created", int(time.time()) - 3601)
        self.run_queue("-qf")
        self.assertEqual(self.failed(), [entry])


class ListTest(QueueTestCase):
    def test_each_message_with_its_size_age_recipients_and_last_error(self):
        done = self.sendmail(["-bp"])
        self.assertEqual((done.returncode, done.stdout), (OK, b"Mail queue is empty\n"))
        self.send("listed", ["bob@example.test", "carol@example.test"], body=b"x" * 2000 + b"\n")
        [entry] = self.entries()
        self.edit_envelope(entry, "created", int(time.time()) - 7200)
        size = os.path.getsize(os.path.join(self.queue, entry, "message"))
        for program in (None, os.path.join(self.home, "mailq")):
            if program:
                os.symlink(sendmail_path(), program)
            done = self.sendmail([] if program else ["-bp"], program=program)
            self.assertEqual(done.returncode, OK, done.stderr)
            lines = done.stdout.decode().splitlines()
            self.assertEqual(lines[1].split(), [entry, str(size), "2h", "<alice@example.org>"])
            self.assertRegex(lines[2], r"^    \(ERROR connecting to server: .*Connection "
                                       r"refused\)$")
            self.assertRegex(lines[3], r"^    tries 1, next in (1m|\d+s)$")
            self.assertEqual(lines[4:6], ["    bob@example.test", "    carol@example.test"])
            self.assertEqual(lines[-1], "-- %d KiB in 1 message" % ((size + 1023) // 1024))


class PostfixTest(QueueTestCase):
    def test_what_waited_for_postfix_reaches_its_mailbox_once(self):
        reason = postfix_unavailable()
        if reason:
            self.skipTest(reason)
        tokens = ["waited-%d-%d" % (os.getpid(), number) for number in range(5)]
        for token in tokens:
            self.send(token, ["inbox@%s" % DOMAIN])
        with PostfixInstance(mailboxes=["inbox"]) as postfix:
            # The queue reads the account anew on each run: the relay moved meanwhile.
            self.use_port(postfix.port)
            self.run_queue("-qf")
            for token in tokens:
                postfix.wait_for_message("inbox", token)
            self.assertEqual(self.entries(), [])
            self.run_queue("-qf")
            time.sleep(0.5)
            stored = []
            for path in postfix.maildir_files("inbox"):
                with open(path, "rb") as delivered:
                    stored.append(delivered.read())
            for token in tokens:
                self.assertEqual(sum(token.encode() in data for data in stored), 1, token)

    def test_a_later_try_asks_for_the_notifications_the_first_did(self):
        reason = postfix_unavailable()
        if reason:
            self.skipTest(reason)
        token = "dsn-%d" % os.getpid()
        done = self.sendmail(["-i", "-N", "success,failure", "-R", "hdrs", "-V", "id+42=x",
                              "inbox@%s" % DOMAIN], message(token, b"body\n"))
        self.assertEqual((done.returncode, done.stderr), (OK, b""))
        [entry] = self.entries()
        self.assertEqual(self.envelope(entry)["envid"], ["id+42=x"])
        with PostfixInstance(mailboxes=["inbox"]) as postfix:
            self.use_port(postfix.port)
            done = self.sendmail(["-qf", "-v"])
            self.assertEqual(done.returncode, OK, done.stderr)
            trace = done.stderr.decode()
            self.assertRegex(
                trace, r"> MAIL FROM:<alice@example\.org> RET=HDRS ENVID=id\+2B42\+3Dx( |\n)")
            self.assertIn("> RCPT TO:<inbox@%s> NOTIFY=SUCCESS,FAILURE\n" % DOMAIN, trace)
            postfix.wait_for_message("inbox", token)
        self.assertEqual(self.entries(), [])


def strace_unavailable():
    return None if STRACE else "strace is not installed (scripts/install-deps)"


class DurabilityTest(QueueTestCase):
    # Large enough that the message goes to disk in several writes.
    BODY = b"".join(b"line %06d of a long message\n" % n for n in range(8000))

    def setUp(self):
        super().setUp()
        reason = strace_unavailable()
        if reason:
            self.skipTest(reason)

    def calls_of_one_enqueue(self):
        log = os.path.join(self.home, "calls")
        done = self.sendmail(["-i", "bob@example.test"], message("count", self.BODY),
                             wrapper=[STRACE, "-f", "-qq", "-o", log, "-e", "trace=" +
                                      ENTRY_CALLS])
        self.assertEqual(done.returncode, OK, done.stderr)
        shutil.rmtree(self.queue)
        counts = {}
        with open(log) as calls:
            for line in calls:
                call = re.match(r"^\d+ +(\w+)\(", line)
                if call:
                    counts[call.group(1)] = counts.get(call.group(1), 0) + 1
        return counts

    def assert_whole_entries(self):
        for entry in self.entries():
            folder = os.path.join(self.queue, entry)
            self.assertEqual(sorted(os.listdir(folder)), ["envelope", "message"], entry)
            with open(os.path.join(folder, "message"), "rb") as kept:
                text = kept.read()
            self.assertTrue(text.startswith(b"From: alice@example.org\r\nSubject: killed"))
            self.assertTrue(text.endswith(b"\r\n\r\n" + self.BODY.replace(b"\n", b"\r\n")),
                            entry)
            self.assertEqual(int(self.envelope(entry)["size"][0]), len(text))

    def test_a_kill_at_any_step_of_an_enqueue_leaves_no_entry_or_a_whole_one(self):
        # strace counts the calls of each name apart: the n-th write, the n-th fsync...
        steps = [(call, n) for call, count in sorted(self.calls_of_one_enqueue().items())
                 for n in range(1, count + 1)]
        self.assertIn(("fsync", 4), steps)
        killed = 0
        for call, n in steps:
            done = self.sendmail(["-i", "bob@example.test"], message("killed", self.BODY),
                                 wrapper=[STRACE, "-f", "-qq", "-o", "/dev/null", "-e",
                                          "trace=" + call, "-e",
                                          "inject=%s:signal=KILL:when=%d" % (call, n)])
            killed += done.returncode != OK
            listed = self.sendmail(["-bp"])
            self.assertEqual(listed.returncode, OK, listed.stderr)
            self.assertNotIn(b"unreadable", listed.stdout)
            self.assert_whole_entries()
        self.assertGreater(killed, 0)
        kept = self.entries()
        self.assertGreater(len(kept), 0)
        with RecordingServer(port=self.port) as server:
            self.run_queue("-qf")
        self.assertEqual(len(server.messages), len(kept))
        self.assertEqual(self.entries(), [])
        for received in server.messages:
            self.assertTrue(received.raw.endswith(self.BODY.replace(b"\n", b"\r\n")))

    def test_a_failed_sync_or_rename_is_a_failure_with_no_entry_left(self):
        os.mkdir(self.queue, 0o700)  # so that each sync counted is of the entry
        for call, n, reason in (("fsync", 1, "Input/output error"),
                                ("fsync", 2, "Input/output error"),
                                ("fsync", 3, "Input/output error"),
                                ("fsync", 4, "Input/output error"),
                                ("renameat", 1, "Input/output error")):
            with self.subTest(call=call, n=n):
                done = self.sendmail(["-i", "bob@example.test"], message("failed"),
                                     wrapper=[STRACE, "-f", "-qq", "-o", "/dev/null", "-e",
                                              "trace=" + call, "-e",
                                              "inject=%s:error=EIO:when=%d" % (call, n)])
                self.assertEqual(done.returncode, 75, done.stderr)
                last = done.stderr.decode().splitlines()[-1]
                self.assertRegex(last, r"ERROR cannot queue the message: %s.*: %s: %s$"
                                 % (re.escape(self.queue), "rename" if call == "renameat"
                                    else "fsync", reason))
                self.assertEqual(os.listdir(self.queue), [])

    def test_files_are_synced_before_the_rename_and_the_queue_after_it(self):
        log = os.path.join(self.home, "calls")
        done = self.sendmail(["-i", "bob@example.test"], message("order"),
                             wrapper=[STRACE, "-f", "-qq", "-y", "-o", log, "-e",
                                      "trace=write,fsync,fdatasync,rename,renameat,renameat2,"
                                      "exit_group"])
        self.assertEqual(done.returncode, OK, done.stderr)
        [entry] = self.entries()
        queue = re.escape(os.path.realpath(self.queue))
        steps = []
        patterns = [
            ("write message", r"write\(\d+<%s/\.tmp-\w+/message>" % queue),
            ("fsync message", r"fsync\(\d+<%s/\.tmp-\w+/message>" % queue),
            ("write envelope", r"write\(\d+<%s/\.tmp-\w+/envelope>" % queue),
            ("fsync envelope", r"fsync\(\d+<%s/\.tmp-\w+/envelope>" % queue),
            ("fsync entry", r"fsync\(\d+<%s/\.tmp-\w+>\)" % queue),
            ("rename", r"rename\w*\(.*\.tmp-\w+\", .*\"%s\"" % entry),
            ("fsync queue", r"fsync\(\d+<%s>\)" % queue),
            ("exit", r"exit_group\(0\)"),
        ]
        with open(log) as calls:
            for line in calls:
                for name, pattern in patterns:
                    if re.search(pattern, line) and (not steps or steps[-1] != name):
                        steps.append(name)
        self.assertEqual(steps, [name for name, _ in patterns])


def namespace_unavailable():
    if os.geteuid() != 0 or not UNSHARE:
        return "a private mount namespace needs root and unshare"
    probe = subprocess.run([UNSHARE, "-m", "true"], capture_output=True, check=False)
    return None if probe.returncode == 0 else "unshare -m fails here: %s" % probe.stderr


class FullDiskTest(QueueTestCase):
    SCRIPT = ('mount -t tmpfs -o size=256k,mode=0700 velbrook-full "$1" || exit 99\n'
              'shift\n"$@" <"$MESSAGE"\necho "status $?"\ncd "$QUEUE" && find . | sort\n')

    def setUp(self):
        super().setUp()
        reason = namespace_unavailable()
        if reason:
            self.skipTest(reason)
        os.mkdir(self.queue, 0o700)

    def enqueue_on_a_small_disk(self, body):
        path = os.path.join(self.home, "message")
        with open(path, "wb") as text:
            text.write(message("full", body))
        env = dict(self.env, MESSAGE=path, QUEUE=self.queue)
        done = subprocess.run([UNSHARE, "-m", "--propagation", "private", "/bin/sh", "-c",
                               self.SCRIPT, "sh", self.queue]
                              + self.command(["-i", "bob@example.test"]),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                              timeout=60, check=False)
        lines = done.stdout.decode().splitlines()
        self.assertTrue(lines and lines[0].startswith("status "), done.stdout + done.stderr)
        return int(lines[0].split()[1]), lines[1:], done.stderr.decode()

    def test_a_message_the_disk_cannot_hold_is_refused_with_the_reason(self):
        status, files, errors = self.enqueue_on_a_small_disk(b"fits\n" * 20000)
        self.assertEqual(status, OK, errors)
        self.assertEqual([f.rsplit("/", 1)[-1] for f in files[2:]], ["envelope", "message"])
        status, files, errors = self.enqueue_on_a_small_disk(b"does not fit\n" * 30000)
        self.assertIn(status, (74, 75), errors)
        self.assertEqual(files, ["."], "no entry, no temporary folder")
        lines = errors.splitlines()
        self.assertIn("Connection refused", lines[0])
        self.assertRegex(lines[-1], r"ERROR cannot queue the message: %s/\.tmp-\w+/message: "
                                    r"write: No space left on device$" % re.escape(self.queue))
        self.assertEqual(os.listdir(self.queue), [], "the tmpfs was private to the namespace")


if __name__ == "__main__":
    unittest.main()
