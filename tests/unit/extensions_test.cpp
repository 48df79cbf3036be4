// What the session does with what the server offers: EHLO or HELO, SIZE, SMTPUTF8, and
// recipients the server refuses while others are accepted.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "mail/smtp.h"
#include "scripted_server.h"
#include "thrown_text.h"

namespace {

using namespace Velbrook::SmtpErrors;
using Velbrook::EMail;
using Velbrook::SessionOptions;
using Velbrook::SMTP;
using VelbrookTest::kBye;
using VelbrookTest::kGoAhead;
using VelbrookTest::kGreeting;
using VelbrookTest::kOk;
using VelbrookTest::kTransaction;
using VelbrookTest::Script;
using VelbrookTest::ScriptedServer;
using VelbrookTest::ThrownText;
using List = std::list<std::string>;

const std::string kPlainEhlo = "250-mail.example\r\n250 8BITMIME\r\n";

SessionOptions WithFallback() {
  SessionOptions options = VelbrookTest::TestOptions();
  options.extendedHello = true;
  options.heloFallback = true;
  return options;
}

// What the client wrote before its first MAIL, or everything if it wrote none.
std::string Opening(const std::string& written) {
  return written.substr(0, written.find("MAIL FROM:"));
}

TEST(Greeting, FallsBackToHeloOnlyWhereEhloIsUnknown) {
  struct Case {
    const char* name;
    std::string ehloReply;
    std::vector<std::string> rest;
    const char* error;
    std::string opening;
  };
  const std::string both = "EHLO client.example\r\nHELO client.example\r\n";
  const Case cases[] = {
      {"taken", kPlainEhlo, Script({kTransaction, {kBye}}), VelbrookTest::kNothingThrown,
       "EHLO client.example\r\n"},
      {"500", "500 5.5.1 unknown\r\n", Script({{kOk}, kTransaction, {kBye}}),
       VelbrookTest::kNothingThrown, both},
      {"502", "502 not implemented\r\n", Script({{kOk}, kTransaction, {kBye}}),
       VelbrookTest::kNothingThrown, both},
      {"504", "504 no\r\n", Script({{kOk}, kTransaction, {kBye}}), VelbrookTest::kNothingThrown,
       both},
      {"550", "550 no\r\n", Script({{kOk}, kTransaction, {kBye}}), VelbrookTest::kNothingThrown,
       both},
      {"HELO refused too",
       "500 unknown\r\n",
       {"501 bad name\r\n", kBye},
       kHeloRejected,
       both + "QUIT\r\n"},
      {"554 is no fallback",
       "554 go away\r\n",
       {kBye},
       kEhloRejected,
       "EHLO client.example\r\nQUIT\r\n"},
      {"451 is no fallback",
       "451 later\r\n",
       {kBye},
       kEhloRejected,
       "EHLO client.example\r\nQUIT\r\n"},
      {"421 ends the session", "421 closing\r\n", {kOk}, kServerClosing, "EHLO client.example\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> script{kGreeting, c.ehloReply};
    script.insert(script.end(), c.rest.begin(), c.rest.end());
    ScriptedServer server(script);
    SMTP smtp(server.Address(), "", "");
    smtp.SetOptions(WithFallback());
    EXPECT_EQ(ThrownText([&] { smtp.Send(EMail("a@x", "b@y", "s", "hello")); }), c.error);
    const std::string written = server.ReceivedOnFirst();
    EXPECT_EQ(Opening(written), c.opening);
    EXPECT_EQ(smtp.Delivered(), c.error == VelbrookTest::kNothingThrown ? 1u : 0u);
  }
}

// Without the fallback an EHLO refusal ends the session as before; with it, a session that
// needs EHLO for a login does not fall back to HELO, which cannot carry one.
TEST(Greeting, RefusedEhloEndsTheSessionWhereHeloWillNotDo) {
  struct Case {
    const char* name;
    bool fallback;
    std::string user;
  };
  const Case cases[] = {{"no fallback", false, ""}, {"login wanted", true, "carol"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({kGreeting, "502 unknown\r\n", kBye});
    SMTP smtp(server.Address(), c.user, "pw");
    SessionOptions options = WithFallback();
    options.heloFallback = c.fallback;
    smtp.SetOptions(options);
    EXPECT_EQ(ThrownText([&] { smtp.Send(EMail("a@x", "b@y", "s", "hello")); }), kEhloRejected);
    EXPECT_EQ(smtp.LastReply().code, 502);
    EXPECT_EQ(server.ReceivedOnFirst(), "EHLO client.example\r\nQUIT\r\n");
  }
}

}  // namespace
