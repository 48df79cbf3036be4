#include "message/line_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using Velbrook::FindLineBreak;
using Velbrook::PlainPrefix;

std::size_t ReferenceLineBreak(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\r' || text[i] == '\n') return i;
  return std::string::npos;
}

std::size_t ReferencePlainPrefix(const std::string& text) {
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == 0 || byte == '\r' || byte == '\n' || byte >= 0x80) break;
  }
  return i;
}

// Each byte that stops a scan, at every offset around the sixteen-byte steps, in texts of
// every length up to three steps and then some.
TEST(LineScan, StopsAtTheFirstByteThatMattersWhereverItIs) {
  const char stops[] = {'\n', '\r', '\0', '\x80', '\xff', '\xc3'};
  for (std::size_t length = 0; length <= 50; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      for (char stop : stops) {
        std::string text(length, 'a');
        if (at < length) text[at] = stop;
        SCOPED_TRACE("length " + std::to_string(length) + ", byte " +
                     std::to_string(static_cast<unsigned char>(stop)) + " at " +
                     std::to_string(at));
        EXPECT_EQ(FindLineBreak(text), ReferenceLineBreak(text));
        EXPECT_EQ(PlainPrefix(text), ReferencePlainPrefix(text));
      }
    }
  }
}

TEST(LineScan, AgreesWithTheByteByByteScanOnRandomText) {
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    std::string text(random() % 200, ' ');
    // Mostly printable, so that runs are long, with rare bytes of every other kind.
    for (char& c : text)
      c = random() % 40 == 0 ? static_cast<char>(random() % 256)
                             : static_cast<char>(' ' + random() % 95);
    SCOPED_TRACE(round);
    EXPECT_EQ(FindLineBreak(text), ReferenceLineBreak(text));
    EXPECT_EQ(PlainPrefix(text), ReferencePlainPrefix(text));
  }
}

}  // namespace
