// Where velbrook-send takes the password from, and how it keeps it out of sight.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <string>

namespace Velbrook::Tool {

// The mode, as "0644", of a regular file that group or others may read; empty for any other.
// A pipe, such as /dev/fd/N, is no one else's to read.
std::string ExposedMode(const struct stat& status);

// Keeps the process's memory, where passwords and tokens are, from other processes of its
// user (ptrace, /proc/PID/mem) and out of core dumps.
void KeepMemoryPrivate();

// Overwrites an argument in place, so that the process list no longer shows it.
void HideArgument(char* argument);

enum class PasswordRead {
  kTaken,
  kUnreadable,  // a read error, or nothing to read within the time limit
  kInvalid,     // longer than any server takes, or holding a NUL byte
  kExposed,     // a regular file that group or others may read
};

// The first line of a descriptor, without its line end, waiting at most limit for it; all
// that is taken from the descriptor is that line. Otherwise error says why.
PasswordRead ReadPasswordLine(int descriptor, std::chrono::milliseconds limit,
                              std::string& password, std::string& error);

// The first line of a file, which may be a pipe; error starts with the path. A regular file
// must be private to its owner, as ssh wants a private key.
PasswordRead ReadPasswordFile(const std::string& path, std::chrono::milliseconds limit,
                              std::string& password, std::string& error);

}  // namespace Velbrook::Tool
