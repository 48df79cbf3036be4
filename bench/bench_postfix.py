"""A private Postfix for bench/compare.py: its own configuration and queue in a temporary
directory (on tmpfs where there is one, so that the queue's fsync costs nothing), an smtpd on a
free loopback port that hands every message to the discard transport. The system's own
instance is never touched; like the tests' instance it needs root."""

import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

POSTFIX = "/usr/sbin/postfix"

_MASTER_CF = """\
127.0.0.1:{port} inet n - n - - smtpd
pickup     unix  n - n 60 1 pickup
cleanup    unix  n - n -  0 cleanup
qmgr       unix  n - n 300 1 qmgr
rewrite    unix  - - n -  - trivial-rewrite
bounce     unix  - - n -  0 bounce
defer      unix  - - n -  0 bounce
trace      unix  - - n -  0 bounce
verify     unix  - - n -  1 verify
flush      unix  n - n 1000? 0 flush
proxymap   unix  - - n -  - proxymap
showq      unix  n - n -  - showq
error      unix  - - n -  - error
retry      unix  - - n -  - error
discard    unix  - - n -  - discard
anvil      unix  - - n -  1 anvil
scache     unix  - - n -  1 scache
postlog    unix-dgram n - n - 1 postlogd
"""

# Every recipient is in no local, virtual or relay domain, so the default transport takes it:
# discard. in_flow_delay 0: smtpd never waits for the queue manager, so that the sender is what
# is measured.
_MAIN_CF = """\
compatibility_level = 3.6
queue_directory = {root}/queue
data_directory = {root}/data
maillog_file = {root}/maillog
maillog_file_prefixes = {root}
syslog_name = postfix-velbrook-bench
myhostname = bench.velbrook.test
mydomain = velbrook.test
myorigin = $myhostname
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
alias_maps =
alias_database =
local_recipient_maps =
relay_domains =
default_transport = discard:velbrook bench
relay_transport = discard:velbrook bench
smtp_dns_support_level = disabled
smtpd_peername_lookup = no
smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination
in_flow_delay = 0s
biff = no
"""

_QUEUES = ("maildrop", "incoming", "active", "deferred", "hold")
_SIZE = re.compile(rb"qmgr\[\d+\]: \w+: from=<[^>]*>, size=(\d+),")


def unavailable():
    """Why a private Postfix cannot run here, or None."""
    if not os.access(POSTFIX, os.X_OK):
        return "Postfix is not installed"
    if os.geteuid() != 0:
        return "a private Postfix needs root"
    try:
        pwd.getpwnam("postfix")
    except KeyError:
        return "there is no postfix user"
    return None


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class DiscardingPostfix:
    """Also a sink for compare.py: mark() and delivered() count the messages its queue
    manager took, from its log."""

    def __init__(self):
        self.root = None
        self.port = None
        self._guard = None

    @property
    def server(self):
        return "127.0.0.1:%d" % self.port

    def start(self):
        parent = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
        self.root = tempfile.mkdtemp(prefix="velbrook-bench-postfix-", dir=parent)
        try:
            self._configure()
            for attempt in range(5):
                self.port = _free_port()
                with open(os.path.join(self.root, "conf", "master.cf"), "w") as master_cf:
                    master_cf.write(_MASTER_CF.format(port=self.port))
                done = self._postfix("start")
                if done.returncode == 0:
                    break
                if attempt == 4:
                    raise RuntimeError("postfix start failed: %s" % done.stdout)
            self._start_guard()
            self._await_banner()
        except BaseException:
            self.stop()
            raise

    def _configure(self):
        user = pwd.getpwnam("postfix")
        os.chmod(self.root, 0o755)
        for name in ("conf", "queue", "data"):
            os.mkdir(os.path.join(self.root, name), 0o755)
        os.chown(os.path.join(self.root, "data"), user.pw_uid, user.pw_gid)
        with open(os.path.join(self.root, "conf", "main.cf"), "w") as main_cf:
            main_cf.write(_MAIN_CF.format(root=self.root))

    def _postfix(self, command):
        return subprocess.run([POSTFIX, "-c", os.path.join(self.root, "conf"), command],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=60, check=False)

    def _start_guard(self):
        # Stops the instance should the bench die without its clean-up.
        script = ('while kill -0 %d 2>/dev/null; do sleep 1; done; '
                  '%s -c "%s/conf" stop >/dev/null 2>&1; rm -rf "%s"'
                  % (os.getpid(), POSTFIX, self.root, self.root))
        self._guard = subprocess.Popen(["/bin/sh", "-c", script], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       start_new_session=True)

    def _await_banner(self):
        deadline = time.monotonic() + 20
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=5) as probe:
                    if probe.recv(512).startswith(b"220"):
                        probe.sendall(b"QUIT\r\n")
                        return
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise RuntimeError("postfix never greeted on port %d" % self.port)
            time.sleep(0.1)

    def queued(self):
        count = 0
        for queue in _QUEUES:
            for _, _, names in os.walk(os.path.join(self.root, "queue", queue)):
                count += len(names)
        return count

    def wait_idle(self, timeout=120):
        """Waits until every message handed over has been discarded, so that no delivery
        runs beside the next sender."""
        deadline = time.monotonic() + timeout
        while self.queued() and time.monotonic() < deadline:
            time.sleep(0.02)

    def _log(self):
        try:
            with open(os.path.join(self.root, "maillog"), "rb") as log:
                return log.read()
        except OSError:
            return b""

    def mark(self):
        return len(self._log())

    def delivered(self, mark, expect):
        """(messages, bytes of the last) that the queue manager took since mark."""
        self.wait_idle()
        deadline = time.monotonic() + 5
        while True:
            sizes = _SIZE.findall(self._log()[mark:])
            if len(sizes) >= expect or time.monotonic() > deadline:
                return len(sizes), int(sizes[-1]) if sizes else None
            time.sleep(0.05)

    def stop(self):
        if self.root is None:
            return
        if self._guard is not None:
            self._guard.kill()
            self._guard.wait()
            self._guard = None
        pid = self._master_pid()
        if pid is not None:
            self._postfix("stop")
            deadline = time.monotonic() + 10
            while os.path.exists("/proc/%d" % pid) and time.monotonic() < deadline:
                time.sleep(0.05)
            if os.path.exists("/proc/%d" % pid):
                os.kill(pid, signal.SIGKILL)
        shutil.rmtree(self.root, ignore_errors=True)
        self.root = None

    def _master_pid(self):
        try:
            with open(os.path.join(self.root, "queue", "pid", "master.pid")) as pid_file:
                return int(pid_file.read().split()[0])
        except (OSError, ValueError, IndexError):
            return None
