// A finished message read from a descriptor, line by line, as it is to follow DATA.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "compose.h"

namespace Velbrook {

class DkimDigest;

// What MAIL FROM declares of a message before it is sent.
struct MessageFigures {
  std::size_t size = 0;   // octets with CR LF line ends, before dot-stuffing (RFC 1870)
  bool eightBit = false;  // some byte is 0x80 or above (RFC 6152)
  // Where the pass that took the figures digested the message too, for its DKIM signatures.
  std::shared_ptr<DkimDigest> dkim;
};

// Splits bytes fed in any pieces into lines: CR LF, a lone CR or a lone LF ends one, as in
// the composer, so that no bare CR or LF reaches the wire. Only a line that spans pieces is
// copied.
class LineSplitter {
 public:
  explicit LineSplitter(MessageSink& sink) : sink(sink) {}
  void Feed(std::string_view bytes);
  // A last line without its end is a line too.
  void Finish();

 private:
  MessageSink& sink;
  std::string partial;   // the start of a line begun in an earlier piece
  bool afterCr = false;  // the last piece ended in CR: a LF next belongs to it
};

// Both read the whole file from its start, whatever the descriptor's offset, in large blocks;
// a failed read throws MessageErrors::kReading with errorDetail set.
// also, where given, sees every line as the survey does.
MessageFigures SurveyMessage(int descriptor, std::string& errorDetail, MessageSink* also = nullptr);
void StreamMessage(int descriptor, MessageSink& sink, std::string& errorDetail);

}  // namespace Velbrook
