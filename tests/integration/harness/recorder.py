"""An aiosmtpd server on a loopback port that keeps every message it accepts, optionally with
logins and with STARTTLS or implicit TLS."""

import email
import email.policy
import logging
import threading
import warnings
from dataclasses import dataclass, field
from typing import Optional

from aiosmtpd.controller import Controller

from harness.tool import run_tool
from aiosmtpd.smtp import SMTP, AuthResult, TLSSetupException


@dataclass
class LoginAttempt:
    mechanism: str
    user: bytes
    password: bytes
    accepted: bool
    tls: Optional[str] = None  # TLS version and cipher the login came over


@dataclass
class ReceivedMessage:
    mail_from: str
    rcpt_tos: list
    helo: str
    raw: bytes  # as received, after the server removed dot-stuffing
    tls: Optional[str] = None  # TLS version and cipher the message came over
    parsed: email.message.EmailMessage = field(init=False, repr=False)

    def __post_init__(self):
        self.parsed = email.message_from_bytes(self.raw, policy=email.policy.default)

    @property
    def body(self):
        return self.raw.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in self.raw else b""


def _tls_of(smtp):
    """The version and cipher as OpenSSL names them, such as "TLSv1.3 TLS_AES_256_GCM_SHA384"."""
    ssl_object = smtp.transport.get_extra_info("ssl_object") if smtp.transport else None
    return "%s %s" % (ssl_object.version(), ssl_object.cipher()[0]) if ssl_object else None


class _RefusedHandshakes(logging.Filter):
    """Drops aiosmtpd's report of a handshake the client broke off, which TLS tests cause."""

    def filter(self, record):
        return not (record.exc_info and isinstance(record.exc_info[1], TLSSetupException))


_REFUSED_HANDSHAKES = _RefusedHandshakes()


class _Handler:
    def __init__(self, server):
        self.server = server

    async def handle_DATA(self, smtp, session, envelope):
        self.server._add(ReceivedMessage(envelope.mail_from, list(envelope.rcpt_tos),
                                         session.host_name, bytes(envelope.original_content),
                                         _tls_of(smtp)))
        return "250 2.0.0 accepted"


class _Controller(Controller):
    """Learns the port from the listening socket, so port 0 takes a free one and none is guessed."""

    def __init__(self, owner, handler, host="127.0.0.1", port=0, ssl_context=None,
                 **smtp_parameters):
        super().__init__(handler, hostname=host, port=port, ssl_context=ssl_context,
                         server_hostname="aiosmtpd.test", **smtp_parameters)
        self.owner = owner

    def factory(self):
        self.owner._connected()
        return SMTP(self.handler, **self.SMTP_kwargs)

    def _trigger_server(self):
        self.port = self.server.sockets[0].getsockname()[1]
        super()._trigger_server()


class RecordingServer:
    """With logins (a dict of user bytes to password bytes) the server offers AUTH and takes
    mail only after a login; excluded names mechanisms it does not offer. tls "starttls" takes
    mail only after STARTTLS and offers AUTH only then; "implicit" speaks TLS from the first
    byte; both present certificate (a harness.certs.Certificate). Without tls, AUTH goes over
    plain TCP."""

    def __init__(self, logins=None, excluded=(), tls=None, certificate=None, port=0,
                 host="127.0.0.1"):
        self._lock = threading.Lock()
        self._messages = []
        self._logins = []
        self._connections = 0
        self._server_names = []
        self.host = host
        parameters = {"port": port, "host": host}
        if tls is not None:
            logging.getLogger("mail.log").addFilter(_REFUSED_HANDSHAKES)
            context = certificate.server_context()
            context.sni_callback = self._named
            if tls == "starttls":
                parameters.update(tls_context=context, require_starttls=True)
            elif tls == "implicit":
                parameters.update(ssl_context=context)
            else:
                raise ValueError("tls must be None, 'starttls' or 'implicit', not %r" % (tls,))
        if logins is not None:
            # Implicit TLS is TLS too, though aiosmtpd counts only STARTTLS as such.
            require_tls = tls == "starttls"
            if not require_tls:
                # aiosmtpd warns on every session of what these tests mean to do.
                warnings.filterwarnings("ignore", "Requiring AUTH while not requiring TLS")
            logging.getLogger("mail.log").setLevel(logging.ERROR)
            self._accounts = dict(logins)
            parameters.update(auth_required=True, auth_require_tls=require_tls,
                              auth_exclude_mechanism=list(excluded),
                              authenticator=self._authenticate)
        self._controller = _Controller(self, _Handler(self), **parameters)

    def _authenticate(self, smtp, session, envelope, mechanism, credentials):
        accepted = self._accounts.get(credentials.login) == credentials.password
        with self._lock:
            self._logins.append(LoginAttempt(mechanism, credentials.login, credentials.password,
                                             accepted, _tls_of(smtp)))
        # handled=False makes aiosmtpd answer a refusal with 535; True would leave it unanswered.
        return AuthResult(success=accepted, handled=False, auth_data=credentials)

    def _named(self, ssl_object, server_name, context):
        with self._lock:
            self._server_names.append(server_name)

    def __enter__(self):
        self._controller.start()
        with self._lock:
            # The controller's own start-up probe is no client.
            self._connections = 0
            self._server_names = []
        return self

    def __exit__(self, *exc):
        self._controller.stop()

    @property
    def port(self):
        return self._controller.port

    @property
    def address(self):
        """HOST:PORT, an IPv6 host in brackets."""
        host = "[%s]" % self.host if ":" in self.host else self.host
        return "%s:%d" % (host, self._controller.port)

    @property
    def messages(self):
        with self._lock:
            return list(self._messages)

    @property
    def logins(self):
        with self._lock:
            return list(self._logins)

    @property
    def server_names(self):
        """The name the client sent (SNI) in each TLS handshake, None where it sent none."""
        with self._lock:
            return list(self._server_names)

    @property
    def connections(self):
        with self._lock:
            return self._connections

    def deliver(self, test, args, stdin=b"", options=()):
        """Runs the tool, asserts that it succeeded in silence and that exactly one message
        arrived, and returns that message."""
        before = len(self.messages)
        result = run_tool(args, stdin=stdin, options=options)
        test.assertEqual((result.status, result.stdout, result.stderr), (0, "", ""))
        test.assertEqual(len(self.messages), before + 1)
        return self.messages[-1]

    def _add(self, message):
        with self._lock:
            self._messages.append(message)

    def _connected(self):
        with self._lock:
            self._connections += 1
