#include "tool/password.h"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "net/file_io.h"
#include "net/time_limit.h"
#include "tool/descriptor.h"

namespace Velbrook::Tool {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxPasswordLength = 4096;

// Waits until descriptor has something to read, or has ended; false at the deadline.
bool AwaitInput(int descriptor, Clock::time_point deadline) {
  for (;;) {
    const int wait = PollWaitUntil(deadline);
    pollfd entry{descriptor, POLLIN, 0};
    if (::poll(&entry, 1, wait) != 0) return true;  // an error is the read's to report
    if (wait == 0) return false;
  }
}

// One byte at a time, so nothing after the first line is taken from a pipe others may share.
// Returns 1 for a byte, 0 at the end, -1 on an error or time-out (error set).
int ReadByte(int descriptor, Clock::time_point deadline, std::chrono::milliseconds limit,
             char& byte, std::string& error) {
  for (;;) {
    if (!AwaitInput(descriptor, deadline)) {
      error = "nothing to read within " + SecondsText(limit);
      return -1;
    }
    ssize_t count = ::read(descriptor, &byte, 1);
    if (count >= 0) return static_cast<int>(count);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    error = strerror(errno);
    return -1;
  }
}

PasswordRead CheckPassword(std::string& password, std::string& error) {
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.size() > kMaxPasswordLength) {
    error = "longer than " + std::to_string(kMaxPasswordLength) + " bytes";
    return PasswordRead::kInvalid;
  }
  if (password.find('\0') != std::string::npos) {
    error = "contains a NUL byte";
    return PasswordRead::kInvalid;
  }
  return PasswordRead::kTaken;
}

}  // namespace

std::string ExposedMode(const struct stat& status) {
  if (!S_ISREG(status.st_mode) || (status.st_mode & (S_IRGRP | S_IROTH)) == 0) return "";
  return OctalMode(status.st_mode);
}

void KeepMemoryPrivate() {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void HideArgument(char* argument) {
  explicit_bzero(argument, strlen(argument));
}

PasswordRead ReadPasswordLine(int descriptor, std::chrono::milliseconds limit,
                              std::string& password, std::string& error) {
  const Clock::time_point deadline = Clock::now() + limit;
  password.clear();
  // Room for a CR before the line end, and one byte more to know the line is too long.
  password.reserve(kMaxPasswordLength + 2);
  while (password.size() < kMaxPasswordLength + 2) {
    char byte = 0;
    int count = ReadByte(descriptor, deadline, limit, byte, error);
    if (count < 0) return PasswordRead::kUnreadable;
    if (count == 0 || byte == '\n') break;
    password += byte;
  }
  return CheckPassword(password, error);
}

PasswordRead ReadPasswordFile(const std::string& path, std::chrono::milliseconds limit,
                              std::string& password, std::string& error) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer beyond any time limit.
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat status {};
  if (file.Get() < 0 || ::fstat(file.Get(), &status) != 0) {
    error = path + ": " + strerror(errno);
    return PasswordRead::kUnreadable;
  }
  if (const std::string mode = ExposedMode(status); !mode.empty()) {
    error = path + ": its mode " + mode + " lets others read the password; run 'chmod 600 " + path +
            "'";
    return PasswordRead::kExposed;
  }
  PasswordRead read = ReadPasswordLine(file.Get(), limit, password, error);
  if (read != PasswordRead::kTaken) error = path + ": " + error;
  return read;
}

}  // namespace Velbrook::Tool
