"""aiosmtpd as a program, for a network namespace the test cannot reach otherwise:
python3 -m harness.serve_mailbox HOST PORT MAILDIR stores every message it accepts in MAILDIR,
prints "ready" once it listens, and stops when standard input ends."""

import sys

from aiosmtpd.controller import Controller
from aiosmtpd.handlers import Mailbox


def main(host, port, maildir):
    controller = Controller(Mailbox(maildir), hostname=host, port=int(port))
    controller.start()
    try:
        print("ready", flush=True)
        sys.stdin.read()
    finally:
        controller.stop()


if __name__ == "__main__":
    main(*sys.argv[1:])
