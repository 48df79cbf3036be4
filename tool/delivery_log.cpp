/*
 * Formats the outcome of a delivery attempt as one line and sends it to syslog, a log file or
 * standard output, as the account asks. DeliveryLog::Open settles the destinations and holds the
 * file open. The caller then fills a DeliveryRecord, with RecordEnvelope supplying the addresses,
 * and passes it to Write, which builds the text with LogLine. Syslog gets the line without the
 * login name and the date; the file gets both.
 */
#include "tool/delivery_log.h"

#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "message/address.h"
#include "message/printable.h"
#include "net/file_io.h"
#include "tool/account_keys.h"
#include "tool/exit_status.h"

namespace Velbrook::Tool {

namespace {

// Room for the formatted date, including its terminating null.
constexpr std::size_t kMaxTimeLength = 256;

// Values the syslog setting may take. An empty value means the same as "on", and one that is not
// listed turns syslog off.
const struct {
  const char* name;
  int facility;
} kFacilities[] = {
    {"on", LOG_USER},           {"", LOG_USER},
    {"LOG_USER", LOG_USER},     {"LOG_MAIL", LOG_MAIL},
    {"LOG_LOCAL0", LOG_LOCAL0}, {"LOG_LOCAL1", LOG_LOCAL1},
    {"LOG_LOCAL2", LOG_LOCAL2}, {"LOG_LOCAL3", LOG_LOCAL3},
    {"LOG_LOCAL4", LOG_LOCAL4}, {"LOG_LOCAL5", LOG_LOCAL5},
    {"LOG_LOCAL6", LOG_LOCAL6}, {"LOG_LOCAL7", LOG_LOCAL7},
};

std::optional<int> FacilityOf(const Account& account) {
  const std::optional<std::string> value = ValueOf(account, "syslog");
  if (!value) return std::nullopt;
  for (const auto& entry : kFacilities)
    if (*value == entry.name) return entry.facility;
  return std::nullopt;  // off
}

std::string Now(const std::string& format) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[kMaxTimeLength];
  // strftime returns 0 and leaves the buffer unspecified when the result does not fit. Building
  // the string from the length then gives an empty date instead of stray bytes.
  const std::size_t length = std::strftime(text, sizeof text, format.c_str(), &local);
  return std::string(text, length);
}

// The address of a checked entry; an unfit one as it is, since the log shows what was tried.
std::string EnvelopeAddress(const std::string& entry) {
  // The null sender of a bounce is logged as an empty "from=".
  if (IsNullPath(entry)) return "";
  std::string detail;
  try {
    return ParseMailbox(entry, detail).address;
  } catch (const char*) {
    return entry;
  }
}

}  // namespace

void RecordEnvelope(const EMail& message, DeliveryRecord& record) {
  // Recipients are appended in the order To, Cc, Bcc, with repeats kept, so the record should
  // start with an empty list.
  record.from = EnvelopeAddress(message.from);
  for (const auto* list :
       {&message.recipients, &message.copyRecipients, &message.blindCopyRecipients})
    for (const std::string& entry : *list) record.recipients.push_back(EnvelopeAddress(entry));
}

std::string ExitCodeName(int status) {
  static const char* const kNames[] = {
      "EX_USAGE",       "EX_DATAERR",  "EX_NOINPUT",  "EX_NOUSER", "EX_NOHOST",
      "EX_UNAVAILABLE", "EX_SOFTWARE", "EX_OSERR",    "EX_OSFILE", "EX_CANTCREAT",
      "EX_IOERR",       "EX_TEMPFAIL", "EX_PROTOCOL", "EX_NOPERM", "EX_CONFIG"};
  if (status == kDelivered) return "EX_OK";
  // The table follows the numbers of sysexits.h without gaps, so its order matters: 75 picks index
  // 11, EX_TEMPFAIL. Statuses outside 64 to 78 are written as numbers.
  if (status >= 64 && status <= 78) return kNames[status - 64];
  return std::to_string(status);
}

std::string LogLine(const DeliveryRecord& record, bool withUser) {
  std::string line = "host=" + Printable(record.host) + " tls=" + (record.tls ? "on" : "off") +
                     " auth=" + (record.user.empty() ? "off" : "on");
  // Leaving out the name does not change "auth=on", so the line still shows that a login was used.
  if (withUser && !record.user.empty()) line += " user=" + Printable(record.user);
  line += " from=" + Printable(record.from) + " recipients=";
  for (std::size_t i = 0; i < record.recipients.size(); ++i)
    line += (i == 0 ? "" : ",") + Printable(record.recipients[i]);
  if (record.mailSize) line += " mailsize=" + std::to_string(*record.mailSize);
  // Zero stands for no reply to report, and both SMTP fields are then omitted.
  if (record.smtpStatus != 0) {
    line += " smtpstatus=" + std::to_string(record.smtpStatus) + " smtpmsg='" +
            Printable(record.smtpMessage) + "'";
  }
  if (!record.errorMessage.empty()) line += " errormsg='" + Printable(record.errorMessage) + "'";
  return line + " exitcode=" + ExitCodeName(record.exitCode);
}

std::optional<DeliveryLog> DeliveryLog::Open(const Account& account, const std::string& program,
                                             std::string& error) {
  DeliveryLog log;
  log.program = program;
  log.facility = FacilityOf(account);
  if (const std::optional<std::string> format = ValueOf(account, "logfile_time_format");
      format && !format->empty())
    log.timeFormat = *format;
  log.path = FileOf(account, "logfile").value_or("");
  log.toStandardOutput = log.path == "-";
  // With no file to open, the descriptor stays unset, and Write relies on this to tell whether
  // there is a file.
  if (log.path.empty() || log.toStandardOutput) return log;
  // O_APPEND places each write at the current end of the file, so runs sharing a log do not
  // overwrite one another. The mode applies only to a file created here and is narrowed by the
  // umask.
  log.file = Descriptor(
      ::open(log.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644));
  if (log.file.Get() >= 0) return log;
  error = account.values.at("logfile").origin + ": logfile " + log.path +
          ": cannot open it for appending: " + strerror(errno);
  return std::nullopt;
}

bool DeliveryLog::Write(const DeliveryRecord& record, std::string& error) const {
  // Syslog comes first, so its entry is made even if the file write then fails. The line is passed
  // as an argument to "%s", which keeps a percent sign in a server's reply from being read as a
  // format.
  if (facility) {
    ::openlog(program.c_str(), LOG_PID, *facility);
    ::syslog(record.exitCode == kDelivered ? LOG_INFO : LOG_ERR, "%s",
             LogLine(record, false).c_str());
    ::closelog();
  }
  // Having no file to write to counts as success; syslog reports no result of its own.
  if (file.Get() < 0 && !toStandardOutput) return true;
  const std::string line = Now(timeFormat) + " " + LogLine(record) + "\n";
  const int descriptor = toStandardOutput ? STDOUT_FILENO : file.Get();
  // Lines of runs at the same time stay whole.
  if (!toStandardOutput) ::flock(descriptor, LOCK_EX);
  const bool written = WriteFully(descriptor, line.data(), line.size());
  // Saved at once, because the unlocking call below may change errno before the message is built.
  const int writeError = errno;
  if (!toStandardOutput) ::flock(descriptor, LOCK_UN);
  if (!written) error = "logfile " + path + ": " + strerror(writeError);
  return written;
}

}  // namespace Velbrook::Tool
