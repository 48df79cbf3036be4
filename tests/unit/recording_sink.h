// A message sink that keeps every line it is given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mail/compose.h"

namespace VelbrookTest {

class RecordingSink : public Velbrook::MessageSink {
 public:
  void Line(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

}  // namespace VelbrookTest
