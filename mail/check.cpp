/*
 * Vets a message's fields and throws at the first fault found. CheckMessage goes through the HELO
 * name, sender, recipients and subject in that order, so a bad sender is reported even where the
 * subject is bad too. CheckComposable comes last, once the fields have passed. A fault found here
 * ends in Refuse, which fills errorDetail before it throws.
 */
#include "mail/check.h"

#include <string>
#include <utility>

#include "mail/address.h"
#include "mail/compose.h"
#include "mail/printable.h"
#include "mail/smtp.h"

namespace Velbrook {

namespace {

constexpr std::size_t kShownAddressLength = 40;

bool HasLineBreakOrNul(const std::string& text) {
  // The explicit length 3 keeps the NUL in the set; a plain literal would end at it.
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

[[noreturn]] void Refuse(const char* failure, std::string detail, std::string& errorDetail) {
  errorDetail = std::move(detail);
  throw failure;
}

void CheckAddress(const std::string& address, const char* failure, std::string& errorDetail) {
  if (HasLineBreakOrNul(address))
    Refuse(failure, "'" + Printable(address) + "' contains a line break or NUL byte", errorDetail);
  // One pair is stripped before the search: "<a@b>" passes, while "<<a@b>>" still holds "<a@b>"
  // and is refused.
  const std::string bare = BareAddress(address);
  if (bare.find_first_of("<>") != std::string::npos)
    Refuse(failure, "'" + Printable(address) + "' contains an angle bracket", errorDetail);
  // The length counts without the enclosing brackets, and the detail quotes just the first 40
  // characters.
  if (bare.size() > kMaxAddressLength) {
    Refuse(failure,
           "'" + Printable(bare.substr(0, kShownAddressLength)) +
               "...' is too long: " + std::to_string(bare.size()) + " characters, at most " +
               std::to_string(kMaxAddressLength) + " fit a header line",
           errorDetail);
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
  CheckAddress(message.from, SmtpErrors::kInvalidSender, errorDetail);
  for (const std::string& address : message.recipients)
    CheckAddress(address, SmtpErrors::kInvalidRecipient, errorDetail);
  for (const std::string& address : message.blindCopyRecipients)
    CheckAddress(address, SmtpErrors::kInvalidRecipient, errorDetail);
  if (HasLineBreakOrNul(message.subject))
    Refuse(SmtpErrors::kInvalidSubject,
           "'" + Printable(message.subject) + "' contains a line break or NUL byte", errorDetail);
  // Blind copy recipients alone are enough.
  if (message.recipients.empty() && message.blindCopyRecipients.empty())
    Refuse(SmtpErrors::kNoRecipients, "message from <" + BareAddress(message.from) + ">",
           errorDetail);
  CheckComposable(message, errorDetail);
}

}  // namespace Velbrook
