/*
 * Keeps a message whose first delivery failed for the time being, and carries out the commands
 * that list or run the queue. A message to be kept is first described by an envelope, then stored
 * with its text in the queue directory, which is opened afresh for each operation. Delivering from
 * the queue is left to RunQueue, whose options differ between an explicit command and the run that
 * follows a successful delivery. No state is held here between calls: settings come in as
 * arguments, and results go out as exit statuses.
 */
#include "tool/sendmail_queue.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <iostream>

#include "tool/exit_status.h"
#include "tool/queue_runner.h"

namespace Velbrook::Tool {

namespace {

int PrintQueue(const QueueSettings& settings, const std::string& program) {
  struct stat status {};
  // Only a directory that does not exist counts as an empty queue. Other stat failures go on to
  // Open, whose error is then printed.
  if (::stat(settings.directory.c_str(), &status) != 0 && errno == ENOENT) {
    std::cout << "Mail queue is empty\n";
    return kDelivered;
  }
  std::string error;
  std::optional<QueueDirectory> queue = QueueDirectory::Open(settings.directory, error);
  if (!queue) {
    std::cerr << program << ": ERROR cannot read the queue: " << error << '\n';
    return kOSError;
  }
  std::cout << ListQueue(*queue, std::time(nullptr));
  return kDelivered;
}

}  // namespace

std::optional<QueueSettings> QueueOf(const Account& account, std::string& error) {
  // A missing setting counts as off. The error is left untouched here, and the caller relies on
  // that to tell off from a mistake.
  if (ValueOf(account, "queue").value_or("off") == "off") return std::nullopt;
  return QueueSettingsOf(account, error);
}

QueuedEnvelope NewEnvelope(const QueueSettings& settings, const SendmailArguments& arguments,
                           const std::string& sender, const std::list<std::string>& recipients,
                           const RelayedMessage& relayed, const std::string& failure) {
  QueuedEnvelope envelope;
  envelope.account = arguments.account.value_or("");
  // The runner may start elsewhere, with another HOME.
  envelope.configFile = settings.accountFile;
  envelope.sender = sender;
  envelope.recipients.assign(recipients.begin(), recipients.end());
  envelope.created = std::time(nullptr);
  // The try that has just failed counts as the first, so the next is due one RetryDelay(1) after
  // creation. The delay's count is added to a time in seconds.
  envelope.attempts = 1;
  envelope.nextAttempt = envelope.created + RetryDelay(1).count();
  envelope.lastError = failure;
  envelope.size = relayed.size;
  envelope.eightBit = relayed.eightBit;
  envelope.headerNeedsUtf8 = relayed.nonAsciiHeaderAddress;
  envelope.dsnNotify = arguments.dsnNotify;
  envelope.dsnReturn = arguments.dsnReturn;
  envelope.envelopeId = arguments.envelopeId;
  return envelope;
}

int KeepMessage(const QueueSettings& settings, const QueuedEnvelope& envelope, int spool,
                int status, bool verbose, const std::string& program) {
  std::string error, id;
  std::optional<QueueDirectory> queue = QueueDirectory::Open(settings.directory, error);
  // Success needs both the open and the add; a failure of either leaves its reason in error and
  // falls through to the report below.
  if (queue && queue->Add(envelope, spool, id, error) == QueueDirectory::Added::kAdded) {
    if (verbose) std::cerr << program << ": queued as " << id << ": " << envelope.lastError << '\n';
    return kDelivered;
  }
  std::cerr << program << ": " << envelope.lastError << '\n'
            << program << ": ERROR cannot queue the message: " << error << '\n';
  // The original failure's status is returned, so the caller learns that the message was neither
  // sent nor kept.
  return status;
}

void RunDueMessages(const QueueSettings& settings, const std::string& program) {
  QueueRunOptions run;
  run.program = program;
  run.quietWhenBusy = true;
  RunQueue(settings, run);
}

int QueueCommand(const SendmailArguments& arguments, const Account& account,
                 const std::string& program) {
  std::string error;
  std::optional<QueueSettings> settings = QueueSettingsOf(account, error);
  if (!settings) {
    std::cerr << program << ": ERROR in the configuration: " << error << '\n';
    return kConfig;
  }
  if (arguments.mode == SendmailArguments::Mode::kListQueue) return PrintQueue(*settings, program);
  QueueRunOptions run;
  // Only -qf sets this; with plain -q the runner is left to take the messages that are due.
  run.all = arguments.mode == SendmailArguments::Mode::kRunWholeQueue;
  run.verbose = arguments.verbose;
  run.program = program;
  return RunQueue(*settings, run);
}

}  // namespace Velbrook::Tool
