/*
 * Checks the encoders that turn message data into mail-ready text: Base64, quoted-printable lines,
 * encoded words and extended parameter values, along with the UTF-8 check and the path helper.
 * Exact tables pin down small inputs and edge values. Long or random inputs are instead compared
 * with a reference encoder or decoded again by the test codecs, so a result counts as right when
 * the original bytes come back. Helpers shared by several tests also check form, such as line
 * length and whole characters. Random generators have fixed seeds, so a failing run can be
 * repeated.
 */
#include "message/encoding.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "composed.h"
#include "mail/smtp.h"
#include "message/attachment.h"
#include "message/base64.h"
#include "message/spool.h"
#include "reference_codecs.h"

namespace {

using Velbrook::AppendBase64;
using Velbrook::Base64;
using Velbrook::SMTP;
using VelbrookTest::DecodeBase64;
using VelbrookTest::DecodeEncodedWord;
using VelbrookTest::DecodeQuotedPrintable;
using VelbrookTest::RandomBytes;
using VelbrookTest::ReferenceBase64;
using Lines = std::vector<std::string>;

// Every way the library offers Base64, each checked against expected.
void ExpectAllBase64Forms(const std::string& data, const std::string& expected) {
  EXPECT_EQ(Base64(data), expected);
  EXPECT_EQ(SMTP::ToBase64(data), expected);
  // This form takes a pointer and a count, so data holding NUL bytes goes through whole instead of
  // ending at the first one.
  EXPECT_EQ(SMTP::ToBase64(data.data(), static_cast<int>(data.size())), expected);
  // Starting from a non-empty string shows that the encoder adds to the end and leaves what was
  // there alone.
  std::string appended = "prefix:";
  AppendBase64(data.data(), data.size(), appended);
  EXPECT_EQ(appended, "prefix:" + expected);
}

TEST(Base64, EncodesTheVectorsOfRfc4648) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [data, encoded] : vectors) {
    SCOPED_TRACE(data);
    ExpectAllBase64Forms(data, encoded);
  }
}

TEST(Base64, MatchesOpenSslOnRandomDataOfEveryLength) {
  std::mt19937 random(20240611);
  std::vector<std::size_t> lengths;
  // Lengths 0 to 300 pass through each remainder modulo 3 about a hundred times, so no padding,
  // one "=" and two "=" all occur.
  for (std::size_t length = 0; length <= 300; ++length) lengths.push_back(length);
  // The large lengths leave different remainders as well: 4095 divides by 3, 4096 leaves 1, 65537
  // and 1048577 leave 2.
  for (std::size_t length : {4095u, 4096u, 65537u, 1048577u}) lengths.push_back(length);
  for (std::size_t length : lengths) {
    SCOPED_TRACE(length);
    const std::string data = RandomBytes(random, length);
    const std::string expected = ReferenceBase64(data);
    ExpectAllBase64Forms(data, expected);
    // An EXPECT does not leave the loop, so without this a single fault would be reported again
    // for hundreds of lengths, up to a megabyte each.
    if (testing::Test::HasFailure()) break;
  }
}

TEST(Base64, CarriesHighBitAndNulBytes) {
  // Strings with a NUL inside are built with a count, since a plain literal would be cut there.
  // The bytes FB EF BE split into four groups of 111110, which is 62 and so "+"; FF alone gives
  // 111111 and 110000, "/" and "w", then padding.
  const std::pair<std::string, const char*> cases[] = {
      {std::string(1, '\0'), "AA=="},
      {std::string(3, '\0'), "AAAA"},
      {"\xff", "/w=="},
      {"\xff\xff\xff", "////"},
      {"\xfb\xef\xbe", "++++"},
      {std::string("\x80\0\x7f", 3), "gAB/"},
      {std::string("a\0b\0", 4), "YQBiAA=="},
  };
  for (const auto& [data, encoded] : cases) {
    SCOPED_TRACE(testing::PrintToString(data));
    ExpectAllBase64Forms(data, encoded);
  }
}

TEST(Base64, NothingToEncodeGivesNothing) {
  EXPECT_EQ(SMTP::ToBase64("abc", 0), "");
  // The count is a signed int, so a negative one has to be caught before it is used as a size; -1
  // as an unsigned size would be enormous.
  EXPECT_EQ(SMTP::ToBase64("abc", -1), "");
  EXPECT_EQ(SMTP::ToBase64(std::string()), "");
  std::string kept = "kept";
  AppendBase64("abc", 0, kept);
  EXPECT_EQ(kept, "kept");
}

// Pieces join cleanly when each one but the last is a multiple of three bytes. "foo" fills one
// group and gives "Zm9v" without padding, so "YmFyIQ==" can follow; a first piece of four bytes
// would leave "==" in the middle.
TEST(Base64, AppendingTwiceEqualsOneEncodingOfWholeGroups) {
  std::string out;
  AppendBase64("foo", 3, out);
  AppendBase64("bar!", 4, out);
  EXPECT_EQ(out, "Zm9vYmFyIQ==");
}

TEST(LastPathComponent, SlashAndBackslashBothSeparate) {
  // The result is whatever follows the last separator of either kind, so a path ending in one
  // gives an empty name, and one without any comes back whole.
  const std::pair<const char*, const char*> cases[] = {
      {"a/b/c.txt", "c.txt"},
      {"dir\\file.bin", "file.bin"},
      {"mixed/dir\\x", "x"},
      {"back\\dir/y", "y"},
      {"trailing/", ""},
      {"trailing\\", ""},
      {"noseparator", "noseparator"},
      {"", ""},
      {"/abs", "abs"},
      {"/", ""},
      {"a//b", "b"},
  };
  for (const auto& [path, name] : cases) {
    EXPECT_EQ(SMTP::basename(path), name) << path;
    EXPECT_EQ(Velbrook::LastPathComponent(path), name) << path;
  }
}

TEST(IsUtf8, AcceptsWellFormedTextOnly) {
  struct Case {
    const char* name;
    std::string text;
    bool utf8;
  };
  // Limits are tested from both sides. C2 80 is U+0080, while C1 BF would give 0x7F, which fits in
  // one byte and is therefore overlong. ED A0 80 would be the surrogate D800, and F4 90 80 80
  // would be 110000, one past the last code point. Some literals are written in two parts because
  // a hex escape would otherwise swallow a following letter such as "a".
  const Case cases[] = {
      {"empty", "", true},
      {"ASCII", "hello, world ~", true},
      {"NUL and DEL", std::string("a\0\x7f", 3), true},
      {"2 bytes", "\xc3\xa9", true},
      {"smallest 2 bytes U+0080", "\xc2\x80", true},
      {"largest 2 bytes U+07FF", "\xdf\xbf", true},
      {"3 bytes", "\xe2\x82\xac", true},
      {"smallest 3 bytes U+0800", "\xe0\xa0\x80", true},
      {"below the surrogates U+D7FF", "\xed\x9f\xbf", true},
      {"above the surrogates U+E000", "\xee\x80\x80", true},
      {"4 bytes", "\xf0\x9f\x98\x80", true},
      {"smallest 4 bytes U+10000", "\xf0\x90\x80\x80", true},
      {"largest U+10FFFF", "\xf4\x8f\xbf\xbf", true},
      {"mixed", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z", true},
      {"overlong NUL C0 80", "\xc0\x80", false},
      {"overlong C1 BF", "\xc1\xbf", false},
      {"overlong E0 80 80", "\xe0\x80\x80", false},
      {"overlong E0 9F BF", "\xe0\x9f\xbf", false},
      {"overlong F0 80 80 80", "\xf0\x80\x80\x80", false},
      {"overlong F0 8F BF BF", "\xf0\x8f\xbf\xbf", false},
      {"surrogate ED A0 80", "\xed\xa0\x80", false},
      {"surrogate ED BF BF", "\xed\xbf\xbf", false},
      {"past U+10FFFF F4 90 80 80", "\xf4\x90\x80\x80", false},
      {"F5 lead", "\xf5\x80\x80\x80", false},
      {"FE", "\xfe", false},
      {"FF", "\xff", false},
      {"truncated 2 bytes", "\xc3", false},
      {"truncated 3 bytes", "\xe2\x82", false},
      {"truncated 4 bytes", "\xf0\x9f\x98", false},
      {"truncated at the end", "abc\xc3", false},
      {"lead then ASCII",
       "\xc3"
       "a",
       false},
      {"lead then lead", "\xc3\xc3\xa9", false},
      {"lone continuation", "\x80", false},
      {"continuation inside ASCII", "a\x80z", false},
      {"extra continuation", "\xc3\xa9\xa9", false},
      {"Latin-1 e acute", "caf\xe9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Velbrook::IsUtf8(c.text), c.utf8);
    EXPECT_STREQ(Velbrook::CharsetOf(c.text), c.utf8 ? "UTF-8" : "unknown-8bit");
    // A spooled text is judged as one in memory, a byte at a time as it arrives.
    Velbrook::TextSurvey survey;
    // Each view covers a copy that lasts for one turn of the loop, so a character spread over
    // several calls is recognised from state the survey carries along.
    for (char byte : c.text) survey.Feed(std::string_view(&byte, 1));
    // A lead byte at the very end, as in "abc\xc3", can be known as cut short once no more bytes
    // will come, so this must run before the verdict is read.
    survey.Finish();
    EXPECT_EQ(survey.Utf8(), c.utf8);
  }
}

TEST(QuotedPrintableLines, EncodesOneShortLine) {
  struct Case {
    std::string line;
    Lines encoded;
  };
  // A blank is escaped when it ends the line, and just the last one: "c" with two spaces becomes
  // "c =20". CR and LF inside a line are data and are escaped too. An empty line still yields one
  // empty encoded line, not none.
  const Case cases[] = {
      {"", {""}},
      {"a=b", {"a=3Db"}},
      {"=", {"=3D"}},
      {"plain text, ~!@#$%^&*()_+{}|:<>?", {"plain text, ~!@#$%^&*()_+{}|:<>?"}},
      {"end ", {"end=20"}},
      {"end\t", {"end=09"}},
      {" ", {"=20"}},
      {"a  b\t c  ", {"a  b\t c =20"}},
      {" \tlead", {" \tlead"}},
      {"gr\xc3\xbc\xc3\x9f", {"gr=C3=BC=C3=9F"}},
      {"\xff\xfe\x80", {"=FF=FE=80"}},
      {std::string("\0\x01\x1f\x7f", 4), {"=00=01=1F=7F"}},
      {"a\rb\nc", {"a=0Db=0Ac"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    EXPECT_EQ(Velbrook::QuotedPrintableLines(c.line), c.encoded);
  }
}

// Lines of at most 76 characters, soft breaks on all but the last, whole escapes on every line
// (DecodeQuotedPrintable throws otherwise), and the bytes back on decoding.
void ExpectSoundQuotedPrintable(const std::string& line) {
  const Lines lines = Velbrook::QuotedPrintableLines(line);
  // A fatal assertion leaves this helper, not the calling test, so callers that loop check for
  // failure themselves.
  ASSERT_FALSE(lines.empty());
  for (const std::string& encoded : lines) EXPECT_LE(encoded.size(), 76u) << encoded;
  std::string decoded;
  try {
    decoded = DecodeQuotedPrintable(lines);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << " in " << testing::PrintToString(lines);
    return;
  }
  EXPECT_EQ(decoded, line) << testing::PrintToString(lines);
}

TEST(QuotedPrintableLines, SplitsLongLinesWithoutSplittingAnEscape) {
  struct Case {
    const char* name;
    std::string line;
    std::size_t lines;
  };
  // A line that continues has 75 characters of content plus the "=" of the soft break. So 1000
  // letters make 13 full lines and one of 25, and 100 equals signs make 300 characters at 25
  // escapes a line, four lines. After 72 letters one escape still fits (72 + 3 + 1 = 76); after 73
  // it would leave no room for the soft break and moves on whole.
  const Case cases[] = {
      {"75 letters", std::string(75, 'a'), 1},
      {"200 letters", std::string(200, 'a'), 3},
      {"1000 letters", std::string(1000, 'a'), 14},
      {"escape at the edge", std::string(72, 'a') + "\xc3\xa9", 2},
      {"escape one past the edge", std::string(73, 'a') + "\xc3\xa9", 2},
      {"escapes only", std::string(100, '='), 4},
      {"spaces only", std::string(200, ' '), 3},
      {"space at the edge", std::string(74, 'a') + " " + std::string(10, 'b'), 2},
      {"trailing space at the edge", std::string(75, 'a') + " ", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSoundQuotedPrintable(c.line);
    // The exact count also catches lines broken earlier than needed, which would still decode
    // correctly.
    EXPECT_EQ(Velbrook::QuotedPrintableLines(c.line).size(), c.lines);
  }
}

TEST(QuotedPrintableLines, RandomLinesDecodeToThemselves) {
  std::mt19937 random(7);
  // Bytes that need care are drawn often, so that they meet the line edges.
  const std::string tricky = std::string(" \t=a.\x80\xff\0", 8);
  // Both bounds are inclusive, so the top one is the last index, 7. The count of 8 above keeps the
  // closing NUL in the string.
  std::uniform_int_distribution<std::size_t> pick(0, tricky.size() - 1);
  std::bernoulli_distribution trickyByte(0.5);
  for (std::size_t length = 0; length <= 400; ++length) {
    SCOPED_TRACE(length);
    std::string line = RandomBytes(random, length);
    for (char& c : line)
      if (trickyByte(random)) c = tricky[pick(random)];
    ExpectSoundQuotedPrintable(line);
    if (testing::Test::HasFailure()) break;
  }
}

// Length of the UTF-8 character that starts with lead, or 0 for a continuation byte.
std::size_t CharacterLength(unsigned char lead) {
  // The high bits of the lead decide: C3 masked with E0 is C0, so two bytes, while 9F matches no
  // pattern and gives 0.
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

bool HoldsWholeCharacters(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t length = CharacterLength(static_cast<unsigned char>(bytes[i]));
    // A length of 0 means the bytes start in the middle of a character; returning here also keeps
    // the loop from standing still. E2 82 alone fails as well, since it needs three bytes and has
    // two.
    if (length == 0 || i + length > bytes.size()) return false;
    for (std::size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) return false;
    i += length;
  }
  return true;
}

// Decodes every word, checking its form on the way; returns the bytes joined.
std::string DecodeWords(const Lines& words, const std::string& charset, bool wholeCharacters) {
  std::string joined;
  for (const std::string& word : words) {
    // RFC 2047 allows an encoded word 75 characters; 66 is the narrower bound these words are held
    // to.
    EXPECT_LE(word.size(), 66u) << word;
    EXPECT_LE(word.size(), 75u) << word;
    VelbrookTest::EncodedWord decoded;
    try {
      decoded = DecodeEncodedWord(word);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << ": " << word;
      continue;
    }
    EXPECT_EQ(decoded.charset, charset) << word;
    EXPECT_FALSE(decoded.bytes.empty()) << word;
    if (wholeCharacters) {
      EXPECT_TRUE(HoldsWholeCharacters(decoded.bytes))
          << word << " holds " << testing::PrintToString(decoded.bytes);
    }
    joined += decoded.bytes;
  }
  return joined;
}

TEST(EncodedWords, ShortTextIsOneWord) {
  EXPECT_EQ(Velbrook::EncodedWords("Gr\xc3\xbc\xc3\x9f"
                                   "e"),
            Lines{"=?UTF-8?B?R3LDvMOfZQ==?="});
  EXPECT_EQ(Velbrook::EncodedWords("caf\xe9"), Lines{"=?unknown-8bit?B?Y2Fm6Q==?="});
  EXPECT_EQ(Velbrook::EncodedWords("a =?x?= b"), Lines{"=?UTF-8?B?YSA9P3g/PSBi?="});
  // Empty text gives no words at all, not one empty word.
  EXPECT_EQ(Velbrook::EncodedWords(""), Lines{});
}

TEST(EncodedWords, NeverSplitACharacterBetweenWords) {
  const char* const characters[] = {"\xc3\xbc", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
  for (const char* character : characters) {
    // "=?UTF-8?B?" and "?=" take 12 of the 66 characters, leaving room for 52 of Base64, which is
    // 39 bytes. Shifting the characters by 0 to 50 letters therefore brings the end of a word to
    // every position inside one.
    for (std::size_t offset = 0; offset <= 50; ++offset) {
      SCOPED_TRACE(testing::Message() << testing::PrintToString(std::string(character)) << " after "
                                      << offset << " letters");
      std::string text(offset, 'a');
      for (int i = 0; i < 40; ++i) text += character;
      text += std::string(offset % 7, 'z');
      const Lines words = Velbrook::EncodedWords(text);
      EXPECT_GT(words.size(), 1u);
      EXPECT_EQ(DecodeWords(words, "UTF-8", true), text);
      // Returning leaves both loops at the first failure; a break would go on with the next
      // character.
      if (testing::Test::HasFailure()) return;
    }
  }
}

TEST(EncodedWords, LongTextOfEveryKindDecodesToItself) {
  std::mt19937 random(11);
  struct Case {
    const char* name;
    std::string text;
    const char* charset;
  };
  const Case cases[] = {
      {"ASCII", std::string(500, 'x'), "UTF-8"},
      {"mixed UTF-8",
       "Gr\xc3\xbc\xc3\x9f"
       "e aus K\xc3\xb6ln \xe2\x82\xac \xf0\x9f\x98\x80 " +
           std::string(100, 'k'),
       "UTF-8"},
      {"invalid UTF-8", std::string(100, '\xff'), "unknown-8bit"},
      {"random bytes", RandomBytes(random, 333), "unknown-8bit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole characters are not asked for here, because invalid text has no character boundaries to
    // respect.
    EXPECT_EQ(DecodeWords(Velbrook::EncodedWords(c.text), c.charset, false), c.text);
  }
}

TEST(ExtendedParameterValue, PercentEncodesAllButAttributeCharacters) {
  struct Case {
    std::string value;
    const char* encoded;
  };
  // The charset in front follows the bytes: "caf\xe9" is not UTF-8 and is labelled unknown-8bit.
  // "%", "*" and "'" are printable but have a meaning in the extended syntax of RFC 2231, so they
  // are escaped as well.
  const Case cases[] = {
      {"r\xc3\xa9sum\xc3\xa9.pdf", "UTF-8''r%C3%A9sum%C3%A9.pdf"},
      {"", "UTF-8''"},
      {"Az09!#$&+-.^_`|~", "UTF-8''Az09!#$&+-.^_`|~"},
      {"a b", "UTF-8''a%20b"},
      {"say \"hi\"", "UTF-8''say%20%22hi%22"},
      {"back\\slash", "UTF-8''back%5Cslash"},
      {"100%", "UTF-8''100%25"},
      {"a*b", "UTF-8''a%2Ab"},
      {"it's", "UTF-8''it%27s"},
      {"()<>@,;:/[]?=", "UTF-8''%28%29%3C%3E%40%2C%3B%3A%2F%5B%5D%3F%3D"},
      {std::string("a\0b\t", 4), "UTF-8''a%00b%09"},
      {"caf\xe9", "unknown-8bit''caf%E9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value));
    EXPECT_EQ(Velbrook::ExtendedParameterValue(c.value), c.encoded);
  }
}

}  // namespace
