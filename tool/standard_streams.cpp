#include "tool/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

namespace Velbrook::Tool {

namespace {

// Opens /dev/null on descriptor, which the lowest free number must then be; false where it
// was open.
bool FillIfClosed(int descriptor) {
  if (::fcntl(descriptor, F_GETFD) >= 0) return false;
  const int opened = ::open("/dev/null", O_RDWR);
  if (opened >= 0 && opened != descriptor) {
    ::dup2(opened, descriptor);
    ::close(opened);
  }
  return true;
}

}  // namespace

ClosedStreams OpenClosedStandardStreams() {
  ClosedStreams closed;
  closed.input = FillIfClosed(STDIN_FILENO);
  closed.output = FillIfClosed(STDOUT_FILENO);
  closed.error = FillIfClosed(STDERR_FILENO);
  return closed;
}

}  // namespace Velbrook::Tool
