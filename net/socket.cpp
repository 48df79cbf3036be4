/*
 * Connects to a server and moves bytes over the connection, plainly or through TLS, within a time
 * limit. Connect finds the addresses with AddressesOf and races them in ConnectToFirst; from then
 * on sock, connected and the optional tls decide how reads and writes work. They use non-blocking
 * calls and leave the waiting to WaitFor, which obeys the deadline a DeadlineScope sets for the
 * whole operation. Errors found here leave through Fail, which keeps the particulars in
 * errorDetail and throws a fixed text.
 */
#include "net/socket.h"

#include "net/connect_race.h"
#include "net/resolve.h"
#include "net/time_limit.h"
#include "net/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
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

bool IsBracketed(const std::string& host) {
  return host.size() >= 2 && host.front() == '[' && host.back() == ']';
}

// An address literal in brackets, as in "[2001:db8::1]:25", without them.
std::string WithoutBrackets(const std::string& host) {
  return IsBracketed(host) ? host.substr(1, host.size() - 2) : host;
}

std::string Joined(const std::vector<std::string>& parts, const char* separator) {
  std::string joined;
  for (const std::string& part : parts) joined += (joined.empty() ? "" : separator) + part;
  return joined;
}

// Callers use this only when a single family is required; kAny would be named IPv4.
const char* AllowedFamilyName(AddressFamily allowed) {
  return allowed == AddressFamily::kIPv6 ? "IPv6" : "IPv4";
}

// The descriptor without blocking while it lives, as the owner had it afterwards.
class NonBlocking {
 public:
  explicit NonBlocking(int descriptor) : descriptor(descriptor), flags(fcntl(descriptor, F_GETFL)) {
    fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
  }
  // Runs on an exception too, so a failed send also leaves the descriptor's flags as they were.
  ~NonBlocking() { fcntl(descriptor, F_SETFL, flags); }
  NonBlocking(const NonBlocking&) = delete;
  NonBlocking& operator=(const NonBlocking&) = delete;

 private:
  int descriptor;
  int flags;
};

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
  // The session works on sock, so it ends before the descriptor closes. With sock at -1
  // afterwards, a second call closes nothing.
  if (tls) tls->Shutdown();
  tls.reset();
  if (sock >= 0) ::close(sock);
  sock = -1;
  connected = false;
}

Socket::DeadlineScope::DeadlineScope(Socket& socket, std::chrono::milliseconds limit)
    : socket(socket), previous(socket.deadline) {
  // A negative limit adds none of its own, and the surrounding deadline stays in force.
  if (limit.count() < 0) return;
  Clock::time_point end = Clock::now() + limit;
  // A nested scope can only bring the deadline forward: with 2 s left outside, an inner limit of 5
  // s changes nothing, so one slow step cannot stretch the whole operation.
  if (!socket.deadline || end < *socket.deadline) socket.deadline = end;
}

void Socket::Fail(const char* text, std::string detail) {
  errorDetail = std::move(detail);
  throw text;
}

bool Socket::SplitPortSuffix(std::string& hostAndPort, int& port) {
  // Finds the last character that is no digit. In "mail:25" it is the colon, so port becomes 25
  // and the host "mail"; in "[::1]" it is the bracket, so nothing is split off.
  std::size_t colon = hostAndPort.find_last_not_of("0123456789");
  if (colon == std::string::npos || hostAndPort[colon] != ':') return false;
  long number = std::strtol(hostAndPort.c_str() + colon + 1, nullptr, 10);
  // A number too large for int is held at INT_MAX rather than wrapped by the cast.
  port = static_cast<int>(number > INT_MAX ? INT_MAX : number);
  hostAndPort.erase(colon);
  return true;
}

// Cuts the port off the caller's own string, which holds just the host afterwards. Without a port,
// defaultPort applies.
void Socket::Connect(std::string& hostAndPort) {
  int port = defaultPort;
  SplitPortSuffix(hostAndPort, port);
  Connect(hostAndPort, port);
}

void Socket::Connect(std::string& host, int port) {
  // Opened before the lookup, so that resolving and connecting share one limit instead of getting
  // one each.
  DeadlineScope scope(*this, timeout);
  Deactivate();
  if (connected) CloseDescriptor();
  peerHost = WithoutBrackets(host);
  ConnectToFirst(AddressesOf(host), port);
  int on = 1;
  // Lets small writes go out at once instead of waiting until earlier data is acknowledged.
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

std::vector<Endpoint> Socket::AddressesOf(const std::string& host) {
  const std::string name = WithoutBrackets(host);
  Endpoint literal;
  if (!ParseAddressLiteral(name, literal)) {
    // Brackets promise an address, so a bracketed name is refused rather than looked up.
    if (IsBracketed(host)) Fail(SocketErrors::kResolving, "'" + host + "': not an IP address");
    return LookUp(name);
  }
  if (!FamilyAllowed(addressFamily, literal.Family())) {
    Fail(SocketErrors::kResolving, "'" + name + "' is an " + FamilyName(literal.Family()) +
                                       " address, and only " + AllowedFamilyName(addressFamily) +
                                       " may be used");
  }
  return {literal};
}

std::vector<Endpoint> Socket::LookUp(const std::string& name) {
  LookupResult found = LookUpAddresses(name, addressFamily, deadline);
  if (found.outcome == LookupResult::Outcome::kFound) return std::move(found.addresses);
  std::string detail = "'" + name + "': ";
  if (addressFamily != AddressFamily::kAny)
    detail += std::string("no ") + AllowedFamilyName(addressFamily) + " address: ";
  detail += found.reason;
  if (found.outcome == LookupResult::Outcome::kNoSuchHost) {
    // Without brackets, "2001:db8::1" given as host and port loses its last group to the port, and
    // the "2001:db8:" that is left ends up here.
    if (name.find(':') != std::string::npos)
      detail += " (an IPv6 address with a port goes in brackets, as in [2001:db8::1]:25)";
    Fail(SocketErrors::kResolving, detail);
  }
  if (found.outcome == LookupResult::Outcome::kTimedOut)
    detail += " within " + SecondsText(timeout);
  Fail(SocketErrors::kResolvingTemporarily, detail);
}

void Socket::ConnectToFirst(std::vector<Endpoint> candidates, int port) {
  for (Endpoint& candidate : candidates) candidate.SetPort(port);
  // Needs at least one candidate, which AddressesOf ensures: a literal gives one, and kFound comes
  // only with addresses. The first stands as the peer until a winner is known.
  SetPeer(candidates.front());
  RaceOutcome race = ConnectFirst(candidates, deadline);
  if (race.connected.Get() < 0) FailConnecting(race);
  // The winner replaces the descriptor the constructor opened, whose family may not fit.
  if (sock >= 0) ::close(sock);
  sock = race.connected.Release();
  SetPeer(race.winner);
  connected = true;
}

// One line for every address tried, so that a host with several shows why each failed.
void Socket::FailConnecting(const RaceOutcome& race) {
  std::vector<std::string> parts;
  if (!race.unfinished.empty()) {
    parts.push_back("connecting to " + Joined(race.unfinished, ", ") + ": not done within " +
                    SecondsText(timeout));
  }
  parts.insert(parts.end(), race.failures.begin(), race.failures.end());
  if (!race.untried.empty()) parts.push_back(Joined(race.untried, ", ") + ": not tried");
  // Unfinished or untried addresses remain only when the deadline cut the race short. If each
  // address failed by itself, the text is kConnecting.
  const bool timedOut = !race.unfinished.empty() || !race.untried.empty();
  Fail(timedOut ? SocketErrors::kTimedOut : SocketErrors::kConnecting, Joined(parts, "; "));
}

// The structure of the other family is zeroed, which is how Peer knows which one counts.
void Socket::SetPeer(const Endpoint& peer) {
  peerAddress = peer.Family() == AF_INET ? peer.IPv4() : sockaddr_in{};
  peerAddress6 = peer.Family() == AF_INET6 ? peer.IPv6() : sockaddr_in6{};
}

Endpoint Socket::Peer() const {
  return peerAddress6.sin6_family == AF_INET6 ? Endpoint(peerAddress6) : Endpoint(peerAddress);
}

void Socket::WaitFor(short events, const char* failure, const std::string& context) {
  // A deadline already set rules; otherwise this wait gets the full timeout, or no end if that is
  // negative. It is fixed before the loop, so that a signal does not restart the time.
  const std::optional<Clock::time_point> end =
      deadline               ? deadline
      : timeout.count() >= 0 ? std::optional<Clock::time_point>(Clock::now() + timeout)
                             : std::nullopt;
  for (;;) {
    pollfd entry{sock, events, 0};
    int ready = ::poll(&entry, 1, end ? PollWaitUntil(*end) : -1);
    // An error or hangup counts as ready too; the caller's next call on the socket then reports
    // it.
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
  // TLS is tried before waiting, as the session may already hold decrypted data that poll cannot
  // see. A read may also need to write first, hence EventFor.
  while (tls) {
    TlsSession::Want want;
    std::size_t count = tls->Read(buffer, size, want, errorDetail);
    if (want == TlsSession::Want::kNothing) return count;
    WaitFor(EventFor(want), SocketErrors::kReading);
  }
  // A read follows what the peer has been sent, whose answer is rarely there yet: waiting
  // first spares a recv that would only find nothing.
  for (;;) {
    WaitFor(POLLIN, SocketErrors::kReading);
    // Poll can report data that recv then does not find, and a blocking recv would outlast the
    // limit.
    ssize_t count = ::recv(sock, buffer, size, MSG_DONTWAIT);
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      Fail(SocketErrors::kReading, ErrnoText(errno));
  }
}

// Does not wait: 0 with ended false means that nothing has arrived yet, 0 with ended true that the
// peer has finished sending. Needs a size above 0, as recv returns 0 for an empty buffer too.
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
    // MSG_NOSIGNAL turns a closed connection into an error instead of a signal that would by
    // default end the process. The kernel may take only a part: if it takes 600 of 1000 bytes, the
    // next turn goes on at data + 600.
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

bool Socket::SendFileRange(int descriptor, std::size_t offset, std::size_t size) {
  if (!connected) Fail(SocketErrors::kSendUnconnected, "");
  DeadlineScope scope(*this, timeout);
  // sendfile takes no MSG_DONTWAIT; without this a stalled server would hold it past the limit.
  const NonBlocking nonBlocking(sock);
  const std::string context = "sending " + std::to_string(size) + " bytes to the server";
  auto position = static_cast<off_t>(offset);
  const auto stop = static_cast<off_t>(offset + size);
  while (position < stop) {
    const ssize_t count =
        ::sendfile(sock, descriptor, &position, static_cast<std::size_t>(stop - position));
    // sendfile has already moved position past the bytes it sent, so the loop only has to go on.
    if (count > 0 || (count < 0 && errno == EINTR)) continue;
    // The file is shorter than the range asked for; without this the loop would get 0 again and
    // again.
    if (count == 0) Fail(SocketErrors::kSending, context + ": the file ended early");
    if ((errno == EINVAL || errno == ENOSYS) && position == 0) return false;
    if (errno != EAGAIN && errno != EWOULDBLOCK) Fail(SocketErrors::kSending, ErrnoText(errno));
    WaitFor(POLLOUT, SocketErrors::kSending, context);
  }
  return true;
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
  // A monitor reading with plain recv would take TLS records away from the session.
  if (active) Fail(SocketErrors::kActivateTls, "");
  auto session = std::make_unique<TlsSession>(sock, peerHost, settings, errorDetail);
  DeadlineScope scope(*this, timeout);
  for (;;) {
    TlsSession::Want want = session->Handshake(errorDetail);
    if (want == TlsSession::Want::kNothing) break;
    WaitFor(EventFor(want), TlsErrors::kHandshake, "TLS handshake with " + peerHost);
  }
  // Set only once the handshake is complete, since a non-null tls sends reads and writes through
  // the session. A failed handshake just drops the local session.
  tls = std::move(session);
}

std::string Socket::TlsDescription() const {
  return tls ? tls->Description() : "";
}

bool Socket::PeerIsLoopback() const {
  return Peer().IsLoopback();
}

void Socket::Disconnect() {
  // Called from another thread, this joins the monitor, which polls and reads sock, before the
  // descriptor closes.
  Deactivate();
  CloseDescriptor();
}

void Socket::Send(const std::string& data) {
  WriteAll(data.data(), data.size());
}

std::string Socket::Recieve(int size) {
  if (!connected) Fail(SocketErrors::kReceiveUnconnected, "");
  if (size < 0) return std::string();
  // One place more than asked for, for the NUL. The string keeps this full length: asking for 4
  // and receiving "ab" gives a, b, NUL and two spaces, so the text ends at the NUL, not at size().
  std::string result(static_cast<std::size_t>(size) + 1, ' ');
  std::size_t count = size > 0 ? ReadSome(&result[0], static_cast<std::size_t>(size)) : 0;
  result[count] = '\0';
  return result;
}

std::string Socket::RemoteIP() {
  if (!connected) Fail(SocketErrors::kRemoteIPUnconnected, "");
  return Peer().Text();
}

std::string Socket::LocalAddressLiteral() const {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  Endpoint endpoint;
  // The loopback literal stands in when the socket has no address to report, for example once it
  // is closed.
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      !Endpoint::From(reinterpret_cast<const sockaddr*>(&local), length, endpoint))
    return "[127.0.0.1]";
  return endpoint.Literal();
}

}  // namespace Velbrook
