"""A Postfix instance private to the tests: its own configuration, queue, data and mail
directories under a temporary directory, listening on a free loopback port, delivering to
virtual Maildir mailboxes. The system's default instance is never touched."""

import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from harness.certs import TestCertificates

POSTFIX = "/usr/sbin/postfix"
SASLPASSWD2 = "/usr/sbin/saslpasswd2"
DOMAIN = "example.test"
HOSTNAME = "mx.velbrook.test"
SASL_REALM = "velbrook.test"

# Chroot is off everywhere: a chroot would need copies of system files inside the queue.
_MASTER_CF = """\
{listen} inet n - n - - smtpd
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
proxywrite unix  - - n -  1 proxymap
showq      unix  n - n -  - showq
error      unix  - - n -  - error
retry      unix  - - n -  - error
discard    unix  - - n -  - discard
virtual    unix  - n n -  - virtual
anvil      unix  - - n -  1 anvil
scache     unix  - - n -  1 scache
postlog    unix-dgram n - n - 1 postlogd
"""

# Nothing may leave loopback: no DNS, no outbound SMTP, not even for a bounce.
_MAIN_CF = """\
compatibility_level = 3.6
queue_directory = {root}/queue
data_directory = {root}/data
maillog_file = {root}/maillog
maillog_file_prefixes = {root}
syslog_name = postfix-velbrook-test
myhostname = {hostname}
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
default_transport = error:outbound mail is disabled in tests
relay_transport = error:outbound mail is disabled in tests
smtp_dns_support_level = disabled
smtpd_peername_lookup = no
biff = no
virtual_mailbox_domains = {domain}
virtual_mailbox_maps = texthash:{root}/conf/vmailbox
virtual_mailbox_base = {root}/mail
virtual_uid_maps = static:{uid}
virtual_gid_maps = static:{gid}
strict_rfc821_envelopes = yes
smtpd_helo_required = yes
smtpd_helo_restrictions = reject_invalid_helo_hostname, reject_non_fqdn_helo_hostname
smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination
"""


# Cyrus SASL with its own password database: no saslauthd, no system accounts. Logins are
# plain text over plain TCP, as in the tests; Postfix forbids only anonymous ones by default.
# Debian's Postfix reads smtpd.conf from $config_directory/sasl whatever cyrus_sasl_config_path
# says; both name the same directory here.
_MAIN_CF_SASL = """\
smtpd_sasl_auth_enable = yes
smtpd_sasl_type = cyrus
smtpd_sasl_path = smtpd
cyrus_sasl_config_path = {sasl}
smtpd_sasl_local_domain = {realm}
smtpd_sasl_security_options = noanonymous
smtpd_sasl_authenticated_header = yes
"""

_SMTPD_CONF = """\
pwcheck_method: auxprop
auxprop_plugin: sasldb
mech_list: PLAIN LOGIN
sasldb_path: {sasl}/sasldb2
"""


# Submission: STARTTLS before anything else, and logins only after it.
_TLS_LISTENER = """\
127.0.0.1:{port} inet n - n - - smtpd
  -o smtpd_tls_security_level=encrypt
  -o smtpd_tls_auth_only=yes
  -o smtpd_sasl_auth_enable=yes
  -o smtpd_tls_cert_file={cert}
  -o smtpd_tls_key_file={key}
  -o smtpd_tls_received_header=yes
tlsmgr     unix  - - n 1000? 1 tlsmgr
"""


START_ATTEMPTS = 4
START_SECONDS = 30
GREETING_SECONDS = 15
STOP_SECONDS = 3


def postfix_unavailable():
    """Why a private Postfix cannot run here, or None."""
    if not os.access(POSTFIX, os.X_OK):
        mta = _other_mail_transport_agent()
        if mta:
            return ("Postfix is not installed: installing it would remove the installed mail "
                    "transport agent %s" % mta)
        return "Postfix is not installed (%s missing)" % POSTFIX
    if os.geteuid() != 0:
        return "a private Postfix instance needs root"
    try:
        pwd.getpwnam("postfix")
    except KeyError:
        return "the 'postfix' user does not exist"
    return None


def _other_mail_transport_agent():
    """The installed package that provides mail-transport-agent, or None."""
    try:
        listed = subprocess.run(["dpkg-query", "-W", "-f=${Package}\t${Status}\t${Provides}\n"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                timeout=30, check=False).stdout
    except (OSError, subprocess.TimeoutExpired):
        return None
    for line in listed.splitlines():
        package, status, provides = (line.split("\t") + ["", ""])[:3]
        if status == "install ok installed" and "mail-transport-agent" in provides:
            return package
    return None


def sasl_unavailable():
    """Why the private Postfix cannot offer logins here, or None."""
    if not os.access(SASLPASSWD2, os.X_OK):
        return "saslpasswd2 is not installed (Debian package sasl2-bin)"
    if "cyrus" not in subprocess.run(["/usr/sbin/postconf", "-a"], stdout=subprocess.PIPE,
                                     text=True, check=False).stdout.split():
        return "this Postfix has no Cyrus SASL support"
    return None


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return True


class PostfixInstance:
    """With logins (a dict of user name to password, both str) it offers AUTH PLAIN and LOGIN
    for those users in realm SASL_REALM, and on login_only_address AUTH LOGIN alone. With tls
    as well, tls_address is a submission listener that demands STARTTLS and offers logins
    only after it, with a certificate for localhost and 127.0.0.1 signed by the CA in ca_file.
    The other listeners offer no TLS. data_only_address is a plain listener that does not
    offer CHUNKING, so that a client there sends with DATA what it sends elsewhere with BDAT. message_size_limit, in bytes, replaces Postfix's own
    (10240000); its EHLO reply declares it with SIZE. With ipv6, the plain listener takes
    [::1] as well, on the same port (ipv6_address)."""

    def __init__(self, mailboxes=("inbox",), logins=None, tls=False, message_size_limit=None,
                 ipv6=False):
        self.ipv6 = ipv6
        self.mailboxes = list(mailboxes)
        self.message_size_limit = message_size_limit
        self.logins = dict(logins) if logins else None
        self.tls = bool(tls) and self.logins is not None
        self.root = None
        self.port = None
        self.login_only_port = None
        self.data_only_port = None
        self.tls_port = None
        self.ca_file = None
        self._guard = None

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port

    @property
    def ipv6_address(self):
        return "[::1]:%d" % self.port

    @property
    def login_only_address(self):
        return "127.0.0.1:%d" % self.login_only_port

    @property
    def data_only_address(self):
        return "127.0.0.1:%d" % self.data_only_port

    @property
    def tls_address(self):
        return "127.0.0.1:%d" % self.tls_port

    @property
    def conf(self):
        return os.path.join(self.root, "conf")

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self.root = tempfile.mkdtemp(prefix="velbrook-postfix-")
        try:
            self._configure()
            self._start_guard()
            self._start_listening()
        except BaseException:
            self.stop()
            raise

    def _start_listening(self):
        # A free port is only free until someone takes it, and a master that lost that race
        # never greets: each attempt takes new ports, within a bound.
        failure = None
        for attempt in range(1, START_ATTEMPTS + 1):
            self.port = _free_port()
            self.data_only_port = _free_port()
            if self.logins is not None:
                self.login_only_port = _free_port()
            if self.tls:
                self.tls_port = _free_port()
            self._write_master_cf()
            done = self._postfix("start")
            if done.returncode != 0:
                failure = "postfix start failed (attempt %d of %d):\n%s" % (
                    attempt, START_ATTEMPTS, done.stdout)
            else:
                failure = self._await_banner()
                if failure is None:
                    return
                failure += " (attempt %d of %d)" % (attempt, START_ATTEMPTS)
            self._stop_master()
        raise RuntimeError("%s\n%s" % (failure, self.log()))

    def _configure(self):
        postfix_user = pwd.getpwnam("postfix")
        os.chmod(self.root, 0o755)
        for name in ("conf", "queue", "data", "mail"):
            os.mkdir(os.path.join(self.root, name), 0o755)
        for name in ("data", "mail"):
            os.chown(os.path.join(self.root, name), postfix_user.pw_uid, postfix_user.pw_gid)
        with open(os.path.join(self.conf, "main.cf"), "w") as main_cf:
            main_cf.write(_MAIN_CF.format(root=self.root, hostname=HOSTNAME, domain=DOMAIN,
                                          uid=postfix_user.pw_uid, gid=postfix_user.pw_gid))
            if self.message_size_limit is not None:
                main_cf.write("message_size_limit = %d\n" % self.message_size_limit)
            if self.ipv6:
                main_cf.write("inet_interfaces = 127.0.0.1, [::1]\ninet_protocols = all\n"
                              "mynetworks = 127.0.0.0/8, [::1]/128\n")
        with open(os.path.join(self.conf, "vmailbox"), "w") as table:
            for box in self.mailboxes:
                table.write("%s@%s %s/%s/\n" % (box, DOMAIN, DOMAIN, box))
        if self.logins is not None:
            self._configure_sasl(postfix_user)
        if self.tls:
            self._configure_tls(postfix_user)

    def _configure_sasl(self, postfix_user):
        sasl = os.path.join(self.conf, "sasl")
        os.mkdir(sasl, 0o755)
        with open(os.path.join(self.conf, "main.cf"), "a") as main_cf:
            main_cf.write(_MAIN_CF_SASL.format(sasl=sasl, realm=SASL_REALM))
        with open(os.path.join(sasl, "smtpd.conf"), "w") as smtpd_conf:
            smtpd_conf.write(_SMTPD_CONF.format(sasl=sasl))
        database = os.path.join(sasl, "sasldb2")
        for user, password in self.logins.items():
            done = subprocess.run([SASLPASSWD2, "-f", database, "-p", "-c", "-u", SASL_REALM, user],
                                  input=password.encode(), stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, timeout=30, check=False)
            if done.returncode != 0:
                raise RuntimeError("saslpasswd2 failed for %r: %s" % (user, done.stdout))
        # smtpd reads the database as the postfix user.
        os.chown(database, 0, postfix_user.pw_gid)
        os.chmod(database, 0o640)

    def _configure_tls(self, postfix_user):
        tls = os.path.join(self.conf, "tls")
        os.mkdir(tls, 0o755)
        made = TestCertificates()
        try:
            self.ca_file = os.path.join(tls, "ca.pem")
            shutil.copyfile(made.ca, self.ca_file)
            for source, name, mode in ((made.localhost.cert, "server.pem", 0o644),
                                       (made.localhost.key, "server.key", 0o640)):
                shutil.copyfile(source, os.path.join(tls, name))
                os.chown(os.path.join(tls, name), 0, postfix_user.pw_gid)
                os.chmod(os.path.join(tls, name), mode)
        finally:
            made.remove()

    def _write_master_cf(self):
        with open(os.path.join(self.conf, "master.cf"), "w") as master_cf:
            master_cf.write(_MASTER_CF.format(listen="127.0.0.1:%d" % self.port))
            if self.ipv6:
                master_cf.write("[::1]:%d inet n - n - - smtpd\n" % self.port)
            master_cf.write("127.0.0.1:%d inet n - n - - smtpd"
                            " -o smtpd_discard_ehlo_keywords=chunking\n" % self.data_only_port)
            if self.login_only_port is not None:
                master_cf.write("127.0.0.1:%d inet n - n - - smtpd"
                                " -o smtpd_sasl_mechanism_filter=login\n" % self.login_only_port)
            if self.tls_port is not None:
                tls = os.path.join(self.conf, "tls")
                master_cf.write(_TLS_LISTENER.format(port=self.tls_port,
                                                     cert=os.path.join(tls, "server.pem"),
                                                     key=os.path.join(tls, "server.key")))

    def _postfix(self, command):
        return subprocess.run([POSTFIX, "-c", self.conf, command], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=START_SECONDS,
                              check=False)

    def _start_guard(self):
        # Stops this instance should the test process die without its clean-up (a ctest
        # time-out kills it outright), so no mail system outlives the suite.
        script = ('while kill -0 %d 2>/dev/null; do sleep 1; done; '
                  'read pid < "%s" && kill -9 -"$pid" "$pid"; rm -rf "%s"'
                  % (os.getpid(), self._pid_file(), self.root))
        self._guard = subprocess.Popen(["/bin/sh", "-c", script], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       start_new_session=True)

    def _await_banner(self):
        """None once every listener greets, else why not."""
        for port in (self.port, self.data_only_port, self.login_only_port, self.tls_port):
            if port is not None:
                failure = self._await_banner_on(port)
                if failure:
                    return failure
        return None

    def _await_banner_on(self, port):
        deadline = time.monotonic() + GREETING_SECONDS
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=2) as probe:
                    probe.settimeout(2)
                    if probe.recv(512).startswith(b"220"):
                        probe.sendall(b"QUIT\r\n")
                        return None
            except OSError:
                pass
            pid = self._master_pid()
            if pid is not None and _gone(pid):
                return "postfix exited before it greeted on port %d" % port
            if time.monotonic() > deadline:
                return "postfix never greeted on port %d within %d s" % (port, GREETING_SECONDS)
            time.sleep(0.1)

    def _pid_file(self):
        return os.path.join(self.root, "queue", "pid", "master.pid")

    def _master_pid(self):
        try:
            with open(self._pid_file()) as pid_file:
                return int(pid_file.read().split()[0])
        except (OSError, ValueError, IndexError):
            return None

    def stop(self):
        if self.root is None:
            return
        if self._guard is not None:
            self._guard.kill()
            self._guard.wait()
            self._guard = None
        self._stop_master()
        shutil.rmtree(self.root, ignore_errors=True)
        self.root = None

    def _stop_master(self):
        # The master ends its children on SIGTERM; "postfix stop" can hang, so it is not asked.
        pid = self._master_pid()
        if pid is None or _gone(pid):
            return
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + STOP_SECONDS
        while not _gone(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        for kill in (os.kill, os.killpg):  # the master leads its own session
            try:
                kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            os.remove(self._pid_file())
        except OSError:
            pass

    def log(self):
        try:
            with open(os.path.join(self.root, "maillog"), errors="replace") as maillog:
                return maillog.read()
        except OSError:
            return "(no mail log)"

    def maildir_files(self, mailbox):
        """Paths of the messages delivered to a mailbox."""
        found = []
        for sub in ("new", "cur"):
            folder = os.path.join(self.root, "mail", DOMAIN, mailbox, sub)
            if os.path.isdir(folder):
                found.extend(os.path.join(folder, name) for name in sorted(os.listdir(folder)))
        return found

    def files_holding(self, token):
        """Delivered or queued messages that contain token."""
        found = []
        for top in (os.path.join(self.root, "mail"), os.path.join(self.root, "queue")):
            for folder, _, names in os.walk(top):
                for name in names:
                    path = os.path.join(folder, name)
                    if not os.path.isfile(path):
                        continue  # opening the queue's fifos would block
                    try:
                        with open(path, "rb") as stored:
                            if token.encode() in stored.read():
                                found.append(path)
                    except OSError:
                        pass  # removed by Postfix meanwhile
        return found

    def wait_for_message(self, mailbox, token, timeout=15):
        """The delivered message containing token, as bytes; delivery is asynchronous."""
        deadline = time.monotonic() + timeout
        while True:
            for path in self.maildir_files(mailbox):
                with open(path, "rb") as message:
                    data = message.read()
                if token.encode() in data:
                    return data
            if time.monotonic() > deadline:
                raise AssertionError("no message with %r reached %s@%s:\n%s"
                                     % (token, mailbox, DOMAIN, self.log()))
            time.sleep(0.05)
