// velbrook-sendmail: relays one finished message from standard input through an account, as
// the programs that call /usr/sbin/sendmail expect; it behaves the same under that name.
#include <unistd.h>

#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <set>
#include <string>

#include "mail/host_name.h"
#include "mail/smtp.h"
#include "message/address.h"
#include "message/dkim.h"
#include "message/printable.h"
#include "message/sendmail_input.h"
#include "message/spool.h"
#include "tool/account_keys.h"
#include "tool/aliases.h"
#include "tool/config.h"
#include "tool/delivery.h"
#include "tool/delivery_log.h"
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
using Tool::LocalNames;
using Tool::SendmailArguments;

#ifndef VELBROOK_VERSION
// Main joins this to other text by literal concatenation, so a build that defines it must give a
// quoted string.
#define VELBROOK_VERSION "0"
#endif

constexpr int kSendmailUsage = 64;  // EX_USAGE, which sendmail's callers know

const char kHelp[] =
    "Usage: velbrook-sendmail [OPTION]... [--] [RECIPIENT]...\n"
    "Relays the message on standard input, header and body, through the account of the\n"
    "configuration file, as programs that call /usr/sbin/sendmail expect. A recipient without\n"
    "'@' is looked up in the account's aliases file, else given its maildomain.\n"
    "\n"
    "Options:\n"
    "  -t           take the recipients from the To, Cc and Bcc fields as well\n"
    "  -i, -oi      a line of '.' alone does not end the message\n"
    "  -f ADDRESS   the envelope sender (unless the account has allow_from_override off)\n"
    "  -F NAME      the sender's name, for a From field that is added\n"
    "  -a NAME      the account to use, not the one named default\n"
    "  -C FILE      the configuration file\n"
    "  -N WHEN      delivery status notifications: never, or success,failure,delay in part\n"
    "  -R WHAT      what a notification returns of the message: full or hdrs\n"
    "  -V ENVID     the envelope identifier a notification names\n"
    "  -v           show the dialogue with the server on standard error\n"
    "  -q           deliver the queued messages that are due; -qf: every one, now\n"
    "  -bp          list the queue (as mailq does)\n"
    "  --help       show this text     --version  show the version\n"
    "Taken and passed over, as sendmail's callers give them: -oe?, -od?, -oQ..., -B..., -bm, -X.\n"
    "\n"
    "Exit status: 0 delivered, or kept in the queue with queue on; 64 usage, 65 invalid input,\n"
    "69 refused for good, 75 try again later, 78 a mistake in the configuration; the others as\n"
    "velbrook-send's.\n";

// The prefix of the messages on standard error. The default stands until main replaces it with the
// last part of argv[0], which also decides whether the run acts as mailq.
std::string program = "velbrook-sendmail";
// Set once in main, before any file is opened. Main needs it later because a closed standard input
// has by then been replaced by /dev/null and can no longer be told from an empty one.
Tool::ClosedStreams closedAtStart;

// Swaps the shared usage status for 64 and passes other statuses through, so the rest of the file
// can return Tool::kUsage and leave the translation to this place.
int Fail(int status, const std::string& error) {
  std::cerr << program << ": " << error << '\n';
  return status == Tool::kUsage ? kSendmailUsage : status;
}

// For failures thrown as text: the exit status is worked out from that text and the server's last
// reply together, so a reworded error may also change the status.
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
  // The set holds the folded key while the list receives the address as it was written, so the
  // server sees the caller's spelling and the order of first mention is kept.
  if (seen.insert(MailboxKey(address)).second) recipients.push_back(address);
}

// The envelope's recipients: those the arguments name, then those of the header (-t).
int Recipients(const SendmailArguments& arguments, const LocalNames& localNames,
               const RelayedMessage& relayed, std::list<std::string>& recipients,
               std::string& error) {
  // One set serves both loops below: an address named as an argument and again in the header
  // enters the envelope once.
  std::set<std::string> seen;
  // One argument may name several mailboxes. Local names are expanded first and the result is
  // parsed, and the first argument that throws ends the whole run, before anything is sent.
  for (const std::string& list : arguments.recipients) {
    std::string detail;
    try {
      for (const Mailbox& mailbox :
           Tool::ParseArgumentList(localNames.Expand(list, detail), detail))
        AddRecipient(mailbox.address, seen, recipients);
    } catch (const char* text) {
      error = std::string(text) + ": '" + Printable(list) + "': " + detail;
      return Tool::kDataError;
    }
  }
  // These are not expanded here: RelayOptionsOf gives the spooling pass a callback that does so
  // while the header is read.
  for (const std::string& address : relayed.headerRecipients)
    AddRecipient(address, seen, recipients);
  if (!recipients.empty()) return Tool::kDelivered;
  error = "no recipients: name them as arguments, or give -t to take them from the header";
  return Tool::kUsage;
}

// What was changed for the wire: -v traces it; a broken line, which readers see, is a warning.
void ReportRepairs(const RelayedMessage& relayed, bool verbose) {
  // Folding and re-encoding are told only under -v, but the warning about broken lines further
  // down is printed without it.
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

// What one run knows besides the arguments, and what its log line says.
struct Run {
  // Filled by SessionFromAccount in Deliver before Relay starts. The reference members below
  // belong to Deliver's caller, so a Run must not outlive that call.
  Delivery delivery;
  const Tool::Account& account;
  const LocalNames& localNames;
  const std::optional<Tool::QueueSettings>& queue;
  Tool::DeliveryRecord record;
};

// The result holds a callback that refers to run, so it may be used only while run lives; Relay
// keeps both within one call.
RelayOptions RelayOptionsOf(const SendmailArguments& arguments, const Run& run) {
  RelayOptions options;
  options.dotEndsInput = arguments.dotEndsInput;
  options.recipientsFromHeader = arguments.recipientsFromHeader;
  options.senderName = arguments.senderName.value_or("");
  const std::string& helo = run.delivery.options.heloName;
  // The domain for a Message-ID follows the configured HELO name, and the host's own name is
  // looked up only where none is set.
  options.messageIdDomain = MessageIdDomain(helo.empty() ? FullyQualifiedHostName() : helo);
  Tool::ApplyHeaderKeys(run.account, options);
  options.headerRecipients = [&run](const std::string& value, std::string& detail) {
    return run.localNames.Expand(value, detail);
  };
  return options;
}

// Once a Run is being relayed, failures pass through here or through Noted, so that the line
// Deliver writes to the log carries the reason as well as standard error.
int Failed(Run& run, int status, const std::string& error) {
  run.record.errorMessage = error;
  return Fail(status, error);
}

// The failure in the run's log line.
void Noted(Run& run, const char* text, const std::string& detail, const Reply& lastReply) {
  run.record.errorMessage = std::string(text) + (detail.empty() ? "" : ": " + detail);
  // A code of 0 means that no server reply belongs to the failure, and the record's SMTP fields
  // then stay as they were.
  if (lastReply.code != 0) {
    run.record.smtpStatus = lastReply.code;
    run.record.smtpMessage = lastReply.Summary();
  }
}

int Reported(Run& run, const char* text, const std::string& detail, const Reply& lastReply) {
  Noted(run, text, detail, lastReply);
  return Report(text, detail, lastReply);
}

// Spools the message, settles the sender and recipients, sends, and on a passing failure hands the
// message to the queue. Returns the exit status and fills run.record on the way, so that an early
// return still leaves the log what was known by then.
int Relay(const SendmailArguments& arguments, Run& run) {
  // An unlinked file holds the message while it is sent, so that memory stays flat.
  Tool::Descriptor spool(OpenSpoolFile("velbrook-sendmail-"));
  if (spool.Get() < 0) return Failed(run, Tool::kOSError, "ERROR cannot make a spool file");
  RelayOptions options = RelayOptionsOf(arguments, run);
  // The signatures' digest is taken as the message is spooled, in the same pass.
  std::shared_ptr<DkimDigest> digest;
  // Without DKIM options the pointer stays null, and so does the observer set from it: the
  // spooling pass then has nothing to feed.
  if (!run.delivery.options.dkim.empty()) digest = std::make_shared<DkimDigest>();
  options.observer = digest.get();
  const std::string& from = run.delivery.message.from;
  std::string detail;
  RelayedMessage relayed;
  try {
    // The sender is settled before spooling because SpoolMessage takes it from the options. Both
    // steps may throw, and the handler below serves them alike.
    const std::string sender = run.localNames.QualifySender(from, detail);
    // A null path, as a bounce has, becomes the empty string and is not parsed as a mailbox.
    options.sender = IsNullPath(sender) ? "" : ParseMailbox(sender, detail).address;
    // Recorded ahead of the spooling, so that a message refused there is still logged with its
    // sender.
    run.record.from = options.sender;
    relayed = SpoolMessage(STDIN_FILENO, spool.Get(), options, detail);
  } catch (const char* text) {
    // No session exists yet, so an empty reply is passed and the status rests on the text alone.
    return Reported(run, text, detail, Reply{});
  }
  ReportRepairs(relayed, arguments.verbose);
  std::list<std::string> recipients;
  std::string error;
  // This has to follow the spooling, as the header's recipients are known only once the header has
  // been read.
  const int found = Recipients(arguments, run.localNames, relayed, recipients, error);
  // Copied before the check, so that the log line of a failed run names the recipients found up to
  // the mistake.
  run.record.recipients.assign(recipients.begin(), recipients.end());
  if (found != Tool::kDelivered) return Failed(run, found, error);
  // The spool was filled through this same descriptor, and its offset has to go back to the start
  // before the message is read from it.
  if (::lseek(spool.Get(), 0, SEEK_SET) != 0)
    return Failed(run, Tool::kIOError, "ERROR rewinding the spool file");
  // With inPlace set the message is taken from standard input itself. The same descriptor goes to
  // KeepMessage if the delivery fails.
  const int message = relayed.inPlace ? STDIN_FILENO : spool.Get();
  SMTP session(run.delivery.server, run.delivery.user, run.delivery.password);
  try {
    session.SetOptions(run.delivery.options);
    // The spooling pass counted and digested the message already, unless it was re-encoded
    // after or its body was only checked where it lies: the session digests that one itself.
    if (relayed.reencoded || relayed.inPlace) digest.reset();
    // Every line of the spool ends in CR LF.
    MessageFigures figures;
    figures.size = relayed.size;
    figures.eightBit = relayed.eightBit;
    figures.wireForm = true;
    figures.dkim = digest;
    session.Relay(options.sender, recipients, message, figures, relayed.nonAsciiHeaderAddress);
  } catch (const char* text) {
    run.record.tls = session.UsedTls();
    const std::string detail = session.LastErrorDetail();
    const int status = Tool::ExitStatusFor(text, session.LastReply());
    // Both conditions are needed to queue: the account has a queue, and the status is one that a
    // later try may change. Otherwise the failure is reported now and its status returned.
    if (!run.queue || !Tool::WorthRetrying(status))
      return Reported(run, text, detail, session.LastReply());
    // Only noted, not printed: KeepMessage decides whether the failure appears on standard error.
    Noted(run, text, detail, session.LastReply());
    const std::string failure = detail.empty() ? text : text + (": " + Printable(detail));
    // Once the message is queued this yields kDelivered, so the caller sees success while the log
    // line still carries the error of the first try.
    return Tool::KeepMessage(
        *run.queue,
        Tool::NewEnvelope(*run.queue, arguments, options.sender, recipients, relayed, failure),
        message, status, arguments.verbose, program);
  }
  run.record.tls = session.UsedTls();
  run.record.mailSize = relayed.size;
  run.record.smtpStatus = session.DataEndReply().code;
  run.record.smtpMessage = session.DataEndReply().Summary();
  // Other queued messages get their turn after this delivery has succeeded. How they fare does not
  // alter this run's exit status.
  if (run.queue) Tool::RunDueMessages(*run.queue, program);
  return Tool::kDelivered;
}

// Nothing is returned only when an aliases file is set and cannot be loaded. With none set, the
// names are built without aliases and only maildomain applies.
std::optional<LocalNames> LocalNamesOf(const Tool::Account& account, std::string& error) {
  const std::string file = Tool::FileOf(account, "aliases").value_or("");
  std::optional<Tool::Aliases> aliases;
  if (!file.empty()) {
    std::string why;
    aliases = Tool::Aliases::Load(file, why);
    if (!aliases) {
      error = account.values.at("aliases").origin + ": aliases: " + why;
      return std::nullopt;
    }
  }
  return LocalNames(std::move(aliases), file, Tool::ValueOf(account, "maildomain").value_or(""));
}

// Works on a copy and drops the port, so the log names the host alone: "mail.example.org:587"
// gives "mail.example.org".
std::string HostOf(const std::string& server) {
  std::string host = server;
  int port = 0;
  Socket::SplitPortSuffix(host, port);
  return host;
}

int Deliver(const SendmailArguments& arguments, const Tool::Account& account,
            const LocalNames& localNames, const Tool::DeliveryLog& log,
            const std::optional<Tool::QueueSettings>& queue) {
  // Failures while the session is set up return through Fail without a log line. Once Relay has
  // been called, one line is written whether it succeeded or not.
  Run run{{}, account, localNames, queue, {}};
  std::string error;
  int status = Tool::SessionFromAccount(AccountArguments(arguments), account, run.delivery, error);
  if (status == Tool::kDelivered) status = Tool::CheckPort(run.delivery.server, error);
  if (status != Tool::kDelivered) return Fail(status, error);
  // Applied after the account's settings have been read into the options, since overrides set
  // earlier would be overwritten.
  Tool::ApplyDsnOverrides(arguments.dsnNotify, arguments.dsnReturn, arguments.envelopeId,
                          run.delivery.options);
  run.record.host = HostOf(run.delivery.server);
  run.record.user = run.delivery.user;
  run.record.exitCode = Relay(arguments, run);
  // A log that cannot be written is only mentioned. The exit status stays that of the delivery, as
  // a failure status here could make the caller send a delivered message again.
  if (!log.Write(run.record, error))
    std::cerr << program << ": ERROR writing the delivery log: " << error << '\n';
  return run.record.exitCode;
}

int Main(const SendmailArguments& arguments) {
  // Descriptor 0 is now /dev/null, which would read as an empty message, so the record made at
  // start is consulted instead.
  if (closedAtStart.input)
    return Fail(Tool::kNoInput, "ERROR reading standard input: it is closed");
  const Tool::Arguments shaped = AccountArguments(arguments);
  std::string mistake;
  std::optional<Tool::Account> account =
      Tool::LoadAccount(shaped.configFile.value_or(""), shaped.account.value_or(""), mistake);
  if (!account) return Fail(Tool::kConfig, "ERROR in the configuration: " + mistake);
  // Queue commands leave before QueueOf is asked, which is why they work on an account whose queue
  // is off.
  if (arguments.mode != SendmailArguments::Mode::kSend) {
    if (!arguments.recipients.empty())
      return Fail(Tool::kUsage, "-q, -qf and -bp take no recipients");
    return Tool::QueueCommand(arguments, *account, program);
  }
  const std::optional<Tool::QueueSettings> queue = Tool::QueueOf(*account, mistake);
  // An empty result from QueueOf means either that the queue is off or that a setting is wrong;
  // only the text in mistake tells them apart.
  if (!mistake.empty()) return Fail(Tool::kConfig, "ERROR in the configuration: " + mistake);
  std::optional<LocalNames> localNames = LocalNamesOf(*account, mistake);
  std::optional<Tool::DeliveryLog> log;
  // Where the local names failed, log stays empty and mistake keeps their reason, so the one check
  // below covers both steps.
  if (localNames) log = Tool::DeliveryLog::Open(*account, program, mistake);
  if (!log) return Fail(Tool::kConfig, "ERROR in the configuration: " + mistake);
  return Deliver(arguments, *account, *localNames, *log, queue);
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before anything that may open a file, or that file could take the number of a
  // closed standard stream.
  closedAtStart = Tool::OpenClosedStandardStreams();
  Tool::KeepMemoryPrivate();
  // Must precede the first output through the streams, as its effect after that is not defined by
  // the standard.
  std::ios::sync_with_stdio(false);
  if (argc > 0) {
    const std::string invoked = argv[0];
    // "/usr/sbin/sendmail" has its last slash at 9, so the name starts at 10: "sendmail". Without
    // a slash, npos + 1 wraps to 0 and the whole name is kept.
    program = invoked.substr(invoked.rfind('/') + 1);
  }
  std::string error;
  std::optional<SendmailArguments> arguments = Tool::ParseSendmailArguments(argc, argv, error);
  if (!arguments) return Fail(Tool::kUsage, error);
  if (arguments->help || arguments->version) {
    std::cout << (arguments->help ? kHelp : "velbrook-sendmail " VELBROOK_VERSION "\n");
    // Flushed here so that a failed write, such as to a full disk, shows in the exit status.
    return std::cout.flush() ? 0 : Tool::kIOError;
  }
  // The name wins over a mode given by options, but --help and --version have been answered
  // already.
  if (program == "mailq") arguments->mode = SendmailArguments::Mode::kListQueue;
  try {
    return Main(*arguments);
  } catch (const std::bad_alloc&) {
    // Caught ahead of std::exception, its base class, which would otherwise take it and give the
    // software status.
    return Fail(Tool::kOSError, "ERROR out of memory");
  } catch (const std::exception& failure) {
    return Fail(Tool::kSoftware, std::string("ERROR ") + failure.what());
  }
}
