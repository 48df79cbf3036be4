"""Independent readers of a message file: Node's mailparser (installed by scripts/install-deps
into tests/integration/node), mblaze's mshow and munpack."""

import base64
import json
import os
import re
import shutil
import subprocess
import tempfile

NODE_FOLDER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "node")


def readers_missing():
    """The readers that cannot run here."""
    missing = [name for name in ("node", "mshow", "munpack") if shutil.which(name) is None]
    if not os.path.isdir(os.path.join(NODE_FOLDER, "node_modules", "mailparser")):
        missing.append("mailparser")
    return missing


def _run(command, cwd, env=None):
    done = subprocess.run(command, cwd=cwd, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=60, check=False)
    if done.returncode != 0:
        raise AssertionError("%s failed: %s" % (command[0], done.stderr.decode(errors="replace")))
    return done.stdout


def mailparser(path):
    """What mailparser reads: text, html, from, to, cc and attachments, each attachment's
    content as bytes."""
    read = json.loads(_run(["node", os.path.join(NODE_FOLDER, "mailparse.js"),
                            os.path.abspath(path)],
                           cwd=NODE_FOLDER))
    for attachment in read["attachments"]:
        attachment["content"] = base64.b64decode(attachment["content"])
    return read


def mshow_structure(path):
    """(depth, type, name) of each part as mshow -t lists them, depth 0 for the message."""
    with tempfile.TemporaryDirectory(prefix="velbrook-mblaze-") as profile:
        open(os.path.join(profile, "seq"), "ab").close()
        listing = _run(["mshow", "-t", os.path.abspath(path)], cwd=profile,
                       env=dict(os.environ, MBLAZE=profile)).decode()
    parts = []
    for line in listing.splitlines()[1:]:
        found = re.match(r"^( *)\d+: (\S+)(?: size=\d+)?(?: name=\"([^\"]*)\")?$", line)
        if found:
            parts.append((len(found.group(1)) // 2 - 1, found.group(2), found.group(3) or ""))
    return parts


def munpack(path):
    """The files munpack takes from the message, by name."""
    with tempfile.TemporaryDirectory(prefix="velbrook-munpack-") as out:
        _run(["munpack", "-q", "-C", out, os.path.abspath(path)], cwd=out)
        contents = {}
        for name in os.listdir(out):
            with open(os.path.join(out, name), "rb") as file:
                contents[name] = file.read()
        return contents
