/*
 * Drives one buffer through commands, text lines and Base64 data, and collects each write it makes
 * through its callback. The tests compare either the joined bytes, where the split into writes
 * does not matter, or the separate writes, where it does. Short output stays in the buffer, so a
 * test flushes before it looks at the bytes. The byte and line counts need no flush.
 */
#include "mail/wire.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "message/base64.h"

namespace {

using Velbrook::WireBuffer;

constexpr std::size_t kCapacity = WireBuffer::kCapacity;

// writes is declared before wire, whose callback appends to it, so it is built first and destroyed
// last.
class WireBufferTest : public testing::Test {
 protected:
  std::string Written() const {
    std::string all;
    for (const std::string& write : writes) all += write;
    return all;
  }

  std::vector<std::string> writes;
  WireBuffer wire{[this](std::string_view bytes) { writes.emplace_back(bytes); }};
};

TEST_F(WireBufferTest, CommandEndsWithCrLf) {
  wire.Command("MAIL FROM:<a@x>");
  // Command leaves a lone dot single, since that is the line that ends a message. Line would
  // double it.
  wire.Command(".");
  wire.Flush();
  EXPECT_EQ(Written(), "MAIL FROM:<a@x>\r\n.\r\n");
}

TEST_F(WireBufferTest, LineDoublesOneLeadingDot) {
  struct Case {
    const char* line;
    const char* bytes;
  };
  // Only the very first character counts: " ." and "a.b" pass unchanged.
  const Case cases[] = {
      {".", "..\r\n"}, {"..", "...\r\n"},  {".x", "..x\r\n"}, {"x.", "x.\r\n"},
      {"", "\r\n"},    {"a.b", "a.b\r\n"}, {" .", " .\r\n"},  {".\t", "..\t\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    writes.clear();
    wire.Line(c.line);
    wire.Flush();
    EXPECT_EQ(Written(), c.bytes);
  }
}

TEST_F(WireBufferTest, CountsLinesAndTheBytesThatGoOut) {
  // Commands add to the bytes but not to the lines: 6 + 4 + 4 = 14 bytes with the doubled dot, and
  // two lines.
  wire.Command("DATA");
  wire.Line(".");
  wire.Line("ab");
  EXPECT_EQ(wire.LinesWritten(), 2u);
  EXPECT_EQ(wire.BytesWritten(), std::string("DATA\r\n..\r\nab\r\n").size());
}

TEST_F(WireBufferTest, HoldsEverythingUntilFlush) {
  wire.Command("HELO client.example");
  wire.Line("text");
  EXPECT_TRUE(writes.empty());
  wire.Flush();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], "HELO client.example\r\ntext\r\n");
  // Nothing is left to write, so a second flush must not call the callback with an empty write.
  wire.Flush();
  EXPECT_EQ(writes.size(), 1u);
}

TEST_F(WireBufferTest, WritesOnItsOwnOnlyOnceFull) {
  // CR LF adds two bytes, so this fills kCapacity - 1 and the next command exactly kCapacity.
  wire.Command(std::string(kCapacity - 3, 'c'));
  EXPECT_TRUE(writes.empty()) << "one byte short of capacity";
  wire.Flush();
  writes.clear();

  wire.Command(std::string(kCapacity - 2, 'c'));
  ASSERT_EQ(writes.size(), 1u) << "exactly at capacity";
  EXPECT_EQ(writes[0].size(), kCapacity);
  writes.clear();

  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    // Every seventh line starts with a dot, so doubled dots also fall near the edges of writes.
    std::string line = (i % 7 == 0 ? "." : "") + std::to_string(i) + std::string(40, 'x');
    wire.Line(line);
    expected += (line[0] == '.' ? "." : "") + line + "\r\n";
  }
  EXPECT_GE(writes.size(), expected.size() / kCapacity);
  // Full TLS records: every write the buffer makes on its own holds whole ones.
  for (const std::string& write : writes) EXPECT_EQ(write.size() % WireBuffer::kRecord, 0u);
  // Only now may a write hold a partial record, so the size check has to come before this flush.
  wire.Flush();
  EXPECT_TRUE(Written() == expected);
}

TEST_F(WireBufferTest, DiscardDropsWhatIsBuffered) {
  wire.Command("RCPT TO:<b@y>");
  wire.Line("half a message");
  wire.Discard();
  wire.Flush();
  EXPECT_TRUE(writes.empty());
  wire.Command("QUIT");
  wire.Flush();
  EXPECT_EQ(Written(), "QUIT\r\n");
}

// The buffer encodes Base64 straight into itself; its bytes must be those of one CR LF ended
// line per 57 bytes, the last one holding the rest, as the line-by-line form writes them.
TEST_F(WireBufferTest, Base64LinesMatchTheLineByLineForm) {
  std::mt19937 random(3);
  // Sizes around one line of 57 bytes, exact multiples, and 1024 lines with and without a rest.
  for (std::size_t size : {0u, 1u, 56u, 57u, 58u, 114u, 57u * 1024u, 57u * 1024u + 5u}) {
    for (bool last : {true, false}) {
      SCOPED_TRACE("size " + std::to_string(size) + (last ? ", last" : ""));
      std::string data(size, '\0');
      for (char& byte : data) byte = static_cast<char>(random());
      std::string expected;
      std::size_t offset = 0;
      for (; offset + 57 <= size; offset += 57)
        expected += Velbrook::Base64(data.substr(offset, 57)) + "\r\n";
      // Without last, the rest is not written at all. With it, a multiple of 57 still gets a
      // closing line: 114 bytes make 2 + 1 = 3 lines.
      if (last) expected += Velbrook::Base64(data.substr(offset)) + "\r\n";
      writes.clear();
      std::size_t linesBefore = wire.LinesWritten();
      wire.Base64Lines(data.data(), data.size(), last);
      wire.Flush();
      EXPECT_EQ(Written(), expected);
      EXPECT_EQ(wire.LinesWritten() - linesBefore, size / 57 + (last ? 1 : 0));
      // The final write is exempt because Flush may have made it. Writing i + 1 keeps the bound
      // from wrapping when there are no writes.
      for (std::size_t i = 0; i + 1 < writes.size(); ++i) EXPECT_GE(writes[i].size(), kCapacity);
    }
  }
}

// Encoded lines land behind what is already buffered, and the count of bytes that go out
// includes them, however the writes fall against the capacity.
TEST_F(WireBufferTest, Base64LinesFollowWhatIsBuffered) {
  std::mt19937 random(4);
  std::string expected;
  std::size_t bytesBefore = wire.BytesWritten();
  // Sizes run 1, 10, 37, 118 and so on, and the modulo below caps the data: 29521 becomes 9521.
  for (std::size_t size = 1; expected.size() < 3 * kCapacity; size = size * 3 + 7) {
    SCOPED_TRACE(size);
    std::string data(size % 20000, '\0');
    for (char& byte : data) byte = static_cast<char>(random());
    wire.Command("DATA");
    wire.Base64Lines(data.data(), data.size(), true);
    wire.Line(".x");
    expected += "DATA\r\n";
    for (std::size_t at = 0; at + 57 <= data.size(); at += 57)
      expected += Velbrook::Base64(data.substr(at, 57)) + "\r\n";
    // Dividing and multiplying rounds down to whole lines: 118 bytes give offset 114 and a rest of
    // 4.
    expected += Velbrook::Base64(data.substr(data.size() / 57 * 57)) + "\r\n..x\r\n";
    EXPECT_EQ(wire.BytesWritten() - bytesBefore, expected.size());
  }
  wire.Flush();
  EXPECT_TRUE(Written() == expected);
}

}  // namespace

namespace {

// A line longer than the buffer grows it, keeping what was buffered before it, and the buffer
// stays usable after it.
TEST_F(WireBufferTest, LinesLongerThanTheBufferArriveWhole) {
  const std::string longLine(3 * kCapacity + 17, 'x');
  wire.Line("before");
  wire.Line("." + longLine);
  wire.Command("after");
  // With CR LF this is kCapacity + 1 bytes, one more than the original capacity, sent after the
  // buffer has grown.
  wire.Line(longLine.substr(0, kCapacity - 1));
  wire.Flush();
  EXPECT_EQ(Written(), "before\r\n.." + longLine + "\r\nafter\r\n" +
                           longLine.substr(0, kCapacity - 1) + "\r\n");
  EXPECT_EQ(wire.BytesWritten(), Written().size());
}

}  // namespace
