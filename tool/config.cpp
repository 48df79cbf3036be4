/*
 * Finds and reads an account configuration file, works out one account's settings and turns their
 * text into typed values. LoadAccount checks the file's owner, mode and folders before parsing and
 * looks for an exposed password after it; ParseAccount starts from text and has no file to check.
 * Parser fills a ParsedFile line by line, Resolver merges defaults, parents and own settings, and
 * Select returns the merged Account. The functions that convert a setting return nothing both for
 * a missing and for a bad value, so callers must pass error in empty and look at it afterwards.
 */
#include "tool/config.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "net/file_io.h"
#include "tool/account_keys.h"
#include "tool/descriptor.h"
#include "tool/password.h"
#include "tool/password_command.h"
#include "tool/queue_settings.h"
#include "tool/seconds.h"

namespace Velbrook::Tool {

namespace {

using Values = std::map<std::string, ConfigValue>;

// The newline is left out because Parse has already split the text there. The carriage return is
// in, so lines that end in CR LF read like any others.
constexpr char kWhitespace[] = " \t\r\f\v";
constexpr char kSystemFile[] = "/etc/velbrook.conf";
constexpr std::size_t kMaxFileSize = 1 << 20;

std::string Trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(kWhitespace);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(kWhitespace) - first + 1);
}

bool IsWord(const std::string& text) {
  return !text.empty() && text.find_first_of(kWhitespace) == std::string::npos;
}

// An empty value counts as on, so a bare `tls` line means `tls on`. Any other word gives nothing
// rather than false, which lets Auth go on to its mechanism names and lets the key table refuse
// the value.
std::optional<bool> Switch(const std::string& value) {
  if (value.empty() || value == "on") return true;
  if (value == "off") return false;
  return std::nullopt;
}

std::optional<int> Port(const std::string& value) {
  // At most five digits reach std::stoi, so it can neither throw nor overflow. "65536" passes this
  // test and is refused by the range below; "00025" is accepted as 25.
  if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != value.npos)
    return std::nullopt;
  const int port = std::stoi(value);
  if (port < 1 || port > 0xffff) return std::nullopt;
  return port;
}

// "From:To:Subject", also with commas or spaces between.
std::vector<std::string> HeaderNames(const std::string& value) {
  std::vector<std::string> names;
  std::string name;
  // The added ':' ends the last name, so it is stored like those before it. Empty names are
  // dropped: "From:, To" gives From and To, and ":" gives none, which the key table refuses.
  for (char c : value + ":") {
    if (c != ':' && c != ',' && c != ' ' && c != '\t') {
      name += c;
    } else if (!name.empty()) {
      names.push_back(std::move(name));
      name.clear();
    }
  }
  return names;
}

// The second member stays empty unless the value names a mechanism: `auth on` gives {true, ""},
// `auth off` gives {false, ""} and `auth login` gives {true, "LOGIN"}.
std::optional<Authentication> Auth(const std::string& value) {
  const std::optional<bool> on = Switch(value);
  if (on) return Authentication{*on, ""};
  if (value == "plain") return Authentication{true, "PLAIN"};
  if (value == "login") return Authentication{true, "LOGIN"};
  if (value == "oauthbearer") return Authentication{true, "OAUTHBEARER"};
  if (value == "xoauth2") return Authentication{true, "XOAUTH2"};
  return std::nullopt;
}

// One known key and its check. Where fits is set, expected must be set too, because BadValue
// appends it to a string; where fits is null, the value is left to IsFit.
struct Key {
  const char* name;
  bool (*fits)(const std::string& value);
  const char* expected;  // what fits, for the error
};

// The complete list of keys a file may use: Parser::Setting refuses a name that is missing here,
// even if IsFit would know it. A key read through Typed needs an expected text here as well.
const Key kKeys[] = {
    {"host", IsWord, "a host name"},
    {"port", [](const std::string& v) { return Port(v).has_value(); }, "a port, 1 to 65535"},
    {"from", nullptr, nullptr},
    {"user", nullptr, nullptr},
    {"password", nullptr, nullptr},
    {"passwordeval", [](const std::string& v) { return !v.empty(); }, "a command"},
    {"auth", [](const std::string& v) { return Auth(v).has_value(); },
     "'on', 'off', 'plain', 'login', 'oauthbearer' or 'xoauth2'"},
    {"tls", [](const std::string& v) { return Switch(v).has_value(); }, "'on' or 'off'"},
    {"tls_starttls", [](const std::string& v) { return Switch(v).has_value(); }, "'on' or 'off'"},
    {"tls_trust_file", nullptr, nullptr},
    {"tls_certcheck", [](const std::string& v) { return Switch(v).has_value(); }, "'on' or 'off'"},
    {"domain", IsWord, "a host name"},
    {"timeout", [](const std::string& v) { return v == "off" || ParseSeconds(v).has_value(); },
     "seconds, more than 0, or 'off'"},
    {"dkim_domain", IsWord, "a domain"},
    {"dkim_selector", IsWord, "a selector"},
    {"dkim_key", [](const std::string& v) { return !v.empty(); }, "a file"},
    {"dkim_headers", [](const std::string& v) { return !HeaderNames(v).empty(); },
     "header field names, such as From:To:Subject"},
    // Checked by IsFit.
    {"aliases", nullptr, nullptr},
    {"auto_from", nullptr, nullptr},
    {"maildomain", nullptr, nullptr},
    {"allow_from_override", nullptr, nullptr},
    {"set_from_header", nullptr, nullptr},
    {"set_date_header", nullptr, nullptr},
    {"set_msgid_header", nullptr, nullptr},
    {"remove_bcc_headers", nullptr, nullptr},
    {"undisclosed_recipients", nullptr, nullptr},
    {"dsn_notify", nullptr, nullptr},
    {"dsn_return", nullptr, nullptr},
    {"protocol", nullptr, nullptr},
    {"logfile", nullptr, nullptr},
    {"logfile_time_format", nullptr, nullptr},
    {"syslog", nullptr, nullptr},
    // velbrook-sendmail's queue (tool/queue_settings.h); msmtp knows none of these.
    {"queue", [](const std::string& v) { return Switch(v).has_value(); }, "'on' or 'off'"},
    {"queue_dir", [](const std::string& v) { return v[0] == '/' || v.compare(0, 2, "~/") == 0; },
     "a folder: /PATH or ~/PATH"},
    {"queue_max_age", [](const std::string& v) { return ParseDuration(v).has_value(); },
     "a time such as 5d, 12h, 30m or 90s"},
};

// Given twice in one section, these make a second signature; each section's own replace
// those it inherits.
bool Repeatable(const std::string& key) {
  return key == "dkim_selector" || key == "dkim_key";
}
// A value read from a file cannot contain a newline, since Parse cuts the text at each one. It can
// therefore join repeated values, and Repeats can split them again without escaping.
constexpr char kRepeatSeparator = '\n';

const Key* KeyNamed(const std::string& name) {
  for (const Key& key : kKeys)
    if (name == key.name) return &key;
  return nullptr;
}

std::string BadValue(const Key& key, const std::string& value) {
  return "bad value '" + value + "' for " + key.name + ": expected " + key.expected;
}

// Two ways of giving one setting: the later given replaces the other.
void Set(Values& values, const std::string& key, const ConfigValue& value) {
  // The value and its origin are replaced together, so a later message points at the line that
  // took effect. Dropping the rival key here keeps password and passwordeval from both being in
  // one map, and lets an account's passwordeval displace a password from its defaults.
  values[key] = value;
  if (key == "password") values.erase("passwordeval");
  if (key == "passwordeval") values.erase("password");
}

// Goes through Set rather than assigning directly, so that the password rule holds between layers
// too. The map's key order does not matter, because a layer built by Set holds at most one of the
// two rivals.
void Overlay(Values& values, const Values& layer) {
  for (const auto& [key, value] : layer) Set(values, key, value);
}

// An account as written, before inheritance. The defaults are kept apart from its own settings
// because the parents' settings go between the two.
struct Section {
  int line = 0;
  std::vector<std::string> parents;
  Values inherited;  // the defaults in force where the account begins
  Values own;
};

struct ParsedFile {
  std::string file;
  std::map<std::string, Section> accounts;
  std::vector<std::string> order;  // the accounts as the file defines them
  int passwordLine = 0;            // the first `password`, 0 where there is none
};

// "NAME" or "NAME : OTHER[, OTHER]...".
bool AccountHeader(const std::string& value, std::string& name, std::vector<std::string>& parents,
                   std::string& why) {
  const std::size_t colon = value.find(':');
  name = Trim(value.substr(0, colon));
  // The added comma ends the last name, so each pass of the loop cuts one off. "work : home, base"
  // leaves " home, base," and gives the parents home and base. "work :" leaves only "," and so one
  // empty parent, which IsWord refuses, as it does a doubled comma.
  std::string rest = colon == std::string::npos ? "" : value.substr(colon + 1) + ",";
  for (std::size_t comma; (comma = rest.find(',')) != std::string::npos; rest.erase(0, comma + 1))
    parents.push_back(Trim(rest.substr(0, comma)));
  const bool fit = IsWord(name) && std::all_of(parents.begin(), parents.end(), IsWord);
  if (!fit) why = "expected 'account NAME' or 'account NAME : OTHER[, OTHER]...'";
  return fit;
}

// A value in double quotes keeps its spaces; inside, \" is a quote and \\ a backslash.
bool Unquote(std::string& value, std::string& why) {
  // A value that doesn't begin with a quote is left alone, with any quotes or backslashes later in
  // it. Value is replaced only on success, when the closing quote is its last character: "a \"b\""
  // in quotes becomes a "b", while a backslash before any other character stays.
  if (value.empty() || value.front() != '"') return true;
  std::string unquoted;
  for (std::size_t i = 1; i < value.size(); ++i) {
    const bool escape =
        value[i] == '\\' && i + 1 < value.size() && (value[i + 1] == '"' || value[i + 1] == '\\');
    if (escape) {
      unquoted += value[++i];
    } else if (value[i] != '"') {
      unquoted += value[i];
    } else if (i + 1 == value.size()) {
      value = std::move(unquoted);
      return true;
    } else {
      why = "text after the closing quote";
      return false;
    }
  }
  why = "a quote without its end";
  return false;
}

// Reads one file from top to bottom. The section pointer aims either at the defaults or at the own
// settings of an account in parsed, so a Parser must not be copied or moved while lines are still
// being fed to it.
class Parser {
 public:
  explicit Parser(const std::string& file) { parsed.file = file; }

  bool Line(const std::string& text, int number, std::string& error);
  ParsedFile parsed;

 private:
  bool Fail(int number, const std::string& what, std::string& error) const {
    error = parsed.file + ":" + std::to_string(number) + ": " + what;
    return false;
  }
  bool StartAccount(const std::string& value, int number, std::string& error);
  bool Setting(const std::string& name, const std::string& value, int number, std::string& error);

  Values defaults;
  Values* section = nullptr;         // where settings go; none before the first section
  std::vector<std::string> setHere;  // the repeatable keys the section has set
};

bool Parser::Line(const std::string& text, int number, std::string& error) {
  // A NUL would cut the value short wherever it is later passed on as a C string, for example as a
  // path.
  if (text.find('\0') != std::string::npos) return Fail(number, "a NUL byte", error);
  const std::string line = Trim(text);
  // Only a '#' at the start of the line makes a comment; later in a line it belongs to the value,
  // so a password may contain one.
  if (line.empty() || line.front() == '#') return true;
  const std::size_t end = line.find_first_of(kWhitespace);
  const std::string key = line.substr(0, end);
  std::string value = end == std::string::npos ? "" : Trim(line.substr(end));
  std::string why;
  if (!Unquote(value, why)) return Fail(number, why, error);
  if (key == "account") return StartAccount(value, number, error);
  if (key != "defaults") return Setting(key, value, number, error);
  if (!value.empty()) return Fail(number, "'defaults' takes no value", error);
  // A further defaults section adds to the same map instead of starting afresh. Clearing setHere
  // makes its first dkim_selector or dkim_key replace the earlier ones.
  section = &defaults;
  setHere.clear();
  return true;
}

bool Parser::StartAccount(const std::string& value, int number, std::string& error) {
  std::string name, why;
  std::vector<std::string> parents;
  if (!AccountHeader(value, name, parents, why)) return Fail(number, why, error);
  auto [entry, fresh] = parsed.accounts.try_emplace(name);
  if (!fresh)
    return Fail(
        number,
        "account '" + name + "' is already defined on line " + std::to_string(entry->second.line),
        error);
  // The defaults are copied as they stand at this line, so a defaults section further down affects
  // only the accounts after it.
  entry->second = Section{number, std::move(parents), defaults, {}};
  parsed.order.push_back(name);
  // Elements of a std::map stay where they are when others are inserted, so this pointer holds
  // until the next section begins.
  section = &entry->second.own;
  setHere.clear();
  return true;
}

bool Parser::Setting(const std::string& name, const std::string& value, int number,
                     std::string& error) {
  const Key* key = KeyNamed(name);
  if (key == nullptr) return Fail(number, "unknown key '" + name + "'", error);
  // Reached only for a known key, so a misspelt one is reported as unknown even before the first
  // section.
  if (section == nullptr)
    return Fail(number, "'" + name + "' outside any account or defaults section", error);
  if (key->fits != nullptr && !key->fits(value)) return Fail(number, BadValue(*key, value), error);
  if (std::string expected; !IsFit(name, value, expected))
    return Fail(number, "bad value '" + value + "' for " + name + ": expected " + expected, error);
  // A repeatable key is joined only to values from this same section. With `dkim_selector a` in
  // one section, a second line `dkim_selector b` there gives "a\nb" and keeps the origin of the
  // first line. Other keys never enter setHere, so their last value wins.
  const bool again = std::find(setHere.begin(), setHere.end(), name) != setHere.end();
  if (again) {
    (*section)[name].value += kRepeatSeparator + value;
  } else {
    Set(*section, name, {value, parsed.file + ":" + std::to_string(number)});
    if (Repeatable(name)) setHere.push_back(name);
  }
  if (name == "password" && parsed.passwordLine == 0) parsed.passwordLine = number;
  return true;
}

bool Parse(const std::string& text, const std::string& file, ParsedFile& parsed,
           std::string& error) {
  Parser parser(file);
  int number = 0;
  for (std::size_t start = 0; start < text.size();) {
    // The last line may lack its newline: find then gives npos, and min turns that into the end of
    // the text. For "a\nb" the lines begin at 0 and 2, and start becomes 4, past the size of 3,
    // which ends the loop.
    std::size_t end = std::min(text.find('\n', start), text.size());
    if (!parser.Line(text.substr(start, end - start), ++number, error)) return false;
    start = end + 1;
  }
  parsed = std::move(parser.parsed);
  return true;
}

// The settings of each account after inheritance, found once.
class Resolver {
 public:
  explicit Resolver(const ParsedFile& parsed) : parsed(parsed) {}
  const Values* Resolve(const std::string& name, std::string& error);

 private:
  const Values* Parent(const Section& section, const std::string& parent, std::string& error);

  const ParsedFile& parsed;
  std::map<std::string, Values> resolved;
  std::vector<std::string> path;  // the accounts being resolved, each inheriting the next
};

// Returns a pointer into resolved, which stays valid for the Resolver's life because map elements
// don't move. The name must be a defined account, since at() throws otherwise; Parent and Select
// make sure of that. After a failure path is not unwound, so the Resolver must not be used again.
const Values* Resolver::Resolve(const std::string& name, std::string& error) {
  if (auto done = resolved.find(name); done != resolved.end()) return &done->second;
  const Section& section = parsed.accounts.at(name);
  path.push_back(name);
  // The order sets which value wins: the defaults, then each parent from left to right, then the
  // account's own lines. A parent comes with the defaults it was itself defined under, so these
  // override the child's defaults. With `c : a, b`, a port from b replaces one from a.
  Values values = section.inherited;
  for (const std::string& parent : section.parents) {
    const Values* inherited = Parent(section, parent, error);
    if (inherited == nullptr) return nullptr;
    Overlay(values, *inherited);
  }
  Overlay(values, section.own);
  path.pop_back();
  return &(resolved[name] = std::move(values));
}

const Values* Resolver::Parent(const Section& section, const std::string& parent,
                               std::string& error) {
  const std::string where = parsed.file + ":" + std::to_string(section.line) + ": ";
  if (parsed.accounts.count(parent) == 0) {
    error = where + "unknown account '" + parent + "'";
    return nullptr;
  }
  // A parent already on path would recurse without end. With `a : b` and `b : a`, resolving a puts
  // a and b on path, then meets a again, and the message ends in "a : b : a". The same parent
  // reached by two separate branches is no loop, as Resolve takes each name off when done.
  auto loop = std::find(path.begin(), path.end(), parent);
  if (loop == path.end()) return Resolve(parent, error);
  error = where + "a loop of inheritance:";
  for (; loop != path.end(); ++loop) error += " " + *loop + " :";
  error += " " + parent;
  return nullptr;
}

std::optional<Account> Select(const ParsedFile& parsed, const std::string& accountName,
                              std::string& error) {
  Resolver resolver(parsed);
  // All accounts are resolved, not just the chosen one, so a loop or an unknown parent anywhere in
  // the file is an error whichever account is asked for. Going in file order makes the first
  // mistake in that order the one reported.
  for (const std::string& name : parsed.order)
    if (resolver.Resolve(name, error) == nullptr) return std::nullopt;
  Account account;
  account.file = parsed.file;
  const std::string name = accountName.empty() ? "default" : accountName;
  if (parsed.accounts.count(name) == 0) {
    // A file without a `default` account is fine when no name was asked for: the Account then has
    // its file set but no name and no values.
    if (accountName.empty()) return account;
    error = parsed.file + ": unknown account '" + name + "'";
    return std::nullopt;
  }
  account.name = name;
  account.values = *resolver.Resolve(name, error);
  return account;
}

std::string UserFile() {
  const char* configHome = ::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is passed over, as the XDG specification asks, and HOME is tried.
  // An empty result means that there is no place for a user's file, and FindFile skips it.
  if (configHome != nullptr && configHome[0] == '/')
    return std::string(configHome) + "/velbrook/config";
  const char* home = ::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return "";
  return std::string(home) + "/.config/velbrook/config";
}

// The first of the usual places that holds something, even something unreadable.
std::string FindFile() {
  for (const std::string& path : {UserFile(), std::string(kSystemFile)}) {
    struct stat status {};
    if (path.empty()) continue;
    // Only "not there" moves on to the next place. An error such as EACCES returns the path, so
    // that reading it reports the trouble instead of the system's file quietly taking its place.
    if (::stat(path.c_str(), &status) == 0 || (errno != ENOENT && errno != ENOTDIR)) return path;
  }
  return "";
}

bool ReadAll(int descriptor, std::string& text, std::string& why) {
  char buffer[8192];
  for (;;) {
    ssize_t count = ReadOnce(descriptor, buffer, sizeof buffer);
    if (count == 0) return true;
    if (count < 0) {
      why = strerror(errno);
      return false;
    }
    text.append(buffer, static_cast<std::size_t>(count));
    // Checked after each block, so text can pass the limit by no more than one buffer before
    // reading stops, even if the file grows meanwhile. A file of exactly 1 MiB is accepted.
    if (text.size() > kMaxFileSize) {
      why = "larger than " + std::to_string(kMaxFileSize >> 20) + " MiB";
      return false;
    }
  }
}

const char* KindOf(const struct stat& status) {
  if (S_ISFIFO(status.st_mode)) return "a FIFO";
  if (S_ISSOCK(status.st_mode)) return "a socket";
  if (S_ISCHR(status.st_mode)) return "a character device";
  if (S_ISBLK(status.st_mode)) return "a block device";
  return "no regular file";
}

bool ReadFile(const std::string& path, std::string& text, struct stat& status, std::string& error) {
  // Without O_NONBLOCK, opening a FIFO that no one writes would wait for ever.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  std::string why;
  // The status comes from the open descriptor, not from the path, so the later checks of owner and
  // mode judge the very file whose text was read, even if the path is replaced in between.
  if (file.Get() < 0 || ::fstat(file.Get(), &status) != 0) {
    why = strerror(errno);
  } else if (S_ISDIR(status.st_mode)) {
    why = strerror(EISDIR);
  } else if (!S_ISREG(status.st_mode)) {
    why = std::string(KindOf(status)) + ", not a regular file; name the configuration file itself";
  } else if (ReadAll(file.Get(), text, why)) {
    return true;
  }
  error = path + ": " + why;
  return false;
}

// The folders the file is in, nearest first; a folder others may write lets them replace it,
// unless it is root's and sticky, as /tmp is.
bool CheckFolders(const std::string& path, std::string& error) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) return true;  // read a moment ago: gone or moved since, and judged as it was read
  std::string folder = real.get();
  do {
    // Cuts off the last part, but leaves at least the leading '/'. From "/etc/velbrook.conf" the
    // passes check "/etc" and then "/", whose length of 1 ends the loop. A `continue` in this loop
    // still goes through the condition at its end, so it moves on to the parent folder.
    folder.erase(std::max<std::size_t>(folder.rfind('/'), 1));
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) continue;
    const bool othersWrite = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const bool rootsSticky = status.st_uid == 0 && (status.st_mode & S_ISVTX) != 0;
    if (!othersWrite || rootsSticky) continue;
    error = path + ": its folder " + folder + " (mode " + OctalMode(status.st_mode) +
            ") lets others replace it; run 'chmod go-w " + folder + "'";
    return false;
  } while (folder.size() > 1);
  return true;
}

// As ssh and msmtp do: a file others may change could run any passwordeval command as the
// reader, root for cron's sendmail.
bool CheckTrusted(const std::string& path, const struct stat& status, std::string& error) {
  // The effective uid is the one whose rights the process acts with, so a set-user-ID program is
  // judged by the user it runs as.
  const uid_t reader = ::geteuid();
  if (status.st_uid != reader && status.st_uid != 0) {
    error = path + ": it belongs to uid " + std::to_string(status.st_uid) +
            ", neither the reader (uid " + std::to_string(reader) + ") nor root; run 'chown " +
            std::to_string(reader) + " " + path + "'";
    return false;
  }
  // Mode 0644 passes; 0664 is refused for its group write bit, even if the group has no other
  // members.
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    error = path + ": its mode " + OctalMode(status.st_mode) + " lets others change it; run 'chmod go-w " +
            path + "'";
    return false;
  }
  return CheckFolders(path, error);
}

// As ssh does with a private key: a password others can read is no secret.
bool CheckPrivate(const ParsedFile& parsed, const struct stat& status, std::string& error) {
  const std::string mode = ExposedMode(status);
  // The password may be in any account of the file, not just the chosen one, because the mode
  // exposes the whole file. A file with passwordeval alone isn't held to this.
  if (parsed.passwordLine == 0 || mode.empty()) return true;
  error = parsed.file + ": holds a password (line " + std::to_string(parsed.passwordLine) +
          ") but its mode " + mode + " lets others read it; run 'chmod 600 " + parsed.file + "'";
  return false;
}

std::optional<Account> NoFile(const std::string& accountName, std::string& error) {
  // With no name asked for, having no file is no error: the empty Account leaves every setting
  // unset. A name that was asked for can't be found, so the message lists the places searched.
  if (accountName.empty()) return Account{};
  const std::string user = UserFile();
  error = "unknown account '" + accountName + "': no configuration file (neither " +
          (user.empty() ? "" : user + " nor ") + kSystemFile + ")";
  return std::nullopt;
}

const ConfigValue* Find(const Account& account, const std::string& key) {
  auto entry = account.values.find(key);
  return entry == account.values.end() ? nullptr : &entry->second;
}

// Converts the value of key. A missing key returns nothing and leaves error as it was; a value
// that doesn't convert returns nothing and sets error, so only error tells the two apart. The key
// must be in kKeys with an expected text, because the message dereferences its entry.
template <typename T>
std::optional<T> Typed(const Account& account, const std::string& key,
                       std::optional<T> (*convert)(const std::string&), std::string& error) {
  const ConfigValue* found = Find(account, key);
  if (found == nullptr) return std::nullopt;
  std::optional<T> typed = convert(found->value);
  if (!typed) error = found->origin + ": " + BadValue(*KeyNamed(key), found->value);
  return typed;
}

}  // namespace

std::optional<Account> ParseAccount(const std::string& text, const std::string& file,
                                    const std::string& accountName, std::string& error) {
  ParsedFile parsed;
  if (!Parse(text, file, parsed, error)) return std::nullopt;
  return Select(parsed, accountName, error);
}

std::optional<Account> LoadAccount(const std::string& explicitPath, const std::string& accountName,
                                   std::string& error) {
  const std::string path = explicitPath.empty() ? FindFile() : explicitPath;
  if (path.empty()) return NoFile(accountName, error);
  std::string text;
  struct stat status {};
  ParsedFile parsed;
  // The order matters: ReadFile fills status for both checks, CheckTrusted refuses a file before
  // its contents are parsed, and CheckPrivate needs the password line that Parse found. The first
  // failure skips the rest and leaves its message in error.
  if (!ReadFile(path, text, status, error) || !CheckTrusted(path, status, error) ||
      !Parse(text, path, parsed, error) || !CheckPrivate(parsed, status, error))
    return std::nullopt;
  return Select(parsed, accountName, error);
}

bool AccountPassword(const Account& account, std::string& password, std::string& error,
                     std::chrono::milliseconds limit) {
  // Success with an empty password means that the account gives none. A literal password is used
  // without running a command, and the command runs only when this function is called, not when
  // the file is loaded.
  password.clear();
  if (const ConfigValue* given = Find(account, "password")) {
    password = given->value;
    return true;
  }
  const ConfigValue* command = Find(account, "passwordeval");
  if (command == nullptr) return true;
  if (RunPasswordCommand(command->value, limit, password, error)) return true;
  error = command->origin + ": passwordeval '" + command->value + "': " + error;
  return false;
}

std::optional<std::string> ValueOf(const Account& account, const std::string& key) {
  const ConfigValue* found = Find(account, key);
  if (found == nullptr) return std::nullopt;
  return found->value;
}

std::optional<int> PortOf(const Account& account, std::string& error) {
  return Typed(account, "port", Port, error);
}

std::optional<std::string> ServerOf(const Account& account, std::string& error) {
  const std::optional<std::string> host = ValueOf(account, "host");
  if (!host) return std::nullopt;
  std::optional<int> port = PortOf(account, error);
  const std::optional<TlsMode> mode = TlsModeOf(account, error);
  // An error already in place on entry would look like a bad port or TLS setting here, so it must
  // be empty. The test comes before the default port is chosen, so a bad value is never covered up
  // by it.
  if (!error.empty()) return std::nullopt;
  // The default port follows the TLS mode: with `tls on` and `tls_starttls off` it is 465; with
  // STARTTLS, with TLS off or with no tls key it is 25. A port in the account overrides both.
  if (!port) port = mode == TlsMode::kImplicit ? 465 : 25;
  return *host + ":" + std::to_string(*port);
}

std::optional<double> TimeoutOf(const Account& account, std::string& error) {
  const std::optional<std::string> value = ValueOf(account, "timeout");
  // Answered before the conversion, which is meant for numbers. "off" and a missing key both
  // return nothing with no error, so a caller that must tell them apart has to look at ValueOf.
  if (value == "off") return std::nullopt;
  return Typed(account, "timeout", ParseSeconds, error);
}

std::optional<TlsMode> TlsModeOf(const Account& account, std::string& error) {
  const std::optional<bool> tls = Typed(account, "tls", Switch, error);
  // Without a tls key nothing is returned, even if tls_starttls is set, which leaves the choice to
  // the caller. With `tls on` alone the mode is kStartTls; adding `tls_starttls off` makes it
  // kImplicit.
  if (!tls) return std::nullopt;
  if (!*tls) return TlsMode::kOff;
  const std::optional<bool> startTls = Typed(account, "tls_starttls", Switch, error);
  if (!error.empty()) return std::nullopt;
  return startTls.value_or(true) ? TlsMode::kStartTls : TlsMode::kImplicit;
}

std::optional<bool> CertificateCheckOf(const Account& account, std::string& error) {
  return Typed(account, "tls_certcheck", Switch, error);
}

std::optional<Authentication> AuthenticationOf(const Account& account, std::string& error) {
  return Typed(account, "auth", Auth, error);
}

namespace {

std::vector<std::string> Repeats(const std::string& value) {
  std::vector<std::string> values;
  std::size_t start = 0;
  for (std::size_t end; (end = value.find(kRepeatSeparator, start)) != std::string::npos;
       start = end + 1)
    values.push_back(value.substr(start, end - start));
  // The rest after the last separator is always added, so a value without one comes back as a
  // single element, and an empty value as one empty string.
  values.push_back(value.substr(start));
  return values;
}

}  // namespace

std::optional<std::vector<DkimSettings>> DkimOf(const Account& account, std::string& error) {
  const ConfigValue* selector = Find(account, "dkim_selector");
  const ConfigValue* key = Find(account, "dkim_key");
  const ConfigValue* domain = Find(account, "dkim_domain");
  // dkim_domain or dkim_headers alone asks for no signature and is no error, so a domain can stand
  // in the defaults for accounts that don't sign.
  if (selector == nullptr && key == nullptr) return std::nullopt;
  const ConfigValue* given = selector != nullptr ? selector : key;
  const std::vector<std::string> selectors =
      selector ? Repeats(selector->value) : std::vector<std::string>();
  const std::vector<std::string> keys = key ? Repeats(key->value) : std::vector<std::string>();
  // Selectors and keys are paired by position, so the counts must match before the loop below
  // indexes both. An account that inherits two of each and sets just one dkim_selector of its own
  // ends up with 1 and 2, and is refused here.
  if (domain == nullptr || selectors.size() != keys.size()) {
    error = given->origin +
            ": a DKIM signature needs dkim_domain, and dkim_selector and dkim_key " +
            "in pairs (here " + std::to_string(selectors.size()) + " dkim_selector and " +
            std::to_string(keys.size()) + " dkim_key)";
    return std::nullopt;
  }
  const ConfigValue* headers = Find(account, "dkim_headers");
  std::vector<DkimSettings> signatures;
  for (std::size_t i = 0; i < keys.size(); ++i)
    signatures.push_back({domain->value, selectors[i], keys[i],
                          headers ? HeaderNames(headers->value) : std::vector<std::string>()});
  return signatures;
}

std::string DescribeAccount(const Account& account) {
  std::string text = account.name.empty() ? "no account" : "account " + account.name;
  text += account.file.empty() ? " (no configuration file)\n" : " (" + account.file + ")\n";
  for (const auto& [key, setting] : account.values) {
    // The password is masked, while a passwordeval command is shown as written. An empty value
    // appears as two quotes, so that the line doesn't look cut off.
    const std::string shown = key == "password"       ? "********"
                              : setting.value.empty() ? "\"\""
                                                      : setting.value;
    // Repeated values get a line each, all with the origin of the first, since joining them kept
    // only that one.
    for (const std::string& each : Repeats(shown))
      text += key + " " + each + " (" + setting.origin + ")\n";
  }
  return text;
}

}  // namespace Velbrook::Tool
