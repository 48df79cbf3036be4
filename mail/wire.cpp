#include "mail/wire.h"

#include "mail/base64.h"

namespace Velbrook {

void WireBuffer::Append(std::string_view text) {
  buffer.insert(buffer.end(), text.begin(), text.end());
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
  const std::size_t start = buffer.size();
  const std::size_t length = Base64LinesLength(size, last);
  buffer.resize(start + length);
  EncodeBase64Lines(data, size, last, buffer.data() + start);
  lines += size / kBase64LineBytes + (last ? 1 : 0);
  bytes += length;
  if (buffer.size() >= kCapacity) Flush();
}

void WireBuffer::Flush() {
  if (buffer.empty()) return;
  writer(std::string_view(buffer.data(), buffer.size()));
  buffer.clear();
}

}  // namespace Velbrook
