/*
 * Checks composed mail by comparing the lines that Compose returns with lines built here from
 * fixed identity values, so a difference in a header, fold, encoding or part layout shows up as a
 * line mismatch. Small builders supply the expected header and part blocks, and Joined strings
 * them together in message order. Other helpers go the opposite way: they cut the subject, the
 * text part or the attachment out of a composed message, undo the folding and encoding, and
 * compare the result with the input. The limits tested are 57 bytes a Base64 line and 76, 78 and
 * 998 characters a line.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "composed.h"
#include "message/attachment.h"
#include "message/compose.h"
#include "reference_codecs.h"
#include "temp_dir.h"
#include "text_shape.h"
#include "thrown_text.h"

namespace {

using Velbrook::CheckComposable;
using Velbrook::ComposeMessage;
using Velbrook::EMail;
using Velbrook::MessageIdentity;
using Velbrook::AttachmentErrors::kUnreadable;
using VelbrookTest::Compose;
using VelbrookTest::DecodeBase64;
using VelbrookTest::DecodeEncodedWord;
using VelbrookTest::DecodeQuotedPrintable;
using VelbrookTest::kIdentity;
using VelbrookTest::RandomBytes;
using VelbrookTest::RecordingSink;
using VelbrookTest::ReferenceBase64;
using VelbrookTest::TempDir;
using VelbrookTest::ThrownText;
using Lines = std::vector<std::string>;

// The line that opens a part. The message ends with the same line plus a further "--", so an exact
// comparison with kDelimiter does not match the closing one.
const std::string kDelimiter = "--" + kIdentity.boundary;
// 58368 bytes, a multiple of 57, so a block of this size encodes to exactly 1024 full Base64 lines
// with no padding in between.
constexpr std::size_t kReadBlock = 57 * 1024;

// Lets an expected message be written as a sequence of blocks. An empty block adds nothing, which
// is how an optional header group can be left out.
Lines Joined(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The spaces that end the first three lines are part of the comparison. SubjectReadBack removes
// the one after the subject again.
const Lines kHeader = {"From: <a@x> ", "To: <b@y> ", "Subject: s ", "Date: " + kIdentity.date,
                       "Message-ID: " + kIdentity.messageId};

// Runs from the message's MIME fields, through the first delimiter, into the text part's own
// header. It stops before the empty line that ends that header, so callers add {""} and then the
// text.
Lines MultipartHeader(const std::string& textCharset, bool quotedPrintable) {
  Lines lines = {"MIME-Version: 1.0 ",
                 "Content-Type: multipart/mixed; ",
                 " boundary=\"" + kIdentity.boundary + "\" ",
                 "",
                 kDelimiter,
                 "Content-Type: text/plain; charset=" + textCharset + " "};
  // Goes after the part's Content-Type because in a multipart message the encoding is declared on
  // the text part and not on the message.
  if (quotedPrintable) lines.push_back("Content-Transfer-Encoding: quoted-printable");
  return lines;
}

// Unlike MultipartHeader, this block includes the empty line that closes the header, so the Base64
// lines follow it directly. filenameLine is a folded continuation of Content-Disposition and must
// bring its own leading space.
Lines PartHeader(const std::string& filenameLine,
                 const std::string& type = "application/octet-stream") {
  return {kDelimiter,
          "Content-Type: " + type + " ",
          "Content-Transfer-Encoding: base64",
          "Content-Disposition: attachment; ",
          filenameLine,
          ""};
}

// The lines RFC 2045 gives data: 57 bytes a line, and a last line with what is left.
Lines Base64Lines(std::string_view data) {
  Lines lines;
  // With >= a full last line is also taken here, leaving nothing for the final push. 114 bytes
  // thus give two lines of 76 characters and then an empty one, while 58 bytes give one full line
  // and a 4-character one.
  for (; data.size() >= 57; data.remove_prefix(57))
    lines.push_back(ReferenceBase64(data.substr(0, 57)));
  lines.push_back(ReferenceBase64(data));
  return lines;
}

// The sizes cover both ways a part can end. Empty, 57-byte and 114-byte files leave an empty line
// before the next delimiter; the 58-byte file ends in a partial line and has none.
TEST(ComposeAttachments, WritesEachFileAsABase64PartAfterTheText) {
  TempDir dir;
  const std::string data57 = RandomBytes(57, 1);
  const std::string data58 = RandomBytes(58, 2);
  const std::string data114 = RandomBytes(114, 3);
  EMail message("a@x", "b@y", "s", "hello");
  message.AddAttachment(dir.File("empty.bin", ""));
  message.AddAttachment(dir.File("57.bin", data57));
  message.AddAttachment(dir.File("58.bin", data58));
  message.AddAttachment(dir.File("114.bin", data114));

  // One byte is left after the first 57, so it must encode to two characters and "==". The two
  // assertions check the reference encoder itself before its output serves as the expectation.
  const std::string tail58 = ReferenceBase64(data58.substr(57));
  ASSERT_EQ(tail58.size(), 4u);
  ASSERT_EQ(tail58.substr(2), "==");
  const Lines expected = Joined({
      kHeader,
      MultipartHeader("US-ASCII", false),
      {"", "hello", ""},
      PartHeader(" filename=\"empty.bin\" "),
      {""},
      PartHeader(" filename=\"57.bin\" "),
      {ReferenceBase64(data57), ""},
      PartHeader(" filename=\"58.bin\" "),
      {ReferenceBase64(data58.substr(0, 57)), tail58},
      PartHeader(" filename=\"114.bin\" "),
      {ReferenceBase64(data114.substr(0, 57)), ReferenceBase64(data114.substr(57)), ""},
      {kDelimiter + "--", ""},
  });
  EXPECT_EQ(Compose(message), expected);
}

// The Base64 lines of the message's only attachment.
Lines AttachmentBody(const Lines& message) {
  std::size_t start = 0;
  while (start < message.size() && message[start].rfind("Content-Disposition: ", 0) != 0) ++start;
  // When no Content-Disposition was found, start was already message.size() and now lies beyond
  // it, which the check below turns into the marker line.
  start += 3;  // past the file name line and the empty line
  // Searches for the closing delimiter only, so a message with a second attachment would have that
  // part's header counted as body lines.
  std::size_t end = start;
  while (end < message.size() && message[end] != kDelimiter + "--") ++end;
  // Returns a marker and not an empty list, so a missing part cannot be mistaken for an attachment
  // without lines.
  if (start > message.size() || end == message.size()) return {"(no attachment part)"};
  return Lines(message.begin() + static_cast<long>(start),
               message.begin() + static_cast<long>(end));
}

// The sizes lie one byte below, on and above a block edge, then at two blocks, then at three
// blocks and 100 bytes. A byte lost or padding written where two blocks meet would shift or
// shorten the lines from there on.
TEST(ComposeAttachments, FilesLargerThanAReadBlockKeepEveryByte) {
  for (std::size_t size :
       {kReadBlock - 1, kReadBlock, kReadBlock + 1, 2 * kReadBlock, 3 * kReadBlock + 100}) {
    SCOPED_TRACE(testing::Message() << size << " bytes");
    TempDir dir;
    const std::string data = RandomBytes(size, static_cast<unsigned>(size));
    EMail message("a@x", "b@y", "s", "hello");
    message.AddAttachment(dir.File("big.bin", data));
    const Lines body = AttachmentBody(Compose(message));
    const Lines expected = Base64Lines(data);
    // Must stop the test on a mismatch, because the loop below indexes both lists with the same i.
    ASSERT_EQ(body.size(), expected.size());
    for (std::size_t i = 0; i < body.size(); ++i)
      ASSERT_EQ(body[i], expected[i]) << "line " << i << " of " << body.size();
    std::string decoded;
    for (const std::string& line : body) decoded += DecodeBase64(line);
    // Compares through a plain bool, so a failure does not print up to 175204 bytes of binary
    // data.
    EXPECT_TRUE(decoded == data);
    // Holds for the one-block and two-block sizes, whose last data line is full and is followed by
    // an empty line.
    if (size % 57 == 0) {
      EXPECT_EQ(body.back(), "");
    }
  }
}

// Names that fit a quoted string use filename="..."; a quote, a control character or an 8-bit byte
// switches to the percent-encoded filename*= form. Its charset label is UTF-8 if the bytes are
// valid UTF-8, else unknown-8bit. The plain form ends with a space, the encoded one does not.
TEST(ComposeAttachments, NamesTheFileByItsLastPathComponent) {
  struct Case {
    const char* name;
    std::string fileName;
    std::string parameter;
    std::string type;  // by the name's extension
  };
  const Case cases[] = {
      {"plain", "report.txt", " filename=\"report.txt\" ", "text/plain"},
      {"space", "my report.txt", " filename=\"my report.txt\" ", "text/plain"},
      {"quote", "say \"hi\".txt", " filename*=UTF-8''say%20%22hi%22.txt", "text/plain"},
      {"backslash separates", "dir\\tail.txt", " filename=\"tail.txt\" ", "text/plain"},
      {"accents", "r\xc3\xa9sum\xc3\xa9.pdf", " filename*=UTF-8''r%C3%A9sum%C3%A9.pdf",
       "application/pdf"},
      {"invalid UTF-8", "caf\xe9.txt", " filename*=unknown-8bit''caf%E9.txt", "text/plain"},
      {"tab", "a\tb", " filename*=UTF-8''a%09b", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    EMail message("a@x", "b@y", "s", "hello");
    // The content is the single byte "x", which is the "eA==" expected below for each name.
    message.AddAttachment(dir.File(c.fileName, "x"));
    const Lines lines = Compose(message);
    const Lines expected =
        Joined({PartHeader(c.parameter, c.type), {"eA==", kDelimiter + "--", ""}});
    // Guards the iterator arithmetic below, which would step before the start of a shorter list.
    // Only the tail from the attachment's delimiter onwards is compared.
    ASSERT_GE(lines.size(), expected.size());
    EXPECT_EQ(Lines(lines.end() - static_cast<long>(expected.size()), lines.end()), expected);
  }
}

// One table serves both the plain and the multipart tests, so body holds only the encoded text
// lines, without headers or the line that ends the text.
struct TextCase {
  const char* name;
  std::list<std::string> text;
  const char* charset;  // null where the text goes as it is
  Lines body;
};

std::vector<TextCase> TextCases() {
  Lines long999;
  // A quoted-printable line holds 76 characters, the last being the "=" of a soft break. 999
  // characters therefore become 13 lines of 75 (975 in all) and a last line of 24.
  for (int i = 0; i < 13; ++i) long999.push_back(std::string(75, 'a') + "=");
  long999.push_back(std::string(999 - 13 * 75, 'a'));
  // One line that needs encoding switches the whole text, as "plain  " beside the umlauts shows:
  // its last space becomes =20 because a line may not end in white space. In the same way one
  // invalid line labels the whole text unknown-8bit, although its neighbour is valid UTF-8. 998
  // octets still go as they are; 999 do not.
  return {
      {"7-bit", {"hello", "world  ", "=?x?="}, nullptr, {"hello", "world  ", "=?x?="}},
      {"998 octets", {std::string(998, 'a')}, nullptr, {std::string(998, 'a')}},
      {"u umlaut", {"gr\xc3\xbc\xc3\x9f", "plain  "}, "UTF-8", {"gr=C3=BC=C3=9F", "plain =20"}},
      {"one entry of several", {"first", "zweite: \xc3\xbc"}, "UTF-8", {"first", "zweite: =C3=BC"}},
      {"999 octets", {std::string(999, 'a')}, "UTF-8", long999},
      {"NUL byte", {std::string("a\0b", 3)}, "UTF-8", {"a=00b"}},
      {"invalid UTF-8",
       {"caf\xe9", "gr\xc3\xbc\xc3\x9f"},
       "unknown-8bit",
       {"caf=E9", "gr=C3=BC=C3=9F"}},
  };
}

TEST(ComposeText, EightBitOrLongLinesMakeAQuotedPrintableMessage) {
  for (const TextCase& c : TextCases()) {
    SCOPED_TRACE(c.name);
    // Stays empty where the text goes as it is, so the expected message then has no MIME fields at
    // all.
    Lines mime;
    if (c.charset != nullptr) {
      mime = {"MIME-Version: 1.0", std::string("Content-Type: text/plain; charset=") + c.charset,
              "Content-Transfer-Encoding: quoted-printable"};
    }
    EXPECT_EQ(Compose(EMail("a@x", "b@y", "s", c.text)),
              Joined({kHeader, mime, {""}, c.body, {""}}));
  }
}

// The same texts with an attachment: charset and encoding move from the message header into the
// text part, and text that needs no encoding is now labelled US-ASCII.
TEST(ComposeText, EightBitOrLongLinesMakeAQuotedPrintableTextPart) {
  for (const TextCase& c : TextCases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    EMail message("a@x", "b@y", "s", c.text);
    message.AddAttachment(dir.File("empty.bin", ""));
    const Lines expected = Joined(
        {kHeader,
         MultipartHeader(c.charset != nullptr ? c.charset : "US-ASCII", c.charset != nullptr),
         {""},
         c.body,
         {""},
         PartHeader(" filename=\"empty.bin\" "),
         {""},
         {kDelimiter + "--", ""}});
    EXPECT_EQ(Compose(message), expected);
  }
}

TEST(ComposeBoundary, IsNewForEveryMessageAndFromTheSafeSet) {
  // RFC 2046 section 5.1.1: at most 70 characters, all of them safe in a quoted string.
  const std::string safe =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,-./:=?";
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string detail;
    const std::string boundary = Velbrook::NewBoundary(detail);
    ASSERT_LE(boundary.size(), 70u) << boundary;
    ASSERT_EQ(boundary.find_first_not_of(safe), std::string::npos) << boundary;
    // The fixed prefix and 32 further characters make 37, well below the limit of 70.
    ASSERT_TRUE(VelbrookTest::FitsShape(boundary, "=_vb_" + std::string(32, 'h'))) << boundary;
    // insert reports false in second when the value is already in the set, which is how a repeat
    // among the 1000 is noticed.
    ASSERT_TRUE(seen.insert(boundary).second) << boundary << " came twice";
  }
}

// The text part's lines, from after its header to before the next delimiter.
Lines TextPartBody(const Lines& message) {
  // The first exact delimiter opens the text part and the first empty line after it ends that
  // part's header. If the delimiter is missing, the next search starts at the end and the check
  // after it reports that.
  auto start = std::find(message.begin(), message.end(), kDelimiter);
  start = std::find(start, message.end(), "");
  if (start == message.end()) return {"(no text part)"};
  // Needs an attachment after the text, since the closing delimiter would not compare equal.
  auto end = std::find(start + 1, message.end(), kDelimiter);
  if (end == message.end()) return {"(no end of the text part)"};
  return Lines(start + 1, end - 1);  // the line before the delimiter ends the text
}

// Quoted-printable lines back to the text lines they encode.
Lines DecodedText(const Lines& body) {
  Lines text;
  Lines encoded;
  for (const std::string& line : body) {
    encoded.push_back(line);
    // In quoted-printable a literal "=" is written =3D, so one at the end of a line can only be a
    // soft break, and the next line continues the same text line.
    if (!line.empty() && line.back() == '=') continue;
    text.push_back(DecodeQuotedPrintable(encoded));
    encoded.clear();
  }
  return text;
}

// Even text written with this message's boundary in hand cannot end the text part: in
// quoted-printable text every "=" is escaped, so no line can hold the "=_" that boundaries
// start with, not even one that a soft break starts.
TEST(ComposeBoundary, NoTextLineStartsWithTheDelimiter) {
  // Starts with "--" like a delimiter but is not this message's boundary, so the 7-bit text that
  // holds it may go out unencoded.
  const std::string old =
      "--VGhlIFNNVFAgUHJvdG9jb2wgaXMgY3JhcCBhbmQgd2FzIGludmVudGVkIGJ5IGFuIGlkaW90";
  const Lines injected = {"Content-Type: text/html", "", "<b>injected</b>"};
  struct Case {
    const char* name;
    Lines text;
  };
  // In the first case the umlauts force quoted-printable, and 75 x characters fill a line up to
  // its soft break. The delimiter text then starts the next output line, where only the escaped
  // "=" keeps it from matching.
  const Case cases[] = {
      {"behind a soft break",
       Joined({{"Gr\xc3\xbc\xc3\x9f", std::string(75, 'x') + kDelimiter}, injected})},
      {"delimiter lines in 8-bit text",
       Joined({{"\xc3\xbc", kDelimiter}, injected, {kDelimiter + "--"}})},
      {"delimiter lines in a text with a long line",
       Joined({{std::string(999, 'l'), kDelimiter}, injected, {kDelimiter + "--"}})},
      {"another boundary in 7-bit text", Joined({{old}, injected, {old + "--"}})},
  };
  TempDir dir;
  const std::string path = dir.File("data.bin", "data");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EMail message("a@x", "b@y", "s", std::list<std::string>(c.text.begin(), c.text.end()));
    message.AddAttachment(path);
    const Lines lines = Compose(message);
    // Matches by prefix, so the closing delimiter is collected too. Exactly three may appear:
    // before the text, before the attachment and at the end.
    Lines delimiters;
    for (const std::string& line : lines)
      if (line.rfind(kDelimiter, 0) == 0) delimiters.push_back(line);
    EXPECT_EQ(delimiters, (Lines{kDelimiter, kDelimiter, kDelimiter + "--"}));
    const Lines body = TextPartBody(lines);
    // The last case may travel as plain 7-bit text, which must be compared without decoding.
    const bool quoted = std::find(lines.begin(), lines.end(),
                                  "Content-Transfer-Encoding: quoted-printable") != lines.end();
    try {
      EXPECT_EQ(quoted ? DecodedText(body) : body, c.text);
    } catch (const std::exception& e) {
      // A decoder exception is recorded as a failure of this case, and the remaining cases still
      // run.
      ADD_FAILURE() << e.what();
    }
  }
}

// The Subject field's lines: from "Subject: " up to the Date field.
Lines SubjectLines(const EMail& message) {
  const Lines lines = Compose(message);
  Lines subject;
  // Skips From and To, which take one line each for the short addresses used here. The stop at
  // "Date: " cannot trigger inside the subject, because a folded line starts with white space.
  std::size_t i = 2;
  for (; i < lines.size() && lines[i].rfind("Date: ", 0) != 0; ++i) subject.push_back(lines[i]);
  return subject;
}

bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\t';
}

// An empty line counts as blank too.
bool IsBlank(std::string_view line) {
  for (char c : line)
    if (!IsWhiteSpace(c)) return false;
  return true;
}

// Joins without a separator: the white space that starts a continuation line belongs to the value,
// so removing just the line breaks restores it.
std::string Unfolded(const Lines& lines) {
  std::string field;
  for (const std::string& line : lines) field += line;
  return field;
}

// Lines that unfold into one field: the first names it and holds the start of its value (where
// the value is more than white space), each later one starts with white space, and none is
// white space alone.
void ExpectFoldedField(const Lines& lines, std::string_view name) {
  // A fatal assertion leaves only this helper, not the calling test, which goes on to its own
  // checks.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind(std::string(name) + ":", 0), 0u) << lines[0];
  // The exception is for a subject made of spaces only, where the first line has nothing but white
  // space to show.
  if (!IsBlank(Unfolded(lines).substr(name.size() + 1))) {
    EXPECT_FALSE(IsBlank(lines[0].substr(name.size() + 1))) << "'" << lines[0] << "'";
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_FALSE(IsBlank(lines[i])) << "line " << i << " is blank";
    if (i > 0) {
      EXPECT_TRUE(!lines[i].empty() && IsWhiteSpace(lines[i][0])) << lines[i];
    }
  }
}

// The second subject is pure ASCII, but its "=?" could be read as the start of an encoded word, so
// the whole value is encoded. The literal is split before "e" because a hex escape would otherwise
// take that letter as a further digit.
TEST(ComposeSubject, NonAsciiOrLookalikeTextBecomesEncodedWords) {
  EXPECT_EQ(SubjectLines(EMail("a@x", "b@y",
                               "Gr\xc3\xbc\xc3\x9f"
                               "e")),
            Lines{"Subject: =?UTF-8?B?R3LDvMOfZQ==?= "});
  EXPECT_EQ(SubjectLines(EMail("a@x", "b@y", "a =?x?= b")),
            Lines{"Subject: =?UTF-8?B?YSA9P3g/PSBi?= "});
}

// Subjects that must be encoded for different reasons: 8-bit text, invalid UTF-8, a lookalike, a
// tab and overlong words. The emoji take 4 bytes and the euro signs 3. An encoded word of 75
// characters has room for 45 bytes, so whole characters fill it with euros but leave a byte unused
// with emoji.
std::vector<std::string> EncodedSubjects() {
  std::string greetings;
  for (int i = 0; i < 20; ++i)
    greetings +=
        "Gr\xc3\xbc\xc3\x9f"
        "e ";
  std::string latin1;
  for (int i = 0; i < 20; ++i) latin1 += "caf\xe9 ";
  std::string emoji;
  for (int i = 0; i < 30; ++i) emoji += "\xf0\x9f\x98\x80";
  std::string euros;
  for (int i = 0; i < 50; ++i) euros += "\xe2\x82\xac";
  return {greetings,
          latin1,
          emoji,
          euros,
          "=?UTF-8?B?YQ==?=",
          "tab\there",
          std::string(901, 'x'),
          "short " + std::string(1000, 'y') + " end",
          "  spaced  \xc3\xbc  "};
}

TEST(ComposeSubject, EncodedWordsDecodeToTheSubject) {
  for (const std::string& subject : EncodedSubjects()) {
    SCOPED_TRACE(testing::PrintToString(subject));
    const Lines lines = SubjectLines(EMail("a@x", "b@y", subject));
    ExpectFoldedField(lines, "Subject");
    // Between encoded words, white space is not part of the text (RFC 2047 section 6.2).
    std::istringstream words(Unfolded(lines).substr(9));
    std::string decoded;
    // Each piece between white space must decode as an encoded word, so a subject that is only
    // partly encoded does not pass.
    for (std::string word; words >> word;) {
      EXPECT_LE(word.size(), 75u) << word;
      try {
        decoded += DecodeEncodedWord(word).bytes;
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what() << ": " << word;
      }
    }
    EXPECT_EQ(decoded, subject);
  }
}

// RFC 2047 section 2: a line that holds an encoded word is at most 76 characters long.
TEST(ComposeSubject, LinesWithEncodedWordsStayWithin76Characters) {
  // The space that ends the field counts towards the 76 as well.
  for (const std::string& subject : EncodedSubjects()) {
    SCOPED_TRACE(testing::PrintToString(subject));
    for (const std::string& line : SubjectLines(EMail("a@x", "b@y", subject)))
      EXPECT_LE(line.size(), 76u) << line;
  }
}

TEST(ComposeSubject, LongAsciiSubjectsFoldAtSpaces) {
  // "Subject: " is 9 characters, so a first word of 69 fills the line to exactly 78; the 77 b
  // characters do the same behind their leading space. The 100 spaces cannot be folded, as a
  // continuation line would be blank.
  std::vector<std::string> subjects = {
      std::string(69, 'a') + " " + std::string(5, 'b'),
      std::string(69, 'a') + " " + std::string(77, 'b') + " c",
      "   leading and trailing spaces   " + std::string(60, 'x') + "   ",
      std::string(100, ' '),
  };
  std::mt19937 random(5);
  // The tightest place is the first line: 9 characters of field name, 2 spaces and 67 letters make
  // 78.
  std::uniform_int_distribution<int> wordLength(1, 67);  // with two leading spaces, 78
  std::uniform_int_distribution<int> spaces(1, 3);
  for (int n = 0; n < 200; ++n) {
    std::string subject(static_cast<std::size_t>(spaces(random) - 1), ' ');
    while (subject.size() < 300) {
      subject += std::string(static_cast<std::size_t>(wordLength(random)), 'w');
      subject += std::string(static_cast<std::size_t>(spaces(random)), ' ');
    }
    subjects.push_back(subject);
  }
  for (const std::string& subject : subjects) {
    SCOPED_TRACE(testing::PrintToString(subject));
    const Lines lines = SubjectLines(EMail("a@x", "b@y", subject));
    ExpectFoldedField(lines, "Subject");
    // The subject must come back character for character, which also shows that none of these was
    // encoded.
    EXPECT_EQ(Unfolded(lines), "Subject: " + subject + " ");
    // Spaces at the end of a line are left out of the count, so a long run of them may pass column
    // 78.
    for (const std::string& line : lines) EXPECT_LE(line.find_last_not_of(' ') + 1, 78u) << line;
    // Ends at the first subject that fails, so one fault does not repeat its output for some 200
    // subjects.
    if (testing::Test::HasFailure()) return;
  }
}

// The subject as a reader gets it back: encoded words decoded, the white space between them
// not being part of the text (RFC 2047 section 6.2); else the unfolded value without the one
// space the composer ends it with.
std::string SubjectReadBack(const Lines& lines) {
  const std::string value = Unfolded(lines).substr(std::string("Subject: ").size());
  // Relies on a subject being encoded as a whole or not at all: the first two characters decide
  // how the entire value is read.
  if (value.rfind("=?", 0) != 0) return value.substr(0, value.size() - 1);
  std::istringstream words(value);
  std::string decoded;
  for (std::string word; words >> word;) decoded += DecodeEncodedWord(word).bytes;
  return decoded;
}

TEST(ComposeSubject, NoLineOver998OctetsAndNoFoldBeforeTheFirstWord) {
  // These put the 998 limit against the ban on blank lines. For "a", 2000 spaces and "b", two
  // lines can hold at most 988 and 996 of the spaces, and a third would be blank, so folding alone
  // cannot do it. A space and 988 letters fill 998 characters with the field name, and the closing
  // space makes 999.
  const std::vector<std::string> subjects = {
      "a" + std::string(2000, ' ') + "b",
      std::string(300, 'w'),
      std::string(300, 'w') + " " + std::string(300, 'v'),
      std::string(900, 'w'),
      std::string(5000, 'w'),
      std::string(2000, ' '),
      " " + std::string(988, 'w'),
      std::string(100, ' ') + std::string(899, 'w') + std::string(100, ' '),
      "short " + std::string(1000, ' ') + "end",
      "x " + std::string(1500, ' ') + std::string(2, 'y') + std::string(1500, ' ') + "z",
  };
  for (const std::string& subject : subjects) {
    SCOPED_TRACE(testing::PrintToString(subject.substr(0, 12)) + "... of " +
                 std::to_string(subject.size()));
    const Lines lines = SubjectLines(EMail("a@x", "b@y", subject));
    ExpectFoldedField(lines, "Subject");
    for (const std::string& line : lines) EXPECT_LE(line.size(), 998u);
    try {
      EXPECT_EQ(SubjectReadBack(lines), subject);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << " in " << Unfolded(lines);
    }
  }
}

// Names up to the longest a file system gives, in the forms that take the most room.
TEST(ComposeAttachments, TheLongestFileNamesFitAHeaderLine) {
  // Each name has 255 bytes. The costliest is the one of \xff bytes: percent-encoding turns 251 of
  // them into 753 characters, and with the parameter name, the charset label and ".txt" the line
  // comes to 782.
  const std::vector<std::string> names = {
      std::string(251, 'n') + ".txt",
      std::string(251, '"') + ".txt",
      std::string(251, ' ') + ".txt",
      std::string(5, 'n') +
          [] {
            std::string accents;
            for (int i = 0; i < 123; ++i) accents += "\xc3\xa9";
            return accents;
          }() +
          ".txt",
      std::string(251, '\xff') + ".txt",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(testing::PrintToString(name.substr(0, 12)));
    ASSERT_EQ(name.size(), 255u);
    TempDir dir;
    EMail message("a@x", "b@y", "s", "hello");
    message.AddAttachment(dir.File(name, "x"));
    for (const std::string& line : Compose(message)) EXPECT_LE(line.size(), 998u);
  }
}

// The check has to look past the first attachment, as the case with a readable file before the
// missing one shows, and has to name the offending path in detail.
TEST(CheckComposable, RefusesWhatWouldFailHalfWay) {
  TempDir dir;
  const std::string readable = dir.File("readable.txt", "x");
  const std::string missing = dir.Path("missing.txt");
  const std::string folder = dir.Directory("folder");
  struct Case {
    const char* name;
    std::list<std::string> attachments;
    const char* error;  // null for none
    std::string inDetail;
  };
  const Case cases[] = {
      {"missing file", {missing}, kUnreadable, missing},
      {"directory", {folder}, kUnreadable, folder},
      {"missing after a readable one", {readable, missing}, kUnreadable, missing},
      {"readable file", {readable}, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EMail message("a@x", "b@y", "s", "hello");
    for (const std::string& path : c.attachments) message.AddAttachment(path);
    std::string detail;
    EXPECT_EQ(ThrownText([&] { CheckComposable(message, detail); }),
              c.error != nullptr ? c.error : VelbrookTest::kNothingThrown);
    EXPECT_NE(detail.find(c.inDetail), std::string::npos) << detail;
  }
}

// Calls ComposeMessage without CheckComposable first, as if the file had vanished in between:
// composing must report the same error and path by itself.
TEST(ComposeAttachments, AFileThatCannotBeOpenedThrowsWithItsPath) {
  TempDir dir;
  const std::string missing = dir.Path("gone.bin");
  EMail message("a@x", "b@y", "s", "hello");
  message.AddAttachment(missing);
  RecordingSink sink;
  std::string detail;
  EXPECT_EQ(ThrownText([&] { ComposeMessage(message, kIdentity, sink, detail); }), kUnreadable);
  EXPECT_NE(detail.find(missing), std::string::npos) << detail;
}

// A word that no fold could fit into a line of 78 characters travels encoded, so that no line
// starts with an empty "Subject:" or runs past what readers display.
TEST(ComposeSubject, WordsTooLongForALineBecomeEncodedWords) {
  const std::string fits(69, 'a');  // "Subject: " and 69 characters make 78
  const struct {
    std::string subject;
    bool plain;
  } cases[] = {
      {fits, true},
      {fits + " " + std::string(77, 'b'), true},  // " " and 77 characters on a line of its own
      {std::string(70, 'a'), false},
      {fits + " " + std::string(78, 'b'), false},
      {std::string(900, 'x'), false},
      {"short words " + std::string(120, 'z') + " then more", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    const Lines lines = SubjectLines(EMail("a@x", "b@y", c.subject));
    // rfind with position 0 tests for a prefix, so the left side is true when the subject was left
    // plain.
    EXPECT_EQ(lines[0].rfind("Subject: =?UTF-8?B?", 0) != 0, c.plain) << lines[0];
    EXPECT_EQ(SubjectReadBack(lines), c.subject);
    // One more than 78, for the space that ends the field: "Subject: ", 69 letters and that space
    // make 79.
    for (const std::string& line : lines) EXPECT_LE(line.size(), 79u) << line;
  }
}

}  // namespace
