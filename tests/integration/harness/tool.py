"""Runs velbrook-send as a subprocess."""

import os
import shutil
import subprocess
from dataclasses import dataclass


def tool_path():
    path = os.environ.get("VELBROOK_SEND")
    if not path:
        raise RuntimeError("VELBROOK_SEND must name the velbrook-send binary under test")
    return path


@dataclass
class SendResult:
    status: int
    stdout: str
    stderr: str

    def error_lines(self):
        return self.stderr.splitlines()


def send_args(server, sender="sender@example.org", recipient="rcpt@example.test",
              subject="Greetings"):
    """The six positionals for a login-free delivery."""
    return [server, "", "", sender, recipient, subject]


def run_tool(args, stdin=b"", options=(), wrapper=(), timeout=30):
    """Runs the tool with options before the positionals; a hang fails the test, not the suite."""
    command = list(wrapper) + [tool_path()] + list(options) + list(args)
    done = subprocess.run(command, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout, check=False)
    return SendResult(done.returncode,
                      done.stdout.decode("utf-8", "surrogateescape"),
                      done.stderr.decode("utf-8", "surrogateescape"))


def unshare_network_wrapper():
    """A command prefix that runs the tool without any network, or None where that fails."""
    unshare = shutil.which("unshare")
    if unshare is None:
        return None
    try:
        probe = subprocess.run([unshare, "-n", "true"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=10, check=False)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return [unshare, "-n"] if probe.returncode == 0 else None
