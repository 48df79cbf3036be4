// The record of a failed Send or Relay: the text thrown, its class, the detail, the step under
// way and the reply that caused it, where one did; nothing of an earlier run is left in it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "mail/smtp.h"
#include "message/dkim.h"
#include "scripted_server.h"
#include "thrown_text.h"

namespace {

using namespace Velbrook::SmtpErrors;
using Velbrook::EMail;
using Velbrook::ErrorClass;
using Velbrook::SessionError;
using Velbrook::SMTP;
using Velbrook::SocketErrors::kConnecting;
using Velbrook::SocketErrors::kTimedOut;
using VelbrookTest::kBye;
using VelbrookTest::kGoAhead;
using VelbrookTest::kGreeting;
using VelbrookTest::kOk;
using VelbrookTest::ScriptedServer;
using VelbrookTest::ThrownText;

const std::string kPipeliningEhlo = "250-mail.example\r\n250 PIPELINING\r\n";

Velbrook::SessionOptions Options(bool extended) {
  Velbrook::SessionOptions options = VelbrookTest::TestOptions();
  options.timeout = std::chrono::milliseconds(400);
  options.extendedHello = extended;
  return options;
}

EMail Message(const std::string& recipient = "b@y") {
  return EMail("a@x", recipient, "s", "hello");
}

TEST(SessionError, EachFailureIsRecordedWhereItHappened) {
  struct Case {
    const char* name;
    std::vector<std::string> script;
    bool extended;
    const char* text;
    ErrorClass errorClass;
    std::string step;
    int replyCode;  // 0: no reply caused it
  };
  const Case cases[] = {
      {"refused recipient",
       {kGreeting, kOk, kOk, "550 5.1.1 no such user\r\n", kBye},
       false,
       kRecipientRejected,
       ErrorClass::kRefusal,
       "RCPT TO:<b@y>",
       550},
      {"pipelined refusal names its own command, not the last one",
       {kGreeting, kPipeliningEhlo, kOk, "550 5.1.1 no such user\r\n",
        "554 no valid recipients\r\n", kOk, kBye},
       true,
       kRecipientRejected,
       ErrorClass::kRefusal,
       "RCPT TO:<b@y>",
       550},
      {"closing greeting",
       {"421 busy\r\n"},
       false,
       kServerClosing,
       ErrorClass::kTemporary,
       "the greeting",
       421},
      {"refused message",
       {kGreeting, kOk, kOk, kOk, kGoAhead, "452 4.3.1 full\r\n", kBye},
       false,
       kMessageRejected,
       ErrorClass::kRefusal,
       "end of data",
       452},
      {"time-out after accepted commands",
       {kGreeting, kOk, kOk},
       false,
       kTimedOut,
       ErrorClass::kTemporary,
       "RCPT TO:<b@y>",
       0},
      {"no login mechanism",
       {kGreeting, "250 mail.example\r\n", kBye},
       true,
       kNoLoginMethod,
       ErrorClass::kUnavailable,
       "AUTH",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    const bool login = c.text == kNoLoginMethod;
    SMTP smtp(server.Address(), login ? "u" : "", login ? "pw" : "");
    smtp.SetOptions(Options(c.extended));
    EXPECT_EQ(ThrownText([&] { smtp.Send(Message()); }), c.text);
    const SessionError& error = smtp.LastError();
    EXPECT_EQ(error.text, c.text);
    EXPECT_EQ(error.errorClass, c.errorClass);
    EXPECT_EQ(error.step, c.step);
    EXPECT_EQ(error.detail, smtp.LastErrorDetail());
    EXPECT_FALSE(error.detail.empty());
    ASSERT_EQ(error.reply.has_value(), c.replyCode != 0);
    if (error.reply) {
      EXPECT_EQ(error.reply->code, c.replyCode);
    }
  }
}

// After a time-out the session's last reply is the 250 before it; the record has no reply.
TEST(SessionError, ATimeOutCarriesNoStaleReply) {
  ScriptedServer server({kGreeting, kOk, kOk});
  SMTP smtp(server.Address(), "", "");
  smtp.SetOptions(Options(false));
  EXPECT_EQ(ThrownText([&] { smtp.Send(Message()); }), kTimedOut);
  EXPECT_EQ(smtp.LastReply().code, 250);
  EXPECT_FALSE(smtp.LastError().reply.has_value());
}

// Each Send starts a new record: a success leaves none, and input refused on a second Send
// names the input, not the first session's end.
TEST(SessionError, EachSendStartsAFreshRecord) {
  ScriptedServer server({kGreeting, kOk, kOk, kOk, kGoAhead, kOk, kBye});
  SMTP smtp(server.Address(), "", "");
  smtp.SetOptions(Options(false));
  EXPECT_EQ(ThrownText([&] { smtp.Send(Message()); }), VelbrookTest::kNothingThrown);
  EXPECT_EQ(smtp.LastError().text, nullptr);
  EXPECT_FALSE(smtp.LastError().reply.has_value());
  EXPECT_TRUE(smtp.LastError().step.empty());

  EXPECT_EQ(ThrownText([&] { smtp.Send(Message("b@y\r\nDATA")); }), kInvalidRecipient);
  EXPECT_EQ(smtp.LastError().text, kInvalidRecipient);
  EXPECT_EQ(smtp.LastError().errorClass, ErrorClass::kInvalidInput);
  EXPECT_EQ(smtp.LastError().step, "checking the input");
  EXPECT_FALSE(smtp.LastError().reply.has_value());
  EXPECT_EQ(smtp.LastReply().code, 221);  // as before: the session's, not the failure's
}

TEST(SessionError, AConnectionNobodyTakesIsAFailedConnect) {
  VelbrookTest::Listener refusing(false);
  SMTP smtp(refusing.Address(), "", "");
  smtp.SetOptions(Options(false));
  EXPECT_EQ(ThrownText([&] { smtp.Send(Message()); }), kConnecting);
  EXPECT_EQ(smtp.LastError().step, "connecting");
  EXPECT_EQ(smtp.LastError().errorClass, ErrorClass::kTemporary);
}

TEST(SessionError, ARelayedFileThatCannotBeReadIsRecordedBeforeConnecting) {
  SMTP smtp("127.0.0.1:1", "", "");
  smtp.SetOptions(Options(false));
  const int closed = 1000;  // no descriptor of this test
  EXPECT_NE(ThrownText([&] { smtp.Relay("a@x", {"b@y"}, closed); }), VelbrookTest::kNothingThrown);
  EXPECT_EQ(smtp.LastError().step, "reading the message");
  EXPECT_EQ(smtp.LastError().errorClass, ErrorClass::kIO);
}

// Both ways of sending read the keys before connecting: the port here takes no connection.
TEST(SessionError, ADkimKeyThatCannotBeReadIsRecordedBeforeConnecting) {
  SMTP smtp("127.0.0.1:1", "", "");
  Velbrook::SessionOptions options = Options(false);
  options.dkim.push_back({"example.org", "sel", "/nonexistent/dkim.pem", {}});
  smtp.SetOptions(options);
  for (bool relay : {false, true}) {
    SCOPED_TRACE(relay ? "Relay" : "Send");
    const std::string thrown = ThrownText([&] {
      if (!relay) return smtp.Send(Message());
      // The figures are given, so the file is not read before the keys are.
      smtp.Relay("a@x", {"b@y"}, STDIN_FILENO, Velbrook::MessageFigures{}, false);
    });
    EXPECT_EQ(thrown, Velbrook::DkimErrors::kKeyUnreadable);
    EXPECT_EQ(smtp.LastError().step, "reading the DKIM keys");
    EXPECT_EQ(smtp.LastError().errorClass, ErrorClass::kUnreadableFile);
    EXPECT_NE(smtp.LastErrorDetail().find("/nonexistent/dkim.pem"), std::string::npos);
  }
}

}  // namespace
