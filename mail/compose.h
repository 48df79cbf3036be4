// Message composition: header and body lines of one message, written to a sink.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "mail/email.h"

namespace Velbrook {

// Receives a message line by line, each line without its end.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual void Line(std::string_view line) = 0;
};

// Header fields that belong to the message rather than to one delivery of it.
struct MessageIdentity {
  std::string date;       // RFC 5322 date-time
  std::string messageId;  // with its angle brackets
};

// The message's header and body, as it follows DATA (before dot-stuffing).
void ComposeMessage(const EMail& message, const MessageIdentity& identity, MessageSink& sink);

// "Fri, 18 Dec 2026 14:10:09 +0100": locale-independent, in local time with its offset.
std::string FormatDate(std::time_t when);

// "<32 random hex digits@domain>".
std::string NewMessageId(const std::string& domain);

// An address without one enclosing pair of angle brackets, if it has them.
std::string BareAddress(const std::string& address);

}  // namespace Velbrook
