#include "message/sendmail_input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "message/address.h"
#include "message/compose.h"
#include "message/encoding.h"
#include "message/line_scan.h"
#include "message/message_file.h"
#include "message/spool.h"
#include "net/descriptor.h"
#include "net/file_io.h"

namespace Velbrook {

namespace {

constexpr std::size_t kMaxLine = 998;  // RFC 5322 section 2.1.1, without CR LF
constexpr std::size_t kQuotedPrintableWidth = 76;
constexpr char kHex[] = "0123456789ABCDEF";

// The input in blocks, a byte at a time.
class Input {
 public:
  Input(int descriptor, std::string& errorDetail)
      : descriptor(descriptor), errorDetail(errorDetail), block(kBlockSize, '\0') {}

  // The next byte, or -1 at the end.
  int Next() {
    if (pos == filled && !Fill()) return -1;
    return static_cast<unsigned char>(data[pos++]);
  }
  int Peek() {
    if (pos == filled && !Fill()) return -1;
    return static_cast<unsigned char>(data[pos]);
  }
  // What is left of the block, filled anew when used up; empty at the end.
  std::string_view Available() {
    if (pos == filled && !Fill()) return {};
    return std::string_view(data + pos, filled - pos);
  }
  void Skip(std::size_t count) { pos += count; }
  // The octets taken so far.
  std::uint64_t Consumed() const { return blockStart + pos; }

 private:
  bool Fill() {
    blockStart += filled;
    data = block.data();
    const ssize_t count = ReadOnce(descriptor, &block[0], block.size());
    if (count < 0) {
      errorDetail = std::string("read: ") + std::strerror(errno);
      throw MessageErrors::kReading;
    }
    pos = 0;
    filled = static_cast<std::size_t>(count);
    return count > 0;
  }

  int descriptor;
  std::string& errorDetail;
  std::string block;
  const char* data = nullptr;
  std::size_t pos = 0;
  std::size_t filled = 0;
  std::uint64_t blockStart = 0;  // of the input, where the block begins
};

// The spool file, written in blocks; counts what it is given. While what it is given is the
// start of original, the input's first octets, nothing is written.
class Spool {
 public:
  Spool(int descriptor, MessageSink* observer, std::string& errorDetail,
        std::string_view original = {})
      : descriptor(descriptor), errorDetail(errorDetail), original(original) {
    buffer.reserve(kBlockSize);
    if (observer != nullptr) splitter = std::make_unique<LineSplitter>(*observer);
  }

  void Put(char c) { Put(std::string_view(&c, 1)); }
  void Put(std::string_view run) {
    eightBit = eightBit || HasHighByte(run);
    if (splitter) splitter->Feed(run);
    if (AsOriginal(run)) {
      size += run.size();
      return;
    }
    buffer.append(run);
    size += run.size();
    if (buffer.size() >= kBlockSize) Flush();
  }
  void Line(std::string_view line) {
    Put(line);
    Put("\r\n");
  }
  void Flush() {
    if (!WriteFully(descriptor, buffer.data(), buffer.size())) {
      errorDetail = std::string("write: ") + std::strerror(errno);
      throw MessageErrors::kSpooling;
    }
    buffer.clear();
  }
  void End() {
    Flush();
    if (splitter) splitter->Finish();
  }
  // Everything so far was the original's start, nothing of it written.
  bool InPlace() const { return !original.empty(); }
  // Writes what was passed over, so that the spool holds all it was given.
  void Detach() {
    const std::string_view start = original.substr(0, size);
    original = {};
    if (!WriteFully(descriptor, start.data(), start.size())) {
      errorDetail = std::string("write: ") + std::strerror(errno);
      throw MessageErrors::kSpooling;
    }
  }

  bool eightBit = false;
  std::uint64_t size = 0;

 private:
  bool AsOriginal(std::string_view run) {
    if (original.empty()) return false;
    if (size + run.size() <= original.size() &&
        (run.data() == original.data() + size ||
         std::memcmp(run.data(), original.data() + size, run.size()) == 0))
      return true;
    Detach();
    return false;
  }

  int descriptor;
  std::string& errorDetail;
  std::string_view original;
  std::string buffer;
  std::unique_ptr<LineSplitter> splitter;
};

// Consumes the rest of a line end: the LF of CR LF. A lone CR ends a line as LF does, so that
// no bare CR reaches the wire.
void FinishLineEnd(int end, Input& input) {
  if (end == '\r' && input.Peek() == '\n') input.Next();
}

[[noreturn]] void InvalidHeader(const std::string& detail, std::string& errorDetail) {
  errorDetail = detail;
  throw MessageErrors::kInvalidHeader;
}

[[noreturn]] void HeaderTooLong(std::string& errorDetail) {
  InvalidHeader("the header is longer than " + std::to_string(kMaxHeaderOctets) + " octets",
                errorDetail);
}

// One header line without its end into line; false at the end of the input with nothing read.
// consumed counts the octets read, line ends included, and may not pass kMaxHeaderOctets.
bool ReadHeaderLine(Input& input, std::string& line, std::size_t& consumed,
                    std::string& errorDetail) {
  line.clear();
  for (;;) {
    const int c = input.Next();
    if (c == -1) return !line.empty();
    if (++consumed > kMaxHeaderOctets) HeaderTooLong(errorDetail);
    if (c == '\r' && input.Peek() == '\n') {
      input.Next();
      if (++consumed > kMaxHeaderOctets) HeaderTooLong(errorDetail);
      return true;
    }
    if (c == '\r' || c == '\n') return true;
    line += static_cast<char>(c);
  }
}

struct Field {
  std::string name;  // in lower case
  std::vector<std::string> lines;
};

struct Header {
  std::vector<Field> fields;
  bool bodyFollows = false;              // the blank line was read, or a line of the body
  std::optional<std::string> bodyStart;  // that line of the body, where there was no blank one
};

// RFC 5322 section 3.6.8: printable ASCII but ':'; white space may stand before the colon
// (section 4.5). Nothing for a line without one.
std::optional<std::string> FieldName(const std::string& line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  const std::size_t end = line.find_last_not_of(" \t", colon - 1);
  std::string name = end == std::string::npos ? "" : line.substr(0, end + 1);
  bool valid = !name.empty();
  for (char& c : name) {
    valid = valid && c > 0x20 && c < 0x7f;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!valid) return std::nullopt;
  return name;
}

// False for a line that is neither a field nor the continuation of one.
bool AddHeaderLine(const std::string& line, Header& header, std::string& errorDetail) {
  if (line[0] == ' ' || line[0] == '\t') {
    if (header.fields.empty()) return false;
    header.fields.back().lines.push_back(line);
    return true;
  }
  std::optional<std::string> name = FieldName(line);
  if (!name) return false;
  if (header.fields.size() == kMaxHeaderFields)
    InvalidHeader("more than " + std::to_string(kMaxHeaderFields) + " header fields", errorDetail);
  header.fields.push_back(Field{std::move(*name), {line}});
  return true;
}

// An mbox separator ahead of the header (as `git format-patch` writes it) is not part of the
// message, and is dropped.
Header ReadHeader(Input& input, bool dotEndsInput, std::string& errorDetail) {
  Header header;
  std::string line;
  std::size_t consumed = 0;
  for (bool first = true; ReadHeaderLine(input, line, consumed, errorDetail); first = false) {
    if (line.empty()) {
      header.bodyFollows = true;
      break;
    }
    if (dotEndsInput && line == ".") break;
    if (first && line.compare(0, 5, "From ") == 0) continue;
    if (AddHeaderLine(line, header, errorDetail)) continue;
    // As sendmail has it: the header ran into the body without its blank line.
    header.bodyFollows = true;
    header.bodyStart = std::move(line);
    break;
  }
  return header;
}

// Body bytes into the spool a run at a time, a line's length kept. Where breaking is on, a line
// is broken at kMaxLine octets with a space beginning its rest, as Postfix's client does.
class BodyLines {
 public:
  BodyLines(Spool& spool, bool breakLongLines) : spool(spool), breakLongLines(breakLongLines) {}

  // Part of a line, no line end in it.
  void Put(std::string_view run) {
    nul = nul || std::memchr(run.data(), '\0', run.size()) != nullptr;
    bool broke = false;
    while (breakLongLines && length + run.size() > kMaxLine) {
      const std::size_t room = kMaxLine - length;
      spool.Put(run.substr(0, room));
      spool.Put("\r\n ");
      run.remove_prefix(room);
      length = 1;
      broke = true;
    }
    if (broke && !brokenNow) ++broken;
    brokenNow = brokenNow || broke;
    spool.Put(run);
    length += run.size();
    longLine = longLine || length > kMaxLine;
  }
  void EndLine() {
    spool.Put("\r\n");
    length = 0;
    brokenNow = false;
  }
  bool AtLineStart() const { return length == 0; }

  bool longLine = false;   // a line over kMaxLine octets went in unbroken
  bool nul = false;        // a NUL byte went in
  std::size_t broken = 0;  // lines broken

 private:
  Spool& spool;
  const bool breakLongLines;
  std::size_t length = 0;
  bool brokenNow = false;  // the line under way was broken
};

// The body bytes, line ends made CR LF, without holding a line: the runs between line breaks
// are copied whole.
void StreamBody(Input& input, BodyLines& body, bool dotEndsInput) {
  for (bool lineStart = true;;) {
    if (lineStart && dotEndsInput && input.Peek() == '.') {
      input.Next();
      const int after = input.Peek();
      if (after == -1 || after == '\r' || after == '\n') return;  // a line of "." ends the input
      body.Put(".");
    }
    const std::string_view rest = input.Available();
    if (rest.empty()) {
      if (!lineStart) body.EndLine();  // the last line ends too
      return;
    }
    const std::size_t end = FindLineBreak(rest);
    lineStart = end != std::string_view::npos;
    body.Put(rest.substr(0, lineStart ? end : rest.size()));
    input.Skip(lineStart ? end : rest.size());
    if (!lineStart) continue;
    FinishLineEnd(input.Next(), input);
    body.EndLine();
  }
}

// The value as RFC 5322 section 2.2.3 unfolds it.
std::string UnfoldedValue(const Field& field) {
  std::string value = field.lines.front().substr(field.lines.front().find(':') + 1);
  for (std::size_t i = 1; i < field.lines.size(); ++i) value += field.lines[i];
  return value;
}

const Field* Find(const Header& header, const char* name) {
  for (const Field& field : header.fields)
    if (field.name == name) return &field;
  return nullptr;
}

// A field's value in lower case, without the white space around it.
std::string LowerValue(const Field* field) {
  if (field == nullptr) return "";
  std::string value = UnfoldedValue(*field);
  const std::size_t first = value.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  value = value.substr(first, value.find_last_not_of(" \t") - first + 1);
  for (char& c : value)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return value;
}

// A body that may be made quoted-printable: one part (RFC 2045 section 6.4 allows multipart
// and message types no encoding but identity) in none of its own, or in an identity.
bool Reencodable(const Header& header) {
  const std::string type = LowerValue(Find(header, "content-type"));
  if (type.compare(0, 10, "multipart/") == 0 || type.compare(0, 8, "message/") == 0) return false;
  const std::string encoding = LowerValue(Find(header, "content-transfer-encoding"));
  return encoding.empty() || encoding == "7bit" || encoding == "8bit" || encoding == "binary";
}

bool IsRecipientField(const std::string& name) {
  return name == "to" || name == "cc" || name == "bcc";
}

bool IsAddressField(const std::string& name) {
  return IsRecipientField(name) || name == "from" || name == "sender" || name == "reply-to";
}

// A field the parser refuses is relayed as it is, unless its recipients are wanted.
void LookAtAddresses(const Field& field, bool wanted, const RelayOptions& options,
                     RelayedMessage& relayed, std::string& errorDetail) {
  const std::string value = UnfoldedValue(field);
  if (value.find_first_not_of(" \t") == std::string::npos) return;
  std::string detail;
  std::vector<Mailbox> mailboxes;
  try {
    mailboxes = ParseAddressList(
        wanted && options.headerRecipients ? options.headerRecipients(value, detail) : value,
        detail);
  } catch (const char*) {
    if (!wanted) return;
    const std::string& first = field.lines.front();
    InvalidHeader(first.substr(0, first.find(':')) + ": " + detail, errorDetail);
  }
  for (const Mailbox& mailbox : mailboxes) {
    if (!IsAscii(mailbox.address)) relayed.nonAsciiHeaderAddress = true;
    if (wanted) relayed.headerRecipients.push_back(mailbox.address);
  }
}

// A name of printable ASCII that no reader takes for encoded words is written as it is,
// quoted where it needs to be; any other as RFC 2047 encoded words, one to a line.
std::vector<std::string> FromLines(const Mailbox& mailbox) {
  const std::string& name = mailbox.displayName;
  bool plain = name.find("=?") == std::string::npos;
  for (unsigned char c : name) plain = plain && c >= 0x20 && c < 0x7f;
  if (plain) return {"From: " + FormatMailbox(mailbox)};
  std::vector<std::string> lines;
  for (const std::string& word : EncodedWords(name))
    lines.push_back((lines.empty() ? "From: " : " ") + word);
  lines.push_back(" <" + mailbox.address + ">");
  return lines;
}

// The fields RFC 5322 section 3.6 requires, where the message lacks them and the options let
// them be added.
void AddMissingFields(const Header& header, const RelayOptions& options, Spool& spool,
                      RelayedMessage& relayed, std::string& errorDetail) {
  if (options.addDate && Find(header, "date") == nullptr)
    spool.Line("Date: " + FormatDate(std::time(nullptr)));
  if (options.addMessageId && Find(header, "message-id") == nullptr)
    spool.Line("Message-ID: " + NewMessageId(options.messageIdDomain));
  const bool fromWanted =
      options.fromField == FromField::kOn ||
      (options.fromField == FromField::kAuto && Find(header, "from") == nullptr);
  if (!fromWanted || IsNullPath(options.sender)) return;
  const Mailbox from{options.senderName, BareAddress(options.sender)};
  std::string detail;
  try {
    ParseMailbox("<" + from.address + ">", detail);
  } catch (const char*) {
    errorDetail = "From: " + detail;
    throw;
  }
  if (!IsAscii(from.address)) relayed.nonAsciiHeaderAddress = true;
  for (const std::string& line : FromLines(from)) spool.Line(line);
}

void LookAtHeader(const Header& header, const RelayOptions& options, RelayedMessage& relayed,
                  std::string& errorDetail) {
  for (const Field& field : header.fields) {
    if (IsAddressField(field.name))
      LookAtAddresses(field, options.recipientsFromHeader && IsRecipientField(field.name), options,
                      relayed, errorDetail);
  }
}

// Where a header line over kMaxLine octets can be folded (RFC 5322 section 2.2.3): the last
// white space within room with something else before it; npos where there is none.
std::size_t FoldPoint(std::string_view line, std::size_t room) {
  const std::size_t first = line.find_first_not_of(" \t");
  const std::size_t fold = line.find_last_of(" \t", room);
  return first != std::string_view::npos && fold != std::string_view::npos && fold > first
             ? fold
             : std::string_view::npos;
}

// A line as it came, or folded; where there is no white space to fold at, broken with a space
// beginning the rest, as Postfix's client does.
void WriteHeaderLine(std::string_view line, Spool& spool, RelayedMessage& relayed) {
  const bool tooLong = line.size() > kMaxLine;
  bool lead = false;  // a space put in to continue a broken line
  bool broken = false;
  for (std::size_t room; line.size() > (room = kMaxLine - lead);) {
    if (lead) spool.Put(' ');
    const std::size_t fold = FoldPoint(line, room);
    lead = fold == std::string_view::npos;
    broken = broken || lead;
    const std::size_t cut = lead ? room : fold;
    spool.Line(line.substr(0, cut));
    line.remove_prefix(cut);
  }
  if (lead) spool.Put(' ');
  spool.Line(line);
  if (tooLong) ++(broken ? relayed.brokenLines : relayed.foldedHeaderLines);
}

// What a re-encoded body held, for the reader to be told.
struct BodySurvey {
  TextSurvey text;
  bool eightBit = false;
};

// The fields that say how a re-encoded body is to be read, so that it reads as it did: without
// a Content-Type, text of bytes past ASCII gets the charset it looks to be in.
void AddEncodingFields(const Header& header, const BodySurvey& body, Spool& spool) {
  if (Find(header, "mime-version") == nullptr) spool.Line("MIME-Version: 1.0");
  if (Find(header, "content-type") == nullptr && body.eightBit)
    spool.Line(std::string("Content-Type: text/plain; charset=") +
               (body.text.Utf8() ? "UTF-8" : "unknown-8bit"));
  spool.Line("Content-Transfer-Encoding: quoted-printable");
}

// "root (Cron Daemon)" as "root@domain (Cron Daemon)", "Name <root>" as "Name <root@domain>".
std::string QualifiedLocalFrom(std::string value, const std::string& domain) {
  const std::size_t close = value.rfind('>');
  if (close != std::string::npos && value.find('<') < close)
    return value.insert(close, "@" + domain);
  const std::size_t end = value.find_first_of(" \t(", value.find_first_not_of(" \t"));
  return value.insert(end == std::string::npos ? value.size() : end, "@" + domain);
}

bool Writes(const Field& field, const RelayOptions& options, bool reencoded) {
  if (options.undisclosedRecipients && IsRecipientField(field.name)) return false;
  if (field.name == "bcc") return !options.removeBcc;
  if (reencoded && field.name == "content-transfer-encoding") return false;
  return field.name != "from" || options.fromField != FromField::kOn;
}

void WriteField(const Field& field, const RelayOptions& options, Spool& spool,
                RelayedMessage& relayed) {
  if (field.name == "from" && !options.localDomain.empty()) {
    const std::string value = UnfoldedValue(field);
    if (value.find('@') == std::string::npos && value.find_first_not_of(" \t") != value.npos) {
      const std::string& first = field.lines.front();
      return WriteHeaderLine(
          first.substr(0, first.find(':') + 1) + QualifiedLocalFrom(value, options.localDomain),
          spool, relayed);
    }
  }
  for (const std::string& line : field.lines) WriteHeaderLine(line, spool, relayed);
}

// reencodedBody, where given, is the survey of a body made quoted-printable.
void WriteHeader(const Header& header, const RelayOptions& options, const BodySurvey* reencodedBody,
                 Spool& spool, RelayedMessage& relayed, std::string& errorDetail) {
  for (const Field& field : header.fields)
    if (Writes(field, options, reencodedBody != nullptr))
      WriteField(field, options, spool, relayed);
  if (options.undisclosedRecipients) spool.Line("To: undisclosed-recipients:;");
  AddMissingFields(header, options, spool, relayed, errorDetail);
  if (reencodedBody) AddEncodingFields(header, *reencodedBody, spool);
}

// Lines made quoted-printable (RFC 2045 section 6.7) as they are fed, a piece at a time,
// however long: no line is held.
class QuotedPrintableBody {
 public:
  explicit QuotedPrintableBody(Spool& spool) : spool(spool) {}

  // Spooled bytes, every line ending in CR LF.
  void Feed(std::string_view bytes) {
    for (const char c : bytes) {
      if (c == '\r') {
        EndLine();
      } else if (c != '\n') {
        Take(static_cast<unsigned char>(c));
      }
    }
  }

 private:
  void Take(unsigned char byte) {
    if (heldSpace) Put(std::string_view(&*heldSpace, 1));
    heldSpace.reset();
    // White space at the end of a line must be encoded; only the next byte tells.
    if (byte == ' ' || byte == '\t') {
      heldSpace = static_cast<char>(byte);
    } else if (byte >= 33 && byte <= 126 && byte != '=') {
      const char literal = static_cast<char>(byte);
      Put(std::string_view(&literal, 1));
    } else {
      Escape(byte);
    }
  }
  void Escape(unsigned char byte) {
    const char escaped[] = {'=', kHex[byte >> 4], kHex[byte & 15]};
    Put(std::string_view(escaped, 3));
  }
  // Room is left for the soft break "=" that ends a continued line.
  void Put(std::string_view token) {
    if (width + token.size() > kQuotedPrintableWidth - 1) {
      spool.Put("=\r\n");
      width = 0;
    }
    spool.Put(token);
    width += token.size();
  }
  void EndLine() {
    if (heldSpace) Escape(static_cast<unsigned char>(*heldSpace));
    heldSpace.reset();
    spool.Put("\r\n");
    width = 0;
  }

  Spool& spool;
  std::size_t width = 0;
  std::optional<char> heldSpace;
};

std::size_t ReadAt(int descriptor, std::vector<char>& block, off_t offset,
                   std::string& errorDetail) {
  const ssize_t count = ReadOnceAt(descriptor, block.data(), block.size(), offset);
  if (count >= 0) return static_cast<std::size_t>(count);
  errorDetail = std::string("reading the spool back: ") + std::strerror(errno);
  throw MessageErrors::kSpooling;
}

// Calls take with each block of descriptor from offset to its end.
template <typename Take>
void ReadFrom(int descriptor, off_t offset, std::string& errorDetail, Take take) {
  std::vector<char> block(kBlockSize);
  while (const std::size_t count = ReadAt(descriptor, block, offset, errorDetail)) {
    take(std::string_view(block.data(), count));
    offset += static_cast<off_t>(count);
  }
}

int OpenSecondSpool(std::string& errorDetail) {
  const int descriptor = OpenSpoolFile("velbrook-sendmail-");
  if (descriptor >= 0) return descriptor;
  errorDetail = std::string("cannot make a spool file to re-encode in: ") + std::strerror(errno);
  throw MessageErrors::kSpooling;
}

// Writes the message to out anew, from origin, its body (from bodyStart on) quoted-printable.
void Reencode(int out, off_t origin, off_t bodyStart, const Header& header,
              const RelayOptions& options, RelayedMessage& relayed, std::string& errorDetail) {
  const Descriptor encoded(OpenSecondSpool(errorDetail));
  BodySurvey survey;
  {
    Spool encodedSpool(encoded.Get(), nullptr, errorDetail);
    QuotedPrintableBody body(encodedSpool);
    ReadFrom(out, bodyStart, errorDetail, [&](std::string_view bytes) {
      survey.text.Feed(bytes);
      survey.eightBit = survey.eightBit || HasHighByte(bytes);
      body.Feed(bytes);
    });
    encodedSpool.Flush();
  }
  survey.text.Finish();
  if (::ftruncate(out, origin) != 0 || ::lseek(out, origin, SEEK_SET) != origin) {
    errorDetail = std::string("truncating the spool: ") + std::strerror(errno);
    throw MessageErrors::kSpooling;
  }
  relayed.foldedHeaderLines = relayed.brokenLines = 0;
  Spool spool(out, nullptr, errorDetail);
  WriteHeader(header, options, &survey, spool, relayed, errorDetail);
  spool.Line("");
  ReadFrom(encoded.Get(), 0, errorDetail, [&](std::string_view bytes) { spool.Put(bytes); });
  spool.Flush();
  relayed.reencoded = true;
  relayed.eightBit = spool.eightBit;
  relayed.size = spool.size;
}

bool IsFileAtItsStart(int descriptor) {
  struct stat status {};
  return ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
         ::lseek(descriptor, 0, SEEK_CUR) == 0;
}

std::uint64_t FileSize(int descriptor) {
  struct stat status {};
  return ::fstat(descriptor, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

// The first size octets of a file read already, to compare the spool with.
std::string ReadStart(int descriptor, std::uint64_t size) {
  std::vector<char> block(static_cast<std::size_t>(size));
  std::size_t filled = 0;
  while (filled < block.size()) {
    const ssize_t count = ReadOnceAt(descriptor, block.data() + filled, block.size() - filled,
                                     static_cast<off_t>(filled));
    if (count <= 0) return std::string();  // changed meanwhile: spooled as any other input
    filled += static_cast<std::size_t>(count);
  }
  return std::string(block.data(), block.size());
}

// Whether a body, read as it lies in one pass, would be spooled as it is: every line ends in
// CR LF and holds no NUL and at most kMaxLine octets, and (with dotEndsInput) none is "."
// alone. Then relayed has its size and whether it has 8-bit octets.
class BodyCheck {
 public:
  explicit BodyCheck(bool dotEndsInput) : dotEndsInput(dotEndsInput) {}

  bool Feed(std::string_view bytes) {
    std::size_t i = 0;
#ifdef __SSE2__
    // Only the bytes that stop a plain run are looked at one by one.
    for (; i + 16 <= bytes.size(); i += 16) {
      std::size_t at = 0;
      for (unsigned stops = LineScan::NotPlain(bytes.data() + i); stops != 0; stops &= stops - 1) {
        const auto stop = static_cast<std::size_t>(__builtin_ctz(stops));
        if (!TakePlain(bytes.substr(i + at, stop - at)) || !Take(bytes[i + stop])) return false;
        at = stop + 1;
      }
      if (!TakePlain(bytes.substr(i + at, 16 - at))) return false;
    }
#endif
    for (; i < bytes.size(); ++i)
      if (!Take(bytes[i])) return false;
    return true;
  }
  // The end of the input must end a line.
  bool Finish() const {
    return length == 0 && !afterCr;
  }

  bool eightBit = false;

 private:
  // Octets that are neither line ends, NUL nor 8-bit.
  bool TakePlain(std::string_view run) {
    if (run.empty()) return true;
    if (afterCr) return false;
    dotLine = lineStart && dotEndsInput && run == ".";
    lineStart = false;
    length += run.size();
    return length <= kMaxLine;
  }
  bool Take(char c) {
    if (c == '\n') {
      if (!afterCr || dotLine) return false;
      afterCr = false;
      lineStart = true;
      length = 0;
      return true;
    }
    if (afterCr || c == '\0') return false;
    if (c == '\r') {
      afterCr = true;
      return true;
    }
    eightBit = eightBit || static_cast<unsigned char>(c) >= 0x80;
    dotLine = lineStart && dotEndsInput && c == '.';
    lineStart = false;
    return ++length <= kMaxLine;
  }

  const bool dotEndsInput;
  bool afterCr = false;
  bool lineStart = true;
  bool dotLine = false;  // the line so far is "."
  std::size_t length = 0;
};

bool BodyNeedsNoChange(int descriptor, std::uint64_t from, bool dotEndsInput,
                       RelayedMessage& relayed, std::string& errorDetail) {
  BodyCheck check(dotEndsInput);
  std::vector<char> block(kBlockSize);
  auto offset = static_cast<off_t>(from);
  for (;;) {
    const ssize_t count = ReadOnceAt(descriptor, block.data(), block.size(), offset);
    if (count < 0) {
      errorDetail = std::string("read: ") + std::strerror(errno);
      throw MessageErrors::kReading;
    }
    if (count == 0) break;
    if (!check.Feed(std::string_view(block.data(), static_cast<std::size_t>(count)))) return false;
    offset += static_cast<off_t>(count);
  }
  if (!check.Finish()) return false;
  relayed.size = static_cast<std::uint64_t>(offset);
  relayed.eightBit = check.eightBit;
  return true;
}

}  // namespace

RelayedMessage SpoolMessage(int in, int out, const RelayOptions& options,
                            std::string& errorDetail) {
  Input input(in, errorDetail);
  const off_t origin = std::max<off_t>(::lseek(out, 0, SEEK_CUR), 0);
  const bool regularFile = IsFileAtItsStart(in);
  RelayedMessage relayed;
  const Header header = ReadHeader(input, options.dotEndsInput, errorDetail);
  const std::string original = regularFile ? ReadStart(in, input.Consumed()) : std::string();
  Spool spool(out, options.observer, errorDetail, original);
  LookAtHeader(header, options, relayed, errorDetail);
  WriteHeader(header, options, nullptr, spool, relayed, errorDetail);
  if (header.bodyFollows) {
    spool.Line("");
    if (spool.InPlace() && spool.size == original.size() && !header.bodyStart) {
      if (BodyNeedsNoChange(in, spool.size, options.dotEndsInput, relayed, errorDetail)) {
        relayed.inPlace = true;
        relayed.eightBit = relayed.eightBit || spool.eightBit;
        return relayed;
      }
      spool.Detach();
    }
    const off_t bodyStart = origin + static_cast<off_t>(spool.size);
    const bool reencodable = Reencodable(header);
    BodyLines body(spool, !reencodable);
    if (header.bodyStart) {
      body.Put(*header.bodyStart);
      body.EndLine();
    }
    StreamBody(input, body, options.dotEndsInput);
    if (body.nul || body.longLine) spool.Detach();
    spool.Flush();
    relayed.brokenLines += body.broken;
    if (body.nul && !reencodable) {
      errorDetail =
          "a NUL byte, which cannot go on the wire, in a body that cannot be re-encoded "
          "(multipart, "
          "message or in a transfer encoding of its own); encode the part that holds it as base64";
      throw MessageErrors::kInvalidBody;
    }
    if (body.nul || body.longLine) {
      Reencode(out, origin, bodyStart, header, options, relayed, errorDetail);
      return relayed;
    }
  }
  relayed.inPlace = regularFile && spool.InPlace() && spool.size == FileSize(in);
  if (!relayed.inPlace && spool.InPlace()) spool.Detach();
  spool.End();
  relayed.eightBit = spool.eightBit;
  relayed.size = spool.size;
  return relayed;
}

}  // namespace Velbrook
