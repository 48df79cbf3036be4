// Real TCP peers on 127.0.0.1 for socket and session tests.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace VelbrookTest {

// Bounds every wait of a peer, so that a faulty client fails a test instead of hanging it.
constexpr int kPeerWaitMs = 5000;

inline int DirectoryEntryCount(const char* path) {
  int count = 0;
  DIR* dir = opendir(path);
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

inline int OpenDescriptorCount() {
  return DirectoryEntryCount("/proc/self/fd") - 1;  // the directory's own descriptor
}

inline int ThreadCount() {
  return DirectoryEntryCount("/proc/self/task");
}

// A TCP socket bound to an ephemeral port of 127.0.0.1 (or ::1); listening unless asked
// otherwise. A bound socket that does not listen makes a port that refuses connections and
// that no other program can take meanwhile.
class Listener {
 public:
  enum Family { kIPv4, kIPv6 };

  explicit Listener(bool listening = true, Family family = kIPv4, int backlog = 8)
      : family(family) {
    fd = ::socket(family == kIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_storage address = Loopback();
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        (listening && ::listen(fd, backlog) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(fd);
      throw std::runtime_error("bind/listen");
    }
    portNumber = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
  ~Listener() { ::close(fd); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int Port() const { return portNumber; }
  std::string Address() const {
    return (family == kIPv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(portNumber);
  }

  // The next connection's descriptor, or -1 if none arrives within waitMs.
  int Accept(int waitMs = kPeerWaitMs) const {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, waitMs) <= 0) return -1;
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  sockaddr_storage Loopback() const {
    sockaddr_storage storage{};
    if (family == kIPv6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    return storage;
  }

  Family family;
  int fd = -1;
  int portNumber = 0;
};

// A port that neither accepts nor refuses: its backlog is full, so the system drops every
// further SYN, as it would for a host that has gone away.
class DeadPort {
 public:
  DeadPort() : listener(true, Listener::kIPv4, 0) {
    for (int i = 0; i < 16; ++i) {
      fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(listener.Port()));
      ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
      pollfd entry{fillers.back(), POLLOUT, 0};
      if (::poll(&entry, 1, 300) == 0) return;  // this one waits: the backlog is full
    }
    throw std::runtime_error("the backlog never filled");
  }
  ~DeadPort() {
    for (int filler : fillers) ::close(filler);
  }
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;

  int Port() const { return listener.Port(); }

 private:
  Listener listener;
  std::vector<int> fillers;
};

// Everything the other end writes until it closes (then *closed is set), or until it is
// silent for waitMs.
inline std::string ReadUntilClosed(int fd, bool* closed = nullptr, int waitMs = kPeerWaitMs) {
  std::string received;
  char chunk[4096];
  if (closed != nullptr) *closed = false;
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, waitMs) <= 0) break;
    ssize_t count = ::recv(fd, chunk, sizeof chunk, 0);
    if (count <= 0) {
      if (closed != nullptr) *closed = true;
      break;
    }
    received.append(chunk, static_cast<std::size_t>(count));
  }
  return received;
}

inline void WriteAllTo(int fd, const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t count = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
    if (count <= 0) return;
    written += static_cast<std::size_t>(count);
  }
}

// A thread that accepts connections on a Listener and hands each to a handler; joined, and
// every accepted descriptor closed, before the object is gone.
class PeerThread {
 public:
  using Handler = std::function<void(int fd, int index)>;

  PeerThread(const Listener& listener, Handler handler, int connections = 1)
      : thread([&listener, handler = std::move(handler), connections] {
          for (int index = 0; index < connections; ++index) {
            int fd = listener.Accept();
            if (fd < 0) return;
            handler(fd, index);
            ::close(fd);
          }
        }) {}
  ~PeerThread() { Join(); }
  PeerThread(const PeerThread&) = delete;
  PeerThread& operator=(const PeerThread&) = delete;

  void Join() {
    if (thread.joinable()) thread.join();
  }

 private:
  std::thread thread;
};

}  // namespace VelbrookTest
