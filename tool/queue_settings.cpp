/*
 * Works out the queue's folder, maximum age and on/off state from an account's keys, with the
 * environment and built-in values behind them. A folder that is not absolute or an age that does
 * not parse yields nothing and an error text.
 */
#include "tool/queue_settings.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

namespace Velbrook::Tool {

namespace {

constexpr char kSystemQueue[] = "/var/spool/velbrook";

std::string Home() {
  // A relative HOME counts as unset.
  const char* home = ::getenv("HOME");
  return home != nullptr && home[0] == '/' ? home : "";
}

}  // namespace

std::string DefaultQueueDirectory() {
  if (::geteuid() == 0) return kSystemQueue;
  const char* state = ::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/velbrook/queue";
  const std::string home = Home();
  return home.empty() ? "" : home + "/.local/state/velbrook/queue";
}

std::optional<QueueSettings> QueueSettingsOf(const Account& account, std::string& error) {
  QueueSettings settings;
  std::error_code ignored;
  if (!account.file.empty())
    settings.accountFile = std::filesystem::absolute(account.file, ignored).string();
  settings.on = ValueOf(account, "queue").value_or("off") != "off";
  settings.directory = ValueOf(account, "queue_dir").value_or(DefaultQueueDirectory());
  if (settings.directory.compare(0, 2, "~/") == 0 && !Home().empty())
    settings.directory = Home() + settings.directory.substr(1);
  if (settings.directory.empty() || settings.directory[0] != '/') {
    error = settings.directory.empty()
                ? "no queue directory: set queue_dir, XDG_STATE_HOME or HOME"
                : "queue_dir '" + settings.directory + "' is not an absolute path";
    return std::nullopt;
  }
  if (std::optional<std::string> age = ValueOf(account, "queue_max_age")) {
    const std::optional<std::chrono::seconds> parsed = ParseDuration(*age);
    if (!parsed) {
      error = "bad value '" + *age + "' for queue_max_age";
      return std::nullopt;
    }
    settings.maxAge = *parsed;
  }
  return settings;
}

}  // namespace Velbrook::Tool
