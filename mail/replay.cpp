#include "mail/replay.h"

#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "mail/wire.h"
#include "message/sendmail_input.h"
#include "message/spool.h"

namespace Velbrook {

namespace {

// Hands every line to the wire and to the copy alike.
class TeeSink : public MessageSink {
 public:
  TeeSink(MessageSink& wire, WireBuffer& copy) : wire(wire), copy(copy) {}
  void Line(std::string_view line) override {
    wire.Line(line);
    copy.Line(line);
  }
  void Base64Lines(const char* data, std::size_t size, bool last) override {
    wire.Base64Lines(data, size, last);
    copy.Base64Lines(data, size, last);
  }

 private:
  MessageSink& wire;
  WireBuffer& copy;
};

}  // namespace

ComposedCopy::~ComposedCopy() {
  if (descriptor >= 0) ::close(descriptor);
}

void ComposedCopy::Record(MessageSink& wire, const Compose& compose) {
  if (descriptor < 0 && !failed) descriptor = OpenSpoolFile("velbrook-copy-");
  failed = failed || descriptor < 0 || ::ftruncate(descriptor, 0) != 0;
  if (failed) return compose(wire);
  WireBuffer copy([this](std::string_view piece) { Keep(piece); });
  TeeSink tee(wire, copy);
  compose(tee);
  copy.Flush();
  lines = copy.LinesWritten();
  bytes = copy.BytesWritten();
  recorded = !failed;
}

void ComposedCopy::Keep(std::string_view piece) {
  for (std::size_t written = 0; !failed && written < piece.size();) {
    const ssize_t count = ::write(descriptor, piece.data() + written, piece.size() - written);
    if (count < 0 && errno == EINTR) continue;
    failed = count < 0;
    if (count > 0) written += static_cast<std::size_t>(count);
  }
}

void ComposedCopy::Replay(std::size_t chunk, const Writer& write, std::string& errorDetail) {
  buffer.resize(chunk);
  for (std::size_t offset = 0; offset < bytes;) {
    const ssize_t count = ::pread(descriptor, &buffer[0], std::min(chunk, bytes - offset),
                                  static_cast<off_t>(offset));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      errorDetail = "the copy of the message, at byte " + std::to_string(offset) + ": " +
                    (count < 0 ? std::strerror(errno) : "ended early");
      throw MessageErrors::kReading;
    }
    write(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
    offset += static_cast<std::size_t>(count);
  }
}

namespace {

sigset_t PipeSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

bool PipeSignalPending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

PipeSignalHeld::PipeSignalHeld() {
  const sigset_t pipe = PipeSignal();
  pthread_sigmask(SIG_BLOCK, &pipe, &previous);
  pendingBefore = PipeSignalPending();
}

PipeSignalHeld::~PipeSignalHeld() {
  if (!pendingBefore && PipeSignalPending()) {
    const sigset_t pipe = PipeSignal();
    const timespec now{0, 0};
    sigtimedwait(&pipe, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace Velbrook
