"""A scripted peer as a program, for a network namespace the test cannot reach otherwise:
python3 -m harness.serve_peer HOST serves on HOST. It reads {"greeting": str, "replies":
{verb: str}} as JSON from standard input (strings stand for their Latin-1 bytes), prints its
port, and once its standard input ends prints {"lines": [...], "commands": [...],
"connections": n} and exits."""

import json
import sys

from harness.peer import ScriptedPeer


def main(host):
    script = json.loads(sys.stdin.readline())
    peer = ScriptedPeer(greeting=script["greeting"].encode("latin-1"), host=host,
                        replies={verb: reply.encode("latin-1")
                                 for verb, reply in script.get("replies", {}).items()})
    with peer:
        print(peer.address.rsplit(":", 1)[1], flush=True)
        sys.stdin.read()
        peer.finish()
    print(json.dumps({"lines": peer.lines, "commands": peer.commands,
                      "connections": peer.connections}), flush=True)


if __name__ == "__main__":
    main(sys.argv[1])
