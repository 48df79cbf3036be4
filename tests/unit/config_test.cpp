/*
 * Checks how an account is read from configuration text, turned into typed settings and loaded
 * from disk. The parsing tests hand text straight to ParseAccount and compare each value with the
 * line it came from, or the exact error. The value tests feed either parsed accounts or ones built
 * by Made, which goes round the parser's own checks, to the functions that give ports, TLS modes,
 * DKIM keys and passwords. The ConfigFile tests write real files under a temporary HOME, because
 * the search path, the modes and the owner matter there.
 */
#include "tool/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "temp_dir.h"

namespace {

using namespace Velbrook;
using namespace Velbrook::Tool;

// key -> "value@LINE", for tables that read like the file.
using Settings = std::map<std::string, std::string>;

// Only a label: ParseAccount gets the text itself and puts this name before the line number in
// origins and errors.
constexpr char kFile[] = "cfg";

// Turns an origin such as "cfg:2" into the short form "587@2", so that one comparison checks both
// the value and the line it was taken from.
Settings SettingsOf(const Account& account) {
  Settings settings;
  for (const auto& [key, setting] : account.values) {
    const std::string prefix = std::string(kFile) + ":";
    EXPECT_EQ(setting.origin.rfind(prefix, 0), 0u) << setting.origin;
    settings[key] = setting.value + "@" + setting.origin.substr(prefix.size());
  }
  return settings;
}

// On a parse error the test is marked failed and an empty account comes back, so a caller can go
// on without checking an optional. An empty name asks for the default account.
Account Parsed(const std::string& text, const std::string& name = "") {
  std::string error;
  std::optional<Account> account = ParseAccount(text, kFile, name, error);
  EXPECT_TRUE(account) << error;
  return account.value_or(Account{});
}

// Skips ParseAccount, so the value functions can be given values that the parser would already
// refuse. Each setting claims to come from "made:1", which the expected errors repeat.
Account Made(const Settings& values) {
  Account account;
  for (const auto& [key, value] : values) account.values[key] = {value, "made:1"};
  return account;
}

TEST(ConfigParse, AccountsInheritInOrder) {
  struct Case {
    const char* name;
    std::string text;
    std::string account;
    // The name the account ends up with. It differs from the one asked for when that is empty: it
    // becomes "default", or stays empty if the file has no such account.
    std::string chosen;
    Settings settings;
  };
  const Case cases[] = {
      {"defaults reach an account",
       "defaults\nport 587\naccount a\nhost a.example\n",
       "a",
       "a",
       {{"port", "587@2"}, {"host", "a.example@4"}}},
      {"an account's own setting wins over the defaults",
       "defaults\nport 587\nuser d\naccount a\nport 25\n",
       "a",
       "a",
       {{"port", "25@5"}, {"user", "d@3"}}},
      {"defaults reach only the accounts after them",
       "account a\nhost a\ndefaults\nport 2525\naccount b\nhost b\n",
       "a",
       "a",
       {{"host", "a@2"}}},
      {"a later defaults section adds to the earlier one",
       "defaults\nport 587\nuser u\naccount a\nhost a\ndefaults\nport 2525\naccount b\nhost b\n",
       "b",
       "b",
       {{"port", "2525@7"}, {"user", "u@3"}, {"host", "b@9"}}},
      {"a parent's settings, then the account's own",
       "account b\nhost b\nport 25\naccount a : b\nport 587\n",
       "a",
       "a",
       {{"host", "b@2"}, {"port", "587@5"}}},
      {"a later parent wins over an earlier one",
       "account a\nhost a\nuser ua\naccount b\nhost b\naccount c : a, b\nfrom c@x\n",
       "c",
       "c",
       {{"host", "b@5"}, {"user", "ua@3"}, {"from", "c@x@7"}}},
      {"a parent as its own defaults and parents made it",
       "defaults\ntls on\naccount base\nhost h\naccount mid : base\nuser m\n"
       "defaults\ntls off\naccount top : mid\n",
       "top",
       "top",
       {{"tls", "on@2"}, {"host", "h@4"}, {"user", "m@6"}}},
      {"a parent may come later in the file",
       "account a : b\nuser a\naccount b\nhost b\n",
       "a",
       "a",
       {{"user", "a@2"}, {"host", "b@4"}}},
      {"the default account is chosen when none is named",
       "account a\nhost a\naccount default : a\nuser d\n",
       "",
       "default",
       {{"host", "a@2"}, {"user", "d@4"}}},
      {"without a default account none is chosen", "account a\nhost a\n", "", "", {}},
      {"a later line wins within a section",
       "account a\nport 25\nport 587\n",
       "a",
       "a",
       {{"port", "587@3"}}},
      {"password replaces an inherited passwordeval",
       "defaults\npasswordeval pass show x\naccount a\npassword p\n",
       "a",
       "a",
       {{"password", "p@4"}}},
      {"passwordeval replaces an inherited password",
       "account b\npassword p\naccount a : b\npasswordeval pass show a\n",
       "a",
       "a",
       {{"passwordeval", "pass show a@4"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Account account = Parsed(c.text, c.account);
    EXPECT_EQ(account.name, c.chosen);
    // Holds even when no account is chosen: the name is then empty, but the file is still
    // recorded.
    EXPECT_EQ(account.file, kFile);
    EXPECT_EQ(SettingsOf(account), c.settings);
  }
}

TEST(ConfigParse, LinesAsMsmtpReadsThem) {
  struct Case {
    const char* name;
    std::string line;
    std::string key;
    std::string value;
  };
  // Quotes count only when the value starts with one, and a backslash escapes only inside them,
  // where it acts on a quote or another backslash: the \d in the third quoted case keeps its
  // backslash. A # starts a comment only as the first thing on a line, so a password may contain
  // one.
  const Case cases[] = {
      {"the rest of the line", "from Carol Smith <carol@example.org>", "from",
       "Carol Smith <carol@example.org>"},
      {"trailing white space dropped", "user carol \t ", "user", "carol"},
      {"tabs between key and value", "user\t\tcarol", "user", "carol"},
      {"indented", "   user carol", "user", "carol"},
      {"CR LF line end", "user carol\r", "user", "carol"},
      {"quotes removed, spaces kept", "password \"  two words  \"", "password", "  two words  "},
      {"escaped quote and backslash", R"(password "a\"b\\c\d")", "password", R"(a"b\c\d)"},
      {"a backslash outside quotes kept", R"(password a\"b)", "password", R"(a\"b)"},
      {"quotes only around the whole value", "from a \"b\"", "from", "a \"b\""},
      {"empty quotes", "user \"\"", "user", ""},
      {"no value", "user", "user", ""},
      {"a # after a value is part of it", "password pw # not a comment", "password",
       "pw # not a comment"},
      {"a quoted #", "password \"#pw\"", "password", "#pw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Account account = Parsed(
        "# a comment\n\n  # indented comment\naccount a\n" + c.line + "\n\t\n#user other\n", "a");
    EXPECT_EQ(SettingsOf(account), (Settings{{c.key, c.value + "@5"}}));
  }
}

// An error starts with the file and line of the mistake. An unknown account asked for by the
// caller has no line, so only the file is named.
TEST(ConfigParse, EveryMistakeNamesItsLine) {
  struct Case {
    const char* name;
    std::string text;
    std::string account;
    std::string error;
  };
  const Case cases[] = {
      {"unknown key", "account a\nhost h\nhots h\n", "a", "cfg:3: unknown key 'hots'"},
      {"keys are lower case", "account a\nHost h\n", "a", "cfg:2: unknown key 'Host'"},
      {"auth maybe", "account a\nauth maybe\n", "a",
       "cfg:2: bad value 'maybe' for auth: expected 'on', 'off', 'plain', 'login', 'oauthbearer' "
       "or 'xoauth2'"},
      {"port too large", "defaults\nport 99999\n", "",
       "cfg:2: bad value '99999' for port: expected a port, 1 to 65535"},
      {"one past the highest port", "account a\nport 65536\n", "a",
       "cfg:2: bad value '65536' for port: expected a port, 1 to 65535"},
      {"port 0", "account a\nport 0\n", "a",
       "cfg:2: bad value '0' for port: expected a port, 1 to 65535"},
      {"port with a sign", "account a\nport +25\n", "a",
       "cfg:2: bad value '+25' for port: expected a port, 1 to 65535"},
      {"port missing", "account a\nport\n", "a",
       "cfg:2: bad value '' for port: expected a port, 1 to 65535"},
      {"timeout x", "account a\ntimeout x\n", "a",
       "cfg:2: bad value 'x' for timeout: expected seconds, more than 0, or 'off'"},
      {"timeout 0", "account a\ntimeout 0\n", "a",
       "cfg:2: bad value '0' for timeout: expected seconds, more than 0, or 'off'"},
      {"timeout too long", "account a\ntimeout 1000001\n", "a",
       "cfg:2: bad value '1000001' for timeout: expected seconds, more than 0, or 'off'"},
      {"timeout with an exponent", "account a\ntimeout 1e3\n", "a",
       "cfg:2: bad value '1e3' for timeout: expected seconds, more than 0, or 'off'"},
      {"tls yes", "account a\ntls yes\n", "a",
       "cfg:2: bad value 'yes' for tls: expected 'on' or 'off'"},
      {"tls_starttls maybe", "account a\ntls_starttls maybe\n", "a",
       "cfg:2: bad value 'maybe' for tls_starttls: expected 'on' or 'off'"},
      {"tls_certcheck 1", "account a\ntls_certcheck 1\n", "a",
       "cfg:2: bad value '1' for tls_certcheck: expected 'on' or 'off'"},
      {"host with a space", "account a\nhost a b\n", "a",
       "cfg:2: bad value 'a b' for host: expected a host name"},
      {"domain missing", "account a\ndomain\n", "a",
       "cfg:2: bad value '' for domain: expected a host name"},
      {"passwordeval without a command", "account a\npasswordeval \"\"\n", "a",
       "cfg:2: bad value '' for passwordeval: expected a command"},
      {"a key before any section", "# first\nhost h\naccount a\n", "a",
       "cfg:2: 'host' outside any account or defaults section"},
      {"an unknown key before any section", "hots h\n", "", "cfg:1: unknown key 'hots'"},
      {"unknown parent", "account a\nhost h\naccount b : a, c\n", "b",
       "cfg:3: unknown account 'c'"},
      {"unknown parent of an account not chosen", "account a : z\naccount b\n", "b",
       "cfg:1: unknown account 'z'"},
      {"unknown account chosen", "account a\nhost h\n", "b", "cfg: unknown account 'b'"},
      {"default chosen by name, and missing", "account a\n", "default",
       "cfg: unknown account 'default'"},
      {"account defined twice", "account a\nhost h\naccount b\naccount a\n", "b",
       "cfg:4: account 'a' is already defined on line 1"},
      {"an account its own parent", "account a : a\n", "a", "cfg:1: a loop of inheritance: a : a"},
      {"a loop of two", "account a : b\nhost h\naccount b : a\n", "a",
       "cfg:3: a loop of inheritance: a : b : a"},
      {"a loop through the default account",
       "account x\naccount a : default\naccount b : a\naccount default : x, b\n", "x",
       "cfg:3: a loop of inheritance: a : default : b : a"},
      {"account without a name", "account\n", "",
       "cfg:1: expected 'account NAME' or 'account NAME : OTHER[, OTHER]...'"},
      {"empty parent", "account b\naccount a : b,\n", "a",
       "cfg:2: expected 'account NAME' or 'account NAME : OTHER[, OTHER]...'"},
      {"name with a space", "account a b\n", "",
       "cfg:1: expected 'account NAME' or 'account NAME : OTHER[, OTHER]...'"},
      {"defaults with a value", "defaults all\n", "", "cfg:1: 'defaults' takes no value"},
      {"quote without its end", "account a\npassword \"pw\n", "a",
       "cfg:2: a quote without its end"},
      {"an escaped closing quote", "account a\npassword \"pw\\\"\n", "a",
       "cfg:2: a quote without its end"},
      {"text after the closing quote", "account a\nfrom \"a\" b\n", "a",
       "cfg:2: text after the closing quote"},
      {"a NUL byte", std::string("account a\nuser u\0v\n", 19), "a", "cfg:2: a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    // The error starts out empty for each case, so a message cannot be left over from the case
    // before.
    EXPECT_FALSE(ParseAccount(c.text, kFile, c.account, error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(ConfigValues, TypedAsTheSessionTakesThem) {
  struct Case {
    const char* name;
    Settings values;
    // An empty optional means that the setting is not given, but the functions also return one for
    // a bad value. The check that error stays empty, at the end of the loop, tells the two apart.
    std::optional<TlsMode> tls;
    std::optional<int> port;
    std::optional<std::string> server;
    std::optional<double> timeout;
    std::optional<bool> certificateCheck;
  };
  // The port follows from the TLS settings unless one is given: 25 in general, 465 when tls is on
  // and tls_starttls is off. PortOf still gives nothing in those cases, as it reports only a port
  // that was set. tls_starttls without tls chooses no mode, and a tls line without a value counts
  // as on.
  const Case cases[] = {
      {"nothing set", {}, {}, {}, {}, {}, {}},
      {"tls off", {{"tls", "off"}, {"tls_starttls", "on"}}, TlsMode::kOff, {}, {}, {}, {}},
      {"tls on: STARTTLS", {{"tls", "on"}, {"host", "h"}}, TlsMode::kStartTls, {}, "h:25", {}, {}},
      {"tls alone is on", {{"tls", ""}}, TlsMode::kStartTls, {}, {}, {}, {}},
      {"tls on, tls_starttls on",
       {{"tls", "on"}, {"tls_starttls", "on"}},
       TlsMode::kStartTls,
       {},
       {},
       {},
       {}},
      {"tls on, tls_starttls off: implicit, on 465",
       {{"tls", "on"}, {"tls_starttls", "off"}, {"host", "h"}},
       TlsMode::kImplicit,
       {},
       "h:465",
       {},
       {}},
      {"tls_starttls without tls", {{"tls_starttls", "off"}}, {}, {}, {}, {}, {}},
      {"a port of its own",
       {{"tls", "on"}, {"tls_starttls", "off"}, {"host", "h"}, {"port", "2465"}},
       TlsMode::kImplicit,
       2465,
       "h:2465",
       {},
       {}},
      {"the highest port", {{"host", "h"}, {"port", "65535"}}, {}, 65535, "h:65535", {}, {}},
      {"timeout in seconds", {{"timeout", "2.5"}}, {}, {}, {}, 2.5, {}},
      {"timeout off", {{"timeout", "off"}}, {}, {}, {}, {}, {}},
      {"certificate not checked", {{"tls_certcheck", "off"}}, {}, {}, {}, {}, false},
      {"certificate checked", {{"tls_certcheck", "on"}}, {}, {}, {}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Account account = Made(c.values);
    std::string error;
    // All five functions run on every case, so each one is also checked to give nothing when its
    // own setting is missing.
    EXPECT_EQ(TlsModeOf(account, error), c.tls);
    EXPECT_EQ(PortOf(account, error), c.port);
    EXPECT_EQ(ServerOf(account, error), c.server);
    EXPECT_EQ(TimeoutOf(account, error), c.timeout);
    EXPECT_EQ(CertificateCheckOf(account, error), c.certificateCheck);
    EXPECT_EQ(error, "");
  }
}

TEST(ConfigValues, AuthenticationSaysWhetherAndHow) {
  struct Case {
    std::string value;
    bool login;
    std::string mechanism;
  };
  // "on" and an empty value ask for a login but leave the mechanism open, which the empty string
  // stands for. The named ones come back in upper case.
  const Case cases[] = {
      {"on", true, ""},
      {"", true, ""},
      {"off", false, ""},
      {"plain", true, "PLAIN"},
      {"login", true, "LOGIN"},
      {"oauthbearer", true, "OAUTHBEARER"},
      {"xoauth2", true, "XOAUTH2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::string error;
    std::optional<Authentication> auth = AuthenticationOf(Made({{"auth", c.value}}), error);
    ASSERT_TRUE(auth) << error;
    EXPECT_EQ(auth->login, c.login);
    EXPECT_EQ(auth->mechanism, c.mechanism);
  }
  std::string error;
  // No auth line gives an empty optional and no error, unlike "auth off", which gives a value
  // whose login is false.
  EXPECT_FALSE(AuthenticationOf(Account{}, error));
  EXPECT_EQ(error, "");
}

// A selector and a key given again in one section make a second signature; an account's own
// pairs replace those it inherits.
TEST(ConfigValues, DkimSignaturesComeInPairs) {
  // Shared by the cases, so each starts with an inherited domain and one inherited pair.
  const std::string defaults =
      "defaults\ndkim_domain example.org\ndkim_selector old\ndkim_key /k/old.pem\n";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> signatures;  // selector, key
  };
  // The first selector goes with the first key, the second with the second. Repeated lines of
  // these two keys add up within a section, while other keys keep only the last line. Once an
  // account has pairs of its own, the inherited "old" pair is gone.
  const Case cases[] = {
      {"one pair", defaults + "account a\n", {{"old", "/k/old.pem"}}},
      {"two pairs replace the inherited one",
       defaults + "account a\ndkim_selector rsa\ndkim_key /k/rsa.pem\ndkim_selector ed\ndkim_key "
                  "/k/ed.pem\n",
       {{"rsa", "/k/rsa.pem"}, {"ed", "/k/ed.pem"}}},
      {"an inherited account's pairs",
       defaults + "account b\ndkim_selector s1\ndkim_key /k/1.pem\ndkim_selector s2\ndkim_key "
                  "/k/2.pem\naccount a : b\n",
       {{"s1", "/k/1.pem"}, {"s2", "/k/2.pem"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    std::optional<std::vector<DkimSettings>> dkim = DkimOf(Parsed(c.text, "a"), error);
    ASSERT_TRUE(dkim) << error;
    std::vector<std::pair<std::string, std::string>> found;
    for (const DkimSettings& settings : *dkim) {
      // The domain comes from the defaults in every case, so replacing the pairs must leave it
      // alone, and it applies to each signature.
      EXPECT_EQ(settings.domain, "example.org");
      EXPECT_TRUE(settings.headers.empty());
      found.emplace_back(settings.selector, settings.keyFile);
    }
    EXPECT_EQ(found, c.signatures);
  }
  std::string error;
  // Colon, comma and space all separate header names. From is listed twice and must stay twice, in
  // the order given.
  std::optional<std::vector<DkimSettings>> named =
      DkimOf(Parsed(defaults + "account a\ndkim_headers From:Subject, Date From\n", "a"), error);
  ASSERT_TRUE(named) << error;
  EXPECT_EQ(named->front().headers, (std::vector<std::string>{"From", "Subject", "Date", "From"}));
  EXPECT_FALSE(
      DkimOf(Parsed("account a\ndkim_selector s\ndkim_key /k\ndkim_selector t\n", "a"), error));
  EXPECT_EQ(error,
            "cfg:2: a DKIM signature needs dkim_domain, and dkim_selector and dkim_key in pairs "
            "(here 2 dkim_selector and 1 dkim_key)");
}

// The parser would refuse these values earlier, so the accounts are made by hand. ServerOf has to
// read tls and tls_starttls to find the port when none is given, so a bad value in either must
// stop it and pass its error on.
TEST(ConfigValues, AnUnfitValueNamesWhereItCameFrom) {
  struct Case {
    const char* name;
    Settings values;
    std::string error;
  };
  const Case cases[] = {
      {"port",
       {{"port", "99999"}},
       "made:1: bad value '99999' for port: expected a port, 1 to 65535"},
      {"tls", {{"tls", "yes"}}, "made:1: bad value 'yes' for tls: expected 'on' or 'off'"},
      {"tls_starttls",
       {{"tls", "on"}, {"tls_starttls", "x"}},
       "made:1: bad value 'x' for tls_starttls: expected 'on' or 'off'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    Account account = Made(c.values);
    // Without a host there would be no server to give, and the failure would say nothing about the
    // value under test.
    account.values["host"] = {"h", "made:1"};
    EXPECT_FALSE(ServerOf(account, error));
    EXPECT_EQ(error, c.error);
  }
  std::string error;
  EXPECT_FALSE(TimeoutOf(Made({{"timeout", "soon"}}), error));
  EXPECT_EQ(error, "made:1: bad value 'soon' for timeout: expected seconds, more than 0, or 'off'");
  // Cleared so that the next comparison sees only what AuthenticationOf wrote.
  error.clear();
  EXPECT_FALSE(AuthenticationOf(Made({{"auth", "maybe"}}), error));
  EXPECT_EQ(error,
            "made:1: bad value 'maybe' for auth: expected 'on', 'off', 'plain', 'login', "
            "'oauthbearer' or 'xoauth2'");
}

TEST(ConfigPassword, GivenOrPrintedByACommand) {
  struct Case {
    const char* name;
    std::string lines;
    std::string password;
  };
  // The doubled backslashes reach the shell's printf as \n and \r. Only the first line of the
  // output counts: its line end is dropped, CR included, but spaces are kept. In the last case a
  // million zero bytes follow the password, more than a pipe holds by default on Linux, and
  // neither that amount nor the NULs after the first line may make the call fail or hang.
  const Case cases[] = {
      {"password", "password pw\n", "pw"},
      {"empty password", "password \"\"\n", ""},
      {"neither", "user u\n", ""},
      {"passwordeval", "passwordeval echo s3cret\n", "s3cret"},
      {"only the first line", "passwordeval printf 'first\\nsecond\\n'\n", "first"},
      {"CR LF", "passwordeval printf 'pw\\r\\n'\n", "pw"},
      {"no line end", "passwordeval printf pw\n", "pw"},
      {"spaces kept", "passwordeval printf ' p w \\n'\n", " p w "},
      {"output past a full pipe", "passwordeval echo pw; head -c 1000000 /dev/zero\n", "pw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with an old value so that the call must overwrite it, even with an empty password
    // when the account has none.
    std::string password = "old", error;
    EXPECT_TRUE(AccountPassword(Parsed("account a\n" + c.lines, "a"), password, error)) << error;
    EXPECT_EQ(password, c.password);
  }
}

TEST(ConfigPassword, ACommandThatFailsSaysHow) {
  struct Case {
    const char* name;
    std::string command;
    std::string error;
  };
  // A password that was printed does not count if the command then fails: "echo pw; exit 3" is
  // refused for its status. Status 127 is what the shell returns for a command it cannot find. The
  // last case prints 5000 bytes without a line end, which is over the limit of 4096.
  const Case cases[] = {
      {"failing status", "echo pw; exit 3", "exited with status 3"},
      {"no output", "true", "printed no password"},
      {"an empty first line", "printf '\\npw\\n'", "printed no password"},
      {"killed", "echo pw; kill -9 $$", "was killed by signal 9 (Killed)"},
      {"not found", "/nonexistent/velbrook-pass", "exited with status 127"},
      {"a NUL byte", "printf 'p\\0w\\n'", "contains a NUL byte"},
      {"too long", "head -c 5000 /dev/zero | tr '\\0' p", "longer than 4096 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string password = "old", error;
    const Account account = Parsed("account a\nuser u\npasswordeval " + c.command + "\n", "a");
    EXPECT_FALSE(AccountPassword(account, password, error));
    // The passwordeval line is the third of the text, and the command is quoted in full before the
    // reason.
    EXPECT_EQ(error, "cfg:3: passwordeval '" + c.command + "': " + c.error);
    // The old value must be cleared on failure, so that a caller cannot go on with it.
    EXPECT_EQ(password, "");
  }
}

TEST(ConfigPassword, ACommandThatHangsIsStopped) {
  // Sleeps far longer than the 100 ms allowed below, so only the time limit can end the wait. The
  // message gives that limit in whole seconds, as 1 s.
  const std::string command = "sleep 3";
  std::string password, error;
  EXPECT_FALSE(AccountPassword(Parsed("account a\npasswordeval " + command + "\n", "a"), password,
                               error, std::chrono::milliseconds(100)));
  EXPECT_EQ(error, "cfg:2: passwordeval '" + command + "': nothing to read within 1 s");
}

// The message is read from standard input after the password: the command must not take it.
TEST(ConfigPassword, ACommandCannotReadStandardInput) {
  // Standard input is replaced by a pipe that stands in for the message. Its 12 bytes fit in the
  // pipe's buffer, so the write cannot block, and with the write end closed a reader would meet
  // the end of the data and not wait.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(::write(ends[1], "the message\n", 12), 12);
  ::close(ends[1]);
  // Keeps the real standard input, which is put back before the results are judged, so the tests
  // that run later have it again.
  const int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(::dup2(ends[0], STDIN_FILENO), 0);
  ::close(ends[0]);
  std::string password, error;
  // If the command shared this input, read would succeed and "the message" would be taken as the
  // password. It must see no input, which makes read fail with status 1.
  const bool taken = AccountPassword(
      Parsed("account a\npasswordeval read line && echo \"$line\"\n", "a"), password, error);
  char first = 0;
  // Reads one byte to show that the message is still there from its start: a 't' means the command
  // has consumed nothing.
  const ssize_t left = ::read(STDIN_FILENO, &first, 1);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  EXPECT_FALSE(taken);
  EXPECT_EQ(error, "cfg:2: passwordeval 'read line && echo \"$line\"': exited with status 1");
  EXPECT_EQ(left, 1);
  EXPECT_EQ(first, 't');
}

TEST(ConfigDescribe, ShowsWhereEachSettingComesFromAndHidesThePassword) {
  VelbrookTest::TempDir dir;
  // The file that account b's passwordeval would create. Its absence at the end shows that
  // describing an account does not run the command.
  const std::string marker = dir.Path("ran");
  const std::string text =
      "defaults\nport 587\naccount a\nhost h\nuser \"\"\npassword hunter2\n"
      "account b : a\npasswordeval touch " +
      marker + "\n";
  // The settings come sorted by key, not in file order, each with its origin. An empty value is
  // shown as "" so that it can be seen, and the password as asterisks.
  EXPECT_EQ(DescribeAccount(Parsed(text, "a")),
            "account a (cfg)\nhost h (cfg:4)\npassword ******** (cfg:6)\nport 587 (cfg:2)\n"
            "user \"\" (cfg:5)\n");
  EXPECT_EQ(DescribeAccount(Parsed(text, "b")),
            "account b (cfg)\nhost h (cfg:4)\npasswordeval touch " + marker +
                " (cfg:8)\nport 587 (cfg:2)\nuser \"\" (cfg:5)\n");
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
  // The text has no default account and none was asked for, so there is a file but no account. The
  // empty Account after it has neither.
  EXPECT_EQ(DescribeAccount(Parsed(text)), "no account (cfg)\n");
  EXPECT_EQ(DescribeAccount(Account{}), "no account (no configuration file)\n");
}

// Where the file is looked for depends on the environment, which each case sets afresh.
class ConfigFile : public testing::Test {
 protected:
  // Saves the two variables that were set and gives each test an empty home directory, so a
  // configuration of the person running the tests cannot be picked up.
  void SetUp() override {
    for (const char* name : {"XDG_CONFIG_HOME", "HOME"})
      if (const char* value = ::getenv(name)) saved[name] = value;
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", dir.Directory("home").c_str(), 1);
  }
  void TearDown() override {
    for (const char* name : {"XDG_CONFIG_HOME", "HOME"}) {
      // A variable missing from saved was not set before the test, so it is removed rather than
      // set to an empty value.
      auto value = saved.find(name);
      if (value == saved.end()) {
        ::unsetenv(name);
      } else {
        ::setenv(name, value->second.c_str(), 1);
      }
    }
  }

  // name under the temporary directory, its folders made on the way.
  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    std::string made;
    // Goes through the slashes and makes each folder that does not exist yet, outermost first. For
    // "home/.config/velbrook/config" these are "home", "home/.config" and "home/.config/velbrook";
    // SetUp has already made the first.
    for (std::size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1))
      if (::access(dir.Path(name.substr(0, slash)).c_str(), F_OK) != 0)
        dir.Directory(name.substr(0, slash));
    const std::string path = dir.File(name, text);
    // Sets the mode outright, so it does not depend on the umask or on how the file was created.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  VelbrookTest::TempDir dir;
  std::map<std::string, std::string> saved;
};

TEST_F(ConfigFile, AnExplicitPathFirstThenTheUsersFile) {
  // All three files exist in every case, each with a different host, so the case decides which one
  // is taken and not which one is there.
  const std::string home = Write("home/.config/velbrook/config", "account default\nhost home\n");
  const std::string xdg = Write("xdg/velbrook/config", "account default\nhost xdg\n");
  const std::string given = Write("given", "account default\nhost given\n");
  struct Case {
    const char* name;
    // No value means the variable is unset, which is a different case from one that is set but
    // empty.
    std::optional<std::string> configHome;
    std::string explicitPath;
    std::string file;
  };
  // An explicit path wins even while XDG_CONFIG_HOME points to a usable file. An empty or relative
  // XDG_CONFIG_HOME is passed over as if it were unset.
  const Case cases[] = {
      {"explicit path", dir.Path("xdg"), given, given},
      {"XDG_CONFIG_HOME", dir.Path("xdg"), "", xdg},
      {"~/.config without XDG_CONFIG_HOME", {}, "", home},
      {"~/.config where XDG_CONFIG_HOME is empty", "", "", home},
      {"~/.config where XDG_CONFIG_HOME is relative", "xdg", "", home},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.configHome) {
      ::setenv("XDG_CONFIG_HOME", c.configHome->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    std::string error;
    std::optional<Account> account = LoadAccount(c.explicitPath, "", error);
    ASSERT_TRUE(account) << error;
    EXPECT_EQ(account->file, c.file);
    EXPECT_EQ(account->values.at("host").origin, c.file + ":2");
  }
}

TEST_F(ConfigFile, NoFileMeansNoAccount) {
  // The search ends at this system-wide file, which the test cannot move out of the way, so it can
  // only run where there is none.
  if (::access("/etc/velbrook.conf", F_OK) == 0) GTEST_SKIP() << "/etc/velbrook.conf exists";
  std::string error;
  std::optional<Account> account = LoadAccount("", "", error);
  // Having no configuration is a success as long as no account was named: the caller gets an empty
  // account. Asking for "work" turns the same situation into an error, which lists the places that
  // were searched.
  ASSERT_TRUE(account) << error;
  EXPECT_EQ(account->name, "");
  EXPECT_EQ(account->file, "");
  EXPECT_TRUE(account->values.empty());
  EXPECT_FALSE(LoadAccount("", "work", error));
  EXPECT_EQ(error, "unknown account 'work': no configuration file (neither " + dir.Path("home") +
                       "/.config/velbrook/config nor /etc/velbrook.conf)");
}

TEST_F(ConfigFile, AFileThatCannotBeReadIsAnError) {
  const std::string missing = dir.Path("missing");
  std::string error;
  // A path given by the caller must exist, unlike the usual places, where a missing file is passed
  // over.
  EXPECT_FALSE(LoadAccount(missing, "", error));
  EXPECT_EQ(error, missing + ": No such file or directory");
  const std::string folder = dir.Directory("home/.config");
  dir.Directory("home/.config/velbrook");
  // Makes a directory where the file should be. Something is there but cannot be read, so the
  // search must stop with an error and not go on to the next place.
  dir.Directory("home/.config/velbrook/config");
  EXPECT_FALSE(LoadAccount("", "", error));
  EXPECT_EQ(error, folder + "/velbrook/config: Is a directory");
}

TEST_F(ConfigFile, APasswordOthersCanReadIsRefused) {
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    bool refused;
  };
  // The mode matters only if the file holds a password, and then any read permission for the group
  // or others is too much. A password in account b counts although a is loaded, since the whole
  // file can be read. A passwordeval line holds just a command and is accepted with 0644.
  const Case cases[] = {
      {"password, 0600", "account a\npassword pw\n", 0600, false},
      {"password, 0400", "account a\npassword pw\n", 0400, false},
      {"password, 0640", "account a\npassword pw\n", 0640, true},
      {"password, 0644", "account a\npassword pw\n", 0644, true},
      {"password, 0604", "account a\npassword pw\n", 0604, true},
      {"password of an account not chosen, 0644",
       "account a\nhost h\naccount b\nhost h\npassword pw\n", 0644, true},
      {"no password, 0644", "account a\nhost h\nuser u\n", 0644, false},
      {"passwordeval, 0644", "account a\npasswordeval pass show a\n", 0644, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index of the case makes the name, "c0", "c1" and so on, so each case has a file of its
    // own.
    const std::string path = Write(std::string("c") + std::to_string(&c - cases), c.text, c.mode);
    char mode[8];
    // Four octal digits, as the error prints them: 0640 gives "0640".
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    std::string error;
    std::optional<Account> account = LoadAccount(path, "a", error);
    EXPECT_EQ(!account, c.refused) << error;
    const std::string line = c.text.find("account b") == std::string::npos ? "2" : "5";
    if (c.refused) {
      EXPECT_EQ(error, path + ": holds a password (line " + line + ") but its mode " + mode +
                           " lets others read it; run 'chmod 600 " + path + "'");
    }
  }
}

TEST_F(ConfigFile, AFileOthersCouldChangeIsRefused) {
  // Stands for a user other than the root that runs this test.
  constexpr uid_t kOtherUser = 65534;
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    mode_t folderMode;
    std::string expected;  // the error after the path, where refused
  };
  // The file names a command to run, so whoever could change it could choose that command. Reading
  // is allowed here, as there is no password in it. A folder that others can write to is refused
  // too, because they could put another file in its place; the sticky bit prevents that, so 01777
  // is accepted.
  const Case cases[] = {
      {"private", 0600, ::geteuid(), 0700, ""},
      {"others may read", 0644, ::geteuid(), 0755, ""},
      {"group may write", 0664, ::geteuid(), 0700, "its mode 0664 lets others change it"},
      {"others may write", 0606, ::geteuid(), 0700, "its mode 0606 lets others change it"},
      {"another user's", 0600, kOtherUser, 0700, "it belongs to uid 65534"},
      {"in a folder others may write", 0600, ::geteuid(), 0777, "its folder"},
      {"in a folder the group may write", 0600, ::geteuid(), 0770, "its folder"},
      {"in a sticky folder of root's", 0600, ::geteuid(), 01777, ""},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give a file away";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "f" + std::to_string(&c - cases);
    // The folder is made by Write on the way. Its mode is set last, once the file is in place.
    const std::string path = Write(folder + "/config", "account a\npasswordeval echo pw\n", c.mode);
    ASSERT_EQ(::chown(path.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    ASSERT_EQ(::chmod(dir.Path(folder).c_str(), c.folderMode), 0);
    std::string error;
    const std::optional<Account> account = LoadAccount(path, "a", error);
    EXPECT_EQ(!account, !c.expected.empty()) << error;
    if (c.expected.empty()) continue;
    // Compares only the start of the message: the path, two characters for ": ", and the expected
    // text. What follows, such as the rest of the folder message, is left open, except that a
    // command to run must be suggested.
    EXPECT_EQ(error.substr(0, path.size() + 2 + c.expected.size()), path + ": " + c.expected);
    EXPECT_NE(error.find("; run '"), std::string::npos) << error;
  }
}

TEST(ConfigSample, TheSubmissionAccountUsesStartTls) {
  // VELBROOK_SOURCE_DIR must be defined by the build as a string literal, so the sample is found
  // whatever directory the test runs in.
  const std::string path =
      std::string(VELBROOK_SOURCE_DIR) + "/tests/integration/data/submission.conf";
  std::string error;
  // No account is named, so this also checks that the sample has a default account.
  std::optional<Account> account = LoadAccount(path, "", error);
  ASSERT_TRUE(account) << error;
  EXPECT_EQ(account->name, "default");
  EXPECT_EQ(ServerOf(*account, error), "127.0.0.1:587");
  // The sample must choose STARTTLS, which goes with port 587 above; implicit TLS would be a
  // different mode.
  EXPECT_EQ(TlsModeOf(*account, error), TlsMode::kStartTls);
  EXPECT_EQ(ValueOf(*account, "user"), "carol");
  EXPECT_EQ(ValueOf(*account, "from"), "carol@example.org");
  EXPECT_EQ(ValueOf(*account, "domain"), "client.example.org");
  std::string password;
  EXPECT_TRUE(AccountPassword(*account, password, error)) << error;
  EXPECT_EQ(password, "Pw-secret-4417");
  // Still empty after all the calls above, so none of them reported a problem with the sample.
  EXPECT_EQ(error, "");
}

}  // namespace
