// The receive monitor of a Socket: a thread that reads whatever arrives and hands it on.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/socket.h"

namespace Velbrook {

namespace {

constexpr int kChunk = 255;  // one byte less than the buffer, for the NUL after the data

}  // namespace

void* MonitorSocket(void* socket) {
  static_cast<Socket*>(socket)->RunMonitor();
  return nullptr;
}

void Socket::Activate() {
  if (active) Fail(SocketErrors::kAlreadyActive, "");
  if (!connected) Fail(SocketErrors::kActivateUnconnected, "");
  if (tls) Fail(SocketErrors::kActivateTls, "");
  Deactivate();  // joins a monitor that ended by itself
  wakeDescriptor = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeDescriptor < 0) Fail(SocketErrors::kCreatingThread, std::strerror(errno));
  monitorError = nullptr;
  active = true;
  int status = pthread_create(&monitorThread, nullptr, MonitorSocket, this);
  if (status != 0) {
    active = false;
    ::close(wakeDescriptor);
    wakeDescriptor = -1;
    Fail(SocketErrors::kCreatingThread, std::strerror(status));
  }
  monitorJoinable = true;
}

void Socket::Deactivate() {
  if (!monitorJoinable) return;
  active = false;
  // From a hook on the monitor thread itself the stop can only be asked for; the owner's next
  // stop joins the thread.
  if (pthread_equal(pthread_self(), monitorThread)) return;
  WakeMonitor();
  pthread_join(monitorThread, nullptr);
  monitorJoinable = false;
  ::close(wakeDescriptor);
  wakeDescriptor = -1;
}

void Socket::WakeMonitor() {
  uint64_t one = 1;
  ssize_t written = ::write(wakeDescriptor, &one, sizeof one);
  (void)written;  // the counter cannot overflow with one write per stop
}

// Each pass waits for data or a stop; a chunk that was read reaches the hook before the
// monitor looks at the stop request.
void Socket::RunMonitor() {
  char buffer[kChunk + 1];
  while (active) {
    pollfd waits[2] = {{sock, POLLIN, 0}, {wakeDescriptor, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (waits[0].revents != 0) {
      ssize_t count = ::recv(sock, buffer, kChunk, 0);
      if (count > 0) {
        if (!Deliver(buffer, static_cast<int>(count))) return;
        continue;
      }
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      EndWithError(SocketErrors::kConnectionLost);
      return;
    }
    if (waits[1].revents != 0) return;
  }
}

// Nothing a hook throws may leave the thread, where it would end the process.
bool Socket::Deliver(char* data, int length) {
  const char* error = SocketErrors::kReceiveHookFailed;
  try {
    InternalOnRecieve(data, length);
    return true;
  } catch (const char* text) {
    if (text != nullptr) error = text;
  } catch (...) {
  }
  EndWithError(error);
  return false;
}

void Socket::EndWithError(const char* text) {
  monitorError = text;
  active = false;
  try {
    InternalOnConnectionLost();
  } catch (...) {
    // MonitorError already tells why the monitor ended.
  }
}

void Socket::InternalOnRecieve(char* data, int length) {
  ReceiveHandler handler = receiveHandler;
  if (handler == nullptr) return;
  data[length] = '\0';
  handler(this, data, length);
}

void Socket::InternalOnConnectionLost() {
  ConnectionLostHandler handler = connectionLostHandler;
  if (handler != nullptr) handler(this);
}

}  // namespace Velbrook
