#include "mail/wire.h"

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

void WireBuffer::Flush() {
  if (buffer.empty()) return;
  writer(buffer);
  buffer.clear();
}

}  // namespace Velbrook
