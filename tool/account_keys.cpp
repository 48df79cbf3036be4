/*
 * Turns the text of an account's keys into the sender, file names and options used to relay or
 * send a message. IsFit judges a value first, by the table of choices or by the DSN parsers. The
 * Apply functions then read the same text without reporting errors, so they count on that check.
 * An absent key leaves an option as it was, while a switch written without a value counts as on.
 */
#include "tool/account_keys.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <vector>

#include "mail/host_name.h"

namespace Velbrook::Tool {

namespace {

// The comparison is exact, so "On" does not match "on".
bool OneOf(const std::string& value, std::initializer_list<const char*> choices) {
  for (const char* choice : choices)
    if (value == choice) return true;
  return false;
}

// The added comma lets the last word end like the others. Empty words are kept: "success," gives
// "success" and "", which is why DsnNotify refuses a trailing comma.
std::vector<std::string> Split(const std::string& list) {
  std::vector<std::string> words;
  std::string rest = list + ",";
  for (std::size_t comma; (comma = rest.find(',')) != std::string::npos; rest.erase(0, comma + 1))
    words.push_back(rest.substr(0, comma));
  return words;
}

// Changes ASCII letters only, whatever the locale.
std::string Uppercase(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

struct Choices {
  const char* key;
  std::initializer_list<const char*> values;  // "" stands for the key without a value
  const char* expected;
};

// protocol has no "" among its values, so it must be given one. Any new word for a switch counts
// as on in Switched unless it is "off".
const Choices kChoices[] = {
    {"auto_from", {"", "on", "off"}, "'on' or 'off'"},
    {"allow_from_override", {"", "on", "off"}, "'on' or 'off'"},
    {"set_from_header", {"", "auto", "on", "off"}, "'auto', 'on' or 'off'"},
    {"set_date_header", {"", "auto", "off"}, "'auto' or 'off'"},
    {"set_msgid_header", {"", "auto", "off"}, "'auto' or 'off'"},
    {"remove_bcc_headers", {"", "on", "off"}, "'on' or 'off'"},
    {"undisclosed_recipients", {"", "on", "off"}, "'on' or 'off'"},
    {"protocol", {"smtp", "lmtp"}, "'smtp' or 'lmtp'"},
    {"syslog",
     {"", "on", "off", "LOG_USER", "LOG_MAIL", "LOG_LOCAL0", "LOG_LOCAL1", "LOG_LOCAL2",
      "LOG_LOCAL3", "LOG_LOCAL4", "LOG_LOCAL5", "LOG_LOCAL6", "LOG_LOCAL7"},
     "'on', 'off' or a facility: LOG_USER, LOG_MAIL, LOG_LOCAL0 to LOG_LOCAL7"},
};

// Anything but "off" is on, including "" and "auto". otherwise applies only where the key is
// absent.
bool Switched(const Account& account, const char* key, bool otherwise) {
  const std::optional<std::string> value = ValueOf(account, key);
  if (!value) return otherwise;
  return *value != "off";
}

// The environment wins over the password database, and a variable set to nothing counts as unset.
// The result is empty when neither source has a name.
std::string LoginName() {
  for (const char* variable : {"USER", "LOGNAME"})
    if (const char* name = ::getenv(variable); name != nullptr && name[0] != '\0') return name;
  const passwd* entry = ::getpwuid(::geteuid());
  return entry == nullptr ? "" : entry->pw_name;
}

std::string HostName() {
  if (const char* name = ::getenv("HOSTNAME"); name != nullptr && name[0] != '\0') return name;
  // The zeroed array and the size less one keep the name terminated even if gethostname cuts it
  // short.
  char name[256] = {};
  return ::gethostname(name, sizeof name - 1) == 0 ? name : "";
}

std::string MailName() {
  std::ifstream file("/etc/mailname");
  std::string line;
  std::getline(file, line);
  // For a missing file or a blank line find_last_not_of gives npos, and npos + 1 wraps to 0, so
  // the result is empty. Leading white space stays.
  return line.substr(0, line.find_last_not_of(" \t\r") + 1);
}

// msmtp's patterns in `from`: %U the user, %H the host, %C its canonical name, %M /etc/mailname.
std::string Substituted(const std::string& from) {
  // One pass from left to right: text filled in is not searched for patterns again.
  std::string result;
  for (std::size_t i = 0; i < from.size(); ++i) {
    const char next = i + 1 < from.size() ? from[i + 1] : '\0';
    // A "%" before any other character, or at the end, is copied as it is. In "%%U" the first
    // stays and the second starts a pattern, so user ann gives "%ann".
    if (from[i] != '%' || std::string("UHCM").find(next) == std::string::npos || next == '\0') {
      result += from[i];
      continue;
    }
    // Skips the pattern's letter, which would otherwise be copied after the filled-in text.
    ++i;
    result += next == 'U'   ? LoginName()
              : next == 'H' ? HostName()
              : next == 'C' ? FullyQualifiedHostName()
                            : MailName();
  }
  return result;
}

}  // namespace

// "off" and "never" stand only alone, so "never,delay" is refused. The order given is kept:
// "failure,delay" becomes "FAILURE,DELAY". why is set only on refusal.
std::optional<std::string> DsnNotify(const std::string& value, std::string& why) {
  if (value == "off") return std::string();
  if (value == "never") return std::string("NEVER");
  std::set<std::string> seen;
  std::string conditions;
  for (const std::string& word : Split(value)) {
    // insert reports false for a word already seen, so "delay,delay" is refused too.
    if (!OneOf(word, {"success", "failure", "delay"}) || !seen.insert(word).second) {
      why = "'off', 'never', or some of 'success', 'failure', 'delay' joined by ','";
      return std::nullopt;
    }
    conditions += (conditions.empty() ? "" : ",") + Uppercase(word);
  }
  return conditions;
}

std::optional<std::string> DsnReturn(const std::string& value, std::string& why) {
  if (value == "off") return std::string();
  if (value == "full") return std::string("FULL");
  if (value == "headers" || value == "hdrs") return std::string("HDRS");
  why = "'off', 'headers' or 'full'";
  return std::nullopt;
}

// expected is written only when the answer is false. The DSN keys go through the parsers that
// ApplySessionKeys uses later, so both agree on what is valid.
bool IsFit(const std::string& key, const std::string& value, std::string& expected) {
  if (key == "dsn_notify") return DsnNotify(value, expected).has_value();
  if (key == "dsn_return") return DsnReturn(value, expected).has_value();
  // An "@" is refused because SenderOf puts its own before the domain. An empty value passes.
  if (key == "maildomain" && value.find_first_of(" \t@") != std::string::npos) {
    expected = "a domain, or nothing";
    return false;
  }
  for (const Choices& choices : kChoices) {
    if (key != choices.key) continue;
    if (OneOf(value, choices.values)) return true;
    expected = choices.expected;
    return false;
  }
  return true;
}

std::optional<std::string> SenderOf(const Account& account,
                                    const std::optional<std::string>& commandLine) {
  std::optional<std::string> sender = ValueOf(account, "from");
  // Only the account's `from` is filled in; a sender from the command line is taken literally.
  if (sender) sender = Substituted(*sender);
  if (Switched(account, "auto_from", false)) {
    const std::string domain = ValueOf(account, "maildomain").value_or("");
    sender = LoginName() + (domain.empty() ? "" : "@" + domain);
  }
  // With the override off, the command line still serves when the account yields no sender. The
  // result is empty only if nothing gave one.
  if (commandLine && (Switched(account, "allow_from_override", true) || !sender))
    sender = commandLine;
  return sender;
}

std::optional<std::string> FileOf(const Account& account, const std::string& key) {
  std::optional<std::string> path = ValueOf(account, key);
  const char* home = ::getenv("HOME");
  // With HOME=/home/ann, "~/aliases" becomes "/home/ann/aliases". Without HOME the path keeps its
  // "~".
  if (path && path->compare(0, 1, "~") == 0 && home != nullptr) path->replace(0, 1, home);
  return path;
}

void ApplyHeaderKeys(const Account& account, RelayOptions& options) {
  // This key has three states, so Switched does not serve. "auto" and a missing value both give
  // kAuto.
  if (const std::optional<std::string> from = ValueOf(account, "set_from_header")) {
    options.fromField = *from == "off"  ? FromField::kOff
                        : *from == "on" ? FromField::kOn
                                        : FromField::kAuto;
  }
  options.addDate = Switched(account, "set_date_header", options.addDate);
  options.addMessageId = Switched(account, "set_msgid_header", options.addMessageId);
  options.removeBcc = Switched(account, "remove_bcc_headers", options.removeBcc);
  options.undisclosedRecipients =
      Switched(account, "undisclosed_recipients", options.undisclosedRecipients);
  // A maildomain that is present but empty replaces the local domain with nothing; only an absent
  // one keeps it.
  options.localDomain = ValueOf(account, "maildomain").value_or(options.localDomain);
}

void ApplySessionKeys(const Account& account, SessionOptions& options) {
  // The parsers need a place for their reason, but a value that passed IsFit gives none. "off"
  // yields an empty setting, which clears what options held.
  std::string ignored;
  if (const std::optional<std::string> notify = ValueOf(account, "dsn_notify"))
    options.dsn.notify = DsnNotify(*notify, ignored).value_or("");
  if (const std::optional<std::string> ret = ValueOf(account, "dsn_return"))
    options.dsn.ret = DsnReturn(*ret, ignored).value_or("");
  if (const std::optional<std::string> protocol = ValueOf(account, "protocol"))
    options.protocol = *protocol == "lmtp" ? Protocol::kLmtp : Protocol::kSmtp;
}

// Must run after ApplySessionKeys, which would overwrite these values. They are stored unparsed,
// so they must already have the form DsnNotify and DsnReturn return. A value that is present but
// empty clears the setting.
void ApplyDsnOverrides(const std::optional<std::string>& notify,
                       const std::optional<std::string>& ret,
                       const std::optional<std::string>& envelopeId, SessionOptions& options) {
  if (notify) options.dsn.notify = *notify;
  if (ret) options.dsn.ret = *ret;
  if (envelopeId) options.dsn.envelopeId = *envelopeId;
}

bool CheckComposedHeaderKeys(const Account& account, std::string& error) {
  static const struct {
    const char* key;
    const char* refused;  // the value velbrook-send cannot honour
    const char* why;
  } kRefused[] = {
      {"set_from_header", "off", "every message it writes has a From"},
      {"set_date_header", "off", "every message it writes has a Date"},
      {"set_msgid_header", "off", "every message it writes has a Message-ID"},
      {"remove_bcc_headers", "off", "it never writes a Bcc field"},
      {"undisclosed_recipients", "on", "it writes the To and Cc fields it is given"},
  };
  for (const auto& entry : kRefused) {
    const std::optional<std::string> value = ValueOf(account, entry.key);
    // A bare key counts as "on", so undisclosed_recipients without a value is refused. The
    // conditional yields a std::string, so this compares text and not pointers. The first refused
    // key in table order ends the check.
    if (!value || (value->empty() ? "on" : *value) != entry.refused) continue;
    const std::string origin = account.values.at(entry.key).origin;
    error = origin + ": " + entry.key + " " + entry.refused + ": velbrook-send cannot honour it, " +
            entry.why + "; the key is for velbrook-sendmail";
    return false;
  }
  return true;
}

}  // namespace Velbrook::Tool
