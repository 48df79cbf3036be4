// A finished message (header and body, as mail programs hand it to sendmail) read from a
// descriptor and spooled for relaying: line ends made CR LF, the header kept as written but for
// the fields RFC 5322 requires and the blind copies it must not show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../net/error.h"

namespace Velbrook {

class MessageSink;

namespace MessageErrors {
inline constexpr char kInvalidHeader[] = "ERROR invalid message header";
inline constexpr char kInvalidBody[] = "ERROR invalid message body";
inline constexpr char kReading[] = "ERROR reading the message";
inline constexpr char kSpooling[] = "ERROR spooling the message";

inline constexpr ClassifiedError kClasses[] = {
    {kInvalidHeader, ErrorClass::kInvalidInput},
    {kInvalidBody, ErrorClass::kInvalidInput},
    {kReading, ErrorClass::kIO},
    {kSpooling, ErrorClass::kIO},
};
}  // namespace MessageErrors

// The header is held whole to be looked at; these keep that cheap whatever the input.
inline constexpr std::size_t kMaxHeaderOctets = 1024 * 1024;
inline constexpr std::size_t kMaxHeaderFields = 10000;

// kAuto: a From from the sender where the message has none; kOn: always that one, in place of
// any the message has; kOff: the header's own, or none.
enum class FromField { kAuto, kOn, kOff };

struct RelayOptions {
  bool dotEndsInput = true;           // a line of "." alone ends the message (no -i)
  bool recipientsFromHeader = false;  // -t
  std::string sender;                 // the envelope sender, for a missing From
  std::string senderName;             // -F, the display name of that From
  std::string messageIdDomain;        // for a missing Message-ID
  FromField fromField = FromField::kAuto;
  bool addDate = true;       // a missing Date is added
  bool addMessageId = true;  // a missing Message-ID is added
  bool removeBcc = true;
  // To, Cc and Bcc give way to "To: undisclosed-recipients:;" (their recipients still count).
  bool undisclosedRecipients = false;
  // A From whose address is a bare local name ("root (Cron Daemon)") gets "@" + this domain;
  // empty: such a From stays as it is.
  std::string localDomain;
  // Where set, turns the value of a To, Cc or Bcc field into the address list whose addresses
  // the envelope takes with recipientsFromHeader, as for local names; it throws
  // AddressErrors::kInvalidAddress, errorDetail set, for one it cannot.
  std::function<std::string(const std::string& value, std::string& errorDetail)> headerRecipients;
  // Where given, sees each line as spooled, without its end. A body re-encoded after it was
  // spooled (RelayedMessage::reencoded) is written anew, which the observer does not see: what
  // it saw then is not the message.
  MessageSink* observer = nullptr;
};

struct RelayedMessage {
  std::vector<std::string> headerRecipients;  // with -t: To, Cc and Bcc addresses, bare
  bool nonAsciiHeaderAddress = false;         // RFC 6531 asks for SMTPUTF8 then
  bool eightBit = false;                      // a spooled byte >= 0x80
  std::uint64_t size = 0;                     // spooled octets: CR LF ends, no dot-stuffing
  // What was changed so that no line passes 998 octets and no NUL byte goes out:
  std::size_t foldedHeaderLines = 0;  // header lines folded at white space
  std::size_t brokenLines = 0;        // lines broken where there was no other way
  bool reencoded = false;             // the body made quoted-printable
  // Nothing was spooled: the input, a regular file read from its start, is the message as it
  // would have been spooled, to its end.
  bool inPlace = false;
};

// Reads the message from in and writes it to out with every line end (LF, CR LF, or a lone CR,
// which RFC 5321 forbids on the wire) made CR LF. The header is written back as it came,
// except that Bcc fields are dropped, a missing Date, Message-ID or From (from the sender,
// where there is one) is added at its end, and a leading mbox "From " line is dropped (the
// options above change each of these); a line that is neither a field nor a continuation
// begins the body, after a blank line, as sendmail has it. The body is streamed. With
// dotEndsInput, a line of "." alone ends the message and nothing after it is looked at.
// No line goes out longer than 998 octets (RFC 5322 section 2.1.1) and no NUL byte: a long
// header line is folded at white space; a body of one part in no transfer encoding of its own
// that has either is re-encoded as quoted-printable, its header saying so; elsewhere a long
// line is broken, a space beginning its rest, as Postfix's client does.
// Throws kInvalidHeader for a header past the bounds above, or (with recipientsFromHeader) a
// To, Cc or Bcc that is not an address list; kInvalidBody for a NUL byte in a body that cannot
// be re-encoded; kReading or kSpooling where in or out fails, or no second spool file can be
// made to re-encode in. errorDetail says which.
// A regular file read from its start that spooling would leave as it is is not copied: out
// stays empty and inPlace is set.
RelayedMessage SpoolMessage(int in, int out, const RelayOptions& options, std::string& errorDetail);

}  // namespace Velbrook
