// SIGPIPE held back around the calls that have no MSG_NOSIGNAL, so that a peer that went away
// fails a call instead of ending the process.
#pragma once

#include <signal.h>

namespace Velbrook {

// While it lives, a SIGPIPE that this thread raises is held back, and dropped as it ends:
// sendfile(2), unlike send(2), has no MSG_NOSIGNAL.
class PipeSignalHeld {
 public:
  PipeSignalHeld();
  ~PipeSignalHeld();
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

 private:
  sigset_t previous;
  bool pendingBefore = false;  // one that was already due is the caller's, and stays
};

}  // namespace Velbrook
