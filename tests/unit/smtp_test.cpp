/*
 * Drives an SMTP client through whole sessions against peers run by the test itself and checks the
 * exact bytes the client writes. Most tests hand a ScriptedServer one reply for each step the
 * client is expected to take, set the options before Send, and then compare the received dialogue
 * with an expected text. Date, Message-ID and boundary differ from run to run, so the helpers cut
 * them out of the received bytes to be checked by shape or spliced into the expected text. Tests
 * of failures look at the error text, the last reply, the delivered count and whether QUIT was
 * written. Those for input refused early use a bare Listener, which must see no connection.
 */
#include "mail/smtp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "loopback_peer.h"
#include "message/attachment.h"
#include "message/compose.h"
#include "reference_codecs.h"
#include "scripted_server.h"
#include "temp_dir.h"
#include "text_shape.h"
#include "thrown_text.h"

namespace {

using namespace std::chrono_literals;
using namespace Velbrook::SmtpErrors;
using Velbrook::EMail;
using Velbrook::SessionOptions;
using Velbrook::SMTP;
using Velbrook::AttachmentErrors::kUnreadable;
using VelbrookTest::FitsShape;
using VelbrookTest::IsMessageIdAt;
using VelbrookTest::kPeerWaitMs;
using VelbrookTest::Listener;
using VelbrookTest::PeerThread;
using VelbrookTest::Script;
using VelbrookTest::ScriptedServer;
using VelbrookTest::TempDir;
using VelbrookTest::TestOptions;
using VelbrookTest::ThrownText;
using VelbrookTest::WriteAllTo;
using List = std::list<std::string>;
using VelbrookTest::kBye;
using VelbrookTest::kGoAhead;
using VelbrookTest::kGreeting;
using VelbrookTest::kOk;
using VelbrookTest::kTransaction;

// The value of the first header field of that name in the session's bytes.
std::string HeaderValue(const std::string& received, const std::string& name) {
  // The leading CRLF ties the match to the start of a line, so the name inside another field's
  // text does not count. For Date the pattern is 8 characters long, which is name.size() + 4: two
  // for CRLF, two for the colon and space.
  std::size_t start = received.find("\r\n" + name + ": ");
  // An absent field yields a readable placeholder instead of an exception, so the comparison that
  // follows fails with the field's name in its message.
  if (start == std::string::npos) return "(no " + name + " field)";
  start += name.size() + 4;
  // The value ends at the first CRLF; a folded continuation line would not be part of it.
  return received.substr(start, received.find("\r\n", start) - start);
}

// The boundary parameter of the first multipart header in the session's bytes.
std::string BoundaryOf(const std::string& received) {
  // The parameter stands on a folded line of its own, hence the CRLF and the space before the
  // name.
  const std::string parameter = "\r\n boundary=\"";
  std::size_t start = received.find(parameter);
  if (start == std::string::npos) return "(no boundary)";
  start += parameter.size();
  return received.substr(start, received.find('"', start) - start);
}

std::string Contains(const std::string& text, const std::string& part) {
  // Returning text instead of a bool makes a failed EXPECT_EQ against "yes" print the whole
  // dialogue, with CR and LF escaped.
  return text.find(part) != std::string::npos ? "yes" : "no: " + testing::PrintToString(text);
}

TEST(SmtpSession, WritesOneTransactionForTheToGroupAndOneForEachBlindCopy) {
  // Three transactions are scripted for one message: one for b@y and one for each of the two blind
  // copies.
  ScriptedServer server(
      Script({{kGreeting, kOk}, kTransaction, kTransaction, kTransaction, {kBye}}));
  SMTP smtp(server.Address(), "", "");
  smtp.SetOptions(TestOptions());
  // These lines exercise dot-stuffing: "." must travel as "..", ".dot" as "..dot", and the empty
  // last line must survive as a blank line. An unstuffed "." would end the message early.
  EMail message("a@x", "b@y", "s", List{"hello", ".", ".dot", ""});
  message.AddBlindCopyRecipient("c@z");
  message.AddBlindCopyRecipient("d@w");
  smtp.Send(message);
  // Delivered counts messages, not transactions: three accepted copies of one message still make
  // 1.
  EXPECT_EQ(smtp.Delivered(), 1u);
  EXPECT_EQ(smtp.LastReply().code, 221);

  const std::string received = server.ReceivedOnFirst();
  const std::string date = HeaderValue(received, "Date");
  const std::string id = HeaderValue(received, "Message-ID");
  // The clock and the identifier cannot be predicted, so only their form is checked here; the
  // values found are then put into the expected text, which forces all three copies to carry the
  // same ones.
  EXPECT_TRUE(FitsShape(date, "aaa, 99 aaa 9999 99:99:99 ~9999")) << date;
  EXPECT_TRUE(IsMessageIdAt(id, "client.example")) << id;
  // Every copy is the same message: one Date, one Message-ID, and only the To recipient shown.
  const std::string data = "From: <a@x> \r\nTo: <b@y> \r\nSubject: s \r\nDate: " + date +
                           "\r\nMessage-ID: " + id +
                           "\r\n\r\nhello\r\n..\r\n..dot\r\n\r\n\r\n.\r\n";
  std::string expected = "HELO client.example\r\n";
  for (const char* recipient : {"b@y", "c@z", "d@w"})
    expected += "MAIL FROM:<a@x>\r\nRCPT TO:<" + std::string(recipient) + ">\r\nDATA\r\n" + data;
  expected += "QUIT\r\n";
  EXPECT_EQ(received, expected);
}

TEST(SmtpSession, ToAndCcShareATransactionAndTheBlindCopyHasItsOwn) {
  // The four kOk answer MAIL and the RCPT of b@y, c@y and d@z, all in one transaction; the
  // go-ahead and the last kOk answer DATA and the final dot.
  ScriptedServer server(
      Script({{kGreeting, kOk}, {kOk, kOk, kOk, kOk, kGoAhead, kOk}, kTransaction, {kBye}}));
  SMTP smtp(server.Address(), "", "");
  smtp.SetOptions(TestOptions());
  EMail message("Backup Robot <robot@x>", List{"Bee <b@y>", "<c@y>"}, "s", "hello");
  // The comma lies inside a quoted name, so it must not split the entry into two recipients.
  message.AddCopyRecipient("\"Doe, Dee\" <d@z>");
  // Name and address both contain "idden", so a single search finds a leak of either, whatever the
  // case of the H. Its first hit must be 10 characters into the RCPT command: nine for "RCPT TO:<"
  // and one for the h.
  message.AddBlindCopyRecipient("Hidden Person <hidden@w>");
  message.AddReplyTo("desk@x");
  message.AddHeader("X-Tag: nightly");
  smtp.Send(message);
  EXPECT_EQ(smtp.Delivered(), 1u);

  const std::string received = server.ReceivedOnFirst();
  // Entries given with a name, and the bracketed address in the To list, appear as they were
  // given, while the bare desk@x gains brackets. The envelope below takes the address alone and
  // drops the name.
  const std::string data =
      "From: Backup Robot <robot@x>\r\nTo: Bee <b@y>, <c@y>\r\n"
      "Cc: \"Doe, Dee\" <d@z>\r\nReply-To: <desk@x> \r\nX-Tag: nightly\r\n"
      "Subject: s \r\nDate: " +
      HeaderValue(received, "Date") + "\r\nMessage-ID: " + HeaderValue(received, "Message-ID") +
      "\r\n\r\nhello\r\n\r\n.\r\n";
  const std::string expected =
      "HELO client.example\r\n"
      "MAIL FROM:<robot@x>\r\nRCPT TO:<b@y>\r\nRCPT TO:<c@y>\r\nRCPT TO:<d@z>\r\nDATA\r\n" +
      data + "MAIL FROM:<robot@x>\r\nRCPT TO:<hidden@w>\r\nDATA\r\n" + data + "QUIT\r\n";
  EXPECT_EQ(received, expected);
  // Only the envelope of its own transaction names the blind copy.
  EXPECT_EQ(received.find("idden"), received.find("RCPT TO:<hidden@w>") + 10) << received;
}

TEST(SmtpSession, BlindCopiesAloneGetATransactionEachAndNoToField) {
  // Only two transactions are scripted. With no To or Cc recipient there must be no transaction
  // for that group, and neither To nor Bcc may appear in the header.
  ScriptedServer server(Script({{kGreeting, kOk}, kTransaction, kTransaction, {kBye}}));
  SMTP smtp(server.Address(), "", "");
  smtp.SetOptions(TestOptions());
  EMail message("a@x", List{}, "s", "hello");
  message.AddBlindCopyRecipient("c@z");
  message.AddBlindCopyRecipient("d@w");
  smtp.Send(message);
  const std::string received = server.ReceivedOnFirst();
  EXPECT_EQ(Contains(received, "MAIL FROM:<a@x>\r\nRCPT TO:<c@z>\r\nDATA\r\n"), "yes");
  EXPECT_EQ(Contains(received, "MAIL FROM:<a@x>\r\nRCPT TO:<d@w>\r\nDATA\r\n"), "yes");
  EXPECT_EQ(received.find("\r\nTo:"), std::string::npos) << received;
  EXPECT_EQ(received.find("\r\nBcc:"), std::string::npos) << received;
}

// An empty list is not an error, unlike a message without recipients: the session is opened,
// greeted and closed with no transaction between.
TEST(SmtpSession, EmptyListGreetsAndQuits) {
  ScriptedServer server({kGreeting, kOk, kBye});
  SMTP smtp(server.Address(), "", "");
  smtp.SetOptions(TestOptions());
  smtp.Send(std::list<EMail>{});
  EXPECT_EQ(smtp.Delivered(), 0u);
  EXPECT_EQ(server.ReceivedOnFirst(), "HELO client.example\r\nQUIT\r\n");
}

// Delivery reports go out from the null reverse-path, which no mailbox stands for.
TEST(SmtpSession, AnEmptySenderIsTheNullReversePath) {
  for (const char* sender : {"", "<>"}) {
    SCOPED_TRACE(sender);
    ScriptedServer server(Script({{kGreeting, kOk}, kTransaction, {kBye}}));
    SMTP smtp(server.Address(), "", "");
    smtp.SetOptions(TestOptions());
    smtp.Send(EMail(sender, "b@y", "s", "hello"));
    const std::string received = server.ReceivedOnFirst();
    EXPECT_EQ(Contains(received, "\r\nMAIL FROM:<>\r\nRCPT TO:<b@y>\r\n"), "yes");
    EXPECT_EQ(Contains(received, "\r\nFrom: <> \r\n"), "yes");
  }
}

// Addresses may come bare or already in brackets, and the mixed third case shows that each one is
// judged by itself. The envelope and the header must come out the same for all three.
TEST(SmtpSession, BracketsEachAddressOnce) {
  struct Case {
    const char* from;
    const char* to;
    const char* blindCopy;
  };
  const Case cases[] = {
      {"a@x", "b@y", "c@z"},
      {"<a@x>", "<b@y>", "<c@z>"},
      {"<a@x>", "b@y", "<c@z>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " " << c.to << " " << c.blindCopy);
    ScriptedServer server(Script({{kGreeting, kOk}, kTransaction, kTransaction, {kBye}}));
    SMTP smtp(server.Address(), "", "");
    smtp.SetOptions(TestOptions());
    EMail message(c.from, c.to, "s", "hello");
    message.AddBlindCopyRecipient(c.blindCopy);
    smtp.Send(message);
    const std::string received = server.ReceivedOnFirst();
    EXPECT_EQ(Contains(received, "\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\n"), "yes");
    EXPECT_EQ(Contains(received, "\r\nMAIL FROM:<a@x>\r\nRCPT TO:<c@z>\r\nDATA\r\n"), "yes");
    EXPECT_EQ(Contains(received, "\r\nFrom: <a@x> \r\nTo: <b@y> \r\n"), "yes");
    // A bracketed address wrapped a second time would show up as "<<" somewhere in the session.
    EXPECT_EQ(received.find("<<"), std::string::npos) << received;
  }
}

TEST(SmtpSession, WithoutAHeloNameGreetsWithTheHostNameOrTheAddress) {
  ScriptedServer server(Script({{kGreeting, kOk}, kTransaction, {kBye}}));
  SMTP smtp(server.Address(), "", "");
  SessionOptions options = TestOptions();
  // With the name cleared the client must find one for itself, so the expected greeting has to be
  // worked out from the machine the test runs on.
  options.heloName.clear();
  smtp.SetOptions(options);
  smtp.Send(EMail("a@x", "b@y", "s", "hello"));
  // One byte is held back from gethostname and the array starts zeroed, so the name is terminated
  // even if it was cut to fit.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const bool qualified = std::strchr(host, '.') != nullptr;
  const std::string received = server.ReceivedOnFirst();
  // rfind with position 0 can match only at the very start, so a result of 0 means that the
  // session begins with this greeting.
  EXPECT_EQ(received.rfind("HELO " + (qualified ? std::string(host) : "[127.0.0.1]") + "\r\n", 0),
            0u)
      << received;
  const std::string id = HeaderValue(received, "Message-ID");
  EXPECT_TRUE(IsMessageIdAt(id, qualified ? host : "localhost")) << id;
}

// Each case cuts the dialogue at a different step by answering it with a refusal. The client must
// then write QUIT and nothing else, and the refusal must outlive the server's reply to QUIT.
TEST(SmtpSession, RefusalQuitsPolitelyAndKeepsTheRefusingReply) {
  struct Case {
    const char* name;
    std::vector<std::string> script;
    const char* error;
    int code;
    std::string lastCommand;  // the refused one; empty for the greeting
  };
  const Case cases[] = {
      {"greeting", {"554 go away\r\n", kBye}, kSessionRefused, 554, ""},
      {"HELO", {kGreeting, "501 bad name\r\n", kBye}, kHeloRejected, 501, "HELO client.example"},
      {"MAIL",
       {kGreeting, kOk, "451 try later\r\n", kBye},
       kSenderRejected,
       451,
       "MAIL FROM:<a@x>"},
      {"RCPT",
       {kGreeting, kOk, kOk, "550 no such user\r\n", kBye},
       kRecipientRejected,
       550,
       "RCPT TO:<b@y>"},
      {"DATA", {kGreeting, kOk, kOk, kOk, "554 no data\r\n", kBye}, kDataRejected, 554, "DATA"},
      {"end of data",
       {kGreeting, kOk, kOk, kOk, kGoAhead, "552 too big\r\n", kBye},
       kMessageRejected,
       552,
       "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    SMTP smtp(server.Address(), "", "");
    smtp.SetOptions(TestOptions());
    EXPECT_EQ(ThrownText([&] { smtp.Send(EMail("a@x", "b@y", "s", "hello")); }), c.error);
    // The server did answer QUIT with its own reply, yet the last reply must still be the refusal,
    // since that is what explains the failure.
    EXPECT_EQ(smtp.LastReply().code, c.code);
    EXPECT_EQ(smtp.Delivered(), 0u);
    const std::string received = server.ReceivedOnFirst();
    // A refused greeting comes before any command, so QUIT is all that may be written; otherwise
    // the refused command must stand directly before QUIT.
    const std::string tail = c.lastCommand.empty() ? "QUIT\r\n" : c.lastCommand + "\r\nQUIT\r\n";
    // The min keeps the subtraction from wrapping below zero when fewer bytes arrived than the
    // tail holds; the shorter text is then compared whole and fails with a clear message.
    EXPECT_EQ(received.substr(received.size() - std::min(received.size(), tail.size())), tail)
        << testing::PrintToString(received);
    if (c.lastCommand.empty()) {
      EXPECT_EQ(received, tail);
    }
    // Up to RCPT a refusal must keep DATA from being sent at all. In the last two cases DATA is
    // the refused command or was already accepted, so it is rightly there.
    if (c.lastCommand != "DATA" && c.lastCommand != ".") {
      EXPECT_EQ(received.find("DATA\r\n"), std::string::npos) << received;
    }
  }
}

// Unlike an ordinary refusal, these replies leave no usable session: the server is closing, its
// words cannot be parsed, or it is silent. So not even QUIT may follow the last command.
TEST(SmtpSession, AfterAClosingReplyOrABrokenReplyWritesNothingMore) {
  struct Case {
    const char* name;
    std::vector<std::string> script;
    const char* error;
    std::string received;
  };
  const Case cases[] = {
      {"421 greeting", {"421 closing\r\n"}, kServerClosing, ""},
      {"421 to HELO", {kGreeting, "421 closing\r\n"}, kServerClosing, "HELO client.example\r\n"},
      {"421 to RCPT",
       {kGreeting, kOk, kOk, "421 closing\r\n"},
       kServerClosing,
       "HELO client.example\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\n"},
      {"malformed reply",
       {kGreeting, "hello there\r\n"},
       Velbrook::kMalformedReply,
       "HELO client.example\r\n"},
      {"no reply in time",
       {kGreeting},
       Velbrook::SocketErrors::kTimedOut,
       "HELO client.example\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    SMTP smtp(server.Address(), "", "");
    SessionOptions options = TestOptions();
    // The silent case has to run into this limit, so it is kept short.
    options.timeout = 150ms;
    smtp.SetOptions(options);
    EXPECT_EQ(ThrownText([&] { smtp.Send(EMail("a@x", "b@y", "s", "hello")); }), c.error);
    EXPECT_EQ(server.ReceivedOnFirst(), c.received);
  }
}

TEST(SmtpSession, ServerThatHangsUpIsReported) {
  Listener listener;
  // Reads the HELO line before closing, so that the close is an orderly end of stream.
  PeerThread peer(listener, [](int fd, int) {
    WriteAllTo(fd, kGreeting);
    std::string line;
    // Reading one byte at a time stops the loop exactly at the CRLF; end of stream or an error
    // ends it too, since recv then does not return 1.
    char c = 0;
    while (line.find("\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) line += c;
  });
  SMTP smtp(listener.Address(), "", "");
  smtp.SetOptions(TestOptions());
  EXPECT_EQ(ThrownText([&] { smtp.Send(EMail("a@x", "b@y", "s", "hello")); }), kConnectionClosed);
}

// A CR or LF in an address, subject or HELO name could start a command or header field of its own.
// Such input, and attachments that cannot be read, must be refused before a connection is opened.
TEST(SmtpSession, RefusesUnsafeInputBeforeConnecting) {
  struct Case {
    const char* name;
    EMail message;
    std::string heloName;
    const char* error;
  };
  EMail badBlindCopy("a@x", "b@y", "s");
  badBlindCopy.AddBlindCopyRecipient("c@z\r\nDATA");
  TempDir dir;
  EMail missingAttachment("a@x", "b@y", "s");
  missingAttachment.AddAttachment(dir.Path("missing.bin"));
  EMail directoryAttachment("a@x", "b@y", "s");
  directoryAttachment.AddAttachment(dir.Directory("folder"));
  EMail longBlindCopy("a@x", "b@y", "s");
  // One character over the limit, with no forbidden character in it, so that the length alone can
  // be the reason for the refusal.
  longBlindCopy.AddBlindCopyRecipient(std::string(Velbrook::kMaxAddressLength + 1, 'l'));
  // Each case spoils one thing and leaves the rest valid, so the error shows which check fired.
  // The NUL case needs the explicit length 5: built from the bare literal, the string would end at
  // the NUL and become the valid a@x.
  const Case cases[] = {
      {"sender CR LF", EMail("a@x\r\nRCPT TO:<e@v>", "b@y", "s"), "client.example", kInvalidSender},
      {"sender NUL", EMail(std::string("a@x\0y", 5), "b@y", "s"), "client.example", kInvalidSender},
      {"sender bracket", EMail("a@x>", "b@y", "s"), "client.example", kInvalidSender},
      {"recipient CR LF", EMail("a@x", "b@y\r\nDATA", "s"), "client.example", kInvalidRecipient},
      {"recipient LF", EMail("a@x", "b@y\n", "s"), "client.example", kInvalidRecipient},
      {"recipient bracket", EMail("a@x", "<b@y>>", "s"), "client.example", kInvalidRecipient},
      {"blind copy CR LF", badBlindCopy, "client.example", kInvalidRecipient},
      {"subject CR LF", EMail("a@x", "b@y", "s\r\nBcc: e@v"), "client.example", kInvalidSubject},
      {"subject CR", EMail("a@x", "b@y", "s\rt"), "client.example", kInvalidSubject},
      {"HELO name CR LF", EMail("a@x", "b@y", "s"), "client\r\nMAIL FROM:<e@v>", kInvalidHeloName},
      {"no recipients", EMail("a@x", List{}, "s"), "client.example", kNoRecipients},
      {"missing attachment", missingAttachment, "client.example", kUnreadable},
      {"directory attachment", directoryAttachment, "client.example", kUnreadable},
      {"blind copy too long", longBlindCopy, "client.example", kInvalidRecipient},
  };
  Listener listener;
  auto expectNoConnection = [&listener](int waitMs) {
    // A negative result means that nobody connected. A connection that did come is closed, so it
    // does not stay open for the cases after it.
    int connection = listener.Accept(waitMs);
    EXPECT_LT(connection, 0) << "the client connected";
    if (connection >= 0) ::close(connection);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SMTP smtp(listener.Address(), "", "");
    SessionOptions options = TestOptions();
    // If a case did connect, nobody would answer it; this limit then ends the wait after a second.
    options.timeout = 1s;
    options.heloName = c.heloName;
    smtp.SetOptions(options);
    EXPECT_EQ(ThrownText([&] { smtp.Send(c.message); }), c.error);
    EXPECT_FALSE(smtp.LastErrorDetail().empty());
    expectNoConnection(0);
  }
  // The checks inside the loop do not wait, which keeps the cases quick; this single wait of 100
  // ms catches a connection that turns up late.
  expectNoConnection(100);
}

TEST(SmtpSession, InvalidLaterMessageStopsTheWholeListBeforeConnecting) {
  Listener listener;
  SMTP smtp(listener.Address(), "", "");
  smtp.SetOptions(TestOptions());
  // The first message is valid and the second is not. Had the list been checked one message at a
  // time, the first would already have been on its way when the fault was found.
  std::list<EMail> messages = {EMail("a@x", "b@y", "s"), EMail("a@x", "b@y\r\n", "s")};
  EXPECT_EQ(ThrownText([&] { smtp.Send(messages); }), kInvalidRecipient);
  int connection = listener.Accept(100);
  EXPECT_LT(connection, 0) << "the client connected";
  if (connection >= 0) ::close(connection);
}

// An empty list has no message to check, so the HELO name must be checked on its own account, as
// it would still be written in the greeting.
TEST(SmtpSession, InvalidHeloNameStopsAnEmptyListBeforeConnecting) {
  Listener listener;
  SMTP smtp(listener.Address(), "", "");
  SessionOptions options = TestOptions();
  options.heloName = "client.example\r\nMAIL FROM:<e@v>";
  smtp.SetOptions(options);
  EXPECT_EQ(ThrownText([&] { smtp.Send(std::list<EMail>{}); }), kInvalidHeloName);
  int connection = listener.Accept(100);
  EXPECT_LT(connection, 0) << "the client connected";
  if (connection >= 0) ::close(connection);
}

TEST(SmtpSession, TraceShowsBothSidesOfTheDialogue) {
  ScriptedServer server(
      Script({{kGreeting, "250-mail.example\r\n250 SIZE 1000\r\n"}, kTransaction, {kBye}}));
  SMTP smtp(server.Address(), "", "");
  std::vector<std::string> trace;
  SessionOptions options = TestOptions();
  options.trace = [&trace](const std::string& line) { trace.push_back(line); };
  smtp.SetOptions(options);
  smtp.Send(EMail("a@x", "b@y", "s", "hello"));
  server.Received();
  // In the order they crossed the wire, with nothing of the message but its summary.
  auto next = trace.begin();
  // Each search starts after the previous hit, so the order is checked and the repeated "< 250 ok"
  // must be found as separate entries. Other lines may stand between them.
  for (const char* line :
       {"< 220 mail.example ready", "> HELO client.example", "< 250-mail.example",
        "< 250 SIZE 1000", "> MAIL FROM:<a@x>", "< 250 ok", "> RCPT TO:<b@y>", "< 250 ok", "> DATA",
        "< 354 go ahead", "> .", "< 250 ok", "> QUIT", "< 221 bye"}) {
    auto found = std::find(next, trace.end(), line);
    ASSERT_NE(found, trace.end()) << line << " not in order in " << testing::PrintToString(trace);
    next = found + 1;
  }
  // The body line must not be traced; only the dot that ends the data stands for the message.
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "> hello"), 0);
}

// QUIT follows the refusal, and its outcome must not replace the recorded cause, whether the
// server answers properly, stays silent or sends a malformed reply.
TEST(SmtpSession, ARefusalKeepsItsDetailWhateverBecomesOfQuit) {
  const std::vector<std::string> refusal = {kGreeting, kOk, kOk, "550 no such user\r\n"};
  struct Case {
    const char* name;
    std::vector<std::string> afterQuit;
  };
  const Case cases[] = {
      {"QUIT answered", {kBye}},
      {"QUIT never answered", {}},
      {"QUIT answered with garbage", {"what?\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> script = refusal;
    script.insert(script.end(), c.afterQuit.begin(), c.afterQuit.end());
    ScriptedServer server(script);
    SMTP smtp(server.Address(), "", "");
    SessionOptions options = TestOptions();
    options.timeout = std::chrono::milliseconds(300);
    smtp.SetOptions(options);
    EXPECT_EQ(ThrownText([&] { smtp.Send(EMail("a@x", "b@y", "s", "hello")); }),
              kRecipientRejected);
    // The detail joins the server's own words with the command they answered, so it must name RCPT
    // although QUIT was the last command written.
    EXPECT_EQ(smtp.LastErrorDetail(), "550 no such user (in reply to RCPT TO:<b@y>)");
    EXPECT_EQ(smtp.LastReply().code, 550);
    // Six bytes are "QUIT" and its CRLF: the command is sent in all three cases, whatever comes
    // back.
    EXPECT_EQ(server.ReceivedOnFirst().substr(server.ReceivedOnFirst().size() - 6), "QUIT\r\n");
  }
}

TEST(SmtpSession, TimeOutsNameTheStepAndTheLimit) {
  struct Case {
    const char* name;
    std::vector<std::string> script;  // the server falls silent after it
    const char* detail;
  };
  // Each script stops just before the reply in question, so the detail must name the step that was
  // waiting. The greeting and the end of data are no commands and are described in words.
  const Case cases[] = {
      {"greeting", {}, "no reply to the greeting within 1 s"},
      {"HELO", {kGreeting}, "no reply to HELO within 1 s"},
      {"RCPT", {kGreeting, kOk, kOk}, "no reply to RCPT TO:<b@y> within 1 s"},
      {"end of data", {kGreeting, kOk, kOk, kOk, kGoAhead}, "no reply to end of data within 1 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    SMTP smtp(server.Address(), "", "");
    SessionOptions options = TestOptions();
    // The texts above say 1 s for this limit of 200 ms: it is reported in whole seconds and not
    // cut down to 0. Both limits are shortened so that the end-of-data case is as quick as the
    // others.
    options.timeout = options.dataEndTimeout = std::chrono::milliseconds(200);
    smtp.SetOptions(options);
    EXPECT_EQ(ThrownText([&] { smtp.Send(EMail("a@x", "b@y", "s", "hello")); }),
              Velbrook::SocketErrors::kTimedOut);
    EXPECT_EQ(smtp.LastErrorDetail(), c.detail);
  }
}

TEST(SmtpSession, FailureInAListCountsWhatWasDelivered) {
  ScriptedServer server(
      Script({{kGreeting, kOk}, kTransaction, {kOk, "550 no such user\r\n", kBye}}));
  SMTP smtp(server.Address(), "", "");
  smtp.SetOptions(TestOptions());
  std::list<EMail> messages = {EMail("a@x", "b@y", "one"), EMail("a@x", "c@z", "two"),
                               EMail("a@x", "d@w", "three")};
  EXPECT_EQ(ThrownText([&] { smtp.Send(messages); }), kRecipientRejected);
  EXPECT_EQ(smtp.Delivered(), 1u);
  EXPECT_EQ(Contains(smtp.LastErrorDetail(), "1 of 3"), "yes");
  EXPECT_EQ(smtp.LastReply().code, 550);
  const std::string received = server.ReceivedOnFirst();
  EXPECT_EQ(received.find("d@w"), std::string::npos) << received;
  // The last 21 bytes are the refused RCPT line, 15 with its CRLF, and QUIT with 6.
  EXPECT_EQ(received.substr(received.size() - 21), "RCPT TO:<c@z>\r\nQUIT\r\n");
}

// Each message of a list goes out with its own envelope and its own Date and Message-ID,
// shared by its copies alone; a message without attachments has no MIME header.
TEST(SmtpSession, SeveralMessagesInOneSessionGoOutByteForByte) {
  // Three messages need four transactions, because the first has a blind copy. Its To and Cc share
  // the first transaction, which therefore has one more kOk for the second RCPT.
  ScriptedServer server(Script({{kGreeting, kOk},
                                {kOk, kOk, kOk, kGoAhead, kOk},
                                kTransaction,
                                kTransaction,
                                kTransaction,
                                {kBye}}));
  SMTP smtp(server.Address(), "", "");
  smtp.SetOptions(TestOptions());
  std::list<EMail> messages;
  messages.emplace_back("Robot <robot@x>", List{"Bee <b@y>"}, "first", "one");
  messages.back().AddCopyRecipient("<c@y>");
  messages.back().AddBlindCopyRecipient("Hidden <h@w>");
  messages.emplace_back("<other@x>", "d@z", "second", List{"two", ".dot"});
  // This one combines the null sender with a blind copy alone: the envelope must say MAIL FROM:<>
  // and the header must have no To field.
  messages.emplace_back("", List{}, "third", "three");
  messages.back().AddBlindCopyRecipient("e@v");
  smtp.Send(messages);
  EXPECT_EQ(smtp.Delivered(), 3u);

  const std::string received = server.ReceivedOnFirst();
  std::vector<std::string> dates;
  std::vector<std::string> ids;
  // Every DATA command starts one copy. Cutting the text off before it makes HeaderValue, which
  // returns the first match, read the fields of that copy.
  for (std::size_t at = received.find("\r\nDATA\r\n"); at != std::string::npos;
       at = received.find("\r\nDATA\r\n", at + 1)) {
    dates.push_back(HeaderValue(received.substr(at), "Date"));
    ids.push_back(HeaderValue(received.substr(at), "Message-ID"));
  }
  // The checks below index up to 3, so a wrong number of copies has to stop the test here.
  ASSERT_EQ(ids.size(), 4u) << received;
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_NE(ids[1], ids[2]);
  EXPECT_NE(ids[2], ids[3]);
  // Being unequal does not carry over from pair to pair, so the second and third messages'
  // neighbours are not enough: first and third are compared as well. Copy 0 needs no checks of its
  // own, as it equals copy 1.
  EXPECT_NE(ids[1], ids[3]);
  // The text passed in ends with its own CRLF, so the CRLF added here makes a blank line before
  // the final dot.
  auto data = [&](const std::string& header, std::size_t copy, const std::string& text) {
    return header + "Date: " + dates[copy] + "\r\nMessage-ID: " + ids[copy] + "\r\n\r\n" + text +
           "\r\n.\r\n";
  };
  const std::string first =
      "From: Robot <robot@x>\r\nTo: Bee <b@y>\r\nCc: <c@y> \r\nSubject: first \r\n";
  const std::string expected =
      "HELO client.example\r\n"
      "MAIL FROM:<robot@x>\r\nRCPT TO:<b@y>\r\nRCPT TO:<c@y>\r\nDATA\r\n" +
      data(first, 0, "one\r\n") + "MAIL FROM:<robot@x>\r\nRCPT TO:<h@w>\r\nDATA\r\n" +
      data(first, 1, "one\r\n") + "MAIL FROM:<other@x>\r\nRCPT TO:<d@z>\r\nDATA\r\n" +
      data("From: <other@x> \r\nTo: <d@z> \r\nSubject: second \r\n", 2, "two\r\n..dot\r\n") +
      "MAIL FROM:<>\r\nRCPT TO:<e@v>\r\nDATA\r\n" +
      data("From: <> \r\nSubject: third \r\n", 3, "three\r\n") + "QUIT\r\n";
  EXPECT_EQ(received, expected);
}

TEST(SmtpSession, SecondSendReachesTheSamePort) {
  // The 2 lets the server take two sessions. Each Send opens its own, so the same SMTP object must
  // reach the address again after its first QUIT.
  ScriptedServer server(Script({{kGreeting, kOk}, kTransaction, {kBye}}), 2);
  SMTP smtp(server.Address(), "", "");
  smtp.SetOptions(TestOptions());
  smtp.Send(EMail("a@x", "b@y", "first"));
  smtp.Send(EMail("a@x", "b@y", "second"));
  const std::vector<std::string>& received = server.Received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(Contains(received[0], "\r\nSubject: first \r\n"), "yes");
  EXPECT_EQ(Contains(received[1], "\r\nSubject: second \r\n"), "yes");
}

// Each transaction composes the message anew, so each reads the file from its start.
TEST(SmtpSession, EveryTransactionCarriesTheWholeAttachment) {
  TempDir dir;
  std::string data;
  // As 73 is odd, the 200 bytes all differ: 5, 78, 151 and so on. They include values above 127
  // and a zero at i = 35, where 35 * 73 + 5 = 2560, so handling the file as text would damage or
  // shorten it.
  for (int i = 0; i < 200; ++i) data += static_cast<char>((i * 73 + 5) & 0xFF);
  ScriptedServer server(Script({{kGreeting, kOk}, kTransaction, kTransaction, {kBye}}));
  SMTP smtp(server.Address(), "", "");
  smtp.SetOptions(TestOptions());
  EMail message("a@x", "b@y", "s", "hello");
  message.AddBlindCopyRecipient("c@z");
  message.AddAttachment(dir.File("data.bin", data));
  smtp.Send(message);
  std::string lines;
  // 57 bytes encode to one line of 76 characters. The 200 bytes give three full lines and a last
  // one of 40 characters for the remaining 29 bytes.
  for (std::size_t at = 0; at < data.size(); at += 57)
    lines += VelbrookTest::ReferenceBase64(data.substr(at, 57)) + "\r\n";
  const std::string received = server.ReceivedOnFirst();
  // Both copies are one message, so they share the boundary as they share the Message-ID.
  const std::string boundary = BoundaryOf(received);
  ASSERT_TRUE(FitsShape(boundary, "=_vb_" + std::string(32, 'h'))) << boundary;
  // The pattern runs from the blank line after the part's header to the final dot, so missing,
  // extra or reordered data anywhere between would break the match.
  const std::string part = "\r\n\r\n" + lines + "--" + boundary + "--\r\n\r\n.\r\n";
  const std::size_t first = received.find(part);
  ASSERT_NE(first, std::string::npos) << received;
  // The search resumes behind the first copy. If the second transaction went on reading where the
  // first had stopped, its part would be empty and this would fail.
  EXPECT_NE(received.find(part, first + part.size()), std::string::npos) << received;
}

// A boundary belongs to one message: its blind copies share it, the next message has its own.
TEST(SmtpSession, EachMessageHasItsOwnBoundary) {
  TempDir dir;
  const std::string file = dir.File("data.bin", "data");
  ScriptedServer server(
      Script({{kGreeting, kOk}, kTransaction, kTransaction, kTransaction, kTransaction, {kBye}}));
  SMTP smtp(server.Address(), "", "");
  smtp.SetOptions(TestOptions());
  std::list<EMail> messages;
  for (const char* subject : {"first", "second"}) {
    messages.emplace_back("a@x", "b@y", subject, "hello");
    messages.back().AddBlindCopyRecipient("c@z");
    messages.back().AddAttachment(file);
  }
  smtp.Send(messages);
  const std::string received = server.ReceivedOnFirst();
  std::vector<std::string> boundaries;
  for (std::size_t at = received.find("\r\nDATA\r\n"); at != std::string::npos;
       at = received.find("\r\nDATA\r\n", at + 1)) {
    const std::string copy = received.substr(at);
    // The boundary announced in the header is also looked for in its closing form, with two
    // hyphens on either side.
    boundaries.push_back(BoundaryOf(copy));
    EXPECT_EQ(Contains(copy, "\r\n--" + boundaries.back() + "--\r\n"), "yes");
  }
  // Two messages with two copies each make four, in sending order: 0 and 1 belong to the first
  // message, 2 and 3 to the second. Given the two equalities, comparing 0 with 2 settles the rest.
  ASSERT_EQ(boundaries.size(), 4u);
  EXPECT_EQ(boundaries[0], boundaries[1]);
  EXPECT_EQ(boundaries[2], boundaries[3]);
  EXPECT_NE(boundaries[0], boundaries[2]);
}

}  // namespace
