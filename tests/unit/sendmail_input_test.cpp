/*
 * Sends messages through a pipe into SpoolMessage and checks the bytes it spools, the facts it
 * returns and the errors it throws. Most tests are tables: Spool runs one row with a writer thread
 * and a file in memory, and ExpectSpooled compares the result after Fixed has replaced the
 * generated Date and Message-ID. Many inputs start with kIds, which brings its own Date and
 * Message-ID so that these are not added. The option helpers all build on Options, so a row shows
 * only what differs from it.
 */
#include "message/sendmail_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "message/address.h"
#include "text_shape.h"
#include "thrown_text.h"

namespace {

using Velbrook::RelayedMessage;
using Velbrook::RelayOptions;
using Velbrook::SpoolMessage;
using VelbrookTest::FitsShape;
using VelbrookTest::IsMessageIdAt;
using VelbrookTest::kNothingThrown;
using VelbrookTest::ThrownText;
namespace MessageErrors = Velbrook::MessageErrors;

// Owns one descriptor and closes it at the end of its scope. Copying is deleted because two owners
// would close the same number twice; a negative number means there is nothing to close.
class Fd {
 public:
  explicit Fd(int fd) : fd(fd) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd; }
  void Close() {
    ::close(fd);
    // Without this the destructor would close the number again, and by then it may belong to
    // another open file.
    fd = -1;
  }

 private:
  int fd;
};

// Carries on after short writes. An error ends it silently, which Spool depends on: when
// SpoolMessage stops reading early, the rest of the input can't be written and that is no failure
// of the test.
void WriteAll(int fd, const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (count <= 0) return;
    written += static_cast<std::size_t>(count);
  }
}

// Rewinds first, because writing has left the file offset at the end of the data.
std::string ReadAll(int fd) {
  ::lseek(fd, 0, SEEK_SET);
  std::string bytes;
  char block[65536];
  for (ssize_t count; (count = ::read(fd, block, sizeof block)) > 0;) bytes.append(block, count);
  return bytes;
}

// The outcome of one run. If SpoolMessage throws, relayed keeps its default values, so the tests
// check thrown before they look at it.
struct Spooled {
  RelayedMessage relayed;
  std::string bytes;
  std::string thrown = kNothingThrown;
  std::string detail;
};

// The input through a pipe, as standard input gives it: in pieces, with no size known.
Spooled Spool(const std::string& input, const RelayOptions& options) {
  std::signal(SIGPIPE, SIG_IGN);  // a writer the message ended early for gets EPIPE
  int ends[2];
  if (::pipe(ends) != 0) throw std::runtime_error("pipe");
  Fd readEnd(ends[0]);
  Fd writeEnd(ends[1]);
  // A file in memory can be read back after writing and leaves nothing behind on disk.
  Fd spool(::memfd_create("spool", MFD_CLOEXEC));
  // The writer needs a thread of its own: a pipe holds only a limited amount, so writing a large
  // input before anyone reads would block for good.
  std::thread writer([&] {
    WriteAll(writeEnd.Get(), input);
    // The reader sees the end of the input only once the write end is closed.
    writeEnd.Close();
  });
  Spooled spooled;
  // The exception is turned into text here, so the cleanup below still runs. Leaving the function
  // with the thread unjoined would end the program.
  spooled.thrown = ThrownText(
      [&] { spooled.relayed = SpoolMessage(readEnd.Get(), spool.Get(), options, spooled.detail); });
  // This has to come before the join. If the message ended early, at a lone dot or an error, the
  // writer may be blocked on a full pipe; closing the read end makes its write fail and lets the
  // thread finish.
  readEnd.Close();
  writer.join();
  spooled.bytes = ReadAll(spool.Get());
  return spooled;
}

// The settings the expected texts rely on: kAdded contains this sender, and Fixed accepts only
// message ids of this domain. A lone dot ends the input with these options, which WithoutDotEnd
// turns off.
RelayOptions Options() {
  RelayOptions options;
  options.sender = "me@example.org";
  options.messageIdDomain = "host.example.org";
  return options;
}

RelayOptions WithoutDotEnd() {
  RelayOptions options = Options();
  options.dotEndsInput = false;
  return options;
}

RelayOptions FromHeader() {
  RelayOptions options = Options();
  options.recipientsFromHeader = true;
  return options;
}

// With an empty name, only the sender differs from Options.
RelayOptions Named(const std::string& name, const std::string& sender = "me@example.org") {
  RelayOptions options = Options();
  options.senderName = name;
  options.sender = sender;
  return options;
}

// Added Date and Message-ID lines of the right form, made fixed for comparison.
std::string Fixed(const std::string& bytes) {
  // Only generated lines are replaced. The Date in kIds has no weekday and its id is not in the
  // host's domain, so both pass through unchanged and a test would notice if they were altered.
  std::string fixed;
  for (std::size_t start = 0, end; start < bytes.size(); start = end) {
    end = bytes.find('\n', start);
    end = end == std::string::npos ? bytes.size() : end + 1;
    // The line keeps its line end. Hence the 14 taken off for the id: 12 characters of
    // "Message-ID: " and 2 for CR LF.
    const std::string line = bytes.substr(start, end - start);
    if (FitsShape(line, "Date: aaa, 99 aaa 9999 99:99:99 ~9999\r\n"))
      fixed += "Date: NOW\r\n";
    else if (line.compare(0, 12, "Message-ID: ") == 0 &&
             IsMessageIdAt(line.substr(12, line.size() - 14), "host.example.org"))
      fixed += "Message-ID: NEW\r\n";
    else
      fixed += line;
  }
  return fixed;
}

// A Date and a Message-ID for inputs that should get neither added. kIdsOut is the same text as it
// must appear in the spool.
constexpr char kIds[] = "Date: 18 Dec 2026 14:10:09 +0100\nMessage-ID: <1@x>\n";
constexpr char kIdsOut[] = "Date: 18 Dec 2026 14:10:09 +0100\r\nMessage-ID: <1@x>\r\n";
// What is added when all three fields are missing, in the order it is written.
constexpr char kAdded[] = "Date: NOW\r\nMessage-ID: NEW\r\nFrom: <me@example.org>\r\n";

// Two character arrays can't be joined with a plus sign, so the first is made a string.
std::string Str(const char* a, const char* b) {
  return std::string(a) + b;
}

struct Case {
  const char* name;
  std::string input;
  RelayOptions options;
  std::string expected;  // Date and Message-ID where added as Fixed shows them
};

void ExpectSpooled(const Case& c) {
  SCOPED_TRACE(c.name);
  const Spooled spooled = Spool(c.input, c.options);
  // A failed assertion leaves only this function, so the remaining rows of the calling test still
  // run.
  ASSERT_EQ(spooled.thrown, kNothingThrown) << spooled.detail;
  EXPECT_EQ(Fixed(spooled.bytes), c.expected);
  // The size is checked against the raw bytes, since Fixed changes the length of the lines it
  // replaces.
  EXPECT_EQ(spooled.relayed.size, spooled.bytes.size());
}

TEST(SpoolMessage, LineEndsBecomeCrLf) {
  const std::string head = Str(kIds, "From: a@b\n");
  const std::string out = Str(kIdsOut, "From: a@b\r\n");
  // A CR directly followed by LF is one line end, and any other CR or LF is one by itself. So
  // "x\r\r\n" ends the line at the first CR and leaves an empty line for the CR LF. "Subject:
  // s\r\r" ends the header the same way. The NUL row shows that such a body is written as
  // quoted-printable, with the fields saying so put at the end of the header.
  const Case cases[] = {
      {"LF", head + "Subject: s\n\nbody\nmore\n", Options(),
       out + "Subject: s\r\n\r\nbody\r\nmore\r\n"},
      {"CR LF", out + "Subject: s\r\n\r\nbody\r\n", Options(), out + "Subject: s\r\n\r\nbody\r\n"},
      {"lone CR ends a line", head + "Subject: s\r\rone\rtwo\r", Options(),
       out + "Subject: s\r\n\r\none\r\ntwo\r\n"},
      {"CR CR LF is two ends", head + "\nx\r\r\ny\n", Options(), out + "\r\nx\r\n\r\ny\r\n"},
      {"LF CR is two ends", head + "\nx\n\ry\n", Options(), out + "\r\nx\r\n\r\ny\r\n"},
      {"last line without its end", head + "\nbody", Options(), out + "\r\nbody\r\n"},
      {"header without its end", head + "Subject: s", Options(), out + "Subject: s\r\n"},
      {"NUL is re-encoded", head + "\na" + std::string(1, '\0') + "b\n", Options(),
       out + "MIME-Version: 1.0\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\na=00b\r\n"},
      {"folding and white space kept", head + "Subject: a \n\t b  \n  c\nX:y\n\n  z \n", Options(),
       out + "Subject: a \r\n\t b  \r\n  c\r\nX:y\r\n\r\n  z \r\n"},
      {"white space before the colon", head + "Subject : s\n\nb\n", Options(),
       out + "Subject : s\r\n\r\nb\r\n"},
  };
  for (const Case& c : cases) ExpectSpooled(c);
}

TEST(SpoolMessage, BccIsDropped) {
  // Dropping a Bcc takes its continuation lines along, wherever it stands and however often it
  // occurs. The name is compared whole and without regard to case, so X-Bcc and Bccx stay, and so
  // does a line in the body that merely looks like the field.
  const Case cases[] = {
      {"one line", Str(kIds, "From: a@b\nBcc: x@y\nSubject: s\n\nb\n"), Options(),
       Str(kIdsOut, "From: a@b\r\nSubject: s\r\n\r\nb\r\n")},
      {"folded, any case", Str(kIds, "BCC: x@y,\n  z@w\n\tv@u\nFrom: a@b\n\nb\n"), Options(),
       Str(kIdsOut, "From: a@b\r\n\r\nb\r\n")},
      {"last, empty, spaced", Str(kIds, "From: a@b\nbcc:\nbCc :  \n  q@r\n\nb\n"), Options(),
       Str(kIdsOut, "From: a@b\r\n\r\nb\r\n")},
      {"every one", Str(kIds, "Bcc: x@y\nFrom: a@b\nBcc: z@w\n\nb\n"), Options(),
       Str(kIdsOut, "From: a@b\r\n\r\nb\r\n")},
      {"other names kept", Str(kIds, "X-Bcc: x@y\nBccx: z\nFrom: a@b\n\nBcc: in body\n"), Options(),
       Str(kIdsOut, "X-Bcc: x@y\r\nBccx: z\r\nFrom: a@b\r\n\r\nBcc: in body\r\n")},
  };
  for (const Case& c : cases) ExpectSpooled(c);
}

TEST(SpoolMessage, MissingFieldsAreAddedAtTheEndOfTheHeader) {
  // Only what is missing is added, behind the existing fields and before the blank line; an input
  // without a blank line gets none. A Bcc doesn't count as a From, and the null sender "<>" gives
  // no From at all. An mbox line is dropped only as the very first line, and by itself it leaves
  // the same result as empty input.
  const Case cases[] = {
      {"all three", "Subject: s\n\nb\n", Options(), Str("Subject: s\r\n", kAdded) + "\r\nb\r\n"},
      {"all kept, any case",
       "from: a@b\nDATE: Fri, 18 Dec 2026 14:10:09 +0100\nmessage-id: <1@x>\n\nb\n", Options(),
       "from: a@b\r\nDATE: Fri, 18 Dec 2026 14:10:09 +0100\r\nmessage-id: <1@x>\r\n\r\nb\r\n"},
      {"Date only", "Message-Id: <1@x>\nFrom: a@b\n\nb\n", Options(),
       "Message-Id: <1@x>\r\nFrom: a@b\r\nDate: NOW\r\n\r\nb\r\n"},
      {"Message-ID only", "Date: 18 Dec 2026 14:10:09 +0100\nFrom: a@b\n\n", Options(),
       "Date: 18 Dec 2026 14:10:09 +0100\r\nFrom: a@b\r\nMessage-ID: NEW\r\n\r\n"},
      {"From only", kIds, Options(), Str(kIdsOut, "From: <me@example.org>\r\n")},
      {"From of a bracketed sender", kIds, Named("", "<me@example.org>"),
       Str(kIdsOut, "From: <me@example.org>\r\n")},
      {"no From for the null sender", kIds, Named("", "<>"), kIdsOut},
      {"Bcc is no From", Str(kIds, "Bcc: a@b\n"), Options(),
       Str(kIdsOut, "From: <me@example.org>\r\n")},
      {"no header", "\nbody\n", Options(), Str(kAdded, "\r\nbody\r\n")},
      {"empty input", "", Options(), kAdded},
      {"mbox line dropped", Str("From abc Mon Sep 17 00:00:00 2001\n", kIds) + "From: a@b\n\n",
       Options(), Str(kIdsOut, "From: a@b\r\n\r\n")},
      {"mbox line alone", "From abc Mon Sep 17 00:00:00 2001\n", Options(), kAdded},
  };
  for (const Case& c : cases) ExpectSpooled(c);
}

TEST(SpoolMessage, AddedFromCarriesTheSendersName) {
  // Ends the From line, closes the header and adds the body.
  const std::string tail = "\r\n\r\nb\r\n";
  // Plain words go out as they are, special characters call for quotes, and quotes and backslashes
  // inside them are escaped. Everything else becomes an encoded word, with the address on a folded
  // line after it. In the last row the CR LF of the name ends up inside the base64 text, so "Bcc:
  // x" never stands at the start of a header line.
  const Case cases[] = {
      {"atoms", Str(kIds, "\nb\n"), Named("Joe Public"),
       Str(kIdsOut, "From: Joe Public <me@example.org>") + tail},
      {"specials quoted", Str(kIds, "\nb\n"), Named("Public, Joe Q."),
       Str(kIdsOut, "From: \"Public, Joe Q.\" <me@example.org>") + tail},
      {"quote and backslash", Str(kIds, "\nb\n"), Named("a\"b\\c"),
       Str(kIdsOut, "From: \"a\\\"b\\\\c\" <me@example.org>") + tail},
      {"non-ASCII encoded", Str(kIds, "\nb\n"), Named("J\xc3\xb6rg"),
       Str(kIdsOut, "From: =?UTF-8?B?SsO2cmc=?=\r\n <me@example.org>") + tail},
      {"what looks encoded is encoded", Str(kIds, "\nb\n"), Named("=?x?="),
       Str(kIdsOut, "From: =?UTF-8?B?PT94Pz0=?=\r\n <me@example.org>") + tail},
      {"a line break cannot start a field", Str(kIds, "\nb\n"), Named("a\r\nBcc: x"),
       Str(kIdsOut, "From: =?UTF-8?B?YQ0KQmNjOiB4?=\r\n <me@example.org>") + tail},
  };
  for (const Case& c : cases) ExpectSpooled(c);
}

TEST(SpoolMessage, ALoneDotEndsTheInputUnlessToldOtherwise) {
  const std::string head = Str(kIds, "From: a@b\n");
  const std::string out = Str(kIdsOut, "From: a@b\r\n");
  // Only a line that is exactly one dot ends the input, with any of the three line ends or none.
  // It does so in the header too, where no blank line is then written. Two dots stay two dots, as
  // nothing is unstuffed here. With the dot as data, even the final one without a line end is kept
  // and given its CR LF.
  const Case cases[] = {
      {"dot ends", head + "\nbody\n.\nafter\n", Options(), out + "\r\nbody\r\n"},
      {"dot CR LF ends", head + "\nbody\r\n.\r\nafter\r\n", Options(), out + "\r\nbody\r\n"},
      {"dot lone CR ends", head + "\nbody\r.\rafter\r", Options(), out + "\r\nbody\r\n"},
      {"dot at the very end", head + "\nbody\n.", Options(), out + "\r\nbody\r\n"},
      {"dot as the first body line", head + "\n.\nafter\n", Options(), out + "\r\n"},
      {"dot in the header", head + "Subject: s\n.\nTo: x@y\n\nb\n", Options(),
       out + "Subject: s\r\n"},
      {"dot first of all", ".\nSubject: s\n", Options(), kAdded},
      {"other dots are data", head + "\n..\n.x\n. \n x.\n.", Options(),
       out + "\r\n..\r\n.x\r\n. \r\n x.\r\n"},
      {"with -i the dot is data", head + "\nbody\n.\nafter\n.", WithoutDotEnd(),
       out + "\r\nbody\r\n.\r\nafter\r\n.\r\n"},
  };
  for (const Case& c : cases) ExpectSpooled(c);
}

TEST(SpoolMessage, TellsEightBitAndNonAsciiAddresses) {
  struct Flags {
    const char* name;
    std::string input;
    RelayOptions options;
    // Whether the spooled bytes hold anything above 127.
    bool eightBit;
    // Whether an address in the header needs more than ASCII; a display name does not count.
    bool nonAsciiAddress;
  };
  const std::string head = Str(kIds, "From: a@b\n");
  // The two flags are independent. The dropped Bcc has a non-ASCII address but leaves no 8-bit
  // byte in the spool, while a non-ASCII display name or Subject is 8-bit without concerning an
  // address. A byte behind the ending dot is not read and sets neither. Without -t the address
  // fields are still examined, and a sender put into an added From counts as well.
  const Flags cases[] = {
      {"ASCII", head + "\nbody\n", Options(), false, false},
      {"NUL and controls are 7-bit", head + "\n" + std::string(1, '\0') + "\x7f\x1b\n", Options(),
       false, false},
      {"8-bit body", head + "\ncaf\xc3\xa9\n", Options(), true, false},
      {"8-bit past a dot", head + "\n.\n\xff\n", Options(), false, false},
      {"8-bit subject", head + "Subject: \xe9\n\n", Options(), true, false},
      {"non-ASCII name only", head + "To: J\xc3\xb6rg <j@x>\n\n", Options(), true, false},
      {"non-ASCII To", head + "To: j\xc3\xb6rg@x\n\n", Options(), true, true},
      {"non-ASCII Cc with -t", head + "Cc: j@\xc3\xa9x.org\n\n", FromHeader(), true, true},
      {"non-ASCII From", Str(kIds, "From: \xc3\xa9@x\n\n"), Options(), true, true},
      {"non-ASCII Reply-To", head + "Reply-To: \xc3\xa9@x\n\n", Options(), true, true},
      {"non-ASCII dropped Bcc", head + "Bcc: \xc3\xa9@x\n\n", FromHeader(), false, true},
      {"non-ASCII sender for From", kIds, Named("", "\xc3\xa9@x"), true, true},
      {"non-ASCII in a Subject", head + "Subject: \xc3\xa9@x\n\n", Options(), true, false},
  };
  for (const Flags& c : cases) {
    SCOPED_TRACE(c.name);
    const Spooled spooled = Spool(c.input, c.options);
    ASSERT_EQ(spooled.thrown, kNothingThrown) << spooled.detail;
    EXPECT_EQ(spooled.relayed.eightBit, c.eightBit);
    EXPECT_EQ(spooled.relayed.nonAsciiHeaderAddress, c.nonAsciiAddress);
  }
}

TEST(SpoolMessage, RecipientsComeFromToCcAndBccWithT) {
  struct Recipients {
    const char* name;
    std::string header;
    RelayOptions options;
    std::vector<std::string> expected;
  };
  using List = std::vector<std::string>;
  // Recipients come in the order of the fields in the header, not sorted by To, Cc and Bcc. Groups
  // are resolved into their members, and an empty group or field contributes nothing. Without -t
  // the fields are not parsed for recipients, so even broken ones are relayed rather than refused.
  const Recipients cases[] = {
      {"each field in order", "Cc: c@x\nTo: t@x\nBcc: b@x\nTo: u@x\n", FromHeader(),
       List{"c@x", "t@x", "b@x", "u@x"}},
      {"display names and comments",
       "To: \"Doe, J\" <j@x>, Ann (the boss) <ann@x>\nCC: <c@x> (cc)\n", FromHeader(),
       List{"j@x", "ann@x", "c@x"}},
      {"folded", "To: A <a@x>,\n B\n <b@x>,\r\n\tc@x\nbcc: d@x,\n e@x\n", FromHeader(),
       List{"a@x", "b@x", "c@x", "d@x", "e@x"}},
      {"groups", "To: team: a@x, B <b@x>;, c@x\nCc: undisclosed-recipients:;\n", FromHeader(),
       List{"a@x", "b@x", "c@x"}},
      {"empty fields", "To:\nCc:  \n \nBcc: z@x\n", FromHeader(), List{"z@x"}},
      {"quoted local part", "To: \"a b\"@x\n", FromHeader(), List{"\"a b\"@x"}},
      {"other fields are not recipients",
       "From: f@x\nReply-To: r@x\nResent-To: s@x\nX-To: y@x\nSender: z@x\n", FromHeader(), List{}},
      {"none without -t", "To: t@x\nCc: c@x\nBcc: b@x\n", Options(), List{}},
      {"unparsable fields relayed without -t", "To: a@@x\nCc: <c@x\n", Options(), List{}},
      {"after a dot nothing counts", "To: t@x\n.\nCc: c@x\n", FromHeader(), List{"t@x"}},
  };
  for (const Recipients& c : cases) {
    SCOPED_TRACE(c.name);
    // The body carries a To line of its own, so reading recipients past the blank line would add
    // n@x to the list.
    const Spooled spooled =
        Spool(Str(kIds, "From: a@b\n") + c.header + "\nbody\nTo: n@x\n", c.options);
    ASSERT_EQ(spooled.thrown, kNothingThrown) << spooled.detail;
    EXPECT_EQ(spooled.relayed.headerRecipients, c.expected);
  }
}

TEST(SpoolMessage, RefusesABrokenHeaderNamingTheField) {
  struct Broken {
    const char* name;
    std::string input;
    RelayOptions options;
    const char* thrown;
    std::string detail;
  };
  const char* const invalid = MessageErrors::kInvalidHeader;
  // The detail gives the field name as it was written, then the unfolded value in quotes, then the
  // complaint. Unfolding removes the line break but keeps the white space after it: "a@x,\n <b@x"
  // is reported as "a@x, <b@x". The last row fails on a From that is to be added, so the error is
  // that of the address and not of the input's header.
  const Broken cases[] = {
      {"To refused by the parser", "Subject: s\nTo: a@@x\n\n", FromHeader(), invalid,
       "To: ' a@@x': an empty part in the domain at character 4"},
      {"folded Cc", "cc: a@x,\n <b@x\n\n", FromHeader(), invalid, "cc: ' a@x, <b@x': expected '>'"},
      {"Bcc of no address", "Bcc: ,,\n\n", FromHeader(), invalid, "Bcc: ' ,,': no address"},
      {"not UTF-8", "To: \xff@x\n\n", FromHeader(), invalid,
       "To: ' \xff@x': not UTF-8 at character 1"},
      {"sender no From can hold", "\n", Named("", "a b@x"),
       Velbrook::AddressErrors::kInvalidAddress,
       "From: '<a b@x>': words not joined by '.' before '@' at character 5"},
  };
  for (const Broken& c : cases) {
    SCOPED_TRACE(c.name);
    const Spooled spooled = Spool(c.input, c.options);
    EXPECT_EQ(spooled.thrown, c.thrown);
    EXPECT_EQ(spooled.detail, c.detail);
  }
}

// Every line of the spool, without its CR LF.
std::vector<std::string> SpooledLines(const std::string& bytes) {
  // Text after the last CR LF would be left out, so this suits only a spool that ends with one.
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = bytes.find("\r\n", start)) != std::string::npos;
       start = end + 2)
    lines.push_back(bytes.substr(start, end - start));
  return lines;
}

// One line of quoted-printable tokens, at most 75 characters and a soft break to a line.
std::string QuotedPrintableLine(const std::vector<std::string>& tokens) {
  // A token is never split, so an escape such as =C3 stays on one line. Twenty-five tokens of
  // "=3D" fill the 75 characters exactly; the next one starts a new line. With the "=" of the soft
  // break a line reaches 76, the limit for quoted-printable.
  std::string lines, line;
  for (const std::string& token : tokens) {
    if (line.size() + token.size() > 75) {
      lines += line + "=\r\n";
      line.clear();
    }
    line += token;
  }
  return lines + line + "\r\n";
}

std::vector<std::string> Tokens(std::size_t count, const std::string& token) {
  return std::vector<std::string>(count, token);
}

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// As sendmail has it: a header that runs into the body, with no blank line, ends there.
TEST(SpoolMessage, ALineThatIsNoFieldBeginsTheBody) {
  // The header these inputs end up with: the missing fields go in before the line that turned out
  // to be body.
  const std::string subject = Str("Subject: s\r\n", kAdded);
  // The offending line is not lost: a blank line is put before it and it becomes the first line of
  // the body, after which even "X: y" is only text. If it is the first line of the input, the
  // header consists of the added fields alone. The long last row must therefore be treated as body
  // and re-encoded, not folded like a header line.
  const Case cases[] = {
      {"no colon", "Subject: s\nhello world\nX: y\n\nb\n", Options(),
       subject + "\r\nhello world\r\nX: y\r\n\r\nb\r\n"},
      {"mbox line after the first", "Subject: s\nFrom abc Mon Sep 17 00:00:00 2001\n\n", Options(),
       subject + "\r\nFrom abc Mon Sep 17 00:00:00 2001\r\n\r\n"},
      {"space in the name", "Sub ject: s\n\n", Options(), Str(kAdded, "\r\nSub ject: s\r\n\r\n")},
      {"empty name", ": s\n\n", Options(), Str(kAdded, "\r\n: s\r\n\r\n")},
      {"control in the name", "A\x01: s\n\n", Options(), Str(kAdded, "\r\nA\x01: s\r\n\r\n")},
      {"continuation first", " folded: s\nX: y\n", Options(),
       Str(kAdded, "\r\n folded: s\r\nX: y\r\n")},
      {"dot with -i", "Subject: s\n.\n\n", WithoutDotEnd(), subject + "\r\n.\r\n\r\n"},
      {"a dot ends the body after it", "Subject: s\nplain text\n.\nlost\n", Options(),
       subject + "\r\nplain text\r\n"},
      {"the line is the body's: too long, re-encoded", "Subject: s\n" + std::string(1000, 'w'),
       Options(),
       subject + "MIME-Version: 1.0\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
           QuotedPrintableLine(Tokens(1000, "w"))},
  };
  for (const Case& c : cases) ExpectSpooled(c);
  // Recipients come from the fields before the body only.
  const Spooled spooled = Spool("To: t@x\nno field\nCc: c@x\n\n", FromHeader());
  ASSERT_EQ(spooled.thrown, kNothingThrown) << spooled.detail;
  EXPECT_EQ(spooled.relayed.headerRecipients, std::vector<std::string>{"t@x"});
}

// RFC 5322 section 2.1.1 and RFC 5321 section 4.5.3.1.6: no line over 998 octets.
TEST(SpoolMessage, NoLineGoesOutPast998Octets) {
  struct Long {
    const char* name;
    std::string input;
    std::string expected;  // after the header's first field
    // Counts lines, not breaks: a line folded in two places counts once.
    std::size_t folded;
    std::size_t broken;
    bool reencoded;
  };
  // Two of these words don't fit one line: "Subject: " and the first take 509 octets, and a space
  // and the second would make it 1010.
  const std::string word(500, 'a'), head = Str(kIds, "From: a@b\n"),
                                    out = Str(kIdsOut, "From: a@b\r\n");
  const std::string qp = "MIME-Version: 1.0\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
  // A multipart body can't be declared quoted-printable as a whole, because MIME allows only 7bit,
  // 8bit and binary there. Its long lines are broken instead.
  const std::string multipart = "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n";
  const std::string multipartOut =
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
  // A broken line continues with a space that counts toward the 998, so 2000 octets of body become
  // 998, 997 and 5. The header line of 2000 x is broken after its colon into 997, 997 and 6, and
  // counts as broken, not folded. A text body is re-encoded instead: the row with its own 8bit
  // gets that field replaced rather than a second one, and the row with no Content-Type is given
  // one naming UTF-8.
  const Long cases[] = {
      {"998 octets: as they are",
       head + "X:" + std::string(996, 'x') + "\n\n" + std::string(998, 'y') + "\n",
       out + "X:" + std::string(996, 'x') + "\r\n\r\n" + std::string(998, 'y') + "\r\n", 0, 0,
       false},
      {"a header line folded at white space",
       head + "Subject: " + word + " " + word + "\t" + word + "\n\nb\n",
       out + "Subject: " + word + "\r\n " + word + "\r\n\t" + word + "\r\n\r\nb\r\n", 1, 0, false},
      {"a header line with nowhere to fold broken",
       head + "X: " + std::string(2000, 'x') + "\n\nb\n",
       out + "X:\r\n " + std::string(997, 'x') + "\r\n " + std::string(997, 'x') + "\r\n " +
           std::string(6, 'x') + "\r\n\r\nb\r\n",
       0, 1, false},
      {"a body line: quoted-printable", head + "\n" + std::string(1000, 'y') + "\nnext \n",
       out + qp + QuotedPrintableLine(Tokens(1000, "y")) + "next=20\r\n", 0, 0, true},
      {"its own 8bit replaced, its charset kept",
       head +
           "MIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\n"
           "Content-Transfer-Encoding: 8Bit\n\n\xc3\xa9" +
           std::string(999, '=') + "\n",
       out +
           "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
           "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
           QuotedPrintableLine(Join({"=C3", "=A9"}, Tokens(999, "=3D"))),
       0, 0, true},
      {"no charset named: the one the text is in",
       head + "\n\xc3\xa9" + std::string(1000, 'z') + "\n",
       out +
           "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
           "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
           QuotedPrintableLine(Join({"=C3", "=A9"}, Tokens(1000, "z"))),
       0, 0, true},
      {"multipart: broken as Postfix breaks it",
       head + multipart + "--b\n\n" + std::string(2000, 'y') + "\n--b--\n",
       out + multipartOut + "--b\r\n\r\n" + std::string(998, 'y') + "\r\n " +
           std::string(997, 'y') + "\r\n " + std::string(5, 'y') + "\r\n--b--\r\n",
       0, 1, false},
      {"base64 of its own: broken",
       head + "Content-Transfer-Encoding: base64\n\n" + std::string(1500, 'Q') + "\n",
       out + "Content-Transfer-Encoding: base64\r\n\r\n" + std::string(998, 'Q') + "\r\n " +
           std::string(502, 'Q') + "\r\n",
       0, 1, false},
  };
  for (const Long& c : cases) {
    SCOPED_TRACE(c.name);
    const Spooled spooled = Spool(c.input, Options());
    ASSERT_EQ(spooled.thrown, kNothingThrown) << spooled.detail;
    // The bytes are compared without Fixed, because each input has its own Date, Message-ID and
    // From.
    EXPECT_EQ(spooled.bytes, c.expected);
    EXPECT_EQ(spooled.relayed.size, spooled.bytes.size());
    EXPECT_EQ(spooled.relayed.foldedHeaderLines, c.folded);
    EXPECT_EQ(spooled.relayed.brokenLines, c.broken);
    EXPECT_EQ(spooled.relayed.reencoded, c.reencoded);
    // Checks the limit itself, apart from the expected texts.
    for (const std::string& line : SpooledLines(spooled.bytes)) EXPECT_LE(line.size(), 998u);
  }
}

TEST(SpoolMessage, ANulByteThatCannotBeReencodedIsRefused) {
  // A NUL inside a literal would end the text when it is turned into a string, so it is built
  // separately and added.
  const std::string nul(1, '\0');
  // A NUL can only go out re-encoded, and each of these bodies rules that out: a multipart, an
  // enclosed message, and text that is declared quoted-printable already.
  const std::string inputs[] = {
      Str(kIds, "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n--b\n\na") + nul +
          "\n--b--\n",
      Str(kIds, "Content-Type: message/rfc822\n\nSubject: x\n\na") + nul + "\n",
      Str(kIds, "Content-Transfer-Encoding: quoted-printable\n\na") + nul + "\n",
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    const Spooled spooled = Spool(input, Options());
    EXPECT_EQ(spooled.thrown, MessageErrors::kInvalidBody);
    EXPECT_NE(spooled.detail.find("NUL"), std::string::npos) << spooled.detail;
  }
}

std::string Fields(std::size_t count) {
  std::string fields;
  for (std::size_t i = 0; i < count; ++i) fields += "X: " + std::to_string(i) + "\n";
  return fields;
}

// A header of exactly octets octets, its blank line included.
std::string HeaderOfSize(std::size_t octets, const std::string& end = "\n") {
  // The 3 is for "X: " and the rest for two line ends, the field's own and the blank line. With CR
  // LF that leaves octets - 7 letters. The octets asked for must be at least that overhead, as the
  // subtraction would wrap below zero.
  return "X: " + std::string(octets - 3 - 2 * end.size(), 'a') + end + end;
}

TEST(SpoolMessage, HoldsTheHeaderWithinItsBounds) {
  struct Bound {
    const char* name;
    std::string input;
    const char* thrown;
  };
  const std::size_t octets = Velbrook::kMaxHeaderOctets;
  const std::size_t fields = Velbrook::kMaxHeaderFields;
  // Date, Message-ID and From already make three fields, hence the 3 taken off at the bound.
  // HeaderOfSize has none of them, so the row at the octet bound also shows that added fields
  // don't count toward it. CR LF counts as two octets. The endless line must be refused although
  // its end never comes, while a body of the same length is accepted.
  const Bound cases[] = {
      {"fields at the bound", Str(kIds, "From: a@b\n") + Fields(fields - 3) + "\nb\n",
       kNothingThrown},
      {"one field more", Str(kIds, "From: a@b\n") + Fields(fields - 2),
       MessageErrors::kInvalidHeader},
      {"octets at the bound", HeaderOfSize(octets) + "body\n", kNothingThrown},
      {"one octet more", HeaderOfSize(octets + 1) + "body\n", MessageErrors::kInvalidHeader},
      {"CR LF at the bound", HeaderOfSize(octets, "\r\n") + "body\n", kNothingThrown},
      {"CR LF one octet more", HeaderOfSize(octets + 1, "\r\n") + "body\n",
       MessageErrors::kInvalidHeader},
      {"one endless line", std::string(octets * 2, 'a'), MessageErrors::kInvalidHeader},
      {"a long body is no header", Str(kIds, "\n") + std::string(octets * 2, 'a'), kNothingThrown},
  };
  for (const Bound& c : cases) {
    SCOPED_TRACE(c.name);
    const Spooled spooled = Spool(c.input, Options());
    EXPECT_EQ(spooled.thrown, c.thrown) << spooled.detail;
  }
}

TEST(SpoolMessage, ReadAndWriteFailuresAreReported) {
  std::string detail;
  // A directory can be opened for reading, but reading from it fails, which gives a read error
  // without any special setup.
  Fd directory(::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Fd spool(::memfd_create("spool", MFD_CLOEXEC));
  EXPECT_EQ(ThrownText([&] { SpoolMessage(directory.Get(), spool.Get(), Options(), detail); }),
            MessageErrors::kReading);
  EXPECT_EQ(detail, "read: Is a directory");

  Fd input(::memfd_create("input", MFD_CLOEXEC));
  WriteAll(input.Get(), "Subject: s\n\nbody\n");
  ::lseek(input.Get(), 0, SEEK_SET);
  // Opening /dev/full succeeds and writing to it fails as on a full disk, so the error has to come
  // from the write.
  Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  EXPECT_EQ(ThrownText([&] { SpoolMessage(input.Get(), full.Get(), Options(), detail); }),
            MessageErrors::kSpooling);
  EXPECT_EQ(detail, "write: No space left on device");
}

// A line of characters quoted-printable leaves as they are, in lines of 75 and a soft break.
std::string SoftBroken(const std::string& line) {
  std::string lines;
  std::size_t start = 0;
  // The comparison is strict, so a line of exactly 75 characters gets no soft break. A line of 160
  // gives 75, 75 and 10.
  for (; line.size() - start > 75; start += 75) lines += line.substr(start, 75) + "=\r\n";
  return lines + line.substr(start) + "\r\n";
}

// Lines of every kind, then one line longer than any block: what goes in whole comes out whole,
// the long line quoted-printable.
TEST(SpoolMessage, StreamsALargeBody) {
  std::string input = Str(kIds, "From: a@b\n\n");
  std::string expected = Str(kIdsOut,
                             "From: a@b\r\nMIME-Version: 1.0\r\n"
                             "Content-Transfer-Encoding: quoted-printable\r\n\r\n");
  const char* const ends[] = {"\n", "\r\n", "\r"};
  // The three line ends and the leading dots of each seventh line run through all their
  // combinations. No line is a lone dot, which would end the input early.
  for (int i = 0; input.size() < 15 * 1024 * 1024; ++i) {
    // These lines stay far below 998 octets but above 75, so alone they would pass unchanged, and
    // once re-encoded each has a soft break.
    const std::string line = (i % 7 == 0 ? ".." : "") + std::to_string(i) + std::string(90, 'x');
    input += line + ends[i % 3];
    expected += SoftBroken(line);
  }
  // This line alone calls for quoted-printable, and it comes after 15 MiB of body that would
  // otherwise be spooled unchanged. The fields announcing the encoding must still stand in the
  // header, and all earlier lines must be encoded too.
  const std::string endless(5 * 1024 * 1024, 'y');
  input += endless;
  expected += SoftBroken(endless);
  const Spooled spooled = Spool(input, Options());
  ASSERT_EQ(spooled.thrown, kNothingThrown) << spooled.detail;
  // Compared as a plain condition, since EXPECT_EQ would print megabytes on a mismatch.
  EXPECT_TRUE(spooled.bytes == expected);
  EXPECT_EQ(spooled.relayed.size, expected.size());
  EXPECT_FALSE(spooled.relayed.eightBit);
}

// Whatever the pieces the input arrives in, a line end split after its CR, a lone dot and a
// stuffed one at the start of a piece read as they would anywhere else.
TEST(SpoolMessage, LineEndsAndDotsReadTheSameAcrossBlocks) {
  struct Case {
    const char* name;
    const char* tail;      // where a block may end anywhere in it
    const char* expected;  // what the body ends in
  };
  const Case cases[] = {
      {"CR LF", "a\r\nb\n", "a\r\nb\r\n"},
      {"a lone dot ends the input", "a\n.\nnot read\n", "a\r\n"},
      {"a stuffed dot", "a\n..b\n", "a\r\n..b\r\n"},
      {"a dot that starts a line", "a\n.b\n", "a\r\n.b\r\n"},
  };
  const std::string head = Str(kIds, "From: a@b\n\n");
  const std::string headOut = Str(kIdsOut, "From: a@b\r\n\r\n");
  for (const std::size_t block : {64 * 1024, 256 * 1024}) {
    // Eight lengths for each size, so that head and filler together end between 4 bytes before the
    // multiple and 3 bytes after it. At 2 bytes before, for example, the first piece of that size
    // ends with "a\r" and the LF starts the next.
    for (std::size_t before = block - head.size() - 4; before < block - head.size() + 4; ++before) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(before) + " bytes before");
        // Lines of a hundred octets, so that none is too long to go as it is.
        std::string filler(before, 'f');
        // Puts an LF at 99, 199 and so on. The "a" that begins each tail joins the last filler
        // line, which then still has at most 100 octets.
        for (std::size_t end = 99; end < before; end += 100) filler[end] = '\n';
        std::string fillerOut;
        for (const char f : filler) fillerOut += f == '\n' ? "\r\n" : std::string(1, f);
        const Spooled spooled = Spool(head + filler + c.tail, Options());
        ASSERT_EQ(spooled.thrown, kNothingThrown) << spooled.detail;
        EXPECT_TRUE(spooled.bytes == headOut + fillerOut + c.expected);
      }
    }
  }
}

}  // namespace
