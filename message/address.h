// Rules for mail addresses as the command line and the library take them, and the address
// lists of RFC 5322 section 3.4, with the obsolete forms of section 4.4 and the UTF-8 of
// RFC 6532.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "../net/error.h"

namespace Velbrook {

namespace AddressErrors {
inline constexpr char kInvalidAddress[] = "ERROR invalid address";

inline constexpr ClassifiedError kClasses[] = {
    {kInvalidAddress, ErrorClass::kInvalidInput},
};
}  // namespace AddressErrors

// One mailbox: the display name as a reader shows it (quoted strings unquoted, comments left
// out, words joined by one space where white space or a comment parted them), and the
// address as SMTP carries it: local part as a dot-atom where it is one, else as one quoted
// string; the domain without comments or white space; no source route.
struct Mailbox {
  std::string displayName;
  std::string address;

  bool operator==(const Mailbox& other) const {
    return displayName == other.displayName && address == other.address;
  }
  bool operator!=(const Mailbox& other) const { return !(*this == other); }
};

// What a list may hold, so that parsing stays cheap whatever the input.
inline constexpr std::size_t kMaxAddressListLength = 64 * 1024;
inline constexpr std::size_t kMaxAddressListMailboxes = 1000;

// The mailboxes of an address list, groups flattened to their members (an empty group adds
// none). Throws kInvalidAddress, errorDetail saying what and where, for text that is not an
// address list, is not UTF-8, holds no address at all, or exceeds the limits above.
std::vector<Mailbox> ParseAddressList(std::string_view text, std::string& errorDetail);

// Exactly one mailbox ("Name <address>" or a bare address; no group), else throws as
// ParseAddressList.
Mailbox ParseMailbox(std::string_view text, std::string& errorDetail);

// One item of an address list: a mailbox, or a group with its name and members (none, as in
// "undisclosed-recipients:;").
struct AddressItem {
  bool group = false;
  std::string groupName;
  std::vector<Mailbox> mailboxes;  // the one mailbox, or the group's members
};

// The items of an address list in order, else throws as ParseAddressList.
std::vector<AddressItem> ParseAddressItems(std::string_view text, std::string& errorDetail);

// Exactly one group, else throws as ParseAddressList.
AddressItem ParseGroup(std::string_view text, std::string& errorDetail);

// "Name: member, member;" or FormatMailbox's text: what the parsers above take back as item.
std::string FormatAddressItem(const AddressItem& item);

// True when name is words of atext (RFC 5322 section 3.2.3, UTF-8 allowed) parted by single
// spaces: a phrase that needs no quotes.
bool IsAtomPhrase(std::string_view name);

// text as an RFC 5322 quoted string, '"' and '\' escaped.
std::string QuotedString(std::string_view text);

// "Name <address>", the name quoted where it needs to be, or "<address>" without a name: text
// that ParseMailbox takes back as the same mailbox.
std::string FormatMailbox(const Mailbox& mailbox);

// The mailboxes formatted and parted by ", ".
std::string FormatAddressList(const std::vector<Mailbox>& mailboxes);

// True for "" and "<>": the null reverse-path of RFC 5321 section 4.5.5, the sender of
// delivery reports, which no mailbox stands for.
inline bool IsNullPath(const std::string& entry) {
  return entry.empty() || entry == "<>";
}

// An address without one enclosing pair of angle brackets, if it has them.
std::string BareAddress(const std::string& address);

}  // namespace Velbrook
