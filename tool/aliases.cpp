/*
 * Reads an aliases file into a table from lowercase names to addresses, and uses it to replace
 * bare local names in address lists. Load reads the text and Parse builds the table; both return
 * nothing and set error on failure. Expand cuts a list into entries and hands each local name to
 * Resolve, which follows aliases until it has full addresses or adds the mail domain. A name that
 * leads nowhere is refused by a throw, with the reason left in detail.
 */
#include "tool/aliases.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

#include "message/address.h"
#include "net/file_io.h"
#include "tool/descriptor.h"

namespace Velbrook::Tool {

namespace {

constexpr char kWhitespace[] = " \t\r\f\v";
// The message in ReadText states this limit in words, so the two must change together.
constexpr std::size_t kMaxFileSize = 1 << 20;
// An entry may name others (postmaster: root); a loop ends here.
constexpr int kMaxDepth = 8;

// The early return matters: with npos as its start, substr would throw for blank text.
std::string Trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(kWhitespace);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(kWhitespace) - first + 1);
}

// Parse stores names through this and Find looks them up through it, which makes aliases
// insensitive to ASCII case.
std::string Lowercase(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool ReadText(const std::string& path, std::string& text, std::string& why) {
  // O_NOCTTY keeps a terminal named by path from becoming the controlling one.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (file.Get() < 0) {
    why = strerror(errno);
    return false;
  }
  char buffer[8192];
  for (;;) {
    const ssize_t count = ReadOnce(file.Get(), buffer, sizeof buffer);
    if (count == 0) return true;
    if (count < 0) {
      why = strerror(errno);
      return false;
    }
    text.append(buffer, static_cast<std::size_t>(count));
    // Checked after each piece, so even an endless source stops within one buffer of the limit.
    // Exactly 1 MiB is accepted.
    if (text.size() > kMaxFileSize) {
      why = "larger than 1 MiB";
      return false;
    }
  }
}

// The entries of a file: each begins on a line of its own, and lines that begin with white
// space continue it.
std::vector<std::pair<int, std::string>> Entries(const std::string& text) {
  std::vector<std::pair<int, std::string>> entries;
  int number = 0;
  for (std::size_t start = 0; start < text.size();) {
    // The last line may lack its newline; find then gives npos and min turns that into the end of
    // the text.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // Counts blank and comment lines too, so the number in an error matches the file.
    ++number;
    line = line.substr(0, line.find('#'));
    // A blank or comment line does not end an entry: an indented line after it still continues the
    // one before.
    if (Trim(line).empty()) continue;
    const bool continues = line[0] == ' ' || line[0] == '\t';
    // "root: ann," followed by "  bob" becomes "root: ann, bob" under the first line's number. An
    // indented line with no entry before it starts one.
    if (continues && !entries.empty()) {
      entries.back().second += " " + Trim(line);
    } else {
      entries.emplace_back(number, Trim(line));
    }
  }
  return entries;
}

// Empty pieces are dropped, so "ann,,bob," gives two addresses, and Resolve may look at the first
// character of each without a check.
std::vector<std::string> SplitAddresses(const std::string& value) {
  std::vector<std::string> addresses;
  std::string rest = value + ",";
  for (std::size_t comma; (comma = rest.find(',')) != std::string::npos; rest.erase(0, comma + 1))
    if (std::string address = Trim(rest.substr(0, comma)); !address.empty())
      addresses.push_back(address);
  return addresses;
}

// The entries of an address list, split at the commas outside quotes, comments and brackets.
std::vector<std::string> ListEntries(const std::string& list) {
  // Starts with one empty entry to append to, so even an empty list yields one entry.
  std::vector<std::string> entries(1);
  bool quoted = false;
  int comments = 0;
  bool bracket = false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const char c = list[i];
    entries.back() += c;
    // Takes the escaped character along, so that \" inside quotes does not end them.
    if (quoted && c == '\\' && i + 1 < list.size()) {
      entries.back() += list[++i];
    } else if (c == '"' && comments == 0) {
      quoted = !quoted;
    } else if (!quoted && c == '(') {
      ++comments;
    } else if (!quoted && c == ')' && comments > 0) {
      --comments;
    } else if (!quoted && comments == 0 && (c == '<' || c == '>')) {
      bracket = c == '<';
    } else if (!quoted && comments == 0 && !bracket && c == ',') {
      // The comma was appended above before it was known to be a separator. `"Doe, Ann" <ann@x>,
      // bob` gives two entries, the second with its leading space.
      entries.back().pop_back();
      entries.emplace_back();
    }
  }
  return entries;
}

// depth rises before the test and falls after it, so both parentheses go with the comment: "ann
// (office)" becomes "ann ". Comments nest, and one left open drops the rest of the text.
std::string WithoutComments(const std::string& text) {
  std::string kept;
  int depth = 0;
  for (const char c : text) {
    if (c == '(') ++depth;
    if (depth == 0) kept += c;
    if (c == ')' && depth > 0) --depth;
  }
  return kept;
}

bool IsLocalNameText(const std::string& name) {
  return !name.empty() && name.find_first_of("\"(),:;<>@[\\] \t") == std::string::npos;
}

// The bare local name an entry of a list is, or "" where it is something else.
std::string LocalNameOf(const std::string& entry) {
  // These mark a full address, a group or a quoted name. The raw entry is searched, so one inside
  // a comment counts as well.
  if (entry.find_first_of("@:;\"") != std::string::npos) return "";
  const std::string text = Trim(WithoutComments(entry));
  // "Ann <ann>" has 9 characters with "<" at 4, so 9 - 4 - 2 = 3 are taken: "ann". Without
  // brackets "Ann Lee" keeps its space and is no local name.
  const std::size_t open = text.find('<');
  const std::string name = open == std::string::npos || text.back() != '>'
                               ? text
                               : Trim(text.substr(open + 1, text.size() - open - 2));
  return IsLocalNameText(name) ? name : "";
}

// detail is filled before the throw, since the thrown value is the same constant for every reason.
[[noreturn]] void Refuse(const std::string& why, std::string& detail) {
  detail = why;
  throw AddressErrors::kInvalidAddress;
}

}  // namespace

std::optional<Aliases> Aliases::Load(const std::string& path, std::string& error) {
  std::string text, why;
  if (!ReadText(path, text, why)) {
    error = path + ": " + why;
    return std::nullopt;
  }
  return Parse(text, path, error);
}

std::optional<Aliases> Aliases::Parse(const std::string& text, const std::string& file,
                                      std::string& error) {
  Aliases aliases;
  for (const auto& [number, entry] : Entries(text)) {
    // The first colon ends the name, so an address may hold more of them: "list: :include:/x"
    // parses and is refused only when Resolve meets it.
    const std::size_t colon = entry.find(':');
    const std::string name = colon == std::string::npos ? "" : Trim(entry.substr(0, colon));
    std::vector<std::string> addresses = colon == std::string::npos
                                             ? std::vector<std::string>{}
                                             : SplitAddresses(entry.substr(colon + 1));
    // An entry without a colon has an empty name here, so one test covers all malformed entries.
    if (!IsLocalNameText(name) || addresses.empty()) {
      error = file + ":" + std::to_string(number) +
              ": expected 'NAME: ADDRESS[, ADDRESS]...', not '" + entry + "'";
      return std::nullopt;
    }
    // A later entry for the same name replaces the earlier one.
    aliases.entries[Lowercase(name)] = std::move(addresses);
  }
  return aliases;
}

// The "default" entry catches every name without its own. The pointer leads into this object's
// table, so it must not outlive it.
const std::vector<std::string>* Aliases::Find(const std::string& name) const {
  auto entry = entries.find(Lowercase(name));
  if (entry == entries.end()) entry = entries.find("default");
  return entry == entries.end() ? nullptr : &entry->second;
}

std::vector<std::string> LocalNames::Resolve(const std::string& name, int depth,
                                             std::string& detail) const {
  const std::vector<std::string>* entry = aliases ? aliases->Find(name) : nullptr;
  // At the depth limit a name is treated as if it had no entry. With "a: b" and "b: a", resolving
  // a stops at the eighth step and gives a with the mail domain, or is refused without one.
  if (entry == nullptr || depth == kMaxDepth) {
    if (!mailDomain.empty()) return {name + "@" + mailDomain};
    Refuse("'" + name + "' is a local name, and " +
               (aliases ? "the aliases file " + aliasesFile + " has no entry for it nor a default"
                        : std::string("the account names no aliases file")) +
               ": give it an entry there (the key aliases) or a domain (the key maildomain)",
           detail);
  }
  std::vector<std::string> addresses;
  for (const std::string& address : *entry) {
    if (address[0] == '|' || address[0] == '/' || address.compare(0, 9, ":include:") == 0)
      Refuse(aliasesFile + ": '" + name + ": " + address +
                 "': velbrook-sendmail delivers to mail addresses, not to programs, files or "
                 "includes",
             detail);
    // Full addresses are kept as written; local names are looked up again one level deeper. Their
    // results take the name's place in order, and repeats are not removed.
    const std::string local = LocalNameOf(address);
    if (local.empty()) {
      addresses.push_back(address);
    } else {
      for (std::string& resolved : Resolve(local, depth + 1, detail))
        addresses.push_back(std::move(resolved));
    }
  }
  return addresses;
}

std::string LocalNames::Expand(const std::string& list, std::string& detail) const {
  std::string expanded;
  for (const std::string& entry : ListEntries(list)) {
    std::string text = entry;
    // Only local names are rewritten; other entries keep their exact text, spaces included. With
    // "ann: a@y, b@y", the list "ann, bob@x" becomes "a@y, b@y, bob@x".
    if (const std::string name = LocalNameOf(entry); !name.empty()) {
      text.clear();
      for (const std::string& address : Resolve(name, 0, detail))
        text += (text.empty() ? "" : ", ") + address;
    }
    expanded += (expanded.empty() ? "" : ",") + text;
  }
  return expanded;
}

std::string LocalNames::QualifySender(const std::string& sender, std::string& detail) const {
  // Aliases play no part for a sender: a local name only gets the mail domain, and everything else
  // returns unchanged.
  if (IsNullPath(sender) || LocalNameOf(sender).empty()) return sender;
  if (mailDomain.empty())
    Refuse(
        "'" + sender + "' is a local name: give the account a domain for it (the key maildomain)",
        detail);
  // LocalNameOf strips brackets and comments, so "<ann>" becomes ann, "@" and the domain.
  return LocalNameOf(sender) + "@" + mailDomain;
}

}  // namespace Velbrook::Tool
