// A blocking TCP client socket (IPv4 or IPv6) with optional time limits and a receive monitor; the
// library's own operations never block on it, so that every wait has a limit.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "endpoint.h"
#include "error.h"

namespace Velbrook {

class Socket;
class TlsSession;
struct RaceOutcome;
struct MonitorRun;

struct TlsSettings {
  bool verify = true;  // false accepts any certificate, for tests and broken servers only
  std::string caFile;  // a PEM file of trust anchors beside the system's
};

// Called on the monitor thread with the bytes received, followed by a NUL byte. Whatever it
// throws ends the monitor as a lost connection.
typedef void (*ReceiveHandler)(Socket* socket, char* data, int length);
// Called on the monitor thread when the peer closes the connection, a read fails or the receive
// hook throws; what it throws is dropped.
typedef void (*ConnectionLostHandler)(Socket* socket);

// The body of a socket's receive monitor thread; its argument is the Socket.
void* MonitorSocket(void* socket);

namespace SocketErrors {
inline constexpr char kCreating[] = "ERROR creating socket";
inline constexpr char kResolving[] = "ERROR resolving hostname";
inline constexpr char kResolvingTemporarily[] = "ERROR temporary failure resolving hostname";
inline constexpr char kConnecting[] = "ERROR connecting to server";
inline constexpr char kSendUnconnected[] =
    "ERROR trying to send a message over an unconnected socket";
inline constexpr char kSending[] = "ERROR sending message";
inline constexpr char kReceiveUnconnected[] =
    "ERROR trying to recieve a message from an unconnected socket";
inline constexpr char kReading[] = "ERROR reading from socket";
inline constexpr char kRemoteIPUnconnected[] =
    "ERROR can't determine remote IP from an unconnected socket";
inline constexpr char kTimedOut[] = "ERROR timed out waiting for the server";
inline constexpr char kAlreadyActive[] =
    "ERROR: trying to make a socket active, that already is active";
inline constexpr char kActivateUnconnected[] = "ERROR: trying to make an unconnected socket active";
inline constexpr char kCreatingThread[] = "ERROR making socket active (could not create thread)";
inline constexpr char kConnectionLost[] = "ERROR: connection lost\n";
inline constexpr char kReceiveHookFailed[] = "ERROR: the receive hook failed";
inline constexpr char kActivateTls[] = "ERROR: the receive monitor cannot watch a TLS connection";
inline constexpr char kTlsUnconnected[] = "ERROR trying to start TLS on an unconnected socket";

inline constexpr ClassifiedError kClasses[] = {
    {kCreating, ErrorClass::kSystem},
    {kResolving, ErrorClass::kNoHost},
    {kResolvingTemporarily, ErrorClass::kTemporary},
    {kConnecting, ErrorClass::kTemporary},
    {kSendUnconnected, ErrorClass::kInternal},
    {kSending, ErrorClass::kIO},
    {kReceiveUnconnected, ErrorClass::kInternal},
    {kReading, ErrorClass::kIO},
    {kRemoteIPUnconnected, ErrorClass::kInternal},
    {kTimedOut, ErrorClass::kTemporary},
    {kAlreadyActive, ErrorClass::kInternal},
    {kActivateUnconnected, ErrorClass::kInternal},
    {kCreatingThread, ErrorClass::kSystem},
    {kConnectionLost, ErrorClass::kIO},
    {kReceiveHookFailed, ErrorClass::kInternal},
    {kActivateTls, ErrorClass::kInternal},
    {kTlsUnconnected, ErrorClass::kInternal},
};
}  // namespace SocketErrors

class Socket {
 protected:
  // Called on the monitor thread with each chunk received. Declared ahead of the destructor,
  // so that it takes the first slot of the virtual table, as derived classes built against
  // that layout expect.
  virtual void InternalOnRecieve(char* data, int length);

 public:
  Socket();
  Socket(std::string& host, int port);
  explicit Socket(std::string hostAndPort);
  virtual ~Socket();

  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  void Connect(std::string& host, int port);
  void Connect(std::string& hostAndPort);
  void Disconnect();

  void Send(const std::string& data);
  std::string Recieve(int size);
  std::string RemoteIP();

  // The receive monitor: a thread that hands every chunk that arrives to InternalOnRecieve.
  // A class that overrides the hooks calls Deactivate in its own destructor, so that no hook
  // runs on a half-destroyed object.
  // The hooks may use the socket. A stop asked from a hook (Deactivate, Connect, Disconnect)
  // holds at once: no hook runs after the one that asked, and the owner's next stop joins the
  // thread. An Activate from a hook starts a new thread, and a hook may even destroy the socket:
  // the old thread then detaches itself and ends.
  void Activate();
  void Deactivate();
  void SetReceiveHandler(ReceiveHandler handler) { receiveHandler = handler; }
  void SetConnectionLostHandler(ConnectionLostHandler handler) { connectionLostHandler = handler; }
  // Why the monitor ended by itself, else null: kConnectionLost, the text the receive hook threw,
  // or kReceiveHookFailed when it threw anything else.
  const char* MonitorError() const { return monitorError; }

  // Turns the connection into a TLS session with the host it was connected to; every later
  // Send and Recieve goes through it. The certificate is checked unless settings say not to.
  void StartTls(const TlsSettings& settings);
  bool Secure() const { return tls != nullptr; }
  // The protocol and cipher of the TLS session, for traces.
  std::string TlsDescription() const;
  // True when the peer is on this machine (127.0.0.0/8 or ::1), where nothing crosses a network.
  bool PeerIsLoopback() const;

  // The address families every later connect may use; a host's addresses of other families
  // are left out, and an address literal of another family is refused.
  void SetAddressFamily(AddressFamily family) { addressFamily = family; }

  // Limits every later connect (name lookup included), read, TLS handshake and whole write; a
  // negative value waits without limit.
  void SetTimeout(std::chrono::milliseconds limit) { timeout = limit; }
  std::chrono::milliseconds Timeout() const { return timeout; }

  // What made the last operation fail, for people: host, errno text, and the like.
  const std::string& LastErrorDetail() const { return errorDetail; }

  // Address literal of the connection's own end, such as "[127.0.0.1]" or "[IPv6:::1]".
  std::string LocalAddressLiteral() const;

  // Cuts a trailing ":digits" off hostAndPort and stores its number in port; false if there
  // is none.
  static bool SplitPortSuffix(std::string& hostAndPort, int& port);

 protected:
  virtual void InternalOnConnectionLost();

  // One read of at most size bytes into buffer, within the time limit; 0 at end of stream.
  std::size_t ReadSome(char* buffer, std::size_t size);
  // What has already arrived, at most size bytes, without waiting: 0 when nothing has, and
  // then ended says whether the stream is at its end.
  std::size_t ReadArrived(char* buffer, std::size_t size, bool& ended);
  // Writes all bytes within the time limit.
  void WriteAll(const char* data, std::size_t size);
  // Has the kernel send size bytes of the file from offset, within the time limit, on a plain
  // connection. False where it cannot take this file, which it tells at offset 0 before
  // anything went out. sendfile(2) takes no MSG_NOSIGNAL: the caller holds SIGPIPE back.
  bool SendFileRange(int descriptor, std::size_t offset, std::size_t size);

  [[noreturn]] void Fail(const char* text, std::string detail);

  using Clock = std::chrono::steady_clock;
  // While it lives, every wait of the socket ends by one deadline, limit from now, so that a
  // peer trickling bytes cannot stretch an operation; an enclosing scope's earlier deadline
  // stays. A negative limit sets none.
  class DeadlineScope {
   public:
    DeadlineScope(Socket& socket, std::chrono::milliseconds limit);
    ~DeadlineScope() { socket.deadline = previous; }
    DeadlineScope(const DeadlineScope&) = delete;
    DeadlineScope& operator=(const DeadlineScope&) = delete;

   private:
    Socket& socket;
    std::optional<Clock::time_point> previous;
  };

  int Descriptor() const { return sock; }
  // The port Connect(hostAndPort) takes where the string has no suffix.
  int DefaultPort() const { return defaultPort; }
  void SetDefaultPort(int port) { defaultPort = port; }
  bool Connected() const { return connected; }
  bool Active() const { return active; }
  // The detail of the failure under way, for a class that adds to it or hands it to helpers
  // that set it.
  std::string& ErrorDetail() { return errorDetail; }

 private:
  int sock = -1;
  int defaultPort = 25;
  bool connected = false;
  sockaddr_in peerAddress{};    // the peer, when it is an IPv4 one
  sockaddr_in6 peerAddress6{};  // the peer, when it is an IPv6 one
  std::atomic<bool> active{false};
  pthread_t monitorThread{};
  std::atomic<ReceiveHandler> receiveHandler{nullptr};

  std::chrono::milliseconds timeout{-1};
  std::optional<Clock::time_point> deadline;  // of the operation under way
  std::string errorDetail;
  std::string peerHost;  // as given to Connect, for the TLS host name check
  std::unique_ptr<TlsSession> tls;
  AddressFamily addressFamily = AddressFamily::kAny;

  friend void* MonitorSocket(void* socket);
  void RunMonitor();
  bool MonitorPass(int wakeDescriptor);
  bool ReadChunk();
  bool Deliver(char* data, int length);
  void EndWithError(const char* text);
  bool OnMonitorThread() const;
  void EndMonitor();

  std::atomic<ConnectionLostHandler> connectionLostHandler{nullptr};
  std::atomic<const char*> monitorError{nullptr};
  std::shared_ptr<MonitorRun> monitorRun;  // the monitor thread started and not yet let go of

  void WriteAllPlainly(const char* data, std::size_t size, const std::string& context);
  void WriteAllSecurely(const char* data, std::size_t size, const std::string& context);
  void OpenDescriptor();
  void CloseDescriptor();
  std::vector<Endpoint> AddressesOf(const std::string& host);
  std::vector<Endpoint> LookUp(const std::string& name);
  void ConnectToFirst(std::vector<Endpoint> candidates, int port);
  [[noreturn]] void FailConnecting(const RaceOutcome& race);
  void SetPeer(const Endpoint& peer);
  Endpoint Peer() const;
  // Waits until the descriptor is ready for events, by the deadline; context, if any, says
  // what was waited for in the detail of a failure.
  void WaitFor(short events, const char* failure, const std::string& context = "");
};

}  // namespace Velbrook
