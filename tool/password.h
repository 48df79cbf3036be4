// Where velbrook-send takes the password from, and how it keeps it out of sight.
#pragma once

#include <chrono>
#include <string>

namespace Velbrook::Tool {

// Overwrites an argument in place, so that the process list no longer shows it.
void HideArgument(char* argument);

enum class PasswordRead {
  kTaken,
  kUnreadable,  // a read error, or nothing to read within the time limit
  kInvalid,     // longer than any server takes, or holding a NUL byte
};

// The first line of a descriptor, without its line end, waiting at most limit for it; all
// that is taken from the descriptor is that line. Otherwise error says why.
PasswordRead ReadPasswordLine(int descriptor, std::chrono::milliseconds limit,
                              std::string& password, std::string& error);

// The first line of a file, which may be a pipe; error starts with the path.
PasswordRead ReadPasswordFile(const std::string& path, std::chrono::milliseconds limit,
                              std::string& password, std::string& error);

}  // namespace Velbrook::Tool
