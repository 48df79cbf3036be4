#include "net/connect_race.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "loopback_peer.h"

namespace {

using namespace std::chrono_literals;
using Velbrook::ConnectFirst;
using Velbrook::Endpoint;
using Velbrook::RaceOutcome;
using VelbrookTest::DeadPort;
using VelbrookTest::Listener;

// Port and address go into the structure in network byte order, hence htons and htonl.
Endpoint Local(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return Endpoint(address);
}

std::string Where(int port) {
  return "127.0.0.1 port " + std::to_string(port);
}

// Asks the system whom the socket is connected to, as a check independent of the reported winner.
// The result is 0 if there is no peer.
int PeerPort(int descriptor) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &length);
  return ntohs(peer.sin_port);
}

// Fixed when called, so build it right at the race, not ahead of it.
std::chrono::steady_clock::time_point In(std::chrono::milliseconds limit) {
  return std::chrono::steady_clock::now() + limit;
}

TEST(ConnectFirst, ADeadAddressHandsOverToTheNextAfterAStagger) {
  DeadPort dead;
  Listener live;
  // Waiting for the dead address alone would use up the whole limit and fail.
  RaceOutcome race = ConnectFirst({Local(dead.Port()), Local(live.Port())}, In(5s), 250ms);
  ASSERT_GE(race.connected.Get(), 0);
  EXPECT_EQ(race.winner.Port(), live.Port());
  EXPECT_EQ(PeerPort(race.connected.Get()), live.Port());
  // The caller gets an ordinary blocking socket.
  EXPECT_FALSE(fcntl(race.connected.Get(), F_GETFL) & O_NONBLOCK);
  // An attempt still pending when another wins does not count as a failure.
  EXPECT_TRUE(race.failures.empty());
}

TEST(ConnectFirst, ARefusedAddressHandsOverAtOnce) {
  Listener refusing(false);
  Listener live;
  // A stagger longer than the limit: only a hand-over at the refusal reaches the second.
  RaceOutcome race = ConnectFirst({Local(refusing.Port()), Local(live.Port())}, In(3s), 1h);
  ASSERT_GE(race.connected.Get(), 0);
  EXPECT_EQ(race.winner.Port(), live.Port());
  // The refusal stays on record even though the race was won.
  EXPECT_EQ(race.failures,
            std::vector<std::string>{Where(refusing.Port()) + ": Connection refused"});
}

// A link-local address without its interface: connect refuses it before anything is sent.
Endpoint FailingAtOnce(int port) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "fe80::1", &address.sin6_addr);
  address.sin6_port = htons(static_cast<uint16_t>(port));
  return Endpoint(address);
}

TEST(ConnectFirst, AnAddressThatFailsAtOnceIsNamedAndHandsOverAtOnce) {
  DeadPort dead;
  Listener live;
  const Endpoint failing = FailingAtOnce(live.Port());
  // The dead address takes its stagger; the next fails as it starts, and the live one must
  // start then, not a stagger later, past the limit.
  RaceOutcome race =
      ConnectFirst({Local(dead.Port()), failing, Local(live.Port())}, In(600ms), 400ms);
  ASSERT_GE(race.connected.Get(), 0) << "the live address was never reached in time";
  EXPECT_EQ(race.winner.Port(), live.Port());
  ASSERT_EQ(race.failures.size(), 1u);
  EXPECT_EQ(race.failures[0].rfind(failing.Where() + ": ", 0), 0u) << race.failures[0];
  EXPECT_GT(race.failures[0].size(), failing.Where().size() + 2) << "a reason is given";
}

TEST(ConnectFirst, SaysWhatBecameOfEveryAddressWhenNoneConnects) {
  Listener first(false), second(false);
  DeadPort deadFirst, deadSecond;
  struct Case {
    const char* name;
    std::vector<Endpoint> candidates;
    std::chrono::milliseconds limit;
    std::vector<std::string> failures, unfinished, untried;
  };
  const Case cases[] = {
      {"all refused",
       {Local(first.Port()), Local(second.Port())},
       3s,
       {Where(first.Port()) + ": Connection refused",
        Where(second.Port()) + ": Connection refused"},
       {},
       {}},
      {"all dead",
       {Local(deadFirst.Port()), Local(deadSecond.Port())},
       600ms,
       {},
       {Where(deadFirst.Port()), Where(deadSecond.Port())},
       {}},
      {"the limit ends before the second",
       {Local(deadFirst.Port()), Local(first.Port())},
       100ms,
       {},
       {Where(deadFirst.Port())},
       {Where(first.Port())}},
      {"one fails at once",
       {FailingAtOnce(first.Port()), Local(second.Port())},
       3s,
       {FailingAtOnce(first.Port()).Where() + ": Invalid argument",
        Where(second.Port()) + ": Connection refused"},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RaceOutcome race = ConnectFirst(c.candidates, In(c.limit), 250ms);
    EXPECT_LT(race.connected.Get(), 0);
    EXPECT_EQ(race.failures, c.failures);
    EXPECT_EQ(race.unfinished, c.unfinished);
    EXPECT_EQ(race.untried, c.untried);
  }
}

TEST(ConnectFirst, LeavesNoDescriptorOpenButTheWinners) {
  DeadPort dead;
  Listener refusing(false);
  Listener live;
  // Counted after the peers are open, so their descriptors are in all three counts.
  const int before = VelbrookTest::OpenDescriptorCount();
  {
    RaceOutcome race = ConnectFirst(
        {Local(refusing.Port()), Local(dead.Port()), Local(live.Port())}, In(5s), 50ms);
    ASSERT_GE(race.connected.Get(), 0);
    // The refused and the pending attempts are already closed; the one extra is the winner's,
    // which goes when the outcome leaves its scope.
    EXPECT_EQ(VelbrookTest::OpenDescriptorCount(), before + 1);
  }
  EXPECT_EQ(VelbrookTest::OpenDescriptorCount(), before);
}

}  // namespace
