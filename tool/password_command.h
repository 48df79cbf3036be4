// A password printed by a command, such as a password manager's or gpg's.
#pragma once

#include <chrono>
#include <string>

namespace Velbrook::Tool {

// Runs command with /bin/sh -c, its standard input /dev/null so that it cannot take the
// message, and takes the first line it prints. False with error saying why where it fails,
// prints nothing or an empty line, or does not end within limit (it is then killed).
bool RunPasswordCommand(const std::string& command, std::chrono::milliseconds limit,
                        std::string& password, std::string& error);

}  // namespace Velbrook::Tool
