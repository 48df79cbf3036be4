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

// A TCP socket bound to an ephemeral port of 127.0.0.1; listening unless asked otherwise.
// A bound socket that does not listen makes a port that refuses connections and that no
// other program can take meanwhile.
class Listener {
 public:
  explicit Listener(bool listening = true) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (listening && ::listen(fd, 8) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(fd);
      throw std::runtime_error("bind/listen");
    }
    portNumber = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int Port() const { return portNumber; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(portNumber); }

  // The next connection's descriptor, or -1 if none arrives within waitMs.
  int Accept(int waitMs = kPeerWaitMs) const {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, waitMs) <= 0) return -1;
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd = -1;
  int portNumber = 0;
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
