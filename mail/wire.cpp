#include "mail/wire.h"

#include <algorithm>

#include "mail/encoding.h"

namespace Velbrook {

void WireBuffer::Append(std::string_view text) {
  buffer.append(text);
  bytes += text.size();
  if (buffer.size() >= kCapacity) Flush();
}

void WireBuffer::Command(std::string_view line) {
  Append(line);
  Append("\r\n");
}

void WireBuffer::Line(std::string_view line) {
  ++lines;
  if (!line.empty() && line.front() == '.') Append(".");
  Append(line);
  Append("\r\n");
}

void WireBuffer::Base64Lines(const char* data, std::size_t size, bool last) {
  const std::size_t full = size / kBase64LineBytes;
  const std::size_t count = full + (last ? 1 : 0);
  const std::size_t start = buffer.size();
  buffer.resize(start + count * (Base64Length(kBase64LineBytes) + 2));
  char* out = &buffer[start];
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t offset = i * kBase64LineBytes;
    out = EncodeBase64(data + offset, std::min(kBase64LineBytes, size - offset), out);
    *out++ = '\r';
    *out++ = '\n';
  }
  buffer.resize(static_cast<std::size_t>(out - buffer.data()));
  lines += count;
  bytes += buffer.size() - start;
  if (buffer.size() >= kCapacity) Flush();
}

void WireBuffer::Flush() {
  if (buffer.empty()) return;
  writer(buffer);
  buffer.clear();
}

}  // namespace Velbrook
