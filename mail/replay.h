// A message composed once and sent many times: the wire bytes of its first sending (dot-stuffed,
// CR LF line ends, without the final ".") kept in an unlinked spool file, to be sent again as
// they are to each further transaction, so that every copy is the same and costs no encoding.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "../message/compose.h"

namespace Velbrook {

class ComposedCopy {
 public:
  using Compose = std::function<void(MessageSink& sink)>;
  using Writer = std::function<void(std::string_view bytes)>;

  ComposedCopy() = default;
  ~ComposedCopy();
  ComposedCopy(const ComposedCopy&) = delete;
  ComposedCopy& operator=(const ComposedCopy&) = delete;

  // Composes into wire, keeping a copy of what it is given. Where no spool can be made or
  // written, the copy is given up and the message goes out all the same.
  void Record(MessageSink& wire, const Compose& compose);
  // The whole message was recorded, and can be replayed.
  bool Recorded() const { return recorded; }
  // The recorded bytes, in pieces of at most chunk bytes. A failed read throws
  // MessageErrors::kReading, errorDetail set.
  void Replay(std::size_t chunk, const Writer& write, std::string& errorDetail);

  // The file the recorded bytes are in, from its start.
  int Descriptor() const { return descriptor; }
  std::size_t Lines() const { return lines; }
  std::size_t Bytes() const { return bytes; }

 private:
  void Keep(std::string_view piece);

  int descriptor = -1;
  bool failed = false;  // the spool could not be made or written
  bool recorded = false;
  std::size_t lines = 0;
  std::size_t bytes = 0;
  std::string buffer;  // a piece read back, kept for the next replay
};

}  // namespace Velbrook
