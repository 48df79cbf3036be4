"""Servers and helpers for the velbrook-send integration tests."""

from harness.tool import SendResult, run_tool, send_args
from harness.recorder import LoginAttempt, RecordingServer, ReceivedMessage
from harness.peer import HANG, Close, Drip, Gate, Hold, ScriptedPeer, Trickle, closed_port
from harness.postfix import PostfixInstance, postfix_unavailable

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
    "postfix_unavailable",
    "run_tool",
    "send_args",
]
