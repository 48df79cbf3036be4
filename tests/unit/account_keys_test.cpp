/*
 * Tests how the settings of an msmtp-style account are read and turned into a sender, file names,
 * session options and header options. Account texts go through ParseAccount, and the resulting
 * Account is handed to the function under test. The cases stand mostly in tables, where
 * SCOPED_TRACE names the failing one. Some tests set USER, HOSTNAME or HOME for the whole process
 * and do not restore them, so a test that depends on one of these must set it itself.
 */
#include "tool/account_keys.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "tool/config.h"

namespace {

using namespace Velbrook;
using namespace Velbrook::Tool;

Account Parsed(const std::string& settings) {
  std::string error;
  std::optional<Account> account =
      ParseAccount("account default\n" + settings, "test.conf", "", error);
  // Throwing ends the calling test with the parser's message; reading an empty optional would be
  // undefined.
  if (!account) throw std::runtime_error(error);
  return *account;
}

TEST(AccountKeys, EveryKeyOfATypicalMsmtprcIsRead) {
  // Keys that stand here without a value, such as aliases, maildomain and syslog, must parse as
  // well as those with one.
  const char* const fitting[] = {
      "aliases /etc/aliases",
      "aliases",
      "auto_from on",
      "auto_from off",
      "maildomain example.org",
      "maildomain",
      "allow_from_override off",
      "set_from_header auto",
      "set_from_header on",
      "set_from_header off",
      "set_date_header off",
      "set_msgid_header auto",
      "remove_bcc_headers off",
      "undisclosed_recipients",
      "logfile ~/.msmtp.log",
      "logfile -",
      "logfile_time_format %F %T",
      "syslog",
      "syslog off",
      "syslog LOG_MAIL",
      "syslog LOG_LOCAL7",
      "dsn_notify never",
      "dsn_notify off",
      "dsn_notify failure,delay",
      "dsn_return headers",
      "dsn_return full",
      "protocol lmtp",
      "protocol smtp",
  };
  for (const char* line : fitting) {
    SCOPED_TRACE(line);
    std::string error;
    EXPECT_TRUE(ParseAccount(std::string("account a\n") + line + "\n", "f", "a", error)) << error;
  }
}

TEST(AccountKeys, AnUnfitValueIsRefusedSayingWhatFits) {
  const struct {
    const char* line;
    const char* expected;
  } cases[] = {
      {"auto_from yes", "'on' or 'off'"},
      {"set_from_header always", "'auto', 'on' or 'off'"},
      {"set_date_header on", "'auto' or 'off'"},
      {"syslog LOG_KERN", "a facility"},
      {"dsn_notify success,success", "'never'"},
      {"dsn_notify never,failure", "'never'"},
      {"dsn_notify success failure", "'never'"},
      {"dsn_return body", "'headers' or 'full'"},
      {"protocol esmtp", "'smtp' or 'lmtp'"},
      {"maildomain root@example.org", "a domain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string error;
    EXPECT_FALSE(ParseAccount(std::string("account a\n") + c.line + "\n", "f", "a", error));
    EXPECT_EQ(error.rfind("f:2: bad value", 0), 0u) << error;
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
}

TEST(AccountKeys, TheSender) {
  ::setenv("USER", "carol", 1);
  ::setenv("HOSTNAME", "relay7", 1);
  const struct {
    const char* settings;
    std::optional<std::string> commandLine;
    std::optional<std::string> sender;
  } cases[] = {
      {"from a@example.org\n", std::nullopt, "a@example.org"},
      {"from a@example.org\n", "b@example.org", "b@example.org"},
      {"from a@example.org\nallow_from_override off\n", "b@example.org", "a@example.org"},
      {"allow_from_override off\n", "b@example.org", "b@example.org"},
      {"from a@example.org\nauto_from on\nmaildomain example.net\n", std::nullopt,
       "carol@example.net"},
      {"auto_from on\n", std::nullopt, "carol"},
      {"auto_from off\nmaildomain example.net\n", std::nullopt, std::nullopt},
      {"from %U@%H.example.org\n", std::nullopt, "carol@relay7.example.org"},
      {"from 100%@example.org\n", std::nullopt, "100%@example.org"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    EXPECT_EQ(SenderOf(Parsed(c.settings), c.commandLine), c.sender);
  }
}

TEST(AccountKeys, AFileNameMayStartAtHome) {
  ::setenv("HOME", "/home/carol", 1);
  const Account account = Parsed("logfile ~/.msmtp.log\naliases /etc/aliases\n");
  EXPECT_EQ(FileOf(account, "logfile"), "/home/carol/.msmtp.log");
  EXPECT_EQ(FileOf(account, "aliases"), "/etc/aliases");
  // A key the account does not set gives no file name at all, rather than an empty one.
  EXPECT_EQ(FileOf(account, "syslog"), std::nullopt);
}

TEST(AccountKeys, SessionAndHeaderSettings) {
  SessionOptions session;
  ApplySessionKeys(Parsed("dsn_notify success,failure\ndsn_return headers\nprotocol lmtp\n"),
                   session);
  EXPECT_EQ(session.dsn.notify, "SUCCESS,FAILURE");
  EXPECT_EQ(session.dsn.ret, "HDRS");
  EXPECT_EQ(session.protocol, Protocol::kLmtp);
  // The session still holds the values of the first call, so off has to clear them, not merely
  // leave them alone.
  ApplySessionKeys(Parsed("dsn_notify off\ndsn_return off\n"), session);
  EXPECT_FALSE(session.dsn.Wanted());

  RelayOptions relay;
  // The first five settings differ from the defaults checked below, so a key that was ignored
  // would show.
  ApplyHeaderKeys(Parsed("set_from_header on\nset_date_header off\nset_msgid_header off\n"
                         "remove_bcc_headers off\nundisclosed_recipients\nmaildomain x.org\n"),
                  relay);
  EXPECT_EQ(relay.fromField, FromField::kOn);
  EXPECT_FALSE(relay.addDate);
  EXPECT_FALSE(relay.addMessageId);
  EXPECT_FALSE(relay.removeBcc);
  EXPECT_TRUE(relay.undisclosedRecipients);
  EXPECT_EQ(relay.localDomain, "x.org");
  RelayOptions defaults;
  ApplyHeaderKeys(Parsed(""), defaults);
  EXPECT_EQ(defaults.fromField, FromField::kAuto);
  EXPECT_TRUE(defaults.addDate && defaults.addMessageId && defaults.removeBcc);
  EXPECT_FALSE(defaults.undisclosedRecipients);
}

TEST(AccountKeys, VelbrookSendRefusesWhatOnlyARelayCanHonour) {
  const struct {
    const char* settings;
    const char* refused;  // "" where velbrook-send honours the file
  } cases[] = {
      {"set_from_header auto\nset_date_header auto\nremove_bcc_headers on\n", ""},
      {"undisclosed_recipients off\nsyslog off\nlogfile\naliases /etc/aliases\n", ""},
      {"set_date_header off\n", "test.conf:2: set_date_header off: velbrook-send cannot"},
      {"undisclosed_recipients\n", "test.conf:2: undisclosed_recipients on:"},
      {"remove_bcc_headers off\n", "remove_bcc_headers off"},
      {"logfile /var/log/mail\nsyslog LOG_MAIL\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    std::string error;
    // True is expected just where refused is empty. An empty text is found in any string, so the
    // next check bites on refusals alone.
    EXPECT_EQ(CheckComposedHeaderKeys(Parsed(c.settings), error), c.refused[0] == '\0');
    EXPECT_NE(error.find(c.refused), std::string::npos) << error;
  }
}

}  // namespace
