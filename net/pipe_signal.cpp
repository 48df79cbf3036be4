/*
 * Blocks SIGPIPE for the calling thread during an object's lifetime, then consumes one that
 * arrived meanwhile and restores the earlier mask.
 */
#include "net/pipe_signal.h"

#include <pthread.h>

#include <ctime>

namespace Velbrook {

namespace {

sigset_t PipeSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

bool PipeSignalPending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

PipeSignalHeld::PipeSignalHeld() {
  const sigset_t pipe = PipeSignal();
  pthread_sigmask(SIG_BLOCK, &pipe, &previous);
  pendingBefore = PipeSignalPending();
}

PipeSignalHeld::~PipeSignalHeld() {
  if (!pendingBefore && PipeSignalPending()) {
    const sigset_t pipe = PipeSignal();
    const timespec now{0, 0};
    // Must come before the old mask returns, or the signal could be delivered then; the zero
    // timeout keeps this from waiting.
    sigtimedwait(&pipe, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace Velbrook
