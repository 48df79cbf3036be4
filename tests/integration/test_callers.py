"""The real callers of /usr/sbin/sendmail that run unattended: the cron daemon with MAILTO unset
and at. Each runs in a private mount namespace where velbrook-sendmail is bound over
/usr/sbin/sendmail and the daemon's spool, pid files and tables are its own, so that the
machine's sendmail, crontabs and queues stay as they are. Both mail the job's output to root,
which the account's aliases turn into a real address, through aiosmtpd. The syslog line of a
delivery is read from a /dev/log of a private /dev."""

import hashlib
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import RecordingServer

CRON = "/usr/sbin/cron"
AT = "/usr/bin/at"
ATD = "/usr/sbin/atd"
SENDMAIL = "/usr/sbin/sendmail"

# Run as root in the new namespace: everything mounted here vanishes with it.
_PRIVATE_MAIL_PATH = """\
set -e
wrapper=$1 empty=$2 crontab=$3
shift 3
mount --bind "$wrapper" /usr/sbin/sendmail
mount -t tmpfs velbrook-run /run
mount -t tmpfs velbrook-spool /var/spool/cron
mkdir -m 1730 /var/spool/cron/crontabs
chgrp crontab /var/spool/cron/crontabs
mkdir -m 1770 /var/spool/cron/atjobs /var/spool/cron/atspool
chown daemon:daemon /var/spool/cron/atjobs /var/spool/cron/atspool
install -o daemon -g daemon -m 600 /dev/null /var/spool/cron/atjobs/.SEQ
mount --bind "$empty" /etc/cron.d
mount --bind "$crontab" /etc/crontab
exec "$@"
"""


def sendmail_path():
    path = os.environ.get("VELBROOK_SENDMAIL")
    if not path:
        raise RuntimeError("VELBROOK_SENDMAIL must name the sendmail link under test")
    return os.path.realpath(path)


def unavailable():
    if os.geteuid() != 0:
        return "a private mount namespace needs root"
    for program in (CRON, AT, ATD, shutil.which("unshare") or "unshare"):
        if not os.path.exists(program):
            return "%s is not installed (Debian cron, at, util-linux)" % program
    if not os.path.exists(SENDMAIL):
        return "there is no %s to bind over" % SENDMAIL
    probe = subprocess.run(["unshare", "--mount", "true"], capture_output=True, check=False)
    if probe.returncode != 0:
        return "unshare --mount fails here: %s" % probe.stderr.decode(errors="replace").strip()
    return None


def digest(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


class CallerTestCase(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="velbrook-callers-")
        os.chmod(self.work, 0o755)
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.server = RecordingServer()
        self.server.__enter__()
        self.addCleanup(self.server.__exit__, None, None, None)
        self.log = self.path("delivery.log")
        self.write("aliases", "# as in /etc/aliases\npostmaster: root\nroot: admin@example.test\n")
        self.write("config",
                   "defaults\nlogfile %s\n\naccount default\nhost 127.0.0.1\nport %d\n"
                   "tls off\ntimeout 10\nauto_from on\nmaildomain host.example.org\n"
                   "aliases %s\n" % (self.log, self.server.port, self.path("aliases")))
        wrapper = self.write("sendmail", "#!/bin/sh\nexec %s -C %s \"$@\"\n"
                             % (sendmail_path(), self.path("config")))
        os.chmod(wrapper, 0o755)
        os.mkdir(self.path("cron.d"))
        self.crontab = self.write("crontab", "SHELL=/bin/sh\n"
                                  "* * * * * root echo output of the cron job\n")
        self.machine_sendmail = digest(SENDMAIL)

    def tearDown(self):
        self.assertEqual(digest(SENDMAIL), self.machine_sendmail,
                         "the machine's sendmail changed")

    def path(self, name):
        return os.path.join(self.work, name)

    def write(self, name, text):
        with open(self.path(name), "w") as file:
            file.write(text)
        return self.path(name)

    def run_privately(self, command):
        """Starts command in the private namespace; it is ended, by its PID, at cleanup."""
        daemon = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
             _PRIVATE_MAIL_PATH, "sh", self.path("sendmail"), self.path("cron.d"),
             self.crontab] + command,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env={"PATH": "/usr/bin:/bin"})
        self.addCleanup(self.stop, daemon)
        return daemon

    @staticmethod
    def stop(daemon):
        daemon.terminate()
        try:
            daemon.wait(timeout=10)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait()
        daemon.stdout.close()

    def await_message(self, daemon, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.server.messages:
                return self.server.messages[0]
            if daemon.poll() is not None:
                self.fail("the daemon ended: %s" % daemon.stdout.read().decode(errors="replace"))
            time.sleep(0.2)
        self.fail("no mail within %d seconds" % limit)

    def assert_delivered_to_roots_alias(self, message, text):
        self.assertEqual((message.mail_from, message.rcpt_tos),
                         ("root@host.example.org", ["admin@example.test"]))
        self.assertIn(text.encode(), message.raw)
        with open(self.log) as log:
            lines = log.read().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"^\w{3} \d\d \d\d:\d\d:\d\d host=127\.0\.0\.1 tls=off "
                         r"auth=off from=root@host\.example\.org recipients=admin@example\.test "
                         r"mailsize=\d+ smtpstatus=250 smtpmsg='250 .*' exitcode=EX_OK$")


class CronTest(CallerTestCase):
    def test_a_jobs_output_with_mailto_unset_reaches_roots_alias(self):
        # Jobs start on the minute.
        cron = self.run_privately([CRON, "-f"])
        message = self.await_message(cron, 75)
        self.assert_delivered_to_roots_alias(message, "output of the cron job")
        header = message.raw.split(b"\r\n\r\n", 1)[0]
        self.assertIn(b"\r\nFrom: root@host.example.org (Cron Daemon)\r\n", b"\r\n" + header)


class AtTest(CallerTestCase):
    def test_a_jobs_output_reaches_roots_alias(self):
        atd = self.run_privately(
            ["/bin/sh", "-c", "echo 'echo output of the at job' | %s now 2>/dev/null; "
             "exec %s -f" % (AT, ATD)])
        message = self.await_message(atd, 60)
        self.assert_delivered_to_roots_alias(message, "output of the at job")


# A /dev of its own, with a /dev/log that this listener reads: the machine has no syslog
# daemon to ask, and its /dev stays as it is.
_SYSLOG_LISTENER = """\
import socket, subprocess, sys
log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
log.bind("/dev/log")
log.settimeout(20)
done = subprocess.run(sys.argv[1:], input=b"Subject: x\\n\\nbody\\n", capture_output=True)
sys.stdout.write("exit %d %s\\n" % (done.returncode, done.stderr.decode(errors="replace")))
sys.stdout.write(log.recv(4096).decode(errors="replace") + "\\n")
"""


class SyslogTest(CallerTestCase):
    def test_a_delivery_leaves_one_line_in_syslog_with_the_facility_named(self):
        self.write("config", "account default\nhost 127.0.0.1\nport %d\ntls off\n"
                   "from alice@example.org\nsyslog LOG_MAIL\n" % self.server.port)
        done = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
             "mount -t tmpfs velbrook-dev /dev && mknod -m 666 /dev/null c 1 3 && "
             "exec /usr/bin/python3 -c \"$0\" \"$@\"", _SYSLOG_LISTENER, sendmail_path(),
             "-C", self.path("config"), "bob@example.test"],
            capture_output=True, timeout=60, check=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        status, line = done.stdout.decode().splitlines()[:2]
        self.assertEqual(status, "exit 0 ")
        # LOG_MAIL (2) * 8 + LOG_INFO (6); the user is left out, as msmtp leaves it out there.
        self.assertRegex(line, r"^<22>\w{3} [ \d]\d \d\d:\d\d:\d\d velbrook-sendmail\[\d+\]: "
                         r"host=127\.0\.0\.1 tls=off auth=off from=alice@example\.org "
                         r"recipients=bob@example\.test mailsize=\d+ smtpstatus=250 "
                         r"smtpmsg='250 .*' exitcode=EX_OK$")
        self.assertEqual(self.server.messages[-1].rcpt_tos, ["bob@example.test"])


if __name__ == "__main__":
    unittest.main()
