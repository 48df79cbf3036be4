/*
 * Reads the generated roff text side by side with the option table: three lines for each option,
 * in table order, and nothing after the last.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tool/options.h"

namespace {

using Velbrook::Tool::Options;
using Velbrook::Tool::OptionsManual;

// A '-' that roff would print as a hyphen: an option copied from the page would not work.
bool HasBareHyphen(const std::string& line) {
  for (std::size_t i = 0; i < line.size(); ++i)
    if (line[i] == '-' && (i == 0 || line[i - 1] != '\\')) return true;
  return false;
}

// Escapes as roff needs it: "a-b" becomes "a\-b".
std::string Minuses(const std::string& text) {
  std::string escaped;
  for (char c : text) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
  return escaped;
}

TEST(OptionsManual, GivesEachOptionAnEntryThatRoffPrintsAsWritten) {
  std::istringstream manual(OptionsManual());
  std::string tp, head, text;
  for (const auto& option : Options()) {
    SCOPED_TRACE(option.longName);
    ASSERT_TRUE(std::getline(manual, tp) && std::getline(manual, head) &&
                std::getline(manual, text));
    EXPECT_EQ(tp, ".TP");
    std::string name = "\\fB" + Minuses(std::string("--") + option.longName) + "\\fR";
    EXPECT_NE(head.find(name), std::string::npos) << head;
    if (option.shortName) {
      // rfind from position 0 matches only at the start, so the short form has to come before the
      // long one.
      EXPECT_EQ(head.rfind(std::string("\\fB\\-") + option.shortName + "\\fR, ", 0), 0u) << head;
    }
    for (const std::string& line : {head, text}) {
      EXPECT_FALSE(HasBareHyphen(line)) << line;
      // roff takes a line that starts with '.' or a single quote as a request and would not print
      // it.
      EXPECT_TRUE(line.empty() || (line[0] != '.' && line[0] != '\'')) << line;
    }
  }
  EXPECT_FALSE(std::getline(manual, tp)) << "an entry for no option: " << tp;
}

}  // namespace
