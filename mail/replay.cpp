/*
 * Record runs the composer once into a tee: the lines reach the caller's sink while a second
 * WireBuffer turns them into bytes that Keep writes to the spool. Replay reads these back by
 * offset, up to the count Record stored. A spool failure costs only the copy, but a failed
 * read-back throws.
 */
#include "mail/replay.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "mail/wire.h"
#include "message/sendmail_input.h"
#include "message/spool.h"
#include "net/file_io.h"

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
  // Pushes the last buffered bytes through Keep, so that a failure to write them still counts in
  // recorded below.
  copy.Flush();
  lines = copy.LinesWritten();
  bytes = copy.BytesWritten();
  recorded = !failed;
}

void ComposedCopy::Keep(std::string_view piece) {
  // Once a write has failed the later ones are skipped, while composing to the wire goes on.
  failed = failed || !WriteFully(descriptor, piece.data(), piece.size());
}

void ComposedCopy::Replay(std::size_t chunk, const Writer& write, std::string& errorDetail) {
  buffer.resize(chunk);
  for (std::size_t offset = 0; offset < bytes;) {
    // Short reads are fine, as offset grows by count: 10 bytes in chunks of 4 are asked for as 4,
    // 4 and 2.
    const ssize_t count = ReadOnceAt(descriptor, &buffer[0], std::min(chunk, bytes - offset),
                                     static_cast<off_t>(offset));
    // Zero must throw too, or the loop would never end.
    if (count <= 0) {
      errorDetail = "the copy of the message, at byte " + std::to_string(offset) + ": " +
                    (count < 0 ? std::strerror(errno) : "ended early");
      throw MessageErrors::kReading;
    }
    write(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
    offset += static_cast<std::size_t>(count);
  }
}

}  // namespace Velbrook
