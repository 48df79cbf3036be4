// velbrook-send: delivers one message, its text read from standard input, to an SMTP server.
#include <unistd.h>

#include <ctime>
#include <exception>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "mail/email.h"
#include "mail/host_name.h"
#include "mail/smtp.h"
#include "message/check.h"
#include "message/compose.h"
#include "message/dkim.h"
#include "message/printable.h"
#include "message/spool.h"
#include "tool/arguments.h"
#include "tool/delivery.h"
#include "tool/exit_status.h"
#include "tool/form.h"
#include "tool/options.h"
#include "tool/password.h"
#include "tool/standard_streams.h"

#ifndef VELBROOK_VERSION
// Stands in when the build does not define the version itself, so --version still has something to
// print.
#define VELBROOK_VERSION "0"
#endif

namespace {

using namespace Velbrook;
using Tool::Arguments;
using Tool::Delivery;

constexpr const char kProgram[] = "velbrook-send";
constexpr std::size_t kPositionalCount = 6;
// Counted from zero: SERVER is 0, USER is 1, PASSWORD is 2.
constexpr std::size_t kPasswordPosition = 2;
constexpr char kInputClosed[] = "ERROR reading standard input: it is closed";
constexpr char kOutputClosed[] = "ERROR writing standard output: it is closed";

// Set once, at the start of main, and read later wherever standard input or output is about to be
// used. A stream that was closed is reported as an error there, and a run that does not need it
// goes on.
Tool::ClosedStreams closedAtStart;

// Ends with the heading for the option list: main prints this text, then OptionsHelp(), then
// kHelpStatuses.
const char kHelpUsage[] =
    "Usage: velbrook-send [OPTION]... SERVER:PORT USER PASSWORD SENDER RECIPIENT SUBJECT "
    "[FILE]...\n"
    "  or:  velbrook-send [OPTION]... --to LIST [--server HOST:PORT] [--from ADDRESS] ...\n"
    "Delivers one message to an SMTP server; its text is read from standard input.\n"
    "In the first form an empty USER sends without logging in. In the second the message is\n"
    "given by options, and what they leave out comes from an account in the configuration\n"
    "file (-a NAME, else the account named default). Prints nothing when the message is\n"
    "delivered.\n"
    "\n"
    "Options (before the arguments; '--' ends them):\n";

// Repeats the values of ExitStatus by hand, so a status added or changed there has to be changed
// here too.
const char kHelpStatuses[] =
    "\n"
    "Exit status:\n"
    "   0  delivered                       1  usage error\n"
    "  65  invalid input (address, text)  66  an input file cannot be read\n"
    "  68  host not found                 69  permanent refusal (5xx), too large\n"
    "  70  internal error                 71  operating system error\n"
    "  74  I/O error, connection lost     75  temporary: 4xx, time-out, no connection\n"
    "  76  malformed or unexpected reply  77  login refused\n"
    "  78  a mistake in the configuration file\n";

// Answers a six-argument command line that has too few arguments. It names the program as it was
// called, where the other messages use kProgram.
int Usage(const char* program) {
  std::cerr << "usage:\n"
            << program << " server:port user password sender recipient subject {attached_file}\n";
  return Tool::kUsage;
}

// Prints error as it stands and hands the status back, so that a caller can report and return in
// one statement.
int Fail(int status, const std::string& error) {
  std::cerr << kProgram << ": " << error << '\n';
  return status;
}

// Turns a thrown text into a message and an exit status. The status depends on the text itself as
// well as on lastReply, so rewording a thrown text can change the status. The detail passes
// through Printable before it reaches the terminal.
int Report(const char* text, const std::string& detail, const Reply& lastReply) {
  std::cerr << kProgram << ": " << text;
  if (!detail.empty()) std::cerr << ": " << Printable(detail);
  std::cerr << '\n';
  return Tool::ExitStatusFor(text, lastReply);
}

// Lines as they would follow DATA, before dot-stuffing.
class StandardOutputSink : public MessageSink {
 public:
  void Line(std::string_view line) override { std::cout << line << "\r\n"; }
};

// The signatures come first, so the message is composed twice: once to be digested, once to be
// printed.
void PrintSignatures(const Delivery& delivery, const MessageIdentity& identity, MessageSink& sink,
                     std::string& detail) {
  std::vector<DkimSigner> signers;
  for (const DkimSettings& key : delivery.options.dkim)
    signers.emplace_back(key.domain, key.selector, key.keyFile, key.headers, detail);
  // Without a key there is nothing to sign, and the extra composing is skipped.
  if (signers.empty()) return;
  DkimDigest digest;
  // The digest is a sink like any other. It must be fed with the same identity as the printed
  // message: another date, Message-ID or boundary would give signatures that do not match what
  // follows them.
  ComposeMessage(delivery.message, identity, digest, detail);
  for (const DkimSigner& signer : signers)
    for (const std::string& line : signer.Sign(digest, std::time(nullptr), detail)) sink.Line(line);
}

int Print(const Delivery& delivery) {
  if (closedAtStart.output) return Fail(Tool::kIOError, kOutputClosed);
  const std::string& helo = delivery.options.heloName;
  std::string detail;
  try {
    // Comes before the first line is written, so a message refused here leaves nothing on standard
    // output.
    CheckMessage(delivery.message, helo, detail);
    std::string domain = MessageIdDomain(helo.empty() ? FullyQualifiedHostName() : helo);
    StandardOutputSink sink;
    // Made once and used for both passes, the digest and the printing.
    const MessageIdentity identity{FormatDate(std::time(nullptr)), NewMessageId(domain),
                                   NewBoundary(detail)};
    PrintSignatures(delivery, identity, sink, detail);
    ComposeMessage(delivery.message, identity, sink, detail);
  } catch (const char* text) {
    // Lines composed before the failure go out ahead of the error message.
    std::cout.flush();
    // No server took part, so an empty reply is passed and the text alone has to decide the
    // status.
    return Report(text, detail, Reply{});
  }
  // Output is buffered, so a full disk or a broken pipe may not show before this flush. Without
  // the test a cut-off message would count as delivered.
  if (!std::cout.flush()) return Fail(Tool::kIOError, "ERROR writing standard output");
  return Tool::kDelivered;
}

// Recipients the server refused, where the rest were to get the message anyway.
void ReportRefusedRecipients(const SMTP& session) {
  for (const RefusedRecipient& refused : session.RefusedRecipients())
    std::cerr << kProgram << ": warning: server refused recipient <" << Printable(refused.address)
              << ">: " << Printable(refused.reply.Summary()) << '\n';
}

// Runs the session and fills the record for the log on both paths. It returns the exit status and
// leaves writing the log to Send.
int Deliver(SMTP& session, const Delivery& delivery, Tool::DeliveryRecord& record) {
  try {
    session.SetOptions(delivery.options);
    session.Send(delivery.message);
  } catch (const char* text) {
    // Refusals are named on this path as well, since some recipients may have been refused before
    // the step that failed.
    ReportRefusedRecipients(session);
    const std::string& detail = session.LastErrorDetail();
    record.errorMessage = std::string(text) + (detail.empty() ? "" : ": " + detail);
    // A code of 0 means that there is no reply to log, as when the connection was never made.
    if (session.LastReply().code != 0) {
      record.smtpStatus = session.LastReply().code;
      record.smtpMessage = session.LastReply().Summary();
    }
    return Report(text, detail, session.LastReply());
  }
  ReportRefusedRecipients(session);
  // A success is logged with the reply that ended the message data, while a failure is logged with
  // the session's last reply.
  record.mailSize = session.MessageBytes();
  record.smtpStatus = session.DataEndReply().code;
  record.smtpMessage = session.DataEndReply().Summary();
  return Tool::kDelivered;
}

// The attempt leaves its line in the account's log, where it has one.
int Send(SMTP& session, const Delivery& delivery) {
  Tool::DeliveryRecord record;
  // Without a log the record is still filled, then dropped.
  if (!delivery.log) return Deliver(session, delivery, record);
  // A copy, because delivery is const and the record takes the host apart from its port.
  std::string host = delivery.server;
  int port = 0;
  Socket::SplitPortSuffix(host, port);
  record.host = host;
  record.user = delivery.user;
  // Done before the attempt, so that a failed delivery is logged with its envelope too.
  Tool::RecordEnvelope(delivery.message, record);
  record.exitCode = Deliver(session, delivery, record);
  record.tls = session.UsedTls();
  std::string error;
  // A log that cannot be written gives a message but leaves the exit status alone. Otherwise a
  // caller could take a delivered message for a failed one and send it again.
  if (!delivery.log->Write(record, error))
    std::cerr << kProgram << ": ERROR writing the delivery log: " << error << '\n';
  return record.exitCode;
}

// Text that is neither ASCII nor UTF-8 travels byte for byte as unknown-8bit, which many
// readers cannot show; only the sender knows its charset.
void WarnOfUnknownCharset(const EMail& message) {
  if (!message.charset.empty() || !message.spooledText || message.spooledText->Survey().Utf8())
    return;
  std::cerr << kProgram
            << ": warning: the text is not UTF-8 and goes as unknown-8bit, which many readers "
               "cannot show; name its charset with --charset, such as --charset ISO-8859-1\n";
}

int Run(const Arguments& arguments, Tool::Form form, Delivery& delivery) {
  // When both the option and the account turn the check off, --insecure is the one named.
  if (!delivery.options.tlsSettings.verify)
    std::cerr << kProgram
              << ": warning: " << (arguments.insecure ? "--insecure" : "tls_certcheck off")
              << ": the server's certificate is not checked\n";
  std::string error;
  // Printing skips this test: in the option form the server may be an empty string then.
  if (!arguments.print && Tool::CheckPort(delivery.server, error) != Tool::kDelivered)
    return Fail(Tool::kDataError, error);
  // The session, and with it its socket, comes before the text is read.
  std::optional<SMTP> session;
  try {
    if (!arguments.print) session.emplace(delivery.server, delivery.user, delivery.password);
  } catch (const char* text) {
    return Report(text, "", Reply{});
  }
  // The six-argument form has to have a text. The option form may do without, as with --html and
  // no --body.
  const bool textRequired = form == Tool::Form::kArguments;
  if (closedAtStart.input && Tool::ReadsStandardInput(arguments, textRequired))
    return Fail(Tool::kNoInput, kInputClosed);
  if (int status = Tool::SpoolBody(arguments, textRequired, delivery.message, error);
      status != Tool::kDelivered)
    return Fail(status, error);
  // A delivered message in the six-argument form prints nothing, whatever its text.
  if (form == Tool::Form::kOptions) WarnOfUnknownCharset(delivery.message);
  // The session is empty exactly when --print was given, so it also tells which way to go.
  return session ? Send(*session, delivery) : Print(delivery);
}

int Prepare(Arguments& arguments, Tool::Form form, Delivery& delivery, const char* program) {
  std::string error;
  int status = Tool::kDelivered;
  if (form == Tool::Form::kOptions) {
    status = Tool::FromOptions(arguments, delivery, error);
  } else if (arguments.positional.size() < kPositionalCount) {
    return Usage(program);
  } else {
    status = Tool::FromArguments(arguments, delivery, error);
  }
  return status == Tool::kDelivered ? status : Fail(status, error);
}

int Main(Arguments& arguments, const char* program) {
  std::string error;
  std::optional<Tool::Form> form = Tool::FormOf(arguments, error);
  if (!form) return Fail(Tool::kUsage, error);
  Delivery delivery;
  try {
    // Prepare has already printed its error, so the status is just passed on.
    int status = Prepare(arguments, *form, delivery, program);
    if (status != Tool::kDelivered) return status;
    // Has to return here: FromOptions stops early for --show-config and leaves the delivery
    // without recipients or server.
    if (arguments.showConfig) {
      if (closedAtStart.output) return Fail(Tool::kIOError, kOutputClosed);
      std::cout << delivery.shownSettings;
      return std::cout.flush() ? Tool::kDelivered : Tool::kIOError;
    }
    return Run(arguments, *form, delivery);
  } catch (const std::bad_alloc&) {
    // std::bad_alloc is itself a std::exception, so its handler has to stand first to give 71 and
    // not 70.
    return Fail(Tool::kOSError, "ERROR out of memory");
  } catch (const std::exception& failure) {
    return Fail(Tool::kSoftware, std::string("ERROR ") + failure.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before anything opens a file: a new file gets the lowest free descriptor, and would land
  // on 0, 1 or 2 if that one were closed.
  closedAtStart = Tool::OpenClosedStandardStreams();
  // The password may be an argument, in memory from the start.
  Tool::KeepMemoryPrivate();
  // Has to precede the first stream output. From here on the C++ streams buffer apart from stdio,
  // so mixing in printf could change the order of the output.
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
  // Done before the form is checked, so the argument is hidden even if the command line is then
  // refused. For "velbrook-send --ipv4 HOST USER PASSWORD ..." the first positional is argv[2] and
  // the password argv[4].
  if (arguments->positional.size() > kPasswordPosition)
    Tool::HideArgument(argv[arguments->firstPositional + kPasswordPosition]);
  // A process can be started with argc 0, and argv[0] is then null.
  return Main(*arguments, argc > 0 ? argv[0] : kProgram);
}
