#include "tool/sendmail_arguments.h"

#include <cstring>

#include "tool/account_keys.h"

namespace Velbrook::Tool {

namespace {

// Options that sendmail's callers pass and that need no action here: error handling (-oe?),
// delivery mode (-od?), queue settings (-oQ…), body type (-B…), -bm (deliver, the default).
bool IgnoredFlag(const std::string& arg) {
  static const char* const kFlags[] = {"-oem", "-oee", "-oep", "-oeq",   "-oew",      "-odi",
                                       "-odb", "-odq", "-bm",  "-B7BIT", "-B8BITMIME"};
  for (const char* flag : kFlags)
    if (arg == flag) return true;
  return arg.compare(0, 3, "-oQ") == 0;
}

// Options with a value, given as "-fVALUE" or "-f VALUE"; those of them that need no action
// take theirs and drop it.
std::string* ValueSlot(char letter, SendmailArguments& parsed, std::string& ignored) {
  switch (letter) {
    case 'f':
      return &parsed.sender.emplace();
    case 'F':
      return &parsed.senderName.emplace();
    case 'a':
      return &parsed.account.emplace();
    case 'C':
      return &parsed.configFile.emplace();
    case 'N':
      return &parsed.dsnNotify.emplace();
    case 'R':
      return &parsed.dsnReturn.emplace();
    case 'V':
      return &parsed.envelopeId.emplace();
    case 'B':  // -B 8BITMIME
    case 'X':
      return &ignored;
    default:
      return nullptr;
  }
}

std::optional<SendmailArguments::Mode> QueueMode(const std::string& arg) {
  using Mode = SendmailArguments::Mode;
  if (arg == "-q") return Mode::kRunQueue;
  if (arg == "-qf") return Mode::kRunWholeQueue;
  if (arg == "-bp") return Mode::kListQueue;
  return std::nullopt;
}

// Takes the option at argv[index]; false with error where it is unknown or lacks its value.
bool TakeOption(int argc, char** argv, int& index, SendmailArguments& parsed, std::string& error) {
  const std::string arg = argv[index];
  if (arg == "-t") return parsed.recipientsFromHeader = true;
  if (arg == "-i" || arg == "-oi") {
    parsed.dotEndsInput = false;
    return true;
  }
  if (arg == "-v") return parsed.verbose = true;
  if (arg == "--help") return parsed.help = true;
  if (arg == "--version") return parsed.version = true;
  if (std::optional<SendmailArguments::Mode> mode = QueueMode(arg)) {
    parsed.mode = *mode;
    return true;
  }
  if (IgnoredFlag(arg)) return true;
  std::string ignored;
  std::string* slot = ValueSlot(arg[1], parsed, ignored);
  if (slot == nullptr) {
    error = "unrecognized option '" + arg + "'";
    return false;
  }
  if (arg.size() > 2) {
    *slot = arg.substr(2);
    return true;
  }
  if (index + 1 >= argc) {
    error = "option '" + arg + "' needs a value";
    return false;
  }
  *slot = argv[++index];
  return true;
}

}  // namespace

namespace {

// -N and -R in the words of RFC 3461, as the account's dsn_notify and dsn_return take them.
bool CheckDsnValues(SendmailArguments& parsed, std::string& error) {
  std::string why;
  if (parsed.dsnNotify && !(parsed.dsnNotify = DsnNotify(*parsed.dsnNotify, why))) {
    error = "option -N: expected " + why;
    return false;
  }
  if (parsed.dsnReturn && !(parsed.dsnReturn = DsnReturn(*parsed.dsnReturn, why))) {
    error = "option -R: expected " + why;
    return false;
  }
  return true;
}

}  // namespace

std::optional<SendmailArguments> ParseSendmailArguments(int argc, char** argv, std::string& error) {
  SendmailArguments parsed;
  int index = 1;
  for (; index < argc; ++index) {
    const std::string arg = argv[index];
    if (arg == "--") {
      ++index;
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') break;
    if (!TakeOption(argc, argv, index, parsed, error)) return std::nullopt;
  }
  for (; index < argc; ++index) parsed.recipients.emplace_back(argv[index]);
  if (!CheckDsnValues(parsed, error)) return std::nullopt;
  return parsed;
}

}  // namespace Velbrook::Tool
