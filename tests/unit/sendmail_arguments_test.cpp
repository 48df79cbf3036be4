/*
 * Runs command lines in the style of sendmail through ParseSendmailArguments and checks the fields
 * of the result, or the error text where no result comes back. Each test calls Parse, which turns
 * a list of strings into the argc and argv a main function would get. The tables cover the options
 * that known callers write, the account options, the queue modes, refused options and the requests
 * for delivery status.
 */
#include "tool/sendmail_arguments.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Velbrook::Tool::ParseSendmailArguments;
using Velbrook::Tool::SendmailArguments;
using Strings = std::vector<std::string>;

// Takes the strings by value because argv needs writable characters. That copy is gone once Parse
// returns, so the parsed result must not point into it.
std::optional<SendmailArguments> Parse(Strings args, std::string& error) {
  // The program name has to go in before any pointer is taken, since inserting moves the strings
  // and may reallocate the vector.
  args.insert(args.begin(), "sendmail");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  // As in main, a null pointer closes argv and is not counted in argc.
  argv.push_back(nullptr);
  return ParseSendmailArguments(static_cast<int>(args.size()), argv.data(), error);
}

// The command lines the callers of /usr/sbin/sendmail write, as they write them.
TEST(SendmailArguments, TakesWhatItsCallersWrite) {
  struct Case {
    const char* caller;
    Strings args;
    bool fromHeader;
    bool dotEnds;
    // No value means the option was not given, which is different from an option given with an
    // empty text.
    std::optional<std::string> sender;
    std::optional<std::string> name;
    Strings recipients;
  };
  const Case cases[] = {
      {"cron",
       {"-i", "-FCronDaemon", "-B8BITMIME", "-oem", "root"},
       false,
       false,
       {},
       "CronDaemon",
       {"root"}},
      {"git send-email",
       {"-i", "-f", "a@x.org", "b@y.org", "c@z.org"},
       false,
       false,
       "a@x.org",
       {},
       {"b@y.org", "c@z.org"}},
      {"mutt",
       {"-oem", "-oi", "--", "b@y.org", "-dash@z.org"},
       false,
       false,
       {},
       {},
       {"b@y.org", "-dash@z.org"}},
      {"PHP mail()", {"-t", "-i"}, true, false, {}, {}, {}},
      {"no -i: a dot ends the input", {"b@y.org"}, false, true, {}, {}, {"b@y.org"}},
      {"accepted without action",
       {"-odi", "-odb", "-oQ/var/spool", "-B7BIT", "-B", "8BITMIME", "-bm", "-N", "never", "-R",
        "hdrs", "-V", "envid", "-Xlog", "-oee", "b@y.org"},
       false,
       true,
       {},
       {},
       {"b@y.org"}},
      {"-f and -F joined and apart",
       {"-fa@x.org", "-F", "Robot", "b@y.org"},
       false,
       true,
       "a@x.org",
       "Robot",
       {"b@y.org"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caller);
    std::string error;
    std::optional<SendmailArguments> parsed = Parse(c.args, error);
    // The checks below dereference the result, so a refused command line has to stop the test
    // here.
    ASSERT_TRUE(parsed.has_value()) << error;
    EXPECT_EQ(parsed->recipientsFromHeader, c.fromHeader);
    EXPECT_EQ(parsed->dotEndsInput, c.dotEnds);
    EXPECT_EQ(parsed->sender, c.sender);
    EXPECT_EQ(parsed->senderName, c.name);
    EXPECT_EQ(parsed->recipients, c.recipients);
  }
}

TEST(SendmailArguments, AccountsAsVelbrookSendTakesThem) {
  std::string error;
  std::optional<SendmailArguments> parsed =
      Parse({"-C", "/etc/mail.conf", "-a", "work", "-v", "b@y.org"}, error);
  ASSERT_TRUE(parsed.has_value()) << error;
  EXPECT_EQ(parsed->configFile, "/etc/mail.conf");
  EXPECT_EQ(parsed->account, "work");
  EXPECT_TRUE(parsed->verbose);
}

TEST(SendmailArguments, QueueModes) {
  using Mode = SendmailArguments::Mode;
  // -q and -qf select different modes, and the queue modes parse without a recipient. Other
  // options may stand before or after the one that sets the mode.
  const struct {
    Strings args;
    Mode mode;
  } cases[] = {
      {{"b@y.org"}, Mode::kSend},
      {{"-q"}, Mode::kRunQueue},
      {{"-qf", "-v"}, Mode::kRunWholeQueue},
      {{"-C", "/etc/mail.conf", "-bp"}, Mode::kListQueue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::string error;
    std::optional<SendmailArguments> parsed = Parse(c.args, error);
    ASSERT_TRUE(parsed.has_value()) << error;
    EXPECT_EQ(parsed->mode, c.mode);
  }
}

TEST(SendmailArguments, AnyOtherOptionIsNamed) {
  const struct {
    Strings args;
    const char* mentioned;
  } cases[] = {
      {{"-q15m"}, "'-q15m'"},
      {{"-bs"}, "'-bs'"},
      {{"--frobnicate"}, "'--frobnicate'"},
      {{"-f"}, "'-f' needs a value"},
      {{"-i", "-x", "b@y.org"}, "'-x'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::string error;
    EXPECT_FALSE(Parse(c.args, error).has_value());
    EXPECT_NE(error.find(c.mentioned), std::string::npos) << error;
  }
}

TEST(SendmailArguments, DeliveryStatusRequestsInTheWordsOfRfc3461) {
  const struct {
    Strings args;
    std::optional<std::string> notify;
    std::optional<std::string> ret;
    std::optional<std::string> envelopeId;
  } cases[] = {
      {{"-N", "success,delay", "-R", "hdrs", "-V", "id+1"}, "SUCCESS,DELAY", "HDRS", "id+1"},
      {{"-Nnever", "-Rfull"}, "NEVER", "FULL", {}},
      {{"-N", "off", "-R", "off"}, "", "", {}},
      {{"b@y.org"}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::string error;
    std::optional<SendmailArguments> parsed = Parse(c.args, error);
    ASSERT_TRUE(parsed.has_value()) << error;
    EXPECT_EQ(parsed->dsnNotify, c.notify);
    EXPECT_EQ(parsed->dsnReturn, c.ret);
    EXPECT_EQ(parsed->envelopeId, c.envelopeId);
  }
  // "never" excludes the other conditions, as RFC 3461 requires, so "never,failure" is refused
  // although each word is valid alone.
  for (const Strings& args :
       {Strings{"-N", "always"}, Strings{"-N", "never,failure"}, Strings{"-R", "body"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    std::string error;
    EXPECT_FALSE(Parse(args, error).has_value());
    // Finding the text at position 0 means the message starts with it. What follows "expected" is
    // left open.
    EXPECT_EQ(error.rfind("option " + args[0] + ": expected", 0), 0u) << error;
  }
}

TEST(SendmailArguments, HelpAndVersion) {
  std::string error;
  // Help and version need no recipient beside them.
  EXPECT_TRUE(Parse({"--help"}, error)->help);
  EXPECT_TRUE(Parse({"--version"}, error)->version);
  EXPECT_FALSE(Parse({"b@y.org"}, error)->help);
}

}  // namespace
