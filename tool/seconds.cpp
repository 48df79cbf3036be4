#include "tool/seconds.h"

#include <cmath>
#include <cstdlib>

namespace Velbrook::Tool {

namespace {

constexpr double kMaxSeconds = 1e6;

}  // namespace

std::optional<double> ParseSeconds(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789.") != text.npos) return std::nullopt;
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  if (*end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > kMaxSeconds)
    return std::nullopt;
  return seconds;
}

}  // namespace Velbrook::Tool
