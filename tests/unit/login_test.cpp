/*
 * Drives the SMTP client against a scripted server and checks its login: which mechanism it picks
 * from the EHLO reply, which bytes it writes, how it stops on a refusal, and that its trace hides
 * the credentials. RunSession plays one list of replies, sends one small mail, and gathers what
 * the server received and what the client traced, threw and kept as its last reply. The tests
 * compare that record with literal bytes. Replies must stand in the order the client asks for
 * them, because a script is a plain sequence.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "mail/smtp.h"
#include "reference_codecs.h"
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
using VelbrookTest::ReferenceBase64;
using VelbrookTest::Script;
using VelbrookTest::ScriptedServer;
using VelbrookTest::TestOptions;
using VelbrookTest::ThrownText;
using Replies = std::vector<std::string>;

const std::string kEhlo = "EHLO client.example\r\n";
// Offers both mechanisms, so its rows also show that PLAIN is preferred. It offers SIZE too, which
// makes the client add a SIZE parameter to MAIL FROM.
const std::string kPlainEhlo = "250-mail.example\r\n250-SIZE 1000\r\n250 AUTH PLAIN LOGIN\r\n";
const std::string kLoginEhlo = "250-mail.example\r\n250 AUTH LOGIN\r\n";
const std::string kEmptyChallenge = "334 \r\n";
const std::string kUserChallenge = "334 VXNlcm5hbWU6\r\n";
const std::string kPasswordChallenge = "334 UGFzc3dvcmQ6\r\n";
const std::string kAccepted = "235 accepted\r\n";
const std::string kRefused = "535 5.7.8 bad credentials\r\n";
const std::string kTransactionStart = "MAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\n";

// What the server says between its EHLO reply and the mail. PLAIN takes two replies, since the
// credentials go on a line of their own after the challenge; LOGIN takes three, with one challenge
// each for user and password.
const Replies kPlainLogin = {kEmptyChallenge, kAccepted};
const Replies kLoginLogin = {kUserChallenge, kPasswordChallenge, kAccepted};

// The NUL bytes are built as one-character strings because a literal "\0" would add nothing. For u
// and pw the five bytes NUL u NUL p w encode to AHUAcHc=, the text in the tables below.
std::string Plain(const std::string& user, const std::string& password) {
  return ReferenceBase64(std::string(1, '\0') + user + std::string(1, '\0') + password);
}

struct Session {
  std::string received;
  std::vector<std::string> trace;
  std::string thrown;
  int lastCode = 0;
  std::string detail;
};

// Runs one whole session. The results are copied out while the server and client still exist, and
// a failed Send is turned into text, so the last reply and the detail can be read after it.
Session RunSession(const Replies& script, const std::string& user, const std::string& password) {
  ScriptedServer server(script);
  SMTP smtp(server.Address(), user, password);
  Session session;
  SessionOptions options = TestOptions();
  options.trace = [&session](const std::string& line) { session.trace.push_back(line); };
  smtp.SetOptions(options);
  session.thrown = ThrownText([&] { smtp.Send(EMail("a@x", "b@y", "s", "hello")); });
  session.lastCode = smtp.LastReply().code;
  session.detail = smtp.LastErrorDetail();
  session.received = server.ReceivedOnFirst();
  return session;
}

std::string Prefix(const std::string& text, std::size_t length) {
  return text.substr(0, std::min(length, text.size()));
}

TEST(SmtpLogin, SendsCredentialsByTheOfferedMechanism) {
  struct Case {
    const char* name;
    std::string ehlo;
    Replies exchange;
    std::string user;
    std::string password;
    std::string written;  // from AUTH up to the transaction
  };
  // Long enough to show a line break put in by the encoder: 300 + 300 letters and 2 NULs are 602
  // bytes, or 804 characters of Base64, which have to stay on one line.
  const std::string longUser(300, 'u');
  const std::string longPassword(300, 'p');
  // The rows cover how the AUTH line is read: order does not matter, names match in either case
  // but only as whole words, so PLAINX is not PLAIN, and the AUTH= spelling counts as well.
  const Case cases[] = {
      {"PLAIN", kPlainEhlo, kPlainLogin, "u", "pw", "AUTH PLAIN\r\nAHUAcHc=\r\n"},
      {"LOGIN only", kLoginEhlo, kLoginLogin, "u", "pw", "AUTH LOGIN\r\ndQ==\r\ncHc=\r\n"},
      {"PLAIN listed after LOGIN", "250-mail.example\r\n250 AUTH LOGIN PLAIN\r\n", kPlainLogin, "u",
       "pw", "AUTH PLAIN\r\nAHUAcHc=\r\n"},
      {"old AUTH= form", "250-mail.example\r\n250 AUTH=PLAIN\r\n", kPlainLogin, "u", "pw",
       "AUTH PLAIN\r\nAHUAcHc=\r\n"},
      {"old and new form", "250-mail.example\r\n250-AUTH=LOGIN\r\n250 AUTH LOGIN\r\n", kLoginLogin,
       "u", "pw", "AUTH LOGIN\r\ndQ==\r\ncHc=\r\n"},
      {"lower case", "250-mail.example\r\n250 auth plain\r\n", kPlainLogin, "u", "pw",
       "AUTH PLAIN\r\nAHUAcHc=\r\n"},
      {"mixed case LOGIN", "250-mail.example\r\n250 Auth Login\r\n", kLoginLogin, "u", "pw",
       "AUTH LOGIN\r\ndQ==\r\ncHc=\r\n"},
      {"PLAIN only as part of a name", "250-mail.example\r\n250 AUTH PLAINX CRAM-MD5 LOGIN\r\n",
       kLoginLogin, "u", "pw", "AUTH LOGIN\r\ndQ==\r\ncHc=\r\n"},
      {"empty password", kPlainEhlo, kPlainLogin, "u", "", "AUTH PLAIN\r\nAHUA\r\n"},
      {"long credentials on one line", kPlainEhlo, kPlainLogin, longUser, longPassword,
       "AUTH PLAIN\r\n" + Plain(longUser, longPassword) + "\r\n"},
      {"8-bit password", kLoginEhlo, kLoginLogin, "u", "p\xc3\xa4ss",
       "AUTH LOGIN\r\ndQ==\r\n" + ReferenceBase64("p\xc3\xa4ss") + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session = RunSession(Script({{kGreeting, c.ehlo}, c.exchange, kTransaction, {kBye}}),
                                 c.user, c.password);
    EXPECT_EQ(session.thrown, VelbrookTest::kNothingThrown) << session.detail;
    const std::string expected = kEhlo + c.written + kTransactionStart;
    // Where the EHLO reply offers SIZE, MAIL carries it; its value is tested on its own.
    const std::string received =
        std::regex_replace(session.received, std::regex(" SIZE=[0-9]+\r\n"), "\r\n");
    EXPECT_EQ(Prefix(received, expected.size()), expected);
    EXPECT_EQ(session.received.find("{"), std::string::npos) << session.received;
    // The search begins just past the four letters of the first AUTH, which directly follows EHLO.
    EXPECT_EQ(session.received.find("AUTH", kEhlo.size() + 4), std::string::npos)
        << "a second AUTH in " << session.received;
    const std::string end = ".\r\nQUIT\r\n";
    // The min keeps the start of the substring at 0 when less than the ending was received; the
    // unsigned subtraction would otherwise wrap and substr would throw.
    EXPECT_EQ(session.received.substr(session.received.size() -
                                      std::min(session.received.size(), end.size())),
              end);
  }
}

// The empty user alone decides: a password without one is ignored. The greeting is HELO, whose
// reply offers no SIZE, so MAIL FROM can be compared without stripping.
TEST(SmtpLogin, WithoutAUserGreetsWithHeloAndNeverLogsIn) {
  for (const char* password : {"", "pw"}) {
    SCOPED_TRACE(password);
    Session session = RunSession(Script({{kGreeting, kOk}, kTransaction, {kBye}}), "", password);
    EXPECT_EQ(session.thrown, VelbrookTest::kNothingThrown) << session.detail;
    const std::string expected = "HELO client.example\r\n" + kTransactionStart;
    EXPECT_EQ(Prefix(session.received, expected.size()), expected);
    EXPECT_EQ(session.received.find("AUTH"), std::string::npos) << session.received;
    EXPECT_EQ(session.received.find("EHLO"), std::string::npos) << session.received;
  }
}

TEST(SmtpLogin, NoSupportedMechanismStopsBeforeAnyAuth) {
  const char* const ehloReplies[] = {
      "250 mail.example\r\n",
      "250-mail.example\r\n250 SIZE 1000\r\n",
      "250-mail.example\r\n250 AUTH CRAM-MD5 XOAUTH2\r\n",
      "250-mail.example\r\n250 AUTH\r\n",
      "250-mail.example\r\n250 AUTHENTICATE PLAIN\r\n",
      "250-mail.example\r\n250 X-AUTH PLAIN\r\n",
      "250-mail.example\r\n250 SIZE PLAIN LOGIN\r\n",
  };
  for (const char* ehlo : ehloReplies) {
    SCOPED_TRACE(testing::PrintToString(std::string(ehlo)));
    // The script goes on through login and mail, so a client that wrongly continued would be
    // answered and its commands would show up in received.
    Session session =
        RunSession(Script({{kGreeting, ehlo}, kPlainLogin, kTransaction, {kBye}}), "u", "pw");
    EXPECT_EQ(session.thrown, kNoLoginMethod);
    EXPECT_EQ(Prefix(session.received, kEhlo.size()), kEhlo);
    EXPECT_EQ(session.received.find("AUTH"), std::string::npos) << session.received;
    EXPECT_EQ(session.received.find("MAIL FROM"), std::string::npos) << session.received;
    EXPECT_FALSE(session.detail.empty());
  }
}

TEST(SmtpLogin, RefusalAtAnyStepEndsTheSessionBeforeMail) {
  struct Case {
    const char* name;
    Replies script;
    const char* error;
    int code;
    std::string written;  // everything after EHLO, before QUIT
  };
  // The last row answers AUTH with a success code before any credentials were sent; that is a
  // failure too, and the credentials must stay unsent.
  const Case cases[] = {
      {"EHLO refused", {kGreeting, "502 no EHLO\r\n", kBye}, kEhloRejected, 502, ""},
      {"PLAIN credentials refused",
       {kGreeting, kPlainEhlo, kEmptyChallenge, kRefused, kBye},
       kAuthenticationFailed,
       535,
       "AUTH PLAIN\r\nAHUAcHc=\r\n"},
      {"AUTH PLAIN refused",
       {kGreeting, kPlainEhlo, "504 not now\r\n", kBye},
       kAuthenticationFailed,
       504,
       "AUTH PLAIN\r\n"},
      {"LOGIN user refused",
       {kGreeting, kLoginEhlo, kUserChallenge, kRefused, kBye},
       kAuthenticationFailed,
       535,
       "AUTH LOGIN\r\ndQ==\r\n"},
      {"LOGIN password refused",
       {kGreeting, kLoginEhlo, kUserChallenge, kPasswordChallenge, kRefused, kBye},
       kAuthenticationFailed,
       535,
       "AUTH LOGIN\r\ndQ==\r\ncHc=\r\n"},
      {"AUTH LOGIN refused",
       {kGreeting, kLoginEhlo, "504 not now\r\n", kBye},
       kAuthenticationFailed,
       504,
       "AUTH LOGIN\r\n"},
      {"success code where a challenge belongs",
       {kGreeting, kPlainEhlo, kAccepted, kBye},
       kAuthenticationFailed,
       235,
       "AUTH PLAIN\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session = RunSession(c.script, "u", "pw");
    EXPECT_EQ(session.thrown, c.error);
    // The refusal has to survive as the last reply although QUIT is still exchanged after it.
    EXPECT_EQ(session.lastCode, c.code);
    EXPECT_EQ(session.received, kEhlo + c.written + "QUIT\r\n");
    for (const char* secret : {"pw", "AHUAcHc=", "cHc="})
      EXPECT_EQ(session.detail.find(secret), std::string::npos) << session.detail;
  }
}

// A 421 means the server is closing the connection, so unlike the refusals above no QUIT follows,
// and the script has no reply for one.
TEST(SmtpLogin, ClosingReplyToTheCredentialsWritesNothingMore) {
  Session session =
      RunSession({kGreeting, kPlainEhlo, kEmptyChallenge, "421 shutting down\r\n"}, "u", "pw");
  EXPECT_EQ(session.thrown, kServerClosing);
  EXPECT_EQ(session.received, kEhlo + "AUTH PLAIN\r\nAHUAcHc=\r\n");
}

TEST(SmtpLogin, TraceNeverShowsCredentials) {
  struct Case {
    const char* name;
    std::string ehlo;
    Replies exchange;
    // PLAIN sends user and password in one line, LOGIN in two.
    std::size_t credentialLines;
  };
  const Case cases[] = {
      {"PLAIN", kPlainEhlo, kPlainLogin, 1},
      {"LOGIN", kLoginEhlo, kLoginLogin, 2},
  };
  const std::string user = "mailuser";
  const std::string password = "Secr3t-Pa55";
  const std::string secrets[] = {password, Plain(user, password), ReferenceBase64(user),
                                 ReferenceBase64(password)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session =
        RunSession(Script({{kGreeting, c.ehlo}, c.exchange, kTransaction, {kBye}}), user, password);
    EXPECT_EQ(session.thrown, VelbrookTest::kNothingThrown) << session.detail;
    std::size_t hidden = 0;
    for (const std::string& line : session.trace) {
      for (const std::string& secret : secrets)
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
      // Counting these shows that a credential line is replaced in the trace, not left out.
      if (line == "> (credentials, not shown)") ++hidden;
    }
    EXPECT_EQ(hidden, c.credentialLines) << testing::PrintToString(session.trace);
    EXPECT_EQ(
        std::count(session.trace.begin(), session.trace.end(), "> AUTH " + std::string(c.name)), 1);
    // Matched by its start, because with SIZE offered more text follows the address.
    EXPECT_EQ(std::count_if(
                  session.trace.begin(), session.trace.end(),
                  [](const std::string& line) { return line.rfind("> MAIL FROM:<a@x>", 0) == 0; }),
              1);
  }
}

}  // namespace
