#include "tool/arguments.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace Velbrook::Tool {

namespace {

constexpr double kMaxTimeoutSeconds = 1e6;

bool ParseSeconds(const std::string& text, double& seconds) {
  char* end = nullptr;
  seconds = std::strtod(text.c_str(), &end);
  return !text.empty() && *end == '\0' && std::isfinite(seconds) && seconds > 0 &&
         seconds <= kMaxTimeoutSeconds;
}

bool ParseDescriptor(const std::string& text, int& descriptor) {
  char* end = nullptr;
  long number = std::strtol(text.c_str(), &end, 10);
  descriptor = static_cast<int>(number);
  return !text.empty() && *end == '\0' && number >= 0 && number <= INT_MAX;
}

bool ParseTlsMode(const std::string& text, TlsMode& mode) {
  static const struct {
    const char* name;
    TlsMode mode;
  } kModes[] = {{"auto", TlsMode::kAuto},
                {"starttls", TlsMode::kStartTls},
                {"implicit", TlsMode::kImplicit},
                {"off", TlsMode::kOff}};
  for (const auto& entry : kModes) {
    if (text != entry.name) continue;
    mode = entry.mode;
    return true;
  }
  return false;
}

// The options that take a value, given as "--name=value" or "--name value".
const char* const kValueOptions[] = {"--timeout", "--helo",          "--tls",
                                     "--cafile",  "--password-file", "--password-fd"};

bool SetValue(const std::string& name, const std::string& value, Arguments& parsed,
              std::string& error) {
  if (name == "--timeout") {
    double seconds = 0;
    if (!ParseSeconds(value, seconds)) {
      error = "invalid time-out '" + value + "': expected seconds, more than 0";
      return false;
    }
    parsed.timeoutSeconds = seconds;
  } else if (name == "--tls") {
    if (!ParseTlsMode(value, parsed.tls)) {
      error = "invalid TLS mode '" + value + "': expected auto, starttls, implicit or off";
      return false;
    }
  } else if (name == "--password-fd") {
    int descriptor = -1;
    if (!ParseDescriptor(value, descriptor)) {
      error = "invalid descriptor '" + value + "': expected a number";
      return false;
    }
    parsed.passwordDescriptor = descriptor;
  } else if (value.empty()) {
    error = "option '" + name + "' needs a value";
    return false;
  } else if (name == "--helo") {
    parsed.helo = value;
  } else if (name == "--cafile") {
    parsed.caFile = value;
  } else {
    parsed.passwordFile = value;
  }
  return true;
}

// Takes the value of a value option at argv[index]; false if arg is no such option.
bool TakeValueOption(const std::string& arg, int argc, char** argv, int& index, Arguments& parsed,
                     std::string& error, bool& failed) {
  for (const char* name : kValueOptions) {
    std::size_t length = std::strlen(name);
    if (arg.compare(0, length, name) != 0) continue;
    if (arg.size() > length && arg[length] == '=') {
      failed = !SetValue(name, arg.substr(length + 1), parsed, error);
      return true;
    }
    if (arg.size() != length) continue;
    if (index + 1 >= argc) {
      error = "option '" + arg + "' needs a value";
      failed = true;
      return true;
    }
    failed = !SetValue(name, argv[++index], parsed, error);
    return true;
  }
  return false;
}

bool TakeFlag(const std::string& arg, Arguments& parsed) {
  if (arg == "-v" || arg == "--verbose") {
    parsed.verbose = true;
  } else if (arg == "-h" || arg == "--help") {
    parsed.help = true;
  } else if (arg == "-V" || arg == "--version") {
    parsed.version = true;
  } else if (arg == "--print") {
    parsed.print = true;
  } else if (arg == "--insecure") {
    parsed.insecure = true;
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::optional<Arguments> ParseArguments(int argc, char** argv, std::string& error) {
  Arguments parsed;
  int index = 1;
  for (; index < argc; ++index) {
    std::string arg = argv[index];
    if (arg == "--") {
      ++index;
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') break;  // the first positional ends the options
    bool failed = false;
    if (TakeFlag(arg, parsed)) continue;
    if (TakeValueOption(arg, argc, argv, index, parsed, error, failed)) {
      if (failed) return std::nullopt;
      continue;
    }
    error = "unrecognized option '" + arg + "'";
    return std::nullopt;
  }
  parsed.firstPositional = index;
  for (; index < argc; ++index) parsed.positional.emplace_back(argv[index]);
  return parsed;
}

}  // namespace Velbrook::Tool
