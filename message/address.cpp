#include "message/address.h"

#include <cstring>

#include "message/encoding.h"
#include "message/printable.h"

namespace Velbrook {

namespace {

constexpr std::size_t kShownLength = 40;

bool IsWsp(char c) {
  return c == ' ' || c == '\t';
}

bool IsNonAscii(char c) {
  return static_cast<unsigned char>(c) >= 0x80;
}

bool IsBetween(char c, int low, int high) {
  return c >= low && c <= high;
}

bool IsAtext(char c) {
  return IsBetween(c, 'a', 'z') || IsBetween(c, 'A', 'Z') || IsBetween(c, '0', '9') ||
         (c != '\0' && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr) || IsNonAscii(c);
}

bool IsQtext(char c) {
  return c == 33 || IsBetween(c, 35, 91) || IsBetween(c, 93, 126) || IsNonAscii(c);
}

bool IsCtext(char c) {
  return IsBetween(c, 33, 39) || IsBetween(c, 42, 91) || IsBetween(c, 93, 126) || IsNonAscii(c);
}

bool IsDtext(char c) {
  return IsBetween(c, 33, 90) || IsBetween(c, 94, 126);
}

bool IsQuotable(char c) {
  return IsBetween(c, 33, 126) || IsWsp(c) || IsNonAscii(c);
}

bool IsDotAtomText(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.' ? text[i - 1] == '.' : !IsAtext(text[i])) return false;
  }
  return true;
}

// An atom, a quoted string or a dot, and whether white space or a comment came before it.
struct Word {
  enum class Kind { kAtom, kQuoted, kDot };
  Kind kind;
  std::string text;
  bool spaceBefore;
};

// One pass over the text, never backing up: words are read once and then taken as a display
// name, a group's name or a local part by what follows them. Comments nest without recursion.
class Parser {
 public:
  Parser(std::string_view text, std::string& errorDetail) : text(text), errorDetail(errorDetail) {}

  std::vector<Mailbox> List();
  Mailbox Single();
  AddressItem SingleGroup();
  // Where set, each item of the list is added here as it is read.
  std::vector<AddressItem>* items = nullptr;

 private:
  void CheckLimits() const;
  [[noreturn]] void Fail(const std::string& what) const;
  bool AtEnd() const { return pos == text.size(); }
  bool At(char c) const { return pos < text.size() && text[pos] == c; }
  bool SkipFolding();
  bool SkipCfws();
  void SkipComment();
  char QuotedPair();
  std::string QuotedContent();
  std::string Atom();
  std::vector<Word> Words();
  std::string Phrase(const std::vector<Word>& words) const;
  std::string LocalPart(const std::vector<Word>& words) const;
  std::string AddrSpec(const std::vector<Word>& words);
  std::string Domain();
  std::string DomainAtom();
  std::string DomainLiteral();
  std::string AngleAddress();
  void SkipRoute();
  void Address(std::vector<Mailbox>& out, bool groupAllowed);
  void Group(std::vector<Mailbox>& out);
  void Add(Mailbox mailbox, std::vector<Mailbox>& out) const;

  std::string_view text;
  std::string& errorDetail;
  std::size_t pos = 0;
  bool sawAddress = false;
};

void Parser::CheckLimits() const {
  if (text.size() > kMaxAddressListLength)
    Fail("longer than " + std::to_string(kMaxAddressListLength) + " bytes");
  if (!IsUtf8(text)) Fail("not UTF-8");
}

void Parser::Fail(const std::string& what) const {
  std::string shown = Printable(text.substr(0, kShownLength));
  if (text.size() > kShownLength) shown += "...";
  errorDetail = "'" + shown + "': " + what;
  if (pos < text.size()) errorDetail += " at character " + std::to_string(pos + 1);
  throw AddressErrors::kInvalidAddress;
}

// CR LF before white space (RFC 5322 section 3.2.2); the white space stays for the caller.
bool Parser::SkipFolding() {
  if (pos + 2 >= text.size() || text[pos] != '\r' || text[pos + 1] != '\n' || !IsWsp(text[pos + 2]))
    return false;
  pos += 2;
  return true;
}

bool Parser::SkipCfws() {
  bool skipped = false;
  for (;; skipped = true) {
    if (AtEnd()) return skipped;
    if (IsWsp(text[pos])) {
      ++pos;
    } else if (At('(')) {
      SkipComment();
    } else if (!SkipFolding()) {
      return skipped;
    }
  }
}

void Parser::SkipComment() {
  std::size_t depth = 0;
  do {
    if (AtEnd()) Fail("a comment without its ')'");
    const char c = text[pos];
    if (c == '(') {
      ++depth;
      ++pos;
    } else if (c == ')') {
      --depth;
      ++pos;
    } else if (c == '\\') {
      QuotedPair();
    } else if (IsCtext(c) || IsWsp(c)) {
      ++pos;
    } else if (!SkipFolding()) {
      Fail("a control character in a comment");
    }
  } while (depth > 0);
}

char Parser::QuotedPair() {
  if (pos + 1 >= text.size() || !IsQuotable(text[pos + 1]))
    Fail("a backslash before nothing it can quote");
  pos += 2;
  return text[pos - 1];
}

std::string Parser::QuotedContent() {
  ++pos;
  std::string content;
  for (;;) {
    if (AtEnd()) Fail("a quoted string without its closing '\"'");
    const char c = text[pos];
    if (c == '"') break;
    if (c == '\\') {
      content += QuotedPair();
    } else if (IsQtext(c) || IsWsp(c)) {
      content += c;
      ++pos;
    } else if (!SkipFolding()) {
      Fail("a control character in a quoted string");
    }
  }
  ++pos;
  return content;
}

std::string Parser::Atom() {
  const std::size_t start = pos;
  while (!AtEnd() && IsAtext(text[pos])) ++pos;
  return std::string(text.substr(start, pos - start));
}

std::vector<Word> Parser::Words() {
  std::vector<Word> words;
  for (;;) {
    const bool space = SkipCfws();
    if (At('"')) {
      words.push_back({Word::Kind::kQuoted, QuotedContent(), space});
    } else if (At('.')) {
      ++pos;
      words.push_back({Word::Kind::kDot, ".", space});
    } else if (!AtEnd() && IsAtext(text[pos])) {
      words.push_back({Word::Kind::kAtom, Atom(), space});
    } else {
      return words;
    }
  }
}

// RFC 5322's phrase, or obs-phrase with its dots.
std::string Parser::Phrase(const std::vector<Word>& words) const {
  if (!words.empty() && words.front().kind == Word::Kind::kDot)
    Fail("a display name that begins with '.'");
  std::string name;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0 && words[i].spaceBefore) name += ' ';
    name += words[i].text;
  }
  return name;
}

// word *("." word), white space and comments around the dots allowed (obs-local-part); the
// result in the form RFC 5321 section 4.1.2 asks for.
std::string Parser::LocalPart(const std::vector<Word>& words) const {
  if (words.empty()) Fail("no local part before '@'");
  std::string content;
  bool wordDue = true;
  for (const Word& word : words) {
    if ((word.kind == Word::Kind::kDot) == wordDue)
      Fail(wordDue ? "an empty part in the local part" : "words not joined by '.' before '@'");
    content += word.text;
    wordDue = !wordDue;
  }
  if (wordDue) Fail("a local part that ends in '.'");
  return IsDotAtomText(content) ? content : QuotedString(content);
}

std::string Parser::AddrSpec(const std::vector<Word>& words) {
  if (!At('@')) Fail(AtEnd() ? "no '@'" : "expected '@'");
  const std::string local = LocalPart(words);
  ++pos;
  return local + "@" + Domain();
}

// dot-atom, obs-domain or a domain literal; the white space and comments after it are read.
std::string Parser::Domain() {
  SkipCfws();
  if (At('[')) {
    std::string literal = DomainLiteral();
    SkipCfws();
    return literal;
  }
  std::string domain = DomainAtom();
  for (;;) {
    SkipCfws();
    if (!At('.')) return domain;
    ++pos;
    SkipCfws();
    domain += "." + DomainAtom();
  }
}

std::string Parser::DomainAtom() {
  std::string atom = Atom();
  if (atom.empty()) Fail("an empty part in the domain");
  return atom;
}

std::string Parser::DomainLiteral() {
  ++pos;
  std::string content;
  while (!At(']')) {
    if (AtEnd()) Fail("a domain literal without its ']'");
    const char c = text[pos];
    if (IsDtext(c)) {
      content += c;
      ++pos;
    } else if (IsWsp(c)) {
      ++pos;
    } else if (!SkipFolding()) {
      Fail("a character a domain literal cannot hold");
    }
  }
  ++pos;
  if (content.empty()) Fail("an empty domain literal");
  return "[" + content + "]";
}

std::string Parser::AngleAddress() {
  ++pos;
  SkipCfws();
  if (At('>')) Fail("an empty address");
  if (At('@')) SkipRoute();
  const std::string address = AddrSpec(Words());
  if (!At('>')) Fail("expected '>'");
  ++pos;
  return address;
}

// obs-route: "@" domain *("," [CFWS] ["@" domain]) ":", which says nothing of where the
// mail goes today.
void Parser::SkipRoute() {
  for (;;) {
    if (At('@')) {
      ++pos;
      Domain();
    }
    SkipCfws();
    if (At(':')) break;
    if (!At(',')) Fail("expected ',' or ':' in a route");
    ++pos;
    SkipCfws();
  }
  ++pos;
}

void Parser::Address(std::vector<Mailbox>& out, bool groupAllowed) {
  const std::vector<Word> words = Words();
  const std::size_t first = out.size();
  AddressItem item;
  if (At('<')) {
    std::string name = Phrase(words);
    Add({std::move(name), AngleAddress()}, out);
  } else if (At(':') && groupAllowed) {
    if (words.empty()) Fail("a group without a name");
    item.group = true;
    item.groupName = Phrase(words);
    Group(out);
  } else if (At(':')) {
    Fail("a group where one mailbox belongs");
  } else {
    Add({"", AddrSpec(words)}, out);
  }
  if (items != nullptr && groupAllowed) {
    item.mailboxes.assign(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
    items->push_back(std::move(item));
  }
  sawAddress = true;
  SkipCfws();
}

// The members of display-name ":" [group-list] ";", empty members allowed (obs-group-list).
void Parser::Group(std::vector<Mailbox>& out) {
  ++pos;
  for (;;) {
    SkipCfws();
    if (AtEnd()) Fail("a group without its ';'");
    if (At(';')) break;
    if (At(',')) {
      ++pos;
      continue;
    }
    Address(out, false);
    if (!AtEnd() && !At(';') && !At(',')) Fail("expected ',' or ';'");
  }
  ++pos;
}

void Parser::Add(Mailbox mailbox, std::vector<Mailbox>& out) const {
  if (out.size() == kMaxAddressListMailboxes)
    Fail("more than " + std::to_string(kMaxAddressListMailboxes) + " addresses");
  out.push_back(std::move(mailbox));
}

// Empty members of the list are allowed (obs-addr-list).
std::vector<Mailbox> Parser::List() {
  CheckLimits();
  std::vector<Mailbox> out;
  for (;;) {
    SkipCfws();
    if (AtEnd()) break;
    if (At(',')) {
      ++pos;
      continue;
    }
    Address(out, true);
    if (!AtEnd() && !At(',')) Fail("expected ','");
  }
  if (!sawAddress) Fail("no address");
  return out;
}

Mailbox Parser::Single() {
  CheckLimits();
  std::vector<Mailbox> out;
  Address(out, false);
  if (At(',')) Fail("more than one address");
  if (!AtEnd()) Fail("unexpected '" + Printable(text.substr(pos, 1)) + "'");
  return out.front();
}

AddressItem Parser::SingleGroup() {
  CheckLimits();
  std::vector<Mailbox> out;
  std::vector<AddressItem> read;
  items = &read;
  SkipCfws();
  Address(out, true);
  if (!read.front().group) Fail("not a group");
  if (!AtEnd()) Fail("unexpected '" + Printable(text.substr(pos, 1)) + "'");
  return read.front();
}

}  // namespace

std::vector<AddressItem> ParseAddressItems(std::string_view text, std::string& errorDetail) {
  std::vector<AddressItem> items;
  Parser parser(text, errorDetail);
  parser.items = &items;
  parser.List();
  return items;
}

AddressItem ParseGroup(std::string_view text, std::string& errorDetail) {
  return Parser(text, errorDetail).SingleGroup();
}

std::string FormatAddressItem(const AddressItem& item) {
  if (!item.group) return FormatMailbox(item.mailboxes.front());
  const std::string& name = item.groupName;
  return (IsAtomPhrase(name) ? name : QuotedString(name)) + ": " +
         FormatAddressList(item.mailboxes) + ";";
}

std::vector<Mailbox> ParseAddressList(std::string_view text, std::string& errorDetail) {
  return Parser(text, errorDetail).List();
}

Mailbox ParseMailbox(std::string_view text, std::string& errorDetail) {
  return Parser(text, errorDetail).Single();
}

bool IsAtomPhrase(std::string_view name) {
  if (name.empty() || name.front() == ' ' || name.back() == ' ') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == ' ' ? name[i - 1] == ' ' : !IsAtext(name[i])) return false;
  }
  return true;
}

std::string QuotedString(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::string FormatMailbox(const Mailbox& mailbox) {
  const std::string address = "<" + mailbox.address + ">";
  if (mailbox.displayName.empty()) return address;
  const std::string& name = mailbox.displayName;
  return (IsAtomPhrase(name) ? name : QuotedString(name)) + " " + address;
}

std::string FormatAddressList(const std::vector<Mailbox>& mailboxes) {
  std::string list;
  for (const Mailbox& mailbox : mailboxes) {
    if (!list.empty()) list += ", ";
    list += FormatMailbox(mailbox);
  }
  return list;
}

std::string BareAddress(const std::string& address) {
  if (address.size() >= 2 && address.front() == '<' && address.back() == '>')
    return address.substr(1, address.size() - 2);
  return address;
}

}  // namespace Velbrook
