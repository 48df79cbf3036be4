// A scripted SMTP server on loopback, and the session settings the tests use with it.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

#include "loopback_peer.h"
#include "mail/smtp.h"

namespace VelbrookTest {

inline const std::string kGreeting = "220 mail.example ready\r\n";
inline const std::string kOk = "250 ok\r\n";
inline const std::string kGoAhead = "354 go ahead\r\n";
inline const std::string kBye = "221 bye\r\n";

// An SMTP server that answers from a script and records every byte the client writes. The
// first reply is the greeting; each later one answers one command line, or the end of the
// message data after a 354. Once the script is used up it only records, until the client
// closes. Every connection gets the whole script.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> script, int connections = 1)
      : replies(std::move(script)),
        peer(
            listener, [this](int fd, int) { received.push_back(Converse(fd)); }, connections) {}

  std::string Address() const { return listener.Address(); }

  // What the client wrote on each connection, once the peer is done.
  const std::vector<std::string>& Received() {
    peer.Join();
    return received;
  }
  std::string ReceivedOnFirst() {
    const std::vector<std::string>& all = Received();
    return all.empty() ? "(no connection)" : all[0];
  }

 private:
  std::string Converse(int fd) {
    std::size_t next = 0;
    bool inData = false;
    std::string all;
    std::string pending;
    auto answer = [&] {
      if (next == replies.size()) return;
      const std::string& reply = replies[next++];
      WriteAllTo(fd, reply);
      inData = reply.compare(0, 3, "354") == 0;
    };
    answer();
    char chunk[4096];
    for (;;) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, kPeerWaitMs) <= 0) break;
      ssize_t count = ::recv(fd, chunk, sizeof chunk, 0);
      if (count <= 0) break;
      all.append(chunk, static_cast<std::size_t>(count));
      pending.append(chunk, static_cast<std::size_t>(count));
      for (std::size_t end; (end = pending.find("\r\n")) != std::string::npos;) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 2);
        if (!inData || line == ".") answer();
      }
    }
    return all;
  }

  Listener listener;
  std::vector<std::string> replies;
  std::vector<std::string> received;
  PeerThread peer;
};

inline Velbrook::SessionOptions TestOptions() {
  Velbrook::SessionOptions options;
  options.timeout = std::chrono::seconds(5);
  options.dataEndTimeout = std::chrono::seconds(5);
  options.heloName = "client.example";
  return options;
}

inline std::vector<std::string> Script(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> script;
  for (const auto& part : parts) script.insert(script.end(), part.begin(), part.end());
  return script;
}

inline const std::vector<std::string> kTransaction = {kOk, kOk, kGoAhead, kOk};

}  // namespace VelbrookTest
