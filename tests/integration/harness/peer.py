"""A loopback SMTP peer that answers from a script, for replies no real server gives on demand.

A script maps a verb ("HELO", "MAIL", "RCPT", "DATA", "." for the end of the message text,
"QUIT", ...) to an action, or to a list of actions used one per occurrence. An action is
bytes to send, Trickle(bytes) to send them a few at a time, Drip(lead, bytes, pause) to
send lead and then the bytes one at a time, slowly, Close(bytes) to send and then close the
sending side, Gate(bytes) to send them once the test opens the gate, Hold(bytes) to send them
and then read nothing until the test releases it, or HANG to never answer again. The greeting is an action too. Every line the client writes is recorded
until it closes the connection. harness.serve_peer runs one in another network namespace.
"""

import socket
import threading
import time


class _Hang:
    def __repr__(self):
        return "HANG"


HANG = _Hang()


class Close:
    def __init__(self, data=b""):
        self.data = data

    def __repr__(self):
        return "Close(%r)" % (self.data,)


class Gate:
    """Bytes held back until open(); reached is set when the peer is due to send them, so a
    test can look at the client while it waits, without guessing how long that takes."""

    def __init__(self, data):
        self.data = data
        self.reached = threading.Event()
        self._opened = threading.Event()

    def open(self):
        self._opened.set()

    def __repr__(self):
        return "Gate(%r)" % (self.data,)


class Hold:
    """Bytes sent at once, after which the peer reads nothing until release(), so the client's
    writes back up; reached is set once the bytes are out. On release the peer sends then, if
    given, and closes the connection at once where close is set."""

    def __init__(self, data, then=None, close=False):
        self.data = data
        self.then = then
        self.close = close
        self.reached = threading.Event()
        self._released = threading.Event()

    def release(self):
        self._released.set()

    def __repr__(self):
        return "Hold(%r)" % (self.data,)


class Drip:
    """lead at once, then data one byte every pause seconds, for as long as the client stays;
    the peer answers nothing more, since what the client sends next may not be lines."""

    def __init__(self, lead, data, pause):
        self.lead = lead
        self.data = data
        self.pause = pause

    def __repr__(self):
        return "Drip(%r, %r)" % (self.lead, self.data)


class Trickle:
    """Bytes sent in pieces with pauses, so the client reads one reply in several parts."""

    def __init__(self, data, piece=3):
        self.data = data
        self.piece = piece

    def __repr__(self):
        return "Trickle(%r)" % (self.data,)


_DEFAULT_REPLIES = {
    "HELO": b"250 peer.test\r\n",
    "EHLO": b"250 peer.test\r\n",
    "MAIL": b"250 2.1.0 sender ok\r\n",
    "RCPT": b"250 2.1.5 recipient ok\r\n",
    "DATA": b"354 go ahead\r\n",
    ".": b"250 2.0.0 queued\r\n",
    "RSET": b"250 ok\r\n",
    "NOOP": b"250 ok\r\n",
    "QUIT": Close(b"221 2.0.0 bye\r\n"),
}


def closed_port():
    """A loopback port with nothing listening on it."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class ScriptedPeer:
    def __init__(self, greeting=b"220 peer.test ESMTP ready\r\n", replies=None,
                 host="127.0.0.1", read_pace=None):
        """read_pace, if given, is (bytes, seconds): the peer reads at most that many bytes per
        pause, through a small receive buffer, so that the client's writes crawl."""
        self.greeting = greeting
        self.script = dict(_DEFAULT_REPLIES)
        self.script.update(replies or {})
        self._used = {}
        self._lock = threading.Lock()
        self._lines = []      # every client line, in order
        self._commands = []   # lines outside the message text, "." included
        self._message = []    # message text lines, still dot-stuffed
        self._connections = 0
        self._stopping = threading.Event()
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._listener = socket.socket(family, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._read_pace = read_pace
        if read_pace:
            self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self._listener.bind((host, 0))
        port = self._listener.getsockname()[1]
        self._address = "%s:%d" % ("[%s]" % host if ":" in host else host, port)
        self._listener.listen(4)
        self._listener.settimeout(0.05)
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self._stopping.set()
        self._thread.join(10)
        self._listener.close()

    def finish(self, timeout=10):
        """Waits until the client has closed every connection, so the record is complete."""
        self.stop()
        if self._thread.is_alive():
            raise AssertionError("the client never closed its connection to the scripted peer")

    @property
    def address(self):
        return self._address

    @property
    def lines(self):
        with self._lock:
            return list(self._lines)

    @property
    def commands(self):
        with self._lock:
            return list(self._commands)

    @property
    def verbs(self):
        return [line.split(" ", 1)[0].upper() for line in self.commands]

    @property
    def message(self):
        with self._lock:
            return list(self._message)

    @property
    def connections(self):
        with self._lock:
            return self._connections

    def _accept_loop(self):
        while not self._stopping.is_set():
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                self._connections += 1
            with conn:
                conn.settimeout(None)
                self._serve(conn)

    def _next_action(self, verb):
        action = self.script.get(verb, b"500 5.5.1 unknown command\r\n")
        if isinstance(action, list):
            index = self._used.get(verb, 0)
            self._used[verb] = index + 1
            action = action[min(index, len(action) - 1)]
        return action

    def _perform(self, conn, action):
        """Returns False once the peer answers no more."""
        if action is HANG:
            return False
        if isinstance(action, Gate):
            action.reached.set()
            while not action._opened.wait(0.05):
                if self._stopping.is_set():
                    return False
            conn.sendall(action.data)
            return True
        if isinstance(action, Hold):
            conn.sendall(action.data)
            action.reached.set()
            while not action._released.wait(0.05):
                if self._stopping.is_set():
                    return False
            if action.then is not None:
                conn.sendall(action.then)
            if action.close:
                conn.close()
                return False
            return True
        if isinstance(action, Drip):
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn.sendall(action.lead)
            for byte in action.data:
                if self._stopping.wait(action.pause):
                    break
                try:
                    conn.sendall(bytes([byte]))
                except OSError:
                    break
            return False
        if isinstance(action, Close):
            conn.sendall(action.data)
            conn.shutdown(socket.SHUT_WR)
            return False
        if isinstance(action, Trickle):
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for start in range(0, len(action.data), action.piece):
                conn.sendall(action.data[start:start + action.piece])
                time.sleep(0.005)
            return True
        conn.sendall(action)
        return True

    def _serve(self, conn):
        answering = self._perform(conn, self.greeting)
        in_text = False
        pending = b""
        while True:
            try:
                if self._read_pace and self._stopping.wait(self._read_pace[1]):
                    chunk = b""
                else:
                    chunk = conn.recv(self._read_pace[0] if self._read_pace else 65536)
            except OSError:
                chunk = b""
            if not chunk:
                if pending:
                    with self._lock:
                        self._lines.append(pending.decode("latin-1") + "<no line end>")
                return
            pending += chunk
            while b"\r\n" in pending:
                raw, pending = pending.split(b"\r\n", 1)
                line = raw.decode("latin-1")
                with self._lock:
                    self._lines.append(line)
                    if in_text and line != ".":
                        self._message.append(line)
                        continue
                    self._commands.append(line)
                if not answering:
                    continue
                verb = "." if in_text else line.split(" ", 1)[0].upper()
                in_text = False
                action = self._next_action(verb)
                answering = self._perform(conn, action)
                sent = action.data if isinstance(action, (Trickle, Close, Gate, Hold)) else action
                if verb == "DATA" and isinstance(sent, bytes) and sent.startswith(b"354"):
                    in_text = True
