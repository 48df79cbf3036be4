// One line for each delivery attempt, in the form msmtp writes, to the account's log file
// (logfile, with logfile_time_format) and to syslog (syslog): the server, TLS, the login name,
// the envelope, the size, the server's last reply, the error, the exit status. Never a password.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mail/email.h"
#include "tool/config.h"
#include "tool/descriptor.h"

namespace Velbrook::Tool {

struct DeliveryRecord {
  std::string host;
  bool tls = false;
  std::string user;  // empty: no login
  std::string from;
  std::vector<std::string> recipients;
  std::optional<std::uint64_t> mailSize;  // only where the message was delivered
  int smtpStatus = 0;                     // the server's last reply, on a failure
  std::string smtpMessage;
  std::string errorMessage;
  int exitCode = 0;
};

// "host=... tls=on auth=on user=... from=... recipients=a,b mailsize=N smtpstatus=... smtpmsg='...'
// errormsg='...' exitcode=EX_OK", without the date.
std::string LogLine(const DeliveryRecord& record, bool withUser = true);

// The envelope of a composed message, bare addresses, for its record.
void RecordEnvelope(const EMail& message, DeliveryRecord& record);

// "EX_OK", "EX_TEMPFAIL", ... for an exit status of sysexits.h.
std::string ExitCodeName(int status);

class DeliveryLog {
 public:
  // Opens the account's log file for appending (logfile "-" is standard output) before
  // anything is sent, so that a log that cannot be written stops the delivery: nothing, with
  // error "FILE:LINE: logfile PATH: why", where it cannot be opened.
  static std::optional<DeliveryLog> Open(const Account& account, const std::string& program,
                                         std::string& error);

  // The line to the file and to syslog, as the account asks; false, with error set, where the
  // file cannot take it.
  bool Write(const DeliveryRecord& record, std::string& error) const;

 private:
  Descriptor file;
  bool toStandardOutput = false;
  std::string path;
  std::string timeFormat = "%b %d %H:%M:%S";
  std::optional<int> facility;
  std::string program;
};

}  // namespace Velbrook::Tool
