#include "tool/arguments.h"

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

// An option's value: "--name=value" or "--name value".
bool TakeValue(const std::string& arg, const char* name, int argc, char** argv, int& index,
               std::string& value, std::string& error) {
  std::size_t length = std::strlen(name);
  if (arg.size() > length && arg.compare(0, length, name) == 0 && arg[length] == '=') {
    value = arg.substr(length + 1);
    return true;
  }
  if (index + 1 >= argc) {
    error = std::string("option '") + name + "' needs a value";
    return false;
  }
  value = argv[++index];
  return true;
}

bool Names(const std::string& arg, const char* name) {
  std::size_t length = std::strlen(name);
  return arg.compare(0, length, name) == 0 && (arg.size() == length || arg[length] == '=');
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
    if (arg == "-v" || arg == "--verbose") {
      parsed.verbose = true;
    } else if (arg == "-h" || arg == "--help") {
      parsed.help = true;
    } else if (arg == "-V" || arg == "--version") {
      parsed.version = true;
    } else if (arg == "--print") {
      parsed.print = true;
    } else if (Names(arg, "--timeout")) {
      std::string value;
      double seconds = 0;
      if (!TakeValue(arg, "--timeout", argc, argv, index, value, error)) return std::nullopt;
      if (!ParseSeconds(value, seconds)) {
        error = "invalid time-out '" + value + "': expected seconds, more than 0";
        return std::nullopt;
      }
      parsed.timeoutSeconds = seconds;
    } else if (Names(arg, "--helo")) {
      std::string value;
      if (!TakeValue(arg, "--helo", argc, argv, index, value, error)) return std::nullopt;
      if (value.empty()) {
        error = "option '--helo' needs a name";
        return std::nullopt;
      }
      parsed.helo = value;
    } else {
      error = "unrecognized option '" + arg + "'";
      return std::nullopt;
    }
  }
  for (; index < argc; ++index) parsed.positional.emplace_back(argv[index]);
  return parsed;
}

}  // namespace Velbrook::Tool
