/*
 * Races nonblocking connects to a list of addresses on the calling thread and returns the first
 * that succeeds. Run alternates between starting the next candidate and polling those under way,
 * until one has won, the deadline passes or neither candidates nor attempts are left. Failures
 * gather in the outcome along the way; the losers' descriptors close with the Race. An empty list
 * or a deadline already past starts nothing.
 */
#include "net/connect_race.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "net/time_limit.h"

namespace Velbrook {

namespace {

using Clock = std::chrono::steady_clock;

struct Attempt {
  Descriptor descriptor;
  // Points into the caller's candidates, which must outlive the race.
  const Endpoint* endpoint;
};

class Race {
 public:
  Race(const std::vector<Endpoint>& candidates, std::optional<Clock::time_point> deadline,
       std::chrono::milliseconds stagger)
      : candidates(candidates), deadline(deadline), stagger(stagger) {}

  RaceOutcome Run() {
    while (!Connected() && (next < candidates.size() || !pending.empty()) && !Expired()) {
      // With a stagger of 250 ms, a second address starts at 250 ms while the first still waits;
      // if the first is refused at 40 ms, Settle moves nextStart there and the second starts at
      // once.
      if (next < candidates.size() && (pending.empty() || Clock::now() >= nextStart)) {
        Start(candidates[next++]);
      } else {
        Await();
      }
    }
    if (!Connected()) NoteUnfinished();
    return std::move(outcome);
  }

 private:
  // A failure, or a connect that finished at once, settles the attempt here; only an attempt
  // left waiting holds the next one back for a stagger.
  void Start(const Endpoint& endpoint) {
    Descriptor descriptor(
        ::socket(endpoint.Family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (descriptor.Get() < 0) return Failed(endpoint, errno);
    int status = ::connect(descriptor.Get(), endpoint.Address(), endpoint.Length());
    if (status == 0) return Won(std::move(descriptor), endpoint);
    // EINTR does not abort a connect: it goes on in the background as after EINPROGRESS, so both
    // are left for poll to settle.
    if (errno != EINPROGRESS && errno != EINTR) return Failed(endpoint, errno);
    nextStart = Clock::now() + stagger;
    pending.push_back({std::move(descriptor), &endpoint});
  }

  bool Connected() const { return outcome.connected.Get() >= 0; }
  bool Expired() const { return deadline && Clock::now() >= *deadline; }

  // Waits for the pending attempts until the next one is due or the deadline passes.
  void Await() {
    std::optional<Clock::time_point> until = deadline;
    // nextStart counts only while a candidate remains; otherwise a start time already past would
    // make poll return at once, over and over.
    if (next < candidates.size() && (!until || nextStart < *until)) until = nextStart;
    std::vector<pollfd> entries;
    for (const Attempt& attempt : pending)
      entries.push_back({attempt.descriptor.Get(), POLLOUT, 0});
    int ready = ::poll(entries.data(), entries.size(), until ? PollWaitUntil(*until) : -1);
    if (ready > 0) return Settle(entries);
    if (ready < 0 && errno != EINTR) {
      for (const Attempt& attempt : pending) Failed(*attempt.endpoint, errno);
      pending.clear();
    }
  }

  void Settle(const std::vector<pollfd>& entries) {
    std::vector<Attempt> waiting;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      Attempt& attempt = pending[i];
      // The entries were built from pending in the same order, so index i names the same attempt
      // in both. Once one has won, the rest are kept unexamined, so that no second winner replaces
      // it.
      if (entries[i].revents == 0 || Connected()) {
        waiting.push_back(std::move(attempt));
        continue;
      }
      int error = 0;
      socklen_t length = sizeof error;
      // An event says only that the connect has ended; SO_ERROR tells how, 0 meaning connected.
      getsockopt(attempt.descriptor.Get(), SOL_SOCKET, SO_ERROR, &error, &length);
      if (error == 0) {
        Won(std::move(attempt.descriptor), *attempt.endpoint);
      } else {
        Failed(*attempt.endpoint, error);
        nextStart = Clock::now();  // the next address need not wait its turn
      }
    }
    pending = std::move(waiting);
  }

  void Won(Descriptor descriptor, const Endpoint& endpoint) {
    const int flags = fcntl(descriptor.Get(), F_GETFL);
    fcntl(descriptor.Get(), F_SETFL, flags & ~O_NONBLOCK);
    outcome.connected = std::move(descriptor);
    outcome.winner = endpoint;
  }

  void Failed(const Endpoint& endpoint, int error) {
    outcome.failures.push_back(endpoint.Where() + ": " + std::strerror(error));
  }

  void NoteUnfinished() {
    for (const Attempt& attempt : pending) outcome.unfinished.push_back(attempt.endpoint->Where());
    for (std::size_t i = next; i < candidates.size(); ++i)
      outcome.untried.push_back(candidates[i].Where());
  }

  const std::vector<Endpoint>& candidates;
  const std::optional<Clock::time_point> deadline;
  const std::chrono::milliseconds stagger;
  std::size_t next = 0;
  Clock::time_point nextStart{};
  std::vector<Attempt> pending;
  RaceOutcome outcome;
};

}  // namespace

RaceOutcome ConnectFirst(const std::vector<Endpoint>& candidates,
                         std::optional<Clock::time_point> deadline,
                         std::chrono::milliseconds stagger) {
  return Race(candidates, deadline, stagger).Run();
}

}  // namespace Velbrook
