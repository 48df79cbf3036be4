// velbrook-sendmail: relays one finished message from standard input through an account, as
// the programs that call /usr/sbin/sendmail expect; it behaves the same under that name.
#include <unistd.h>

#include <exception>
#include <iostream>
#include <new>
#include <set>
#include <string>

#include "mail/host_name.h"
#include "mail/smtp.h"
#include "message/address.h"
#include "message/printable.h"
#include "message/sendmail_input.h"
#include "message/spool.h"
#include "tool/config.h"
#include "tool/delivery.h"
#include "tool/descriptor.h"
#include "tool/exit_status.h"
#include "tool/password.h"
#include "tool/queue_runner.h"
#include "tool/sendmail_arguments.h"
#include "tool/sendmail_queue.h"
#include "tool/standard_streams.h"

namespace {

using namespace Velbrook;
using Tool::Delivery;
using Tool::SendmailArguments;

constexpr int kSendmailUsage = 64;  // EX_USAGE, which sendmail's callers know

std::string program = "velbrook-sendmail";
Tool::ClosedStreams closedAtStart;

int Fail(int status, const std::string& error) {
  std::cerr << program << ": " << error << '\n';
  return status == Tool::kUsage ? kSendmailUsage : status;
}

int Report(const char* text, const std::string& detail, const Reply& lastReply) {
  std::cerr << program << ": " << text;
  if (!detail.empty()) std::cerr << ": " << Printable(detail);
  std::cerr << '\n';
  return Tool::ExitStatusFor(text, lastReply);
}

// The account's settings, with -f and -v over them, as the option form of velbrook-send has.
Tool::Arguments AccountArguments(const SendmailArguments& arguments) {
  Tool::Arguments shaped;
  shaped.configFile = arguments.configFile;
  shaped.account = arguments.account;
  shaped.from = arguments.sender;
  shaped.verbose = arguments.verbose;
  return shaped;
}

// A mailbox as it is compared: RFC 5321 section 2.4 leaves case in the local part to its
// server, while a domain has none.
std::string MailboxKey(const std::string& address) {
  std::string key = address;
  const std::size_t at = key.rfind('@');
  if (at == std::string::npos) return key;
  for (std::size_t i = at + 1; i < key.size(); ++i)
    if (key[i] >= 'A' && key[i] <= 'Z') key[i] = static_cast<char>(key[i] - 'A' + 'a');
  return key;
}

// Each mailbox once, where it is first named.
void AddRecipient(const std::string& address, std::set<std::string>& seen,
                  std::list<std::string>& recipients) {
  if (seen.insert(MailboxKey(address)).second) recipients.push_back(address);
}

// The envelope's recipients: those the arguments name, then those of the header (-t).
int Recipients(const SendmailArguments& arguments, const RelayedMessage& relayed,
               std::list<std::string>& recipients, std::string& error) {
  std::set<std::string> seen;
  for (const std::string& list : arguments.recipients) {
    std::string detail;
    try {
      for (const Mailbox& mailbox : Tool::ParseArgumentList(list, detail))
        AddRecipient(mailbox.address, seen, recipients);
    } catch (const char* text) {
      error = std::string(text) + ": '" + Printable(list) + "': " + detail;
      return Tool::kDataError;
    }
  }
  for (const std::string& address : relayed.headerRecipients)
    AddRecipient(address, seen, recipients);
  if (!recipients.empty()) return Tool::kDelivered;
  error = "no recipients: name them as arguments, or give -t to take them from the header";
  return Tool::kUsage;
}

// What was changed for the wire: -v traces it; a broken line, which readers see, is a warning.
void ReportRepairs(const RelayedMessage& relayed, bool verbose) {
  if (verbose && relayed.foldedHeaderLines > 0)
    std::cerr << "* header lines over 998 octets folded: " << relayed.foldedHeaderLines << '\n';
  if (verbose && relayed.reencoded)
    std::cerr << "* the body, with a line over 998 octets or a NUL byte, re-encoded as "
                 "quoted-printable\n";
  if (relayed.brokenLines > 0)
    std::cerr << program << ": warning: " << relayed.brokenLines
              << " line(s) over 998 octets broken in two or more, a space beginning each "
                 "rest, as the message could not be re-encoded\n";
}

int Relay(const SendmailArguments& arguments, Delivery& delivery,
          const std::optional<Tool::QueueSettings>& queue) {
  // An unlinked file holds the message while it is sent, so that memory stays flat.
  Tool::Descriptor spool(OpenSpoolFile("velbrook-sendmail-"));
  if (spool.Get() < 0) return Fail(Tool::kOSError, "ERROR cannot make a spool file");
  RelayOptions options;
  options.dotEndsInput = arguments.dotEndsInput;
  options.recipientsFromHeader = arguments.recipientsFromHeader;
  options.senderName = arguments.senderName.value_or("");
  const std::string& helo = delivery.options.heloName;
  options.messageIdDomain = MessageIdDomain(helo.empty() ? FullyQualifiedHostName() : helo);
  std::string detail;
  RelayedMessage relayed;
  try {
    options.sender = IsNullPath(delivery.message.from)
                         ? ""
                         : ParseMailbox(delivery.message.from, detail).address;
    relayed = SpoolMessage(STDIN_FILENO, spool.Get(), options, detail);
  } catch (const char* text) {
    return Report(text, detail, Reply{});
  }
  ReportRepairs(relayed, arguments.verbose);
  std::list<std::string> recipients;
  std::string error;
  if (int status = Recipients(arguments, relayed, recipients, error); status != Tool::kDelivered)
    return Fail(status, error);
  if (::lseek(spool.Get(), 0, SEEK_SET) != 0)
    return Fail(Tool::kIOError, "ERROR rewinding the spool file");
  const int message = relayed.inPlace ? STDIN_FILENO : spool.Get();
  SMTP session(delivery.server, delivery.user, delivery.password);
  try {
    session.SetOptions(delivery.options);
    // The spooling pass counted the message already; every line of the spool ends in CR LF.
    MessageFigures figures;
    figures.size = relayed.size;
    figures.eightBit = relayed.eightBit;
    figures.wireForm = true;
    session.Relay(options.sender, recipients, message, figures, relayed.nonAsciiHeaderAddress);
  } catch (const char* text) {
    const int status = Tool::ExitStatusFor(text, session.LastReply());
    if (!queue || !Tool::WorthRetrying(status))
      return Report(text, session.LastErrorDetail(), session.LastReply());
    const std::string detail = session.LastErrorDetail();
    const std::string failure = detail.empty() ? text : text + (": " + Printable(detail));
    return Tool::KeepMessage(
        *queue, Tool::NewEnvelope(*queue, arguments, options.sender, recipients, relayed, failure),
        message, status, arguments.verbose, program);
  }
  if (queue) Tool::RunDueMessages(*queue, program);
  return Tool::kDelivered;
}

int Main(const SendmailArguments& arguments) {
  if (closedAtStart.input)
    return Fail(Tool::kNoInput, "ERROR reading standard input: it is closed");
  const Tool::Arguments shaped = AccountArguments(arguments);
  std::string mistake;
  std::optional<Tool::Account> account =
      Tool::LoadAccount(shaped.configFile.value_or(""), shaped.account.value_or(""), mistake);
  if (!account) return Fail(Tool::kConfig, "ERROR in the configuration: " + mistake);
  if (arguments.mode != SendmailArguments::Mode::kSend) {
    if (!arguments.recipients.empty())
      return Fail(Tool::kUsage, "-q, -qf and -bp take no recipients");
    return Tool::QueueCommand(arguments, *account, program);
  }
  const std::optional<Tool::QueueSettings> queue = Tool::QueueOf(*account, mistake);
  if (!mistake.empty()) return Fail(Tool::kConfig, "ERROR in the configuration: " + mistake);
  Delivery delivery;
  std::string error;
  if (int status = Tool::SessionFromAccount(shaped, *account, delivery, error);
      status != Tool::kDelivered)
    return Fail(status, error);
  std::string checked;
  if (int status = Tool::CheckPort(delivery.server, checked); status != Tool::kDelivered)
    return Fail(status, checked);
  return Relay(arguments, delivery, queue);
}

}  // namespace

int main(int argc, char** argv) {
  closedAtStart = Tool::OpenClosedStandardStreams();
  Tool::KeepMemoryPrivate();
  std::ios::sync_with_stdio(false);
  if (argc > 0) {
    const std::string invoked = argv[0];
    program = invoked.substr(invoked.rfind('/') + 1);
  }
  std::string error;
  std::optional<SendmailArguments> arguments = Tool::ParseSendmailArguments(argc, argv, error);
  if (!arguments) return Fail(Tool::kUsage, error);
  if (program == "mailq") arguments->mode = SendmailArguments::Mode::kListQueue;
  try {
    return Main(*arguments);
  } catch (const std::bad_alloc&) {
    return Fail(Tool::kOSError, "ERROR out of memory");
  } catch (const std::exception& failure) {
    return Fail(Tool::kSoftware, std::string("ERROR ") + failure.what());
  }
}
