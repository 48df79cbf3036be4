// Name lookup that gives up at a deadline, however long the system's resolver would wait.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "endpoint.h"

namespace Velbrook {

struct LookupResult {
  enum class Outcome { kFound, kNoSuchHost, kTemporary, kTimedOut };
  Outcome outcome = Outcome::kFound;
  std::vector<Endpoint> addresses;  // when found: in the order to try them, port 0
  std::string reason;               // the resolver's words, when not
};

// The addresses of host of the allowed families (getaddrinfo). Without a deadline the lookup
// runs on the caller's thread; with one it runs on its own, which is left behind if the
// deadline passes.
LookupResult LookUpAddresses(const std::string& host, AddressFamily allowed,
                             std::optional<std::chrono::steady_clock::time_point> deadline);

// The resolver's order with the families alternating, starting with the family of its first
// address (RFC 8305 section 4), so that a dead family costs one attempt, not all of its own.
std::vector<Endpoint> InterleaveFamilies(const std::vector<Endpoint>& addresses);

}  // namespace Velbrook
