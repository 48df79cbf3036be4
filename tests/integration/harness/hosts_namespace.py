"""A network namespace with nothing but its loopback interface, extra addresses on it and a
hosts file of the test's choosing: a host name with several addresses, some of them dead, or
with IPv6 addresses alone. Servers and the client all run inside it, so nothing leaves it."""

import itertools
import os
import shutil
import subprocess

from harness.netns import Namespaces, NamespaceUnavailable, ip_step

_HARNESS_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_serial = itertools.count()
# What the hosts file leaves out goes to a resolver in the namespace that knows no name, as
# a resolver answers for a name without addresses of the family asked for.
_RESOLV_CONF = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"
PORT = 2525  # free in a namespace of its own


def _ip():
    return shutil.which("ip") or "/usr/sbin/ip"


class HostsNamespace(Namespaces):
    def __init__(self, hosts, addresses=()):
        """hosts: {name: [address, ...]} in the order the hosts file lists them; addresses:
        extra addresses of the loopback interface, such as "2001:db8::2" or "192.0.2.2"."""
        self.hosts = hosts
        self.addresses = addresses
        self.name = "velbrook-hosts-%d-%d" % (os.getpid(), next(_serial))
        self._config_dir = os.path.join("/etc/netns", self.name)
        self._made = False
        self._processes = []

    def _make(self):
        ip_step("netns", "add", self.name)
        self._made = True
        ip_step("-n", self.name, "link", "set", "lo", "up")
        for address in self.addresses:
            if ":" in address:
                ip_step("-n", self.name, "addr", "add", address + "/128", "dev", "lo", "nodad")
            else:
                ip_step("-n", self.name, "addr", "add", address + "/32", "dev", "lo")
        os.makedirs(self._config_dir, exist_ok=True)
        with open(os.path.join(self._config_dir, "resolv.conf"), "w") as config:
            config.write(_RESOLV_CONF)
        # Without "multi on" the hosts file yields only the first address of a name.
        with open(os.path.join(self._config_dir, "host.conf"), "w") as config:
            config.write("multi on\n")
        with open(os.path.join(self._config_dir, "hosts"), "w") as hosts:
            hosts.write("127.0.0.1 localhost\n::1 localhost\n")
            for name, addresses in self.hosts.items():
                hosts.writelines("%s %s\n" % (address, name) for address in addresses)
        self.start("dns_stub", "nxdomain")

    def prefix(self):
        """A command prefix that runs a program inside the namespace."""
        return [_ip(), "netns", "exec", self.name]

    def resolved(self, name):
        """The addresses of name in the order the system's resolver gives them."""
        script = ("import socket, sys\n"
                  "for entry in socket.getaddrinfo(sys.argv[1], 25, type=socket.SOCK_STREAM):\n"
                  "    print(entry[4][0])\n")
        done = subprocess.run(self.prefix() + ["/usr/bin/python3", "-c", script, name],
                              stdout=subprocess.PIPE, text=True, timeout=30, check=False)
        return done.stdout.split()

    def start(self, module, *args):
        """python3 -m harness.MODULE ARGS inside the namespace, once it says it is ready."""
        process = subprocess.Popen(
            self.prefix() + ["/usr/bin/python3", "-m", "harness." + module] + list(args),
            cwd=_HARNESS_PARENT, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        self._processes.append(process)
        if process.stdout.readline().strip() != "ready":
            raise NamespaceUnavailable("harness.%s did not start in the namespace" % module)
        return process

    def remove(self):
        for process in self._processes:
            if process.poll() is None:
                process.kill()
            process.wait()
            for stream in (process.stdin, process.stdout):
                stream.close()
        self._processes = []
        if self._made:
            subprocess.run([_ip(), "netns", "del", self.name], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=30, check=False)
            self._made = False
        shutil.rmtree(self._config_dir, ignore_errors=True)
