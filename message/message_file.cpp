/*
 * Reads a message file in blocks by explicit offset and either passes its lines to a sink or scans
 * the raw bytes. SurveyMessage and StreamMessage share ReadLines, which feeds each block to a
 * LineSplitter and must call Finish after the last, or an unended line would be lost.
 * HasLeadingDot and CountLineEnds skip the splitter and search the blocks directly. A failed read
 * leaves any of them by an exception, after the sink may have seen some lines.
 */
#include "message/message_file.h"

#include "message/sendmail_input.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "message/line_scan.h"
#include "net/file_io.h"

namespace Velbrook {

namespace {

constexpr std::size_t kLineEnd = 2;

// Hands each line to also, where there is one, before counting it, so that one pass over the file
// serves both.
class FigureSink : public MessageSink {
 public:
  explicit FigureSink(MessageSink* also) : also(also) {}
  void Line(std::string_view line) override {
    if (also != nullptr) also->Line(line);
    figures.size += line.size() + kLineEnd;
    if (!line.empty() && line.front() == '.') figures.leadingDots = true;
    if (!figures.eightBit)
      for (unsigned char c : line)
        if (c >= 0x80) figures.eightBit = true;
  }

  MessageFigures figures;
  MessageSink* also;
};

// pread leaves the descriptor's offset alone, so the caller's file stays as it was.
std::size_t ReadBlock(int descriptor, off_t offset, std::vector<char>& block,
                      std::string& errorDetail) {
  const ssize_t count = ReadOnceAt(descriptor, block.data(), block.size(), offset);
  if (count >= 0) return static_cast<std::size_t>(count);
  errorDetail = "at byte " + std::to_string(offset) + ": " + strerror(errno);
  throw MessageErrors::kReading;
}

// Returns the octets read.
std::size_t ReadLines(int descriptor, MessageSink& sink, std::string& errorDetail) {
  std::vector<char> block(kBlockSize);
  LineSplitter splitter(sink);
  off_t offset = 0;
  // A count of 0 is the end of the file. A short read does no harm, since the offset moves by what
  // was read.
  while (const std::size_t count = ReadBlock(descriptor, offset, block, errorDetail)) {
    splitter.Feed(std::string_view(block.data(), count));
    offset += static_cast<off_t>(count);
  }
  splitter.Finish();
  return static_cast<std::size_t>(offset);
}

}  // namespace

void LineSplitter::Feed(std::string_view bytes) {
  // A CR at the end of a piece has ended its line already. Fed "a\r" and then "\nb", the splitter
  // gives "a" at once, drops the LF here and keeps "b" in partial; without this the LF would add
  // an empty line.
  if (afterCr && !bytes.empty() && bytes.front() == '\n') bytes.remove_prefix(1);
  afterCr = false;
  for (std::size_t end; (end = FindLineBreak(bytes)) != std::string_view::npos;) {
    if (partial.empty()) {
      // The sink gets a view into the caller's bytes, which holds only as long as they do.
      sink.Line(bytes.substr(0, end));
    } else {
      partial.append(bytes.substr(0, end));
      sink.Line(partial);
      partial.clear();
    }
    const bool cr = bytes[end] == '\r';
    afterCr = cr && end + 1 == bytes.size();
    const bool crlf = cr && end + 1 < bytes.size() && bytes[end + 1] == '\n';
    bytes.remove_prefix(end + (crlf ? 2 : 1));
  }
  partial.append(bytes);
}

void LineSplitter::Finish() {
  if (!partial.empty()) sink.Line(partial);
  partial.clear();
  afterCr = false;
}

// The size counts every line end as two octets, so it is never below the octets read and
// differences cannot cancel out. "a\nb\r\n" has 5 octets but counts 6, so wireForm is false; a
// last line without its end fails the same way.
MessageFigures SurveyMessage(int descriptor, std::string& errorDetail, MessageSink* also) {
  FigureSink sink(also);
  sink.figures.leadingDots = false;
  // Each line counts two octets for its end: only where every one is CR LF do the counts agree.
  sink.figures.wireForm = ReadLines(descriptor, sink, errorDetail) == sink.figures.size;
  return sink.figures;
}

void StreamMessage(int descriptor, MessageSink& sink, std::string& errorDetail) {
  ReadLines(descriptor, sink, errorDetail);
}

bool HasLeadingDot(int descriptor, std::string& errorDetail) {
  std::vector<char> block(kBlockSize);
  bool lineStart = true;
  off_t offset = 0;
  while (const std::size_t count = ReadBlock(descriptor, offset, block, errorDetail)) {
    // Dots are rare in mail and absent from Base64: memchr runs far faster than memmem.
    for (const char* dot = block.data();
         (dot = static_cast<const char*>(
             std::memchr(dot, '.', count - static_cast<std::size_t>(dot - block.data()))));
         ++dot) {
      // The first byte of a block has no byte before it to look at, so lineStart carries over
      // whether the previous block ended in LF; it begins true for the start of the file.
      if (dot == block.data() ? lineStart : dot[-1] == '\n') return true;
    }
    lineStart = block[count - 1] == '\n';
    offset += static_cast<off_t>(count);
  }
  return false;
}

std::size_t CountLineEnds(int descriptor, std::string& errorDetail) {
  std::vector<char> block(kBlockSize);
  std::size_t lines = 0;
  off_t offset = 0;
  while (const std::size_t count = ReadBlock(descriptor, offset, block, errorDetail)) {
    lines += static_cast<std::size_t>(std::count(block.data(), block.data() + count, '\n'));
    offset += static_cast<off_t>(count);
  }
  return lines;
}

}  // namespace Velbrook
