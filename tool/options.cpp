/*
 * Keeps the command-line options in one table and derives from it both their effect and their
 * documentation. Each entry joins an option's names and description to a setter, which checks the
 * value and stores it in Arguments. A setter returns false to refuse a value, with the reason in
 * error, or with error untouched when the value is merely empty. The table is handed out through
 * Options(), and four functions render it as terminal help, a Markdown table, manual page source
 * and a plain word list, so a new entry shows up in each of them in table order.
 */
#include "tool/options.h"

#include <climits>
#include <cstdlib>
#include <sstream>

#include "tool/seconds.h"

namespace Velbrook::Tool {

namespace {

constexpr std::size_t kHelpWidth = 80;
// Descriptions start after this many characters, which leaves 24 for an option's names, their
// leading spaces included.
constexpr std::size_t kHelpIndent = 25;

// Returns false in every case, so a setter can store its reason and refuse in one statement.
bool Unfit(std::string& error, const std::string& text) {
  error = text;
  return false;
}

// Serves the options without a value and ignores the value parameter, which is there to give all
// setters the same signature. Giving such an option twice changes nothing.
template <bool Arguments::*flag>
bool SetFlag(const std::string&, Arguments& arguments, std::string&) {
  arguments.*flag = true;
  return true;
}

// Collects the values of a repeatable option in the order they are given.
template <std::vector<std::string> Arguments::*list>
bool Append(const std::string& value, Arguments& arguments, std::string&) {
  if (value.empty()) return false;
  (arguments.*list).push_back(value);
  return true;
}

// Keeps an empty value apart from an option that was not given: --envelope-from "" sets an empty
// string, which asks for no envelope sender, while leaving the option out keeps the optional
// unset.
template <std::optional<std::string> Arguments::*text>
bool SetPossiblyEmpty(const std::string& value, Arguments& arguments, std::string&) {
  arguments.*text = value;
  return true;
}

// An empty value is refused; the parser says which option needs one.
template <auto text>
bool SetText(const std::string& value, Arguments& arguments, std::string&) {
  // Code that reads these fields can rely on this: a field that is set is not empty. If the option
  // is repeated, the last value stands.
  if (value.empty()) return false;
  arguments.*text = value;
  return true;
}

// --attach or --inline, with the type of a --type before it.
template <std::vector<FileArgument> Arguments::*list>
bool AppendFile(const std::string& value, Arguments& arguments, std::string&) {
  if (value.empty()) return false;
  (arguments.*list).push_back({value, arguments.pendingType.value_or("")});
  // A type holds for one file. With "--type application/pdf --attach a --attach b", a gets
  // application/pdf and b gets an empty type.
  arguments.pendingType.reset();
  return true;
}

// Keeps the type until AppendFile takes it, so --type has to stand before its file. A second
// --type with no file between them is refused, as it would silently replace the first.
bool SetPendingType(const std::string& value, Arguments& arguments, std::string& error) {
  if (value.empty()) return false;
  if (arguments.pendingType)
    return Unfit(error, "option '--type' given twice before one --attach or --inline FILE");
  arguments.pendingType = value;
  return true;
}

bool SetTimeout(const std::string& value, Arguments& arguments, std::string& error) {
  const std::optional<double> seconds = ParseSeconds(value);
  // An unreadable number and one out of range get the same message, since ParseSeconds gives no
  // value for either.
  if (!seconds)
    return Unfit(error, "invalid time-out '" + value + "': expected seconds, more than 0");
  arguments.timeoutSeconds = *seconds;
  return true;
}

// Matches the whole word and its case, so "Auto" is refused. A new mode also needs its name in
// TlsModeName, which --show-config uses.
bool SetTlsMode(const std::string& value, Arguments& arguments, std::string& error) {
  static const struct {
    const char* name;
    TlsMode mode;
  } kModes[] = {{"auto", TlsMode::kAuto},
                {"starttls", TlsMode::kStartTls},
                {"implicit", TlsMode::kImplicit},
                {"off", TlsMode::kOff}};
  for (const auto& entry : kModes) {
    if (value != entry.name) continue;
    arguments.tls = entry.mode;
    return true;
  }
  return Unfit(error, "invalid TLS mode '" + value + "': expected auto, starttls, implicit or off");
}

// One setter for both options, with the family fixed at compile time. Repeating --ipv4 is
// accepted, but --ipv4 with --ipv6 is refused in either order, because the family already stored
// differs.
template <AddressFamily family>
bool SetAddressFamily(const std::string&, Arguments& arguments, std::string& error) {
  if (arguments.addressFamily && *arguments.addressFamily != family)
    return Unfit(error, "--ipv4 and --ipv6 exclude each other");
  arguments.addressFamily = family;
  return true;
}

bool SetPasswordDescriptor(const std::string& value, Arguments& arguments, std::string& error) {
  char* end = nullptr;
  long number = std::strtol(value.c_str(), &end, 10);
  // The end pointer has to reach the terminating null, so "3x" is refused. An empty value would
  // pass that test and come out as 0, standard input, which is why it is tested by itself. The
  // upper bound keeps the cast to int below from changing the number.
  if (value.empty() || *end != '\0' || number < 0 || number > INT_MAX)
    return Unfit(error, "invalid descriptor '" + value + "': expected a number");
  arguments.passwordDescriptor = static_cast<int>(number);
  return true;
}

// kAny has no name here: it is what remains when neither --auth nor the account chooses a
// mechanism.
bool SetAuth(const std::string& value, Arguments& arguments, std::string& error) {
  static const struct {
    const char* name;
    LoginMechanism mechanism;
  } kNames[] = {{"plain", LoginMechanism::kPlain},
                {"login", LoginMechanism::kLogin},
                {"oauthbearer", LoginMechanism::kOAuthBearer},
                {"xoauth2", LoginMechanism::kXOAuth2}};
  for (const auto& entry : kNames) {
    if (value != entry.name) continue;
    arguments.auth = entry.mechanism;
    return true;
  }
  return Unfit(error, "invalid login mechanism '" + value +
                          "': expected plain, login, oauthbearer or xoauth2");
}

// The fields are the short letter ('\0' for none), the long name, the value's name (nullptr for an
// option without one), the description and the setter. Descriptions are plain text that each
// renderer wraps or escapes in its own way. The table is built during static initialization, so an
// initializer of a global in another source file must not rely on it.
const std::vector<Option> kOptions = {
    {'v', "verbose", nullptr,
     "trace the dialogue on standard error: \"> \" client lines, \"< \" server lines; the "
     "message itself is summarized",
     SetFlag<&Arguments::verbose>},
    {'\0', "timeout", "SECONDS",
     "one limit for each step as a whole: the name lookup and connect, each reply, a TLS "
     "handshake, each write, reading a password (default 300 s, and 600 s for the reply to "
     "the message)",
     SetTimeout},
    {'\0', "helo", "NAME",
     "the name to greet the server with (default: this host's name if it is fully qualified, "
     "else the address literal of the connection, such as [192.0.2.1])",
     SetText<&Arguments::helo>},
    {'4', "ipv4", nullptr,
     "connect over IPv4 only (default: every address of the server, IPv6 and IPv4)",
     SetAddressFamily<AddressFamily::kIPv4>},
    {'6', "ipv6", nullptr, "connect over IPv6 only", SetAddressFamily<AddressFamily::kIPv6>},
    {'\0', "tls", "MODE",
     "auto (default): implicit TLS on port 465, elsewhere STARTTLS when the server offers it "
     "and there is a login; starttls: always STARTTLS, and a server without it is an error; "
     "implicit: TLS from the first byte (RFC 8314); off: no TLS",
     SetTlsMode},
    {'\0', "cafile", "FILE", "trust the certificates in FILE (PEM) beside the system's store",
     SetText<&Arguments::caFile>},
    {'\0', "insecure", nullptr, "do not check the server's certificate (says so on standard error)",
     SetFlag<&Arguments::insecure>},
    {'\0', "password-file", "FILE",
     "read the password from the first line of FILE; the PASSWORD argument must then be empty",
     SetText<&Arguments::passwordFile>},
    {'\0', "password-fd", "N",
     "read the password from the first line of descriptor N; the PASSWORD argument must then "
     "be empty",
     SetPasswordDescriptor},
    {'\0', "auth", "MECHANISM",
     "log in with plain, login, oauthbearer (RFC 7628) or xoauth2 only (default: the first the "
     "server offers of plain and login); for the last two the password is an OAuth 2.0 access "
     "token, best read fresh with --password-file or an account's passwordeval",
     SetAuth},
    {'\0', "cc", "LIST",
     "also send to these addresses, named in a Cc line (repeatable; RFC 5322 form: Bob "
     "<bob@example.org>, carol@example.org)",
     Append<&Arguments::cc>},
    {'\0', "bcc", "LIST",
     "also send to these addresses, each in a transaction of its own and named in no header "
     "(repeatable)",
     Append<&Arguments::bcc>},
    {'\0', "reply-to", "LIST", "the Reply-To line (repeatable)", Append<&Arguments::replyTo>},
    {'\0', "header", "'NAME: VALUE'",
     "add this header line (repeatable); the lines the program writes itself are refused",
     Append<&Arguments::headers>},
    {'\0', "allow-refused-recipients", nullptr,
     "deliver to the recipients the server accepts and name each refused one on standard "
     "error, instead of stopping at the first refusal",
     SetFlag<&Arguments::allowRefusedRecipients>},
    {'\0', "charset", "NAME",
     "the charset of a text that is not UTF-8, such as ISO-8859-1 (without it such text is "
     "declared unknown-8bit)",
     SetText<&Arguments::charset>},
    {'\0', "body", "FILE",
     "read the text from FILE instead of standard input ('-': standard input)",
     SetText<&Arguments::body>},
    {'\0', "html", "FILE",
     "send FILE as the HTML of the message: with a text the two go as multipart/alternative, "
     "the text first; in the option form without --body it goes alone, and standard input "
     "is not read",
     SetText<&Arguments::html>},
    {'\0', "inline", "FILE",
     "send FILE with the HTML as a part it shows (multipart/related); the HTML refers to it as "
     "cid:NAME, NAME being the file's name without its folders, as in src=\"cid:logo.png\" "
     "(repeatable)",
     AppendFile<&Arguments::inlineParts>},
    {'\0', "type", "TYPE",
     "the Content-Type of the next --attach or --inline FILE, such as application/pdf "
     "(default: by the file's extension from /etc/mime.types, else a few common types, else "
     "application/octet-stream)",
     SetPendingType},
    {'f', "envelope-from", "ADDRESS",
     "the envelope sender (MAIL FROM), where failure reports go, if not the From address; an "
     "empty ADDRESS or <> for none",
     SetPossiblyEmpty<&Arguments::envelopeFrom>},
    {'C', "config", "FILE",
     "the account file (default: $XDG_CONFIG_HOME/velbrook/config, or ~/.config/velbrook/config, "
     "else /etc/velbrook.conf); "
     "with the message given by options only",
     SetText<&Arguments::configFile>},
    {'a', "account", "NAME", "the account to send with (default: the account named default)",
     SetText<&Arguments::account>},
    {'\0', "show-config", nullptr,
     "print the settings that would be used, each with where it came from, the password "
     "masked, and exit",
     SetFlag<&Arguments::showConfig>},
    {'\0', "server", "HOST:PORT", "the server, instead of the account's host and port",
     SetText<&Arguments::server>},
    {'\0', "user", "NAME",
     "log in as NAME (the password from the account, --password-file or --password-fd)",
     SetText<&Arguments::user>},
    {'\0', "from", "ADDRESS", "the sender, such as 'Backup Robot <robot@example.org>'",
     SetText<&Arguments::from>},
    {'\0', "to", "LIST", "send to these addresses, named in the To line (repeatable)",
     Append<&Arguments::to>},
    {'\0', "subject", "TEXT", "the subject", SetPossiblyEmpty<&Arguments::subject>},
    {'\0', "attach", "FILE", "attach FILE (repeatable)", AppendFile<&Arguments::attachments>},
    {'\0', "print", nullptr,
     "write the message to standard output (as it would follow DATA) instead of sending it; "
     "SERVER, USER and PASSWORD are not used, and the option form needs no server",
     SetFlag<&Arguments::print>},
    {'h', "help", nullptr, "help on standard output", SetFlag<&Arguments::help>},
    {'V', "version", nullptr, "the version", SetFlag<&Arguments::version>},
};

std::string Names(const Option& option) {
  // Four spaces take the place of "-v, ", so that the long names line up whether or not there is a
  // short one.
  std::string names = option.shortName ? std::string("-") + option.shortName + ", " : "    ";
  names += std::string("--") + option.longName;
  if (option.valueName != nullptr) names += std::string(" ") + option.valueName;
  return names;
}

// The description's words in lines that start at the indent and end by the width.
std::string Wrapped(const std::string& text, std::string line) {
  std::string result;
  // Reading word by word drops the spacing of the description: a run of spaces or a line break in
  // it becomes a single space.
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    // The first test holds once the line has a word of the description, so a word too long for any
    // line is put on one by itself and does not leave an empty line before it. The 1 is the space
    // before the word: a line of 70 characters still takes a word of 9, which makes exactly 80,
    // but not one of 10.
    if (line.size() > kHelpIndent && line.size() + 1 + word.size() > kHelpWidth) {
      result += line + "\n";
      line.clear();
    }
    // Pads a new line, or one that holds the option's names, to 24 characters; the space added
    // next brings the word to the indent. Once a line has a word it is longer than that, and the
    // resize leaves it as it is.
    line.resize(std::max(line.size(), kHelpIndent - 1), ' ');
    line += " " + word;
  }
  return result + line + "\n";
}

// Text as roff reads it literally: a backslash, a '-' (else a hyphen, not a minus) and a
// leading control character escaped.
std::string RoffText(const std::string& text) {
  // A '.' or an apostrophe at the start of a line would make roff read the line as a request. The
  // sequence put before it prints nothing and has no width.
  std::string escaped = !text.empty() && (text[0] == '.' || text[0] == '\'') ? "\\&" : "";
  for (char c : text) {
    if (c == '\\')
      escaped += "\\e";
    else if (c == '-')
      escaped += "\\-";
    else
      escaped += c;
  }
  return escaped;
}

// Sets the names in bold and the value in italics. The font changes are added after RoffText has
// done its work, since it would escape their backslashes too.
std::string RoffNames(const Option& option) {
  std::string names = option.shortName ? std::string("\\fB\\-") + option.shortName + "\\fR, " : "";
  names += "\\fB" + RoffText(std::string("--") + option.longName) + "\\fR";
  // The value's name is escaped as if it began a line, so 'NAME: VALUE' gets the zero-width
  // sequence before its apostrophe, which does no harm in the middle of a line.
  if (option.valueName != nullptr) names += " \\fI" + RoffText(option.valueName) + "\\fR";
  return names;
}

}  // namespace

// Returns the table itself and not a copy; it lasts as long as the program.
const std::vector<Option>& Options() {
  return kOptions;
}

std::string OptionsHelp() {
  std::string help;
  for (const Option& option : kOptions) {
    std::string names = "  " + Names(option);
    // Names that leave no room before the indent get a line of their own. "  -v, --verbose" has 15
    // characters and shares its line with the description, while "  -f, --envelope-from ADDRESS"
    // has 29 and does not.
    if (names.size() >= kHelpIndent) {
      help += names + "\n";
      // Wrapped then starts from an empty line and pads it to the indent.
      names.clear();
    }
    help += Wrapped(option.description, names);
  }
  return help;
}

// Descriptions go into the Markdown cells unescaped, so a description must not contain '|', which
// would end its cell early.
std::string OptionsTable() {
  std::string table = "| option | meaning |\n| --- | --- |\n";
  for (const Option& option : kOptions) {
    std::string names = option.shortName ? std::string("`-") + option.shortName + "`, " : "";
    names += std::string("`--") + option.longName +
             (option.valueName ? std::string(" ") + option.valueName : "") + "`";
    table += "| " + names + " | " + option.description + " |\n";
  }
  return table;
}

std::string OptionsManual() {
  std::string manual;
  // The .TP request takes the line after it as the tag and the text that follows as the indented
  // body, so names and description each have to stay on one line of their own.
  for (const Option& option : kOptions)
    manual += ".TP\n" + RoffNames(option) + "\n" + RoffText(option.description) + "\n";
  return manual;
}

// Gives the option words on one line, separated by single spaces, in table order. The whole list
// starts "-v --verbose --timeout --helo -4 --ipv4"; with valuesOnly it starts "--timeout --helo
// --tls", as options without a value are left out.
std::string OptionsWords(bool valuesOnly) {
  std::string words;
  for (const Option& option : kOptions) {
    if (valuesOnly && option.valueName == nullptr) continue;
    // The separator depends on whether anything has been written yet, so the list has no space at
    // either end, even when the first entries are skipped.
    if (option.shortName) words += std::string(words.empty() ? "-" : " -") + option.shortName;
    words += std::string(words.empty() ? "--" : " --") + option.longName;
  }
  return words;
}

}  // namespace Velbrook::Tool
