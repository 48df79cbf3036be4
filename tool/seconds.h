// A time limit as the command line and the account file give it, read by one rule.
#pragma once

#include <optional>
#include <string>

namespace Velbrook::Tool {

// Digits with an optional fraction ("30", "2.5"), more than 0 and at most a million; nothing
// else, neither a sign nor an exponent nor a unit.
std::optional<double> ParseSeconds(const std::string& text);

}  // namespace Velbrook::Tool
