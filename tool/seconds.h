// Times as the command line and the account file give them, each kind read by one rule.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace Velbrook::Tool {

// Digits with an optional fraction ("30", "2.5"), more than 0 and at most a million; nothing
// else, neither a sign nor an exponent nor a unit.
std::optional<double> ParseSeconds(const std::string& text);

// A span of whole units: "90", "90s", "30m", "12h" or "5d"; nothing for any other text or for
// zero.
std::optional<std::chrono::seconds> ParseDuration(const std::string& text);

}  // namespace Velbrook::Tool
