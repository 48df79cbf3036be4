// The command line of velbrook-send: options first (GNU style), then the positional arguments.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mail/smtp.h"

namespace Velbrook::Tool {

struct Arguments {
  bool verbose = false;
  bool help = false;
  bool version = false;
  bool print = false;  // write the message to standard output instead of sending it
  std::optional<double> timeoutSeconds;
  std::optional<std::string> helo;
  TlsMode tls = TlsMode::kAuto;
  std::string caFile;
  bool insecure = false;
  std::optional<std::string> passwordFile;
  std::optional<int> passwordDescriptor;
  std::vector<std::string> positional;  // server, user, password, sender, recipient, subject, files
  int firstPositional = 0;              // its index in argv
};

// Parses argv; on a bad option returns nothing and sets error to a message for the user.
std::optional<Arguments> ParseArguments(int argc, char** argv, std::string& error);

}  // namespace Velbrook::Tool
