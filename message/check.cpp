/*
 * Decides whether a message can be composed and sent, stopping at the first fault found.
 * CheckMessage leads the string checks over addresses, extra header fields, charset, subject and
 * part types, then has CheckComposable try the files. A fault leaves through Refuse or a rethrow
 * in ParsedAddress, as a thrown const char* that names the kind, while errorDetail carries the
 * explanation. Nothing is kept between calls, and the message itself is not changed.
 */
#include "message/check.h"

#include <strings.h>

#include <optional>
#include <string>
#include <utility>

#include "message/address.h"
#include "message/compose.h"
#include "message/printable.h"

namespace Velbrook {

namespace {

// Bytes of the raw text, counted before Printable: 40 are shown whole, while of 41 the first 40
// are shown and dots follow.
constexpr std::size_t kShownLength = 40;
// Octets without the CR LF, the same limit that compose.cpp sets for its own lines.
constexpr std::size_t kMaxHeaderLineLength = 998;

bool HasLineBreakOrNul(const std::string& text) {
  // The explicit length 3 keeps the NUL in the search set; without it the string would end before
  // the NUL, and only CR and LF would be found.
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// The start of text, quoted, safe to show.
std::string Shown(const std::string& text) {
  if (text.size() <= kShownLength) return "'" + Printable(text) + "'";
  return "'" + Printable(text.substr(0, kShownLength)) + "...'";
}

// Takes detail by value, so a caller may build it from the errorDetail that is overwritten here.
[[noreturn]] void Refuse(const char* failure, std::string detail, std::string& errorDetail) {
  errorDetail = std::move(detail);
  throw failure;
}

Mailbox ParsedAddress(const std::string& entry, const char* failure, std::string& errorDetail) {
  try {
    return ParseMailbox(entry, errorDetail);
  } catch (const char*) {
    // The parser's own error text gives way to the caller's failure, so the same bad address is
    // reported as a sender, recipient or Reply-To fault. Without an angle bracket, errorDetail
    // stays as ParseMailbox left it; with one, it is wrapped in a hint about the expected form.
    if (entry.find_first_of("<>") == std::string::npos) throw failure;
    Refuse(failure,
           Shown(entry) + " contains an angle bracket but is not one 'Name <address>' (" +
               errorDetail + ")",
           errorDetail);
  }
}

// The mailbox, for an entry that passes.
Mailbox CheckAddress(const std::string& entry, const char* failure, std::string& errorDetail) {
  // Tested on the whole entry, so that a break in the display name is refused as well as one in
  // the address.
  if (HasLineBreakOrNul(entry))
    Refuse(failure, Shown(entry) + " contains a line break or NUL byte", errorDetail);
  Mailbox mailbox = ParsedAddress(entry, failure, errorDetail);
  const std::string& address = mailbox.address;
  // Only the address counts towards the limit: it has to stay in one piece, while a long display
  // name can be split over several lines when the field is written.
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
  // Each entry must be a single mailbox, as the group form is tried only in CheckRecipient.
  for (const std::string& entry : entries) CheckAddress(entry, failure, errorDetail);
}

// A mailbox or a group; returns how many addresses it gives the envelope.
std::size_t CheckRecipient(const std::string& entry, std::string& errorDetail) {
  // An entry with a line break skips the group attempt and is refused by CheckAddress below.
  if (!HasLineBreakOrNul(entry) && entry.find(':') != std::string::npos) {
    // A colon does not prove a group, so a failed ParseGroup is no fault yet. Its detail is
    // dropped, and the entry gets a second chance as a mailbox, whose error is the one reported.
    std::string ignored;
    std::optional<AddressItem> group;
    try {
      group = ParseGroup(entry, ignored);
    } catch (const char*) {
    }
    if (group) {
      // Members are turned back into text so that they pass the same tests as a lone entry, the
      // length limit included.
      for (const Mailbox& member : group->mailboxes)
        CheckAddress(FormatMailbox(member), SmtpErrors::kInvalidRecipient, errorDetail);
      // An empty group adds 0, so a message addressed to nothing else still ends in kNoRecipients.
      return group->mailboxes.size();
    }
  }
  CheckAddress(entry, SmtpErrors::kInvalidRecipient, errorDetail);
  return 1;
}

std::size_t CheckRecipients(const std::list<std::string>& entries, std::string& errorDetail) {
  std::size_t addresses = 0;
  for (const std::string& entry : entries) addresses += CheckRecipient(entry, errorDetail);
  return addresses;
}

// Fields the message writes from its own settings, which a second copy would contradict.
bool IsWrittenFromSettings(const std::string& name) {
  static const char* const kNames[] = {"From",    "To",   "Cc",         "Bcc",         "Reply-To",
                                       "Subject", "Date", "Message-ID", "MIME-Version"};
  for (const char* own : kNames)
    if (strcasecmp(name.c_str(), own) == 0) return true;
  // Compares 8 characters without regard to case, so "content-language" is refused along with
  // Content-Type.
  return strncasecmp(name.c_str(), "Content-", 8) == 0;
}

bool IsFieldName(const std::string& name) {
  // The range leaves out the space, so "Subject : x" fails here; its name "Subject " would slip
  // past the exact comparison in IsWrittenFromSettings.
  for (unsigned char c : name)
    if (c < 33 || c > 126) return false;
  return !name.empty();
}

void CheckHeaderField(const std::string& field, std::string& errorDetail) {
  const char* const failure = CheckErrors::kInvalidHeaderField;
  if (HasLineBreakOrNul(field))
    Refuse(failure, Shown(field) + " contains a line break or NUL byte", errorDetail);
  const std::size_t colon = field.find(':');
  // Without a colon this takes the whole field, and the next test refuses it.
  const std::string name = field.substr(0, colon);
  if (colon == std::string::npos || !IsFieldName(name))
    Refuse(failure, Shown(field) + " is not 'Name: value' with a name of printable ASCII",
           errorDetail);
  if (IsWrittenFromSettings(name))
    Refuse(failure, Shown(name) + " is written from the message's own settings", errorDetail);
  // Measures the lines as they will be written, after folding or encoding. A long value with
  // spaces passes, but "X-A: " and one unbroken ASCII word pass only up to 993 characters, 998 in
  // all.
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
  // An empty charset passes: the composer then picks one from the text.
  if (charset.size() <= 40 && charset.find_first_not_of(kCharsetCharacters) == std::string::npos)
    return;
  Refuse(CheckErrors::kInvalidCharset,
         Shown(charset) + " is no charset name (letters, digits and !#$%&'+-^_`{}~, at most 40)",
         errorDetail);
}

// "type/subtype", each of RFC 2045 token characters, then parameters; on one line.
void CheckContentType(const std::string& type, std::string& errorDetail) {
  static const char kTokenCharacters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!#$%&'*+-.^_`{|}~";
  const std::string name = type.substr(0, type.find(';'));
  const std::size_t slash = name.find('/');
  // The slash is no token character, so it must be the first one found and the last. "image/png"
  // passes with its slash at 5; "image/" has no subtype, and "a/b/c" fails at its second slash.
  // Parameters after the semicolon are checked only for line breaks and NUL.
  const bool valid = !HasLineBreakOrNul(type) && slash != std::string::npos && slash > 0 &&
                     slash + 1 < name.size() && name.find_first_not_of(kTokenCharacters) == slash &&
                     name.find_first_not_of(kTokenCharacters, slash + 1) == std::string::npos;
  if (!valid)
    Refuse(CheckErrors::kInvalidContentType,
           Shown(type) + " is not TYPE/SUBTYPE, such as application/pdf or image/png", errorDetail);
}

// A Content-ID goes between angle brackets as it is, and a "cid:" reference must name it
// without percent escapes.
void CheckContentId(const InlinePart& part, std::string& errorDetail) {
  static const char kIdCharacters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!#$&'*+-/=?^_`{|}~.@";
  // Without an ID of its own the part goes by its file name, so a space in that name is enough for
  // a refusal.
  const std::string id = ContentIdOf(part);
  if (!id.empty() && id.find_first_not_of(kIdCharacters) == std::string::npos) return;
  Refuse(CheckErrors::kInvalidContentId,
         part.path + ": " + Shown(id) +
             " cannot be a Content-ID (letters, digits and !#$&'*+-/=?^_`{|}~.@ only): " +
             "rename the file or give the part a Content-ID of its own",
         errorDetail);
}

void CheckParts(const EMail& message, std::string& errorDetail) {
  // An empty type is skipped, since the composer then derives one from the path.
  for (const auto& entry : message.attachmentTypes)
    if (!entry.second.empty()) CheckContentType(entry.second, errorDetail);
  if (!message.inlineParts.empty() && message.html.empty())
    Refuse(CheckErrors::kInlineWithoutHtml,
           message.inlineParts.front().path +
               ": an inline part is shown by the HTML that names it as cid:; give the HTML too",
           errorDetail);
  for (const InlinePart& part : message.inlineParts) {
    if (!part.type.empty()) CheckContentType(part.type, errorDetail);
    CheckContentId(part, errorDetail);
  }
}

}  // namespace

void CheckHeloName(const std::string& heloName, std::string& errorDetail) {
  if (HasLineBreakOrNul(heloName))
    Refuse(SmtpErrors::kInvalidHeloName,
           "'" + Printable(heloName) + "' contains a line break or NUL byte", errorDetail);
}

void CheckMessage(const EMail& message, const std::string& heloName, std::string& errorDetail) {
  CheckHeloName(heloName, errorDetail);
  // A null path has no address to check; sender stays empty, and the detail for missing recipients
  // reads "message from <>".
  const Mailbox sender = IsNullPath(message.from)
                             ? Mailbox{}
                             : CheckAddress(message.from, SmtpErrors::kInvalidSender, errorDetail);
  if (message.envelopeFrom && !IsNullPath(*message.envelopeFrom))
    CheckAddress(*message.envelopeFrom, SmtpErrors::kInvalidSender, errorDetail);
  const std::size_t named = CheckRecipients(message.recipients, errorDetail) +
                            CheckRecipients(message.copyRecipients, errorDetail);
  CheckAddresses(message.blindCopyRecipients, SmtpErrors::kInvalidRecipient, errorDetail);
  CheckAddresses(message.replyTo, CheckErrors::kInvalidReplyTo, errorDetail);
  for (const std::string& field : message.headers) CheckHeaderField(field, errorDetail);
  CheckCharset(message.charset, errorDetail);
  if (HasLineBreakOrNul(message.subject))
    Refuse(SmtpErrors::kInvalidSubject,
           "'" + Printable(message.subject) + "' contains a line break or NUL byte", errorDetail);
  CheckParts(message, errorDetail);
  // Comes after the address checks, so a malformed recipient is reported as such and not as a
  // missing one. Blind copies alone are enough.
  if (named == 0 && message.blindCopyRecipients.empty())
    Refuse(SmtpErrors::kNoRecipients, "message from <" + sender.address + ">", errorDetail);
  // Runs last because it goes to the files, which a fault in the message's own fields makes
  // needless.
  CheckComposable(message, errorDetail);
}

}  // namespace Velbrook
