#include "tool/exit_status.h"

#include <gtest/gtest.h>

#include <string>

#include "mail/smtp.h"
#include "net/socket.h"

namespace {

using namespace Velbrook;
using namespace Velbrook::Tool;

Reply WithCode(int code) {
  Reply reply;
  reply.code = code;
  return reply;
}

TEST(ExitStatus, EachFixedTextHasItsStatus) {
  struct Case {
    const char* text;
    int status;
  };
  const Case cases[] = {
      {SocketErrors::kCreating, kOSError},
      {SocketErrors::kResolving, kNoHost},
      {SocketErrors::kConnecting, kUnavailable},
      {SocketErrors::kSending, kIOError},
      {SocketErrors::kReading, kIOError},
      {SocketErrors::kTimedOut, kTemporary},
      {SocketErrors::kSendUnconnected, kSoftware},
      {SocketErrors::kReceiveUnconnected, kSoftware},
      {SocketErrors::kRemoteIPUnconnected, kSoftware},
      {SmtpErrors::kServerClosing, kTemporary},
      {SmtpErrors::kConnectionClosed, kIOError},
      {kMalformedReply, kProtocol},
      {SmtpErrors::kInvalidSender, kDataError},
      {SmtpErrors::kInvalidRecipient, kDataError},
      {SmtpErrors::kInvalidSubject, kDataError},
      {SmtpErrors::kInvalidHeloName, kDataError},
      {SmtpErrors::kNoRecipients, kDataError},
      {"ERROR of some other kind", kSoftware},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ExitStatusFor(c.text, Reply{}), c.status);
    // The reply is only for refusals; and the text counts, not where it is stored.
    EXPECT_EQ(ExitStatusFor(std::string(c.text).c_str(), WithCode(550)), c.status);
  }
}

TEST(ExitStatus, RefusalsDependOnTheReplyCode) {
  const char* const refusals[] = {
      SmtpErrors::kSessionRefused,    SmtpErrors::kHeloRejected, SmtpErrors::kSenderRejected,
      SmtpErrors::kRecipientRejected, SmtpErrors::kDataRejected, SmtpErrors::kMessageRejected,
  };
  struct Case {
    int code;
    int status;
  };
  const Case cases[] = {
      {400, kTemporary},   {450, kTemporary},   {499, kTemporary}, {500, kUnavailable},
      {550, kUnavailable}, {599, kUnavailable}, {0, kProtocol},    {354, kProtocol},
  };
  for (const char* text : refusals) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << text << ", code " << c.code);
      EXPECT_EQ(ExitStatusFor(text, WithCode(c.code)), c.status);
      EXPECT_EQ(ExitStatusFor(std::string(text).c_str(), WithCode(c.code)), c.status);
    }
  }
}

}  // namespace
