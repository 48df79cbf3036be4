// velbrook-sendmail: relays one finished message from standard input through an account, as
// the programs that call /usr/sbin/sendmail expect; it behaves the same under that name.
#include <unistd.h>

#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <string>

#include "mail/address.h"
#include "mail/host_name.h"
#include "mail/message.h"
#include "mail/printable.h"
#include "mail/smtp.h"
#include "mail/spool.h"
#include "message/dkim.h"
#include "tool/config.h"
#include "tool/delivery.h"
#include "tool/descriptor.h"
#include "tool/exit_status.h"
#include "tool/sendmail_arguments.h"

namespace {

using namespace Velbrook;
using Tool::Delivery;
using Tool::SendmailArguments;

constexpr int kSendmailUsage = 64;  // EX_USAGE, which sendmail's callers know

std::string program = "velbrook-sendmail";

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

// The envelope's recipients: those the arguments name, then those of the header (-t).
int Recipients(const SendmailArguments& arguments, const RelayedMessage& relayed,
               std::list<std::string>& recipients, std::string& error) {
  for (const std::string& list : arguments.recipients) {
    std::string detail;
    try {
      for (const Mailbox& mailbox : ParseAddressList(list, detail))
        recipients.push_back(mailbox.address);
    } catch (const char* text) {
      error = std::string(text) + ": '" + Printable(list) + "': " + detail;
      return Tool::kDataError;
    }
  }
  recipients.insert(recipients.end(), relayed.headerRecipients.begin(),
                    relayed.headerRecipients.end());
  if (!recipients.empty()) return Tool::kDelivered;
  error = "no recipients: name them as arguments, or give -t to take them from the header";
  return Tool::kUsage;
}

int Relay(const SendmailArguments& arguments, Delivery& delivery) {
  // An unlinked file holds the message while it is sent, so that memory stays flat.
  Tool::Descriptor spool(OpenSpoolFile("velbrook-sendmail-"));
  if (spool.Get() < 0) return Fail(Tool::kOSError, "ERROR cannot make a spool file");
  RelayOptions options;
  options.dotEndsInput = arguments.dotEndsInput;
  options.recipientsFromHeader = arguments.recipientsFromHeader;
  options.senderName = arguments.senderName.value_or("");
  const std::string& helo = delivery.options.heloName;
  options.messageIdDomain = MessageIdDomain(helo.empty() ? FullyQualifiedHostName() : helo);
  // The signatures' digest is taken as the message is spooled, in the same pass.
  std::shared_ptr<DkimDigest> digest;
  if (!delivery.options.dkim.empty()) digest = std::make_shared<DkimDigest>();
  options.observer = digest.get();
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
  std::list<std::string> recipients;
  std::string error;
  if (int status = Recipients(arguments, relayed, recipients, error); status != Tool::kDelivered)
    return Fail(status, error);
  if (::lseek(spool.Get(), 0, SEEK_SET) != 0)
    return Fail(Tool::kIOError, "ERROR rewinding the spool file");
  SMTP session(delivery.server, delivery.user, delivery.password);
  try {
    session.SetOptions(delivery.options);
    // The spooling pass counted the message already.
    session.Relay(options.sender, recipients, spool.Get(), {relayed.size, relayed.eightBit, digest},
                  relayed.nonAsciiHeaderAddress);
  } catch (const char* text) {
    return Report(text, session.LastErrorDetail(), session.LastReply());
  }
  return Tool::kDelivered;
}

int Main(const SendmailArguments& arguments) {
  const Tool::Arguments shaped = AccountArguments(arguments);
  std::string mistake;
  std::optional<Tool::Account> account =
      Tool::LoadAccount(shaped.configFile.value_or(""), shaped.account.value_or(""), mistake);
  if (!account) return Fail(Tool::kConfig, "ERROR in the configuration: " + mistake);
  Delivery delivery;
  std::string error;
  if (int status = Tool::SessionFromAccount(shaped, *account, delivery, error);
      status != Tool::kDelivered)
    return Fail(status, error);
  std::string checked;
  if (int status = Tool::CheckPort(delivery.server, checked); status != Tool::kDelivered)
    return Fail(status, checked);
  return Relay(arguments, delivery);
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  if (argc > 0) {
    const std::string invoked = argv[0];
    program = invoked.substr(invoked.rfind('/') + 1);
  }
  std::string error;
  std::optional<SendmailArguments> arguments = Tool::ParseSendmailArguments(argc, argv, error);
  if (!arguments) return Fail(Tool::kUsage, error);
  try {
    return Main(*arguments);
  } catch (const std::bad_alloc&) {
    return Fail(Tool::kOSError, "ERROR out of memory");
  } catch (const std::exception& failure) {
    return Fail(Tool::kSoftware, std::string("ERROR ") + failure.what());
  }
}
