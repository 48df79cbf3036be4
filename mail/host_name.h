// The names this host goes by in a session: in its greeting and in its Message-IDs.
#pragma once

#include <string>

namespace Velbrook {

// This host's name where it is fully qualified (has a dot), else empty.
std::string FullyQualifiedHostName();

// The domain of a Message-ID for a session greeting with heloName: "localhost" stands in for
// an address literal or no name.
std::string MessageIdDomain(const std::string& heloName);

}  // namespace Velbrook
