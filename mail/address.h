// Rules for mail addresses as the command line and the library take them.
#pragma once

#include <string>

namespace Velbrook {

// An address without one enclosing pair of angle brackets, if it has them.
std::string BareAddress(const std::string& address);

}  // namespace Velbrook
