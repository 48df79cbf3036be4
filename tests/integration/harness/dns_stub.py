"""A resolver for a test's own network namespace: python3 -m harness.dns_stub MODE serves DNS on
127.0.0.1:53, prints "ready" and answers every query with NXDOMAIN ("nxdomain") or never
("silent"), until killed."""

import socket
import sys

_NXDOMAIN_FLAGS = b"\x81\x83"  # a response, recursion desired and available, name error


def _nxdomain(query):
    # The question is echoed, with no answer, authority or additional records.
    return query[:2] + _NXDOMAIN_FLAGS + query[4:6] + b"\x00\x00" * 3 + query[12:]


def main(mode):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as server:
        server.bind(("127.0.0.1", 53))
        print("ready", flush=True)
        while True:
            query, client = server.recvfrom(4096)
            if mode == "nxdomain" and len(query) >= 12:
                server.sendto(_nxdomain(query), client)


if __name__ == "__main__":
    main(sys.argv[1])
