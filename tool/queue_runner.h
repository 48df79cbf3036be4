// What velbrook-sendmail does with its queue: keep a message that could not go yet, deliver
// what is due (-q) or everything (-qf), list it (-bp, mailq), and give up on a message after
// the queue's maximum age with a report to its sender.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

#include "tool/queue.h"
#include "tool/queue_settings.h"

namespace Velbrook::Tool {

// After the first failed attempt 1 minute, then 5, 15, 30 and 60, then every 2 hours.
std::chrono::seconds RetryDelay(int attempts);

// Whether a failure with this exit status may pass if tried again later: a 4xx, a time-out, a
// refused connection, a name not found for now, a connection lost.
bool WorthRetrying(int exitStatus);

struct QueueRunOptions {
  bool all = false;      // -qf: every message now, not only those due
  bool verbose = false;  // -v: the dialogue, and a line for each message
  // Running after a delivery of the caller's: silent where another runner is at work.
  bool quietWhenBusy = false;
  std::string program = "velbrook-sendmail";
};

// Delivers what is due, one runner at a time per queue folder. Returns 0, or an exit status
// where the queue could not be run at all, with the reason written to standard error.
int RunQueue(const QueueSettings& settings, const QueueRunOptions& options);

// The lines of -bp; "Mail queue is empty" where it is.
std::string ListQueue(const QueueDirectory& queue, std::time_t now);

}  // namespace Velbrook::Tool
