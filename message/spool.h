// Bytes held in a file rather than in memory: a message's text read from a descriptor, with
// what composition needs to know of it, learnt as it was first read.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "compose.h"
#include "utf8.h"

namespace Velbrook {

// An unlinked file in $TMPDIR, else /tmp, open for reading and writing: O_TMPFILE where the
// file system has it, else a file named from prefix, unlinked at once. -1 with errno set where
// neither can be made.
int OpenSpoolFile(const std::string& prefix);

// What decides how a text travels, learnt a piece at a time; line ends as the composer takes
// them (CR LF, a lone CR or a lone LF), a line begun in one piece going on in the next. Holds
// no line, whatever its length.
class TextSurvey {
 public:
  void Feed(std::string_view bytes);
  // The end of the text ends its last line.
  void Finish() { EndLine(); }

  bool Plain() const { return plain; }  // no line over 998 octets, no NUL, no byte >= 0x80
  bool Utf8() const { return utf8; }    // every line well-formed UTF-8

 private:
  void Take(unsigned char byte);
  void EndLine();

  bool plain = true;
  bool utf8 = true;
  bool afterCr = false;  // a LF next belongs to the CR before it
  std::size_t lineLength = 0;
  Utf8Decoder decoder;  // of the line under way
};

// A text taken from a descriptor. A regular file is read where it is, from where its offset
// stood to its end, and read again as the message goes out; anything else (a pipe, a terminal)
// is copied to a spool file of its bytes as they came. Shared by every copy of the message
// that carries it; the file goes with the last.
class SpooledText {
 public:
  // Reads in to its end, surveying it. Throws MessageErrors::kReading where in fails and
  // kSpooling where no spool file can be made or written, errorDetail set. name is what the
  // text is called where its file changes later.
  static std::shared_ptr<const SpooledText> Spool(int in, std::string& errorDetail,
                                                  std::string name = "standard input");

  SpooledText(int descriptor, std::string name) : descriptor(descriptor), name(std::move(name)) {}
  ~SpooledText();
  SpooledText(const SpooledText&) = delete;
  SpooledText& operator=(const SpooledText&) = delete;

  const TextSurvey& Survey() const { return survey; }
  // Every line, without its end, as ComposeMessage splits a text in memory. A failed read
  // throws MessageErrors::kReading, errorDetail set; so does a file that is no longer as long
  // as when it was surveyed, since the message would then carry other than what was surveyed.
  void WriteLines(MessageSink& sink, std::string& errorDetail) const;

 private:
  static std::shared_ptr<SpooledText> InPlace(int in, const std::string& name,
                                              std::string& errorDetail);
  void Copy(int in, std::string& errorDetail);
  [[noreturn]] void FailChanged(const char* how, std::string& errorDetail) const;

  int descriptor;
  std::string name;
  off_t start = 0;        // where the text begins in the file
  std::size_t bytes = 0;  // its length when surveyed
  TextSurvey survey;
};

}  // namespace Velbrook
