// A finished message read from a descriptor, line by line, as it is to follow DATA.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "../mail/email.h"
#include "compose.h"

namespace Velbrook {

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
// Whether a line of the whole file begins with ".", where every line ends in LF.
bool HasLeadingDot(int descriptor, std::string& errorDetail);
// The LF bytes of the whole file: its lines, where each ends in CR LF.
std::size_t CountLineEnds(int descriptor, std::string& errorDetail);

}  // namespace Velbrook
