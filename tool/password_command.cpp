/*
 * Runs a shell command and takes the first line of its output as the password. RunPasswordCommand
 * makes a pipe, starts the shell on its write end, closes its own copy of that end, reads the line
 * and drains the rest before it collects the exit status. Child owns the process, so an early
 * return still kills and reaps it. Failures after a successful start go through Fail, which wipes
 * what was read.
 */
#include "tool/password_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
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

// The command's shell, killed and reaped unless waited for.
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
  void Kill() const { ::kill(pid, SIGKILL); }
  int Wait();  // the status as waitpid gives it

 private:
  // Positive just while a started child is still to be reaped; Start and Wait set it back to -1.
  pid_t pid = -1;
};

bool Child::Start(const std::string& command, int output, std::string& error) {
  SpawnActions spawn;
  posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The duplicate does not inherit close-on-exec, so the command keeps its standard output while
  // the pipe's original descriptors close.
  posix_spawn_file_actions_adddup2(&spawn.actions, output, STDOUT_FILENO);
  std::string shell = "sh", option = "-c", text = command;
  char* const argv[] = {shell.data(), option.data(), text.data(), nullptr};
  const int failed = ::posix_spawn(&pid, "/bin/sh", &spawn.actions, nullptr, argv, environ);
  if (failed == 0) return true;
  // posix_spawn leaves pid unspecified when it fails, and the destructor must not act on it. The
  // error comes as the return value, not in errno.
  pid = -1;
  error = std::string("cannot run /bin/sh: ") + strerror(failed);
  return false;
}

int Child::Wait() {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Once reaped, the number may be given to another process, which the destructor would otherwise
  // kill.
  pid = -1;
  return status;
}

// Reads to the end, so that the command never waits on a full pipe; false at the deadline.
bool Drain(int descriptor, Clock::time_point deadline) {
  char buffer[4096];
  for (;;) {
    pollfd entry{descriptor, POLLIN, 0};
    const int ready = ::poll(&entry, 1, PollWaitUntil(deadline));
    if (ready == 0) return false;
    if (ready < 0) continue;
    const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
    // Later lines may be secret too, so they do not stay on the stack.
    explicit_bzero(buffer, sizeof buffer);
    if (count == 0 || (count < 0 && errno != EINTR && errno != EAGAIN)) return true;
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
  // Declared before child and so destroyed after it: the child is gone before the read end closes.
  Descriptor reading(ends[0]);
  Child child;
  {
    // Closed here, so that the output ends when the command does.
    Descriptor writing(ends[1]);
    if (!child.Start(command, writing.Get(), error)) return false;
  }
  std::string why;
  const PasswordRead read = ReadPasswordLine(reading.Get(), limit, password, why);
  // An overlong or otherwise invalid line is drained as well, so that the command can finish and
  // its own exit status can be reported.
  const bool ended = read != PasswordRead::kUnreadable && Drain(reading.Get(), deadline);
  // Has to precede Wait, which would otherwise block on a command still running.
  if (!ended) child.Kill();
  const std::string end = HowItEnded(child.Wait());
  // These two tests come before end is looked at, because the kill above would make it "was killed
  // by signal 9" and hide the real reason. A failed status then outranks bad or empty output: a
  // command that prints nothing and exits with 1 is reported by its status.
  if (read == PasswordRead::kUnreadable) return Fail(password, error, why);
  if (!ended) return Fail(password, error, "did not finish within " + SecondsText(limit));
  if (!end.empty()) return Fail(password, error, end);
  if (read == PasswordRead::kInvalid) return Fail(password, error, why);
  if (password.empty()) return Fail(password, error, "printed no password");
  return true;
}

}  // namespace Velbrook::Tool
