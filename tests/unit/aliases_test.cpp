/*
 * Checks that text in the form of /etc/aliases is parsed and looked up as expected, and that names
 * in an address list or a sender are then replaced by their entries or completed with a mail
 * domain. Parsed text goes to LocalNames with a file name and a domain, either of which may be
 * empty. A refused name shows in two places: the thrown text gives the kind of error, the detail
 * string its cause.
 */
#include "tool/aliases.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "message/address.h"
#include "thrown_text.h"

namespace {

using Velbrook::Tool::Aliases;
using Velbrook::Tool::LocalNames;
using VelbrookTest::kNothingThrown;
using VelbrookTest::ThrownText;
using Strings = std::vector<std::string>;

// Includes an entry continued by a line that starts with a tab, a chain of two steps (postmaster
// to root to two addresses) and a name that leads back to itself.
const char kFile[] =
    "# /etc/aliases\n"
    "postmaster:    root\n"
    "Root: admin@example.org, Ops <ops@example.org>   # the admins\n"
    "backup: tapes@example.org,\n"
    "\tdisks@example.org\n"
    "\n"
    "loop: loop\n";

// ASSERT macros work only in functions returning void, so a parse failure leaves here as an
// exception and fails the calling test.
Aliases Parsed(const std::string& text) {
  std::string error;
  std::optional<Aliases> aliases = Aliases::Parse(text, "aliases", error);
  if (!aliases) throw std::runtime_error(error);
  return *aliases;
}

TEST(Aliases, TheFormOfEtcAliases) {
  const Aliases aliases = Parsed(kFile);
  const struct {
    const char* name;
    Strings expected;  // empty: no entry
  } cases[] = {
      {"root", {"admin@example.org", "Ops <ops@example.org>"}},
      {"ROOT", {"admin@example.org", "Ops <ops@example.org>"}},
      {"postmaster", {"root"}},
      {"backup", {"tapes@example.org", "disks@example.org"}},
      {"nobody", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Find takes one step only: postmaster gives root, not root's addresses. Null is compared as
    // an empty list.
    const Strings* found = aliases.Find(c.name);
    EXPECT_EQ(found ? *found : Strings{}, c.expected);
  }
  const Aliases withDefault = Parsed("default: catchall@example.org\n");
  ASSERT_NE(withDefault.Find("anyone"), nullptr);
  EXPECT_EQ(*withDefault.Find("anyone"), Strings{"catchall@example.org"});
}

TEST(Aliases, AMistakeNamesItsLine) {
  for (const char* text : {"root admin@example.org\n", "# c\nroot:\n", "two words: a@b.org\n"}) {
    SCOPED_TRACE(text);
    std::string error;
    EXPECT_FALSE(Aliases::Parse(text, "/etc/aliases", error).has_value());
    EXPECT_EQ(error.rfind(std::string("/etc/aliases:") + (text[0] == '#' ? "2" : "1") + ": ", 0),
              0u)
        << error;
  }
  std::string error;
  EXPECT_FALSE(Aliases::Load("/nonexistent/aliases", error).has_value());
  EXPECT_NE(error.find("/nonexistent/aliases: No such file"), std::string::npos) << error;
}

TEST(LocalNames, EachBareNameOfAListIsReplaced) {
  const LocalNames names(Parsed(kFile), "aliases", "host.example.org");
  // Expansion follows a chain to its end, so postmaster yields root's two addresses. loop comes
  // back to itself and is then completed with the domain, just like daemon, which has no entry.
  // Commas inside quotes or a comment do not split the list.
  const struct {
    const char* list;
    const char* expanded;
  } cases[] = {
      {"root", "admin@example.org, Ops <ops@example.org>"},
      {"postmaster", "admin@example.org, Ops <ops@example.org>"},
      {" root (Cron Daemon) ", "admin@example.org, Ops <ops@example.org>"},
      {"Admins <root>", "admin@example.org, Ops <ops@example.org>"},
      {"bob@example.org, backup", "bob@example.org,tapes@example.org, disks@example.org"},
      {"daemon", "daemon@host.example.org"},
      {"loop", "loop@host.example.org"},
      {"\"root, really\" <x@example.org>, (a, comment) bob@example.org",
       "\"root, really\" <x@example.org>, (a, comment) bob@example.org"},
      {"undisclosed-recipients:;", "undisclosed-recipients:;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    std::string detail;
    EXPECT_EQ(names.Expand(c.list, detail), c.expanded) << detail;
  }
}

TEST(LocalNames, ANameThatStandsForNothingNamesTheKeys) {
  const struct {
    LocalNames names;
    const char* list;
    const char* mentioned;
  } cases[] = {
      {LocalNames(std::nullopt, "", ""), "root", "names no aliases file"},
      {LocalNames(Parsed(kFile), "/etc/aliases", ""), "nobody",
       "/etc/aliases has no entry for it nor a default"},
      {LocalNames(Parsed("root: |/usr/bin/procmail\n"), "/etc/aliases", "example.org"), "root",
       "not to programs, files or includes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    std::string detail;
    EXPECT_EQ(ThrownText([&] { c.names.Expand(c.list, detail); }),
              Velbrook::AddressErrors::kInvalidAddress);
    EXPECT_NE(detail.find(c.mentioned), std::string::npos) << detail;
    // The third name has both an entry and a domain, so its refusal concerns the entry's target.
    // For the other two, an alias or a domain would settle the name, so both keys must be
    // mentioned.
    if (std::string(c.mentioned) != "not to programs, files or includes") {
      EXPECT_NE(detail.find("aliases"), std::string::npos) << detail;
      EXPECT_NE(detail.find("maildomain"), std::string::npos) << detail;
    }
  }
}

TEST(LocalNames, ALocalSenderTakesTheMailDomain) {
  std::string detail;
  const LocalNames names(std::nullopt, "", "host.example.org");
  EXPECT_EQ(names.QualifySender("root", detail), "root@host.example.org");
  EXPECT_EQ(names.QualifySender("alice@example.org", detail), "alice@example.org");
  // The null sender is no local name and must not gain a domain.
  EXPECT_EQ(names.QualifySender("<>", detail), "<>");
  const LocalNames without(std::nullopt, "", "");
  EXPECT_EQ(ThrownText([&] { without.QualifySender("root", detail); }),
            Velbrook::AddressErrors::kInvalidAddress);
  EXPECT_NE(detail.find("maildomain"), std::string::npos) << detail;
  EXPECT_EQ(ThrownText([&] { without.QualifySender("a@example.org", detail); }), kNothingThrown);
}

}  // namespace
