// Delivery status notifications (RFC 3461) and LMTP (RFC 2033) in the session: the parameters
// on MAIL and RCPT, the refusal of a server without DSN, LHLO, and one verdict per accepted
// recipient after the final ".", in step with the replies that follow.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <list>
#include <string>
#include <vector>

#include "mail/dsn.h"
#include "mail/smtp.h"
#include "scripted_server.h"
#include "temp_dir.h"
#include "thrown_text.h"

namespace {

using namespace Velbrook::SmtpErrors;
using Velbrook::EMail;
using Velbrook::Protocol;
using Velbrook::SessionOptions;
using Velbrook::SMTP;
using VelbrookTest::kBye;
using VelbrookTest::kGoAhead;
using VelbrookTest::kGreeting;
using VelbrookTest::kNothingThrown;
using VelbrookTest::kOk;
using VelbrookTest::Script;
using VelbrookTest::ScriptedServer;
using VelbrookTest::TestOptions;
using VelbrookTest::ThrownText;
using List = std::list<std::string>;

const std::string kDsnEhlo = "250-mail.example\r\n250 DSN\r\n";
const std::string kLhlo = "250-lmtp.example\r\n250 ENHANCEDSTATUSCODES\r\n";
const std::string kPipeliningLhlo = "250-lmtp.example\r\n250 PIPELINING\r\n";

EMail Message(List to) {
  return EMail("a@example.org", std::move(to), "s", "text");
}

std::vector<std::string> CommandLines(const std::string& written) {
  std::vector<std::string> lines;
  bool inData = false;
  for (std::size_t start = 0, end; (end = written.find("\r\n", start)) != std::string::npos;
       start = end + 2) {
    const std::string line = written.substr(start, end - start);
    if (!inData || line == ".") lines.push_back(line);
    if (line == "DATA" || line == ".") inData = line == "DATA";
  }
  return lines;
}

SessionOptions Extended() {
  SessionOptions options = TestOptions();
  options.extendedHello = true;
  return options;
}

SessionOptions Lmtp(bool allowRefused = false) {
  SessionOptions options = TestOptions();
  options.protocol = Protocol::kLmtp;
  options.allowRefusedRecipients = allowRefused;
  return options;
}

struct Outcome {
  std::string thrown;
  std::vector<std::string> commands;
  int lastCode = 0;
  std::size_t delivered = 0;
  std::vector<std::string> refused;
};

Outcome Deliver(const std::vector<std::string>& script, const SessionOptions& options,
                const std::list<EMail>& messages) {
  ScriptedServer server(script);
  SMTP session(server.Address(), "", "");
  session.SetOptions(options);
  Outcome outcome;
  outcome.thrown = ThrownText([&] { session.Send(messages); });
  outcome.commands = CommandLines(server.ReceivedOnFirst());
  outcome.lastCode = session.LastReply().code;
  outcome.delivered = session.Delivered();
  for (const auto& refused : session.RefusedRecipients())
    outcome.refused.push_back(refused.address + " " + std::to_string(refused.reply.code));
  return outcome;
}

TEST(Dsn, XtextEscapesPlusEqualsAndWhatIsNotPrintable) {
  EXPECT_EQ(Velbrook::Xtext("queue-42"), "queue-42");
  EXPECT_EQ(Velbrook::Xtext("a+b=c d\x7f\xc3"), "a+2Bb+3Dc+20d+7F+C3");
  EXPECT_EQ(Velbrook::Xtext(""), "");
}

TEST(Dsn, TheParametersGoOnMailAndEachRcpt) {
  SessionOptions options = Extended();
  options.dsn = {"SUCCESS,FAILURE", "HDRS", "id 1"};
  const Outcome outcome =
      Deliver(Script({{kGreeting, kDsnEhlo, kOk, kOk, kOk, kGoAhead, kOk, kBye}}), options,
              {Message({"b@example.org", "c@example.org"})});
  EXPECT_EQ(outcome.thrown, kNothingThrown);
  EXPECT_EQ(outcome.commands,
            (std::vector<std::string>{
                "EHLO client.example", "MAIL FROM:<a@example.org> RET=HDRS ENVID=id+201",
                "RCPT TO:<b@example.org> NOTIFY=SUCCESS,FAILURE",
                "RCPT TO:<c@example.org> NOTIFY=SUCCESS,FAILURE", "DATA", ".", "QUIT"}));
}

TEST(Dsn, NothingAskedForAddsNothingAndAServerWithoutDsnIsRefusedBeforeMail) {
  const struct {
    Velbrook::DsnRequest dsn;
    std::string ehlo;
    std::string thrown;
    std::string mail;  // the MAIL command, "" where none went out
  } cases[] = {
      {{}, kDsnEhlo, kNothingThrown, "MAIL FROM:<a@example.org>"},
      {{"NEVER", "", ""}, "250 mail.example\r\n", kNoDsn, ""},
      {{"", "FULL", ""}, "250 mail.example\r\n", kNoDsn, ""},
      {{"", "", "x"}, "250 mail.example\r\n", kNoDsn, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn.notify + c.dsn.ret + c.dsn.envelopeId);
    SessionOptions options = Extended();
    options.dsn = c.dsn;
    const Outcome outcome = Deliver(Script({{kGreeting, c.ehlo, kOk, kOk, kGoAhead, kOk, kBye}}),
                                    options, {Message({"b@example.org"})});
    EXPECT_EQ(outcome.thrown, c.thrown);
    EXPECT_EQ(outcome.commands[1], c.mail.empty() ? "QUIT" : c.mail);
  }
}

TEST(Lmtp, GreetsWithLhloAndTakesOneVerdictPerRecipient) {
  const struct {
    const char* name;
    std::string verdicts;
    bool allowRefused;
    std::string thrown;
    int lastCode;
    std::vector<std::string> refused;
  } cases[] = {
      {"both delivered", "250 2.0.0 a ok\r\n250 2.0.0 b ok\r\n", false, kNothingThrown, 221, {}},
      {"the second refused", "250 2.0.0 ok\r\n550 5.1.1 no\r\n", false, kMessageRejected, 550, {}},
      {"the first refused, the second read all the same",
       "452 4.2.2 full\r\n250 2.0.0 ok\r\n",
       false,
       kMessageRejected,
       452,
       {}},
      {"a refusal passed over",
       "250 2.0.0 ok\r\n452 4.2.2 full\r\n",
       true,
       kNothingThrown,
       221,
       {"c@example.org 452"}},
      {"every one refused",
       "550 5.1.1 no\r\n452 4.2.2 full\r\n",
       true,
       kMessageRejected,
       452,
       {"b@example.org 550", "c@example.org 452"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome =
        Deliver(Script({{kGreeting, kLhlo, kOk, kOk, kOk, kGoAhead, c.verdicts, kBye}}),
                Lmtp(c.allowRefused), {Message({"b@example.org", "c@example.org"})});
    EXPECT_EQ(outcome.thrown, c.thrown);
    EXPECT_EQ(outcome.commands.front(), "LHLO client.example");
    EXPECT_EQ(outcome.commands.back(), "QUIT");
    EXPECT_EQ(outcome.lastCode, c.lastCode);
    EXPECT_EQ(outcome.refused, c.refused);
    EXPECT_EQ(outcome.delivered, c.thrown == kNothingThrown ? 1u : 0u);
  }
}

// A recipient refused at RCPT has no verdict to wait for: reading one would take the reply to
// QUIT, or wait for the time limit.
TEST(Lmtp, OnlyAcceptedRecipientsHaveVerdicts) {
  const Outcome outcome = Deliver(Script({{kGreeting, kLhlo, kOk, "550 5.1.1 unknown\r\n", kOk,
                                           kGoAhead, "250 2.0.0 c ok\r\n", kBye}}),
                                  Lmtp(true), {Message({"b@example.org", "c@example.org"})});
  EXPECT_EQ(outcome.thrown, kNothingThrown);
  EXPECT_EQ(outcome.refused, std::vector<std::string>{"b@example.org 550"});
  EXPECT_EQ(outcome.lastCode, 221);
}

TEST(Lmtp, PipelinedMessagesStayInStepWithTheirVerdicts) {
  EMail second = Message({"d@example.org"});
  second.AddBlindCopyRecipient("e@example.org");
  const Outcome outcome =
      Deliver(Script({{kGreeting, kPipeliningLhlo, kOk, kOk, kOk, kGoAhead,
                       "250 2.0.0 b\r\n250 2.0.0 c\r\n", kOk, kOk, kGoAhead, "250 2.0.0 d\r\n", kOk,
                       kOk, kGoAhead, "250 2.0.0 e\r\n", kBye}}),
              Lmtp(), {Message({"b@example.org", "c@example.org"}), second});
  EXPECT_EQ(outcome.thrown, kNothingThrown);
  EXPECT_EQ(outcome.delivered, 2u);
  EXPECT_EQ(outcome.lastCode, 221);
}

// A file that BDAT could take as it lies still goes after DATA: LMTP's verdicts, one for each
// recipient, follow the final ".".
TEST(Lmtp, ARelayedFileGoesAfterDataEvenWhereChunkingIsOffered) {
  VelbrookTest::TempDir dir;
  const int file =
      ::open(dir.File("message", "Subject: s\r\n\r\nbody\r\n").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  ScriptedServer server(Script({{kGreeting, "250-lmtp.example\r\n250 CHUNKING\r\n", kOk, kOk, kOk,
                                 kGoAhead, "250 2.0.0 b ok\r\n452 4.2.2 c full\r\n", kBye}}));
  SMTP session(server.Address(), "", "");
  session.SetOptions(Lmtp(true));
  const std::string thrown = ThrownText([&] {
    session.Relay("a@example.org", {"b@example.org", "c@example.org"}, file);
  });
  ::close(file);
  EXPECT_EQ(thrown, kNothingThrown);
  EXPECT_EQ(CommandLines(server.ReceivedOnFirst()),
            (std::vector<std::string>{"LHLO client.example", "MAIL FROM:<a@example.org>",
                                      "RCPT TO:<b@example.org>", "RCPT TO:<c@example.org>", "DATA",
                                      ".", "QUIT"}));
  ASSERT_EQ(session.RefusedRecipients().size(), 1u);
  EXPECT_EQ(session.RefusedRecipients().front().address, "c@example.org");
  EXPECT_EQ(session.Delivered(), 1u);
}

TEST(Lmtp, NeverHeloAndARefusedLhloSaysLhlo) {
  SessionOptions options = Lmtp();
  options.heloFallback = true;
  const Outcome outcome = Deliver(Script({{kGreeting, "500 unknown command\r\n", kBye}}), options,
                                  {Message({"b@example.org"})});
  EXPECT_EQ(outcome.thrown, kLhloRejected);
  EXPECT_EQ(outcome.commands, (std::vector<std::string>{"LHLO client.example", "QUIT"}));
}

}  // namespace
