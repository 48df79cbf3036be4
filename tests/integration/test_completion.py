"""The bash completion of velbrook-send and velbrook-sendmail, sourced into a real bash and
asked as bash asks it: COMP_WORDS and COMP_CWORD set, the function called, COMPREPLY read."""

import os
import re
import subprocess
import tempfile
import unittest

COMPLETION = os.environ.get("VELBROOK_COMPLETION", "")
SEND = os.environ.get("VELBROOK_SEND", "")

CONFIG = """\
# account commented out
defaults
tls on

account work
host smtp.example.org

  account   home : work
account default : work, home
"""


def unavailable():
    if not os.path.isfile(COMPLETION):
        return "no generated completion script (VELBROOK_COMPLETION)"
    return None


def complete(words, env=None, function="_velbrook_send"):
    """COMPREPLY for the command line WORDS, the last of them the word being completed."""
    script = ('source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); '
              + function + '; printf "%s\\n" "${COMPREPLY[@]}"')
    run = subprocess.run(["bash", "--norc", "--noprofile", "-c", script, "bash", COMPLETION]
                         + words, capture_output=True, text=True, env=env, check=True)
    return sorted(line for line in run.stdout.split("\n") if line)


class CompletionTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.dir = folder.name
        self.env = {"PATH": os.environ["PATH"], "HOME": os.path.join(self.dir, "home")}

    def write(self, path, text):
        path = os.path.join(self.dir, path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as file:
            file.write(text)
        return path

    def test_options_are_those_of_the_program(self):
        help_text = subprocess.run([SEND, "--help"], capture_output=True, text=True,
                                   check=True).stdout.split("Exit status:")[0]
        listed = set(re.findall(r"(?<![\w-])--[a-z][a-z0-9-]*", help_text))
        listed.update(re.findall(r"^\s+(-[A-Za-z0-9]),", help_text, re.M))
        self.assertEqual(set(complete(["velbrook-send", "-"], self.env)), listed)

    def test_words_after_an_option(self):
        attached = self.write("files/report.pdf", "")
        self.write("files/readme.txt", "")
        cases = [
            (["--pass"], ["--password-fd", "--password-file"]),
            (["-v", "--t"], ["--timeout", "--tls", "--to", "--type"]),
            (["--tls", ""], ["auto", "implicit", "off", "starttls"]),
            (["--tls", "s"], ["starttls"]),
            (["--tls", "=", "i"], ["implicit"]),
            (["--attach", attached[:-5]], [attached]),
            (["--to", "--"], []),
            (["--subject", ""], []),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(complete(["velbrook-send"] + words, self.env), expected)

    def test_accounts_from_the_file_the_program_would_read(self):
        given = self.write("given.conf", CONFIG)
        self.write("xdg/velbrook/config", "account xdg\n")
        self.write("home/.config/velbrook/config", "account personal\n")
        xdg = dict(self.env, XDG_CONFIG_HOME=os.path.join(self.dir, "xdg"))
        empty_xdg = dict(self.env, XDG_CONFIG_HOME=os.path.join(self.dir, "none"))
        cases = [
            (["-C", given, "-a", ""], xdg, ["default", "home", "work"]),
            (["--config", given, "--account", "w"], xdg, ["work"]),
            (["--config", "=", given, "-a", ""], xdg, ["default", "home", "work"]),
            (["-a", ""], xdg, ["xdg"]),
            (["-a", ""], self.env, ["personal"]),
            # a user's folder without the file: the system's, never the other user place
            (["-a", "personal"], empty_xdg, []),
            (["-C", os.path.join(self.dir, "missing"), "-a", ""], xdg, []),
        ]
        for words, env, expected in cases:
            with self.subTest(words=words, env=env.get("XDG_CONFIG_HOME")):
                self.assertEqual(complete(["velbrook-send"] + words, env), expected)

    def test_sendmail(self):
        given = self.write("given.conf", CONFIG)
        cases = [
            (["-C", given, "-a", "h"], ["home"]),
            (["-C" + given, "-a", ""], ["default", "home", "work"]),
            (["-f", ""], []),
            (["-o"], ["-oi"]),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(
                    complete(["velbrook-sendmail"] + words, self.env, "_velbrook_sendmail"),
                    expected)


if __name__ == "__main__":
    unittest.main()
