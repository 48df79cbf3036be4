#include "message/dkim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Velbrook;

// RFC 6376 section 3.4.5: the example's header and body, relaxed.
TEST(DkimCanonicalization, TheRfcExample) {
  EXPECT_EQ(RelaxedHeaderField("A: X "), "a:X");
  EXPECT_EQ(RelaxedHeaderField("B : Y\t\r\n\tZ  "), "b:Y Z");
  EXPECT_EQ(RelaxedBodyLine(" C "), " C");
  EXPECT_EQ(RelaxedBodyLine("D \t E"), "D E");

  DkimDigest digest;
  for (const char* line : {"A: X ", "B : Y\t", "\tZ  ", "", " C ", "D \t E", "", ""})
    digest.Line(line);
  EXPECT_EQ(digest.HeaderFields(), (std::vector<std::string>{"A: X ", "B : Y\t\r\n\tZ  "}));
  // The SHA-256 of " C\r\nD E\r\n", as Python's hashlib gives it.
  EXPECT_EQ(digest.BodyHash(), "unak6JHq0wL+Q1HP7dW1tjBx9FLA6DffoZ0qrLwbbpo=");
}

// Base64 lines are hashed a block at a time, never as lines: the hash must be the one the
// same lines give one by one, wherever the data ends.
TEST(DkimDigest, Base64BlocksHashAsTheirLines) {
  std::string data;
  for (int i = 0; i < 400; ++i) data += static_cast<char>(i * 7);
  for (std::size_t size : {0u, 1u, 56u, 57u, 58u, 114u, 400u}) {
    SCOPED_TRACE(size);
    DkimDigest blocks, lines;
    for (DkimDigest* digest : {&blocks, &lines}) digest->Line("");
    blocks.Base64Lines(data.data(), size, true);
    lines.MessageSink::Base64Lines(data.data(), size, true);
    blocks.Line("after");
    lines.Line("after");
    EXPECT_EQ(blocks.BodyHash(), lines.BodyHash());
  }
}

// RFC 6376 section 3.4.4: an empty body, or one of empty lines alone, hashes as nothing.
TEST(DkimDigest, EmptyBodies) {
  const std::string nothing = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
  for (const std::vector<const char*>& body : {std::vector<const char*>{}, {""}, {"", " ", "\t"}}) {
    DkimDigest digest;
    digest.Line("From: a@example.org");
    for (const char* line : body) digest.Line(line);
    EXPECT_EQ(digest.BodyHash(), nothing);
  }
}

}  // namespace
