/*
 * Checks that an EMail built through each constructor form, and then extended through its adders,
 * holds the expected data in its public fields. The first test runs a table of factories and
 * compares sender, subject, recipients and text; the second chains adders on one object and
 * compares whole lists, so order counts as well as content.
 */
#include "mail/email.h"

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <string>

namespace {

using Velbrook::EMail;
using List = std::list<std::string>;

TEST(EMail, EachConstructorFillsRecipientsAndText) {
  struct Case {
    const char* name;
    // The row holds a callable, not a finished EMail, so construction happens inside the loop
    // under the row's SCOPED_TRACE, and the argument types in the row pick the overload.
    std::function<EMail()> make;
    List recipients;
    List text;
  };
  const Case cases[] = {
      {"to", [] { return EMail("a@x", "b@y", "s"); }, {"b@y"}, {}},
      {"to, line", [] { return EMail("a@x", "b@y", "s", "one"); }, {"b@y"}, {"one"}},
      {"to, lines",
       [] {
         return EMail("a@x", "b@y", "s", List{"one", "two"});
       },
       {"b@y"},
       {"one", "two"}},
      {"list",
       [] {
         return EMail("a@x", List{"b@y", "c@z"}, "s");
       },
       {"b@y", "c@z"},
       {}},
      {"list, line",
       [] {
         return EMail("a@x", List{"b@y", "c@z"}, "s", "one");
       },
       {"b@y", "c@z"},
       {"one"}},
      {"list, lines",
       [] {
         return EMail("a@x", List{"b@y", "c@z"}, "s", List{"one", "two"});
       },
       {"b@y", "c@z"},
       {"one", "two"}},
      {"empty list", [] { return EMail("a@x", List{}, "s"); }, {}, {}},
      {"empty line is a line", [] { return EMail("a@x", "b@y", "s", ""); }, {"b@y"}, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EMail message = c.make();
    EXPECT_EQ(message.from, "a@x");
    EXPECT_EQ(message.subject, "s");
    EXPECT_EQ(message.recipients, c.recipients);
    EXPECT_EQ(message.text, c.text);
    EXPECT_TRUE(message.blindCopyRecipients.empty());
    EXPECT_TRUE(message.attachments.empty());
  }
}

TEST(EMail, AddersAppendInOrder) {
  EMail message("a@x", "b@y", "s", "first");
  message.AddRecipient("c@z");
  message.AddRecipient("d@w");
  message.AddBlindCopyRecipient("e@v");
  message.AddBlindCopyRecipient("f@u");
  message.AddAttachment("/tmp/one");
  message.AddAttachment("/tmp/two");
  message += "second";
  // An empty string still adds a line, so text ends with three entries, the last one empty.
  message += "";
  EXPECT_EQ(message.recipients, (List{"b@y", "c@z", "d@w"}));
  EXPECT_EQ(message.blindCopyRecipients, (List{"e@v", "f@u"}));
  EXPECT_EQ(message.attachments, (List{"/tmp/one", "/tmp/two"}));
  EXPECT_EQ(message.text, (List{"first", "second", ""}));
}

}  // namespace
