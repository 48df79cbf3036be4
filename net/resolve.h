// Name lookup that gives up at a deadline, however long the system's resolver would wait.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <optional>
#include <string>

namespace Velbrook {

struct LookupResult {
  enum class Outcome { kFound, kNoSuchHost, kTemporary, kTimedOut };
  Outcome outcome = Outcome::kFound;
  in_addr address{};   // the first IPv4 address, when found
  std::string reason;  // the resolver's words, when not
};

// The first IPv4 address of host (getaddrinfo). Without a deadline the lookup runs on the
// caller's thread; with one it runs on its own, which is left behind if the deadline passes.
LookupResult LookUpIPv4(const std::string& host,
                        std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace Velbrook
