// Exit statuses of velbrook-send, from sysexits.h as mail tools use them.
#pragma once

#include "mail/reply.h"

namespace Velbrook::Tool {

enum ExitStatus {
  kDelivered = 0,
  kUsage = 1,
  kDataError = 65,     // EX_DATAERR: invalid input (address, header text)
  kNoInput = 66,       // EX_NOINPUT: an input file cannot be read
  kNoHost = 68,        // EX_NOHOST: host not found
  kUnavailable = 69,   // EX_UNAVAILABLE: connection refused, permanent (5xx) refusal
  kSoftware = 70,      // EX_SOFTWARE: a fault of this program
  kOSError = 71,       // EX_OSERR
  kIOError = 74,       // EX_IOERR: I/O error, connection lost
  kTemporary = 75,     // EX_TEMPFAIL: 4xx refusal, time-out
  kProtocol = 76,      // EX_PROTOCOL: malformed or unexpected reply
  kNoPermission = 77,  // EX_NOPERM: login refused
  kConfig = 78,        // EX_CONFIG: a setting is wrong
};

// The status for an error raised with text, given the server's last reply.
int ExitStatusFor(const char* text, const Reply& lastReply);

}  // namespace Velbrook::Tool
