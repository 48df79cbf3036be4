// A private directory under /tmp for real files, removed with everything made in it.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace VelbrookTest {

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array.
    char pattern[] = "/tmp/velbrook-unit-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    root = pattern;
  }
  ~TempDir() {
    // Going backwards removes a file before the directory made to hold it. unlink fails on a
    // directory, and rmdir then takes over. Only paths recorded by File and Directory are visited.
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      if (::unlink(it->c_str()) != 0) ::rmdir(it->c_str());
    }
    ::rmdir(root.c_str());
  }
  // A copy would remove the same directory a second time, while the other object still used it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Where name would be; nothing is made there.
  std::string Path(const std::string& name) const { return root + "/" + name; }

  std::string File(const std::string& name, const std::string& bytes) {
    std::string path = Path(name);
    // O_EXCL makes a name that already exists an error instead of overwriting it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("create " + path);
    // Recorded before writing, so a file left incomplete by a failed write is still removed.
    made.push_back(path);
    std::size_t written = 0;
    while (written < bytes.size()) {
      ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (count <= 0) break;
      written += static_cast<std::size_t>(count);
    }
    ::close(fd);
    if (written != bytes.size()) throw std::runtime_error("write " + path);
    return path;
  }

  std::string Directory(const std::string& name) {
    std::string path = Path(name);
    if (::mkdir(path.c_str(), 0700) != 0) throw std::runtime_error("mkdir " + path);
    made.push_back(path);
    return path;
  }

 private:
  std::string root;
  std::vector<std::string> made;
};

}  // namespace VelbrookTest
