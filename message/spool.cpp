#include "message/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "message/line_scan.h"
#include "message/message_file.h"
#include "message/sendmail_input.h"
#include "net/file_io.h"

namespace Velbrook {

namespace {

constexpr std::size_t kMaxPlainLine = 998;  // RFC 5321 section 4.5.3.1.6, without CR LF

void WriteBlock(int descriptor, const char* data, std::size_t size, std::string& errorDetail) {
  if (WriteFully(descriptor, data, size)) return;
  errorDetail = std::string("write: ") + std::strerror(errno);
  throw MessageErrors::kSpooling;
}

// As much as fills the block, or what is left: a pipe hands over a few pages a read, and the
// spool file takes fewer, larger writes.
std::size_t ReadBlock(int descriptor, std::vector<char>& block, std::string& errorDetail) {
  const ssize_t filled = ReadFully(descriptor, block.data(), block.size());
  if (filled >= 0) return static_cast<std::size_t>(filled);
  errorDetail = std::string("read: ") + std::strerror(errno);
  throw MessageErrors::kReading;
}

// pread leaves the offset alone, which a file read in place shares with its owner.
std::size_t ReadAt(int descriptor, off_t offset, char* data, std::size_t size,
                   std::string& errorDetail) {
  const ssize_t count = ReadOnceAt(descriptor, data, size, offset);
  if (count >= 0) return static_cast<std::size_t>(count);
  errorDetail = "at byte " + std::to_string(offset) + ": " + std::strerror(errno);
  throw MessageErrors::kReading;
}

}  // namespace

int OpenSpoolFile(const std::string& prefix) {
  const char* folder = std::getenv("TMPDIR");
  const std::string directory = folder && *folder ? folder : "/tmp";
  int descriptor = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (descriptor >= 0) return descriptor;
  std::string path = directory + "/" + prefix + "XXXXXX";
  descriptor = mkostemp(&path[0], O_CLOEXEC);
  if (descriptor >= 0) ::unlink(path.c_str());
  return descriptor;
}

// Runs of plain bytes, the most of any text, are only counted; a text known to be neither plain
// nor UTF-8 has nothing more to tell.
void TextSurvey::Feed(std::string_view bytes) {
  if (!plain && !utf8) return;
  const auto* next = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = next + bytes.size();
  while (next < end) {
    const auto* const run = next;
    next += PlainPrefix(std::string_view(reinterpret_cast<const char*>(next),
                                         static_cast<std::size_t>(end - next)));
    if (next != run) {
      afterCr = false;
      if (decoder.Midway()) utf8 = false;  // an ASCII byte cuts the sequence short
      decoder.Reset();
      lineLength += static_cast<std::size_t>(next - run);
      if (lineLength > kMaxPlainLine) plain = false;
    }
    if (next < end) Take(*next++);
  }
}

void TextSurvey::Take(unsigned char byte) {
  const bool lineFeedOfCrLf = afterCr && byte == '\n';
  afterCr = byte == '\r';
  if (lineFeedOfCrLf) return;
  if (byte == '\r' || byte == '\n') return EndLine();
  plain = false;  // a NUL or a byte of 0x80 or above
  ++lineLength;
  if (utf8 && !decoder.Take(byte)) utf8 = false;
}

// A sequence the line ends in the middle of is cut short.
void TextSurvey::EndLine() {
  if (decoder.Midway()) utf8 = false;
  decoder.Reset();
  lineLength = 0;
}

std::shared_ptr<const SpooledText> SpooledText::Spool(int in, std::string& errorDetail,
                                                      std::string name) {
  // A closed input's number may be the spool file's, which would read as empty.
  if (::fcntl(in, F_GETFL) < 0) {
    errorDetail = std::string("read: ") + std::strerror(errno);
    throw MessageErrors::kReading;
  }
  if (auto text = InPlace(in, name, errorDetail)) return text;
  const int descriptor = OpenSpoolFile("velbrook-text-");
  if (descriptor < 0) {
    errorDetail = std::string("cannot make a spool file: ") + std::strerror(errno);
    throw MessageErrors::kSpooling;
  }
  auto text = std::make_shared<SpooledText>(descriptor, std::move(name));
  text->Copy(in, errorDetail);
  return text;
}

// A regular file that holds as many bytes as were read of it is read again where it is. One
// that reads otherwise (a file of /proc or /sys, one still being written) is read anew from
// the same start into a spool, as anything but a regular file is.
std::shared_ptr<SpooledText> SpooledText::InPlace(int in, const std::string& name,
                                                  std::string& errorDetail) {
  struct stat status {};
  if (::fstat(in, &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
  const off_t start = ::lseek(in, 0, SEEK_CUR);
  const int descriptor = start < 0 ? -1 : ::fcntl(in, F_DUPFD_CLOEXEC, 0);
  if (descriptor < 0) return nullptr;
  auto text = std::make_shared<SpooledText>(descriptor, name);
  text->start = start;
  std::vector<char> block(kBlockSize);
  while (const std::size_t count = ReadBlock(in, block, errorDetail)) {
    text->survey.Feed(std::string_view(block.data(), count));
    text->bytes += count;
  }
  text->survey.Finish();
  if (start + static_cast<off_t>(text->bytes) == status.st_size) return text;
  if (::lseek(in, start, SEEK_SET) < 0) {
    errorDetail = std::string("lseek: ") + std::strerror(errno);
    throw MessageErrors::kReading;
  }
  return nullptr;
}

void SpooledText::Copy(int in, std::string& errorDetail) {
  std::vector<char> block(kBlockSize);
  while (const std::size_t count = ReadBlock(in, block, errorDetail)) {
    WriteBlock(descriptor, block.data(), count, errorDetail);
    survey.Feed(std::string_view(block.data(), count));
    bytes += count;
  }
  survey.Finish();
}

SpooledText::~SpooledText() {
  ::close(descriptor);
}

void SpooledText::WriteLines(MessageSink& sink, std::string& errorDetail) const {
  std::vector<char> block(kBlockSize);
  LineSplitter splitter(sink);
  for (std::size_t done = 0; done < bytes;) {
    const std::size_t count = ReadAt(descriptor, start + static_cast<off_t>(done), block.data(),
                                     std::min(block.size(), bytes - done), errorDetail);
    if (count == 0) FailChanged("shrank", errorDetail);
    splitter.Feed(std::string_view(block.data(), count));
    done += count;
  }
  char more = 0;
  if (ReadAt(descriptor, start + static_cast<off_t>(bytes), &more, 1, errorDetail) > 0)
    FailChanged("grew", errorDetail);
  splitter.Finish();
}

void SpooledText::FailChanged(const char* how, std::string& errorDetail) const {
  errorDetail = name + ": the file " + how + " while it was being sent (" + std::to_string(bytes) +
                " bytes when it was first read)";
  throw MessageErrors::kReading;
}

}  // namespace Velbrook
