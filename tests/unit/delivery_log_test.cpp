#include "tool/delivery_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "temp_dir.h"
#include "tool/config.h"
#include "tool/exit_status.h"

namespace {

using namespace Velbrook::Tool;
using VelbrookTest::TempDir;

TEST(DeliveryLog, TheLineOfADeliveryAndOfAFailure) {
  DeliveryRecord delivered;
  delivered.host = "smtp.example.org";
  delivered.tls = true;
  delivered.user = "carol";
  delivered.from = "carol@example.org";
  delivered.recipients = {"a@example.org", "b@example.org"};
  delivered.mailSize = 1234;
  delivered.smtpStatus = 250;
  delivered.smtpMessage = "250 2.0.0 Ok: queued as 4B5C";
  EXPECT_EQ(LogLine(delivered),
            "host=smtp.example.org tls=on auth=on user=carol from=carol@example.org "
            "recipients=a@example.org,b@example.org mailsize=1234 smtpstatus=250 "
            "smtpmsg='250 2.0.0 Ok: queued as 4B5C' exitcode=EX_OK");
  EXPECT_EQ(LogLine(delivered, false).find("user="), std::string::npos);

  DeliveryRecord failed;
  failed.host = "127.0.0.1";
  failed.from = "a@example.org";
  failed.recipients = {"x@example.org"};
  failed.errorMessage = "ERROR server closed the connection\nat once";
  failed.exitCode = kIOError;
  EXPECT_EQ(LogLine(failed),
            "host=127.0.0.1 tls=off auth=off from=a@example.org recipients=x@example.org "
            "errormsg='ERROR server closed the connection\\nat once' exitcode=EX_IOERR");
}

TEST(DeliveryLog, ExitCodesByTheirNames) {
  EXPECT_EQ(ExitCodeName(kDelivered), "EX_OK");
  EXPECT_EQ(ExitCodeName(64), "EX_USAGE");
  EXPECT_EQ(ExitCodeName(kTemporary), "EX_TEMPFAIL");
  EXPECT_EQ(ExitCodeName(kConfig), "EX_CONFIG");
  EXPECT_EQ(ExitCodeName(1), "1");
}

TEST(DeliveryLog, LinesAreAppendedWithTheTimeFormat) {
  TempDir dir;
  const std::string path = dir.Path("mail.log");
  std::string error;
  std::optional<Account> account = ParseAccount(
      "account default\nlogfile " + path + "\nlogfile_time_format [%Y]\n", "f", "", error);
  ASSERT_TRUE(account) << error;
  DeliveryRecord record;
  record.host = "h";
  for (int run = 0; run < 2; ++run) {
    std::optional<DeliveryLog> log = DeliveryLog::Open(*account, "test", error);
    ASSERT_TRUE(log) << error;
    EXPECT_TRUE(log->Write(record, error)) << error;
  }
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  ::unlink(path.c_str());
  EXPECT_TRUE(std::regex_match(text.str(),
                               std::regex("(\\[\\d{4}\\] host=h tls=off auth=off from= recipients= "
                                          "exitcode=EX_OK\n){2}")))
      << text.str();
}

TEST(DeliveryLog, AFileThatCannotBeOpenedIsAMistakeOfTheKey) {
  std::string error;
  std::optional<Account> account =
      ParseAccount("account default\nlogfile /nonexistent/dir/log\n", "f", "", error);
  ASSERT_TRUE(account) << error;
  EXPECT_FALSE(DeliveryLog::Open(*account, "test", error));
  EXPECT_EQ(error,
            "f:2: logfile /nonexistent/dir/log: cannot open it for appending: No such file or "
            "directory");
}

}  // namespace
