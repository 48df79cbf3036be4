/*
 * Drives an SMTP session against a scripted server whose replies are written out in advance, then
 * checks the bytes the server got, the delivered count and the reported error. The order of the
 * replies is the heart of each script: greeting, answer to the hello, then for each transaction
 * one reply to MAIL, to each RCPT, to DATA and to the message's end. Options are set before Send,
 * since they decide how the session greets and whether it can learn of pipelining. The tests go
 * from plain batches through refusals at each stage to messages drawn from a callback, which must
 * put the same bytes on the wire as a list.
 */
#include <gtest/gtest.h>

#include <list>
#include <optional>
#include <string>

#include "mail/smtp.h"
#include "scripted_server.h"
#include "thrown_text.h"

namespace {

using Velbrook::EMail;
using Velbrook::SMTP;
using VelbrookTest::kBye;
using VelbrookTest::kGoAhead;
using VelbrookTest::kGreeting;
using VelbrookTest::kOk;
using VelbrookTest::ScriptedServer;
using VelbrookTest::ThrownText;

// A hyphen after the code marks a reply line that more lines follow; the space in the third line
// ends the reply. PIPELINING is what permits MAIL, the RCPTs and DATA to go out without waiting
// for each answer.
const std::string kPipeliningEhlo = "250-mail.example\r\n250-PIPELINING\r\n250 8BITMIME\r\n";

// Extensions are announced in the reply to EHLO, so a session without extendedHello has no way to
// learn that the server takes batches.
Velbrook::SessionOptions EhloOptions() {
  Velbrook::SessionOptions options = VelbrookTest::TestOptions();
  options.extendedHello = true;
  return options;
}

// Two recipients make a batch of four commands (MAIL, two RCPTs, DATA), so scripts using this
// message need four replies before the one to its end.
EMail TwoRecipients() {
  return EMail("a@x", std::list<std::string>{"b@y", "c@z"}, "s", "text");
}

TEST(Pipelining, ExtendedHelloWritesTheSameTransaction) {
  // The eight replies answer, in order: the connection, EHLO, MAIL, the two RCPTs, DATA (354), the
  // message's end and QUIT.
  ScriptedServer server({kGreeting, kPipeliningEhlo, kOk, kOk, kOk, kGoAhead, kOk, "221 bye\r\n"});
  SMTP session(server.Address(), "", "");
  session.SetOptions(EhloOptions());
  session.Send(TwoRecipients());
  std::string written = server.ReceivedOnFirst();
  // The header holds generated values, so only the part before it is compared exactly. The search
  // is case-sensitive and therefore passes over "MAIL FROM:".
  EXPECT_EQ(written.substr(0, written.find("From:")),
            "EHLO client.example\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nRCPT TO:<c@z>\r\nDATA\r\n");
  EXPECT_NE(written.find("\r\ntext\r\n\r\n.\r\nQUIT\r\n"), std::string::npos);
  EXPECT_EQ(session.Delivered(), 1u);
}

// Every reply of the batch is read; the first refusal is reported with its own code.
TEST(Pipelining, TheFirstRefusalIsReportedAndTheTransactionReset) {
  struct Case {
    const char* name;
    std::vector<std::string> replies;  // to MAIL, both RCPTs and DATA
    const char* error;
    int code;
  };
  // DATA is refused in each case, so the server never starts to read a message and the session can
  // go on with RSET. The 503 and 554 replies behind the first refusal merely follow from it: in
  // the first case 451 has to be reported, not the 503 read last.
  const Case cases[] = {
      {"refused sender",
       {"451 4.3.0 try later\r\n", "503 no sender\r\n", "503 no sender\r\n", "503 no rcpt\r\n"},
       Velbrook::SmtpErrors::kSenderRejected,
       451},
      {"refused first recipient",
       {kOk, "550 5.1.1 no such user\r\n", "550 5.1.1 no such user\r\n", "554 no rcpt\r\n"},
       Velbrook::SmtpErrors::kRecipientRejected,
       550},
      {"refused DATA",
       {kOk, kOk, kOk, "554 5.7.1 not today\r\n"},
       Velbrook::SmtpErrors::kDataRejected,
       554},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<std::string> script{kGreeting, kPipeliningEhlo};
    script.insert(script.end(), test.replies.begin(), test.replies.end());
    // After the four replies to the batch come the answers to RSET and QUIT.
    script.push_back("250 reset\r\n");
    script.push_back("221 bye\r\n");
    ScriptedServer server(script);
    SMTP session(server.Address(), "", "");
    session.SetOptions(EhloOptions());
    EXPECT_EQ(ThrownText([&] { session.Send(TwoRecipients()); }), test.error);
    EXPECT_EQ(session.LastReply().code, test.code);
    std::string written = server.ReceivedOnFirst();
    // RSET must stand directly behind DATA: no header line, text or final "." may lie between
    // them, as the server would take those for commands.
    EXPECT_NE(written.find("DATA\r\nRSET\r\nQUIT\r\n"), std::string::npos) << written;
    EXPECT_EQ(written.find("From:"), std::string::npos);
  }
}

TEST(Pipelining, EveryMessageOfAListIsCountedOnceItsEndIsAccepted) {
  std::vector<std::string> script{kGreeting, kPipeliningEhlo};
  // One recipient means four replies a message: MAIL, RCPT, DATA and the end. Three messages take
  // 12 replies between the one to EHLO and the one to QUIT.
  for (int i = 0; i < 3; ++i) script.insert(script.end(), {kOk, kOk, kGoAhead, kOk});
  script.push_back("221 bye\r\n");
  ScriptedServer server(script);
  SMTP session(server.Address(), "", "");
  session.SetOptions(EhloOptions());
  std::list<EMail> messages(3, EMail("a@x", "b@y", "s", "text"));
  session.Send(messages);
  EXPECT_EQ(session.Delivered(), 3u);
  std::string written = server.ReceivedOnFirst();
  // The next transaction has to begin straight after the "." of the message before it, with no
  // RSET or new hello between them.
  EXPECT_NE(written.find(".\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\n"), std::string::npos);
  // The expected tail is 11 bytes long: 2 + 1 + 2 for the end of the message, 4 + 2 for QUIT.
  EXPECT_EQ(written.substr(written.size() - 11), "\r\n.\r\nQUIT\r\n");
}

// A message counts once the end of its last copy is accepted, however many went before.
TEST(Pipelining, BlindCopiesMakeOneMessageDeliveredOnlyWithTheirLastEnd) {
  struct Case {
    const char* name;
    std::string lastEnd;  // the reply to the last copy's final "."
    std::size_t delivered;
  };
  const Case cases[] = {{"every copy accepted", kOk, 1}, {"last copy refused", "554 no\r\n", 0}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<std::string> script{kGreeting, kPipeliningEhlo};
    // The visible recipient and the two blind ones each get a transaction of their own with a
    // single RCPT, hence three groups of four replies. Copies 0 and 1 are accepted in both cases;
    // lastEnd answers copy 2.
    for (int copy = 0; copy < 3; ++copy)
      script.insert(script.end(), {kOk, kOk, kGoAhead, copy < 2 ? kOk : test.lastEnd});
    script.push_back(kBye);
    ScriptedServer server(script);
    SMTP session(server.Address(), "", "");
    session.SetOptions(EhloOptions());
    EMail message("a@x", "b@y", "s", "text");
    message.AddBlindCopyRecipient("c@z");
    message.AddBlindCopyRecipient("d@w");
    // The expected count also tells whether Send may return: with 0 the refusal of the last copy
    // has to be thrown, though two copies were accepted before it.
    if (test.delivered == 1) {
      session.Send(message);
    } else {
      EXPECT_EQ(ThrownText([&] { session.Send(message); }), Velbrook::SmtpErrors::kMessageRejected);
    }
    EXPECT_EQ(session.Delivered(), test.delivered);
    std::string written = server.ReceivedOnFirst();
    EXPECT_NE(written.find(".\r\nMAIL FROM:<a@x>\r\nRCPT TO:<d@w>\r\nDATA\r\n"), std::string::npos)
        << written;
  }
}

// Where the server may be reading a message (after a 354, or behind a refused message's end
// with the next commands already out), only closing the connection without another line and
// without the final "." keeps it from delivering.
TEST(Pipelining, ClosesWithoutTheMessageWhereTheServerMayBeReadingOne) {
  struct Case {
    const char* name;
    std::vector<std::string> script;
    std::list<EMail> messages;
    const char* error;
    int code;
    const char* detail;
  };
  // In the first case DATA went out with the RCPTs, so its 354 arrives although c@z was refused,
  // and the server now waits for a message. In the second the 554 answers the first message's end
  // while MAIL, RCPT and DATA of the second are already sent, and the last three replies belong to
  // those. In the third a reply nobody asked for follows the 354 at once, so later replies could
  // no longer be matched to commands; the code kept is still 354.
  const Case cases[] = {
      {"a refusal followed by a go-ahead",
       {kGreeting, kPipeliningEhlo, kOk, kOk, "550 5.1.1 no such user\r\n", kGoAhead, kOk,
        "221 bye\r\n"},
       {TwoRecipients()},
       Velbrook::SmtpErrors::kRecipientRejected,
       550,
       "RCPT TO:<c@z>"},
      {"a refused message end with the next commands out",
       {kGreeting, kPipeliningEhlo, kOk, kOk, kGoAhead, "554 5.7.1 looks like spam\r\n", kOk, kOk,
        kGoAhead},
       std::list<EMail>(2, EMail("a@x", "b@y", "s", "text")),
       Velbrook::SmtpErrors::kMessageRejected,
       554,
       "0 of 2 messages"},
      {"a reply behind the go-ahead",
       {kGreeting, kPipeliningEhlo, kOk, kOk, kOk, kGoAhead + "250 2.0.0 stale\r\n",
        "554 5.0.0 no\r\n"},
       {TwoRecipients()},
       Velbrook::kMalformedReply,
       354,
       "after its 354 reply to DATA"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ScriptedServer server(test.script);
    SMTP session(server.Address(), "", "");
    session.SetOptions(EhloOptions());
    EXPECT_EQ(ThrownText([&] { session.Send(test.messages); }), test.error);
    EXPECT_EQ(session.LastReply().code, test.code);
    EXPECT_EQ(session.Delivered(), 0u);
    EXPECT_NE(session.LastErrorDetail().find(test.detail), std::string::npos)
        << session.LastErrorDetail();
    std::string written = server.ReceivedOnFirst();
    // The last 6 bytes being DATA and its line end shows that neither message text nor a final "."
    // nor QUIT followed. In the second case this is the DATA of the second message.
    EXPECT_EQ(written.substr(written.size() - 6), "DATA\r\n") << written;
  }
}

// Date and Message-ID differ from one composition to the next; the rest of the wire may not.
std::string WithoutIdentity(const std::string& wire) {
  std::string kept;
  // Each step takes one line with its line end, so the kept lines join up to the same bytes as
  // before.
  for (std::size_t start = 0, end; start < wire.size(); start = end) {
    end = wire.find("\r\n", start);
    // A last piece without a line end is kept too, and setting end to the size stops the loop;
    // npos + 2 would wrap round to 1.
    end = end == std::string::npos ? wire.size() : end + 2;
    const std::string line = wire.substr(start, end - start);
    if (line.compare(0, 6, "Date: ") != 0 && line.compare(0, 12, "Message-ID: ") != 0) kept += line;
  }
  return kept;
}

// Messages drawn one at a time go out as the same list would, their refusals handled alike;
// each is drawn only once the one before it is out.
TEST(Pipelining, MessagesDrawnOneAtATimeGoAsAList) {
  const std::string refused = "550 5.1.1 no such user\r\n";
  struct Case {
    const char* name;
    bool pipelining;
    bool allowRefused;
    std::vector<std::string> replies;  // after EHLO or HELO
    const char* error;                 // nullptr: none
    std::size_t delivered;
  };
  // Message 1 has a second recipient, so the groups hold 4, 5 and 4 replies, and the one to QUIT
  // makes 14.
  const std::vector<std::string> allTaken{kOk,      kOk, kGoAhead, kOk, kOk,      kOk, kOk,
                                          kGoAhead, kOk, kOk,      kOk, kGoAhead, kOk, kBye};
  // Where one recipient is passed over, its refusal takes the place of the third reply of message
  // 1 and the session goes on. Without that permission the same refusal ends the session after one
  // delivery, since the 354 behind it leaves the server waiting. In the last case the three
  // replies after the 554 answer the commands of message 2, which went out before the end of
  // message 1 was answered.
  const Case cases[] = {
      {"pipelined", true, false, allTaken, nullptr, 3},
      {"one command at a time", false, false, allTaken, nullptr, 3},
      {"a recipient passed over",
       true,
       true,
       {kOk, kOk, kGoAhead, kOk, kOk, kOk, refused, kGoAhead, kOk, kOk, kOk, kGoAhead, kOk, kBye},
       nullptr,
       3},
      {"a refused recipient",
       true,
       false,
       {kOk, kOk, kGoAhead, kOk, kOk, kOk, refused, kGoAhead, kOk, kBye},
       Velbrook::SmtpErrors::kRecipientRejected,
       1},
      {"a refused message",
       true,
       false,
       {kOk, kOk, kGoAhead, kOk, kOk, kOk, kOk, kGoAhead, "554 5.7.1 no\r\n", kOk, kOk, kGoAhead},
       Velbrook::SmtpErrors::kMessageRejected,
       1},
  };
  // The number in the subject and text makes a lost, repeated or reordered message show up when
  // the two wires are compared.
  const auto message = [](int i) {
    std::list<std::string> to{"b@y"};
    if (i == 1) to.push_back("c@z");
    return EMail("a@x", to, "message " + std::to_string(i), "text " + std::to_string(i));
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<std::string> script{kGreeting, test.pipelining ? kPipeliningEhlo : kOk};
    script.insert(script.end(), test.replies.begin(), test.replies.end());
    Velbrook::SessionOptions options =
        test.pipelining ? EhloOptions() : VelbrookTest::TestOptions();
    options.allowRefusedRecipients = test.allowRefused;
    std::string wires[2];
    // Index 0 holds the bytes of the list, index 1 those of the drawn messages. Each way gets its
    // own server and session, because a script covers one session and its count.
    for (const bool drawn : {false, true}) {
      ScriptedServer server(script);
      SMTP session(server.Address(), "", "");
      session.SetOptions(options);
      int next = 0;
      const std::string thrown = ThrownText([&] {
        if (drawn) {
          session.Send([&]() -> std::optional<EMail> {
            // An empty optional ends the drawing; after messages 0, 1 and 2 next stands at 3.
            if (next == 3) return std::nullopt;
            return message(next++);
          });
        } else {
          session.Send(std::list<EMail>{message(0), message(1), message(2)});
        }
      });
      EXPECT_EQ(thrown, test.error ? test.error : VelbrookTest::kNothingThrown);
      EXPECT_EQ(session.Delivered(), test.delivered);
      // A refused recipient is listed only where it was passed over; where it stops the session it
      // is reported by the throw and the list stays empty.
      EXPECT_EQ(session.RefusedRecipients().size(), test.allowRefused ? 1u : 0u);
      wires[drawn] = WithoutIdentity(server.ReceivedOnFirst());
    }
    EXPECT_EQ(wires[1], wires[0]);
  }
}

// A message drawn that fails its check ends the session once the one before is accepted:
// nothing of it goes out, and the one before counts.
TEST(Pipelining, ADrawnMessageThatFailsItsCheckEndsTheSession) {
  ScriptedServer server({kGreeting, kPipeliningEhlo, kOk, kOk, kGoAhead, kOk, kBye});
  SMTP session(server.Address(), "", "");
  session.SetOptions(EhloOptions());
  int next = 0;
  const auto draw = [&]() -> std::optional<EMail> {
    // Counting before the choice makes next the number of calls, so the 2 expected below proves
    // that the third message was never asked for.
    ++next;
    if (next == 1) return EMail("a@x", "b@y", "fine", "text");
    if (next == 2) return EMail("a@x", "not an address", "bad", "text");
    return EMail("a@x", "b@y", "never", "text");
  };
  EXPECT_EQ(ThrownText([&] { session.Send(draw); }), Velbrook::SmtpErrors::kInvalidRecipient);
  EXPECT_EQ(next, 2);
  EXPECT_EQ(session.Delivered(), 1u);
  EXPECT_EQ(session.LastError().step, "checking the input");
  const std::string written = server.ReceivedOnFirst();
  // "bad" is the subject of the second message, so finding it would mean that part of its header
  // had been sent.
  EXPECT_EQ(written.find("bad"), std::string::npos);
  EXPECT_EQ(written.substr(written.size() - 11), "\r\n.\r\nQUIT\r\n");
}

}  // namespace
