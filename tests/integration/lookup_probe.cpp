// Connects with a short time limit to names whose lookups never end, one after another, then
// prints how many threads and descriptors the process holds, before and after:
// "threads T descriptors D" twice. velbrook-lookup-probe NAME... (a name given twice is
// looked up twice).
#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <iostream>
#include <string>

#include "net/socket.h"

namespace {

std::size_t EntriesOf(const char* folder) {
  std::size_t count = 0;
  if (DIR* directory = ::opendir(folder)) {
    while (const dirent* entry = ::readdir(directory))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(directory);
  }
  return count;
}

void PrintHeld() {
  // The descriptor that lists /proc/self/fd is one of them.
  std::cout << "threads " << EntriesOf("/proc/self/task") << " descriptors "
            << EntriesOf("/proc/self/fd") - 1 << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  PrintHeld();
  Velbrook::Socket socket;
  socket.SetTimeout(std::chrono::milliseconds(200));
  for (int i = 1; i < argc; ++i) {
    std::string host = argv[i];
    try {
      socket.Connect(host, 25);
    } catch (const char* text) {
      std::cerr << text << '\n';
    }
  }
  PrintHeld();
}
