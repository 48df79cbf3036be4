/*
 * Runs the mail queue and lists it. RunQueue takes the folder's lock, clears leftovers, sets
 * unreadable entries aside and then delivers. For a due entry, Attempt holds the SMTP session and
 * sorts the recipients into an Outcome, and Settle turns that into a change on disk: the entry
 * removed, rewritten with a later time, or moved to failed/. Failure reports are queue entries
 * themselves and go out through the same loop. The set of unreachable servers lasts for one run,
 * while attempts, last error and next time are kept in the envelope. ListQueue reads without
 * taking the lock.
 */
#include "tool/queue_runner.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <list>
#include <optional>
#include <set>

#include "mail/host_name.h"
#include "mail/smtp.h"
#include "message/compose.h"
#include "message/printable.h"
#include "message/sendmail_input.h"
#include "message/spool.h"
#include "net/file_io.h"
#include "tool/account_keys.h"
#include "tool/delivery.h"
#include "tool/exit_status.h"

namespace Velbrook::Tool {

namespace {

// Bounds how much of a message is read for a report, so that a large one is not loaded whole.
constexpr std::size_t kReportedHeader = 64 * 1024;

// Entry i is the wait after try i + 1. RetryDelay takes the length from the array, so a step can
// be added here alone.
const std::chrono::seconds kDelays[] = {std::chrono::minutes(1), std::chrono::minutes(5),
                                        std::chrono::minutes(15), std::chrono::minutes(30),
                                        std::chrono::minutes(60)};

// Each line goes to standard error and to the mail log, for cron's mail or the journal.
void Log(const QueueRunOptions& options, int priority, const std::string& line) {
  // The line may quote a server's reply, so it reaches syslog through "%s" and a percent sign in
  // it is not taken as a format.
  std::cerr << options.program << ": " << line << '\n';
  ::openlog(options.program.c_str(), LOG_PID, LOG_MAIL);
  ::syslog(priority, "%s", line.c_str());
  ::closelog();
}

// Rounds down to one unit: 3599 gives "59m", 5400 gives "1h", 172799 gives "1d". A negative age,
// as after a clock set back, shows as "0s".
std::string Age(std::int64_t seconds) {
  if (seconds < 60) return std::to_string(std::max<std::int64_t>(seconds, 0)) + "s";
  if (seconds < 3600) return std::to_string(seconds / 60) + "m";
  if (seconds < 86400) return std::to_string(seconds / 3600) + "h";
  return std::to_string(seconds / 86400) + "d";
}

std::string RecipientList(const std::vector<std::string>& recipients) {
  std::string text;
  for (const std::string& recipient : recipients) text += (text.empty() ? "" : ", ") + recipient;
  return text;
}

// The original header, with LF line ends, for the report.
std::string HeaderOf(const QueueDirectory& queue, const std::string& id) {
  std::string error;
  Descriptor message = queue.OpenMessage(id, error);
  std::string bytes(kReportedHeader, '\0');
  // A message that cannot be opened or read gives an empty header, and the report still goes out
  // without it.
  const ssize_t count = message.Get() < 0 ? 0 : ::pread(message.Get(), &bytes[0], bytes.size(), 0);
  bytes.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
  // Where no blank line is found, find returns npos and the whole of what was read is kept.
  bytes = bytes.substr(0, bytes.find("\r\n\r\n"));
  std::string header;
  for (char c : bytes)
    if (c != '\r') header += c;
  return header;
}

// Written with LF line ends, as input for SpoolMessage. It quotes envelope.lastError, so the
// caller must have stored this try's error in the envelope first, as Settle does.
std::string ReportText(const QueuedEnvelope& envelope, const std::vector<std::string>& failed,
                       const std::string& why, const std::string& header) {
  const std::string host = FullyQualifiedHostName();
  return "From: Mail Delivery System <MAILER-DAEMON@" + (host.empty() ? "localhost" : host) +
         ">\nTo: <" + envelope.sender +
         ">\nSubject: Undelivered Mail Returned to Sender\nAuto-Submitted: auto-replied\n"
         "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n"
         "Content-Transfer-Encoding: 8bit\n\n"
         "This is velbrook-sendmail" +
         (host.empty() ? "" : " on " + host) + ". A message of yours, queued " +
         FormatDate(envelope.created) + ", could not be delivered to:\n\n    " +
         RecipientList(failed) + "\n\n" + why + "\n\nThe last error was:\n\n    " +
         envelope.lastError + "\n\nThe header of the message follows.\n\n" + header + "\n";
}

bool WriteText(int descriptor, const std::string& text) {
  // The rewind lets the next reader of this descriptor start at the first octet.
  return WriteFully(descriptor, text.data(), text.size()) && ::lseek(descriptor, 0, SEEK_SET) == 0;
}

// The report as a queue entry of the null sender, spooled as any message is.
bool AddReport(QueueDirectory& queue, const std::string& reportId, const QueuedEnvelope& failed,
               const std::string& text, std::string& error) {
  Descriptor raw(OpenSpoolFile("velbrook-report-"));
  Descriptor spooled(OpenSpoolFile("velbrook-report-"));
  if (raw.Get() < 0 || spooled.Get() < 0 || !WriteText(raw.Get(), text)) {
    error = std::string("cannot spool the report: ") + std::strerror(errno);
    return false;
  }
  RelayOptions options;
  // The text quotes an error and a foreign header, so a line holding a single dot must not end it
  // early.
  options.dotEndsInput = false;
  options.messageIdDomain = MessageIdDomain(FullyQualifiedHostName());
  std::string detail;
  RelayedMessage relayed;
  // A failure thrown here becomes an error text, so that a report that cannot be made does not
  // stop the run for the other messages.
  try {
    relayed = SpoolMessage(raw.Get(), spooled.Get(), options, detail);
  } catch (const char* failure) {
    error = std::string(failure) + ": " + detail;
    return false;
  }
  // The sender stays empty, which makes Report return at once if this entry fails in its turn.
  // Account and configuration file are those of the failed message, so the report leaves by the
  // same server.
  QueuedEnvelope report;
  report.account = failed.account;
  report.configFile = failed.configFile;
  report.recipients = {failed.sender};
  // Due at once, so the second pass of Deliver can send it within the same run.
  report.created = report.nextAttempt = std::time(nullptr);
  report.size = relayed.size;
  report.eightBit = relayed.eightBit;
  report.headerNeedsUtf8 = relayed.nonAsciiHeaderAddress;
  std::string id = reportId;
  // kTaken counts as success: the name is fixed by the message and the occasion, so an entry
  // already there is the same report.
  return queue.Add(report, spooled.Get(), id, error) != QueueDirectory::Added::kFailed;
}

// Once per id: a report left by a runner that stopped before it moved the message is kept.
void Report(QueueDirectory& queue, const std::string& id, const std::string& reportId,
            const QueuedEnvelope& envelope, const std::vector<std::string>& failed,
            const std::string& why, const QueueRunOptions& options) {
  // No report goes to the null sender. Without this, an undeliverable report would cause another
  // one.
  if (envelope.sender.empty()) return;
  std::string error;
  if (!AddReport(queue, reportId, envelope, ReportText(envelope, failed, why, HeaderOf(queue, id)),
                 error))
    Log(options, LOG_ERR, "ERROR cannot queue a failure report for " + id + ": " + error);
}

// Works on its own copy of the envelope. The report is queued first, so a stop between the two
// steps leaves the message in the queue, not a message in failed/ that its sender never heard of.
void GiveUp(QueueDirectory& queue, const std::string& id, QueuedEnvelope envelope,
            const std::vector<std::string>& failed, const std::string& why,
            const QueueRunOptions& options) {
  Report(queue, id, id + "-report", envelope, failed, why, options);
  // The entry in failed/ then names just the recipients that were not served, with the last error.
  envelope.recipients = failed;
  std::string error;
  if (!queue.Rewrite(id, envelope, error) || !queue.MoveToFailed(id, error)) {
    Log(options, LOG_ERR, "ERROR cannot move " + id + " to failed/: " + error);
    return;
  }
  Log(options, LOG_WARNING,
      "message " + id + " from <" + envelope.sender + "> to " + RecipientList(failed) +
          " given up and moved to " + queue.Path() + "/failed/" + id + ": " + why + " (" +
          envelope.lastError + ")");
}

// A recipient in neither list was accepted, so both lists empty with skipped false means the
// message is delivered to all.
struct Outcome {
  std::vector<std::string> deferred;  // still due
  std::vector<std::string> refused;   // refused for good
  std::string error;
  bool skipped = false;  // not tried: its server could not be reached earlier in this run
};

// The servers this run could not reach: the messages after the first wait for the next run,
// rather than each waiting out the time limit again.
using Unreachable = std::set<std::string>;

// Failures that concern the server and not the message, so another message to the same server
// would meet them too.
bool IsUnreachable(const char* text) {
  return text == SocketErrors::kConnecting || text == SocketErrors::kResolvingTemporarily ||
         text == SocketErrors::kTimedOut || text == SmtpErrors::kSessionRefused;
}

// Puts every recipient on one side: deferred for a temporary failure, refused for a lasting one.
Outcome Wholly(const QueuedEnvelope& envelope, bool temporary, const std::string& error) {
  Outcome outcome;
  (temporary ? outcome.deferred : outcome.refused) = envelope.recipients;
  outcome.error = error;
  return outcome;
}

// Those refused for now stay due, with the last of their refusals as the error.
Outcome ByRecipient(const std::vector<RefusedRecipient>& refusals) {
  Outcome outcome;
  for (const RefusedRecipient& refused : refusals) {
    // A 4xx reply such as 450 keeps the recipient due; any other code, such as 550, is final.
    const bool temporary = refused.reply.code >= 400 && refused.reply.code < 500;
    (temporary ? outcome.deferred : outcome.refused).push_back(refused.address);
    // A final refusal does not replace the text of a temporary one. With replies 550, 451, 550 the
    // error ends as the 451, the reason the message stays queued.
    if (temporary || outcome.deferred.empty())
      outcome.error = std::string(SmtpErrors::kRecipientRejected) + ": <" + refused.address +
                      ">: " + Printable(refused.reply.Summary());
  }
  return outcome;
}

// The session of the entry's account as it is now; a mistake in it may be mended in time.
bool SessionFor(const QueuedEnvelope& envelope, bool verbose, Delivery& delivery,
                std::string& error) {
  std::string mistake;
  std::optional<Account> account = LoadAccount(envelope.configFile, envelope.account, mistake);
  if (!account) {
    error = "ERROR in the configuration: " + mistake;
    return false;
  }
  // Only verbose is set, so the rest of the session comes from the account and not from a command
  // line.
  Arguments shaped;
  shaped.verbose = verbose;
  if (SessionFromAccount(shaped, *account, delivery, error) != kDelivered ||
      CheckPort(delivery.server, error) != kDelivered)
    return false;
  // Applied after the account has filled in the options, so that what the sender asked for wins
  // over the account's own values.
  ApplyDsnOverrides(envelope.dsnNotify, envelope.dsnReturn, envelope.envelopeId, delivery.options);
  // Each recipient is settled on its own: those accepted are done whatever the others get.
  delivery.options.allowRefusedRecipients = true;
  return true;
}

// A failure of the whole session applies to every recipient; refusals of some, the others
// accepted, only to those refused.
Outcome Attempt(const QueueDirectory& queue, const std::string& id, const QueuedEnvelope& envelope,
                const QueueRunOptions& options, Unreachable& unreachable) {
  Delivery delivery;
  std::string error;
  if (!SessionFor(envelope, options.verbose, delivery, error)) return Wholly(envelope, true, error);
  // Checked before the message is opened or a connection made, so a skipped entry costs no
  // time-out.
  if (unreachable.count(delivery.server) != 0) {
    Outcome skipped;
    skipped.skipped = true;
    return skipped;
  }
  Descriptor message = queue.OpenMessage(id, error);
  // A lasting failure, since a later try would not bring the file back; Settle then reports it and
  // gives up.
  if (message.Get() < 0)
    return Wholly(envelope, false, "ERROR the queued message is missing: " + error);
  SMTP session(delivery.server, delivery.user, delivery.password);
  try {
    session.SetOptions(delivery.options);
    // A queued file is a spool file, every line ending in CR LF. No digest: where the account
    // signs, the session digests the queued file for it.
    MessageFigures figures;
    figures.size = envelope.size;
    figures.eightBit = envelope.eightBit;
    figures.wireForm = true;
    session.Relay(envelope.sender, {envelope.recipients.begin(), envelope.recipients.end()},
                  message.Get(), figures, envelope.headerNeedsUtf8);
  } catch (const char* text) {
    const std::string detail = session.LastErrorDetail();
    const std::string described = detail.empty() ? text : text + (": " + Printable(detail));
    // Decides between another try and giving up for a failure of the whole session.
    const bool temporary = WorthRetrying(ExitStatusFor(text, session.LastReply()));
    if (temporary && IsUnreachable(text)) unreachable.insert(delivery.server);
    // Only a rejection that comes with its list of recipients goes on to ByRecipient; any other
    // failure counts for the whole envelope.
    if (text != SmtpErrors::kRecipientRejected || session.RefusedRecipients().empty())
      return Wholly(envelope, temporary, described);
  }
  // Also reached after a successful Relay, where the list holds those refused while others were
  // accepted, or is empty.
  return ByRecipient(session.RefusedRecipients());
}

// Past the longest age, a try that fails for now is the last.
std::string PastMaxAge(const QueuedEnvelope& envelope, const QueueSettings& settings) {
  // An empty result means the message may stay. An age equal to the limit is already past it: with
  // 5 days, 432000 seconds gives "5d". Settle asks only after a try, so an old message still gets
  // one more.
  const std::int64_t age = std::time(nullptr) - envelope.created;
  if (age < settings.maxAge.count()) return "";
  return "It was tried " + std::to_string(envelope.attempts) + " times over " + Age(age) +
         ", the longest a message is kept.";
}

// Takes the envelope by value and changes the copy; the entry on disk changes only through
// Rewrite, Remove or GiveUp.
void Settle(QueueDirectory& queue, const std::string& id, QueuedEnvelope envelope,
            const Outcome& outcome, const QueueSettings& settings, const QueueRunOptions& options) {
  // Nothing is written, so a skipped message uses up no attempt and stays due for the next run.
  if (outcome.skipped) return;
  // Both must be set before any report, which quotes the error, and before RetryDelay, which
  // counts this try.
  envelope.lastError = outcome.error;
  envelope.attempts += 1;
  if (!outcome.refused.empty() && outcome.deferred.empty()) {
    GiveUp(queue, id, envelope, outcome.refused, "The server refused it for good.", options);
    return;
  }
  // Some are refused and others still due: the refused are reported now and dropped below. The
  // attempt number in the name keeps reports of different tries apart.
  if (!outcome.refused.empty())
    Report(queue, id, id + "-refused-" + std::to_string(envelope.attempts), envelope,
           outcome.refused, "The server refused it for good.", options);
  std::string error;
  // Refusals without deferrals returned above, so here every recipient was accepted.
  if (outcome.deferred.empty()) {
    if (options.verbose) Log(options, LOG_INFO, "message " + id + " delivered");
    if (!queue.Remove(id, error)) Log(options, LOG_ERR, "ERROR cannot remove " + id + ": " + error);
    return;
  }
  if (const std::string why = PastMaxAge(envelope, settings); !why.empty()) {
    GiveUp(queue, id, envelope, outcome.deferred, why, options);
    return;
  }
  // Only those still due are kept, so nobody who was served gets the message again.
  envelope.recipients = outcome.deferred;
  envelope.nextAttempt = std::time(nullptr) + RetryDelay(envelope.attempts).count();
  if (options.verbose) Log(options, LOG_INFO, "message " + id + " deferred: " + outcome.error);
  if (!queue.Rewrite(id, envelope, error))
    Log(options, LOG_ERR, "ERROR cannot update " + id + ": " + error);
}

// What cannot be read is moved aside, for a person to look at.
void SetAsideUnreadable(QueueDirectory& queue, const QueueRunOptions& options) {
  for (const std::string& id : queue.Entries()) {
    QueuedEnvelope envelope;
    std::string error;
    if (queue.Read(id, envelope, error)) continue;
    // Logged before the move, which reuses error for its own failure.
    Log(options, LOG_ERR, "ERROR unreadable queue entry, moved to failed/: " + error);
    if (!queue.MoveToFailed(id, error)) Log(options, LOG_ERR, "ERROR " + error);
  }
}

// New entries (reports, messages queued meanwhile) are looked at once more at the end.
void Deliver(QueueDirectory& queue, const QueueSettings& settings, const QueueRunOptions& options) {
  // Names already looked at are passed over in the second pass, so no message is tried twice in a
  // run, even with options.all.
  std::set<std::string> seen;
  Unreachable unreachable;
  for (int pass = 0; pass < 2; ++pass) {
    // Entries returns a list made beforehand, so Settle may remove or add entries during the loop.
    // A report added in the second pass waits for the next run.
    for (const std::string& id : queue.Entries()) {
      if (!seen.insert(id).second) continue;
      QueuedEnvelope envelope;
      std::string error;
      // An entry that became unreadable since the check before is left to the next run.
      if (!queue.Read(id, envelope, error)) continue;
      if (!options.all && envelope.nextAttempt > std::time(nullptr)) continue;
      const Outcome outcome = Attempt(queue, id, envelope, options, unreachable);
      Settle(queue, id, envelope, outcome, settings, options);
    }
  }
}

}  // namespace

std::chrono::seconds RetryDelay(int attempts) {
  const std::size_t count = sizeof kDelays / sizeof kDelays[0];
  // Guards the index below. Settle passes 1 after the first failure, giving 1 minute; 5 gives 60
  // minutes and 6 gives 2 hours.
  if (attempts < 1) return kDelays[0];
  return static_cast<std::size_t>(attempts) <= count ? kDelays[attempts - 1]
                                                     : std::chrono::hours(2);
}

// Attempt treats a failure with any other status as final, so a status added here is retried until
// the maximum age.
bool WorthRetrying(int exitStatus) {
  return exitStatus == kTemporary || exitStatus == kIOError;
}

int RunQueue(const QueueSettings& settings, const QueueRunOptions& options) {
  struct stat status {};
  // No folder means nothing was queued. Returning here keeps Open from creating one; other errors
  // of stat are left for Open to report.
  if (::stat(settings.directory.c_str(), &status) != 0 && errno == ENOENT) return kDelivered;
  std::string error;
  std::optional<QueueDirectory> queue = QueueDirectory::Open(settings.directory, error);
  // One check below covers both failures, with error set by whichever failed. The descriptor must
  // live until the function returns, since the lock ends when it is closed.
  Descriptor lock = queue ? queue->OpenLockFile(error) : Descriptor();
  if (lock.Get() < 0) {
    std::cerr << options.program << ": ERROR cannot run the queue: " << error << '\n';
    return kOSError;
  }
  if (::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK means another runner holds the lock and is doing the work, so that is no
    // failure.
    if (errno != EWOULDBLOCK) {
      std::cerr << options.program << ": ERROR cannot lock the queue: " << queue->Path()
                << "/lock: " << std::strerror(errno) << '\n';
      return kOSError;
    }
    if (!options.quietWhenBusy)
      std::cerr << options.program << ": the queue " << queue->Path()
                << " is being run by another process\n";
    return kDelivered;
  }
  // Done under the lock, so that entries another runner is just removing are not touched.
  queue->RemoveLeftovers();
  SetAsideUnreadable(*queue, options);
  Deliver(*queue, settings, options);
  // Failures of single messages are logged and kept in their envelopes; they do not change the
  // exit status.
  return kDelivered;
}

std::string ListQueue(const QueueDirectory& queue, std::time_t now) {
  std::string text;
  std::uint64_t octets = 0;
  std::size_t count = 0;
  for (const std::string& id : queue.Entries()) {
    QueuedEnvelope envelope;
    std::string error;
    if (!queue.Read(id, envelope, error)) {
      text += id + "  (unreadable: " + error + ")\n";
      continue;
    }
    ++count;
    octets += envelope.size;
    text += id + "  " + std::to_string(envelope.size) + "  " + Age(now - envelope.created) + "  <" +
            envelope.sender + ">\n";
    if (!envelope.lastError.empty()) text += "    (" + Printable(envelope.lastError) + ")\n";
    text += "    tries " + std::to_string(envelope.attempts) + ", next " +
            (envelope.nextAttempt <= now ? "now" : "in " + Age(envelope.nextAttempt - now)) + "\n";
    for (const std::string& recipient : envelope.recipients) text += "    " + recipient + "\n";
  }
  // Unreadable entries add text but not to count, so a queue holding only those is not called
  // empty.
  if (count == 0 && text.empty()) return "Mail queue is empty\n";
  return "-Queue ID-  -Size-  -Age-  -Sender/Recipients-\n" + text + "-- " +
         std::to_string((octets + 1023) / 1024) + " KiB in " + std::to_string(count) +
         (count == 1 ? " message\n" : " messages\n");
}

}  // namespace Velbrook::Tool
