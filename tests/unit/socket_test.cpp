/*
 * Checks a client socket against real peers on the loopback interface instead of mocks. A test
 * usually opens a listener, hands it to a peer thread that runs a small handler on the accepted
 * connection, then connects from its own thread and compares what was received or thrown. Errors
 * are compared by their exact text, and sometimes by the detail the socket keeps after the throw.
 * Results that a handler writes into a test's local variables are read only after the peer is
 * joined. The socket is declared after its peer, so it is destroyed first, which ends a handler
 * waiting for the client to close.
 */
#include "net/socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "loopback_peer.h"
#include "thrown_text.h"

namespace {

using namespace std::chrono_literals;
using Velbrook::Socket;
using namespace Velbrook::SocketErrors;
using VelbrookTest::Listener;
using VelbrookTest::OpenDescriptorCount;
using VelbrookTest::PeerThread;
using VelbrookTest::ReadUntilClosed;
using VelbrookTest::ThrownText;
using VelbrookTest::WriteAllTo;

// Makes inherited members callable from the tests through using-declarations, without changing how
// they behave. The inherited constructors keep the access they have in the base, since a
// using-declaration does not widen that.
class TestSocket : public Socket {
 public:
  using Socket::DefaultPort;
  using Socket::Descriptor;
  using Socket::SetDefaultPort;
  using Socket::Socket;
};

// Sends a greeting on each connection, then waits for the client to close.
PeerThread::Handler Greeter(std::string greeting) {
  // The greeting is captured by value because the handler runs on the peer's thread after Greeter
  // has returned. Waiting for the close keeps the peer from ending the stream while the client
  // still reads.
  return [greeting](int fd, int) {
    WriteAllTo(fd, greeting);
    ReadUntilClosed(fd);
  };
}

std::string ReceivedText(Socket& socket, int size = 64) {
  // Recieve returns the bytes read, a NUL, then spaces up to size + 1 characters: "hello" with
  // size 64 comes back as 5 bytes, the NUL and 59 spaces. Cutting at the first NUL leaves "hello",
  // and a closed peer gives "". This makes a single Recieve call, so it suits short greetings
  // only.
  std::string received = socket.Recieve(size);
  return received.substr(0, received.find('\0'));
}

TEST(SocketSplitPortSuffix, CutsOnlyATrailingColonAndDigits) {
  struct Case {
    const char* input;
    bool split;
    const char* host;
    int port;
  };
  // The cut is at the last colon, and only if nothing but digits follows: "a:b:25" gives "a:b" and
  // 25, while "[2001:db8::1]" stays whole because "1]" is not all digits. No digits at all count
  // as port 0. The number is not reduced to 16 bits here, so 70000 stays 70000, and one too large
  // for an int stops at INT_MAX.
  const Case cases[] = {
      {"relay:2525", true, "relay", 2525},
      {"relay:", true, "relay", 0},
      {"a:b:25", true, "a:b", 25},
      {"relay:25x", false, "relay:25x", -1},
      {"relay", false, "relay", -1},
      {"", false, "", -1},
      {"relay:70000", true, "relay", 70000},
      {"relay:99999999999999999999", true, "relay", INT_MAX},
      {"127.0.0.1:25", true, "127.0.0.1", 25},
      {"127.0.0.1", false, "127.0.0.1", -1},
      {"[::1]:25", true, "[::1]", 25},
      {"[2001:db8::1]", false, "[2001:db8::1]", -1},
      {"::1:587", true, "::1", 587},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::string text = c.input;
    // Starting from -1 shows that a text without a suffix leaves the caller's port untouched,
    // which 0 could not show, being the result for "relay:".
    int port = -1;
    EXPECT_EQ(Socket::SplitPortSuffix(text, port), c.split);
    EXPECT_EQ(text, c.host);
    EXPECT_EQ(port, c.port);
  }
}

TEST(SocketConnect, EveryWayOfNamingThePeerReachesIt) {
  struct Case {
    const char* name;
    // The port is a parameter because it is known only once the case's listener exists. The socket
    // comes back on the heap so that cases can differ in the constructor they use.
    std::function<std::unique_ptr<TestSocket>(int port)> open;
  };
  const Case cases[] = {
      {"Connect(host, port)",
       [](int port) {
         auto socket = std::make_unique<TestSocket>();
         std::string host = "127.0.0.1";
         socket->Connect(host, port);
         return socket;
       }},
      {"Connect(\"127.0.0.1:P\")",
       [](int port) {
         auto socket = std::make_unique<TestSocket>();
         std::string where = "127.0.0.1:" + std::to_string(port);
         socket->Connect(where);
         return socket;
       }},
      {"Connect(\"localhost:P\")",
       [](int port) {
         auto socket = std::make_unique<TestSocket>();
         std::string where = "localhost:" + std::to_string(port);
         socket->Connect(where);
         return socket;
       }},
      {"port + 65536 keeps its low 16 bits",
       [](int port) {
         auto socket = std::make_unique<TestSocket>();
         // With a listener on port 40000 the text says 105536, whose low 16 bits are 40000 again.
         // The reduction belongs to connecting, as SplitPortSuffix hands on the full number.
         std::string where = "127.0.0.1:" + std::to_string(port + 65536);
         socket->Connect(where);
         return socket;
       }},
      {"no suffix uses defaultPort",
       [](int port) {
         auto socket = std::make_unique<TestSocket>();
         socket->SetDefaultPort(port);
         std::string where = "127.0.0.1";
         socket->Connect(where);
         return socket;
       }},
      {"Socket(hostAndPort)",
       [](int port) { return std::make_unique<TestSocket>("127.0.0.1:" + std::to_string(port)); }},
      {"Socket(host, port)",
       [](int port) {
         std::string host = "127.0.0.1";
         return std::make_unique<TestSocket>(host, port);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener listener;
    PeerThread peer(listener, Greeter("hello"));
    std::unique_ptr<TestSocket> socket = c.open(listener.Port());
    EXPECT_EQ(ReceivedText(*socket), "hello");
    EXPECT_EQ(socket->RemoteIP(), "127.0.0.1");
  }
}

TEST(SocketConnect, HostAndPortLeavesTheHostInTheCallersString) {
  Listener listener;
  PeerThread peer(listener, Greeter("hello"));
  TestSocket socket;
  std::string where = listener.Address();
  // Connect cuts the port suffix from the string it is given. A caller that connects again with
  // the same string would therefore reach the default port, not the one first named.
  socket.Connect(where);
  EXPECT_EQ(where, "127.0.0.1");
}

TEST(SocketConnect, DefaultPortIsTheSmtpPort) {
  TestSocket socket;
  EXPECT_EQ(socket.DefaultPort(), 25);
}

class PeerSocket : public TestSocket {
 public:
  using Socket::LocalAddressLiteral;
  using Socket::PeerIsLoopback;
  using TestSocket::TestSocket;
};

TEST(SocketConnect, ReachesEitherFamilyAndNamesBothEnds) {
  struct Case {
    const char* name;
    Listener::Family family;
    const char* remote;
    const char* local;
  };
  // The remote address is bare, while the local one is in the bracketed form SMTP uses for address
  // literals. There an IPv6 address carries the tag "IPv6:", so "::1" becomes "[IPv6:::1]" with
  // three colons in a row.
  const Case cases[] = {
      {"IPv4", Listener::kIPv4, "127.0.0.1", "[127.0.0.1]"},
      {"IPv6", Listener::kIPv6, "::1", "[IPv6:::1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener listener(true, c.family);
    PeerThread peer(listener, Greeter("hello"));
    PeerSocket socket;
    std::string where = listener.Address();
    socket.Connect(where);
    EXPECT_EQ(ReceivedText(socket), "hello");
    EXPECT_EQ(socket.RemoteIP(), c.remote);
    EXPECT_EQ(socket.LocalAddressLiteral(), c.local);
    EXPECT_TRUE(socket.PeerIsLoopback());
  }
}

TEST(SocketConnect, RefusesWhatNoAddressOfTheAllowedFamiliesCanReach) {
  struct Case {
    const char* host;
    Velbrook::AddressFamily family;
    const char* detail;
  };
  // Brackets announce a literal address, so "[localhost]" is refused even when both families are
  // allowed, rather than looked up as a name. All three cases fail while resolving, before port 25
  // is contacted.
  const Case cases[] = {
      {"[::1]", Velbrook::AddressFamily::kIPv4,
       "'::1' is an IPv6 address, and only IPv4 may be used"},
      {"127.0.0.1", Velbrook::AddressFamily::kIPv6,
       "'127.0.0.1' is an IPv4 address, and only IPv6 may be used"},
      {"[localhost]", Velbrook::AddressFamily::kAny, "'[localhost]': not an IP address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    TestSocket socket;
    socket.SetAddressFamily(c.family);
    std::string host = c.host;
    EXPECT_EQ(ThrownText([&] { socket.Connect(host, 25); }), kResolving);
    EXPECT_EQ(socket.LastErrorDetail(), c.detail);
  }
}

TEST(SocketConnect, ADeadAddressTimesOutNamingItAndTheLimit) {
  VelbrookTest::DeadPort dead;
  TestSocket socket;
  socket.SetTimeout(300ms);
  std::string host = "127.0.0.1";
  EXPECT_EQ(ThrownText([&] { socket.Connect(host, dead.Port()); }), kTimedOut);
  // The detail gives the limit in whole seconds, rounded up: 300 ms reads as 1 s, where cutting it
  // off would give 0 s.
  EXPECT_EQ(socket.LastErrorDetail(), "connecting to 127.0.0.1 port " +
                                          std::to_string(dead.Port()) + ": not done within 1 s");
}

TEST(SocketConnect, RefusedConnectionNamesThePortAndTheReason) {
  Listener refusing(false);
  TestSocket socket;
  std::string host = "127.0.0.1";
  EXPECT_EQ(ThrownText([&] { socket.Connect(host, refusing.Port()); }), kConnecting);
  EXPECT_NE(socket.LastErrorDetail().find(std::to_string(refusing.Port())), std::string::npos)
      << socket.LastErrorDetail();
  EXPECT_NE(socket.LastErrorDetail().find("Connection refused"), std::string::npos)
      << socket.LastErrorDetail();
}

TEST(SocketConnect, ReconnectsAfterDisconnect) {
  Listener listener;
  // Numbering the greetings shows which connection the client is reading from, so the second check
  // cannot pass on bytes left from the first.
  PeerThread peer(
      listener,
      [](int fd, int index) {
        WriteAllTo(fd, "connection " + std::to_string(index));
        ReadUntilClosed(fd);
      },
      2);
  TestSocket socket;
  std::string host = "127.0.0.1";
  socket.Connect(host, listener.Port());
  EXPECT_EQ(ReceivedText(socket), "connection 0");
  socket.Disconnect();
  EXPECT_EQ(ThrownText([&] { socket.RemoteIP(); }), kRemoteIPUnconnected);
  socket.Connect(host, listener.Port());
  EXPECT_EQ(ReceivedText(socket), "connection 1");
}

TEST(SocketConnect, ReconnectsAfterAFailedConnect) {
  Listener refusing(false);
  Listener listener;
  PeerThread peer(listener, Greeter("hello"));
  TestSocket socket;
  std::string host = "127.0.0.1";
  EXPECT_EQ(ThrownText([&] { socket.Connect(host, refusing.Port()); }), kConnecting);
  socket.Connect(host, listener.Port());
  EXPECT_EQ(ReceivedText(socket), "hello");
  // A failed attempt must not cost the socket its close-on-exec flag, whether or not it now works
  // on a new descriptor.
  EXPECT_TRUE(fcntl(socket.Descriptor(), F_GETFD) & FD_CLOEXEC);
}

TEST(SocketConnect, ConnectOnAConnectedSocketClosesTheFirstConnection) {
  Listener listener;
  bool firstClosed = false;
  PeerThread peer(
      listener,
      [&firstClosed](int fd, int index) {
        if (index == 0) {
          ReadUntilClosed(fd, &firstClosed);
        } else {
          WriteAllTo(fd, "second");
          ReadUntilClosed(fd);
        }
      },
      2);
  // Taken once the listener is open but before the socket exists. The peer's accepted descriptors
  // belong to this same process, so the final count has to wait for Join. The socket is still
  // alive at that point, which shows that Disconnect itself gives the descriptor up.
  const int descriptors = OpenDescriptorCount();
  TestSocket socket;
  std::string host = "127.0.0.1";
  socket.Connect(host, listener.Port());
  socket.Connect(host, listener.Port());
  EXPECT_EQ(ReceivedText(socket), "second");
  socket.Disconnect();
  peer.Join();
  EXPECT_TRUE(firstClosed);
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

TEST(SocketResources, NoDescriptorOutlivesItsSocket) {
  Listener refusing(false);
  const int before = OpenDescriptorCount();
  // The exception leaves the constructor, so the caller has no object to destroy and the
  // descriptor must already be closed by then.
  EXPECT_EQ(ThrownText([&] { TestSocket socket("127.0.0.1:" + std::to_string(refusing.Port())); }),
            kConnecting);
  EXPECT_EQ(OpenDescriptorCount(), before);
  { TestSocket neverConnected; }
  // A socket owns a descriptor from construction on, so one that never connected has something to
  // close too.
  EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST(SocketResources, DescriptorIsClosedOnExec) {
  TestSocket socket;
  // This has to stop the test on failure: fcntl returns -1 for a bad descriptor, and -1 has the
  // FD_CLOEXEC bit set, so the next check would pass wrongly.
  ASSERT_GE(socket.Descriptor(), 0);
  EXPECT_TRUE(fcntl(socket.Descriptor(), F_GETFD) & FD_CLOEXEC);
}

// A subclass that reads or writes the descriptor itself gets blocking calls, never EAGAIN.
TEST(SocketResources, DescriptorIsBlockingForItsOwner) {
  Listener listener;
  PeerThread peer(listener, Greeter("hello"));
  TestSocket socket;
  EXPECT_FALSE(fcntl(socket.Descriptor(), F_GETFL) & O_NONBLOCK);
  std::string address = listener.Address();
  socket.Connect(address);
  // Checked again after connecting, because a connect under a time limit must not leave O_NONBLOCK
  // set behind it.
  EXPECT_FALSE(fcntl(socket.Descriptor(), F_GETFL) & O_NONBLOCK);
  char greeting[5] = {};
  EXPECT_EQ(::recv(socket.Descriptor(), greeting, sizeof greeting, MSG_WAITALL), 5);
  socket.Disconnect();
}

TEST(SocketUnconnected, OperationsRaiseTheirUnconnectedTexts) {
  struct Case {
    const char* name;
    std::function<void(Socket&)> operation;
    const char* text;
  };
  // The empty and out-of-range arguments show that the connection is checked first. On a connected
  // socket the same calls raise nothing.
  const Case cases[] = {
      {"RemoteIP", [](Socket& s) { s.RemoteIP(); }, kRemoteIPUnconnected},
      {"Send", [](Socket& s) { s.Send("x"); }, kSendUnconnected},
      {"Send empty", [](Socket& s) { s.Send(""); }, kSendUnconnected},
      {"Recieve", [](Socket& s) { s.Recieve(10); }, kReceiveUnconnected},
      {"Recieve(0)", [](Socket& s) { s.Recieve(0); }, kReceiveUnconnected},
      {"Recieve(INT_MIN)", [](Socket& s) { s.Recieve(INT_MIN); }, kReceiveUnconnected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSocket socket;
    EXPECT_EQ(ThrownText([&] { c.operation(socket); }), c.text);
  }
}

TEST(SocketRecieve, PadsTheResultAfterATerminatingNul) {
  Listener listener;
  PeerThread peer(listener, Greeter("abc"));
  TestSocket socket(listener.Address());
  // The length is spelled out because the literal holds a NUL, at which the string would otherwise
  // end: 3 bytes, the NUL and 7 spaces make 11.
  EXPECT_EQ(socket.Recieve(10), std::string("abc\0       ", 11));
  // The greeting is used up and the peer is silent, so a size of 0 must return just the NUL
  // without waiting for data.
  EXPECT_EQ(socket.Recieve(0), std::string(1, '\0'));
}

TEST(SocketRecieve, ANegativeSizeGivesAnEmptyResultAndReadsNothing) {
  Listener listener;
  PeerThread peer(listener, Greeter("abc"));
  TestSocket socket(listener.Address());
  for (int size : {-1, -2, -256, INT_MIN}) {
    SCOPED_TRACE(size);
    // The placeholder tells an empty result from a call that never assigned one.
    std::string received = "(not assigned)";
    EXPECT_EQ(ThrownText([&] { received = socket.Recieve(size); }), VelbrookTest::kNothingThrown);
    EXPECT_EQ(received, "");
  }
  EXPECT_EQ(ReceivedText(socket), "abc");
}

TEST(SocketRecieve, PeerClosedGivesALeadingNul) {
  Listener listener;
  PeerThread peer(listener, [](int, int) {});
  TestSocket socket(listener.Address());
  std::string received = socket.Recieve(10);
  // The size is needed as well as the first character: an empty string also yields NUL at index 0,
  // and that is the result for a negative size, not for a closed peer.
  ASSERT_EQ(received.size(), 11u);
  EXPECT_EQ(received[0], '\0');
}

TEST(SocketRecieve, SilentPeerTimesOut) {
  Listener listener;
  PeerThread peer(listener, [](int fd, int) { ReadUntilClosed(fd); });
  TestSocket socket(listener.Address());
  socket.SetTimeout(150ms);
  EXPECT_EQ(ThrownText([&] { socket.Recieve(10); }), kTimedOut);
}

TEST(SocketSend, DeliversEveryByteInOrderToASlowReader) {
  // At 6 MiB the payload is meant to outgrow the socket buffers, so that Send has to carry on
  // after partial writes. The pattern does not line up with power-of-two blocks: byte 0 is 0 but
  // byte 16384 is 236, so a lost or swapped chunk shows.
  std::string payload(6 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<char>((i * 7 + i / 4093) % 251);
  std::string received;
  Listener listener;
  PeerThread peer(listener, [&received](int fd, int) {
    char chunk[16384];
    for (int reads = 1;; ++reads) {
      ssize_t count = ::recv(fd, chunk, sizeof chunk, 0);
      if (count <= 0) break;
      received.append(chunk, static_cast<std::size_t>(count));
      // A pause after every 8 reads, at most 128 KiB, keeps the reader behind the sender.
      if (reads % 8 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  TestSocket socket(listener.Address());
  socket.SetTimeout(5s);
  socket.Send(payload);
  // Closing makes the peer's recv return 0 and its loop end. Without it, Join would wait on a
  // reader that still expects data.
  socket.Disconnect();
  peer.Join();
  ASSERT_EQ(received.size(), payload.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing both 6 MiB strings.
  EXPECT_TRUE(received == payload);
}

TEST(SocketSend, EmptyDataOnAConnectedSocketIsNoError) {
  Listener listener;
  std::string received;
  PeerThread peer(listener, [&received](int fd, int) { received = ReadUntilClosed(fd); });
  TestSocket socket(listener.Address());
  EXPECT_EQ(ThrownText([&] { socket.Send(""); }), VelbrookTest::kNothingThrown);
  socket.Send("after");
  socket.Disconnect();
  peer.Join();
  EXPECT_EQ(received, "after");
}

TEST(SocketSend, WritingToAClosedPeerRaisesInsteadOfKillingTheProcess) {
  struct sigaction previous {};
  struct sigaction byDefault {};
  // The default action for SIGPIPE ends the process. Setting it here makes the test meaningful
  // even where the signal was being ignored, and the previous action is put back at the end.
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &byDefault, &previous), 0);

  Listener listener;
  PeerThread peer(listener, [](int, int) {});
  TestSocket socket(listener.Address());
  peer.Join();
  ReceivedText(socket);  // the peer's end of stream: it has closed
  std::string text = VelbrookTest::kNothingThrown;
  const std::string block(4096, 'x');
  // The first sends after the peer closes can still succeed, since the kernel accepts the data
  // before it learns that the other end is gone. The loop goes on until a send raises, for at most
  // 1000 blocks or about 4 MB.
  for (int attempt = 0; attempt < 1000 && text == VelbrookTest::kNothingThrown; ++attempt)
    text = ThrownText([&] { socket.Send(block); });
  EXPECT_EQ(text, kSending);

  sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
