// velbrook-send: delivers one message, its text read from standard input, to an SMTP server.
#include <string.h>
#include <chrono>
#include <cmath>
#include <ctime>
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <string>

#include "mail/check.h"
#include "mail/compose.h"
#include "mail/email.h"
#include "mail/host_name.h"
#include "mail/printable.h"
#include "mail/smtp.h"
#include "tool/arguments.h"
#include "tool/exit_status.h"
#include "tool/options.h"
#include "tool/password.h"

#ifndef VELBROOK_VERSION
#define VELBROOK_VERSION "0"
#endif

namespace {

using namespace Velbrook;
using Tool::Arguments;

constexpr const char kProgram[] = "velbrook-send";
constexpr std::size_t kPositionalCount = 6;
constexpr std::size_t kPasswordPosition = 2;

const char kHelpUsage[] =
    "Usage: velbrook-send [OPTION]... SERVER:PORT USER PASSWORD SENDER RECIPIENT SUBJECT "
    "[FILE]...\n"
    "Delivers one message to an SMTP server; its text is read from standard input.\n"
    "An empty USER sends without logging in. Prints nothing when the message is delivered.\n"
    "\n"
    "Options (before the arguments; '--' ends them):\n";

const char kHelpStatuses[] =
    "\n"
    "Exit status:\n"
    "   0  delivered                       1  usage error\n"
    "  65  invalid input (address, text)  66  an input file cannot be read\n"
    "  68  host not found                 69  connection refused, permanent refusal (5xx)\n"
    "  70  internal error                 71  operating system error\n"
    "  74  I/O error, connection lost     75  temporary failure (4xx, time-out)\n"
    "  76  malformed or unexpected reply  77  login refused\n";

int Usage(const char* program) {
  std::cerr << "usage:\n"
            << program << " server:port user password sender recipient subject {attached_file}\n";
  return Tool::kUsage;
}

void ReadText(std::istream& in, EMail& message) {
  std::string line;
  while (std::getline(in, line)) {
    // A CR before the LF belongs to the line end.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    message += std::move(line);
  }
}

std::chrono::milliseconds TimeLimit(const Arguments& arguments) {
  if (!arguments.timeoutSeconds) return SessionOptions{}.timeout;
  auto limit = std::chrono::milliseconds(std::llround(*arguments.timeoutSeconds * 1000));
  return std::max(limit, std::chrono::milliseconds(1));
}

// The password from --password-file or --password-fd, which never show it to other users.
int TakePassword(Arguments& arguments) {
  if (!arguments.passwordFile && !arguments.passwordDescriptor) return Tool::kDelivered;
  std::string& password = arguments.positional[kPasswordPosition];
  if (!password.empty() || (arguments.passwordFile && arguments.passwordDescriptor)) {
    std::cerr << kProgram
              << ": give the password one way only: as an argument, with --password-file or "
                 "with --password-fd\n";
    return Tool::kUsage;
  }
  std::string error;
  Tool::PasswordRead read =
      arguments.passwordFile
          ? Tool::ReadPasswordFile(*arguments.passwordFile, TimeLimit(arguments), password, error)
          : Tool::ReadPasswordLine(*arguments.passwordDescriptor, TimeLimit(arguments), password,
                                   error);
  if (read == Tool::PasswordRead::kTaken) return Tool::kDelivered;
  if (!arguments.passwordFile)
    error = "descriptor " + std::to_string(*arguments.passwordDescriptor) + ": " + error;
  const bool invalid = read == Tool::PasswordRead::kInvalid;
  std::cerr << kProgram
            << (invalid ? ": ERROR invalid password: " : ": ERROR cannot read the password: ")
            << error << '\n';
  return invalid ? Tool::kDataError : Tool::kNoInput;
}

// Socket takes the low 16 bits of any port, as library callers may rely on; from the command
// line a larger number is a mistake that would reach some other port.
int CheckPort(const std::string& server) {
  std::string host = server;
  int port = 0;
  if (!Socket::SplitPortSuffix(host, port) || port <= 0xffff) return Tool::kDelivered;
  std::cerr << kProgram << ": ERROR invalid port: '" << Printable(server)
            << "': the port must be 65535 or less\n";
  return Tool::kDataError;
}

SessionOptions SessionOptionsFor(const Arguments& arguments) {
  SessionOptions options;
  if (arguments.timeoutSeconds) options.timeout = options.dataEndTimeout = TimeLimit(arguments);
  if (arguments.helo) options.heloName = *arguments.helo;
  options.tls = arguments.tls;
  options.tlsSettings.caFile = arguments.caFile;
  options.tlsSettings.verify = !arguments.insecure;
  if (arguments.verbose)
    options.trace = [](const std::string& line) { std::cerr << Printable(line) << '\n'; };
  return options;
}

int Report(const char* text, const std::string& detail, const Reply& lastReply) {
  std::cerr << kProgram << ": " << text;
  if (!detail.empty()) std::cerr << ": " << Printable(detail);
  std::cerr << '\n';
  return Tool::ExitStatusFor(text, lastReply);
}

EMail MessageFrom(const std::vector<std::string>& positional) {
  EMail message(positional[3], positional[4], positional[5]);
  for (std::size_t i = kPositionalCount; i < positional.size(); ++i)
    message.AddAttachment(positional[i]);
  ReadText(std::cin, message);
  return message;
}

// Lines as they would follow DATA, before dot-stuffing.
class StandardOutputSink : public MessageSink {
 public:
  void Line(std::string_view line) override { std::cout << line << "\r\n"; }
};

int Print(const Arguments& arguments, const EMail& message) {
  std::string detail;
  try {
    CheckMessage(message, arguments.helo.value_or(""), detail);
    std::string domain = MessageIdDomain(arguments.helo.value_or(FullyQualifiedHostName()));
    StandardOutputSink sink;
    const MessageIdentity identity{FormatDate(std::time(nullptr)), NewMessageId(domain),
                                   NewBoundary(detail)};
    ComposeMessage(message, identity, sink, detail);
  } catch (const char* text) {
    std::cout.flush();
    return Report(text, detail, Reply{});
  }
  if (!std::cout.flush()) {
    std::cerr << kProgram << ": ERROR writing standard output\n";
    return Tool::kIOError;
  }
  return Tool::kDelivered;
}

int Deliver(const Arguments& arguments) {
  const std::vector<std::string>& positional = arguments.positional;
  if (!arguments.print && CheckPort(positional[0]) != Tool::kDelivered) return Tool::kDataError;
  std::unique_ptr<SMTP> session;
  try {
    session = std::make_unique<SMTP>(positional[0], positional[1], positional[2]);
    session->SetOptions(SessionOptionsFor(arguments));
    EMail message = MessageFrom(positional);
    if (std::cin.bad()) {
      std::cerr << kProgram << ": ERROR reading standard input\n";
      return Tool::kIOError;
    }
    if (arguments.print) return Print(arguments, message);
    session->Send(message);
  } catch (const char* text) {
    return Report(text, session ? session->LastErrorDetail() : "",
                  session ? session->LastReply() : Reply{});
  } catch (const std::bad_alloc&) {
    std::cerr << kProgram << ": ERROR out of memory\n";
    return Tool::kOSError;
  } catch (const std::exception& error) {
    std::cerr << kProgram << ": ERROR " << error.what() << '\n';
    return Tool::kSoftware;
  }
  return Tool::kDelivered;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::string error;
  std::optional<Arguments> arguments = Tool::ParseArguments(argc, argv, error);
  if (!arguments) {
    std::cerr << kProgram << ": " << error << "\nTry '" << kProgram << " --help'.\n";
    return Tool::kUsage;
  }
  if (arguments->help) {
    std::cout << kHelpUsage << Tool::OptionsHelp() << kHelpStatuses;
    return std::cout.flush() ? 0 : Tool::kIOError;
  }
  if (arguments->version) {
    std::cout << kProgram << " " << VELBROOK_VERSION << '\n';
    return 0;
  }
  if (arguments->positional.size() > kPasswordPosition)
    Tool::HideArgument(argv[arguments->firstPositional + kPasswordPosition]);
  if (arguments->positional.size() < kPositionalCount) return Usage(argc > 0 ? argv[0] : kProgram);
  int status = TakePassword(*arguments);
  if (status == Tool::kDelivered) {
    if (arguments->insecure)
      std::cerr << kProgram << ": warning: --insecure: the server's certificate is not checked\n";
    status = Deliver(*arguments);
  }
  std::string& password = arguments->positional[kPasswordPosition];
  explicit_bzero(&password[0], password.size());
  return status;
}
