#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback_peer.h"
#include "net/socket.h"
#include "thrown_text.h"

namespace {

using Velbrook::Socket;
using namespace Velbrook::SocketErrors;
using VelbrookTest::Listener;
using VelbrookTest::OpenDescriptorCount;
using VelbrookTest::ThreadCount;
using VelbrookTest::ThrownText;

// A limit, not a delay: waits return as soon as their condition holds, so the full time passes
// only when something fails.
constexpr auto kWait = std::chrono::seconds(5);
constexpr std::size_t kChunk = 255;  // the most the monitor reads at once

// Polls condition until it holds or kWait has passed; for states no one signals.
template <class Condition>
bool WaitUntil(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!condition()) {
    // The deadline is looked at only after the condition has failed, so a state reached during the
    // last sleep still counts.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Counts without consuming, so a test can look at what the monitor left unread. A failed ioctl
// also gives 0.
std::size_t QueuedBytes(int fd) {
  int count = 0;
  return ::ioctl(fd, FIONREAD, &count) == 0 ? static_cast<std::size_t>(count) : 0;
}

// Waits until at least bytes wait unread in fd, so that the monitor's reads are known in
// advance.
bool WaitUntilQueued(int fd, std::size_t bytes) {
  // Raising the low-water mark keeps poll asleep until that many bytes are queued: with 256 asked
  // for, an arrival of 100 does not wake it.
  int lowWater = static_cast<int>(bytes);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater);
  pollfd entry{fd, POLLIN, 0};
  const bool ready = ::poll(&entry, 1, static_cast<int>(kWait.count() * 1000)) == 1;
  // Back to one byte, since a later poll on this descriptor would otherwise sleep through smaller
  // arrivals.
  lowWater = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater);
  // poll also wakes on a hangup or an error with fewer bytes queued, so the count is checked as
  // well.
  return ready && QueuedBytes(fd) >= bytes;
}

// Open descriptors and threads when it was made, to compare with later.
class Baseline {
 public:
  // Compared at once, without a wait: the descriptors must already be closed when the test asks.
  bool DescriptorsAreBack() const { return OpenDescriptorCount() == descriptors; }
  // Polls, because a thread cannot join itself: a monitor stopped from its own hook may still be
  // finishing when the test looks.
  bool ThreadsAreBack() const {
    return WaitUntil([&] { return ThreadCount() == threads; });
  }

 private:
  static int ThreadCountOnceThreadsRan() {
    std::thread([] {}).join();  // ThreadSanitizer starts a thread of its own with the first one
    return ThreadCount();
  }

  // Declaring a Baseline takes the measurement. The fixture's listener is already counted, while a
  // peer accepted later is not and has to be closed before comparing.
  int descriptors = OpenDescriptorCount();
  int threads = ThreadCountOnceThreadsRan();
};

class ProbeSocket : public Socket {
 public:
  using Socket::Descriptor;
};

// What the monitor thread handed over, for the test thread to wait on.
class Inbox {
 public:
  // Copies the bytes by length, so an entry stays valid once the caller's buffer is reused and
  // keeps any NUL inside the data.
  void Add(const char* data, int length, bool terminated) {
    std::lock_guard<std::mutex> lock(mutex);
    chunks.emplace_back(data, static_cast<std::size_t>(length));
    // A single chunk without its NUL makes this false for good.
    allTerminated = allTerminated && terminated;
    // Notifying under the lock keeps a waiter from returning, and its test from destroying this
    // Inbox, while notify_all is still at work on changed.
    changed.notify_all();
  }
  void AddLoss() {
    std::lock_guard<std::mutex> lock(mutex);
    ++losses;
    changed.notify_all();
  }
  // Counts the bytes of all chunks together, because TCP may split or merge what the peer wrote.
  // False means that kWait ran out.
  bool WaitForBytes(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kWait, [&] { return Joined().size() >= count; });
  }
  // The count is a running total since the Inbox was made, so a loop passes its round number:
  // round 3 waits for the third loss overall.
  bool WaitForLoss(int count = 1) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kWait, [&] { return losses >= count; });
  }
  std::string Received() {
    std::lock_guard<std::mutex> lock(mutex);
    return Joined();
  }
  // Returns a copy, which the caller can go through without holding the mutex.
  std::vector<std::string> Chunks() {
    std::lock_guard<std::mutex> lock(mutex);
    return chunks;
  }
  int Losses() {
    std::lock_guard<std::mutex> lock(mutex);
    return losses;
  }
  bool AllTerminated() {
    std::lock_guard<std::mutex> lock(mutex);
    return allTerminated;
  }

 private:
  // Takes no lock itself: its callers already hold the mutex, which is not recursive.
  std::string Joined() const {
    std::string all;
    for (const std::string& chunk : chunks) all += chunk;
    return all;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> chunks;
  // True while nothing has arrived, so it proves something only together with a check that bytes
  // came.
  bool allTerminated = true;
  int losses = 0;
};

// Not owned and not guarded by a lock, so tests redirect it only while no monitor is running.
// SetUp points it at the fixture's inbox; tests that loop over cases use a fresh one each time.
Inbox* handlerInbox = nullptr;

// Reads one byte past the data, which relies on the monitor's buffer having room for length + 1
// bytes.
void RecordingHandler(Socket*, char* data, int length) {
  handlerInbox->Add(data, length, data[length] == '\0');
}

void RecordingLossHandler(Socket*) {
  handlerInbox->AddLoss();
}

// What ThrowingHandler throws once it has recorded the chunk.
void (*handlerRaises)() = nullptr;

// Records before it throws, so the test can tell that the chunk was handed over. The NUL is not
// examined here, hence the fixed true.
void ThrowingHandler(Socket*, char* data, int length) {
  handlerInbox->Add(data, length, true);
  handlerRaises();
}

// Counts the loss before throwing, since nothing after the throw would run and the test would wait
// in vain.
void ThrowingLossHandler(Socket*) {
  handlerInbox->AddLoss();
  throw std::runtime_error("from the loss hook");
}

// Records only after the stop was asked for, so that the test knows it was.
void StoppingHandler(Socket* socket, char* data, int length) {
  // This runs on the monitor thread, so Deactivate can only ask for the stop here; it cannot wait
  // for the thread it is running on.
  socket->Deactivate();
  handlerInbox->Add(data, length, true);
}

// Records last, so a test that has seen the byte knows that the replacement monitor was already
// started.
void RestartingHandler(Socket* socket, char* data, int length) {
  socket->Deactivate();
  socket->Activate();
  handlerInbox->Add(data, length, true);
}

std::string reconnectAddress;

// Connect changes its argument, so it gets a copy and reconnectAddress stays whole for the next
// round. The loss is counted last: once the test wakes, the new connection is ready to be
// accepted.
void ReconnectingLossHandler(Socket* socket) {
  std::string target = reconnectAddress;
  socket->Connect(target);
  socket->Activate();
  handlerInbox->AddLoss();
}

std::unique_ptr<Socket> ownedByItsHook;

// The socket is gone after reset, so only the Inbox is touched from there on. Counting the loss
// afterwards also keeps the test from assigning to ownedByItsHook while the monitor thread is
// still resetting it.
void DestroyingLossHandler(Socket*) {
  ownedByItsHook.reset();
  handlerInbox->AddLoss();
}

// A socket connected to a listener's peer, whose descriptor the test writes to and closes.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handlerInbox = &inbox;
    address = listener.Address();
  }
  // PeerCloses sets peer to -1, so a descriptor the test has closed is not closed again here, when
  // its number may already belong to something else.
  void TearDown() override {
    if (peer >= 0) ::close(peer);
    handlerInbox = nullptr;
  }
  // Overwrites peer without closing the earlier descriptor, so a test that connects again calls
  // PeerCloses first.
  template <class SocketType>
  void Connect(SocketType& socket) {
    std::string target = address;  // Connect cuts the port off its argument
    socket.Connect(target);
    peer = listener.Accept();
    // A failed ASSERT leaves only this helper; the calling test goes on, marked as failed.
    ASSERT_GE(peer, 0);
  }
  void PeerWrites(const std::string& bytes) { VelbrookTest::WriteAllTo(peer, bytes); }
  void PeerCloses() {
    ::close(peer);
    peer = -1;
  }

  Listener listener;
  std::string address;
  int peer = -1;
  Inbox inbox;
};

// Overrides the hooks instead of setting handlers.
class HookSocket : public Socket {
 public:
  explicit HookSocket(Inbox& inbox) : inbox(inbox) {}
  ~HookSocket() override { Deactivate(); }
  using Socket::Active;

 protected:
  void InternalOnRecieve(char* data, int length) override { inbox.Add(data, length, true); }
  void InternalOnConnectionLost() override { inbox.AddLoss(); }

 private:
  Inbox& inbox;
};

TEST_F(MonitorTest, ChunksReachTheHandlerWithANulAfterTheData) {
  Socket socket;
  socket.SetReceiveHandler(RecordingHandler);
  Connect(socket);
  socket.Activate();
  PeerWrites("first ");
  // Waiting before the second write forces at least two handler calls, so the NUL is checked on
  // more than one chunk.
  ASSERT_TRUE(inbox.WaitForBytes(6));
  PeerWrites("second");
  ASSERT_TRUE(inbox.WaitForBytes(12));
  socket.Deactivate();
  EXPECT_EQ(inbox.Received(), "first second");
  EXPECT_TRUE(inbox.AllTerminated());
}

TEST_F(MonitorTest, AnOverridingHookReceivesTheChunksInsteadOfTheHandler) {
  Inbox handlerCalls;
  // The handler gets an Inbox of its own, so a call to it cannot be mistaken for one to the hook.
  handlerInbox = &handlerCalls;
  HookSocket socket(inbox);
  socket.SetReceiveHandler(RecordingHandler);
  Connect(socket);
  socket.Activate();
  PeerWrites("to the hook");
  ASSERT_TRUE(inbox.WaitForBytes(11));
  socket.Deactivate();
  EXPECT_EQ(inbox.Received(), "to the hook");
  EXPECT_EQ(handlerCalls.Received(), "");
}

TEST_F(MonitorTest, ReadsAtMost255BytesAtATime) {
  ProbeSocket socket;
  socket.SetReceiveHandler(RecordingHandler);
  Connect(socket);
  const std::string waiting(300, 'z');
  PeerWrites(waiting);
  // All 300 bytes are queued before the monitor starts, so its first read could take more than 255
  // if it were allowed to. The remaining 45 come in a later chunk.
  ASSERT_TRUE(WaitUntilQueued(socket.Descriptor(), waiting.size()));
  socket.Activate();
  ASSERT_TRUE(inbox.WaitForBytes(waiting.size()));
  socket.Deactivate();
  std::vector<std::string> chunks = inbox.Chunks();
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size(), 255u);
  EXPECT_EQ(inbox.Received(), waiting);
  EXPECT_TRUE(inbox.AllTerminated());
}

TEST_F(MonitorTest, WithoutAHandlerDataIsDroppedAndTheSocketStaysActive) {
  ProbeSocket socket;
  Connect(socket);
  PeerWrites("dropped");
  ASSERT_TRUE(WaitUntilQueued(socket.Descriptor(), 7));
  socket.Activate();
  // With no handler to record anything, the emptied receive queue is the only sign that the
  // monitor has read the data.
  ASSERT_TRUE(WaitUntil([&] { return QueuedBytes(socket.Descriptor()) == 0; }));
  EXPECT_EQ(ThrownText([&] { socket.Activate(); }), Velbrook::SocketErrors::kAlreadyActive);
  EXPECT_EQ(socket.MonitorError(), nullptr);
  socket.Deactivate();
}

TEST_F(MonitorTest, ASecondActivateRaisesAndLeavesTheMonitorRunning) {
  Socket socket;
  socket.SetReceiveHandler(RecordingHandler);
  Connect(socket);
  socket.Activate();
  EXPECT_EQ(ThrownText([&] { socket.Activate(); }), Velbrook::SocketErrors::kAlreadyActive);
  // Sent after the raise, so its arrival shows that the first monitor survived.
  PeerWrites("still here");
  EXPECT_TRUE(inbox.WaitForBytes(10));
  socket.Deactivate();
}

TEST(Monitor, ActivateOnAnUnconnectedSocketRaises) {
  Socket socket;
  EXPECT_EQ(ThrownText([&] { socket.Activate(); }), Velbrook::SocketErrors::kActivateUnconnected);
  socket.Deactivate();  // on an inactive socket: nothing to do
}

// Each stop must return although the peer never sends a byte.
TEST_F(MonitorTest, EveryStopReturnsOnASilentConnection) {
  Socket socket;
  Connect(socket);
  // First of four ways to stop: Deactivate, Disconnect, Connect on an active socket, and
  // destruction. A stop that waited for incoming data would hang the test.
  socket.Activate();
  socket.Deactivate();

  socket.Activate();
  socket.Disconnect();

  std::string target = address;
  socket.Connect(target);
  int second = listener.Accept();
  ASSERT_GE(second, 0);
  socket.Activate();
  target = address;
  socket.Connect(target);  // a connect on an active socket stops its monitor first
  int third = listener.Accept();
  ::close(second);
  ::close(third);

  auto destroyed = std::make_unique<Socket>();
  target = address;
  destroyed->Connect(target);
  int fourth = listener.Accept();
  destroyed->Activate();
  destroyed.reset();
  ::close(fourth);
}

TEST_F(MonitorTest, DeactivateThenActivateStartsANewMonitor) {
  Socket socket;
  socket.SetReceiveHandler(RecordingHandler);
  Connect(socket);
  socket.Activate();
  PeerWrites("one");
  ASSERT_TRUE(inbox.WaitForBytes(3));
  socket.Deactivate();
  // The connection stayed open over the stop, so the new monitor reads from the same peer.
  socket.Activate();
  PeerWrites("two");
  ASSERT_TRUE(inbox.WaitForBytes(6));
  socket.Deactivate();
  EXPECT_EQ(inbox.Received(), "onetwo");
}

TEST_F(MonitorTest, APeerThatClosesIsReportedOnceAndEndsTheMonitor) {
  Socket socket;
  socket.SetReceiveHandler(RecordingHandler);
  socket.SetConnectionLostHandler(RecordingLossHandler);
  Connect(socket);
  socket.Activate();
  PeerWrites("last words");
  PeerCloses();
  ASSERT_TRUE(inbox.WaitForLoss());
  EXPECT_EQ(inbox.Received(), "last words");  // data before the close still arrives first
  EXPECT_EQ(std::string(socket.MonitorError()), Velbrook::SocketErrors::kConnectionLost);
  socket.Deactivate();  // joins the ended thread
  // Counted after the join, when the ended monitor can no longer add a second report.
  EXPECT_EQ(inbox.Losses(), 1);
  socket.Disconnect();
}

TEST_F(MonitorTest, AnOverridingLossHookIsCalledAndTheSocketCountsAsInactive) {
  HookSocket socket(inbox);
  Connect(socket);
  socket.Activate();
  PeerCloses();
  ASSERT_TRUE(inbox.WaitForLoss());
  // Read as soon as AddLoss has woken this thread, without a Deactivate, so the socket has to
  // count as inactive before the hook is called, not after it.
  EXPECT_FALSE(socket.Active());
  Connect(socket);
  socket.Activate();  // raises nothing: the monitor that lost the connection is over
  socket.Disconnect();
  // Still one: a Disconnect from this side is not reported as a loss.
  EXPECT_EQ(inbox.Losses(), 1);
}

TEST_F(MonitorTest, WhateverTheHandlerThrowsEndsTheMonitorAsALostConnection) {
  // The library's own text reaches MonitorError unchanged; a standard exception, an int and a null
  // text all become kReceiveHookFailed.
  struct Case {
    const char* name;
    void (*raise)();
    const char* error;
  };
  const Case cases[] = {
      {"the library's own error text", [] { Socket().Send("x"); }, kSendUnconnected},
      {"a standard exception", [] { throw std::runtime_error("handler"); }, kReceiveHookFailed},
      {"a value of no error type", [] { throw 42; }, kReceiveHookFailed},
      {"a null text", [] { throw static_cast<const char*>(nullptr); }, kReceiveHookFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the socket and so destroyed after it, which keeps it alive for as long as
    // the socket's monitor may write to it.
    Inbox calls;
    handlerInbox = &calls;
    handlerRaises = c.raise;
    ProbeSocket socket;
    socket.SetReceiveHandler(ThrowingHandler);
    socket.SetConnectionLostHandler(RecordingLossHandler);
    Connect(socket);
    PeerWrites(std::string(kChunk + 1, 't'));  // a second chunk waits behind the first
    ASSERT_TRUE(WaitUntilQueued(socket.Descriptor(), kChunk + 1));
    socket.Activate();
    ASSERT_TRUE(calls.WaitForLoss());
    // Once this returns the counts below are final: of 256 queued bytes, one read took 255 and
    // left 1.
    socket.Deactivate();
    EXPECT_EQ(calls.Chunks().size(), 1u);
    EXPECT_EQ(QueuedBytes(socket.Descriptor()), 1u);  // the monitor read no further
    EXPECT_EQ(calls.Losses(), 1);
    ASSERT_NE(socket.MonitorError(), nullptr);
    EXPECT_STREQ(socket.MonitorError(), c.error);
    socket.Disconnect();
    PeerCloses();
  }
}

TEST_F(MonitorTest, AnOverridingHookThatThrowsIsReportedThroughTheLossHook) {
  // Keeps HookSocket's loss hook, so the failure shows up in the inbox although no handler is set.
  class ThrowingHookSocket : public HookSocket {
   public:
    using HookSocket::HookSocket;

   protected:
    void InternalOnRecieve(char*, int) override { throw std::logic_error("hook"); }
  };
  ThrowingHookSocket socket(inbox);
  Connect(socket);
  socket.Activate();
  PeerWrites("x");
  ASSERT_TRUE(inbox.WaitForLoss());
  socket.Deactivate();
  EXPECT_EQ(inbox.Losses(), 1);
  EXPECT_FALSE(socket.Active());
  ASSERT_NE(socket.MonitorError(), nullptr);
  EXPECT_STREQ(socket.MonitorError(), kReceiveHookFailed);
}

TEST_F(MonitorTest, ALossHookThatThrowsEndsOnlyTheMonitor) {
  struct Case {
    const char* name;
    const char* peerWrites;  // null: the peer closes
    const char* error;
  };
  const Case cases[] = {
      {"after the handler threw", "x", kSendUnconnected},
      {"after the peer closed", nullptr, kConnectionLost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inbox calls;
    handlerInbox = &calls;
    // Matters only where the peer writes; when it just closes, no chunk arrives and the handler is
    // not called.
    handlerRaises = [] { Socket().Send("x"); };
    Socket socket;
    socket.SetReceiveHandler(ThrowingHandler);
    socket.SetConnectionLostHandler(ThrowingLossHandler);
    Connect(socket);
    socket.Activate();
    if (c.peerWrites != nullptr) {
      PeerWrites(c.peerWrites);
    } else {
      PeerCloses();
    }
    // Going on from here shows that the loss hook's exception was caught, since one escaping a
    // thread would terminate the process.
    ASSERT_TRUE(calls.WaitForLoss());
    socket.Deactivate();
    EXPECT_EQ(calls.Losses(), 1);
    ASSERT_NE(socket.MonitorError(), nullptr);
    // The first failure stays: the text thrown by the loss hook must not replace it.
    EXPECT_STREQ(socket.MonitorError(), c.error);
    socket.Disconnect();
    if (peer >= 0) PeerCloses();
  }
}

// The handler stops the monitor while a second chunk waits: that chunk must stay unread.
TEST_F(MonitorTest, AStopAskedByTheHandlerHoldsAtOnce) {
  ProbeSocket socket;
  socket.SetReceiveHandler(StoppingHandler);
  socket.SetTimeout(kWait);
  Connect(socket);
  const std::string twoChunks(kChunk + 1, 's');
  // Many rounds, because a monitor that reads once more after the stop would lose this race only
  // now and then.
  for (int round = 0; round < 2000; ++round) {
    Inbox calls;
    handlerInbox = &calls;
    PeerWrites(twoChunks);
    ASSERT_TRUE(WaitUntilQueued(socket.Descriptor(), twoChunks.size())) << "round " << round;
    socket.Activate();
    ASSERT_TRUE(calls.WaitForBytes(kChunk)) << "round " << round;
    socket.Deactivate();
    ASSERT_EQ(calls.Chunks().size(), 1u) << "round " << round;
    ASSERT_EQ(QueuedBytes(socket.Descriptor()), 1u) << "round " << round;
    // Takes the byte left over, so that the next round again starts from exactly 256 queued bytes.
    socket.Recieve(1);
  }
}

TEST_F(MonitorTest, AMonitorStartedFromTheLossHookLeavesNothingBehind) {
  const Baseline baseline;
  {
    Socket socket;
    reconnectAddress = address;
    socket.SetConnectionLostHandler(ReconnectingLossHandler);
    Connect(socket);
    socket.Activate();
    // Repetition makes a leak plain: one thread or descriptor left per reconnect would add up to
    // 50.
    for (int round = 1; round <= 50; ++round) {
      PeerCloses();
      ASSERT_TRUE(inbox.WaitForLoss(round)) << "round " << round;
      peer = listener.Accept();
      ASSERT_GE(peer, 0) << "round " << round;
    }
    socket.Disconnect();
    // The current monitor was stopped on request, so the losses of the earlier ones must not show
    // here.
    EXPECT_EQ(socket.MonitorError(), nullptr);
  }
  // This descriptor was accepted after the baseline was taken, so it has to be closed before
  // comparing.
  PeerCloses();
  EXPECT_TRUE(baseline.DescriptorsAreBack());
  EXPECT_TRUE(baseline.ThreadsAreBack());
}

TEST_F(MonitorTest, AMonitorRestartedFromTheHandlerLeavesNothingBehindAndLosesNoByte) {
  const Baseline baseline;
  std::string sent;
  {
    Socket socket;
    socket.SetReceiveHandler(RestartingHandler);
    Connect(socket);
    socket.Activate();
    for (int round = 0; round < 50; ++round) {
      // The letters run from a to z and start again, round 26 giving 'a', so a lost, doubled or
      // swapped byte changes the received string.
      const std::string next(1, static_cast<char>('a' + round % 26));
      PeerWrites(next);
      sent += next;
      ASSERT_TRUE(inbox.WaitForBytes(sent.size())) << "round " << round;
    }
    socket.Disconnect();
  }
  PeerCloses();
  EXPECT_EQ(inbox.Received(), sent);
  EXPECT_TRUE(baseline.DescriptorsAreBack());
  EXPECT_TRUE(baseline.ThreadsAreBack());
}

TEST_F(MonitorTest, ASocketDestroyedByItsOwnLossHookLeavesNothingBehind) {
  const Baseline baseline;
  for (int round = 1; round <= 50; ++round) {
    ownedByItsHook = std::make_unique<Socket>();
    ownedByItsHook->SetConnectionLostHandler(DestroyingLossHandler);
    Connect(*ownedByItsHook);
    ownedByItsHook->Activate();
    PeerCloses();
    ASSERT_TRUE(inbox.WaitForLoss(round)) << "round " << round;
  }
  EXPECT_TRUE(baseline.DescriptorsAreBack());
  EXPECT_TRUE(baseline.ThreadsAreBack());
}

}  // namespace
