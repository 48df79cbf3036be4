#include "message/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "composed.h"
#include "reference_codecs.h"

namespace {

using Velbrook::Base64Encoder;
using Velbrook::Base64LinesLength;
using VelbrookTest::RandomBytes;
using VelbrookTest::ReferenceBase64;

// Every length up to a few lines, then sizes past the vector blocks and the buffer sizes.
std::vector<std::size_t> Lengths() {
  std::vector<std::size_t> lengths;
  for (std::size_t length = 0; length <= 300; ++length) lengths.push_back(length);
  for (std::size_t length : {57u * 1024u, 57u * 1024u + 5u, 4095u, 65537u, 1048577u})
    lengths.push_back(length);
  std::mt19937 random(99);
  std::uniform_int_distribution<std::size_t> size(1, 3 << 20);
  for (int i = 0; i < 6; ++i) lengths.push_back(size(random));
  return lengths;
}

// The lines as RFC 2045 lays them out, from OpenSSL's encoding of each 57 bytes.
std::string ReferenceLines(std::string_view data, bool last) {
  std::string lines;
  for (; data.size() >= 57; data.remove_prefix(57))
    lines += ReferenceBase64(data.substr(0, 57)) + "\r\n";
  if (last) lines += ReferenceBase64(data) + "\r\n";
  return lines;
}

// Input and output in blocks of exactly their size, so that the sanitizers see a read or a
// write past either end.
struct Encoded {
  std::string text;
  bool endRight;
};

Encoded EncodeWith(const Base64Encoder& encoder, const std::string& data) {
  const std::vector<char> in(data.begin(), data.end());
  std::vector<char> out(Velbrook::Base64Length(data.size()));
  const char* end = encoder.encode(in.data(), in.size(), out.data());
  return {std::string(out.begin(), out.end()), end == out.data() + out.size()};
}

Encoded LinesWith(const Base64Encoder& encoder, const std::string& data, bool last) {
  const std::vector<char> in(data.begin(), data.end());
  std::vector<char> out(Base64LinesLength(data.size(), last));
  const char* end = encoder.lines(in.data(), in.size(), last, out.data());
  return {std::string(out.begin(), out.end()), end == out.data() + out.size()};
}

TEST(Base64Encoders, EachMatchesOpenSslOnRandomData) {
  std::mt19937 random(20240612);
  for (const Base64Encoder& encoder : Velbrook::UsableBase64Encoders()) {
    for (std::size_t length : Lengths()) {
      SCOPED_TRACE(testing::Message() << encoder.name << ", " << length << " bytes");
      const std::string data = RandomBytes(random, length);
      const Encoded encoded = EncodeWith(encoder, data);
      EXPECT_TRUE(encoded.text == ReferenceBase64(data));
      EXPECT_TRUE(encoded.endRight);
      if (testing::Test::HasFailure()) return;
    }
  }
}

TEST(Base64Encoders, EachWritesTheLinesOfRfc2045) {
  std::mt19937 random(20240613);
  for (const Base64Encoder& encoder : Velbrook::UsableBase64Encoders()) {
    for (std::size_t length : Lengths()) {
      for (bool last : {true, false}) {
        SCOPED_TRACE(testing::Message()
                     << encoder.name << ", " << length << " bytes" << (last ? ", last" : ""));
        const std::string data = RandomBytes(random, length);
        const Encoded lines = LinesWith(encoder, data, last);
        EXPECT_TRUE(lines.text == ReferenceLines(data, last));
        EXPECT_TRUE(lines.endRight);
        if (testing::Test::HasFailure()) return;
      }
    }
  }
}

// Read back line by line: 76 characters and CR LF to each full line, then one holding the rest
// (empty when nothing is left), nothing after it, and the bytes again on decoding.
TEST(Base64Encoders, LinesDecodeBackLineByLine) {
  std::mt19937 random(5);
  for (const Base64Encoder& encoder : Velbrook::UsableBase64Encoders()) {
    for (std::size_t length : {57u * 100u, 57u * 100u + 1u, 57u * 100u + 55u, 57u * 100u + 56u}) {
      SCOPED_TRACE(testing::Message() << encoder.name << ", " << length << " bytes");
      const std::string data = RandomBytes(random, length);
      const std::string text = LinesWith(encoder, data, true).text;
      std::string decoded;
      std::size_t count = 0;
      for (std::size_t at = 0; at < text.size(); ++count) {
        const std::size_t end = text.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << "unended line at " << at;
        const std::string line = text.substr(at, end - at);
        const bool final = end + 2 == text.size();
        if (final) {
          EXPECT_EQ(line.size(), (length % 57 + 2) / 3 * 4);
        } else {
          EXPECT_EQ(line.size(), 76u) << "line " << count;
        }
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << "line " << count;
        decoded += VelbrookTest::DecodeBase64(line);
        at = end + 2;
      }
      EXPECT_EQ(count, length / 57 + 1);
      EXPECT_TRUE(decoded == data);
    }
  }
}

}  // namespace
