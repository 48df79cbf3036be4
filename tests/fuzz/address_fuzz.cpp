// Parses arbitrary bytes as an address list, as its items and as one mailbox, and checks that
// a failure is the one fixed text, that the results agree, keep within the limits, and come
// back unchanged when formatted and parsed again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "message/address.h"

namespace {

using Velbrook::Mailbox;

void Check(bool condition) {
  if (!condition) std::abort();
}

bool Parses(std::string_view text, std::vector<Mailbox>& mailboxes) {
  std::string detail;
  try {
    mailboxes = Velbrook::ParseAddressList(text, detail);
  } catch (const char* thrown) {
    Check(std::strcmp(thrown, Velbrook::AddressErrors::kInvalidAddress) == 0);
    Check(!detail.empty());
    return false;
  }
  return true;
}

bool ParsesOne(std::string_view text, Mailbox& mailbox) {
  std::string detail;
  try {
    mailbox = Velbrook::ParseMailbox(text, detail);
  } catch (const char* thrown) {
    Check(std::strcmp(thrown, Velbrook::AddressErrors::kInvalidAddress) == 0);
    return false;
  }
  return true;
}

void CheckMailbox(const Mailbox& mailbox) {
  const std::string& address = mailbox.address;
  Check(address.find('@') != std::string::npos && address.front() != '@');
  Check(address.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
  Check(mailbox.displayName.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
}

// Formatting may lengthen the text a little; past the parser's limit nothing is compared.
void CheckRoundTrip(const std::vector<Mailbox>& mailboxes) {
  const std::string formatted = Velbrook::FormatAddressList(mailboxes);
  if (formatted.size() > Velbrook::kMaxAddressListLength) return;
  std::vector<Mailbox> again;
  Check(Parses(formatted, again));
  Check(again == mailboxes);
}

// The items hold the list's mailboxes in order, and each item formats to text that parses
// back as that item.
void CheckItems(std::string_view text, const std::vector<Mailbox>& mailboxes) {
  std::string detail;
  const std::vector<Velbrook::AddressItem> items = Velbrook::ParseAddressItems(text, detail);
  std::vector<Mailbox> members;
  for (const Velbrook::AddressItem& item : items) {
    Check(item.group || item.mailboxes.size() == 1);
    members.insert(members.end(), item.mailboxes.begin(), item.mailboxes.end());
    const std::string formatted = Velbrook::FormatAddressItem(item);
    if (!item.group || formatted.size() > Velbrook::kMaxAddressListLength) continue;
    const Velbrook::AddressItem again = Velbrook::ParseGroup(formatted, detail);
    Check(again.groupName == item.groupName && again.mailboxes == item.mailboxes);
  }
  Check(members == mailboxes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<Mailbox> mailboxes;
  const bool list = Parses(text, mailboxes);
  if (list) {
    Check(mailboxes.size() <= Velbrook::kMaxAddressListMailboxes);
    for (const Mailbox& mailbox : mailboxes) CheckMailbox(mailbox);
    if (!mailboxes.empty()) CheckRoundTrip(mailboxes);
    CheckItems(text, mailboxes);
  }
  Mailbox one;
  if (ParsesOne(text, one)) {
    // One mailbox is a list of one.
    Check(list && mailboxes.size() == 1 && mailboxes.front() == one);
    Mailbox again;
    Check(ParsesOne(Velbrook::FormatMailbox(one), again) && again == one);
  }
  return 0;
}
