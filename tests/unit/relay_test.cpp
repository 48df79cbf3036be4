// A finished message relayed from a file: the bytes the server receives, what MAIL FROM
// declares of them, the envelope's transaction, and the failures of the file and the server.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "mail/smtp.h"
#include "message/dkim.h"
#include "message/message_file.h"
#include "message/sendmail_input.h"
#include "scripted_server.h"
#include "temp_dir.h"
#include "thrown_text.h"

namespace {

using namespace Velbrook::SmtpErrors;
using Velbrook::SessionOptions;
using Velbrook::SMTP;
using VelbrookTest::kBye;
using VelbrookTest::kGoAhead;
using VelbrookTest::kGreeting;
using VelbrookTest::kNothingThrown;
using VelbrookTest::kOk;
using VelbrookTest::kTransaction;
using VelbrookTest::Script;
using VelbrookTest::ScriptedServer;
using VelbrookTest::TempDir;
using VelbrookTest::ThrownText;
using List = std::list<std::string>;

// Relays message files through SMTP to a server that the tests play, and compares the bytes
// received with what each file should become on the wire. MessageFile makes the descriptor handed
// to Relay. RelayedData and RelayTo run one session against a scripted server, whose replies must
// match the client's commands in number and order. DataOf and MailCommand then cut the message and
// the MAIL line out of the recorded bytes. The later tests cover a file that fails mid-message,
// memory use with a large file, and DKIM signing.
const std::string kFullEhlo = "250-mail.example\r\n250-8BITMIME\r\n250-SMTPUTF8\r\n250 SIZE 0\r\n";
const std::string kAsciiEhlo = "250-mail.example\r\n250 SIZE 0\r\n";

// A read-only descriptor of a file, left at its end as a caller that spooled it leaves it.
class MessageFile {
 public:
  // The counter in the name keeps two messages in one directory apart. With the offset left at the
  // end, a relay that read from the current offset would find an empty file, so Relay has to go
  // back to the start itself.
  MessageFile(TempDir& dir, const std::string& bytes) {
    descriptor =
        ::open(dir.File("message" + std::to_string(++made), bytes).c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) throw std::runtime_error("open message");
    ::lseek(descriptor, 0, SEEK_END);
  }
  ~MessageFile() { ::close(descriptor); }
  MessageFile(const MessageFile&) = delete;
  MessageFile& operator=(const MessageFile&) = delete;

  int Descriptor() const { return descriptor; }

 private:
  static inline int made = 0;
  int descriptor = -1;
};

// What the client wrote between its DATA and the final ".", line ends included.
std::string DataOf(const std::string& written) {
  const std::size_t start = written.find("DATA\r\n");
  const std::size_t end = written.rfind(".\r\nQUIT\r\n");
  // For an empty message the end mark comes right behind the six octets of DATA and its line end,
  // so end equals start + 6 and the result is empty. A session without QUIT gives the text
  // instead.
  if (start == std::string::npos || end == std::string::npos || end < start + 6)
    return "(no message end)";
  return written.substr(start + 6, end - start - 6);
}

std::string MailCommand(const std::string& written) {
  const std::size_t start = written.find("MAIL FROM:");
  if (start == std::string::npos) return "(no MAIL)";
  return written.substr(start, written.find("\r\n", start) - start);
}

// Runs one successful session for a file. The script ends with the reply to QUIT, which DataOf
// needs in order to find the message's end.
std::string RelayedData(const std::string& file, std::string* mail = nullptr) {
  TempDir dir;
  MessageFile message(dir, file);
  ScriptedServer server(Script({{kGreeting, kFullEhlo}, kTransaction, {kBye}}));
  SMTP smtp(server.Address(), "", "");
  smtp.SetOptions(VelbrookTest::TestOptions());
  smtp.Relay("a@x", {"b@y"}, message.Descriptor());
  EXPECT_EQ(smtp.Delivered(), 1u);
  const std::string written = server.ReceivedOnFirst();
  if (mail != nullptr) *mail = MailCommand(written);
  return DataOf(written);
}

TEST(Relay, TheServerReceivesTheFileWithCrLfLineEndsAndStuffedDots) {
  struct Case {
    const char* name;
    std::string file;
    std::string data;
  };
  // CR LF, a lone LF and a lone CR each end a line, and a last line without an end gets one. So x
  // CR CR LF is two lines, x and an empty one, and goes out as x CR LF CR LF. A dot that starts a
  // line is doubled, so that a lone one can't end the message early. The NUL strings carry their
  // lengths, 10 and 13, since a plain literal would stop at the NUL.
  const Case cases[] = {
      {"LF line ends", "From: a@x\nSubject: s\n\nhello\n",
       "From: a@x\r\nSubject: s\r\n\r\nhello\r\n"},
      {"CR LF line ends", "From: a@x\r\nSubject: s\r\n\r\nhello\r\n",
       "From: a@x\r\nSubject: s\r\n\r\nhello\r\n"},
      {"both in one file", "S: s\r\n\nb\n\r\nc\n", "S: s\r\n\r\nb\r\n\r\nc\r\n"},
      {"leading dots", "S: s\n\n.\n..x\n.hidden\nend.\n",
       "S: s\r\n\r\n..\r\n...x\r\n..hidden\r\nend.\r\n"},
      {"a dot alone last, without LF", "S: s\n\n.", "S: s\r\n\r\n..\r\n"},
      {"last line without LF", "S: s\n\ntail", "S: s\r\n\r\ntail\r\n"},
      {"empty body", "S: s\n\n", "S: s\r\n\r\n"},
      {"empty file", "", ""},
      {"lone CR ends a line", "S: s\n\na\rb\r\n", "S: s\r\n\r\na\r\nb\r\n"},
      {"CR last", "S: s\n\nx\r", "S: s\r\n\r\nx\r\n"},
      {"CR CR LF", "S: s\n\nx\r\r\n", "S: s\r\n\r\nx\r\n\r\n"},
      {"NUL passed as it is", std::string("S: s\n\na\0b\n", 10),
       std::string("S: s\r\n\r\na\0b\r\n", 13)},
      {"8-bit bytes as they are", "S: s\n\n\xc3\xa4\xff\n", "S: s\r\n\r\n\xc3\xa4\xff\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RelayedData(c.file), c.data);
  }
}

// A file of several blocks, made so that a CR LF, a line and a leading dot each fall on a
// block's edge, in both line-end styles.
class LongFile {
 public:
  // The edge cases of the test sit at multiples of this number, so they meet the edge of a read
  // when the relay reads in blocks of 256 KiB.
  static constexpr std::size_t kBlock = 256 * 1024;

  // Keeps file, as it lies on disk, in step with data, as the server should get it, and size, as
  // MAIL should declare it. A stuffed dot counts in data but not in size: for ".dot on the edge"
  // with LF, 16 characters, file grows by 17, data by 19 and size by 18.
  void Add(const std::string& line, const char* end) {
    file += line + end;
    data += (line.compare(0, 1, ".") == 0 ? "." : "") + line + "\r\n";
    size += line.size() + 2;
  }
  // A line that ends so that the next starts at the boundary.
  void PadTo(std::size_t boundary) { Add(std::string(boundary - file.size() - 1, 'p'), "\n"); }

  std::string file;
  std::string data;
  std::size_t size = 0;
};

TEST(Relay, AMessageOfManyBlocksArrivesWhole) {
  LongFile message;
  // Seven characters of name and kBlock - 8 of filling put CR at index kBlock - 1, the last byte
  // of the first block, and LF at the start of the second. Taking that CR for a whole line end
  // would add an empty line.
  message.Add("X-Pad: " + std::string(LongFile::kBlock - 8, 'a'), "\r\n");  // CR | LF
  // The file has kBlock + 1 bytes by now; 262142 letters and LF bring it to 524288, so the next
  // line begins on the edge.
  message.PadTo(2 * LongFile::kBlock);
  // The dot is the first byte of the third block, so stuffing it depends on remembering across
  // blocks that a line has just ended.
  message.Add(".dot on the edge", "\n");
  message.Add(std::string(100, 'b'), "\n");
  // After 524406 bytes this makes a line of 262076, which crosses the edge at 786432 and runs 50
  // bytes into the fourth block.
  message.Add(std::string(3 * LongFile::kBlock - message.file.size() + 50, 'c'), "\n");  // spans
  // The fixed seed gives the same file on each run; the unsigned product may wrap, which is well
  // defined.
  unsigned seed = 7;
  while (message.file.size() < 3 * 1024 * 1024) {
    seed = seed * 1103515245 + 12345;
    const std::size_t length = (seed >> 16) % 120;
    const std::string line = ((seed >> 8) % 9 == 0 ? "." : "") + std::string(length, 'x');
    message.Add(line, (seed >> 4) % 2 ? "\r\n" : "\n");
  }
  // Checks the layout itself: with the CR or the dot moved off the edge, the comparison below
  // could still pass without testing the edge.
  ASSERT_EQ(message.file[LongFile::kBlock - 1], '\r');
  ASSERT_EQ(message.file[2 * LongFile::kBlock], '.');
  std::string mail;
  const std::string data = RelayedData(message.file, &mail);
  EXPECT_TRUE(data == message.data)
      << "received " << data.size() << " bytes, " << message.data.size() << " expected";
  // Smaller than the data received, because stuffed dots belong to the transfer and not to the
  // message.
  EXPECT_EQ(mail, "MAIL FROM:<a@x> SIZE=" + std::to_string(message.size));
}

struct Relayed {
  std::string error;
  std::string written;
  std::size_t delivered = 0;
};

// Like RelayedData, but the test chooses script, envelope and options, and an error is caught as
// text, so that a refused session can be examined too.
Relayed RelayTo(const std::vector<std::string>& script, const std::string& file,
                const std::string& sender, const List& recipients, bool headerNeedsUtf8 = false,
                SessionOptions options = VelbrookTest::TestOptions()) {
  TempDir dir;
  MessageFile message(dir, file);
  ScriptedServer server(script);
  SMTP smtp(server.Address(), "", "");
  smtp.SetOptions(options);
  Relayed relayed;
  relayed.error =
      ThrownText([&] { smtp.Relay(sender, recipients, message.Descriptor(), headerNeedsUtf8); });
  relayed.written = server.ReceivedOnFirst();
  relayed.delivered = smtp.Delivered();
  return relayed;
}

// Walks the rules for the MAIL parameters: BODY=8BITMIME when the file has 8-bit bytes, SMTPUTF8
// when an address is not ASCII or the caller says the header needs it, SIZE when the server offers
// it. A need that the server can't meet must stop the relay before MAIL.
TEST(Relay, MailFromDeclaresWhatTheMessageNeeds) {
  struct Case {
    const char* name;
    std::string ehlo;
    std::string file;
    std::string sender;
    std::string recipient;
    bool headerNeedsUtf8;
    const char* error;
    std::string mail;
  };
  const std::string ascii = "S: s\n\nhello\n";            // 15 octets as sent
  const std::string eightBit = "S: s\n\nh\xc3\xa9llo\n";  // 16
  const std::string noSize = "250-mail.example\r\n250 8BITMIME\r\n";
  const std::string no8Bit = "250-mail.example\r\n250-SMTPUTF8\r\n250 SIZE 0\r\n";
  // The limit equals the ASCII message to the octet, so 15 passes and 16 is refused. Line ends
  // count as CR LF: on disk the same text has 12 bytes.
  const std::string small = "250-mail.example\r\n250-8BITMIME\r\n250 SIZE 15\r\n";
  const Case cases[] = {
      {"7-bit", kFullEhlo, ascii, "a@x", "b@y", false, kNothingThrown, "MAIL FROM:<a@x> SIZE=15"},
      {"8-bit, offered", kFullEhlo, eightBit, "a@x", "b@y", false, kNothingThrown,
       "MAIL FROM:<a@x> BODY=8BITMIME SIZE=16"},
      {"8-bit, not offered", no8Bit, eightBit, "a@x", "b@y", false, kNo8BitMime, "(no MAIL)"},
      {"7-bit, not offered", no8Bit, ascii, "a@x", "b@y", false, kNothingThrown,
       "MAIL FROM:<a@x> SIZE=15"},
      {"non-ASCII sender", kFullEhlo, ascii, "j\xc3\xbcrgen@x", "b@y", false, kNothingThrown,
       "MAIL FROM:<j\xc3\xbcrgen@x> SMTPUTF8 SIZE=15"},
      {"non-ASCII recipient, 8-bit", kFullEhlo, eightBit, "a@x", "<b\xc3\xb6@y>", false,
       kNothingThrown, "MAIL FROM:<a@x> BODY=8BITMIME SMTPUTF8 SIZE=16"},
      {"non-ASCII header address", kFullEhlo, eightBit, "a@x", "b@y", true, kNothingThrown,
       "MAIL FROM:<a@x> BODY=8BITMIME SMTPUTF8 SIZE=16"},
      {"header address, SMTPUTF8 not offered", noSize, eightBit, "a@x", "b@y", true, kNoSmtpUtf8,
       "(no MAIL)"},
      {"no SIZE offered", noSize, ascii, "a@x", "b@y", false, kNothingThrown, "MAIL FROM:<a@x>"},
      {"exactly the limit", small, ascii, "a@x", "b@y", false, kNothingThrown,
       "MAIL FROM:<a@x> SIZE=15"},
      {"over the limit", small, eightBit, "a@x", "b@y", false, kMessageTooLarge, "(no MAIL)"},
      {"null sender", kFullEhlo, ascii, "", "b@y", false, kNothingThrown, "MAIL FROM:<> SIZE=15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares pointers, so a successful case must name kNothingThrown itself in the table.
    const bool ok = c.error == kNothingThrown;
    // A refused case gets a script without a transaction: the client settles the matter from the
    // EHLO reply, and its next command is QUIT.
    const Relayed relayed = RelayTo(
        Script({{kGreeting, c.ehlo}, ok ? kTransaction : std::vector<std::string>{}, {kBye}}),
        c.file, c.sender, {c.recipient}, c.headerNeedsUtf8);
    EXPECT_EQ(relayed.error, c.error);
    EXPECT_EQ(relayed.written.compare(0, 21, "EHLO client.example\r\n"), 0) << relayed.written;
    EXPECT_EQ(MailCommand(relayed.written), c.mail);
    EXPECT_EQ(relayed.delivered, ok ? 1u : 0u);
    if (!ok) {
      EXPECT_EQ(relayed.written, "EHLO client.example\r\nQUIT\r\n");
    }
  }
}

// A server that knows only HELO can take neither 8-bit data nor a non-ASCII address.
TEST(Relay, AfterTheHeloFallbackOnlyA7BitAsciiMessageGoesOut) {
  struct Case {
    const char* name;
    std::string file;
    std::string sender;
    const char* error;
  };
  const Case cases[] = {
      {"7-bit", "S: s\n\nhello\n", "a@x", kNothingThrown},
      {"8-bit", "S: s\n\n\xe9t\xe9\n", "a@x", kNo8BitMime},
      {"non-ASCII sender", "S: s\n\nhello\n", "j\xc3\xbcrgen@x", kNoSmtpUtf8},
  };
  SessionOptions options = VelbrookTest::TestOptions();
  options.heloFallback = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool ok = c.error == kNothingThrown;
    const Relayed relayed = RelayTo(Script({{kGreeting, "502 unknown\r\n", kOk},
                                            ok ? kTransaction : std::vector<std::string>{},
                                            {kBye}}),
                                    c.file, c.sender, {"b@y"}, false, options);
    EXPECT_EQ(relayed.error, c.error);
    const std::string opening = "EHLO client.example\r\nHELO client.example\r\n";
    EXPECT_EQ(relayed.written.compare(0, opening.size(), opening), 0) << relayed.written;
    // HELO brings no list of extensions, so not even SIZE may be declared.
    EXPECT_EQ(MailCommand(relayed.written), ok ? "MAIL FROM:<a@x>" : "(no MAIL)");
  }
}

// The pipelined session must write the same bytes in the same order as the one that waits for each
// reply. Delivered counts the message once, however many recipients share it.
TEST(Relay, EveryRecipientSharesOneTransaction) {
  struct Case {
    const char* name;
    std::string ehlo;
  };
  const Case cases[] = {{"step by step", kFullEhlo},
                        {"pipelined", "250-mail.example\r\n250-PIPELINING\r\n250 SIZE 0\r\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nine replies: the greeting, then one each for EHLO, MAIL, three RCPT, DATA, the message and
    // QUIT. The message has 12 octets: 6 for its first line, 2 for the empty one and 4 for hi.
    const Relayed relayed = RelayTo({kGreeting, c.ehlo, kOk, kOk, kOk, kOk, kGoAhead, kOk, kBye},
                                    "S: s\n\nhi\n", "a@x", {"b@y", "Carol <c@z>", "<d@w>"});
    EXPECT_EQ(relayed.error, kNothingThrown);
    EXPECT_EQ(relayed.delivered, 1u);
    EXPECT_EQ(relayed.written,
              "EHLO client.example\r\nMAIL FROM:<a@x> SIZE=12\r\nRCPT TO:<b@y>\r\n"
              "RCPT TO:<c@z>\r\nRCPT TO:<d@w>\r\nDATA\r\nS: s\r\n\r\nhi\r\n.\r\nQUIT\r\n");
  }
}

// Puts a refusal at each step of the transaction and checks the last bytes the client wrote. It
// leaves with QUIT, after a RSET when refusals were allowed but no recipient was accepted. A 421
// says that the server is closing, so nothing is sent after it.
TEST(Relay, RefusalsEndTheSessionAsForAComposedMessage) {
  struct Case {
    const char* name;
    std::vector<std::string> afterEhlo;
    bool allowRefused;
    const char* error;
    std::size_t delivered;
    std::string tail;  // what the client wrote last
  };
  const std::string refused = "550 no such user\r\n";
  // kFullEhlo offers no PIPELINING, so the client waits for each reply and a refusal stops it at
  // once: after 553 to MAIL no RCPT follows.
  const Case cases[] = {
      {"sender", {"553 no\r\n", kBye}, false, kSenderRejected, 0, "SIZE=12\r\nQUIT\r\n"},
      {"a recipient",
       {kOk, kOk, refused, kBye},
       false,
       kRecipientRejected,
       0,
       "RCPT TO:<c@z>\r\nQUIT\r\n"},
      {"a recipient, allowed",
       {kOk, kOk, refused, kGoAhead, kOk, kBye},
       true,
       kNothingThrown,
       1,
       "hi\r\n.\r\nQUIT\r\n"},
      {"every recipient, allowed",
       {kOk, refused, refused, kOk, kBye},
       true,
       kRecipientRejected,
       0,
       "RCPT TO:<c@z>\r\nRSET\r\nQUIT\r\n"},
      {"DATA", {kOk, kOk, kOk, "554 no\r\n", kBye}, false, kDataRejected, 0, "DATA\r\nQUIT\r\n"},
      {"the message",
       {kOk, kOk, kOk, kGoAhead, "554 spam\r\n", kBye},
       false,
       kMessageRejected,
       0,
       "hi\r\n.\r\nQUIT\r\n"},
      {"closing", {kOk, "421 closing\r\n"}, false, kServerClosing, 0, "RCPT TO:<b@y>\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionOptions options = VelbrookTest::TestOptions();
    options.allowRefusedRecipients = c.allowRefused;
    const Relayed relayed = RelayTo(Script({{kGreeting, kFullEhlo}, c.afterEhlo}), "S: s\n\nhi\n",
                                    "a@x", {"b@y", "c@z"}, false, options);
    EXPECT_EQ(relayed.error, c.error);
    EXPECT_EQ(relayed.delivered, c.delivered);
    const std::string& written = relayed.written;
    // The size is tested first, since the unsigned difference would wrap for a shorter text.
    EXPECT_TRUE(written.size() >= c.tail.size() &&
                written.compare(written.size() - c.tail.size(), c.tail.size(), c.tail) == 0)
        << written;
  }
}

TEST(Relay, WhatIsWrongBeforeConnectingIsRefusedBeforeConnecting) {
  TempDir dir;
  MessageFile message(dir, "S: s\n\nhi\n");
  // A directory can be opened for reading, but read on it fails with EISDIR, which gives a file
  // error on demand.
  const int directory = ::open(dir.Directory("d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  struct Case {
    const char* name;
    std::string sender;
    List recipients;
    int descriptor;
    const char* error;
  };
  // The first two fail on reading the file, the others on the envelope. 1000 serves as a
  // descriptor number that is not open here. One good recipient does not make up for a malformed
  // one, and a line break in an address would start a command of its own.
  const Case cases[] = {
      {"unreadable file", "a@x", {"b@y"}, directory, Velbrook::MessageErrors::kReading},
      {"closed descriptor", "a@x", {"b@y"}, 1000, Velbrook::MessageErrors::kReading},
      {"no recipients", "a@x", {}, message.Descriptor(), kNoRecipients},
      {"a line break in the sender", "a@x\r\nRSET", {"b@y"}, message.Descriptor(), kInvalidSender},
      {"a recipient not an address", "a@x", {"b@y", "<c"}, message.Descriptor(), kInvalidRecipient},
  };
  // A port nobody listens on: connecting at all would fail with another text.
  VelbrookTest::Listener closed(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SMTP smtp(closed.Address(), "", "");
    smtp.SetOptions(VelbrookTest::TestOptions());
    EXPECT_EQ(ThrownText([&] { smtp.Relay(c.sender, c.recipients, c.descriptor); }), c.error);
  }
  ::close(directory);
}

// The file fails once the server waits for the message: the connection is closed without the
// final ".", which would have the server deliver what it got.
TEST(Relay, AFileThatFailsMidMessageClosesTheConnection) {
  TempDir dir;
  MessageFile message(dir, "S: s\n\nhi\n");
  const int directory = ::open(dir.Directory("d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  ScriptedServer server(Script({{kGreeting, kFullEhlo}, kTransaction, {kBye}}));
  SMTP smtp(server.Address(), "", "");
  SessionOptions options = VelbrookTest::TestOptions();
  // By the time DATA is traced the file has been read once for the size that MAIL declares, so the
  // failure falls on the read that sends. dup2 puts the directory under the same number, which the
  // relay goes on using and MessageFile still closes.
  options.trace = [&](const std::string& line) {
    if (line == "> DATA") ::dup2(directory, message.Descriptor());
  };
  smtp.SetOptions(options);
  EXPECT_EQ(ThrownText([&] { smtp.Relay("a@x", {"b@y"}, message.Descriptor()); }),
            Velbrook::MessageErrors::kReading);
  EXPECT_NE(smtp.LastErrorDetail().find("at byte 0"), std::string::npos) << smtp.LastErrorDetail();
  EXPECT_EQ(smtp.Delivered(), 0u);
  const std::string written = server.ReceivedOnFirst();
  // Not even QUIT may follow: a server waiting for the message would take it as a line of text.
  const std::string tail = "RCPT TO:<b@y>\r\nDATA\r\n";
  EXPECT_TRUE(written.size() >= tail.size() &&
              written.compare(written.size() - tail.size(), tail.size(), tail) == 0)
      << written;
  ::close(directory);
}

// Answers one relay, keeping of the message only how many octets it had.
class DiscardingServer {
 public:
  // The peer's thread uses listener and octets, so peer is declared after both: members are built
  // in order of declaration and destroyed in reverse.
  DiscardingServer() : peer(listener, [this](int fd, int) { Converse(fd); }) {}

  std::string Address() const { return listener.Address(); }
  // Joins the peer's thread before reading the count, which that thread writes without a lock.
  // Call it once the relay is over.
  std::size_t Octets() {
    peer.Join();
    return octets;
  }

 private:
  // Answers each command with the next reply without looking at what it says; next tells how far
  // the session is. The greeting, 0, goes out unasked; EHLO, MAIL, RCPT and DATA get 1 to 4, the
  // final "." gets 5 and QUIT 6. This fits one recipient only.
  void Converse(int fd) {
    const std::vector<std::string> replies = {kGreeting, kAsciiEhlo, kOk, kOk, kGoAhead, kOk, kBye};
    std::size_t next = 0;
    VelbrookTest::WriteAllTo(fd, replies[next++]);
    std::string pending;
    char chunk[65536];
    for (;;) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, VelbrookTest::kPeerWaitMs) <= 0) break;
      const ssize_t count = ::recv(fd, chunk, sizeof chunk, 0);
      if (count <= 0) break;
      pending.append(chunk, static_cast<std::size_t>(count));
      std::size_t start = 0;
      for (std::size_t end; (end = pending.find("\r\n", start)) != std::string::npos;
           start = end + 2) {
        const bool inData = next == 5;
        if (inData && pending.compare(start, end - start, ".") != 0) {
          octets += end - start + 2;
        } else if (next < replies.size()) {
          VelbrookTest::WriteAllTo(fd, replies[next++]);
        }
      }
      // Keeps just the unfinished line for the next chunk. The server runs in the process whose
      // memory the test measures, so storing the message here would spoil the result.
      pending.erase(0, start);
    }
  }

  VelbrookTest::Listener listener;
  std::size_t octets = 0;
  VelbrookTest::PeerThread peer;
};

// The peak resident size of this process, in KiB.
long PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.compare(0, 6, "VmHWM:") == 0) return std::stol(line.substr(6));
  return -1;
}

// Read in blocks, the message never stands whole in memory: the peak grows by far less than
// the file's size.
TEST(Relay, ALargeFileIsNeverHeldWhole) {
  constexpr std::size_t kFileBytes = 64 * 1024 * 1024;
  constexpr long kAllowedGrowthKiB = 16 * 1024;
  TempDir dir;
  const std::string path = dir.File("large", "");
  {
    std::ofstream file(path, std::ios::binary);
    const std::string line = std::string(99, 'x') + "\n";
    for (std::size_t written = 0; written < kFileBytes; written += line.size()) file << line;
    ASSERT_TRUE(file.good());
  }
  // Rounds up as the loop does: 67108864 bytes give 671089 lines, each sent as 101 octets with its
  // CR LF.
  const std::size_t lines = (kFileBytes + 99) / 100;
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(descriptor, 0);
  // Where the kernel allows it, the peak starts anew here.
  std::ofstream("/proc/self/clear_refs") << "5";
  // Taken after the file is written and before the server and the client exist, so their buffers
  // count as growth.
  const long before = PeakResidentKiB();
  ASSERT_GT(before, 0);
  DiscardingServer server;
  SMTP smtp(server.Address(), "", "");
  smtp.SetOptions(VelbrookTest::TestOptions());
  EXPECT_EQ(ThrownText([&] { smtp.Relay("a@x", {"b@y"}, descriptor); }), kNothingThrown);
  EXPECT_EQ(server.Octets(), lines * 101);
  EXPECT_LT(PeakResidentKiB() - before, kAllowedGrowthKiB);
  ::close(descriptor);
}

}  // namespace

namespace {

// A new Ed25519 key as PEM text: a test makes its own keys.
std::string NewEd25519Key() {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                     EVP_PKEY_free);
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!key || !bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw std::runtime_error("no Ed25519 key");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // Copies the text, because data points into the BIO's own buffer, which is freed on return.
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

// The signature goes before the file, which follows unchanged, and SIZE counts both; both
// ways of relaying, with the digest of the caller's pass or of the survey's, sign the same.
TEST(Relay, ASignedMessageGoesBehindItsSignatureAndCountsIt) {
  TempDir dir;
  // Relaxed canonicalization changes the double blanks, the blank at a line's end and the last
  // empty line for the hash; the wire must show them untouched.
  const std::string file = "From: a@x\nSubject:  s \n\nhello  there\n\n";
  MessageFile message(dir, file);
  SessionOptions options = VelbrookTest::TestOptions();
  options.dkim.push_back({"example.org", "sel", dir.File("key.pem", NewEd25519Key()), {}});
  std::vector<std::string> bodyHashes;
  for (bool given : {false, true}) {
    SCOPED_TRACE(given ? "digest given" : "digest of the survey");
    ScriptedServer server(Script({{kGreeting, kFullEhlo}, kTransaction, {kBye}}));
    SMTP smtp(server.Address(), "", "");
    smtp.SetOptions(options);
    std::string detail;
    Velbrook::MessageFigures figures;
    if (given) {
      figures = Velbrook::SurveyMessage(message.Descriptor(), detail);
      // The digest has to take in the whole file through StreamMessage before Relay is given the
      // figures.
      figures.dkim = std::make_shared<Velbrook::DkimDigest>();
      Velbrook::StreamMessage(message.Descriptor(), *figures.dkim, detail);
      smtp.Relay("a@x", {"b@y"}, message.Descriptor(), figures, false);
    } else {
      smtp.Relay("a@x", {"b@y"}, message.Descriptor());
    }
    const std::string written = server.ReceivedOnFirst();
    const std::string data = DataOf(written);
    ASSERT_EQ(data.rfind("DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed;", 0), 0u)
        << data;
    const std::size_t from = data.find("\r\nFrom: a@x\r\n");
    ASSERT_NE(from, std::string::npos);
    EXPECT_EQ(data.substr(from + 2), "From: a@x\r\nSubject:  s \r\n\r\nhello  there\r\n\r\n");
    // The lengths agree because no line here starts with a dot, so nothing was stuffed.
    EXPECT_EQ(MailCommand(written), "MAIL FROM:<a@x> SIZE=" + std::to_string(data.size()));
    // Takes the body hash up to its semicolon; equal values from both rounds show that both
    // digests saw the same body.
    const std::size_t bh = data.find("bh=");
    bodyHashes.push_back(data.substr(bh, data.find(';', bh) - bh));
  }
  EXPECT_EQ(bodyHashes.front(), bodyHashes.back());
}
