#include "message/attachment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/file_io.h"

namespace Velbrook {

AttachmentFile::AttachmentFile(const std::string& path, std::string& detail) : path(path) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before it could be refused.
  descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (descriptor < 0) {
    detail = path + ": " + std::strerror(errno);
    throw AttachmentErrors::kUnreadable;
  }
  struct stat status {};
  if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    detail = path + ": " + (S_ISDIR(status.st_mode) ? "is a directory" : "not a regular file");
    ::close(descriptor);
    throw AttachmentErrors::kUnreadable;
  }
  fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
  size = static_cast<std::size_t>(status.st_size);
}

AttachmentFile::~AttachmentFile() {
  ::close(descriptor);
}

std::size_t AttachmentFile::Read(char* buffer, std::size_t wanted, std::string& detail) {
  const ssize_t count = ReadFully(descriptor, buffer, wanted);
  if (count < 0) {
    detail = path + ": " + std::strerror(errno);
    throw AttachmentErrors::kReadFailed;
  }
  const auto filled = static_cast<std::size_t>(count);
  consumed += filled;
  if (consumed > size) FailChanged("grew", detail);
  if (filled < wanted && consumed < size) FailChanged("shrank", detail);
  return filled;
}

void AttachmentFile::FailChanged(const char* how, std::string& detail) const {
  detail = path + ": the file " + how + " while it was being sent (" + std::to_string(size) +
           " bytes when opened)";
  throw AttachmentErrors::kReadFailed;
}

std::string LastPathComponent(const std::string& path) {
  std::size_t separator = path.find_last_of("/\\");
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

}  // namespace Velbrook
