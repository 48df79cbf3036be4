"""Servers for the OAuth 2.0 logins: Node's smtp-server with XOAUTH2 (harness/serve_xoauth2.js),
and an OAUTHBEARER server of the tests' own, since no packaged server checks a bearer token on
demand. Both run on a loopback port and keep what they were sent."""

import base64
import json
import os
import shutil
import socketserver
import subprocess
import threading
import time

_HERE = os.path.dirname(os.path.abspath(__file__))
ERROR_CHALLENGE = {"status": "invalid_token", "scope": "mail.send",
                   "openid-configuration": "https://auth.example.test/.well-known/openid"}


def node_unavailable():
    """Why Node's smtp-server cannot run here, or None; scripts/install-deps installs it."""
    if shutil.which("node") is None:
        return "node is not installed"
    if not os.path.isdir(os.path.join(_HERE, "..", "node", "node_modules", "smtp-server")):
        return "smtp-server is not installed in tests/integration/node (scripts/install-deps)"
    return None


class NodeXOAuth2Server:
    """Takes an XOAUTH2 login of user with token; logins and messages as smtp-server saw them."""

    def __init__(self, user, token):
        self._process = subprocess.Popen(["node", os.path.join(_HERE, "serve_xoauth2.js"), user,
                                          token], stdout=subprocess.PIPE, text=True)
        self.port = json.loads(self._process.stdout.readline())["port"]
        self.address = "127.0.0.1:%d" % self.port
        self._records = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self._process.stdout:
            with self._lock:
                self._records.append(json.loads(line))

    def _of(self, key):
        with self._lock:
            return [record for record in self._records if key in record]

    @property
    def logins(self):
        return [(record["login"], record["accepted"]) for record in self._of("login")]

    @property
    def messages(self):
        return self._of("data")

    def wait_for(self, key, count, timeout=5):
        """The records of key once there are count of them: the server reports a login or a
        message before it replies, but this side reads the reports on a thread of its own."""
        deadline = time.monotonic() + timeout
        while len(self._of(key)) < count and time.monotonic() < deadline:
            time.sleep(0.01)

    def stop(self):
        self._process.kill()
        self._process.wait()
        self._reader.join(5)
        self._process.stdout.close()


class _Session(socketserver.StreamRequestHandler):
    def reply(self, text):
        self.wfile.write(text.encode() + b"\r\n")

    def line(self):
        return self.rfile.readline(65536).decode("latin-1").rstrip("\r\n")

    def handle(self):
        server = self.server.owner
        self.reply("220 bearer.test ESMTP")
        while raw := self.rfile.readline(65536):
            line = raw.decode("latin-1").rstrip("\r\n")
            verb = line.split(" ", 1)[0].upper()
            if verb == "QUIT":
                return self.reply("221 bye")
            if verb == "EHLO":
                self.reply("250-bearer.test\r\n250 AUTH " + server.offered)
            elif verb == "AUTH":
                self.login(line.split(" ")[1:])
            elif verb == "DATA":
                self.reply("354 go ahead")
                data = []
                while (text := self.line()) != ".":
                    data.append(text)
                server.record("messages", data)
                self.reply("250 queued")
            else:
                self.reply("250 ok")

    def login(self, words):
        server = self.server.owner
        if len(words) == 1:
            self.reply("334 ")
            words.append(self.line())
        attempt = server.check(base64.b64decode(words[1]), self.server.server_address[1])
        if attempt["accepted"]:
            server.record("attempts", attempt)
            return self.reply("235 2.7.0 accepted")
        self.reply("334 " + base64.b64encode(json.dumps(ERROR_CHALLENGE).encode()).decode())
        attempt["answer"] = self.line()
        server.record("attempts", attempt)
        self.reply("535 5.7.8 token refused")


class OAuthBearerServer:
    """Checks a client message against RFC 7628 section 3.1: the GS2 header names user, host
    and port are this server's as the client reached it, and the token is token. A wrong
    token gets the JSON error challenge; what the client answers is kept."""

    def __init__(self, user, token, host="127.0.0.1", offered="OAUTHBEARER"):
        self.user, self.token, self.host, self.offered = user, token, host, offered
        self._lock = threading.Lock()
        self._records = {"attempts": [], "messages": []}
        self._server = socketserver.ThreadingTCPServer((host, 0), _Session)
        self._server.daemon_threads = True
        self._server.owner = self
        self.port = self._server.server_address[1]
        self.address = "%s:%d" % (host, self.port)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def check(self, message, port):
        fields = message.split(b"\x01")
        gs2 = fields[0].decode("latin-1")
        pairs = dict(field.decode("latin-1").split("=", 1) for field in fields[1:] if field)
        well_formed = (gs2 == "n,a=%s," % self.user and message.endswith(b"\x01\x01")
                       and pairs.get("host") == self.host and pairs.get("port") == str(port))
        return {"gs2": gs2, "pairs": pairs, "well_formed": well_formed,
                "accepted": well_formed and pairs.get("auth") == "Bearer " + self.token}

    def record(self, kind, value):
        with self._lock:
            self._records[kind].append(value)

    @property
    def attempts(self):
        with self._lock:
            return list(self._records["attempts"])

    @property
    def messages(self):
        with self._lock:
            return list(self._records["messages"])

    def stop(self):
        self._server.shutdown()
        self._server.server_close()
