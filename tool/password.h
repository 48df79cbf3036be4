// Where velbrook-send takes the password from, and how it keeps it out of sight.
#pragma once

#include <string>

namespace Velbrook::Tool {

// Overwrites an argument in place, so that the process list no longer shows it.
void HideArgument(char* argument);

// The first line of a descriptor, without its line end. False on a read error, with the
// errno text in error.
bool ReadPasswordLine(int descriptor, std::string& password, std::string& error);

// The first line of a file; false with the path and reason in error.
bool ReadPasswordFile(const std::string& path, std::string& password, std::string& error);

}  // namespace Velbrook::Tool
