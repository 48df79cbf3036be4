#include "tool/password_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "net/time_limit.h"
#include "tool/descriptor.h"
#include "tool/password.h"

extern char** environ;

namespace Velbrook::Tool {

namespace {

using Clock = std::chrono::steady_clock;

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  posix_spawnattr_t attributes;
};

// Pairs init with destroy on every way out of Start. Copying is barred because two owners would
// destroy the same actions.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  posix_spawn_file_actions_t actions;
};

// A command that asks on the terminal (a pinentry, a read from /dev/tty) is stopped there
// unless its group is the terminal's foreground: where this process's group is, the command's
// takes its place while it runs.
class TerminalForeground {
 public:
  TerminalForeground() = default;
  ~TerminalForeground() { Restore(); }
  TerminalForeground(const TerminalForeground&) = delete;
  TerminalForeground& operator=(const TerminalForeground&) = delete;

  void HandTo(pid_t group) {
    terminal = Descriptor(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (terminal.Get() < 0 || ::tcgetpgrp(terminal.Get()) != ::getpgrp()) return;
    handed = ::tcsetpgrp(terminal.Get(), group) == 0;
    // It may have stopped on the terminal before it was its foreground.
    if (handed) ::kill(-group, SIGCONT);
  }
  // Taken back from a background group, which SIGTTOU would stop but for the block.
  void Restore() {
    if (!handed) return;
    sigset_t stop, saved;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &stop, &saved);
    ::tcsetpgrp(terminal.Get(), ::getpgrp());
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    handed = false;
  }

 private:
  Descriptor terminal;
  bool handed = false;
};

// The command's shell in a process group of its own, so that what it leaves running (holding
// the caller's standard error, say) goes with it: the group is killed and reaped unless
// waited for.
class Child {
 public:
  Child() = default;
  ~Child() {
    // kill with -1 or 0 would signal many processes instead of one, so nothing may be sent unless
    // a child is held.
    if (pid <= 0) return;
    Kill();
    Wait();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Start(const std::string& command, int output, std::string& error);
  // Readable once the shell has ended.
  int Ended() const { return ended.Get(); }
  void Kill() const { ::kill(-pid, SIGKILL); }
  int Wait();  // the shell's status as waitpid gives it; what is left of its group is reaped

 private:
  pid_t pid = -1;
  Descriptor ended{-1};
  TerminalForeground foreground;
};

bool Child::Start(const std::string& command, int output, std::string& error) {
  // What the group leaves behind, orphaned, comes back to this process to be reaped.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  SpawnAttributes attributes;
  posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes.attributes, 0);
  SpawnActions spawn;
  posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, output, STDOUT_FILENO);
  std::string shell = "sh", option = "-c", text = command;
  char* const argv[] = {shell.data(), option.data(), text.data(), nullptr};
  const int failed =
      ::posix_spawn(&pid, "/bin/sh", &spawn.actions, &attributes.attributes, argv, environ);
  if (failed == 0) {
    // glibc 2.36 declares pidfd_open without C linkage.
    ended = Descriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    foreground.HandTo(pid);
    return true;
  }
  pid = -1;
  error = std::string("cannot run /bin/sh: ") + strerror(failed);
  return false;
}

int Child::Wait() {
  // While the shell is not reaped, its number names no other group.
  Kill();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int left = 0;
  while (::waitpid(-pid, &left, 0) > 0 || errno == EINTR) {
  }
  foreground.Restore();
  pid = -1;
  return status;
}

// Reads what more the command prints, so that it never waits on a full pipe, until its shell
// has ended; what it left running may hold the pipe open. False at the deadline.
bool AwaitEnd(int output, const Child& child, Clock::time_point deadline) {
  char buffer[4096];
  pollfd entries[] = {{child.Ended(), POLLIN, 0}, {output, POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(entries, 2, PollWaitUntil(deadline));
    if (ready == 0) return false;
    if (ready < 0) continue;
    if (entries[0].revents != 0) return true;
    const ssize_t count = ::read(output, buffer, sizeof buffer);
    explicit_bzero(buffer, sizeof buffer);
    if (count == 0 || (count < 0 && errno != EINTR && errno != EAGAIN)) entries[1].fd = -1;
    if (entries[0].fd < 0 && entries[1].fd < 0) return true;  // no pidfd: the output's end
  }
}

// Empty for a command that ended well.
std::string HowItEnded(int status) {
  // A command the shell cannot find gives "exited with status 127".
  if (WIFEXITED(status))
    return WEXITSTATUS(status) == 0 ? ""
                                    : "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return "was killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
           strsignal(WTERMSIG(status)) + ")";
  return "ended with status " + std::to_string(status);
}

bool Fail(std::string& password, std::string& error, const std::string& why) {
  // Must come before clear, which resets the length but leaves the bytes in memory.
  explicit_bzero(password.data(), password.size());
  password.clear();
  error = why;
  return false;
}

}  // namespace

bool RunPasswordCommand(const std::string& command, std::chrono::milliseconds limit,
                        std::string& password, std::string& error) {
  const Clock::time_point deadline = Clock::now() + limit;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Fail(password, error, strerror(errno));
  Descriptor reading(ends[0]);
  Child child;
  {
    // Closed here, so that the output ends when the command does.
    Descriptor writing(ends[1]);
    if (!child.Start(command, writing.Get(), error)) return false;
  }
  std::string why;
  const PasswordRead read = ReadPasswordLine(reading.Get(), limit, password, why);
  const bool ended = read != PasswordRead::kUnreadable && AwaitEnd(reading.Get(), child, deadline);
  if (!ended) child.Kill();
  const std::string end = HowItEnded(child.Wait());
  if (read == PasswordRead::kUnreadable) return Fail(password, error, why);
  if (!ended) return Fail(password, error, "did not finish within " + SecondsText(limit));
  if (!end.empty()) return Fail(password, error, end);
  if (read == PasswordRead::kInvalid) return Fail(password, error, why);
  if (password.empty()) return Fail(password, error, "printed no password");
  return true;
}

}  // namespace Velbrook::Tool
