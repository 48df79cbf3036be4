// velbrook-sendmail's side of the queue: a message kept where it cannot go yet, and the
// commands -q, -qf and -bp.
#pragma once

#include <list>
#include <optional>
#include <string>

#include "message/sendmail_input.h"
#include "tool/config.h"
#include "tool/queue.h"
#include "tool/queue_settings.h"
#include "tool/sendmail_arguments.h"

namespace Velbrook::Tool {

// The queue where the account turns it on; nothing where it is off, or with error set.
std::optional<QueueSettings> QueueOf(const Account& account, std::string& error);

// The envelope of a message that failed for now with failure on its first try.
QueuedEnvelope NewEnvelope(const QueueSettings& settings, const SendmailArguments& arguments,
                           const std::string& sender, const std::list<std::string>& recipients,
                           const RelayedMessage& relayed, const std::string& failure);

// kDelivered once the message in spool is on disk in the queue; else status, with the failure
// and why the message could not be kept on standard error.
int KeepMessage(const QueueSettings& settings, const QueuedEnvelope& envelope, int spool,
                int status, bool verbose, const std::string& program);

// What is due, after a delivery of the caller's: quiet where another runner is at work.
void RunDueMessages(const QueueSettings& settings, const std::string& program);

// -q, -qf or -bp on the account's queue_dir, whether the account queues or not.
int QueueCommand(const SendmailArguments& arguments, const Account& account,
                 const std::string& program);

}  // namespace Velbrook::Tool
