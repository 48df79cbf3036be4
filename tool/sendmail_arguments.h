// The command line of velbrook-sendmail, as the callers of /usr/sbin/sendmail write it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Velbrook::Tool {

struct SendmailArguments {
  enum class Mode { kSend, kRunQueue, kRunWholeQueue, kListQueue };
  Mode mode = Mode::kSend;                // -q, -qf, -bp
  bool recipientsFromHeader = false;      // -t
  bool dotEndsInput = true;               // cleared by -i and -oi
  bool verbose = false;                   // -v
  std::optional<std::string> sender;      // -f ADDRESS
  std::optional<std::string> senderName;  // -F NAME
  std::optional<std::string> account;     // -a NAME
  std::optional<std::string> configFile;  // -C FILE
  // Delivery status notifications (RFC 3461) as MAIL and RCPT ask for them: -N, -R, -V.
  std::optional<std::string> dsnNotify;   // "", "NEVER" or "SUCCESS,FAILURE,DELAY" in part
  std::optional<std::string> dsnReturn;   // "", "FULL" or "HDRS"
  std::optional<std::string> envelopeId;  // as given
  bool help = false;                      // --help
  bool version = false;                   // --version
  std::vector<std::string> recipients;
};

// Parses argv; on an option that is neither known nor one callers pass without need, returns
// nothing with error naming it.
std::optional<SendmailArguments> ParseSendmailArguments(int argc, char** argv, std::string& error);

}  // namespace Velbrook::Tool
