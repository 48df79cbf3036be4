// Which of its two forms a command line gives the message in.
#pragma once

#include <optional>
#include <string>

#include "tool/arguments.h"

namespace Velbrook::Tool {

enum class Form {
  kArguments,  // SERVER USER PASSWORD SENDER RECIPIENT SUBJECT [FILE]...
  kOptions,    // --server, --user, --from, --to, --subject, --attach, or an account
};

// Positional arguments make the six-argument form, and no positional argument with an option
// of the option form the option form. A mix names the server, login or message twice, so it
// is refused with error saying what to write instead.
std::optional<Form> FormOf(const Arguments& arguments, std::string& error);

}  // namespace Velbrook::Tool
