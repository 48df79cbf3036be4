/*
 * Wraps read, pread and write so that an interrupted call is repeated, and moves whole buffers by
 * looping over short counts; also prints a file mode in octal.
 */
#include "net/file_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace Velbrook {

ssize_t ReadOnce(int descriptor, char* data, std::size_t size) {
  for (;;) {
    const ssize_t count = ::read(descriptor, data, size);
    if (count >= 0 || errno != EINTR) return count;
  }
}

ssize_t ReadOnceAt(int descriptor, char* data, std::size_t size, off_t offset) {
  for (;;) {
    const ssize_t count = ::pread(descriptor, data, size, offset);
    if (count >= 0 || errno != EINTR) return count;
  }
}

ssize_t ReadFully(int descriptor, char* data, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t count = ReadOnce(descriptor, data + filled, size - filled);
    // Bytes already read are not reported when a later read fails; a short count therefore means
    // the input ended.
    if (count < 0) return -1;
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  return static_cast<ssize_t>(filled);
}

bool WriteFully(int descriptor, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t count = ::write(descriptor, data, size);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return false;
    data += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

std::string OctalMode(mode_t mode) {
  char text[8];
  // The mask drops the file type, so 0100644 gives 0644 and the four digits fit with their NUL.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace Velbrook
