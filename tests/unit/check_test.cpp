#include "mail/check.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "composed.h"
#include "mail/attachment.h"
#include "mail/compose.h"
#include "mail/smtp.h"
#include "temp_dir.h"
#include "thrown_text.h"

namespace {

using namespace Velbrook::SmtpErrors;
using Velbrook::CheckMessage;
using Velbrook::EMail;
using Velbrook::kMaxAddressLength;
using Velbrook::AttachmentErrors::kUnreadable;
using VelbrookTest::kNothingThrown;
using VelbrookTest::TempDir;
using VelbrookTest::ThrownText;
using List = std::list<std::string>;

// An address of exactly length characters.
std::string AddressOf(std::size_t length) {
  return std::string(length - 12, 'l') + "@example.org";
}

TEST(CheckMessage, RefusesWhatWouldChangeTheMessageOrFailHalfWay) {
  TempDir dir;
  const std::string longest = AddressOf(kMaxAddressLength);
  const std::string tooLong = AddressOf(kMaxAddressLength + 1);
  EMail blindCopy("a@x", "b@y", "s");
  blindCopy.AddBlindCopyRecipient("c@z\nDATA");
  EMail longBlindCopy("a@x", List{}, "s");
  longBlindCopy.AddBlindCopyRecipient(tooLong);
  EMail missingFile("a@x", "b@y", "s");
  missingFile.AddAttachment(dir.Path("missing.bin"));
  struct Case {
    const char* name;
    EMail message;
    std::string heloName;
    const char* error;   // kNothingThrown where the message passes
    std::string detail;  // a part of the detail
  };
  const std::vector<Case> cases = {
      {"fine", EMail("a@x", "b@y", "s"), "", kNothingThrown, ""},
      {"HELO name CR LF", EMail("a@x", "b@y", "s"), "c\r\nMAIL FROM:<e@v>", kInvalidHeloName,
       "line break"},
      {"HELO name NUL", EMail("a@x", "b@y", "s"), std::string("c\0d", 3), kInvalidHeloName, "NUL"},
      {"sender LF", EMail("a@x\n", "b@y", "s"), "", kInvalidSender, "line break"},
      {"sender bracket", EMail("<a@x>>", "b@y", "s"), "", kInvalidSender, "angle bracket"},
      {"recipient CR LF", EMail("a@x", "a@b\r\nBcc: x@y", "s"), "", kInvalidRecipient,
       "'a@b\\r\\nBcc: x@y' contains a line break"},
      {"second recipient bracket", EMail("a@x", List{"b@y", "c<d@z"}, "s"), "", kInvalidRecipient,
       "angle bracket"},
      {"blind copy LF", blindCopy, "", kInvalidRecipient, "line break"},
      {"longest sender", EMail(longest, "b@y", "s"), "", kNothingThrown, ""},
      {"longest recipient, bracketed", EMail("a@x", "<" + longest + ">", "s"), "", kNothingThrown,
       ""},
      {"sender too long", EMail(tooLong, "b@y", "s"), "", kInvalidSender, "too long"},
      {"recipient too long", EMail("a@x", tooLong, "s"), "", kInvalidRecipient,
       std::to_string(kMaxAddressLength + 1) + " characters"},
      {"blind copy too long", longBlindCopy, "", kInvalidRecipient, "too long"},
      {"5000 characters", EMail("a@x", AddressOf(5000), "s"), "", kInvalidRecipient, "too long"},
      {"subject CR", EMail("a@x", "b@y", "s\rt"), "", kInvalidSubject, "line break"},
      {"long subject", EMail("a@x", "b@y", std::string(5000, 's')), "", kNothingThrown, ""},
      {"no recipients", EMail("a@x", List{}, "s"), "", kNoRecipients, "<a@x>"},
      {"missing attachment", missingFile, "", kUnreadable, "missing.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string detail;
    EXPECT_EQ(ThrownText([&] { CheckMessage(c.message, c.heloName, detail); }), c.error);
    EXPECT_NE(detail.find(c.detail), std::string::npos) << detail;
    // What the user sees is one line, short even for a very long address.
    EXPECT_EQ(detail.find_first_of("\r\n"), std::string::npos) << detail;
    EXPECT_LT(detail.size(), 200u) << detail;
  }
}

// The check and the composer agree: every address that passes fits its header line.
TEST(CheckMessage, AddressesThatPassFitAHeaderLine) {
  const std::string longest = AddressOf(kMaxAddressLength);
  const std::vector<EMail> messages = {
      EMail(longest, longest, "s"),
      EMail("<" + longest + ">", List{"b@y", "<" + longest + ">", "c@z", longest}, "s"),
      EMail("a@x", List{longest, longest}, "s"),
  };
  for (const EMail& message : messages) {
    std::string detail;
    ASSERT_EQ(ThrownText([&] { CheckMessage(message, "", detail); }), kNothingThrown) << detail;
    VelbrookTest::RecordingSink sink;
    Velbrook::ComposeMessage(message, {"date", "<id@x>", "=_vb_0"}, sink, detail);
    for (const std::string& line : sink.lines) EXPECT_LE(line.size(), 998u) << line.substr(0, 20);
  }
}

}  // namespace
