"""An aiosmtpd server on a free loopback port that keeps every message it accepts."""

import email
import email.policy
import threading
from dataclasses import dataclass, field

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP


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

    def __init__(self, owner, handler):
        super().__init__(handler, hostname="127.0.0.1", port=0, server_hostname="aiosmtpd.test")
        self.owner = owner

    def factory(self):
        self.owner._connected()
        return SMTP(self.handler, **self.SMTP_kwargs)

    def _trigger_server(self):
        self.port = self.server.sockets[0].getsockname()[1]
        super()._trigger_server()


class RecordingServer:
    def __init__(self):
        self._lock = threading.Lock()
        self._messages = []
        self._connections = 0
        self._controller = _Controller(self, _Handler(self))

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
    def connections(self):
        with self._lock:
            return self._connections

    def _add(self, message):
        with self._lock:
            self._messages.append(message)

    def _connected(self):
        with self._lock:
            self._connections += 1
