// Text from outside (server replies, user input) made safe to show on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace Velbrook {

// Control bytes as escapes ("\r", "\n", "\x1b"); everything else unchanged.
std::string Printable(std::string_view text);

}  // namespace Velbrook
