// What the session does with what the server offers: EHLO or HELO, SIZE, SMTPUTF8, and
// recipients the server refuses while others are accepted.
#include <gtest/gtest.h>

#include <list>
#include <regex>
#include <string>
#include <vector>

#include "composed.h"
#include "mail/extensions.h"
#include "mail/smtp.h"
#include "scripted_server.h"
#include "temp_dir.h"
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
using VelbrookTest::TempDir;
using VelbrookTest::ThrownText;
using List = std::list<std::string>;

// The first line of an EHLO reply carries the server's name; extensions are listed from the second
// line on. This one offers neither SIZE nor SMTPUTF8.
const std::string kPlainEhlo = "250-mail.example\r\n250 8BITMIME\r\n";
// SIZE without a number: the client may declare sizes, but there is no limit to refuse a message
// by.
const std::string kSizeEhlo = "250-mail.example\r\n250 SIZE\r\n";
const std::string kUtf8Ehlo = "250-mail.example\r\n250-SMTPUTF8\r\n250 SIZE 0\r\n";

SessionOptions WithFallback() {
  SessionOptions options = VelbrookTest::TestOptions();
  options.extendedHello = true;
  options.heloFallback = true;
  return options;
}

SessionOptions Extended() {
  SessionOptions options = VelbrookTest::TestOptions();
  options.extendedHello = true;
  return options;
}

// The MAIL command of the first transaction, without its line end.
std::string MailCommand(const std::string& written) {
  // Searching starts at the front of the text passed in, so a caller can reach a later MAIL by
  // passing the rest of the text from that point.
  const std::size_t start = written.find("MAIL FROM:");
  if (start == std::string::npos) return "(no MAIL)";
  return written.substr(start, written.find("\r\n", start) - start);
}

// The octets of the first message as RFC 1870 counts them: everything after the go-ahead up to
// the final ".", each stuffed dot taken away.
std::size_t MessageOctets(const std::string& written) {
  std::size_t start = written.find("\r\nDATA\r\n");
  if (start == std::string::npos) return 0;
  // Eight is the length of the searched text, the line end before DATA and the one after it
  // included.
  start += 8;
  // Starting two characters back lets the line end of DATA itself serve as the one before the
  // final ".", so an empty message is found too. The position found is that line end, so end + 2
  // is the final "." and the loop stops before it.
  const std::size_t end = written.find("\r\n.\r\n", start - 2);
  std::size_t octets = 0;
  for (std::size_t line = start; line < end + 2;) {
    const std::size_t next = written.find("\r\n", line) + 2;
    // The line end counts, one leading dot does not: a text line "." is written as ".." and CRLF,
    // four characters, and adds three octets.
    octets += next - line - (written[line] == '.' ? 1 : 0);
    line = next;
  }
  return octets;
}

// What the client wrote before its first MAIL, or everything if it wrote none.
std::string Opening(const std::string& written) {
  // With no MAIL in the text the search gives npos, and substr then returns everything, so a
  // failed session is compared down to its QUIT.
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
  // Fallback happens after 500, 502, 504 and 550. Other refusals such as 554 and 451 end the
  // session with QUIT, and 421 ends it without even that. Each script holds the replies that
  // follow the one to EHLO, so a fallback case starts with the answer to HELO.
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
  // In the second case the fallback is allowed, but a user name is set, and that alone rules HELO
  // out.
  const Case cases[] = {{"no fallback", false, ""}, {"login wanted", true, "carol"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({kGreeting, "502 unknown\r\n", kBye});
    SMTP smtp(server.Address(), c.user, "pw");
    SessionOptions options = WithFallback();
    options.heloFallback = c.fallback;
    smtp.SetOptions(options);
    EXPECT_EQ(ThrownText([&] { smtp.Send(EMail("a@x", "b@y", "s", "hello")); }), kEhloRejected);
    // The reply that caused the failure stays readable; the closing QUIT must not replace it.
    EXPECT_EQ(smtp.LastReply().code, 502);
    EXPECT_EQ(server.ReceivedOnFirst(), "EHLO client.example\r\nQUIT\r\n");
  }
}

// The size has to be stated in MAIL, before any of the message is sent. The test counts the octets
// that really arrived and expects the same figure, so any difference between the advance
// calculation and the writer shows up here.
TEST(MessageSize, MailDeclaresTheOctetsTheServerReceives) {
  TempDir dir;
  struct Case {
    const char* name;
    List text;
    std::vector<std::size_t> attachments;  // sizes
    std::string html = "";
    std::vector<std::size_t> inlineParts = {};  // sizes
  };
  // A Base64 line of 76 characters holds 57 bytes. An attachment of 56 bytes fills it with
  // padding, 57 fills it exactly, and 58 needs a second line of four characters. The block sizes
  // are multiples of 57 taken one byte less, exact and one byte more, where a mistake at a join
  // would change the total.
  const Case cases[] = {
      {"plain text", {"hello", "world"}, {}},
      {"stuffed dots", {".", "..", ".x", "a.b"}, {}},
      {"quoted-printable",
       {"Gr\xc3\xbc\xc3\x9f"
        "e " +
            std::string(200, 'x'),
        ".\xc3\xa4"},
       {}},
      {"empty attachment", {"t"}, {0}},
      {"one Base64 line and a bit", {"t"}, {1, 56, 57, 58}},
      {"around a read block", {"t"}, {57 * 1024 - 1, 57 * 1024, 57 * 1024 + 1}},
      {"several read blocks", {"t"}, {2 * 57 * 1024, 3 * 57 * 1024 + 5}},
      {"HTML alone",
       {},
       {},
       "<p>Gr\xc3\xbc\xc3\x9f"
       "e</p>\n"},
      {"text, HTML, inline parts, attachments", {"t"}, {58}, "<p>\n.</p>", {0, 57 * 1024 + 1}},
  };
  // One counter serves all cases because their files share a directory; restarting it would reuse
  // names from an earlier case.
  int file = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EMail message("a@x", "b@y", "s", c.text);
    for (std::size_t size : c.attachments)
      message.AddAttachment(dir.File("f" + std::to_string(file++),
                                     VelbrookTest::RandomBytes(size, static_cast<unsigned>(size))));
    message.html = c.html;
    for (std::size_t size : c.inlineParts)
      message.AddInlinePart(dir.File("i" + std::to_string(file++) + ".png",
                                     VelbrookTest::RandomBytes(size, static_cast<unsigned>(size))));
    ScriptedServer server({kGreeting, kSizeEhlo, kOk, kOk, kGoAhead, kOk, kBye});
    SMTP smtp(server.Address(), "", "");
    smtp.SetOptions(Extended());
    // Nothing is caught here, so an unexpected error fails the test at once.
    smtp.Send(message);
    const std::string written = server.ReceivedOnFirst();
    EXPECT_EQ(MailCommand(written),
              "MAIL FROM:<a@x> SIZE=" + std::to_string(MessageOctets(written)));
  }
}

TEST(MessageSize, AMessageOverTheDeclaredLimitIsRefusedBeforeMail) {
  struct Case {
    const char* name;
    std::string ehlo;
    bool refused;
  };
  // The message below is a few hundred octets.
  const Case cases[] = {
      {"limit far above", "250-mail.example\r\n250 SIZE 10240000\r\n", false},
      {"no limit declared", "250-mail.example\r\n250 SIZE 0\r\n", false},
      {"limit below", "250-mail.example\r\n250 SIZE 100\r\n", true},
      {"lower-case keyword", "250-mail.example\r\n250 size 100\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script covers a full delivery in every case. A client that wrongly went on past the
    // limit would get its answers, and the comparison of the written text would show it.
    ScriptedServer server({kGreeting, c.ehlo, kOk, kOk, kGoAhead, kOk, kBye});
    SMTP smtp(server.Address(), "", "");
    smtp.SetOptions(Extended());
    // Eight lines of 30 letters and a line end make 256 octets, and the headers come on top, which
    // puts the message well over a limit of 100.
    const std::string thrown =
        ThrownText([&] { smtp.Send(EMail("a@x", "b@y", "s", List(8, std::string(30, 'x')))); });
    const std::string written = server.ReceivedOnFirst();
    if (!c.refused) {
      EXPECT_EQ(thrown, VelbrookTest::kNothingThrown);
      EXPECT_NE(MailCommand(written).find(" SIZE="), std::string::npos) << written;
      continue;
    }
    EXPECT_EQ(thrown, kMessageTooLarge);
    EXPECT_EQ(written, "EHLO client.example\r\nQUIT\r\n");
    std::smatch sizes;
    // The match results point into this string, so it needs a name and must outlive them.
    const std::string detail = smtp.LastErrorDetail();
    // The blank after 100 keeps a longer number such as 1000 from matching. The group in brackets
    // captures the message's own size.
    ASSERT_TRUE(std::regex_search(
        detail, sizes, std::regex("the message has ([0-9]+) bytes, the server takes at most 100 ")))
        << detail;
    EXPECT_GT(std::stoul(sizes[1]), 300u) << detail;
  }
}

// RFC 5321 section 4.1.1.1: an extension is named by the first word of its line, in any case.
TEST(MessageSize, OnlyTheFirstWordOfAnEhloLineNamesTheExtension) {
  struct Case {
    const char* line;
    bool declared;
  };
  // The keyword must match as a whole word, so neither "SIZES" nor "SIZ" counts, and a second word
  // on the line is ignored. An extra blank in front and a tab behind are both accepted.
  const Case cases[] = {
      {"SIZE", true},        {"size", true},      {"Size 1000000", true}, {" SIZE", true},
      {"SIZE\t0", true},     {"SIZES", false},    {"SIZ", false},         {"X-SIZE", false},
      {"XSIZE SIZE", false}, {"8BITMIME", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ScriptedServer server({kGreeting, "250-mail.example\r\n250 " + std::string(c.line) + "\r\n",
                           kOk, kOk, kGoAhead, kOk, kBye});
    SMTP smtp(server.Address(), "", "");
    smtp.SetOptions(Extended());
    smtp.Send(EMail("a@x", "b@y", "s", "hello"));
    const std::string mail = MailCommand(server.ReceivedOnFirst());
    EXPECT_EQ(mail.find(" SIZE=") != std::string::npos, c.declared) << mail;
  }
}

// The EHLO reply is read once; the first SIZE line with a value decides the limit.
TEST(MessageSize, TheLimitIsTheFirstDeclaredNumber) {
  struct Case {
    const char* lines;
    std::size_t limit;
  };
  // A bare SIZE is passed over for a later line with a value. "10k" is a value, so it decides, but
  // it is no number and leaves the limit at 0, meaning none. The same goes for twenty nines, which
  // exceed 64 bits, while 1234567890123456789 still fits. Cases with two lines bring the "250-" of
  // the second one themselves.
  const Case cases[] = {
      {"SIZE 1000", 1000},
      {"SIZE\r\n250-SIZE 2000", 2000},
      {"size 3000\r\n250-SIZE 4000", 3000},
      {"SIZE 10k\r\n250-SIZE 5000", 0},
      {"SIZE 99999999999999999999", 0},
      {"SIZE 1234567890123456789", 1234567890123456789u},
      {"X-SIZE 100", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    Velbrook::Reply ehlo;
    std::string_view bytes;
    const std::string text = "250-mail.example\r\n250-" + std::string(c.lines) + "\r\n250 HELP\r\n";
    // The view refers to text and stays valid because text lives until the end of this turn.
    bytes = text;
    Velbrook::ReplyParser parser;
    ASSERT_TRUE(parser.Feed(bytes, ehlo));
    const Velbrook::Extensions extensions(ehlo);
    EXPECT_TRUE(extensions.Extended());
    EXPECT_EQ(extensions.SizeLimit(), c.limit);
    // HELP stands on the last line, so finding it shows that the lines under test did not stop the
    // reading early.
    EXPECT_TRUE(extensions.Offers("HELP"));
  }
  // An object built without a reply stands for a session that has had no EHLO.
  EXPECT_FALSE(Velbrook::Extensions().Extended());
}

// A pipelined message before the one too large is still waited for, and counted.
TEST(MessageSize, TheMessageBeforeOneTooLargeIsDelivered) {
  const std::string ehlo = "250-mail.example\r\n250-PIPELINING\r\n250 SIZE 400\r\n";
  ScriptedServer server({kGreeting, ehlo, kOk, kOk, kGoAhead, kOk, kBye});
  SMTP smtp(server.Address(), "", "");
  smtp.SetOptions(Extended());
  // The first message is one short line. The second has 20 lines of 32 octets, 640 before any
  // header, and so passes the limit of 400.
  std::list<EMail> messages{EMail("a@x", "b@y", "s", "small"),
                            EMail("a@x", "b@y", "s", List(20, std::string(30, 'x')))};
  EXPECT_EQ(ThrownText([&] { smtp.Send(messages); }), kMessageTooLarge);
  EXPECT_EQ(smtp.Delivered(), 1u);
  const std::string written = server.ReceivedOnFirst();
  // Eleven is the length of the expected ending: the first message is finished with its "." and
  // QUIT follows directly.
  EXPECT_EQ(written.substr(written.size() - 11), "\r\n.\r\nQUIT\r\n") << written;
  // The first and the last MAIL being at the same place means there was just one, so nothing was
  // begun for the large message.
  EXPECT_EQ(written.find("MAIL FROM:"), written.rfind("MAIL FROM:")) << written;
}

// Over HELO nothing of the extensions shows: the bytes stay those of RFC 821.
TEST(MessageSize, HeloSessionsDeclareNoSize) {
  ScriptedServer server(Script({{kGreeting, kOk}, kTransaction, {kBye}}));
  SMTP smtp(server.Address(), "", "");
  smtp.SetOptions(VelbrookTest::TestOptions());
  smtp.Send(EMail("a@x", "b@y", "s", "hello"));
  EXPECT_EQ(MailCommand(server.ReceivedOnFirst()), "MAIL FROM:<a@x>");
}

TEST(SmtpUtf8, ANonAsciiAddressGreetsWithEhloAndAsksForSmtpUtf8) {
  struct Case {
    const char* name;
    std::string from;
    std::string to;
    std::string blindCopy;
    std::string mail;  // the first MAIL command
  };
  // The expected MAIL commands stop at "SIZE=" because the figure differs from case to case. In
  // the last case "HELO" is a mark for the plain session, not a MAIL command.
  const Case cases[] = {
      {"sender", "j\xc3\xbcrgen@x", "b@y", "", "MAIL FROM:<j\xc3\xbcrgen@x> SMTPUTF8 SIZE="},
      {"recipient", "a@x", "<b\xc3\xb6@y>", "", "MAIL FROM:<a@x> SMTPUTF8 SIZE="},
      {"blind copy", "a@x", "b@y", "c@\xe4\xbe\x8b.example", "MAIL FROM:<a@x> SMTPUTF8 SIZE="},
      {"ASCII only", "a@x", "b@y", "", "HELO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool ascii = c.mail == "HELO";
    EMail message(c.from, c.to, "s", "hello");
    if (!c.blindCopy.empty()) message.AddBlindCopyRecipient(c.blindCopy);
    std::vector<std::string> script{kGreeting, ascii ? kOk : kUtf8Ehlo};
    // A blind copy travels in a transaction of its own, so a message with one needs the replies of
    // two.
    for (int copy = c.blindCopy.empty() ? 1 : 2; copy > 0; --copy)
      script.insert(script.end(), kTransaction.begin(), kTransaction.end());
    script.push_back(kBye);
    ScriptedServer server(script);
    SMTP smtp(server.Address(), "", "");
    smtp.SetOptions(VelbrookTest::TestOptions());
    smtp.Send(message);
    const std::string written = server.ReceivedOnFirst();
    if (ascii) {
      // Searching backwards from position 0 can match at the very start alone, so this asks
      // whether the text begins with these lines.
      EXPECT_EQ(written.rfind("HELO client.example\r\nMAIL FROM:<a@x>\r\n", 0), 0u) << written;
      continue;
    }
    EXPECT_EQ(written.rfind("EHLO client.example\r\n" + c.mail, 0), 0u) << written;
    // Every transaction of the message carries it, the blind copy's too.
    std::size_t mails = 0, flagged = 0;
    // Each turn finds the next MAIL, and the increment steps off it so that it is not found again.
    // Cutting the text at that point lets MailCommand read this command instead of the first.
    for (std::size_t at = 0; (at = written.find("MAIL FROM:", at)) != std::string::npos; ++at) {
      ++mails;
      if (MailCommand(written.substr(at)).find(" SMTPUTF8") != std::string::npos) ++flagged;
    }
    EXPECT_EQ(flagged, mails) << written;
  }
}

TEST(SmtpUtf8, WithoutTheOfferANonAsciiAddressIsRefusedBeforeMail) {
  struct Case {
    const char* name;
    std::vector<std::string> script;
    SessionOptions options;
    std::string written;
    const char* reason;
  };
  // An address that needs SMTPUTF8 fails for two different reasons, and the error detail has to
  // tell them apart: the extension is missing from the EHLO reply, or HELO was used and no
  // extensions are known. In both the session closes with QUIT and no MAIL.
  const Case cases[] = {
      {"not offered",
       {kGreeting, kPlainEhlo, kBye},
       VelbrookTest::TestOptions(),
       "EHLO client.example\r\nQUIT\r\n",
       "the EHLO reply does not list SMTPUTF8"},
      {"EHLO unknown, HELO taken",
       {kGreeting, "502 unknown\r\n", kOk, kBye},
       WithFallback(),
       "EHLO client.example\r\nHELO client.example\r\nQUIT\r\n",
       "the server was greeted with HELO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    SMTP smtp(server.Address(), "", "");
    smtp.SetOptions(c.options);
    EXPECT_EQ(ThrownText([&] { smtp.Send(EMail("a@x", "b\xc3\xb6@y", "s", "hello")); }),
              kNoSmtpUtf8);
    EXPECT_EQ(server.ReceivedOnFirst(), c.written);
    // The detail names the recipient that needs the extension, in angle brackets and followed by a
    // colon.
    EXPECT_NE(smtp.LastErrorDetail().find("<b\xc3\xb6@y>: "), std::string::npos)
        << smtp.LastErrorDetail();
    EXPECT_NE(smtp.LastErrorDetail().find(c.reason), std::string::npos) << smtp.LastErrorDetail();
  }
}

const std::string kPipeliningEhlo = "250-mail.example\r\n250 PIPELINING\r\n";
// The 5xx replies refuse for good and the 4xx one for now; the tests mix them to show that each
// recipient keeps its own code.
const std::string kNoUser = "550 5.1.1 no such user\r\n";
const std::string kFull = "452 4.2.2 mailbox full\r\n";
const std::string kNoRecipient = "554 5.5.1 no valid recipients\r\n";
const std::string kReset = "250 reset\r\n";

// Holds copies of everything the tests look at, since the server and the session are gone once the
// helper returns.
struct Outcome {
  std::string thrown;
  std::size_t delivered;
  int lastCode;
  std::vector<std::string> refused;  // address and code of each refused recipient
  std::string written;
};

// Runs one session in which refused recipients are allowed. The script starts with the reply to
// the first MAIL, because the greeting and the EHLO reply are put in front here; the choice of
// EHLO reply decides whether the client may pipeline.
Outcome SendAllowingRefusals(const std::vector<std::string>& script, bool pipelining,
                             const EMail& message) {
  std::vector<std::string> all{kGreeting, pipelining ? kPipeliningEhlo : kPlainEhlo};
  all.insert(all.end(), script.begin(), script.end());
  ScriptedServer server(all);
  SMTP smtp(server.Address(), "", "");
  SessionOptions options = Extended();
  options.allowRefusedRecipients = true;
  smtp.SetOptions(options);
  Outcome outcome;
  outcome.thrown = ThrownText([&] { smtp.Send(message); });
  outcome.delivered = smtp.Delivered();
  outcome.lastCode = smtp.LastReply().code;
  for (const Velbrook::RefusedRecipient& refused : smtp.RefusedRecipients())
    outcome.refused.push_back(refused.address + " " + std::to_string(refused.reply.code));
  outcome.written = server.ReceivedOnFirst();
  return outcome;
}

// One address is given in angle brackets on purpose: it is reported without them, as "c@z", and
// written to the server with a single pair.
const EMail kThreeRecipients("a@x", List{"b@y", "<c@z>", "d@w"}, "s", "text");
const std::string kThreeRcpts = "RCPT TO:<b@y>\r\nRCPT TO:<c@z>\r\nRCPT TO:<d@w>\r\n";

TEST(RefusedRecipients, TheMessageGoesToTheOthers) {
  struct Case {
    const char* name;
    bool pipelining;
    std::vector<std::string> script;
    std::vector<std::string> refused;
  };
  // The replies answer MAIL, the three RCPT commands, DATA, the message and QUIT, in that order.
  // The first two cases share one script, so pipelining must not change the result.
  const Case cases[] = {
      {"one by one", false, {kOk, kOk, kNoUser, kOk, kGoAhead, kOk, kBye}, {"c@z 550"}},
      {"pipelined", true, {kOk, kOk, kNoUser, kOk, kGoAhead, kOk, kBye}, {"c@z 550"}},
      {"two refused, for now and for good",
       true,
       {kOk, kFull, kOk, kNoUser, kGoAhead, kOk, kBye},
       {"b@y 452", "d@w 550"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = SendAllowingRefusals(c.script, c.pipelining, kThreeRecipients);
    EXPECT_EQ(outcome.thrown, VelbrookTest::kNothingThrown);
    EXPECT_EQ(outcome.delivered, 1u);
    EXPECT_EQ(outcome.refused, c.refused);
    // One accepted recipient is enough to go on, so the transaction is not reset.
    EXPECT_EQ(outcome.written.find("RSET"), std::string::npos) << outcome.written;
    // All three RCPT commands are sent, the refused one included, and DATA follows them directly.
    // These bytes are the same with and without pipelining.
    EXPECT_NE(outcome.written.find("MAIL FROM:<a@x>\r\n" + kThreeRcpts + "DATA\r\nFrom: "),
              std::string::npos)
        << outcome.written;
    const std::string end = "\r\ntext\r\n\r\n.\r\nQUIT\r\n";
    EXPECT_EQ(outcome.written.substr(outcome.written.size() - end.size()), end);
  }
}

// Nothing of the message is written; the transaction is reset before the session ends.
TEST(RefusedRecipients, EveryRecipientRefusedFailsTheMessage) {
  struct Case {
    const char* name;
    bool pipelining;
    std::vector<std::string> script;
    const char* thrown;
    std::string end;  // of what the client wrote
  };
  // Without pipelining the client knows of the refusals before DATA and leaves it out. With
  // pipelining DATA is already on its way and gets its own answer: after a refusal RSET and QUIT
  // can follow, but after a go-ahead whatever is written next would be taken as message text.
  const Case cases[] = {
      {"one by one",
       false,
       {kOk, kNoUser, kFull, kNoUser, kReset, kBye},
       kRecipientRejected,
       kThreeRcpts + "RSET\r\nQUIT\r\n"},
      {"pipelined",
       true,
       {kOk, kNoUser, kFull, kNoUser, kNoRecipient, kReset, kBye},
       kRecipientRejected,
       kThreeRcpts + "DATA\r\nRSET\r\nQUIT\r\n"},
      // A go-ahead with no recipient leaves only closing the connection.
      {"pipelined, DATA taken all the same",
       true,
       {kOk, kNoUser, kFull, kNoUser, kGoAhead, kOk, kBye},
       kRecipientRejected,
       kThreeRcpts + "DATA\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = SendAllowingRefusals(c.script, c.pipelining, kThreeRecipients);
    EXPECT_EQ(outcome.thrown, c.thrown);
    EXPECT_EQ(outcome.delivered, 0u);
    // The code reported is that of the last refused recipient, not that of a later reply to DATA
    // or RSET.
    EXPECT_EQ(outcome.lastCode, 550);
    EXPECT_EQ(outcome.refused, (std::vector<std::string>{"b@y 550", "c@z 452", "d@w 550"}));
    // The search respects case, so it finds the message's "From:" header but not the "MAIL FROM:"
    // command.
    EXPECT_EQ(outcome.written.find("From:"), std::string::npos) << outcome.written;
    // Taking the smaller size makes output that is too short fail the comparison instead of
    // throwing from substr.
    const std::size_t size = std::min(outcome.written.size(), c.end.size());
    EXPECT_EQ(outcome.written.substr(outcome.written.size() - size), c.end);
  }
}

// A message counts as delivered when any of its transactions carried it, whichever was last.
TEST(RefusedRecipients, ABlindCopyAloneStillDeliversTheMessage) {
  // This message takes three transactions: one for the two To recipients together and one for each
  // blind copy.
  EMail message("a@x", List{"b@y", "c@z"}, "s", "text");
  message.AddBlindCopyRecipient("d@w");
  message.AddBlindCopyRecipient("e@v");
  struct Case {
    const char* name;
    bool pipelining;
    std::vector<std::string> script;
    std::vector<std::string> refused;
  };
  // A transaction in which every recipient was refused is ended by RSET, which needs its own reply
  // before the next MAIL. The refused one is placed first in two cases and last in the other two,
  // so neither the start nor the end of the message can decide the outcome alone.
  const Case cases[] = {
      {"the To group refused, one by one",
       false,
       Script({{kOk, kNoUser, kNoUser, kReset}, kTransaction, kTransaction, {kBye}}),
       {"b@y 550", "c@z 550"}},
      {"the To group refused, pipelined",
       true,
       Script({{kOk, kNoUser, kNoUser, kNoRecipient, kReset}, kTransaction, kTransaction, {kBye}}),
       {"b@y 550", "c@z 550"}},
      {"the last copy refused, one by one",
       false,
       Script({{kOk, kOk, kOk, kGoAhead, kOk}, kTransaction, {kOk, kNoUser, kReset, kBye}}),
       {"e@v 550"}},
      {"the last copy refused, pipelined",
       true,
       Script({{kOk, kOk, kOk, kGoAhead, kOk},
               {kOk, kOk, kGoAhead, kOk},
               {kOk, kNoUser, kNoRecipient, kReset, kBye}}),
       {"e@v 550"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = SendAllowingRefusals(c.script, c.pipelining, message);
    EXPECT_EQ(outcome.thrown, VelbrookTest::kNothingThrown);
    // The count is of messages, not transactions: two of the three went through, and the result is
    // still 1.
    EXPECT_EQ(outcome.delivered, 1u);
    EXPECT_EQ(outcome.refused, c.refused);
    EXPECT_EQ(outcome.written.substr(outcome.written.size() - 6), "QUIT\r\n");
  }
}

// A 421 is no refusal of one recipient: it ends the session whatever the setting.
TEST(RefusedRecipients, AClosingServerStillEndsTheSession) {
  // The replies accept MAIL and the first recipient; the 421 then answers the second.
  const Outcome outcome =
      SendAllowingRefusals({kOk, kOk, "421 4.3.2 shutting down\r\n"}, false, kThreeRecipients);
  EXPECT_EQ(outcome.thrown, kServerClosing);
  EXPECT_EQ(outcome.delivered, 0u);
  // The recipient that met the 421 is not listed as refused, because the reply concerned the
  // session and not the address.
  EXPECT_TRUE(outcome.refused.empty());
  // Fifteen is the length of that last command. Nothing follows it, neither the third RCPT nor a
  // QUIT.
  EXPECT_EQ(outcome.written.substr(outcome.written.size() - 15), "RCPT TO:<c@z>\r\n");
}

}  // namespace
