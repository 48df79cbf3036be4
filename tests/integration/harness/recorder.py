"""An aiosmtpd server on a free loopback port that keeps every message it accepts."""

import email
import email.policy
import logging
import threading
import warnings
from dataclasses import dataclass, field

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult


@dataclass
class LoginAttempt:
    mechanism: str
    user: bytes
    password: bytes
    accepted: bool


@dataclass
class ReceivedMessage:
    mail_from: str
    rcpt_tos: list
    helo: str
    raw: bytes  # as received, after the server removed dot-stuffing
    parsed: email.message.EmailMessage = field(init=False, repr=False)

    def __post_init__(self):
        self.parsed = email.message_from_bytes(self.raw, policy=email.policy.default)

    @property
    def body(self):
        return self.raw.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in self.raw else b""


class _Handler:
    def __init__(self, server):
        self.server = server

    async def handle_DATA(self, smtp, session, envelope):
        self.server._add(ReceivedMessage(envelope.mail_from, list(envelope.rcpt_tos),
                                         session.host_name, bytes(envelope.original_content)))
        return "250 2.0.0 accepted"


class _Controller(Controller):
    """Binds port 0 and learns the port from the listening socket, so no port is guessed."""

    def __init__(self, owner, handler, **smtp_parameters):
        super().__init__(handler, hostname="127.0.0.1", port=0, server_hostname="aiosmtpd.test",
                         **smtp_parameters)
        self.owner = owner

    def factory(self):
        self.owner._connected()
        return SMTP(self.handler, **self.SMTP_kwargs)

    def _trigger_server(self):
        self.port = self.server.sockets[0].getsockname()[1]
        super()._trigger_server()


class RecordingServer:
    """With logins (a dict of user bytes to password bytes) the server offers AUTH over plain
    TCP and takes mail only after a login; excluded names mechanisms it does not offer."""

    def __init__(self, logins=None, excluded=()):
        self._lock = threading.Lock()
        self._messages = []
        self._logins = []
        self._connections = 0
        parameters = {}
        if logins is not None:
            # AUTH without TLS is what these tests want; aiosmtpd warns of it on every session.
            warnings.filterwarnings("ignore", "Requiring AUTH while not requiring TLS")
            logging.getLogger("mail.log").setLevel(logging.ERROR)
            self._accounts = dict(logins)
            parameters = dict(auth_required=True, auth_require_tls=False,
                              auth_exclude_mechanism=list(excluded),
                              authenticator=self._authenticate)
        self._controller = _Controller(self, _Handler(self), **parameters)

    def _authenticate(self, smtp, session, envelope, mechanism, credentials):
        accepted = self._accounts.get(credentials.login) == credentials.password
        with self._lock:
            self._logins.append(LoginAttempt(mechanism, credentials.login, credentials.password,
                                             accepted))
        # handled=False makes aiosmtpd answer a refusal with 535; True would leave it unanswered.
        return AuthResult(success=accepted, handled=False, auth_data=credentials)

    def __enter__(self):
        self._controller.start()
        with self._lock:
            # The controller's own start-up probe is no client.
            self._connections = 0
        return self

    def __exit__(self, *exc):
        self._controller.stop()

    @property
    def address(self):
        return "127.0.0.1:%d" % self._controller.port

    @property
    def messages(self):
        with self._lock:
            return list(self._messages)

    @property
    def logins(self):
        with self._lock:
            return list(self._logins)

    @property
    def connections(self):
        with self._lock:
            return self._connections

    def _add(self, message):
        with self._lock:
            self._messages.append(message)

    def _connected(self):
        with self._lock:
            self._connections += 1
