/*
 * Fills in a message whose public fields other code reads. The constructors all delegate to the
 * last one, which takes two lists. The Add methods append in call order and keep duplicates; no
 * address or path is examined here.
 */
#include "mail/email.h"

#include <utility>

namespace Velbrook {

// The single recipient becomes a list of one even when it is an empty string, so the list is not
// empty then.
EMail::EMail(std::string from, std::string to, std::string subject)
    : EMail(std::move(from), std::list<std::string>{std::move(to)}, std::move(subject)) {}

EMail::EMail(std::string from, std::string to, std::string subject, std::string line)
    : EMail(std::move(from), std::list<std::string>{std::move(to)}, std::move(subject),
            std::list<std::string>{std::move(line)}) {}

EMail::EMail(std::string from, std::string to, std::string subject, std::list<std::string> lines)
    : EMail(std::move(from), std::list<std::string>{std::move(to)}, std::move(subject),
            std::move(lines)) {}

EMail::EMail(std::string from, std::list<std::string> toList, std::string subject)
    : EMail(std::move(from), std::move(toList), std::move(subject), std::list<std::string>{}) {}

EMail::EMail(std::string from, std::list<std::string> toList, std::string subject, std::string line)
    : EMail(std::move(from), std::move(toList), std::move(subject),
            std::list<std::string>{std::move(line)}) {}

// The parameters hide the fields of the same name and are moved from here, so code added to the
// body would see the emptied parameters unless it used this->.
EMail::EMail(std::string from, std::list<std::string> toList, std::string subject,
             std::list<std::string> lines)
    : from(std::move(from)),
      recipients(std::move(toList)),
      subject(std::move(subject)),
      text(std::move(lines)) {}

void EMail::AddRecipient(std::string address) {
  recipients.push_back(std::move(address));
}

void EMail::AddCopyRecipient(std::string address) {
  copyRecipients.push_back(std::move(address));
}

void EMail::AddBlindCopyRecipient(std::string address) {
  blindCopyRecipients.push_back(std::move(address));
}

void EMail::AddReplyTo(std::string address) {
  replyTo.push_back(std::move(address));
}

void EMail::AddHeader(std::string field) {
  headers.push_back(std::move(field));
}

void EMail::AddAttachment(std::string path) {
  attachments.push_back(std::move(path));
}

void EMail::AddTypedAttachment(std::string path, std::string type) {
  // The path is copied as the key before the next line moves it away; swapped, the type would land
  // under a moved-from path. The same path added twice gives two attachments that share the later
  // type.
  attachmentTypes[path] = std::move(type);
  attachments.push_back(std::move(path));
}

void EMail::AddInlinePart(std::string path, std::string contentId, std::string type) {
  inlineParts.push_back({std::move(path), std::move(contentId), std::move(type)});
}

void EMail::operator+=(std::string line) {
  text.push_back(std::move(line));
}

}  // namespace Velbrook
