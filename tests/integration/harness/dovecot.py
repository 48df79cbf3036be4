"""A Dovecot LMTP server private to the tests: its own configuration, run and state
directories and Maildirs under a temporary directory, listening on a free loopback port. Its
users come from a passwd file; each may have a storage quota, so that a message fits one
mailbox and not another, which LMTP then says recipient by recipient after the message.
The system's Dovecot, if any, is never touched."""

import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time

DOVECOT = "/usr/sbin/dovecot"
LMTP = "/usr/lib/dovecot/lmtp"
USER = "dovecot"

_CONF = """\
base_dir = {root}/run
state_dir = {root}/state
log_path = {root}/dovecot.log
protocols = lmtp
listen = 127.0.0.1
ssl = no
default_internal_user = {user}
default_internal_group = {user}
default_login_user = {user}
first_valid_uid = 1
mail_location = maildir:{root}/mail/%n
mail_plugins = quota
plugin {{
  quota = maildir:User quota
}}
passdb {{
  driver = passwd-file
  args = {root}/users
}}
userdb {{
  driver = passwd-file
  args = {root}/users
}}
service lmtp {{
  inet_listener lmtp {{
    address = 127.0.0.1
    port = {port}
  }}
}}
"""


def dovecot_unavailable():
    for path in (DOVECOT, LMTP):
        if not os.path.exists(path):
            return "%s is not installed (Debian dovecot-lmtpd)" % path
    try:
        pwd.getpwnam(USER)
    except KeyError:
        return "there is no user %s to run Dovecot's processes as" % USER
    if os.geteuid() != 0:
        return "Dovecot's master process needs root"
    return None


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class DovecotLmtp:
    """users maps a local part to its quota in bytes, None for none: "user@DOMAIN" is the
    address LMTP takes for it."""

    DOMAIN = "example.test"

    def __init__(self, users):
        self.users = dict(users)
        self.root = None
        self.port = None
        self._master = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self.root = tempfile.mkdtemp(prefix="velbrook-dovecot-")
        entry = pwd.getpwnam(USER)
        for name in ("run", "state", "mail"):
            os.mkdir(os.path.join(self.root, name))
        os.chown(os.path.join(self.root, "mail"), entry.pw_uid, entry.pw_gid)
        os.chmod(self.root, 0o755)
        with open(os.path.join(self.root, "users"), "w") as users:
            for name, quota in self.users.items():
                extra = "userdb_quota_rule=*:bytes=%d" % quota if quota is not None else ""
                users.write("%s@%s::%d:%d::%s/mail/%s::%s\n"
                            % (name, self.DOMAIN, entry.pw_uid, entry.pw_gid, self.root, name,
                               extra))
        self.port = _free_port()
        with open(self.conf, "w") as conf:
            conf.write(_CONF.format(root=self.root, port=self.port, user=USER))
        self._master = subprocess.Popen([DOVECOT, "-F", "-c", self.conf],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self._await_greeting()

    @property
    def conf(self):
        return os.path.join(self.root, "dovecot.conf")

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port

    def _await_greeting(self):
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self._master.poll() is not None:
                raise RuntimeError("dovecot ended: %s %s" % (
                    self._master.stderr.read().decode(errors="replace"), self.log()))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2) as probe:
                    if probe.recv(512).startswith(b"220 "):
                        return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("dovecot did not greet within 15 s: %s" % self.log())

    def log(self):
        try:
            with open(os.path.join(self.root, "dovecot.log"), errors="replace") as log:
                return log.read()
        except OSError:
            return ""

    def delivered(self, name):
        """The messages in the user's Maildir, as bytes."""
        found = []
        for folder in ("new", "cur"):
            directory = os.path.join(self.root, "mail", name, folder)
            if os.path.isdir(directory):
                for file in sorted(os.listdir(directory)):
                    with open(os.path.join(directory, file), "rb") as message:
                        found.append(message.read())
        return found

    def stop(self):
        if self._master is not None and self._master.poll() is None:
            self._master.send_signal(signal.SIGTERM)
            try:
                self._master.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._master.kill()
                self._master.wait()
        if self._master is not None:
            self._master.stderr.close()
        if self.root:
            shutil.rmtree(self.root, ignore_errors=True)
