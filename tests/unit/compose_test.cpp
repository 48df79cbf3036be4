#include "mail/compose.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "composed.h"
#include "mail/address.h"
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

TEST(ComposeMessage, FoldsSeveralRecipientsIntoOneToField) {
  for (std::size_t count : {2, 3, 5, 12}) {
    for (std::size_t base = 1; base <= 60; ++base) {
      std::list<std::string> to;
      std::string unfolded = "To:";
      for (std::size_t i = 0; i < count; ++i) {
        std::string address = std::to_string(i) + "@" + std::string(base + (i * 7) % 11, 'd');
        // Brackets given or not, each address is bracketed once.
        to.push_back(i % 2 == 0 ? address : "<" + address + ">");
        unfolded += " <" + address + ">" + (i + 1 < count ? "," : " ");
      }
      SCOPED_TRACE(testing::Message() << count << " recipients, base length " << base);
      Lines lines = Compose(EMail("a@x", to, "s"));
      ASSERT_GE(lines.size(), 2u);
      ASSERT_EQ(lines[0], "From: <a@x> ");
      ASSERT_EQ(lines[1].rfind("To: ", 0), 0u) << lines[1];
      std::string field = lines[1];
      std::size_t next = 2;
      for (; next < lines.size() && !lines[next].empty() && lines[next][0] == ' '; ++next)
        field += lines[next];
      EXPECT_EQ(field, unfolded);
      ASSERT_LT(next, lines.size());
      EXPECT_EQ(lines[next], "Subject: s ");
      std::size_t toFields = 0;
      for (const std::string& line : lines) {
        EXPECT_LE(line.size(), 78u) << "'" << line << "'";
        if (line.rfind("To:", 0) == 0) ++toFields;
      }
      EXPECT_EQ(toFields, 1u);
    }
  }
}

TEST(ComposeMessage, EveryLineBreakInTheTextEndsALine) {
  struct Case {
    const char* entry;
    Lines body;
  };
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

TEST(ComposeMessage, NoLineHoldsACarriageReturnOrLineFeed) {
  const std::list<std::string> text = {"\r",  "\n",       "\r\n",   "\n\r",   "x\r",
                                       "\rx", "\r\r\n\n", ".\r\n.", "end\r\n"};
  for (const std::string& line : Compose(EMail("a@x", "b@y", "s", text)))
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << testing::PrintToString(line);
}

class ComposeFormatDate : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved = tz;
  }
  void TearDown() override {
    if (saved) {
      setenv("TZ", saved->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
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
  const Case cases[] = {
      {"UTC0", 1700000000, "Tue, 14 Nov 2023 22:13:20 +0000"},
      {"UTC0", 0, "Thu, 01 Jan 1970 00:00:00 +0000"},
      {"UTC0", 951782400, "Tue, 29 Feb 2000 00:00:00 +0000"},
      {"IST-5:30", 1700000000, "Wed, 15 Nov 2023 03:43:20 +0530"},
      {"EST5EDT,M3.2.0,M11.1.0", 1700000000, "Tue, 14 Nov 2023 17:13:20 -0500"},
      {"EST5EDT,M3.2.0,M11.1.0", 1690000000, "Sat, 22 Jul 2023 00:26:40 -0400"},
      {"EST5", 0, "Wed, 31 Dec 1969 19:00:00 -0500"},
      {"NST3:30", 1700000000, "Tue, 14 Nov 2023 18:43:20 -0330"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    EXPECT_EQ(FormatIn(c.zone, c.when), c.text);
  }
}

TEST_F(ComposeFormatDate, FollowsZoneFiles) {
  struct stat info {};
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
  EXPECT_NE(first, second);
  std::string longer = NewMessageId("mail.example");
  EXPECT_TRUE(IsMessageIdAt(longer, "mail.example")) << longer;
}

TEST(ComposeBareAddress, RemovesOneEnclosingPairOfBrackets) {
  struct Case {
    const char* address;
    const char* bare;
  };
  const Case cases[] = {
      {"a@x", "a@x"}, {"<a@x>", "a@x"}, {"<<a@x>>", "<a@x>"}, {"<a@x", "<a@x"}, {"a@x>", "a@x>"},
      {"<>", ""},     {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Velbrook::BareAddress(c.address), c.bare) << c.address;
}

}  // namespace
