// Messages composed in memory for the tests: a sink that keeps every line, one fixed identity,
// and random bytes for bodies.
#pragma once

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "message/compose.h"

namespace VelbrookTest {

class RecordingSink : public Velbrook::MessageSink {
 public:
  void Line(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

inline const Velbrook::MessageIdentity kIdentity{"Tue, 14 Nov 2023 22:13:20 +0000",
                                                 "<id@client.example>",
                                                 "=_vb_0123456789abcdef0123456789abcdef"};

// The message's lines as they would follow DATA, before dot-stuffing.
inline std::vector<std::string> Compose(const Velbrook::EMail& message) {
  RecordingSink sink;
  std::string detail;
  Velbrook::ComposeMessage(message, kIdentity, sink, detail);
  return sink.lines;
}

inline std::string RandomBytes(std::mt19937& random, std::size_t length) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::string bytes(length, '\0');
  for (char& c : bytes) c = static_cast<char>(byte(random));
  return bytes;
}

inline std::string RandomBytes(std::size_t length, unsigned seed) {
  std::mt19937 random(seed);
  return RandomBytes(random, length);
}

}  // namespace VelbrookTest
