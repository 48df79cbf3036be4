/*
 * Runs lists of command-line words through ParseArguments and compares the fields of the result,
 * or the error message where the words must be refused. A helper turns each list into an argc and
 * argv pair with a program name in front, so the cases hold only what a user would type after it.
 * The tables cover where options end, which values they take, which of them exclude each other,
 * and how a type is tied to the file after it.
 */
#include "tool/arguments.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Velbrook::Tool::Arguments;
using Velbrook::Tool::ParseArguments;
using Strings = std::vector<std::string>;

// Builds the argv that main would receive. The pointers lead into storage, so all strings must be
// in place before the first pointer is taken: a later insertion could move them. The closing null
// is not counted in argc, which for six words is 7 with the program name.
std::optional<Arguments> Parse(const Strings& args, std::string& error) {
  Strings storage = {"velbrook-send"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return ParseArguments(static_cast<int>(storage.size()), argv.data(), error);
}

// None of these begins with a dash, so the list can follow any options without being read as one.
const Strings kSix = {"127.0.0.1:2525", "user", "secret", "a@x", "b@y", "subject"};

// Takes the first list by value, so joining words to kSix leaves the shared constant unchanged.
Strings With(Strings before, const Strings& after = {}) {
  before.insert(before.end(), after.begin(), after.end());
  return before;
}

TEST(ArgumentsParse, AcceptsOptionsBeforeThePositionals) {
  struct Case {
    const char* name;
    Strings args;
    bool verbose;
    bool help;
    bool version;
    // Empty means that the option was not given; the parser reports that instead of filling in a
    // default.
    std::optional<double> timeout;
    std::optional<std::string> helo;
    Strings positional;
  };
  // Options end at the first positional or at "--", which is itself dropped. After that point even
  // "--timeout=0" is kept as plain text, although it is refused as an option. A lone "-" and an
  // empty word count as positionals, so they end the options too.
  const Case cases[] = {
      {"positionals only", kSix, false, false, false, {}, {}, kSix},
      {"short options", With({"-v", "-h", "-V"}, kSix), true, true, true, {}, {}, kSix},
      {"long options",
       With({"--verbose", "--help", "--version"}, kSix),
       true,
       true,
       true,
       {},
       {},
       kSix},
      {"--timeout=2.5", With({"--timeout=2.5"}, kSix), false, false, false, 2.5, {}, kSix},
      {"--timeout 2.5", With({"--timeout", "2.5"}, kSix), false, false, false, 2.5, {}, kSix},
      {"last time-out wins",
       With({"--timeout=1", "--timeout=3"}, kSix),
       false,
       false,
       false,
       3.0,
       {},
       kSix},
      {"--helo name",
       With({"--helo", "client.example"}, kSix),
       false,
       false,
       false,
       {},
       "client.example",
       kSix},
      {"--helo=name",
       With({"--helo=client.example", "-v"}, kSix),
       true,
       false,
       false,
       {},
       "client.example",
       kSix},
      {"-- ends the options",
       {"--", "-v", "--timeout=0"},
       false,
       false,
       false,
       {},
       {},
       {"-v", "--timeout=0"}},
      {"- is a positional", {"-v", "-", "user"}, true, false, false, {}, {}, {"-", "user"}},
      {"empty is a positional", {"", "-v"}, false, false, false, {}, {}, {"", "-v"}},
      {"dash subject after the positionals",
       {"srv", "u", "p", "a@x", "b@y", "-x"},
       false,
       false,
       false,
       {},
       {},
       {"srv", "u", "p", "a@x", "b@y", "-x"}},
      {"option after a positional",
       {"srv", "-v", "--timeout=0"},
       false,
       false,
       false,
       {},
       {},
       {"srv", "-v", "--timeout=0"}},
      {"files after the subject",
       With(kSix, {"one.txt", "--two"}),
       false,
       false,
       false,
       {},
       {},
       With(kSix, {"one.txt", "--two"})},
      {"nothing", {}, false, false, false, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    std::optional<Arguments> parsed = Parse(c.args, error);
    // Stops before the empty optional is read, and shows why the words were refused.
    ASSERT_TRUE(parsed.has_value()) << error;
    EXPECT_EQ(parsed->verbose, c.verbose);
    EXPECT_EQ(parsed->help, c.help);
    EXPECT_EQ(parsed->version, c.version);
    // The expected values, 2.5 and 3.0, are exact in binary, so comparing for equality is sound.
    EXPECT_EQ(parsed->timeoutSeconds, c.timeout);
    EXPECT_EQ(parsed->helo, c.helo);
    EXPECT_EQ(parsed->positional, c.positional);
  }
}

TEST(ArgumentsParse, TakesOneAddressFamily) {
  using Velbrook::AddressFamily;
  struct Case {
    Strings args;
    std::optional<AddressFamily> family;
  };
  // Naming the same family twice is accepted, in the short and long forms alike. Naming both
  // families is an error, covered by the next table.
  const Case cases[] = {
      {kSix, std::nullopt},
      {With({"-4"}, kSix), AddressFamily::kIPv4},
      {With({"--ipv6"}, kSix), AddressFamily::kIPv6},
      {With({"-6", "--ipv6"}, kSix), AddressFamily::kIPv6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::string error;
    std::optional<Arguments> parsed = Parse(c.args, error);
    ASSERT_TRUE(parsed.has_value()) << error;
    EXPECT_EQ(parsed->addressFamily, c.family);
  }
}

TEST(ArgumentsParse, RejectsBadOptionsWithAMessage) {
  struct Case {
    Strings args;
    const char* mentioned;  // in the error message
  };
  // A bad value is quoted in the message, while a missing one can only be reported by the option's
  // name, as with "--timeout" at the end of the words. Option names must match whole:
  // "--timeoutx=1" is not "--timeout", and "-vh" is not read as "-v" with "-h". A "--type" must
  // have its file after it, so one that follows the last "--attach" is refused.
  const Case cases[] = {
      {With({"--timeout", "0"}, kSix), "'0'"},
      {With({"--timeout=0"}, kSix), "'0'"},
      {With({"--timeout", "abc"}, kSix), "'abc'"},
      {With({"--timeout=-1"}, kSix), "'-1'"},
      {With({"--timeout="}, kSix), "''"},
      {With({"--timeout=2.5s"}, kSix), "'2.5s'"},
      {With({"--timeout=inf"}, kSix), "'inf'"},
      {With({"--timeout=nan"}, kSix), "'nan'"},
      {With({"--timeout=1e300"}, kSix), "'1e300'"},
      // Read as the account file reads it: digits and a fraction only.
      {With({"--timeout=1e3"}, kSix), "'1e3'"},
      {With({"--timeout=+5"}, kSix), "'+5'"},
      {With({"--timeout=0x10"}, kSix), "'0x10'"},
      {With({"--timeout", " 30"}, kSix), "' 30'"},
      {{"--timeout"}, "--timeout"},
      {{"--helo"}, "--helo"},
      {With({"--helo="}, kSix), "--helo"},
      {With({"--bogus"}, kSix), "'--bogus'"},
      {With({"-x"}, kSix), "'-x'"},
      {With({"--timeoutx=1"}, kSix), "'--timeoutx=1'"},
      {With({"--verbose=yes"}, kSix), "'--verbose=yes'"},
      {With({"-xverbose"}, kSix), "'-xverbose'"},
      {With({"-vh"}, kSix), "'-vh'"},
      {With({"---verbose"}, kSix), "'---verbose'"},
      {With({"-4", "-6"}, kSix), "--ipv4 and --ipv6"},
      {With({"--ipv6", "--ipv4"}, kSix), "--ipv4 and --ipv6"},
      {With({"--type", "image/png"}, kSix), "'--type' needs an --attach or --inline FILE"},
      {{"--attach", "a.pdf", "--type", "image/png", "--to", "b@y"}, "after it"},
      {{"--type", "a/b", "--type", "c/d", "--attach", "f"}, "'--type' given twice"},
      {{"--type=", "--attach", "f"}, "--type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::string error;
    EXPECT_FALSE(Parse(c.args, error).has_value());
    EXPECT_NE(error.find(c.mentioned), std::string::npos) << error;
  }
}

// --type gives the type of the one --attach or --inline after it, and of no other.
TEST(ArgumentsParse, TypeBelongsToTheNextFile) {
  std::string error;
  // The first type is used up by report, so logo.png, which comes next, has none. plain.bin stands
  // before any type and has none either.
  const std::optional<Arguments> parsed =
      Parse({"--attach", "plain.bin", "--type", "application/pdf", "--attach", "report", "--inline",
             "logo.png", "--type", "image/svg+xml", "--inline", "chart", "-f", "", "--to", "b@y"},
            error);
  ASSERT_TRUE(parsed.has_value()) << error;
  // Reduces each file to its path and type, which gtest can compare and print. An empty type means
  // none was given.
  const auto pairs = [](const std::vector<Velbrook::Tool::FileArgument>& files) {
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& file : files) found.emplace_back(file.path, file.type);
    return found;
  };
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(pairs(parsed->attachments), (Pairs{{"plain.bin", ""}, {"report", "application/pdf"}}));
  EXPECT_EQ(pairs(parsed->inlineParts), (Pairs{{"logo.png", ""}, {"chart", "image/svg+xml"}}));
  // An empty "-f" value must remain distinct from an absent option: the optional holds an empty
  // string.
  EXPECT_EQ(parsed->envelopeFrom, std::optional<std::string>(""));
}

}  // namespace
