// Outgoing SMTP bytes: command lines and dot-stuffed message lines, buffered for the socket.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "../message/compose.h"
#include "../net/file_io.h"

namespace Velbrook {

class WireBuffer : public MessageSink {
 public:
  using Writer = std::function<void(std::string_view bytes)>;
  static constexpr std::size_t kCapacity = kBlockSize;
  // A full buffer is written in multiples of the largest TLS record's payload (RFC 8446
  // section 5.1), so that a TLS connection sends full records.
  static constexpr std::size_t kRecord = 16 * 1024;
  static constexpr std::size_t kInitialCapacity = 16 * 1024;

  explicit WireBuffer(Writer writer) : writer(std::move(writer)) {}

  // A command line; CR LF is added.
  void Command(std::string_view line);
  // A line of message data: a leading "." is doubled (RFC 5321 section 4.5.2), CR LF is added.
  void Line(std::string_view line) override;
  // Encodes straight into the buffer; Base64 lines never start with ".".
  void Base64Lines(const char* data, std::size_t size, bool last) override;
  // Hands everything buffered to the writer.
  void Flush();
  // Drops what is buffered, as when a session is abandoned.
  void Discard() { used = 0; }

  std::size_t LinesWritten() const { return lines; }
  std::size_t BytesWritten() const { return bytes; }

 private:
  void Append(std::string_view text);
  // Room for length more bytes at the end of the buffer, counted as used: written into in
  // place, never cleared first.
  char* Extend(std::size_t length);
  void FlushWhenFull();

  Writer writer;
  std::unique_ptr<char[]> buffer;
  std::size_t used = 0;
  std::size_t capacity = 0;
  std::size_t lines = 0;
  std::size_t bytes = 0;
};

}  // namespace Velbrook
