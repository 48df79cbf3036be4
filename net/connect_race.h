// Connecting to the first of several addresses that answers (RFC 8305, Happy Eyeballs): each
// attempt gets a head start of one stagger before the next begins, and a failed attempt hands
// over at once, so that a dead address costs a stagger, not the whole time limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "descriptor.h"
#include "endpoint.h"

namespace Velbrook {

inline constexpr std::chrono::milliseconds kConnectStagger{250};

struct RaceOutcome {
  Descriptor connected;  // blocking; not open when no attempt succeeded
  Endpoint winner;
  // Each address that failed, with why: "192.0.2.1 port 25: Connection refused".
  std::vector<std::string> failures;
  // Where no attempt succeeded by the deadline: the addresses still waited for, and those
  // never tried.
  std::vector<std::string> unfinished;
  std::vector<std::string> untried;
};

RaceOutcome ConnectFirst(const std::vector<Endpoint>& candidates,
                         std::optional<std::chrono::steady_clock::time_point> deadline,
                         std::chrono::milliseconds stagger = kConnectStagger);

}  // namespace Velbrook
