// Message composition: header and body lines of one message, written to a sink.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "../mail/email.h"
#include "../net/error.h"

namespace Velbrook {

// Receives a message line by line, each line without its end.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual void Line(std::string_view line) = 0;
  // The Base64 lines of data, one per 57 bytes; where last is set, one more line holds what
  // is left, written even when nothing is. A sink may encode straight into its own buffer.
  virtual void Base64Lines(const char* data, std::size_t size, bool last);
  // A sink that only counts bytes, as for SIZE, is spared reading the attachments: each comes
  // as one call of Base64Lines with data null, its whole size and last set.
  virtual bool CountsOnly() const { return false; }
};

// Header fields that belong to the message rather than to one delivery of it.
struct MessageIdentity {
  std::string date;       // RFC 5322 date-time
  std::string messageId;  // with its angle brackets
  std::string boundary;   // separates the parts, where there are any
};

namespace ComposeErrors {
inline constexpr char kNoRandomBytes[] = "ERROR cannot get random bytes";

inline constexpr ClassifiedError kClasses[] = {
    {kNoRandomBytes, ErrorClass::kSystem},
};
}  // namespace ComposeErrors

// The longest address (without angle brackets) that fits every header line that carries it.
inline constexpr std::size_t kMaxAddressLength = 989;

// Throws what would make the message fail half-way: an attachment that is not a readable
// regular file. errorDetail says which.
void CheckComposable(const EMail& message, std::string& errorDetail);

// The Content-ID of an inline part, without its angle brackets: its own, else the file's name.
std::string ContentIdOf(const InlinePart& part);

// The lines of one of the caller's header fields, "Name: value": a value of printable ASCII
// and tabs folded before spaces, any other as RFC 2047 encoded words.
std::vector<std::string> HeaderFieldLines(const std::string& field);

// The message's header and body, as it follows DATA (before dot-stuffing); for a message that
// passes CheckMessage (message/check.h) no line is longer than 998 octets. Attachments, and a
// spooled text, are read as they are written; a failure to read one throws, with errorDetail
// set.
void ComposeMessage(const EMail& message, const MessageIdentity& identity, MessageSink& sink,
                    std::string& errorDetail);

// "Fri, 18 Dec 2026 14:10:09 +0100": locale-independent, in local time with its offset.
std::string FormatDate(std::time_t when);

// "<32 random hex digits@domain>".
std::string NewMessageId(const std::string& domain);

// Whether the message has parts, and so needs a boundary.
bool IsMultipart(const EMail& message);

// "=_vb_" and 32 hex digits from the kernel's random source: no input can know it in advance,
// and no quoted-printable or Base64 line can hold "=_". Throws kNoRandomBytes, errorDetail
// set, where the kernel gives none.
std::string NewBoundary(std::string& errorDetail);

}  // namespace Velbrook
