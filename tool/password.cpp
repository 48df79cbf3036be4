#include "tool/password.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

namespace Velbrook::Tool {

namespace {

constexpr std::size_t kMaxPasswordLength = 4096;

}  // namespace

void HideArgument(char* argument) {
  explicit_bzero(argument, strlen(argument));
}

// Byte by byte, so nothing after the first line is taken from a pipe that others may share.
bool ReadPasswordLine(int descriptor, std::string& password, std::string& error) {
  password.clear();
  password.reserve(kMaxPasswordLength);
  while (password.size() < kMaxPasswordLength) {
    char byte = 0;
    ssize_t count = ::read(descriptor, &byte, 1);
    if (count == 0 || (count == 1 && byte == '\n')) break;
    if (count == 1) {
      password += byte;
    } else if (errno != EINTR) {
      error = strerror(errno);
      return false;
    }
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return true;
}

bool ReadPasswordFile(const std::string& path, std::string& password, std::string& error) {
  int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (descriptor < 0) {
    error = path + ": " + strerror(errno);
    return false;
  }
  bool read = ReadPasswordLine(descriptor, password, error);
  ::close(descriptor);
  if (!read) error = path + ": " + error;
  return read;
}

}  // namespace Velbrook::Tool
