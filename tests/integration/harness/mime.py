"""Checks on raw messages as they travel, and on their parsed MIME structure."""

import re

MAX_LINE = 998
# What the tool makes for each message: no input can know it, and no encoded line holds "=_".
BOUNDARY_SHAPE = re.compile(rb"=_vb_[0-9a-f]{32}")
_BOUNDARY_LINE = re.compile(rb'\r\n boundary="([^"\r\n]*)" \r\n')


def wire_faults(raw):
    """What makes raw unfit for any SMTP server: long lines, bare CR or LF, 8-bit bytes."""
    faults = []
    if not raw.endswith(b"\r\n"):
        faults.append("does not end with CR LF")
    for number, line in enumerate(raw.split(b"\r\n"), 1):
        if len(line) > MAX_LINE:
            faults.append("line %d has %d octets" % (number, len(line)))
        if b"\r" in line or b"\n" in line:
            faults.append("line %d holds a bare CR or LF" % number)
        high = re.search(rb"[\x80-\xff]", line)
        if high:
            faults.append("line %d holds byte 0x%02x" % (number, high.group()[0]))
    return faults


def header_value(message, name):
    """A header's decoded value without the one space the tool puts at the end of the line."""
    value = str(message[name])
    return value[:-1] if value.endswith(" ") else value


def attachments(message):
    """(file name, content bytes) of each attachment, in order."""
    return [(part.get_filename(), part.get_payload(decode=True))
            for part in message.iter_attachments()]


def raw_lines(raw):
    """The lines of a raw message, without their CR LF."""
    return raw.split(b"\r\n")[:-1]


def boundary_of(raw):
    """The boundary a raw multipart message declares, as bytes; None where it declares none."""
    found = _BOUNDARY_LINE.search(raw)
    return found.group(1) if found else None


def without_identity(raw):
    """raw without its Date and Message-ID lines and with its boundary replaced, as these
    differ from message to message."""
    boundary = boundary_of(raw)
    if boundary is not None:
        raw = raw.replace(boundary, b"(boundary)")
    return b"".join(line + b"\r\n" for line in raw_lines(raw)
                    if not line.startswith((b"Date: ", b"Message-ID: ")))
