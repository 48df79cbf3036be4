"""Runs velbrook-send as a subprocess."""

import os
import subprocess
from dataclasses import dataclass

# Each step's limit unless a test sets its own: a hang then fails its test in seconds, with the
# tool's own words, rather than at ctest's limit for the whole suite.
TIME_LIMIT = "10"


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

    def single_error_line(self, test, status, expected=None):
        """Asserts a run that ended with status, wrote nothing on standard output and one
        line on standard error, and returns that line. expected, if given, is the whole line,
        or its start where it ends in '...'."""
        test.assertEqual((self.status, self.stdout), (status, ""), self.stderr)
        lines = self.error_lines()
        test.assertEqual(len(lines), 1, self.stderr)
        if expected is not None and expected.endswith("..."):
            test.assertTrue(lines[0].startswith(expected[:-3]), lines[0])
        elif expected is not None:
            test.assertEqual(lines[0], expected)
        return lines[0]


def send_args(server, sender="sender@example.org", recipient="rcpt@example.test",
              subject="Greetings"):
    """The six positionals for a login-free delivery."""
    return [server, "", "", sender, recipient, subject]


def _sets_time_limit(words):
    words = [os.fsencode(word) for word in words]
    return any(word == b"--timeout" or word.startswith(b"--timeout=") for word in words)


def _command(args, options, wrapper, time_limit):
    options = list(options)
    if time_limit is not None and not _sets_time_limit(options + list(args)):
        options = ["--timeout", time_limit] + options
    return list(wrapper) + [tool_path()] + options + list(args)


def _result(status, stdout, stderr):
    return SendResult(status, stdout.decode("utf-8", "surrogateescape"),
                      stderr.decode("utf-8", "surrogateescape"))


def run_tool(args, stdin=b"", options=(), wrapper=(), timeout=30, pass_fds=(), env=None,
             time_limit=TIME_LIMIT):
    """Runs the tool with options before the positionals, and --timeout time_limit before them
    where neither sets one (None: no such option); a hang fails the test, not the suite.
    pass_fds are descriptors the tool inherits under their own numbers; env, if given, is the
    whole environment."""
    done = subprocess.run(_command(args, options, wrapper, time_limit), input=stdin,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                          check=False, pass_fds=tuple(pass_fds), env=env)
    return _result(done.returncode, done.stdout, done.stderr)


class RunningTool:
    """The tool started and left running, for a look at it from outside while it works."""

    def __init__(self, args, stdin=b"", options=(), stdin_file=None, time_limit=TIME_LIMIT):
        """stdin_file, an open file, is standard input itself where given, else stdin comes
        through a pipe; time_limit as for run_tool."""
        self.process = subprocess.Popen(_command(args, options, (), time_limit),
                                        stdin=stdin_file or subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if stdin_file is None:
            # The tool reads all its text before it connects; a short text fits the pipe at
            # once.
            self.process.stdin.write(stdin)
            self.process.stdin.close()
            self.process.stdin = None

    @property
    def pid(self):
        return self.process.pid

    def finish(self, timeout=30):
        try:
            stdout, stderr = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.communicate()
            raise
        return _result(self.process.returncode, stdout, stderr)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
            self.process.communicate()
