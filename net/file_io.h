// Reads and writes of files, pipes and other descriptors that a signal does not cut short:
// each system call is made again after EINTR. A failure returns -1 or false, errno set.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace Velbrook {

// The block files are read, spooled and sent in: large enough that a big message costs few
// system calls, small enough to stay in cache.
inline constexpr std::size_t kBlockSize = 256 * 1024;

// One read of at most size bytes; 0 at the end.
ssize_t ReadOnce(int descriptor, char* data, std::size_t size);
// The same from offset, leaving the descriptor's own offset as it is.
ssize_t ReadOnceAt(int descriptor, char* data, std::size_t size, off_t offset);
// Reads until size bytes have come or the input ends; returns how many came.
ssize_t ReadFully(int descriptor, char* data, std::size_t size);
bool WriteFully(int descriptor, const char* data, std::size_t size);

// A file's permission bits as chmod takes them, such as "0644".
std::string OctalMode(mode_t mode);

}  // namespace Velbrook
