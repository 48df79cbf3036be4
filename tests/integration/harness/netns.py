"""Two network namespaces joined by a veth pair, for a server that is not on this machine's
loopback: the client side holds CLIENT_ADDRESS, the server side SERVER_ADDRESS (TEST-NET-2,
RFC 5737, a network this machine's own interfaces do not use). The test's own namespace is left
as it is, and nothing sent between the two namespaces can reach it."""

import itertools
import json
import os
import shutil
import subprocess

CLIENT_ADDRESS = "198.51.100.1"
SERVER_ADDRESS = "198.51.100.2"
_PREFIX = "/24"
_INTERFACE = "vb0"  # a name in each namespace, so it cannot clash with this machine's
_HARNESS_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_serial = itertools.count()


class NamespaceUnavailable(Exception):
    """Namespaces or veth pairs cannot be made here; the text says why."""


def _ip():
    return shutil.which("ip") or "/usr/sbin/ip"


def _run(*args):
    return subprocess.run([_ip()] + list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, timeout=30, check=False)


def ip_step(*args):
    """Runs ip with args; a failure means the namespaces cannot be made here."""
    done = _run(*args)
    if done.returncode != 0:
        raise NamespaceUnavailable("'ip %s' failed: %s" % (" ".join(args), done.stdout.strip()))


class Namespaces:
    """Made on entering, by _make(), and removed on leaving, or at once should making fail."""

    def __enter__(self):
        if os.geteuid() != 0:
            raise NamespaceUnavailable("network namespaces need root")
        if not os.access(_ip(), os.X_OK):
            raise NamespaceUnavailable("the ip command is not installed (Debian package iproute2)")
        try:
            self._make()
        except BaseException:
            self.remove()
            raise
        return self

    def __exit__(self, *exc):
        self.remove()


class NetworkPair(Namespaces):
    def __init__(self):
        tag = "%d-%d" % (os.getpid(), next(_serial))
        self.client = "velbrook-client-" + tag
        self.server = "velbrook-server-" + tag
        self._made = []
        self._guard = None

    def _make(self):
        for name in (self.client, self.server):
            ip_step("netns", "add", name)
            self._made.append(name)
        self._start_guard()
        ip_step("link", "add", _INTERFACE, "netns", self.client, "type", "veth",
                   "peer", "name", _INTERFACE, "netns", self.server)
        for name, address in ((self.client, CLIENT_ADDRESS), (self.server, SERVER_ADDRESS)):
            ip_step("-n", name, "addr", "add", address + _PREFIX, "dev", _INTERFACE)
            ip_step("-n", name, "link", "set", "lo", "up")
            ip_step("-n", name, "link", "set", _INTERFACE, "up")

    def _start_guard(self):
        # Removes the namespaces should the test process die without its clean-up.
        script = "while kill -0 %d 2>/dev/null; do sleep 1; done; %s" % (
            os.getpid(), "; ".join("%s netns del %s" % (_ip(), name) for name in self._made))
        self._guard = subprocess.Popen(["/bin/sh", "-c", script], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       start_new_session=True)

    def remove(self):
        if self._guard is not None:
            self._guard.kill()
            self._guard.wait()
            self._guard = None
        # Deleting a namespace deletes its end of the veth pair, and with it the other end.
        while self._made:
            _run("netns", "del", self._made.pop())

    def client_prefix(self):
        """A command prefix that runs a program on the client side."""
        return [_ip(), "netns", "exec", self.client]

    def start_peer(self, greeting, replies=None):
        """A scripted peer (harness.serve_peer) on the server side at SERVER_ADDRESS."""
        return RemotePeer([_ip(), "netns", "exec", self.server], greeting, replies or {})


class RemotePeer:
    def __init__(self, prefix, greeting, replies):
        self._process = subprocess.Popen(
            prefix + ["/usr/bin/python3", "-m", "harness.serve_peer", SERVER_ADDRESS],
            cwd=_HARNESS_PARENT, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            encoding="utf-8", env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        self.lines = self.commands = None
        self.connections = 0
        try:
            script = {"greeting": greeting.decode("latin-1"),
                      "replies": {verb: reply.decode("latin-1") for verb, reply in replies.items()}}
            self._process.stdin.write(json.dumps(script) + "\n")
            self._process.stdin.flush()
            port = self._process.stdout.readline().strip()
            if not port.isdigit():
                raise RuntimeError("the peer in the namespace did not start")
            self.address = "%s:%s" % (SERVER_ADDRESS, port)
        except BaseException:
            self.kill()
            raise

    @property
    def verbs(self):
        return [line.split(" ", 1)[0].upper() for line in self.commands]

    def finish(self, timeout=15):
        """Waits until the client has closed its connections, and takes the record."""
        self._process.stdin.close()
        try:
            record = json.loads(self._process.stdout.readline() or "null")
            self._process.wait(timeout)
        finally:
            self.kill()
        if record is None:
            raise AssertionError("the peer in the namespace kept no record")
        self.lines, self.commands = record["lines"], record["commands"]
        self.connections = record["connections"]

    def kill(self):
        if self._process.poll() is None:
            self._process.kill()
        self._process.wait()
        for stream in (self._process.stdin, self._process.stdout):
            if not stream.closed:
                stream.close()
