// The receive monitor of a Socket: a thread that reads whatever arrives and hands it on.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "net/socket.h"

namespace Velbrook {

// What one monitor thread has beside the socket: the eventfd that ends its wait.
struct MonitorRun {
  MonitorRun() : wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), error(wake < 0 ? errno : 0) {}
  ~MonitorRun() {
    if (wake >= 0) ::close(wake);
  }
  MonitorRun(const MonitorRun&) = delete;
  MonitorRun& operator=(const MonitorRun&) = delete;

  const int wake;
  const int error;
};

namespace {

constexpr int kChunk = 255;  // one byte less than the buffer, for the NUL after the data

// The run of the monitor thread executing this code, if it is one. Only the socket owns the
// run: when it lets go of it from this very thread (a hook that activates anew, or destroys
// the socket), this expires, and the thread then touches nothing of the socket again.
thread_local std::weak_ptr<MonitorRun> runOfThisThread;

}  // namespace

void* MonitorSocket(void* socket) {
  static_cast<Socket*>(socket)->RunMonitor();
  return nullptr;
}

void Socket::Activate() {
  if (active) Fail(SocketErrors::kAlreadyActive, "");
  if (!connected) Fail(SocketErrors::kActivateUnconnected, "");
  if (tls) Fail(SocketErrors::kActivateTls, "");
  EndMonitor();  // one that ended by itself, or the one whose hook this is
  auto run = std::make_shared<MonitorRun>();
  if (run->wake < 0) Fail(SocketErrors::kCreatingThread, std::strerror(run->error));
  monitorError = nullptr;
  monitorRun = run;
  active = true;
  int status = pthread_create(&monitorThread, nullptr, MonitorSocket, this);
  if (status != 0) {
    active = false;
    monitorRun.reset();
    Fail(SocketErrors::kCreatingThread, std::strerror(status));
  }
}

void Socket::Deactivate() {
  if (OnMonitorThread()) {
    active = false;  // the owner's next stop joins the thread
  } else {
    EndMonitor();
  }
}

bool Socket::OnMonitorThread() const {
  return monitorRun != nullptr && runOfThisThread.lock() == monitorRun;
}

// Stops the monitor and lets go of its thread: joins it, or, from its own hook, leaves it to
// detach itself once the hook has returned.
void Socket::EndMonitor() {
  if (monitorRun == nullptr) return;
  active = false;
  if (!OnMonitorThread()) {
    uint64_t one = 1;
    ssize_t written = ::write(monitorRun->wake, &one, sizeof one);
    (void)written;  // the counter cannot overflow with one write per stop
    pthread_join(monitorThread, nullptr);
  }
  monitorRun.reset();
}

void Socket::RunMonitor() {
  runOfThisThread = monitorRun;
  const int wake = monitorRun->wake;
  while (!runOfThisThread.expired() && MonitorPass(wake)) {
  }
  if (runOfThisThread.expired()) pthread_detach(pthread_self());
}

// One wait for data or a stop; false once the monitor is to end. A chunk that was read reaches
// the hook before the monitor looks at the stop request.
bool Socket::MonitorPass(int wakeDescriptor) {
  if (!active) return false;
  pollfd waits[2] = {{sock, POLLIN, 0}, {wakeDescriptor, POLLIN, 0}};
  if (::poll(waits, 2, -1) < 0) return errno == EINTR;
  if (waits[0].revents != 0) return ReadChunk();
  return waits[1].revents == 0;
}

bool Socket::ReadChunk() {
  char buffer[kChunk + 1];
  ssize_t count = ::recv(sock, buffer, kChunk, MSG_DONTWAIT);
  if (count > 0) return Deliver(buffer, static_cast<int>(count));
  if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  EndWithError(SocketErrors::kConnectionLost);
  return false;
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
  if (!runOfThisThread.expired()) EndWithError(error);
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
