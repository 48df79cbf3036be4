#include "net/resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace Velbrook {

namespace {

LookupResult LookUpNow(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  LookupResult result;
  if (status == 0 && found != nullptr) {
    result.address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return result;
  }
  if (found != nullptr) freeaddrinfo(found);
  result.reason = status == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(status);
  // Only an answer that the name does not exist is final; a resolver that could not be asked
  // may answer next time.
  result.outcome =
      status == EAI_AGAIN ? LookupResult::Outcome::kTemporary : LookupResult::Outcome::kNoSuchHost;
  return result;
}

// Shared by the caller and the lookup thread, which may outlive the call.
struct PendingLookup {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  LookupResult result;
};

}  // namespace

LookupResult LookUpIPv4(const std::string& host,
                        std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return LookUpNow(host);
  auto pending = std::make_shared<PendingLookup>();
  std::thread([pending, host] {
    LookupResult result = LookUpNow(host);
    std::lock_guard<std::mutex> lock(pending->mutex);
    pending->result = std::move(result);
    pending->done = true;
    pending->finished.notify_one();
  }).detach();
  std::unique_lock<std::mutex> lock(pending->mutex);
  if (pending->finished.wait_until(lock, *deadline, [&] { return pending->done; }))
    return pending->result;
  return {LookupResult::Outcome::kTimedOut, {}, "no answer from the resolver"};
}

}  // namespace Velbrook
