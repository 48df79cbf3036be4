/*
 * Tells the two forms apart by listing the options that belong to the option form alone and
 * checking for positional arguments beside them.
 */
#include "tool/form.h"

#include <vector>

namespace Velbrook::Tool {

namespace {

// The option-form options given, by name.
std::vector<std::string> OptionFormOptions(const Arguments& arguments) {
  // The order of the notes below decides which option an error names. --cc, --bcc and --reply-to
  // are left out because both forms take them.
  std::vector<std::string> given;
  auto note = [&given](bool present, const char* name) {
    if (present) given.emplace_back(name);
  };
  note(arguments.configFile.has_value(), "--config");
  note(arguments.account.has_value(), "--account");
  note(arguments.showConfig, "--show-config");
  note(arguments.server.has_value(), "--server");
  note(arguments.user.has_value(), "--user");
  note(arguments.from.has_value(), "--from");
  note(!arguments.to.empty(), "--to");
  note(arguments.subject.has_value(), "--subject");
  note(!arguments.attachments.empty(), "--attach");
  return given;
}

}  // namespace

std::optional<Form> FormOf(const Arguments& arguments, std::string& error) {
  const std::vector<std::string> given = OptionFormOptions(arguments);
  // An empty command line also ends here, and the caller's count of arguments then leads to the
  // usage text.
  if (given.empty()) return Form::kArguments;
  if (arguments.positional.empty()) return Form::kOptions;
  error = given.front() +
          " gives the message by options, so there can be no SERVER USER PASSWORD SENDER "
          "RECIPIENT SUBJECT arguments: write them as --server, --user, --from, --to and "
          "--subject (files as --attach), or leave " +
          given.front() + " out";
  return std::nullopt;
}

}  // namespace Velbrook::Tool
