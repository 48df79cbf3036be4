/*
 * Checks the lines ComposeMessage writes for a mail, and the date, message id and bare address
 * helpers beside it. The tests of whole messages build an EMail, run it through Compose, which
 * records the lines under the fixed kIdentity, and compare them with a list written out by hand.
 * Tail supplies the end that such messages share, while HeaderOf and FieldOf cut out just the part
 * a test is about. The folding tests work from rules instead: they measure line widths and join
 * the folded lines again. The date tests change TZ for the whole process, so their fixture saves
 * it and puts it back.
 */
#include "message/compose.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "composed.h"
#include "message/address.h"
#include "text_shape.h"

namespace {

using Velbrook::ComposeMessage;
using Velbrook::EMail;
using Velbrook::FormatDate;
using Velbrook::MessageIdentity;
using Velbrook::NewMessageId;
using VelbrookTest::Compose;
using VelbrookTest::kIdentity;
using VelbrookTest::RecordingSink;
using Lines = std::vector<std::string>;

// Takes the header lines by value, so it can append to its own copy. The result always closes with
// an empty line of its own: with no body it ends in two empty lines, the one that ends the header
// and the closing one.
Lines Tail(Lines head, const Lines& body) {
  head.push_back("Date: " + kIdentity.date);
  head.push_back("Message-ID: " + kIdentity.messageId);
  head.push_back("");
  head.insert(head.end(), body.begin(), body.end());
  head.push_back("");
  return head;
}

TEST(ComposeMessage, WritesTheHeaderThenTheText) {
  struct Case {
    const char* name;
    EMail message;
    Lines expected;
  };
  // Built ahead of the table because the blind copy needs a call after construction. Its expected
  // lines hold no trace of hidden@z.
  EMail withBlindCopy("a@x", "b@y", "s", "hello");
  withBlindCopy.AddBlindCopyRecipient("hidden@z");
  const Case cases[] = {
      {"one To", EMail("a@x", "b@y", "s", std::list<std::string>{"hello", "world"}),
       Tail({"From: <a@x> ", "To: <b@y> ", "Subject: s "}, {"hello", "world"})},
      {"bracketed addresses", EMail("<a@x>", "<b@y>", "s", "hello"),
       Tail({"From: <a@x> ", "To: <b@y> ", "Subject: s "}, {"hello"})},
      {"empty subject", EMail("a@x", "b@y", "", "hello"),
       Tail({"From: <a@x> ", "To: <b@y> "}, {"hello"})},
      {"no To recipients", EMail("a@x", std::list<std::string>{}, "s", "hello"),
       Tail({"From: <a@x> ", "Subject: s "}, {"hello"})},
      {"no text", EMail("a@x", "b@y", "s"),
       Tail({"From: <a@x> ", "To: <b@y> ", "Subject: s "}, {})},
      {"blind copy not shown", withBlindCopy,
       Tail({"From: <a@x> ", "To: <b@y> ", "Subject: s "}, {"hello"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Compose(c.message), c.expected);
  }
}

// Sweeps the address length one column at a time, so that the point where a line is full falls at
// many different places in the list. The longest entry still fits a line: at base 60, recipient 3
// has 70 d's, which makes 76 columns with its digit, @, brackets, leading space and comma.
TEST(ComposeMessage, FoldsSeveralRecipientsIntoOneToField) {
  for (std::size_t count : {2, 3, 5, 12}) {
    for (std::size_t base = 1; base <= 60; ++base) {
      std::list<std::string> to;
      std::string unfolded = "To:";
      for (std::size_t i = 0; i < count; ++i) {
        // The term (i * 7) % 11 gives neighbours unlike lengths: base, base + 7, base + 3, base +
        // 10 and so on.
        std::string address = std::to_string(i) + "@" + std::string(base + (i * 7) % 11, 'd');
        // Brackets given or not, each address is bracketed once.
        to.push_back(i % 2 == 0 ? address : "<" + address + ">");
        // The one-line form ends in a space after the last address, where the others have a comma.
        unfolded += " <" + address + ">" + (i + 1 < count ? "," : " ");
      }
      SCOPED_TRACE(testing::Message() << count << " recipients, base length " << base);
      Lines lines = Compose(EMail("a@x", to, "s"));
      // These are ASSERTs because the code below indexes lines[0] and lines[1].
      ASSERT_GE(lines.size(), 2u);
      ASSERT_EQ(lines[0], "From: <a@x> ");
      ASSERT_EQ(lines[1].rfind("To: ", 0), 0u) << lines[1];
      std::string field = lines[1];
      std::size_t next = 2;
      // A continuation line starts with a space. The test for an empty line comes before the look
      // at its first character, and the loop leaves next at the line that follows the field.
      for (; next < lines.size() && !lines[next].empty() && lines[next][0] == ' '; ++next)
        field += lines[next];
      // Joining the lines with nothing between them must give the one-line form exactly, so
      // folding may neither add nor lose a space.
      EXPECT_EQ(field, unfolded);
      ASSERT_LT(next, lines.size());
      EXPECT_EQ(lines[next], "Subject: s ");
      std::size_t toFields = 0;
      // Counted over the whole message, since a second To field further down would not show in the
      // comparison above.
      for (const std::string& line : lines) {
        EXPECT_LE(line.size(), 78u) << "'" << line << "'";
        if (line.rfind("To:", 0) == 0) ++toFields;
      }
      EXPECT_EQ(toFields, 1u);
    }
  }
}

// The header lines before Date, of a message from a@x to b@y that is then changed.
template <typename Change>
Lines HeaderOf(Change change) {
  // The change is applied after construction, so a case can replace the sender, clear the
  // recipients or add fields to the same starting message.
  EMail message("a@x", "b@y", "s");
  change(message);
  const Lines lines = Compose(message);
  // Stops before the Date line. If that line were missing, find would give the end and the whole
  // message would be returned, which then fails the comparison.
  return Lines(lines.begin(), std::find(lines.begin(), lines.end(), "Date: " + kIdentity.date));
}

// The expected lines show where a trailing space belongs: an address field ends in one when none
// of its mailboxes has a name, as in "Cc: <c@z>, <d@w> ", and in none as soon as one has, even if
// the last is bare, as in the Reply-To case.
TEST(ComposeMessage, WritesDisplayNamesCopiesReplyToAndExtraFields) {
  struct Case {
    const char* name;
    std::function<void(EMail&)> change;
    Lines expected;
  };
  const Case cases[] = {
      {"named sender",
       [](EMail& m) { m.from = "Backup Robot <robot@example.org>"; },
       {"From: Backup Robot <robot@example.org>", "To: <b@y> ", "Subject: s "}},
      {"name with specials quoted",
       [](EMail& m) { m.from = "\"Doe, John\" <j@x>"; },
       {"From: \"Doe, John\" <j@x>", "To: <b@y> ", "Subject: s "}},
      {"quotes and backslashes escaped",
       [](EMail& m) { m.from = R"("say \"hi\" \\" <a@x>)"; },
       {R"(From: "say \"hi\" \\" <a@x>)", "To: <b@y> ", "Subject: s "}},
      {"obs-phrase dot quoted",
       [](EMail& m) { m.from = "John Q. Public <a@x>"; },
       {"From: \"John Q. Public\" <a@x>", "To: <b@y> ", "Subject: s "}},
      {"comments and extra white space dropped",
       [](EMail& m) { m.from = "  A  (x) B <a@x> (y)"; },
       {"From: A B <a@x>", "To: <b@y> ", "Subject: s "}},
      {"non-ASCII name encoded",
       [](EMail& m) { m.from = "J\xC3\xB6rg <j@x>"; },
       {"From: =?UTF-8?B?SsO2cmc=?= <j@x>", "To: <b@y> ", "Subject: s "}},
      {"what looks encoded is encoded",
       [](EMail& m) { m.from = "=?x?= <j@x>"; },
       {"From: =?UTF-8?B?PT94Pz0=?= <j@x>", "To: <b@y> ", "Subject: s "}},
      {"empty quoted name is none",
       [](EMail& m) { m.from = "\"\" <a@x>"; },
       {"From: <a@x> ", "To: <b@y> ", "Subject: s "}},
      {"named and bare in one To",
       [](EMail& m) { m.AddRecipient("Bee <c@z>"); },
       {"From: <a@x> ", "To: <b@y>, Bee <c@z>", "Subject: s "}},
      {"Cc after To, bare form",
       [](EMail& m) {
         m.AddCopyRecipient("c@z");
         m.AddCopyRecipient("<d@w>");
       },
       {"From: <a@x> ", "To: <b@y> ", "Cc: <c@z>, <d@w> ", "Subject: s "}},
      {"Cc without To",
       [](EMail& m) {
         // Removes the b@y that HeaderOf put in, which leaves no To field at all.
         m.recipients.clear();
         m.AddCopyRecipient("Sea <c@z>");
       },
       {"From: <a@x> ", "Cc: Sea <c@z>", "Subject: s "}},
      {"Reply-To after Cc",
       [](EMail& m) {
         m.AddCopyRecipient("c@z");
         m.AddReplyTo("Help Desk <desk@x>");
         m.AddReplyTo("other@x");
       },
       {"From: <a@x> ", "To: <b@y> ", "Cc: <c@z> ", "Reply-To: Help Desk <desk@x>, <other@x>",
        "Subject: s "}},
      {"extra fields after the addresses, in their order",
       [](EMail& m) {
         m.AddReplyTo("r@x");
         // The four spellings cover the space after the colon: a given one is kept single, a
         // missing one is added, an empty value gets none, and leading tabs become one space while
         // the tab inside the value stays.
         m.AddHeader("X-Mailer: robot 1.0");
         m.AddHeader("In-Reply-To:<id@x>");
         m.AddHeader("X-Empty:");
         m.AddHeader("X-Tab:\t\tvalue\twith tabs");
       },
       {"From: <a@x> ", "To: <b@y> ", "Reply-To: <r@x> ", "X-Mailer: robot 1.0",
        "In-Reply-To: <id@x>", "X-Empty:", "X-Tab: value\twith tabs", "Subject: s "}},
      {"non-ASCII field value encoded",
       [](EMail& m) { m.AddHeader("X-Note: caf\xC3\xA9"); },
       {"From: <a@x> ", "To: <b@y> ", "X-Note: =?UTF-8?B?Y2Fmw6k=?=", "Subject: s "}},
      {"long field value folded before spaces",
       [](EMail& m) {
         // The name with its colon and space takes 8 columns and the a's 40, so the b's would
         // bring the line to 89. The break goes before the space, and that space opens the next
         // line.
         m.AddHeader("X-Long: " + std::string(40, 'a') + " " + std::string(40, 'b') + " c");
       },
       {"From: <a@x> ", "To: <b@y> ", "X-Long: " + std::string(40, 'a'),
        " " + std::string(40, 'b') + " c", "Subject: s "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HeaderOf(c.change), c.expected);
  }
}

// The lines of the first field of that name, and the field unfolded.
struct Field {
  // The lines as written, and the same lines joined with nothing between them, which undoes the
  // folding.
  Lines lines;
  std::string unfolded;
};

Field FieldOf(const Lines& lines, const std::string& name) {
  Field field;
  // Matches the name with its colon at the start of a line only. If no line matches, the Field
  // returned is empty.
  auto line = std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.rfind(name + ":", 0) == 0; });
  // The first line is taken because field.lines is still empty; after that only lines that start
  // with a space belong. The empty line that ends the header stops the loop as well, since index 0
  // of an empty const string reads as a NUL.
  for (; line != lines.end() && (field.lines.empty() || (*line)[0] == ' '); ++line) {
    field.lines.push_back(*line);
    field.unfolded += *line;
  }
  return field;
}

// Named mailboxes are folded between mailboxes within 78 columns, and a reader's parse of the
// unfolded field gives back what was asked for.
TEST(ComposeMessage, FoldsNamedMailboxesBetweenMailboxes) {
  for (std::size_t count : {1, 2, 3, 7, 20}) {
    for (std::size_t base : {1, 5, 17, 20}) {
      SCOPED_TRACE(testing::Message() << count << " mailboxes, base length " << base);
      std::vector<Velbrook::Mailbox> expected;
      EMail message("Sender Name <a@x>", std::list<std::string>{}, "s");
      for (std::size_t i = 0; i < count; ++i) {
        // Every third name, from i = 1 on, gets ", Jr.", whose comma and dot force quotes. Even
        // the longest mailbox fits a line: a name of 42 columns, 2 for quotes, a space and a
        // bracketed address of 25 make 70.
        Velbrook::Mailbox mailbox{
            "Name " + std::string(base + (i * 7) % 13, 'n') + (i % 3 == 1 ? ", Jr." : ""),
            std::to_string(i) + "@" + std::string(base, 'd')};
        expected.push_back(mailbox);
        message.AddRecipient(Velbrook::FormatMailbox(mailbox));
        message.AddCopyRecipient(Velbrook::FormatMailbox(mailbox));
      }
      const Lines lines = Compose(message);
      for (const char* name : {"To", "Cc"}) {
        const Field field = FieldOf(lines, name);
        ASSERT_FALSE(field.lines.empty()) << name;
        for (const std::string& line : field.lines) {
          EXPECT_LE(line.size(), 78u) << line;
          // No mailbox that fits a line is parted from its name.
          EXPECT_NE(line.back(), ' ') << line;
          // Also fails on a line that holds no '<' at all, such as a name cut off from its
          // address: find then gives npos, which differs from npos - 1.
          EXPECT_EQ(line.find(" <"), line.find('<') - 1) << line;
        }
        std::string detail;
        // Skips the name and its colon. Comparing whole lists checks the order, the names without
        // their quotes and the addresses together.
        EXPECT_EQ(Velbrook::ParseAddressList(field.unfolded.substr(std::strlen(name) + 1), detail),
                  expected)
            << detail;
      }
    }
  }
}

std::string Repeated(const std::string& text, std::size_t times) {
  std::string repeated;
  for (std::size_t i = 0; i < times; ++i) repeated += text;
  return repeated;
}

TEST(ComposeMessage, LongNamesAndAddressesKeepLinesShort) {
  // Two characters go to "@x", so the address has exactly the greatest length allowed.
  const std::string longestAddress = std::string(Velbrook::kMaxAddressLength - 2, 'l') + "@x";
  struct Case {
    const char* name;
    std::string entry;
    std::size_t widest;  // the longest line the field may have
  };
  // The limits are those of RFC 5322: 78 columns are advised and 998 are the most a line may have.
  // Long names have places to break or can be split, so they keep to 78; an address cannot be
  // broken, so only the wider limit holds for it.
  const Case cases[] = {
      {"many words", Repeated("word ", 40) + "<a@x>", 78},
      {"one word longer than a line", std::string(200, 'w') + " <a@x>", 78},
      {"a long quoted name", "\"" + std::string(150, 'q') + ", Q\" <a@x>", 78},
      {"a long non-ASCII name", Repeated("caf\xC3\xA9 ", 30) + "<a@x>", 78},
      {"the longest address", "<" + longestAddress + ">", 998},
      {"the longest address with a name", "Some Name <" + longestAddress + ">", 998},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string detail;
    const Velbrook::Mailbox mailbox = Velbrook::ParseMailbox(c.entry, detail);
    for (const char* name : {"From", "To", "Reply-To"}) {
      EMail message("a@x", "b@y", "s");
      if (std::string(name) == "From") message.from = c.entry;
      // The entry is given twice, so the field also has to place a second long mailbox after the
      // first.
      if (std::string(name) == "To") message.recipients = {c.entry, c.entry};
      if (std::string(name) == "Reply-To") message.AddReplyTo(c.entry);
      const Field field = FieldOf(Compose(message), name);
      for (const std::string& line : field.lines) EXPECT_LE(line.size(), c.widest) << line;
      // The width holds for each case, but the parse is compared only for short names made of
      // plain words. "Some Name" goes on to it, while the name of forty words is skipped.
      if (!Velbrook::IsAtomPhrase(mailbox.displayName) || mailbox.displayName.size() > 66) continue;
      std::string value = field.unfolded.substr(std::strlen(name) + 1);
      EXPECT_EQ(Velbrook::ParseAddressList(value, detail).front(), mailbox) << detail;
    }
  }
}

TEST(ComposeMessage, EveryLineBreakInTheTextEndsALine) {
  struct Case {
    const char* entry;
    Lines body;
  };
  // CR LF is one break, but LF CR is two, so "a\n\rb" has an empty line in the middle.
  const Case cases[] = {
      {"a\r\nb", {"a", "b"}},     {"a\nb", {"a", "b"}},
      {"a\rb", {"a", "b"}},       {"a\r\n\r\nb", {"a", "", "b"}},
      {"a\n\rb", {"a", "", "b"}}, {"a\r\rb\n\nc", {"a", "", "b", "", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.entry)));
    Lines lines = Compose(EMail("a@x", "b@y", "s", c.entry));
    EXPECT_EQ(lines, Tail({"From: <a@x> ", "To: <b@y> ", "Subject: s "}, c.body));
  }
}

// Long entries, with their breaks on either side of every place a search could stop and
// resume, and many lone CRs before a far LF.
TEST(ComposeMessage, LineBreaksAnywhereInALongEntryEndLines) {
  // With 255 a's before it, a CR LF has its CR at index 255 and its LF at index 256, on either
  // side of a multiple of 256. With 256 b's the break starts at that multiple.
  const std::string a(255, 'a');
  const std::string b(256, 'b');
  std::string crs;
  Lines crLines;
  for (int i = 0; i < 400; ++i) {
    crs += "x\r";
    crLines.push_back("x");
  }
  // Copied before the empty line is added below. Text that ends in a break has an empty last line,
  // but here the far line follows the last CR instead.
  Lines crsThenFarLine = crLines;
  crsThenFarLine.insert(crsThenFarLine.end(), {std::string(600, 'y'), "z"});
  crLines.push_back("");
  struct Case {
    const char* name;
    std::string entry;
    Lines body;
  };
  const Case cases[] = {
      {"CR LF astride", a + "\r\n" + "c", {a, "c"}},
      {"LF just after", b + "\n" + "c", {b, "c"}},
      {"CR just before", a + "\r" + b, {a, b}},
      {"CR LF in a later stretch", b + b + "\r\n" + a, {b + b, a}},
      {"lone CR late", b + b + b + "\r", {b + b + b, ""}},
      {"no break", b + b + b, {b + b + b}},
      {"LF then CR", a + "\n" + b + "\r" + "c", {a, b, "c"}},
      {"many lone CRs", crs, crLines},
      {"lone CRs then a far LF", crs + std::string(600, 'y') + "\nz", crsThenFarLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Compose(EMail("a@x", "b@y", "s", c.entry)),
              Tail({"From: <a@x> ", "To: <b@y> ", "Subject: s "}, c.body));
  }
}

// Checks a rule over awkward entries rather than exact output: whatever the breaks in the text,
// the sink must get lines without any break characters in them.
TEST(ComposeMessage, NoLineHoldsACarriageReturnOrLineFeed) {
  const std::list<std::string> text = {"\r",  "\n",       "\r\n",   "\n\r",   "x\r",
                                       "\rx", "\r\r\n\n", ".\r\n.", "end\r\n"};
  for (const std::string& line : Compose(EMail("a@x", "b@y", "s", text)))
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << testing::PrintToString(line);
}

class ComposeFormatDate : public testing::Test {
 protected:
  void SetUp() override {
    // Copies the value, since a later setenv may change what getenv pointed to. An unset TZ leaves
    // saved empty, which TearDown needs to tell it from a TZ that is set to nothing.
    if (const char* tz = std::getenv("TZ")) saved = tz;
  }
  void TearDown() override {
    if (saved) {
      setenv("TZ", saved->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library keeps its own record of the zone, so restoring the variable alone would leave
    // later tests in the last zone used here.
    tzset();
  }
  // TZ must be set and then read by tzset before the time is formatted, or the zone of the case
  // before could still apply.
  static std::string FormatIn(const char* zone, std::time_t when) {
    setenv("TZ", zone, 1);
    tzset();
    return FormatDate(when);
  }

  std::optional<std::string> saved;
};

TEST_F(ComposeFormatDate, GivesTheLocalTimeAndItsOffset) {
  struct Case {
    const char* zone;
    std::time_t when;
    const char* text;
  };
  // In a POSIX TZ string the sign counts westward, the reverse of the date's: IST-5:30 gives +0530
  // and EST5 gives -0500. UTC+0:45 shows that the minus must survive when the hours are 0. The
  // years 1 and 10000 show padding to four digits and growth beyond them.
  const Case cases[] = {
      {"UTC0", 1700000000, "Tue, 14 Nov 2023 22:13:20 +0000"},
      {"UTC0", 0, "Thu, 01 Jan 1970 00:00:00 +0000"},
      {"UTC0", 951782400, "Tue, 29 Feb 2000 00:00:00 +0000"},
      {"IST-5:30", 1700000000, "Wed, 15 Nov 2023 03:43:20 +0530"},
      {"EST5EDT,M3.2.0,M11.1.0", 1700000000, "Tue, 14 Nov 2023 17:13:20 -0500"},
      {"EST5EDT,M3.2.0,M11.1.0", 1690000000, "Sat, 22 Jul 2023 00:26:40 -0400"},
      {"EST5", 0, "Wed, 31 Dec 1969 19:00:00 -0500"},
      {"NST3:30", 1700000000, "Tue, 14 Nov 2023 18:43:20 -0330"},
      {"UTC0", -62135596800, "Mon, 01 Jan 0001 00:00:00 +0000"},
      {"UTC0", 253402300800, "Sat, 01 Jan 10000 00:00:00 +0000"},
      {"UTC+0:45", 1700000000, "Tue, 14 Nov 2023 21:28:20 -0045"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    EXPECT_EQ(FormatIn(c.zone, c.when), c.text);
  }
}

TEST_F(ComposeFormatDate, FollowsZoneFiles) {
  struct stat info {};
  // The names below need the system's zone database, which may not be installed.
  if (stat("/usr/share/zoneinfo/America/New_York", &info) != 0 ||
      stat("/usr/share/zoneinfo/Asia/Kolkata", &info) != 0)
    GTEST_SKIP() << "no zone files";
  EXPECT_EQ(FormatIn("America/New_York", 1690000000), "Sat, 22 Jul 2023 00:26:40 -0400");
  EXPECT_EQ(FormatIn("America/New_York", 1700000000), "Tue, 14 Nov 2023 17:13:20 -0500");
  EXPECT_EQ(FormatIn("Asia/Kolkata", 1700000000), "Wed, 15 Nov 2023 03:43:20 +0530");
}

TEST(ComposeMessageId, IsRandomHexAtTheDomain) {
  using VelbrookTest::FitsShape;
  using VelbrookTest::IsMessageIdAt;
  std::string first = NewMessageId("d");
  std::string second = NewMessageId("d");
  EXPECT_TRUE(IsMessageIdAt(first, "d")) << first;
  EXPECT_TRUE(IsMessageIdAt(second, "d")) << second;
  // Same domain, two calls: only the random part can make them differ.
  EXPECT_NE(first, second);
  std::string longer = NewMessageId("mail.example");
  EXPECT_TRUE(IsMessageIdAt(longer, "mail.example")) << longer;
}

TEST(ComposeBareAddress, RemovesOneEnclosingPairOfBrackets) {
  struct Case {
    const char* address;
    const char* bare;
  };
  // Brackets come off only as a pair and only once, so "<<a@x>>" keeps its inner pair and "<a@x"
  // stays as it is.
  const Case cases[] = {
      {"a@x", "a@x"}, {"<a@x>", "a@x"}, {"<<a@x>>", "<a@x>"}, {"<a@x", "<a@x"}, {"a@x>", "a@x>"},
      {"<>", ""},     {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Velbrook::BareAddress(c.address), c.bare) << c.address;
}

}  // namespace
