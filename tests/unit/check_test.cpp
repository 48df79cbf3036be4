/*
 * Checks which messages CheckMessage lets through and which error and detail it gives for the
 * rest. Each table row holds a complete message, the expected thrown text and a part of the
 * expected detail; a row that must pass expects kNothingThrown. The messages are built first, with
 * their faults in place, and judged only when the loop calls the check. One further test sends
 * messages that passed on to ComposeMessage and measures the lines it writes, which ties the
 * limits of the check to those of the composer.
 */
#include "message/check.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "composed.h"
#include "mail/smtp.h"
#include "message/attachment.h"
#include "message/compose.h"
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
  // The domain with its '@' takes 12 characters, so AddressOf(5000) starts with 4988 letters. A
  // length below 12 would wrap around in the unsigned subtraction and ask for a huge string.
  return std::string(length - 12, 'l') + "@example.org";
}

TEST(CheckMessage, RefusesWhatWouldChangeTheMessageOrFailHalfWay) {
  TempDir dir;
  const std::string longest = AddressOf(kMaxAddressLength);
  const std::string tooLong = AddressOf(kMaxAddressLength + 1);
  // The constructor takes no blind copies, so these messages are prepared ahead of the table.
  EMail blindCopy("a@x", "b@y", "s");
  blindCopy.AddBlindCopyRecipient("c@z\nDATA");
  // With no other recipient, this also shows that a blind copy is checked for itself: the error
  // must be about the address, not about missing recipients.
  EMail longBlindCopy("a@x", List{}, "s");
  longBlindCopy.AddBlindCopyRecipient(tooLong);
  EMail missingFile("a@x", "b@y", "s");
  // No file is written at this path. Adding it succeeds, and the check is what has to find that it
  // cannot be read.
  missingFile.AddAttachment(dir.Path("missing.bin"));
  struct Case {
    const char* name;
    EMail message;
    std::string heloName;
    const char* error;   // kNothingThrown where the message passes
    std::string detail;  // a part of the detail
  };
  // The name with a NUL is built with its length, 3, because a plain literal would end at the NUL.
  // Line breaks in an address appear in the detail as the visible characters \r and \n, which
  // keeps the detail on one line. The longest address passes in angle brackets as well, so the
  // brackets do not count towards its length.
  const std::vector<Case> cases = {
      {"fine", EMail("a@x", "b@y", "s"), "", kNothingThrown, ""},
      {"HELO name CR LF", EMail("a@x", "b@y", "s"), "c\r\nMAIL FROM:<e@v>", kInvalidHeloName,
       "line break"},
      {"HELO name NUL", EMail("a@x", "b@y", "s"), std::string("c\0d", 3), kInvalidHeloName, "NUL"},
      {"sender LF", EMail("a@x\n", "b@y", "s"), "", kInvalidSender, "line break"},
      {"sender bracket", EMail("<a@x>>", "b@y", "s"), "", kInvalidSender, "angle bracket"},
      {"recipient CR LF", EMail("a@x", "a@b\r\nBcc: x@y", "s"), "", kInvalidRecipient,
       "'a@b\\r\\nBcc: x@y' contains a line break"},
      // CR LF and white space is folding in a header, never in an address given whole.
      {"sender display name folded", EMail("Al\r\n Bee <a@x>", "b@y", "s"), "", kInvalidSender,
       "line break"},
      {"recipient quoted name folded", EMail("a@x", "\"B\r\n\tC\" <b@y>", "s"), "",
       kInvalidRecipient, "line break"},
      {"recipient domain folded", EMail("a@x", "b@y\r\n .z", "s"), "", kInvalidRecipient,
       "line break"},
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
    // An empty expected part is found in any string, so the rows that pass ask nothing of the
    // detail here.
    EXPECT_NE(detail.find(c.detail), std::string::npos) << detail;
    // What the user sees is one line, short even for a very long address.
    EXPECT_EQ(detail.find_first_of("\r\n"), std::string::npos) << detail;
    EXPECT_LT(detail.size(), 200u) << detail;
  }
}

// A message from a@x to b@y, then changed.
template <typename Change>
EMail Changed(Change change) {
  // The message is valid before the change, so an error in a row comes from what the change did.
  // Returning the message lets a row build it within the table.
  EMail message("a@x", "b@y", "s");
  change(message);
  return message;
}

// Covers the forms an address may take, then Cc, Bcc, Reply-To and extra fields. An entry may
// carry a display name, but it must hold one mailbox: a comma outside quotes makes two addresses
// and is refused, while the one in "Doe, John" belongs to the name.
TEST(CheckMessage, TakesOneMailboxPerAddressAndOnlyFieldsOfTheCallersOwn) {
  using Velbrook::CheckErrors::kInvalidHeaderField;
  using Velbrook::CheckErrors::kInvalidReplyTo;
  const std::string tooLong = AddressOf(kMaxAddressLength + 1);
  struct Case {
    const char* name;
    EMail message;
    const char* error;   // kNothingThrown where the message passes
    std::string detail;  // a part of the detail
  };
  // The longest single word is set by a line of 998 characters: "X-A: " takes 5, so 993 letters
  // fit and 994 do not. A long non-ASCII value passes because it can be spread over several lines,
  // but a name of 990 characters with its colon and space leaves only 6 on the first line, too few
  // for any of that value. The field with a NUL needs its length of 8 for the same reason as the
  // HELO name above.
  const std::vector<Case> cases = {
      {"named sender", EMail("Backup Robot <robot@example.org>", "b@y", "s"), kNothingThrown, ""},
      {"quoted name", EMail("\"Doe, John\" <j@x>", "\"Q\" <b@y>", "s"), kNothingThrown, ""},
      {"UTF-8 name and address", EMail("J\xC3\xB6rg <j\xC3\xB6rg@x>", "b@y", "s"), kNothingThrown,
       ""},
      {"sender without '@'", EMail("a", "b@y", "s"), kInvalidSender, "no '@'"},
      {"sender group", EMail("G: a@x;", "b@y", "s"), kInvalidSender, "group"},
      {"two recipients in one entry", EMail("a@x", "b@y, c@z", "s"), kInvalidRecipient,
       "more than one address"},
      {"name without its address", EMail("a@x", "Name <b@y", "s"), kInvalidRecipient,
       "angle bracket"},
      {"brackets around a name", EMail("a@x", "<Name> b@y", "s"), kInvalidRecipient,
       "angle bracket"},
      {"named address too long", EMail("a@x", "Name <" + tooLong + ">", "s"), kInvalidRecipient,
       "too long"},
      {"Cc alone", Changed([](EMail& m) {
         // Removes b@y, so the copy is the only recipient left and has to be enough for the
         // message to pass.
         m.recipients.clear();
         m.AddCopyRecipient("Sea <c@z>");
       }),
       kNothingThrown, ""},
      {"Cc LF", Changed([](EMail& m) { m.AddCopyRecipient("c@z\nBcc: d@w"); }), kInvalidRecipient,
       "line break"},
      {"Cc too long", Changed([&](EMail& m) { m.AddCopyRecipient(tooLong); }), kInvalidRecipient,
       "too long"},
      {"blind copy named", Changed([](EMail& m) { m.AddBlindCopyRecipient("Dee <d@w>"); }),
       kNothingThrown, ""},
      {"blind copy bracket", Changed([](EMail& m) { m.AddBlindCopyRecipient("d@w>"); }),
       kInvalidRecipient, "angle bracket"},
      {"Reply-To", Changed([](EMail& m) { m.AddReplyTo("Desk <desk@x>"); }), kNothingThrown, ""},
      {"Reply-To without '@'", Changed([](EMail& m) { m.AddReplyTo("desk"); }), kInvalidReplyTo,
       "no '@'"},
      {"Reply-To CR", Changed([](EMail& m) { m.AddReplyTo("d@x\r"); }), kInvalidReplyTo,
       "line break"},
      {"Reply-To too long", Changed([&](EMail& m) { m.AddReplyTo(tooLong); }), kInvalidReplyTo,
       "too long"},
      {"extra field", Changed([](EMail& m) { m.AddHeader("X-Mailer: robot"); }), kNothingThrown,
       ""},
      {"extra field, empty value", Changed([](EMail& m) { m.AddHeader("X-Empty:"); }),
       kNothingThrown, ""},
      {"extra field, long non-ASCII value",
       Changed([](EMail& m) { m.AddHeader("X-Note: " + std::string(3000, '\xC3')); }),
       kNothingThrown, ""},
      {"extra field, longest word",
       Changed([](EMail& m) { m.AddHeader("X-A: " + std::string(993, 'w')); }), kNothingThrown, ""},
      {"extra field, word too long",
       Changed([](EMail& m) { m.AddHeader("X-A: " + std::string(994, 'w')); }), kInvalidHeaderField,
       "too long"},
      {"extra field, name too long",
       Changed([](EMail& m) { m.AddHeader(std::string(990, 'X') + ": caf\xC3\xA9"); }),
       kInvalidHeaderField, "too long"},
      {"extra field, no colon", Changed([](EMail& m) { m.AddHeader("X-Mailer robot"); }),
       kInvalidHeaderField, "not 'Name: value'"},
      {"extra field, no name", Changed([](EMail& m) { m.AddHeader(": robot"); }),
       kInvalidHeaderField, "not 'Name: value'"},
      {"extra field, space in name", Changed([](EMail& m) { m.AddHeader("X Mailer: robot"); }),
       kInvalidHeaderField, "not 'Name: value'"},
      {"extra field, space before colon", Changed([](EMail& m) { m.AddHeader("X-M : robot"); }),
       kInvalidHeaderField, "not 'Name: value'"},
      {"extra field, non-ASCII name", Changed([](EMail& m) { m.AddHeader("X-\xC3\xA9: v"); }),
       kInvalidHeaderField, "not 'Name: value'"},
      {"extra field, CR LF", Changed([](EMail& m) { m.AddHeader("X-A: a\r\nBcc: c@z"); }),
       kInvalidHeaderField, "line break"},
      {"extra field, NUL", Changed([](EMail& m) { m.AddHeader(std::string("X-A: a\0b", 8)); }),
       kInvalidHeaderField, "NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string detail;
    // The HELO name is empty, which the check accepts, so the outcome depends on the message
    // alone.
    EXPECT_EQ(ThrownText([&] { CheckMessage(c.message, "", detail); }), c.error) << detail;
    EXPECT_NE(detail.find(c.detail), std::string::npos) << detail;
    EXPECT_EQ(detail.find_first_of("\r\n"), std::string::npos) << detail;
    EXPECT_LT(detail.size(), 250u) << detail;
  }
}

TEST(CheckMessage, RefusesFieldsTheMessageWritesItself) {
  // The mixed spellings show that case does not matter. The value is harmless, so the refusal can
  // only come from the name.
  for (const char* name : {"From", "to", "CC", "Bcc", "Reply-To", "reply-to", "Subject", "Date",
                           "Message-ID", "message-id", "MIME-Version", "Content-Type",
                           "content-transfer-encoding", "Content-Disposition"}) {
    SCOPED_TRACE(name);
    const EMail message = Changed([&](EMail& m) { m.AddHeader(std::string(name) + ": x"); });
    std::string detail;
    EXPECT_EQ(ThrownText([&] { CheckMessage(message, "", detail); }),
              Velbrook::CheckErrors::kInvalidHeaderField);
    // The detail has to send the user to the setting that writes the field, not just call the
    // field invalid.
    EXPECT_NE(detail.find("own settings"), std::string::npos) << detail;
  }
  // Names that only begin like them are the caller's.
  for (const char* name : {"Tox", "From-Robot", "X-Content-Type", "Contents", "Dates"}) {
    SCOPED_TRACE(name);
    const EMail message = Changed([&](EMail& m) { m.AddHeader(std::string(name) + ": x"); });
    std::string detail;
    EXPECT_EQ(ThrownText([&] { CheckMessage(message, "", detail); }), kNothingThrown) << detail;
  }
}

// The check and the composer agree: every address that passes fits its header line.
TEST(CheckMessage, AddressesThatPassFitAHeaderLine) {
  const std::string longest = AddressOf(kMaxAddressLength);
  // The longest address appears alone, in brackets, with a name, and first, between and last in a
  // list, since the room left on a line differs with what stands before it.
  const std::vector<EMail> messages = {
      EMail(longest, longest, "s"),
      EMail("<" + longest + ">", List{"b@y", "<" + longest + ">", "c@z", longest}, "s"),
      EMail("a@x", List{longest, longest}, "s"),
      Changed([&](EMail& m) {
        m.from = "A Name <" + longest + ">";
        m.AddCopyRecipient("\"Name, Quoted\" <" + longest + ">");
        m.AddCopyRecipient(longest);
        m.AddReplyTo(longest);
        m.AddReplyTo("<" + longest + ">");
        // Exactly full: "X-Word: " takes 8 characters and the word 990, which makes 998.
        m.AddHeader("X-Word: " + std::string(990, 'w'));
        std::string words = "X-Words:";
        // Comes to 8 + 1000 * 5 = 5008 characters, so the composer must break the field at its
        // spaces to stay within the limit.
        for (int i = 0; i < 1000; ++i) words += " word";
        m.AddHeader(words);
        // The name, colon and space take 902 characters, which leaves 96 on the first line for the
        // start of the non-ASCII value.
        m.AddHeader(std::string(900, 'X') + ": caf\xC3\xA9 " + std::string(3000, '\xC3'));
      }),
  };
  for (const EMail& message : messages) {
    std::string detail;
    // A message that the check refuses must not reach the composer, so the test stops here.
    ASSERT_EQ(ThrownText([&] { CheckMessage(message, "", detail); }), kNothingThrown) << detail;
    VelbrookTest::RecordingSink sink;
    // The date, the identifier and the last string are fixed, so each run composes the same lines.
    Velbrook::ComposeMessage(message, {"date", "<id@x>", "=_vb_0"}, sink, detail);
    // 998 characters, without CR LF, is the longest line that RFC 5322 allows. Only the first 20
    // characters are printed on failure, as the lines can be very long.
    for (const std::string& line : sink.lines) EXPECT_LE(line.size(), 998u) << line.substr(0, 20);
  }
}

}  // namespace

namespace {

// Covers address groups, the envelope sender, inline parts with their Content-IDs, and the content
// types of files. Recipients are counted by the mailboxes they lead to, not by their entries.
TEST(CheckMessage, TakesGroupsHtmlPartsAndTypes) {
  using namespace Velbrook::CheckErrors;
  TempDir dir;
  const std::string image = dir.File("logo.png", "png");
  // The space matters: without a Content-ID of its own, an inline part is known by its file name,
  // and this name cannot serve as one.
  const std::string spaced = dir.File("my logo.png", "png");
  // Sets the HTML before the change runs, because an inline part is refused in a message without
  // HTML. Rows that use this helper therefore get past that rule and meet the one they are about.
  const auto withHtml = [&](auto change) {
    return Changed([&](EMail& message) {
      message.html = "<img src=\"cid:logo.png\">";
      change(message);
    });
  };
  struct Case {
    const char* name;
    EMail message;
    const char* error;
    std::string detail;
  };
  // An empty group such as "undisclosed-recipients:;" is valid but adds no one, so the message
  // passes only when another field supplies a mailbox. The null sender "<>" is accepted for the
  // envelope. A type may carry parameters, as in "image/x-icon; q=1", but needs a subtype and may
  // hold no space within it.
  const std::vector<Case> cases = {
      {"a group", EMail("a@x", "G: b@y, Bo <c@z>;", "s"), kNothingThrown, ""},
      {"an empty group and a copy", Changed([](EMail& m) {
         m.recipients = {"undisclosed-recipients:;"};
         m.AddBlindCopyRecipient("c@z");
       }),
       kNothingThrown, ""},
      {"an empty group alone", EMail("a@x", "undisclosed-recipients:;", "s"), kNoRecipients,
       "<a@x>"},
      {"an empty Cc group alone", Changed([](EMail& m) {
         // Without this, b@y would still receive the message and the empty Cc group would not
         // matter.
         m.recipients.clear();
         m.AddCopyRecipient("none:;");
       }),
       kNoRecipients, "<a@x>"},
      {"a member too long", EMail("a@x", "G: " + AddressOf(kMaxAddressLength + 1) + ";", "s"),
       kInvalidRecipient, "too long"},
      {"a group in Bcc", Changed([](EMail& m) { m.AddBlindCopyRecipient("G: c@z;"); }),
       kInvalidRecipient, ""},
      {"envelope sender", Changed([](EMail& m) { m.envelopeFrom = "bounce@x"; }), kNothingThrown,
       ""},
      {"null envelope sender", Changed([](EMail& m) { m.envelopeFrom = "<>"; }), kNothingThrown,
       ""},
      {"envelope sender LF", Changed([](EMail& m) { m.envelopeFrom = "b@x\nRCPT TO:<e@v>"; }),
       kInvalidSender, "line break"},
      {"inline part", withHtml([&](EMail& m) { m.AddInlinePart(image); }), kNothingThrown, ""},
      {"inline part without HTML", Changed([&](EMail& m) { m.AddInlinePart(image); }),
       kInlineWithoutHtml, "logo.png"},
      {"a name that is no Content-ID", withHtml([&](EMail& m) { m.AddInlinePart(spaced); }),
       kInvalidContentId, "'my logo.png'"},
      {"a Content-ID of its own", withHtml([&](EMail& m) { m.AddInlinePart(spaced, "logo@x"); }),
       kNothingThrown, ""},
      {"a missing inline file", withHtml([&](EMail& m) { m.AddInlinePart(dir.Path("gone")); }),
       kUnreadable, "gone"},
      {"a type", Changed([&](EMail& m) { m.AddTypedAttachment(image, "image/x-icon; q=1"); }),
       kNothingThrown, ""},
      {"a type without a subtype", Changed([&](EMail& m) { m.AddTypedAttachment(image, "image"); }),
       kInvalidContentType, "'image'"},
      {"a type with a line break",
       Changed([&](EMail& m) { m.AddTypedAttachment(image, "image/png\r\nBcc: e@v"); }),
       kInvalidContentType, "TYPE/SUBTYPE"},
      {"an inline part's type",
       withHtml([&](EMail& m) { m.AddInlinePart(image, "", "image/ png"); }), kInvalidContentType,
       "'image/ png'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string detail;
    EXPECT_EQ(ThrownText([&] { CheckMessage(c.message, "", detail); }), c.error);
    // The row for a group in Bcc expects an empty part, so it settles the kind of error and leaves
    // the wording open.
    EXPECT_NE(detail.find(c.detail), std::string::npos) << detail;
  }
}

}  // namespace
