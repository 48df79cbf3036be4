/*
 * Checks the lines Compose writes for HTML bodies, inline parts, attachments, address groups and
 * long non-ASCII sender names. The MIME tests go through Body, which drops everything up to the
 * Message-ID line and so leaves only the MIME structure to compare. The address tests read the
 * start of the header instead: one compares the To field line by line, the other decodes the From
 * field again with ReadFromName and compares the result with the name that went in. The expected
 * delimiters are built from the boundary of the shared test identity.
 */
#include <gtest/gtest.h>

#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "composed.h"
#include "message/compose.h"
#include "reference_codecs.h"
#include "temp_dir.h"

namespace {

using Velbrook::EMail;
using VelbrookTest::Compose;
using VelbrookTest::DecodeEncodedWord;
using VelbrookTest::kIdentity;
using VelbrookTest::TempDir;
using Lines = std::vector<std::string>;

// One boundary for each nesting level: mixed is the outermost, alternative sits inside it and
// related inside that. The prefixes give each level a delimiter of its own.
const std::string kMixed = kIdentity.boundary;
const std::string kAlternative = "a" + kIdentity.boundary;
const std::string kRelated = "r" + kIdentity.boundary;

// The lines after Message-ID.
Lines Body(const EMail& message) {
  const Lines lines = Compose(message);
  // The message must hold a Message-ID line. The one added to start below skips that line itself,
  // so the result begins with the line after it.
  std::size_t start = 0;
  while (start < lines.size() && lines[start].rfind("Message-ID: ", 0) != 0) ++start;
  return Lines(lines.begin() + static_cast<long>(start) + 1, lines.end());
}

TEST(ComposeHtml, NestsTextHtmlInlinePartsAndAttachments) {
  TempDir dir;
  EMail message("a@x", "b@y", "s", "hello");
  message.html = "<img src=\"cid:logo.png\">\n";
  message.AddInlinePart(dir.File("logo.png", "png"));
  message.AddAttachment(dir.File("a.pdf", "pdf"));
  // The type passed here must win: b.pdf is expected as application/x-own, while a.pdf, added
  // without a type, is expected as application/pdf.
  message.AddTypedAttachment(dir.File("b.pdf", "pdf"), "application/x-own");
  // Whole lines are compared, so trailing blanks count. The plain text comes before the HTML, the
  // inline image shares the related part with the HTML that refers to it by cid, and the
  // attachments follow in the order they were added. The base64 lines are the file contents: "png"
  // gives cG5n and "pdf" gives cGRm.
  const Lines expected = {
      "MIME-Version: 1.0",
      "Content-Type: multipart/mixed;",
      " boundary=\"" + kMixed + "\"",
      "",
      "--" + kMixed,
      "Content-Type: multipart/alternative;",
      " boundary=\"" + kAlternative + "\"",
      "",
      "--" + kAlternative,
      "Content-Type: text/plain; charset=US-ASCII",
      "",
      "hello",
      "",
      "--" + kAlternative,
      "Content-Type: multipart/related; type=\"text/html\";",
      " boundary=\"" + kRelated + "\"",
      "",
      "--" + kRelated,
      "Content-Type: text/html; charset=US-ASCII",
      "",
      "<img src=\"cid:logo.png\">",
      "",
      "--" + kRelated,
      "Content-Type: image/png",
      "Content-Transfer-Encoding: base64",
      "Content-ID: <logo.png>",
      "Content-Disposition: inline;",
      " filename=\"logo.png\" ",
      "",
      "cG5n",
      "--" + kRelated + "--",
      "--" + kAlternative + "--",
      "--" + kMixed,
      "Content-Type: application/pdf ",
      "Content-Transfer-Encoding: base64",
      "Content-Disposition: attachment; ",
      " filename=\"a.pdf\" ",
      "",
      "cGRm",
      "--" + kMixed,
      "Content-Type: application/x-own ",
      "Content-Transfer-Encoding: base64",
      "Content-Disposition: attachment; ",
      " filename=\"b.pdf\" ",
      "",
      "cGRm",
      "--" + kMixed + "--",
      "",
  };
  EXPECT_EQ(Body(message), expected);
}

// Where a delimiter follows, the line end before it is the delimiter's, so the HTML's own
// last line end takes a line of its own; at the end of the message it needs none.
TEST(ComposeHtml, TheHtmlArrivesWithItsOwnLineEnds) {
  struct Case {
    const char* name;
    // An empty list leaves the message without a text part, so the HTML stands alone and no
    // multipart is expected around it.
    std::list<std::string> text;
    std::string html;
    Lines body;  // from the HTML's Content-Type line
  };
  const std::string alternativeEnd = "--" + kAlternative + "--";
  // LF, CR LF and a lone CR in the HTML all come out as plain line ends: "<p>\n</p>\r\n" and
  // "<p>\r</p>" both give the two lines "<p>" and "</p>". In the last row the literal is split
  // before the "e", which would otherwise be read as another digit of the hex escape.
  const Case cases[] = {
      {"alone, with a last line end",
       {},
       "<p>\n</p>\r\n",
       {"Content-Type: text/html; charset=US-ASCII", "", "<p>", "</p>"}},
      {"alone, without one",
       {},
       "<p>\r</p>",
       {"Content-Type: text/html; charset=US-ASCII", "", "<p>", "</p>"}},
      {"after a text, with a last line end",
       {"t"},
       "<p>\n",
       {"Content-Type: text/html; charset=US-ASCII", "", "<p>", "", alternativeEnd, ""}},
      {"after a text, without one",
       {"t"},
       "<p>",
       {"Content-Type: text/html; charset=US-ASCII", "", "<p>", alternativeEnd, ""}},
      {"UTF-8",
       {},
       "<p>Gr\xc3\xbc\xc3\x9f"
       "e</p>\n",
       {"Content-Type: text/html; charset=UTF-8", "Content-Transfer-Encoding: quoted-printable", "",
        "<p>Gr=C3=BC=C3=9Fe</p>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EMail message("a@x", "b@y", "s", c.text);
    message.html = c.html;
    const Lines body = Body(message);
    std::size_t start = 0;
    while (start < body.size() && body[start].rfind("Content-Type: text/html", 0) != 0) ++start;
    EXPECT_EQ(Lines(body.begin() + static_cast<long>(start), body.end()), c.body);
    // Whatever the shape of the body, MIME-Version stays directly behind Message-ID.
    EXPECT_EQ(body.front(), "MIME-Version: 1.0");
  }
}

TEST(ComposeAddresses, GroupsAreWrittenAsGroups) {
  struct Case {
    std::list<std::string> to;
    Lines lines;
  };
  // Long enough to force a fold between members: "To: Team: " with the first address and its comma
  // takes 65 characters, and the second member would bring the line to 121.
  const std::string many =
      "Team: " + std::string(40, 'm') + "@example.org, " + std::string(40, 'n') + "@example.org;";
  // Bare addresses gain angle brackets, an empty group keeps its colon and semicolon, and a group
  // may stand between or after single addresses in the same field.
  const Case cases[] = {
      {{"Friends: a@x, Bo <b@y>;"}, {"To: Friends: <a@x>, Bo <b@y>;"}},
      {{"undisclosed-recipients:;"}, {"To: undisclosed-recipients:;"}},
      {{"c@z", "G:;", "\"Doe, J.\": d@w;"}, {"To: <c@z>, G:;, \"Doe, J.\": <d@w>;"}},
      {{many},
       {"To: Team: <" + std::string(40, 'm') + "@example.org>,",
        " <" + std::string(40, 'n') + "@example.org>;"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to.front());
    const Lines lines = Compose(EMail("a@x", c.to, ""));
    // The To field starts on the second line, after From. Only as many lines are compared as the
    // row expects.
    EXPECT_EQ(Lines(lines.begin() + 1, lines.begin() + 1 + static_cast<long>(c.lines.size())),
              c.lines);
  }
}

// The From field's display name as two kinds of reader read it: each word of the field
// decoded, parted by single spaces (Python's email), and with adjacent encoded words joined
// (RFC 2047 section 6.2).
struct ReadName {
  std::string parted;
  std::string joined;
  std::size_t encodedWords = 0;
};

// Collects the words from the first line up to the To field. Folded lines need no special care,
// because splitting at white space treats a fold like a space and afterEncoded carries over from
// one line to the next.
ReadName ReadFromName(const Lines& lines) {
  ReadName read;
  bool afterEncoded = false;
  for (const std::string& line : lines) {
    if (line.rfind("To:", 0) == 0) break;
    std::istringstream words(line.rfind("From:", 0) == 0 ? line.substr(5) : line);
    for (std::string word; words >> word;) {
      // A word that starts with "<" is the address and no part of the name.
      if (word.front() == '<') continue;
      const bool encoded = word.rfind("=?", 0) == 0;
      const std::string text = encoded ? DecodeEncodedWord(word).bytes : word;
      const std::string space = read.parted.empty() ? "" : " ";
      read.parted += space + text;
      // A space between two encoded words is dropped here, while a space next to a plain word
      // stays. So "von" between two encoded words keeps both its spaces in either reading.
      read.joined += (encoded && afterEncoded ? "" : space) + text;
      read.encodedWords += encoded ? 1 : 0;
      afterEncoded = encoded;
    }
  }
  return read;
}

TEST(ComposeAddresses, EncodedNamesBreakOnlyBetweenWords) {
  struct Case {
    const char* name;
    std::string repeated;
    bool joinedToo;  // plain words between the encoded ones keep every space
  };
  // In the first row every word needs encoding, so a joining reader loses the spaces at the breaks
  // and only the parted reading is compared. The last row is a single word of 2 + 118 = 120 bytes,
  // which has to be split inside, so there only the joined reading gives the name back.
  const Case cases[] = {
      {"no plain word",
       "J\xc3\xbcrgen M\xc3\xbcller-L\xc3\xbc"
       "denscheidt ",
       false},
      {"plain words between", "J\xc3\xbcrgen von M\xc3\xbcller und K\xc3\xb6nig zu ", true},
      {"one word of 120 bytes", "\xc3\xa9" + std::string(118, 'x'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name;
    while (name.size() < 100) name += c.repeated;
    // A reader sees no space at the end of the name, so the one left by the last repetition has to
    // go before comparing.
    if (name.back() == ' ') name.pop_back();
    const Lines lines = Compose(EMail(name + " <a@x>", "b@y", ""));
    const ReadName read = ReadFromName(lines);
    EXPECT_GT(read.encodedWords, 1u);
    if (name.find(' ') != std::string::npos) {
      EXPECT_EQ(read.parted, name);
    }
    if (c.joinedToo) {
      EXPECT_EQ(read.joined, name);
    }
    // 78 is the line length RFC 5322 recommends, not counting the line end.
    for (const std::string& line : lines) EXPECT_LE(line.size(), 78u) << line;
  }
  // A name that fits one encoded word stays one.
  const ReadName shortName =
      ReadFromName(Compose(EMail("J\xc3\xb6rg M\xc3\xbcller <a@x>", "b@y", "")));
  EXPECT_EQ(shortName.encodedWords, 1u);
  EXPECT_EQ(shortName.parted, "J\xc3\xb6rg M\xc3\xbcller");
}

}  // namespace
