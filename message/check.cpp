#include "message/check.h"

#include <strings.h>

#include <string>
#include <utility>

#include "message/address.h"
#include "message/compose.h"
#include "message/printable.h"

namespace Velbrook {

namespace {

constexpr std::size_t kShownLength = 40;
constexpr std::size_t kMaxHeaderLineLength = 998;

bool HasLineBreakOrNul(const std::string& text) {
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// The start of text, quoted, safe to show.
std::string Shown(const std::string& text) {
  if (text.size() <= kShownLength) return "'" + Printable(text) + "'";
  return "'" + Printable(text.substr(0, kShownLength)) + "...'";
}

[[noreturn]] void Refuse(const char* failure, std::string detail, std::string& errorDetail) {
  errorDetail = std::move(detail);
  throw failure;
}

Mailbox ParsedAddress(const std::string& entry, const char* failure, std::string& errorDetail) {
  try {
    return ParseMailbox(entry, errorDetail);
  } catch (const char*) {
    if (entry.find_first_of("<>") == std::string::npos) throw failure;
    Refuse(failure,
           Shown(entry) + " contains an angle bracket but is not one 'Name <address>' (" +
               errorDetail + ")",
           errorDetail);
  }
}

// The mailbox, for an entry that passes.
Mailbox CheckAddress(const std::string& entry, const char* failure, std::string& errorDetail) {
  if (HasLineBreakOrNul(entry))
    Refuse(failure, Shown(entry) + " contains a line break or NUL byte", errorDetail);
  Mailbox mailbox = ParsedAddress(entry, failure, errorDetail);
  const std::string& address = mailbox.address;
  if (address.size() > kMaxAddressLength) {
    Refuse(failure,
           Shown(address) + " is too long: " + std::to_string(address.size()) +
               " characters, at most " + std::to_string(kMaxAddressLength) + " fit a header line",
           errorDetail);
  }
  return mailbox;
}

void CheckAddresses(const std::list<std::string>& entries, const char* failure,
                    std::string& errorDetail) {
  for (const std::string& entry : entries) CheckAddress(entry, failure, errorDetail);
}

// Fields the message writes from its own settings, which a second copy would contradict.
bool IsWrittenFromSettings(const std::string& name) {
  static const char* const kNames[] = {"From",    "To",   "Cc",         "Bcc",         "Reply-To",
                                       "Subject", "Date", "Message-ID", "MIME-Version"};
  for (const char* own : kNames)
    if (strcasecmp(name.c_str(), own) == 0) return true;
  return strncasecmp(name.c_str(), "Content-", 8) == 0;
}

bool IsFieldName(const std::string& name) {
  for (unsigned char c : name)
    if (c < 33 || c > 126) return false;
  return !name.empty();
}

void CheckHeaderField(const std::string& field, std::string& errorDetail) {
  const char* const failure = CheckErrors::kInvalidHeaderField;
  if (HasLineBreakOrNul(field))
    Refuse(failure, Shown(field) + " contains a line break or NUL byte", errorDetail);
  const std::size_t colon = field.find(':');
  const std::string name = field.substr(0, colon);
  if (colon == std::string::npos || !IsFieldName(name))
    Refuse(failure, Shown(field) + " is not 'Name: value' with a name of printable ASCII",
           errorDetail);
  if (IsWrittenFromSettings(name))
    Refuse(failure, Shown(name) + " is written from the message's own settings", errorDetail);
  for (const std::string& line : HeaderFieldLines(field)) {
    if (line.size() > kMaxHeaderLineLength)
      Refuse(failure,
             Shown(field) + " has a word too long for a header line of " +
                 std::to_string(kMaxHeaderLineLength) + " octets",
             errorDetail);
  }
}

// RFC 2978's mime-charset characters: the name goes into a Content-Type parameter as it is.
void CheckCharset(const std::string& charset, std::string& errorDetail) {
  static const char kCharsetCharacters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!#$%&'+-^_`{}~";
  if (charset.size() <= 40 && charset.find_first_not_of(kCharsetCharacters) == std::string::npos)
    return;
  Refuse(CheckErrors::kInvalidCharset,
         Shown(charset) + " is no charset name (letters, digits and !#$%&'+-^_`{}~, at most 40)",
         errorDetail);
}

}  // namespace

void CheckHeloName(const std::string& heloName, std::string& errorDetail) {
  if (HasLineBreakOrNul(heloName))
    Refuse(SmtpErrors::kInvalidHeloName,
           "'" + Printable(heloName) + "' contains a line break or NUL byte", errorDetail);
}

void CheckMessage(const EMail& message, const std::string& heloName, std::string& errorDetail) {
  CheckHeloName(heloName, errorDetail);
  const Mailbox sender = IsNullPath(message.from)
                             ? Mailbox{}
                             : CheckAddress(message.from, SmtpErrors::kInvalidSender, errorDetail);
  CheckAddresses(message.recipients, SmtpErrors::kInvalidRecipient, errorDetail);
  CheckAddresses(message.copyRecipients, SmtpErrors::kInvalidRecipient, errorDetail);
  CheckAddresses(message.blindCopyRecipients, SmtpErrors::kInvalidRecipient, errorDetail);
  CheckAddresses(message.replyTo, CheckErrors::kInvalidReplyTo, errorDetail);
  for (const std::string& field : message.headers) CheckHeaderField(field, errorDetail);
  CheckCharset(message.charset, errorDetail);
  if (HasLineBreakOrNul(message.subject))
    Refuse(SmtpErrors::kInvalidSubject,
           "'" + Printable(message.subject) + "' contains a line break or NUL byte", errorDetail);
  if (message.recipients.empty() && message.copyRecipients.empty() &&
      message.blindCopyRecipients.empty())
    Refuse(SmtpErrors::kNoRecipients, "message from <" + sender.address + ">", errorDetail);
  CheckComposable(message, errorDetail);
}

}  // namespace Velbrook
