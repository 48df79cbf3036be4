"""A port that takes no connection and refuses none: python3 -m harness.serve_dead ADDRESS PORT
listens with a backlog that its own first connection fills, so that the system drops every
later SYN, as a host that has gone away would. Prints "ready" and holds until standard input
ends."""

import socket
import sys


def _settled(client):
    """True once a nonblocking connect has finished one way or the other."""
    import select
    return bool(select.select([], [client], [], 0.3)[1])


def main(address, port):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, int(port)))
    listener.listen(0)
    fillers = []
    for _ in range(16):
        filler = socket.socket(family, socket.SOCK_STREAM)
        filler.setblocking(False)
        filler.connect_ex((address, int(port)))
        fillers.append(filler)
        if not _settled(filler):
            break
    else:
        sys.exit("the backlog never filled")
    print("ready", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main(*sys.argv[1:])
