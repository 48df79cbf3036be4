// The command line of velbrook-send: options first (GNU style), then the positional arguments.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mail/smtp.h"

namespace Velbrook::Tool {

// A file for --attach or --inline, with the type --type gave it (empty: from its name).
struct FileArgument {
  std::string path;
  std::string type;
};

struct Arguments {
  bool verbose = false;
  bool help = false;
  bool version = false;
  bool print = false;  // write the message to standard output instead of sending it
  std::optional<double> timeoutSeconds;
  std::optional<std::string> helo;
  std::optional<AddressFamily> addressFamily;  // unset: any
  std::optional<TlsMode> tls;                  // unset: an account's setting, else auto
  std::optional<std::string> caFile;
  bool insecure = false;
  std::optional<std::string> passwordFile;
  std::optional<int> passwordDescriptor;
  std::optional<LoginMechanism> auth;  // unset: an account's setting, else the best offered

  // Additions to the message, in either form.
  std::vector<std::string> cc;  // address lists
  std::vector<std::string> bcc;
  std::vector<std::string> replyTo;
  std::vector<std::string> headers;  // "Name: value"
  bool allowRefusedRecipients = false;
  std::optional<std::string> charset;
  std::optional<std::string> body;  // the text's file; "-": standard input
  std::optional<std::string> html;  // the HTML's file
  std::vector<FileArgument> inlineParts;
  std::optional<std::string> envelopeFrom;
  std::optional<std::string> pendingType;  // from --type, for the next --attach or --inline

  // The message given by options instead of the positional arguments.
  std::optional<std::string> configFile;
  std::optional<std::string> account;
  bool showConfig = false;
  std::optional<std::string> server;
  std::optional<std::string> user;
  std::optional<std::string> from;
  std::vector<std::string> to;
  std::optional<std::string> subject;
  std::vector<FileArgument> attachments;

  std::vector<std::string> positional;  // server, user, password, sender, recipient, subject, files
  int firstPositional = 0;              // its index in argv
};

// Parses argv; on a bad option returns nothing and sets error to a message for the user.
std::optional<Arguments> ParseArguments(int argc, char** argv, std::string& error);

}  // namespace Velbrook::Tool
