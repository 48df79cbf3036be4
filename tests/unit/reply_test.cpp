/*
 * Feeds SMTP reply text to a ReplyParser and checks the replies that come out, the text thrown for
 * malformed input and the one-line summary of a Reply. ParsePieces runs one parser over a list of
 * pieces, so parser state carries over from piece to piece; Bytes and Repeat build its input and
 * ExpectReplies compares the outcome. The same text is given whole, byte by byte and cut in two,
 * since the place of a cut must not change the result.
 */
#include "mail/reply.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "thrown_text.h"

namespace {

using Velbrook::kMalformedReply;
using Velbrook::Reply;
using Velbrook::ReplyParser;
using VelbrookTest::ThrownText;

constexpr std::size_t kMaxLength = ReplyParser::kMaxReplyLineLength;
constexpr std::size_t kMaxReplyLines = ReplyParser::kMaxReplyLines;

// Feeds the pieces in order and collects every complete reply.
std::vector<Reply> ParsePieces(const std::vector<std::string>& pieces) {
  // One parser serves all the pieces, so a line cut between two of them is completed from what the
  // parser kept.
  ReplyParser parser;
  std::vector<Reply> replies;
  for (const std::string& piece : pieces) {
    std::string_view input = piece;
    // Feed fills this object again for a second reply in the same piece, so "200 low" followed by
    // "599 high" also shows that no line of the first stays behind in the second.
    Reply reply;
    while (parser.Feed(input, reply)) replies.push_back(reply);
    // A Feed that returns false has taken the whole piece; an unfinished line is held in the
    // parser, not in the input.
    EXPECT_TRUE(input.empty());
  }
  return replies;
}

std::vector<std::string> Bytes(const std::string& text) {
  std::vector<std::string> pieces;
  for (char c : text) pieces.emplace_back(1, c);
  return pieces;
}

std::string Repeat(const std::string& line, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += line;
  return text;
}

struct Expected {
  int code;
  std::vector<std::string> lines;
};

void ExpectReplies(const std::vector<Reply>& replies, const std::vector<Expected>& expected) {
  // A fatal check ends only this helper, which is enough to keep the index below within both
  // vectors.
  ASSERT_EQ(replies.size(), expected.size());
  for (std::size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(replies[i].code, expected[i].code) << "reply " << i;
    EXPECT_EQ(replies[i].lines, expected[i].lines) << "reply " << i;
  }
}

TEST(ReplyParser, ReadsWellFormedRepliesHoweverTheInputIsSplit) {
  struct Case {
    std::string input;
    std::vector<Expected> replies;
  };
  const Case cases[] = {
      {"250 ok\r\n", {{250, {"ok"}}}},
      {"220 mail.example ESMTP ready\r\n", {{220, {"mail.example ESMTP ready"}}}},
      {"250-a\r\n250-b\r\n250 c\r\n", {{250, {"a", "b", "c"}}}},
      {"250-a\n250 b\n", {{250, {"a", "b"}}}},
      {"250-a\r\n250 b\n", {{250, {"a", "b"}}}},
      {"250\r\n", {{250, {""}}}},
      {"250-\r\n250 \r\n", {{250, {"", ""}}}},
      {"250 a-b 250 c\r\n", {{250, {"a-b 250 c"}}}},
      {"250  indented\r\n", {{250, {" indented"}}}},
      {"200 low\r\n599 high\r\n", {{200, {"low"}}, {599, {"high"}}}},
      {"250 a\r\n354 go\r\n221-b\r\n221 c\r\n", {{250, {"a"}}, {354, {"go"}}, {221, {"b", "c"}}}},
      {"550-5.1.1 no\r\n550 5.1.1 such user\r\n", {{550, {"5.1.1 no", "5.1.1 such user"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    ExpectReplies(ParsePieces({c.input}), c.replies);
    ExpectReplies(ParsePieces(Bytes(c.input)), c.replies);
    // Both ends are included: the 8 bytes of "250 ok" with CR LF give 9 splits, the first and last
    // with an empty piece, which must change nothing.
    for (std::size_t split = 0; split <= c.input.size(); ++split) {
      SCOPED_TRACE(split);
      ExpectReplies(ParsePieces({c.input.substr(0, split), c.input.substr(split)}), c.replies);
    }
  }
}

TEST(ReplyParser, LeavesTheNextReplyInTheInput) {
  ReplyParser parser;
  std::string_view input = "250 first\r\n354 second\r\n";
  Reply reply;
  ASSERT_TRUE(parser.Feed(input, reply));
  EXPECT_EQ(reply.code, 250);
  EXPECT_EQ(input, "354 second\r\n");
  // Idle tells of the parser alone: it is true although the second reply still waits in the input.
  EXPECT_TRUE(parser.Idle());
  ASSERT_TRUE(parser.Feed(input, reply));
  EXPECT_EQ(reply.code, 354);
  EXPECT_EQ(reply.lines, std::vector<std::string>{"second"});
  EXPECT_TRUE(input.empty());
  EXPECT_FALSE(parser.Feed(input, reply));
}

TEST(ReplyParser, IdleOnlyBetweenReplies) {
  ReplyParser parser;
  Reply reply;
  EXPECT_TRUE(parser.Idle());
  struct Step {
    std::string_view input;
    bool complete;
    bool idle;
  };
  const Step steps[] = {
      {"2", false, false},        {"50-first\r", false, false}, {"\n", false, false},
      {"250 last", false, false}, {"\r\n", true, true},         {"221 bye\r\n", true, true},
  };
  // The steps share one parser and depend on their order. After "250-first" and its line end the
  // parser is still not idle, because the hyphen announces another line.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.input);
    std::string_view input = step.input;
    EXPECT_EQ(parser.Feed(input, reply), step.complete);
    EXPECT_TRUE(input.empty());
    EXPECT_EQ(parser.Idle(), step.idle);
  }
  EXPECT_EQ(reply.code, 221);
}

TEST(ReplyParser, RefusesMalformedReplies) {
  struct Case {
    const char* name;
    std::string input;
  };
  // The length limit counts the code and separator, so 4 + (kMaxLength - 3) characters are one too
  // many. An overlong line is refused even before its end arrives. In the last case kMaxReplyLines
  // continuation lines plus the closing one exceed the line limit by one.
  const Case cases[] = {
      {"no code", "hello\r\n"},
      {"empty line", "\r\n"},
      {"two digits", "25 x\r\n"},
      {"code above 599", "600 x\r\n"},
      {"code below 200", "199 x\r\n"},
      {"letter in code", "2a0 x\r\n"},
      {"no separator", "250x\r\n"},
      {"tab separator", "250\tx\r\n"},
      {"codes differ", "250-a\r\n251 b\r\n"},
      {"bad continuation", "250-a\r\nmore\r\n"},
      {"line too long", "250 " + std::string(kMaxLength, 'x') + "\r\n"},
      {"line one too long", "250 " + std::string(kMaxLength - 3, 'x') + "\n"},
      {"line too long, no line end yet", "250-" + std::string(kMaxLength, 'x')},
      {"too many lines", Repeat("250-x\r\n", kMaxReplyLines) + "250 x\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ThrownText([&] { ParsePieces({c.input}); }), kMalformedReply);
    EXPECT_EQ(ThrownText([&] { ParsePieces(Bytes(c.input)); }), kMalformedReply);
  }
}

TEST(ReplyParser, AcceptsTheMostLines) {
  // The closing line counts too, so one continuation line fewer than the limit reaches it exactly.
  std::vector<Reply> replies = ParsePieces({Repeat("250-x\r\n", kMaxReplyLines - 1) + "250 x\r\n"});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].lines.size(), kMaxReplyLines);
}

TEST(ReplyParser, AcceptsTheLongestLineWithEitherLineEnd) {
  // The line end is not part of the line, whichever form it takes.
  const std::string longest = "250 " + std::string(kMaxLength - 4, 'x');
  for (const char* end : {"\n", "\r\n"}) {
    SCOPED_TRACE(end[1] == '\0' ? "LF" : "CR LF");
    std::vector<Reply> parsed;
    EXPECT_EQ(ThrownText([&] { parsed = ParsePieces({longest + end}); }),
              VelbrookTest::kNothingThrown);
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].lines, std::vector<std::string>{longest.substr(4)});
  }
}

TEST(Reply, SummaryJoinsTheLines) {
  struct Case {
    Reply reply;
    const char* summary;
  };
  // A reply without lines gives the bare code, with no space after it.
  const Case cases[] = {
      {{250, {"ok"}}, "250 ok"},
      {{250, {"a", "b", "c"}}, "250 a / b / c"},
      {{250, {}}, "250"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.reply.Summary(), c.summary);
}

}  // namespace
