"""A resolver for a test's own network namespace: python3 -m harness.dns_stub MODE serves DNS on
127.0.0.1:53, prints "ready" and answers every query with NXDOMAIN ("nxdomain") or never
("silent"), until killed. "txt FILE" answers TXT queries for the names of FILE, a JSON object
of name to text (such as DKIM keys), and every other query with NXDOMAIN."""

import json
import socket
import struct
import sys

_NXDOMAIN_FLAGS = b"\x81\x83"  # a response, recursion desired and available, name error


def _nxdomain(query):
    # The question is echoed, with no answer, authority or additional records.
    return query[:2] + _NXDOMAIN_FLAGS + query[4:6] + b"\x00\x00" * 3 + query[12:]


def _question(query):
    """The question's name (lower case, without the final dot), type, and its bytes."""
    at, labels = 12, []
    while at < len(query) and query[at] != 0:
        labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace"))
        at += 1 + query[at]
    end = at + 5
    qtype = struct.unpack("!H", query[at + 1:at + 3])[0] if end <= len(query) else 0
    return ".".join(labels).lower(), qtype, query[12:end]


def _txt_answer(query, records):
    name, qtype, question = _question(query)
    text = records.get(name)
    if text is None or qtype != 16:
        flags = b"\x81\x83" if text is None else b"\x81\x80"
        return query[:2] + flags + b"\x00\x01" + b"\x00\x00" * 3 + question
    data = text.encode()
    strings = b"".join(bytes([len(data[i:i + 255])]) + data[i:i + 255]
                       for i in range(0, len(data), 255))
    answer = b"\xc0\x0c" + struct.pack("!HHIH", 16, 1, 60, len(strings)) + strings
    return query[:2] + b"\x81\x80" + b"\x00\x01\x00\x01\x00\x00\x00\x00" + question + answer


def main(mode, records_file=None):
    records = {}
    if records_file:
        with open(records_file) as file:
            records = {name.lower().rstrip("."): text for name, text in json.load(file).items()}
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as server:
        server.bind(("127.0.0.1", 53))
        print("ready", flush=True)
        while True:
            query, client = server.recvfrom(4096)
            if len(query) < 12:
                continue
            if mode == "nxdomain":
                server.sendto(_nxdomain(query), client)
            elif mode == "txt":
                server.sendto(_txt_answer(query, records), client)


if __name__ == "__main__":
    main(*sys.argv[1:])
