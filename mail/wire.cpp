#include "mail/wire.h"

#include "message/base64.h"

#include <algorithm>
#include <cstring>

namespace Velbrook {

char* WireBuffer::Extend(std::size_t length) {
  if (used + length > capacity) {
    // Zeroed once here, where the buffer is made or outgrown, never for each piece; it starts
    // small, so that a short message touches little memory.
    const std::size_t grown = std::max({used + length, 2 * capacity, kInitialCapacity});
    auto larger = std::make_unique<char[]>(grown);
    if (used > 0) std::memcpy(larger.get(), buffer.get(), used);
    buffer = std::move(larger);
    capacity = grown;
  }
  char* place = buffer.get() + used;
  used += length;
  bytes += length;
  return place;
}

// Whole TLS records: what is left over waits for the next write.
void WireBuffer::FlushWhenFull() {
  if (used < kCapacity) return;
  const std::size_t whole = used - used % kRecord;
  writer(std::string_view(buffer.get(), whole));
  std::memmove(buffer.get(), buffer.get() + whole, used - whole);
  used -= whole;
}

void WireBuffer::Append(std::string_view text) {
  if (!text.empty()) std::memcpy(Extend(text.size()), text.data(), text.size());
  FlushWhenFull();
}

void WireBuffer::Command(std::string_view line) {
  Append(line);
  Append("\r\n");
}

// In one step rather than three appends: a text is mostly short lines.
void WireBuffer::Line(std::string_view line) {
  ++lines;
  const bool stuffed = !line.empty() && line.front() == '.';
  char* out = Extend((stuffed ? 1 : 0) + line.size() + 2);
  if (stuffed) *out++ = '.';
  if (!line.empty()) std::memcpy(out, line.data(), line.size());
  out[line.size()] = '\r';
  out[line.size() + 1] = '\n';
  FlushWhenFull();
}

void WireBuffer::Base64Lines(const char* data, std::size_t size, bool last) {
  EncodeBase64Lines(data, size, last, Extend(Base64LinesLength(size, last)));
  lines += size / kBase64LineBytes + (last ? 1 : 0);
  FlushWhenFull();
}

void WireBuffer::Flush() {
  if (used == 0) return;
  writer(std::string_view(buffer.get(), used));
  used = 0;
}

}  // namespace Velbrook
