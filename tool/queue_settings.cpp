#include "tool/queue_settings.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace Velbrook::Tool {

namespace {

constexpr char kSystemQueue[] = "/var/spool/velbrook";
constexpr long long kMaxDurationSeconds = 100LL * 365 * 24 * 3600;

std::string Home() {
  const char* home = ::getenv("HOME");
  return home != nullptr && home[0] == '/' ? home : "";
}

}  // namespace

std::optional<std::chrono::seconds> ParseDuration(const std::string& text) {
  const std::size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
  if (digits == 0 || digits + 1 < text.size() || digits > 12) return std::nullopt;
  long long count = std::stoll(text.substr(0, digits));
  const char unit = digits == text.size() ? 's' : text[digits];
  switch (unit) {
    case 's':
      break;
    case 'm':
      count *= 60;
      break;
    case 'h':
      count *= 3600;
      break;
    case 'd':
      count *= 24 * 3600;
      break;
    default:
      return std::nullopt;
  }
  if (count <= 0 || count > kMaxDurationSeconds) return std::nullopt;
  return std::chrono::seconds(count);
}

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
