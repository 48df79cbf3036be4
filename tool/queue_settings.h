// Where velbrook-sendmail keeps what it could not deliver yet, and for how long: the account
// keys `queue`, `queue_dir` and `queue_max_age`.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "tool/config.h"
#include "tool/seconds.h"

namespace Velbrook::Tool {

struct QueueSettings {
  bool on = false;
  std::string directory;
  std::chrono::seconds maxAge = std::chrono::hours(24 * 5);
  std::string accountFile;  // the file the account came from, for the runner to read again
};

// /var/spool/velbrook for root, else $XDG_STATE_HOME/velbrook/queue (~/.local/state by
// default); "" where neither the state folder nor HOME is known.
std::string DefaultQueueDirectory();

// The account's settings over the defaults; a leading "~/" of queue_dir is the home folder.
std::optional<QueueSettings> QueueSettingsOf(const Account& account, std::string& error);

}  // namespace Velbrook::Tool
