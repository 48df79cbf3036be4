/*
 * Parses times given as text, returning nothing for anything outside the accepted form or range.
 */
#include "tool/seconds.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace Velbrook::Tool {

namespace {

constexpr double kMaxSeconds = 1e6;
constexpr long long kMaxDurationSeconds = 100LL * 365 * 24 * 3600;

}  // namespace

std::optional<double> ParseSeconds(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789.") != text.npos) return std::nullopt;
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  // strtod stops at a second dot, so "1.2.3" leaves end short of the terminator and is refused, as
  // is a lone dot.
  if (*end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > kMaxSeconds)
    return std::nullopt;
  return seconds;
}

std::optional<std::chrono::seconds> ParseDuration(const std::string& text) {
  const std::size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
  // Allows at most one character after the digits: "90m" has 2 digits and gives 5400. Twelve
  // digits times 86400 stay below 9e16, so neither stoll nor the multiplication overflows.
  if (digits == 0 || digits + 1 < text.size() || digits > 12) return std::nullopt;
  long long count = std::stoll(text.substr(0, digits));
  const char unit = digits == text.size() ? 's' : text[digits];
  switch (unit) {
    case 's':
      break;
    case 'm':
      count *= 60;
      break;
    case 'h':
      count *= 3600;
      break;
    case 'd':
      count *= 24 * 3600;
      break;
    default:
      return std::nullopt;
  }
  if (count <= 0 || count > kMaxDurationSeconds) return std::nullopt;
  return std::chrono::seconds(count);
}

}  // namespace Velbrook::Tool
