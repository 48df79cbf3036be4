"""IPv6, and every address of a host tried: aiosmtpd and the sendmail interface on [::1], and
network namespaces whose hosts file gives a name a dead first address, IPv6 addresses alone,
or addresses of which none answers."""

import email
import email.policy
import mailbox
import os
import shutil
import subprocess
import tempfile
import unittest
import uuid

from harness import RecordingServer, ipv6_unavailable, run_tool, send_args
from harness.certs import TestCertificates, openssl_unavailable
from harness.hosts_namespace import PORT, HostsNamespace
from harness.netns import NamespaceUnavailable
from harness.status import NO_HOST, TEMPORARY

SENDER = "alice@example.org"
RECIPIENT = "bob@example.test"


class LoopbackTest(unittest.TestCase):
    def setUp(self):
        reason = ipv6_unavailable()
        if reason:
            self.skipTest(reason)

    def server(self, **parameters):
        server = RecordingServer(host="::1", **parameters)
        server.__enter__()
        self.addCleanup(server.__exit__, None, None, None)
        return server

    def test_an_ipv6_server_is_reached_in_each_way_of_writing_it(self):
        server = self.server()
        cases = [
            ("bracketed, with a port", "[::1]:%d" % server.port),
            # Only the last colon followed by digits is a port, as for any host.
            ("unbracketed, the last colon the port's", "::1:%d" % server.port),
        ]
        for name, address in cases:
            with self.subTest(name):
                message = server.deliver(self, send_args(address, SENDER, RECIPIENT, name),
                                         stdin=b"over IPv6\n")
                self.assertEqual(message.rcpt_tos, [RECIPIENT])
                self.assertTrue(message.body.startswith(b"over IPv6\r\n"), message.body)
                # The greeting names this host, or else the IPv6 address literal of RFC 5321.
                if message.helo.startswith("["):
                    self.assertEqual(message.helo, "[IPv6:::1]")

    def test_the_trace_names_the_ipv6_peer(self):
        server = self.server()
        result = run_tool(send_args("[::1]:%d" % server.port), stdin=b"x\n", options=["-v"])
        self.assertEqual(result.status, 0, result.stderr)
        self.assertIn("* connected to ::1 port %d" % server.port, result.error_lines())

    def test_a_bracketed_literal_without_a_port_takes_port_25(self):
        result = run_tool(send_args("[::1]"), stdin=b"x\n", options=["-v", "--timeout", "5"])
        # Whatever listens on [::1]:25 here, if anything, the port is 25.
        self.assertIn("::1 port 25", result.stderr)

    def test_ipv6_loopback_counts_as_this_machine_for_a_login(self):
        server = self.server(logins={b"carol": b"s3cret"})
        message = server.deliver(self, ["[::1]:%d" % server.port, "carol", "s3cret", SENDER,
                                        RECIPIENT, "login"], stdin=b"x\n")
        self.assertEqual(message.rcpt_tos, [RECIPIENT])
        self.assertEqual([(a.user, a.accepted, a.tls) for a in server.logins],
                         [(b"carol", True, None)])

    def test_tls_checks_the_certificate_for_the_ipv6_address(self):
        reason = openssl_unavailable()
        if reason:
            self.skipTest(reason)
        certificates = TestCertificates()
        self.addCleanup(certificates.remove)
        server = self.server(tls="implicit", certificate=certificates.localhost)
        message = server.deliver(self, send_args("[::1]:%d" % server.port), stdin=b"x\n",
                                 options=["--tls", "implicit", "--cafile", certificates.ca])
        self.assertIsNotNone(message.tls)
        # An address is no host name, so the handshake names none (RFC 6066).
        self.assertEqual(server.server_names, [None])

    def test_a_literal_of_the_family_left_out_is_refused(self):
        cases = [
            ("-4", "[::1]:2525", "'::1' is an IPv6 address, and only IPv4 may be used"),
            ("-6", "127.0.0.1:2525", "'127.0.0.1' is an IPv4 address, and only IPv6 may be used"),
        ]
        for option, address, detail in cases:
            with self.subTest(option):
                result = run_tool(send_args(address), stdin=b"x\n", options=[option])
                result.single_error_line(
                    self, NO_HOST, "velbrook-send: ERROR resolving hostname: " + detail)

    def test_sendmail_relays_to_an_ipv6_account(self):
        server = self.server()
        home = tempfile.mkdtemp(prefix="velbrook-ipv6-")
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        config = os.path.join(home, "config")
        with open(config, "w") as file:
            file.write("account default\nhost ::1\nport %d\nfrom %s\ntls off\ntimeout 10\n"
                       % (server.port, SENDER))
        done = subprocess.run([os.environ["VELBROOK_SENDMAIL"], "-C", config, "-i", RECIPIENT],
                              input=b"Subject: v6\n\nrelayed\n", stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60, check=False,
                              env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home})
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertEqual([m.rcpt_tos for m in server.messages], [[RECIPIENT]])
        self.assertEqual(server.messages[0].body, b"relayed\r\n")


class HostsTest(unittest.TestCase):
    """Each test runs servers and the tool inside a namespace of its own, on PORT."""

    def namespace(self, hosts, addresses=()):
        try:
            namespace = HostsNamespace(hosts, addresses)
            namespace.__enter__()
        except NamespaceUnavailable as reason:
            self.skipTest(str(reason))
        self.addCleanup(namespace.__exit__, None, None, None)
        return namespace

    def mailbox_server(self, namespace, address):
        maildir = os.path.join(tempfile.mkdtemp(prefix="velbrook-ipv6-"), "inbox")
        self.addCleanup(shutil.rmtree, os.path.dirname(maildir), ignore_errors=True)
        namespace.start("serve_mailbox", address, str(PORT), maildir)
        return maildir

    def send(self, namespace, host, options=(), token=None):
        return run_tool(send_args("%s:%d" % (host, PORT), SENDER, RECIPIENT, token or "x"),
                        stdin=b"by name\n", options=list(options), wrapper=namespace.prefix())

    def assertStored(self, maildir, token):
        stored = [email.message_from_bytes(m.as_bytes(), policy=email.policy.default)
                  for m in mailbox.Maildir(maildir, create=False)]
        self.assertEqual([str(m["Subject"]).strip() for m in stored], [token])
        self.assertTrue(stored[0].get_content().startswith("by name\n"))

    def test_a_dead_first_address_costs_a_stagger_not_the_time_limit(self):
        dead = "2001:db8::dead"
        namespace = self.namespace({"mail.test": [dead, "127.0.0.1"]}, [dead])
        self.assertEqual(namespace.resolved("mail.test"), [dead, "127.0.0.1"])
        namespace.start("serve_dead", dead, str(PORT))
        maildir = self.mailbox_server(namespace, "127.0.0.1")
        token = uuid.uuid4().hex
        # Waiting for the dead address alone would use up the whole limit.
        result = self.send(namespace, "mail.test", ["--timeout", "5"], token)
        self.assertEqual((result.status, result.stderr), (0, ""))
        self.assertStored(maildir, token)

    def test_an_ipv6_only_server_is_reached_by_name_and_not_over_ipv4(self):
        # Not ::1, which the hosts file also gives as 127.0.0.1 to an IPv4 lookup.
        address = "2001:db8::6"
        namespace = self.namespace({"v6.test": [address]}, [address])
        maildir = self.mailbox_server(namespace, address)
        token = uuid.uuid4().hex
        result = self.send(namespace, "v6.test", ["--timeout", "5"], token)
        self.assertEqual((result.status, result.stderr), (0, ""))
        self.assertStored(maildir, token)
        line = self.send(namespace, "v6.test", ["-4"]).single_error_line(self, NO_HOST)
        self.assertTrue(line.startswith("velbrook-send: ERROR resolving hostname: 'v6.test': "
                                        "no IPv4 address: "), line)

    def test_a_failure_names_every_address_tried(self):
        other = "2001:db8::2"
        namespace = self.namespace({"multi.test": [other, "127.0.0.1"]}, [other])
        self.assertEqual(namespace.resolved("multi.test"), [other, "127.0.0.1"])
        self.send(namespace, "multi.test").single_error_line(
            self, TEMPORARY,
            "velbrook-send: ERROR connecting to server: %s port %d: Connection refused; "
            "127.0.0.1 port %d: Connection refused" % (other, PORT, PORT))

    def test_an_address_that_fails_at_once_is_named_with_its_reason(self):
        # Nothing routes to 198.51.100.7 in the namespace: its connect fails before any wait.
        unroutable = "198.51.100.7"
        dead = "2001:db8::dead"
        cases = [
            ("alone", [unroutable], None),
            ("beside a refusing one", [unroutable, "127.0.0.1"], None),
            ("behind a dead one", [dead, unroutable], dead),
        ]
        for name, addresses, dead_address in cases:
            with self.subTest(name):
                namespace = self.namespace({"down.test": addresses},
                                           [dead] if dead_address else [])
                if dead_address:
                    namespace.start("serve_dead", dead_address, str(PORT))
                order = namespace.resolved("down.test")
                self.assertEqual(sorted(order), sorted(addresses))
                result = self.send(namespace, "down.test", ["--timeout", "1"])
                line = result.single_error_line(self, TEMPORARY)
                self.assertIn("%s port %d: Network is unreachable" % (unroutable, PORT), line)
                if dead_address:
                    self.assertTrue(line.startswith(
                        "velbrook-send: ERROR timed out waiting for the server: connecting to "
                        "%s port %d: not done within 1 s; " % (dead, PORT)), line)
                else:
                    self.assertTrue(line.startswith("velbrook-send: ERROR connecting to server: "),
                                    line)
                    self.assertEqual(line.count(": Connection refused"), len(addresses) - 1)

    def test_a_race_of_dead_refused_and_live_addresses_reaches_the_live_one(self):
        dead, refusing, live = "2001:db8::dead", "127.0.0.2", "127.0.0.3"
        namespace = self.namespace({"race.test": [dead, refusing, live]}, [dead])
        self.assertEqual(namespace.resolved("race.test"), [dead, refusing, live])
        namespace.start("serve_dead", dead, str(PORT))
        maildir = self.mailbox_server(namespace, live)
        token = uuid.uuid4().hex
        # The dead address holds its attempt open, the refused one hands over at once: one
        # second is enough for the live one.
        result = self.send(namespace, "race.test", ["--timeout", "1", "-v"], token)
        self.assertEqual(result.status, 0, result.stderr)
        self.assertIn("* connected to %s port %d" % (live, PORT), result.error_lines())
        self.assertStored(maildir, token)

    def test_the_time_limit_covers_every_attempt(self):
        dead = "2001:db8::dead"
        namespace = self.namespace({"dead.test": [dead, "127.0.0.1"]}, [dead])
        for address in (dead, "127.0.0.1"):
            namespace.start("serve_dead", address, str(PORT))
        self.send(namespace, "dead.test", ["--timeout", "1"]).single_error_line(
            self, TEMPORARY,
            "velbrook-send: ERROR timed out waiting for the server: connecting to %s port %d, "
            "127.0.0.1 port %d: not done within 1 s" % (dead, PORT, PORT))


if __name__ == "__main__":
    unittest.main()
