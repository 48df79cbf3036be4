/*
 * Tests the address parser and formatter against tables of texts and against each other.
 * ThrownText turns the outcome of a parse call into a text to compare, the thrown one or
 * kNothingThrown, while the specific reason for a refusal arrives in the detail argument. Accepted
 * texts are also formatted and parsed again, which must give the same mailboxes or items.
 * ParseAddressList flattens groups, ParseAddressItems keeps them, and ParseMailbox and ParseGroup
 * take exactly one of their kind.
 */
#include "message/address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "thrown_text.h"

namespace Velbrook {

// For readable failures.
void PrintTo(const Mailbox& mailbox, std::ostream* out) {
  *out << "{" << testing::PrintToString(mailbox.displayName) << ", "
       << testing::PrintToString(mailbox.address) << "}";
}

}  // namespace Velbrook

namespace {

using Velbrook::AddressItem;
using Velbrook::FormatAddressItem;
using Velbrook::FormatAddressList;
using Velbrook::FormatMailbox;
using Velbrook::kMaxAddressListLength;
using Velbrook::kMaxAddressListMailboxes;
using Velbrook::Mailbox;
using Velbrook::ParseAddressItems;
using Velbrook::ParseAddressList;
using Velbrook::ParseGroup;
using Velbrook::ParseMailbox;
using Velbrook::AddressErrors::kInvalidAddress;
using VelbrookTest::kNothingThrown;
using VelbrookTest::ThrownText;
using Mailboxes = std::vector<Mailbox>;

// For texts that must parse. A refusal fails the test with its detail but does not end it; the
// caller then gets an empty list, since the assignment in the lambda was not reached.
Mailboxes Parsed(const std::string& text) {
  std::string detail;
  Mailboxes mailboxes;
  const std::string thrown = ThrownText([&] { mailboxes = ParseAddressList(text, detail); });
  EXPECT_EQ(thrown, kNothingThrown) << detail;
  return mailboxes;
}

TEST(ParseAddressList, TakesTheFormsOfRfc5322) {
  struct Case {
    const char* name;
    std::string text;
    Mailboxes expected;
  };
  // Words of a name parted by white space are joined by one space, but "a""b" gives ab. Comments
  // and source routes are dropped. Quotes in a local part are set anew for the whole of it:
  // "abc"@x loses them, and "john doe".smith@x becomes "john doe.smith"@x. The literals with \xBC
  // are split before cher, because a hex escape takes in every hex digit behind it and would
  // swallow the c.
  const Case cases[] = {
      {"bare address", "a@b.example", {{"", "a@b.example"}}},
      {"angle-addr", "<a@b>", {{"", "a@b"}}},
      {"display name", "Backup Robot <robot@example.org>", {{"Backup Robot", "robot@example.org"}}},
      {"quoted name with a comma", "\"Doe, John\" <j@x.org>", {{"Doe, John", "j@x.org"}}},
      {"escapes in a quoted name", R"("say \"hi\" \\ now" <a@b>)", {{"say \"hi\" \\ now", "a@b"}}},
      {"empty quoted name", "\"\" <a@b>", {{"", "a@b"}}},
      {"spaces kept inside quotes", "\" two  spaces \" <a@b>", {{" two  spaces ", "a@b"}}},
      {"words joined by one space", "John \t  Doe\t<j@x>", {{"John Doe", "j@x"}}},
      {"adjacent words joined as they are", "\"a\"\"b\" <c@d>", {{"ab", "c@d"}}},
      {"comment inside a name", "John (the man) Doe <j@x>", {{"John Doe", "j@x"}}},
      {"comment is no name", "j@x (John Doe)", {{"", "j@x"}}},
      {"nested comments and quoted pairs", "a@b (x (y) \\) (z))", {{"", "a@b"}}},
      {"comments everywhere", "(c)a(c)@(c)b(c).(c)c(c)", {{"", "a@b.c"}}},
      {"folded white space", "Name\r\n <a@b>,\r\n\tc@d", {{"Name", "a@b"}, {"", "c@d"}}},
      {"folding inside quotes", "\"a\r\n b\" <c@d>", {{"a b", "c@d"}}},
      {"list", "a@x, B <b@y>,c@z", {{"", "a@x"}, {"B", "b@y"}, {"", "c@z"}}},
      {"group flattened", "Team: a@x, B <b@y>;", {{"", "a@x"}, {"B", "b@y"}}},
      {"group among mailboxes", "z@z, Team: a@x;, c@z", {{"", "z@z"}, {"", "a@x"}, {"", "c@z"}}},
      {"empty group", "Nobody:;, c@z", {{"", "c@z"}}},
      {"only an empty group", "undisclosed-recipients: ;", {}},
      {"empty members (obs-addr-list)", ", a@b, ,c@d,", {{"", "a@b"}, {"", "c@d"}}},
      {"empty members in a group", "G: , a@b,, ;", {{"", "a@b"}}},
      {"source route", "<@r1.example,@r2.example:a@b>", {{"", "a@b"}}},
      {"source route with gaps", "Name < @r1 , , @r2 : a@b >", {{"Name", "a@b"}}},
      {"dot in a name (obs-phrase)", "John Q. Public <jqp@x>", {{"John Q. Public", "jqp@x"}}},
      {"obs-local-part", "\"john doe\".smith@x", {{"", "\"john doe.smith\"@x"}}},
      {"white space around dots", "john . smith @ example . org", {{"", "john.smith@example.org"}}},
      {"needless quotes dropped", "\"abc\"@x", {{"", "abc@x"}}},
      {"quotes kept where needed", R"("a@b"@x)", {{"", "\"a@b\"@x"}}},
      {"quoted pair in a local part", R"("a\"b"@x)", {{"", R"("a\"b"@x)"}}},
      {"domain literal", "a@[192.0.2.1]", {{"", "a@[192.0.2.1]"}}},
      {"domain literal, white space", "a@[ IPv6:2001:db8::1 ]", {{"", "a@[IPv6:2001:db8::1]"}}},
      {"UTF-8 kept as bytes",
       "J\xC3\xB6rg <j\xC3\xB6rg@b\xC3\xBC"
       "cher.example>",
       {{"J\xC3\xB6rg",
         "j\xC3\xB6rg@b\xC3\xBC"
         "cher.example"}}},
      {"UTF-8 in quotes", "\"\xE2\x82\xAC, Ltd\" <e@x>", {{"\xE2\x82\xAC, Ltd", "e@x"}}},
      {"encoded words left as they are", "=?UTF-8?B?w6k=?= <a@b>", {{"=?UTF-8?B?w6k=?=", "a@b"}}},
      {"all of atext", "!#$%&'*+-/=?^_`{|}~@x", {{"", "!#$%&'*+-/=?^_`{|}~@x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Mailboxes parsed = Parsed(c.text);
    EXPECT_EQ(parsed, c.expected);
    // What the formatter writes, the parser takes back unchanged.
    if (!parsed.empty()) {
      // A result without mailboxes is left out: the empty group it came from is not kept, and the
      // parser refuses an empty text.
      EXPECT_EQ(Parsed(FormatAddressList(parsed)), parsed);
    }
  }
}

TEST(ParseAddressList, RefusesWhatIsNoAddressList) {
  struct Case {
    std::string text;
    const char* detail;  // a part of the detail
  };
  // A line break passes as white space when a space or tab follows it, so a@b, CR LF, c@d is
  // refused. Name a@b lacks angle brackets, so both words are read as a local part. The text with
  // a NUL is given its length, 4, since a plain literal would be cut off behind the a.
  const Case cases[] = {
      {"", "no address"},
      {"   ", "no address"},
      {"a", "no '@'"},
      {"a@", "empty part in the domain"},
      {"@b", "no local part"},
      {"a@b@c", "expected ','"},
      {"<a@b", "expected '>'"},
      {"a@b>", "expected ','"},
      {"<>", "empty address"},
      {"Name a@b", "not joined by '.'"},
      {"a b@c", "not joined by '.'"},
      {"a..b@c", "empty part in the local part"},
      {".a@c", "empty part in the local part"},
      {"a.@c", "ends in '.'"},
      {"a@b..c", "empty part in the domain"},
      {"a@.b", "empty part in the domain"},
      {"a@b.", "empty part in the domain"},
      {"a@b c@d", "expected ','"},
      {"\"open <a@b>", "closing '\"'"},
      {"a@b (open", "')'"},
      {"a@b)", "expected ','"},
      {"a@[]", "empty domain literal"},
      {"a@[x[y]", "cannot hold"},
      {"a@[x", "without its ']'"},
      {"Group: a@b", "without its ';'"},
      {"G: H: a@b;;", "a group where one mailbox belongs"},
      {": a@b;", "a group without a name"},
      {". Name <a@b>", "begins with '.'"},
      {"<@route a@b>", "in a route"},
      {"a\\@b", "expected '@'"},
      {"a@b\r\nc@d", "expected ','"},
      {"a@b\n", "expected ','"},
      {"\"a\rb\" <c@d>", "control character in a quoted string"},
      {"a@b (\x01)", "control character in a comment"},
      {std::string("a\0@b", 4), "expected '@'"},
      {"\"\\\n\" <a@b>", "backslash"},
      {"\xFF@b", "not UTF-8"},
      {"\xC3@b", "not UTF-8"},
      {"Name <a@b> x", "expected ','"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    std::string detail;
    EXPECT_EQ(ThrownText([&] { ParseAddressList(c.text, detail); }), kInvalidAddress);
    EXPECT_NE(detail.find(c.detail), std::string::npos) << detail;
    // The refused text may hold line breaks, as in the CR LF case, yet the detail must stay on one
    // line.
    EXPECT_EQ(detail.find_first_of("\r\n"), std::string::npos) << detail;
  }
}

TEST(ParseAddressList, KeepsItsLimits) {
  std::string many;
  // The comma behind the last address makes an empty member, which does not count, so this holds
  // exactly the allowed number.
  for (std::size_t i = 0; i < kMaxAddressListMailboxes; ++i) many += "a@b,";
  std::string detail;
  EXPECT_EQ(ParseAddressList(many, detail).size(), kMaxAddressListMailboxes);
  // Members of a group count towards the same limit, so this one mailbox more is refused.
  EXPECT_EQ(ThrownText([&] { ParseAddressList(many + "G: c@d;", detail); }), kInvalidAddress);
  EXPECT_NE(detail.find("more than"), std::string::npos) << detail;

  // The a and the @ take 2 bytes, which makes the text exactly as long as allowed; one more b is
  // too much.
  const std::string longest = "a@" + std::string(kMaxAddressListLength - 2, 'b');
  EXPECT_EQ(ParseAddressList(longest, detail), (Mailboxes{{"", longest}}));
  EXPECT_EQ(ThrownText([&] { ParseAddressList(longest + "b", detail); }), kInvalidAddress);
  EXPECT_NE(detail.find("longer than"), std::string::npos) << detail;
  // What is shown of the text stays short.
  EXPECT_LT(detail.size(), 120u) << detail;

  // Comments nest as deep as the text allows without exhausting the stack.
  const std::size_t depth = kMaxAddressListLength / 2 - 8;
  // The address and its space take 4 bytes and the parentheses at most the limit less 16, so the
  // text stays at least 12 bytes under the length limit.
  const std::string nested = "a@b " + std::string(depth, '(') + std::string(depth, ')');
  EXPECT_EQ(ParseAddressList(nested, detail), (Mailboxes{{"", "a@b"}}));
}

TEST(ParseMailbox, TakesExactlyOne) {
  struct Case {
    std::string text;
    const char* error;
    Mailbox expected;
  };
  // A trailing comma and a group with a single member are fine in an address list, but refused
  // here.
  const Case cases[] = {
      {"a@b", kNothingThrown, {"", "a@b"}},
      {" Name (c) <a@b> (c) ", kNothingThrown, {"Name", "a@b"}},
      {"<@route:a@b>", kNothingThrown, {"", "a@b"}},
      {"a@b, c@d", kInvalidAddress, {}},
      {"a@b,", kInvalidAddress, {}},
      {"G: a@b;", kInvalidAddress, {}},
      {"G:;", kInvalidAddress, {}},
      {"", kInvalidAddress, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string detail;
    Mailbox mailbox;
    EXPECT_EQ(ThrownText([&] { mailbox = ParseMailbox(c.text, detail); }), c.error) << detail;
    // Compares pointers, not text. This works because the table stores kNothingThrown itself; an
    // equal text from elsewhere need not match.
    if (c.error == kNothingThrown) {
      EXPECT_EQ(mailbox, c.expected);
      EXPECT_EQ(ParseMailbox(FormatMailbox(mailbox), detail), mailbox);
    }
  }
}

TEST(FormatMailbox, QuotesANameOnlyWhereItNeedsQuotes) {
  struct Case {
    Mailbox mailbox;
    const char* text;
  };
  // Unquoted, the two spaces would come back as one and the leading space would be lost. The dot
  // in John Q. Public is quoted although the parser also takes it bare. An address without a name
  // still gets its angle brackets.
  const Case cases[] = {
      {{"", "a@b"}, "<a@b>"},
      {{"Backup Robot", "r@x"}, "Backup Robot <r@x>"},
      {{"Doe, John", "j@x"}, "\"Doe, John\" <j@x>"},
      {{"John Q. Public", "j@x"}, "\"John Q. Public\" <j@x>"},
      {{"say \"hi\" \\", "a@b"}, R"("say \"hi\" \\" <a@b>)"},
      {{"two  spaces", "a@b"}, "\"two  spaces\" <a@b>"},
      {{" lead", "a@b"}, "\" lead\" <a@b>"},
      {{"J\xC3\xB6rg", "a@b"}, "J\xC3\xB6rg <a@b>"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatMailbox(c.mailbox), c.text) << c.text;
}

// What a list holds, one string an item: "name:[members];" for a group, the mailbox alone else.
std::vector<std::string> ItemsOf(const std::vector<AddressItem>& items) {
  std::vector<std::string> shown;
  for (const AddressItem& item : items) {
    // The loop below puts a comma before a mailbox unless the text is empty or ends in [, so a
    // group shows as Friends:[<a@x>,Bo<b@y>]; and an item outside a group that wrongly held two
    // mailboxes would show a comma.
    std::string text = item.group ? item.groupName + ":[" : "";
    for (const Mailbox& mailbox : item.mailboxes)
      text += (text.empty() || text.back() == '[' ? "" : ",") + mailbox.displayName + "<" +
              mailbox.address + ">";
    shown.push_back(item.group ? text + "];" : text);
  }
  return shown;
}

TEST(ParseAddressItems, KeepsEachGroupWithItsMembers) {
  struct Case {
    std::string text;
    std::vector<std::string> items;
  };
  // An empty group stays an item here, where ParseAddressList drops it. groupName holds the name
  // without its quotes, and comments and empty members leave no trace.
  const Case cases[] = {
      {"a@b", {"<a@b>"}},
      {"Friends: a@x, Bo <b@y>;, c@z", {"Friends:[<a@x>,Bo<b@y>];", "<c@z>"}},
      {"undisclosed-recipients:;", {"undisclosed-recipients:[];"}},
      {R"("Team, Core" (c) : , a@x ,, ; , G2: b@y;)", {"Team, Core:[<a@x>];", "G2:[<b@y>];"}},
      {"=?UTF-8?B?w4Q=?=: a@x;", {"=?UTF-8?B?w4Q=?=:[<a@x>];"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string detail;
    std::vector<AddressItem> items;
    // Stops the test at a refusal, since the checks below work on items.
    ASSERT_EQ(ThrownText([&] { items = ParseAddressItems(c.text, detail); }), kNothingThrown)
        << detail;
    EXPECT_EQ(ItemsOf(items), c.items);
    // Each item formats to text that reads back as the same item.
    for (const AddressItem& item : items) {
      const std::string text = FormatAddressItem(item);
      EXPECT_EQ(ItemsOf(ParseAddressItems(text, detail)), ItemsOf({item})) << text;
      if (item.group) {
        // ParseGroup must agree with the list parser on the same text; mailbox items are left out
        // because it refuses them.
        EXPECT_EQ(ItemsOf({ParseGroup(text, detail)}), ItemsOf({item})) << text;
      }
    }
  }
}

TEST(ParseGroup, TakesExactlyOneGroup) {
  // Near misses: a mailbox with or without a name, two groups, an address behind the group, a
  // missing semicolon, a group within a group, a group without a name, and nothing. The first
  // three are good address lists, so being parsable is not enough here.
  for (const char* text : {"a@b", "Name <a@b>", "G: a@b;, H: c@d;", "G: a@b; c@d", "G: a@b",
                           "G: H: a@b;;", ": a@b;", ""}) {
    std::string detail;
    EXPECT_EQ(ThrownText([&] { ParseGroup(text, detail); }), kInvalidAddress) << text;
  }
}

}  // namespace
