// velbrook-rusage: runs a command and writes its wall time, CPU time and peak RSS to a file,
// so that the figures are the command's alone. A command started from a large process (the
// Python that drives bench/compare) would otherwise be charged that process's peak RSS, which
// the kernel keeps across exec.
//
//   velbrook-rusage OUT COMMAND [ARGUMENT]...
//
// OUT gets one line "WALL_SECONDS CPU_SECONDS PEAK_RSS_KIB" (CPU: user and system, with the
// command's own children); the exit status is the command's (128 + N for a signal N).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

double Seconds(const timeval& time) {
  return time.tv_sec + time.tv_usec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: velbrook-rusage OUT COMMAND [ARGUMENT]...\n");
    return 127;
  }
  std::FILE* out = std::fopen(argv[1], "we");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 127;
  }
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    return 127;
  }
  if (child == 0) {
    ::execvp(argv[2], argv + 2);
    std::fprintf(stderr, "velbrook-rusage: %s: %s\n", argv[2], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (::wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("wait4");
      return 127;
    }
  }
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - started;
  std::fprintf(out, "%.6f %.6f %ld\n", wall.count(),
               Seconds(usage.ru_utime) + Seconds(usage.ru_stime), usage.ru_maxrss);
  std::fclose(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
