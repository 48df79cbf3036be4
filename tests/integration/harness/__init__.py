"""Servers and helpers for the velbrook-send integration tests."""

from harness.tool import SendResult, run_tool, send_args
from harness.recorder import LoginAttempt, RecordingServer, ReceivedMessage
from harness.peer import HANG, Close, Drip, Gate, Hold, ScriptedPeer, Trickle, closed_port
from harness.postfix import PostfixInstance, postfix_unavailable


def ipv6_unavailable():
    """Why servers cannot listen on [::1] here, or None."""
    import socket
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
    except OSError as error:
        return "no IPv6 loopback here: %s" % error
    return None


__all__ = [
    "HANG",
    "Close",
    "Drip",
    "Gate",
    "Hold",
    "LoginAttempt",
    "PostfixInstance",
    "ReceivedMessage",
    "RecordingServer",
    "ScriptedPeer",
    "SendResult",
    "Trickle",
    "closed_port",
    "ipv6_unavailable",
    "postfix_unavailable",
    "run_tool",
    "send_args",
]
