#include "tool/exit_status.h"

#include <cstring>

#include "mail/attachment.h"
#include "mail/compose.h"
#include "mail/smtp.h"
#include "net/socket.h"
#include "net/tls.h"

namespace Velbrook::Tool {

namespace {

struct StatusOfText {
  const char* text;
  int status;
};

const StatusOfText kStatuses[] = {
    {SocketErrors::kCreating, kOSError},
    {ComposeErrors::kNoRandomBytes, kOSError},
    {SocketErrors::kResolving, kNoHost},
    {SocketErrors::kResolvingTemporarily, kTemporary},
    {SocketErrors::kConnecting, kUnavailable},
    {SocketErrors::kSending, kIOError},
    {SocketErrors::kReading, kIOError},
    {SocketErrors::kTimedOut, kTemporary},
    {SmtpErrors::kServerClosing, kTemporary},
    {SmtpErrors::kConnectionClosed, kIOError},
    {kMalformedReply, kProtocol},
    {SmtpErrors::kInvalidSender, kDataError},
    {SmtpErrors::kInvalidRecipient, kDataError},
    {SmtpErrors::kInvalidSubject, kDataError},
    {SmtpErrors::kInvalidHeloName, kDataError},
    {SmtpErrors::kNoRecipients, kDataError},
    {SmtpErrors::kNoLoginMethod, kUnavailable},
    {AttachmentErrors::kUnreadable, kNoInput},
    {AttachmentErrors::kReadFailed, kIOError},
    {SmtpErrors::kNoStartTls, kUnavailable},
    {SmtpErrors::kCleartextCredentials, kNoPermission},
    {TlsErrors::kSetup, kNoInput},  // almost always an unreadable --cafile
    {TlsErrors::kCertificate, kUnavailable},
    {TlsErrors::kHandshake, kIOError},
    {TlsErrors::kTransfer, kIOError},
};

// Refusals whose status depends on the reply: 4xx may pass, 5xx will not.
const char* const kRefusals[] = {
    SmtpErrors::kSessionRefused,  SmtpErrors::kHeloRejected,      SmtpErrors::kEhloRejected,
    SmtpErrors::kSenderRejected,  SmtpErrors::kRecipientRejected, SmtpErrors::kDataRejected,
    SmtpErrors::kMessageRejected, SmtpErrors::kStartTlsRejected,
};

int StatusOfReply(int code) {
  if (code >= 400 && code < 500) return kTemporary;
  if (code >= 500 && code < 600) return kUnavailable;
  return kProtocol;
}

}  // namespace

int ExitStatusFor(const char* text, const Reply& lastReply) {
  if (std::strcmp(text, SmtpErrors::kAuthenticationFailed) == 0)
    return lastReply.code >= 400 && lastReply.code < 500 ? kTemporary : kNoPermission;
  for (const char* refusal : kRefusals)
    if (std::strcmp(text, refusal) == 0) return StatusOfReply(lastReply.code);
  for (const StatusOfText& entry : kStatuses)
    if (std::strcmp(text, entry.text) == 0) return entry.status;
  return kSoftware;
}

}  // namespace Velbrook::Tool
