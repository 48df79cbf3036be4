#include "net/socket.h"

#include "net/resolve.h"
#include "net/time_limit.h"
#include "net/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace Velbrook {

namespace {

std::string ErrnoText(int error) {
  return std::strerror(error);
}

short EventFor(TlsSession::Want want) {
  return want == TlsSession::Want::kRead ? POLLIN : POLLOUT;
}

std::string AddressText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

}  // namespace

Socket::Socket() {
  OpenDescriptor();
}

// Delegating constructors: a failed connect still runs the destructor and closes the descriptor.
Socket::Socket(std::string& host, int port) : Socket() {
  Connect(host, port);
}

Socket::Socket(std::string hostAndPort) : Socket() {
  Connect(hostAndPort);
}

Socket::~Socket() {
  Disconnect();
}

void Socket::OpenDescriptor() {
  sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) Fail(SocketErrors::kCreating, ErrnoText(errno));
}

void Socket::CloseDescriptor() {
  if (tls) tls->Shutdown();
  tls.reset();
  if (sock >= 0) ::close(sock);
  sock = -1;
  connected = false;
}

Socket::DeadlineScope::DeadlineScope(Socket& socket, std::chrono::milliseconds limit)
    : socket(socket), previous(socket.deadline) {
  if (limit.count() < 0) return;
  Clock::time_point end = Clock::now() + limit;
  if (!socket.deadline || end < *socket.deadline) socket.deadline = end;
}

void Socket::Fail(const char* text, std::string detail) {
  errorDetail = std::move(detail);
  throw text;
}

bool Socket::SplitPortSuffix(std::string& hostAndPort, int& port) {
  std::size_t colon = hostAndPort.find_last_not_of("0123456789");
  if (colon == std::string::npos || hostAndPort[colon] != ':') return false;
  long number = std::strtol(hostAndPort.c_str() + colon + 1, nullptr, 10);
  port = static_cast<int>(number > INT_MAX ? INT_MAX : number);
  hostAndPort.erase(colon);
  return true;
}

void Socket::Connect(std::string& hostAndPort) {
  int port = defaultPort;
  SplitPortSuffix(hostAndPort, port);
  Connect(hostAndPort, port);
}

void Socket::Connect(std::string& host, int port) {
  DeadlineScope scope(*this, timeout);
  Deactivate();
  // A descriptor that was connected, or failed to connect, cannot be connected again.
  if (connected) CloseDescriptor();
  if (sock < 0) OpenDescriptor();
  peerHost = host;
  ResolvePeer(host, port);
  ConnectWithinLimit();
  int on = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void Socket::ResolvePeer(const std::string& host, int port) {
  peerAddress = sockaddr_in{};
  peerAddress.sin_family = AF_INET;
  peerAddress.sin_port = htons(static_cast<uint16_t>(port));
  in_addr_t literal = inet_addr(host.c_str());
  if (literal != INADDR_NONE) {
    peerAddress.sin_addr.s_addr = literal;
    return;
  }
  LookupResult found = LookUpIPv4(host, deadline);
  if (found.outcome == LookupResult::Outcome::kFound) {
    peerAddress.sin_addr = found.address;
    return;
  }
  if (found.outcome == LookupResult::Outcome::kNoSuchHost)
    Fail(SocketErrors::kResolving, "'" + host + "': " + found.reason);
  std::string within =
      found.outcome == LookupResult::Outcome::kTimedOut ? " within " + SecondsText(timeout) : "";
  Fail(SocketErrors::kResolvingTemporarily, "'" + host + "': " + found.reason + within);
}

void Socket::ConnectWithinLimit() {
  std::string where =
      AddressText(peerAddress) + " port " + std::to_string(ntohs(peerAddress.sin_port));
  // Non-blocking only while connecting, so that the wait has a limit; the descriptor is the
  // owner's blocking one again afterwards.
  const int flags = fcntl(sock, F_GETFL);
  fcntl(sock, F_SETFL, flags | O_NONBLOCK);
  int status = ::connect(sock, reinterpret_cast<const sockaddr*>(&peerAddress), sizeof peerAddress);
  int error = status == 0 ? 0 : errno;
  if (error == EINPROGRESS || error == EINTR) {
    try {
      WaitFor(POLLOUT, SocketErrors::kConnecting, "connecting to " + where);
    } catch (const char*) {
      CloseDescriptor();
      throw;
    }
    socklen_t length = sizeof error;
    getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length);
  }
  if (error != 0) {
    CloseDescriptor();
    Fail(SocketErrors::kConnecting, where + ": " + ErrnoText(error));
  }
  fcntl(sock, F_SETFL, flags);
  connected = true;
}

void Socket::WaitFor(short events, const char* failure, const std::string& context) {
  const std::optional<Clock::time_point> end =
      deadline               ? deadline
      : timeout.count() >= 0 ? std::optional<Clock::time_point>(Clock::now() + timeout)
                             : std::nullopt;
  for (;;) {
    pollfd entry{sock, events, 0};
    int ready = ::poll(&entry, 1, end ? PollWaitUntil(*end) : -1);
    if (ready > 0) return;
    if (ready == 0)
      Fail(SocketErrors::kTimedOut,
           context.empty() ? "" : context + ": not done within " + SecondsText(timeout));
    if (errno != EINTR) Fail(failure, (context.empty() ? "" : context + ": ") + ErrnoText(errno));
  }
}

std::size_t Socket::ReadSome(char* buffer, std::size_t size) {
  if (!connected) Fail(SocketErrors::kReceiveUnconnected, "");
  DeadlineScope scope(*this, timeout);
  while (tls) {
    TlsSession::Want want;
    std::size_t count = tls->Read(buffer, size, want, errorDetail);
    if (want == TlsSession::Want::kNothing) return count;
    WaitFor(EventFor(want), SocketErrors::kReading);
  }
  for (;;) {
    ssize_t count = ::recv(sock, buffer, size, MSG_DONTWAIT);
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      WaitFor(POLLIN, SocketErrors::kReading);
    } else if (errno != EINTR) {
      Fail(SocketErrors::kReading, ErrnoText(errno));
    }
  }
}

std::size_t Socket::ReadArrived(char* buffer, std::size_t size, bool& ended) {
  if (!connected) Fail(SocketErrors::kReceiveUnconnected, "");
  ended = false;
  if (tls) {
    TlsSession::Want want;
    std::size_t count = tls->Read(buffer, size, want, errorDetail);
    ended = want == TlsSession::Want::kNothing && count == 0;
    return count;
  }
  for (;;) {
    ssize_t count = ::recv(sock, buffer, size, MSG_DONTWAIT);
    if (count >= 0) {
      ended = count == 0;
      return static_cast<std::size_t>(count);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno != EINTR) Fail(SocketErrors::kReading, ErrnoText(errno));
  }
}

void Socket::WriteAll(const char* data, std::size_t size) {
  if (!connected) Fail(SocketErrors::kSendUnconnected, "");
  DeadlineScope scope(*this, timeout);
  const std::string context = "sending " + std::to_string(size) + " bytes to the server";
  if (tls) return WriteAllSecurely(data, size, context);
  WriteAllPlainly(data, size, context);
}

void Socket::WriteAllPlainly(const char* data, std::size_t size, const std::string& context) {
  std::size_t written = 0;
  do {
    ssize_t count = ::send(sock, data + written, size - written, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (count >= 0) {
      written += static_cast<std::size_t>(count);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      WaitFor(POLLOUT, SocketErrors::kSending, context);
    } else if (errno != EINTR) {
      Fail(SocketErrors::kSending, ErrnoText(errno));
    }
  } while (written < size);
}

void Socket::WriteAllSecurely(const char* data, std::size_t size, const std::string& context) {
  std::size_t written = 0;
  while (written < size) {
    TlsSession::Want want;
    written += tls->Write(data + written, size - written, want, errorDetail);
    if (want != TlsSession::Want::kNothing)
      WaitFor(EventFor(want), SocketErrors::kSending, context);
  }
}

void Socket::StartTls(const TlsSettings& settings) {
  if (!connected) Fail(SocketErrors::kTlsUnconnected, "");
  if (active) Fail(SocketErrors::kActivateTls, "");
  auto session = std::make_unique<TlsSession>(sock, peerHost, settings, errorDetail);
  DeadlineScope scope(*this, timeout);
  for (;;) {
    TlsSession::Want want = session->Handshake(errorDetail);
    if (want == TlsSession::Want::kNothing) break;
    WaitFor(EventFor(want), TlsErrors::kHandshake, "TLS handshake with " + peerHost);
  }
  tls = std::move(session);
}

std::string Socket::TlsDescription() const {
  return tls ? tls->Description() : "";
}

bool Socket::PeerIsLoopback() const {
  return (ntohl(peerAddress.sin_addr.s_addr) >> 24) == 127;
}

void Socket::Disconnect() {
  Deactivate();
  CloseDescriptor();
}

void Socket::Send(const std::string& data) {
  WriteAll(data.data(), data.size());
}

std::string Socket::Recieve(int size) {
  if (!connected) Fail(SocketErrors::kReceiveUnconnected, "");
  if (size < 0) return std::string();
  std::string result(static_cast<std::size_t>(size) + 1, ' ');
  std::size_t count = size > 0 ? ReadSome(&result[0], static_cast<std::size_t>(size)) : 0;
  result[count] = '\0';
  return result;
}

std::string Socket::RemoteIP() {
  if (!connected) Fail(SocketErrors::kRemoteIPUnconnected, "");
  return AddressText(peerAddress);
}

std::string Socket::LocalAddressLiteral() const {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &length) != 0) return "[127.0.0.1]";
  return "[" + AddressText(local) + "]";
}

}  // namespace Velbrook
