#include "net/resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace Velbrook {

namespace {

int HintFamily(AddressFamily allowed) {
  switch (allowed) {
    case AddressFamily::kIPv4:
      return AF_INET;
    case AddressFamily::kIPv6:
      return AF_INET6;
    case AddressFamily::kAny:
      break;
  }
  return AF_UNSPEC;
}

std::vector<Endpoint> EndpointsOf(const addrinfo* found) {
  std::vector<Endpoint> endpoints;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    Endpoint endpoint;
    if (Endpoint::From(entry->ai_addr, entry->ai_addrlen, endpoint)) endpoints.push_back(endpoint);
  }
  return endpoints;
}

LookupResult LookUpNow(const std::string& host, AddressFamily allowed) {
  addrinfo hints{};
  hints.ai_family = HintFamily(allowed);
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  LookupResult result;
  if (status == 0) {
    result.addresses = InterleaveFamilies(EndpointsOf(found));
    freeaddrinfo(found);
    if (!result.addresses.empty()) return result;
    // A list without a usable address counts as a failure, so kFound comes with at least one
    // entry.
    status = EAI_NODATA;
  }
  result.reason = status == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(status);
  // Only an answer that the name does not exist is final; a resolver that could not be asked
  // may answer next time.
  result.outcome =
      status == EAI_AGAIN ? LookupResult::Outcome::kTemporary : LookupResult::Outcome::kNoSuchHost;
  return result;
}

// Lookup threads left waiting on a resolver, each with its socket, at most: beyond them a
// lookup gives up at once, as the one before it did at its deadline.
constexpr std::size_t kMaxLookupsInFlight = 4;

// Shared by the callers and the lookup thread, which may outlive the calls.
struct PendingLookup {
  // Guards done and result, which the lookup thread writes and the caller reads.
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  LookupResult result;
};

using LookupKey = std::pair<std::string, AddressFamily>;

// The lookups under way, so that a caller asking again for a name whose lookup outlived its
// deadline waits for that one rather than starting another thread. Held by every lookup thread,
// so that it outlives the process's static objects for them.
struct LookupsInFlight {
  std::mutex mutex;
  std::map<LookupKey, std::shared_ptr<PendingLookup>> pending;
};

std::shared_ptr<LookupsInFlight> InFlight() {
  static const std::shared_ptr<LookupsInFlight> inFlight = std::make_shared<LookupsInFlight>();
  return inFlight;
}

void RunLookup(const std::shared_ptr<LookupsInFlight>& inFlight, const LookupKey& key,
               const std::shared_ptr<PendingLookup>& pending) {
  LookupResult result = LookUpNow(key.first, key.second);
  {
    std::lock_guard<std::mutex> lock(inFlight->mutex);
    inFlight->pending.erase(key);
  }
  std::lock_guard<std::mutex> lock(pending->mutex);
  pending->result = std::move(result);
  pending->done = true;
  pending->finished.notify_all();
}

// The lookup under way for key, or a new one; null where too many are.
std::shared_ptr<PendingLookup> JoinOrStart(const LookupKey& key) {
  const std::shared_ptr<LookupsInFlight> inFlight = InFlight();
  std::lock_guard<std::mutex> lock(inFlight->mutex);
  auto found = inFlight->pending.find(key);
  if (found != inFlight->pending.end()) return found->second;
  if (inFlight->pending.size() >= kMaxLookupsInFlight) return nullptr;
  auto pending = std::make_shared<PendingLookup>();
  std::thread(RunLookup, inFlight, key, pending).detach();
  inFlight->pending.emplace(key, pending);
  return pending;
}

}  // namespace

std::vector<Endpoint> InterleaveFamilies(const std::vector<Endpoint>& addresses) {
  if (addresses.empty()) return {};
  const int first = addresses.front().Family();
  std::deque<Endpoint> preferred, other;
  for (const Endpoint& address : addresses)
    (address.Family() == first ? preferred : other).push_back(address);
  std::vector<Endpoint> order;
  // Each round takes one address from either queue that still has some: IPv6 a, b, d with IPv4 c
  // gives a, c, b, d.
  while (!preferred.empty() || !other.empty()) {
    for (std::deque<Endpoint>* family : {&preferred, &other}) {
      if (family->empty()) continue;
      order.push_back(family->front());
      family->pop_front();
    }
  }
  return order;
}

LookupResult LookUpAddresses(const std::string& host, AddressFamily allowed,
                             std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return LookUpNow(host, allowed);
  const LookupResult timedOut{LookupResult::Outcome::kTimedOut, {}, "no answer from the resolver"};
  const std::shared_ptr<PendingLookup> pending = JoinOrStart({host, allowed});
  if (!pending) return timedOut;
  std::unique_lock<std::mutex> lock(pending->mutex);
  if (pending->finished.wait_until(lock, *deadline, [&] { return pending->done; }))
    return pending->result;
  return timedOut;
}

}  // namespace Velbrook
