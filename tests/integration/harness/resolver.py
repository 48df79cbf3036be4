"""A network namespace with a resolver of the test's choosing, for name lookups that fail in a
known way: "nxdomain" (the name does not exist), "silent" (the resolver never answers) or
"absent" (nothing listens where the resolver should be). The namespace's own resolv.conf, which
'ip netns exec' puts in place, names 127.0.0.1 inside it; nothing leaves the namespace."""

import itertools
import os
import shutil
import subprocess

from harness.netns import Namespaces, NamespaceUnavailable, ip_step

_HARNESS_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_serial = itertools.count()
# The system's resolver would wait this long for a silent server, far past any test's limit.
_RESOLV_CONF = "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n"


def _ip():
    return shutil.which("ip") or "/usr/sbin/ip"


class ResolverNamespace(Namespaces):
    """mode "txt" serves the TXT records of records_file (see harness.dns_stub)."""

    def __init__(self, mode, records_file=None):
        self.mode = mode
        self.records_file = records_file
        self.name = "velbrook-dns-%d-%d" % (os.getpid(), next(_serial))
        self._config_dir = os.path.join("/etc/netns", self.name)
        self._made = False
        self._stub = None

    def _make(self):
        ip_step("netns", "add", self.name)
        self._made = True
        ip_step("-n", self.name, "link", "set", "lo", "up")
        os.makedirs(self._config_dir, exist_ok=True)
        with open(os.path.join(self._config_dir, "resolv.conf"), "w") as config:
            config.write(_RESOLV_CONF)
        if self.mode != "absent":
            self._stub = subprocess.Popen(
                self.prefix() + ["/usr/bin/python3", "-m", "harness.dns_stub", self.mode]
                + ([self.records_file] if self.records_file else []),
                cwd=_HARNESS_PARENT, stdout=subprocess.PIPE, text=True,
                env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
            if self._stub.stdout.readline().strip() != "ready":
                raise NamespaceUnavailable("the resolver in the namespace did not start")

    def prefix(self):
        """A command prefix that runs a program inside the namespace."""
        return [_ip(), "netns", "exec", self.name]

    def remove(self):
        if self._stub is not None:
            self._stub.kill()
            self._stub.wait()
            self._stub.stdout.close()
            self._stub = None
        if self._made:
            subprocess.run([_ip(), "netns", "del", self.name], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=30, check=False)
            self._made = False
        shutil.rmtree(self._config_dir, ignore_errors=True)
