// Descriptors 0 to 2 as a program finds them at start.
#pragma once

namespace Velbrook::Tool {

struct ClosedStreams {
  bool input = false;
  bool output = false;
  bool error = false;
};

// Opens /dev/null on each of standard input, output and error that is closed, so that no file
// opened later takes its number (a spool file on descriptor 2 would take the -v trace), and
// says which were closed.
ClosedStreams OpenClosedStandardStreams();

}  // namespace Velbrook::Tool
