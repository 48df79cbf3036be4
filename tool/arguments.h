// The command line of velbrook-send: options first (GNU style), then the positional arguments.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Velbrook::Tool {

struct Arguments {
  bool verbose = false;
  bool help = false;
  bool version = false;
  bool print = false;  // write the message to standard output instead of sending it
  std::optional<double> timeoutSeconds;
  std::optional<std::string> helo;
  std::vector<std::string> positional;  // server, user, password, sender, recipient, subject, files
};

// Parses argv; on a bad option returns nothing and sets error to a message for the user.
std::optional<Arguments> ParseArguments(int argc, char** argv, std::string& error);

}  // namespace Velbrook::Tool
