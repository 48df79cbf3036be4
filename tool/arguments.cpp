/*
 * Turns argv into an Arguments record. ParseArguments walks the options from left to right; for
 * each, TakeOption splits off the value, Find looks the name up in the table from Options(), and
 * Apply lets that entry store the value. The index is shared: TakeOption moves it on when it takes
 * the following argument as the value, so the loop's own step lands on the next option. The first
 * failure ends the parsing with a message in error.
 */
#include "tool/arguments.h"

#include "tool/options.h"

namespace Velbrook::Tool {

namespace {

// "-v" or "--verbose"; never "-xverbose".
const Option* Find(const std::string& name) {
  const bool isLong = name.compare(0, 2, "--") == 0;
  for (const Option& option : Options()) {
    bool matches =
        isLong ? name.compare(2, std::string::npos, option.longName) == 0
               : name.size() == 2 && option.shortName != '\0' && name[1] == option.shortName;
    if (matches) return &option;
  }
  return nullptr;
}

bool Apply(const Option& option, const std::string& value, Arguments& parsed, std::string& error) {
  // Emptied first, so that after a failure an empty error means the entry gave no message of its
  // own and the general one is needed.
  error.clear();
  if (option.apply(value, parsed, error)) return true;
  if (error.empty()) error = std::string("option '--") + option.longName + "' needs a value";
  return false;
}

// Takes the option at argv[index] ("-v", "--name", "--name=value" or "--name value"), moving
// index past its value; false with error set where it is unknown or its value unfit.
bool TakeOption(int argc, char** argv, int& index, Arguments& parsed, std::string& error) {
  const std::string arg = argv[index];
  const std::size_t equals = arg.compare(0, 2, "--") == 0 ? arg.find('=') : std::string::npos;
  const Option* option = Find(arg.substr(0, equals));
  if (option == nullptr || (equals != std::string::npos && option->valueName == nullptr)) {
    error = "unrecognized option '" + arg + "'";
    return false;
  }
  if (option->valueName == nullptr) return Apply(*option, "", parsed, error);
  if (equals != std::string::npos) return Apply(*option, arg.substr(equals + 1), parsed, error);
  if (index + 1 >= argc) {
    error = "option '" + arg + "' needs a value";
    return false;
  }
  // The next argument is taken as it stands, even one that begins with '-'.
  return Apply(*option, argv[++index], parsed, error);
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
    // A lone "-" is too short to be an option and counts as positional.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first positional ends the options
    if (!TakeOption(argc, argv, index, parsed, error)) return std::nullopt;
  }
  if (parsed.pendingType) {
    error = "option '--type' needs an --attach or --inline FILE after it";
    return std::nullopt;
  }
  parsed.firstPositional = index;
  for (; index < argc; ++index) parsed.positional.emplace_back(argv[index]);
  return parsed;
}

}  // namespace Velbrook::Tool
