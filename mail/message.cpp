#include "mail/message.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

#include "mail/address.h"
#include "mail/compose.h"
#include "mail/encoding.h"
#include "mail/line_scan.h"
#include "mail/printable.h"

namespace Velbrook {

namespace {

constexpr std::size_t kBlock = 256 * 1024;
constexpr std::size_t kShownLine = 80;

// The input in blocks, a byte at a time.
class Input {
 public:
  Input(int descriptor, std::string& errorDetail)
      : descriptor(descriptor), errorDetail(errorDetail), block(kBlock, '\0') {}

  // The next byte, or -1 at the end.
  int Next() {
    if (pos == filled && !Fill()) return -1;
    return static_cast<unsigned char>(block[pos++]);
  }
  int Peek() {
    if (pos == filled && !Fill()) return -1;
    return static_cast<unsigned char>(block[pos]);
  }
  // What is left of the block, filled anew when used up; empty at the end.
  std::string_view Available() {
    if (pos == filled && !Fill()) return {};
    return std::string_view(block.data() + pos, filled - pos);
  }
  void Skip(std::size_t count) { pos += count; }

 private:
  bool Fill() {
    for (;;) {
      const ssize_t count = ::read(descriptor, block.data(), block.size());
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) {
        errorDetail = std::string("read: ") + std::strerror(errno);
        throw MessageErrors::kReading;
      }
      pos = 0;
      filled = static_cast<std::size_t>(count);
      return count > 0;
    }
  }

  int descriptor;
  std::string& errorDetail;
  std::string block;
  std::size_t pos = 0;
  std::size_t filled = 0;
};

// The spool file, written in blocks; counts what it is given.
class Spool {
 public:
  Spool(int descriptor, std::string& errorDetail)
      : descriptor(descriptor), errorDetail(errorDetail) {
    buffer.reserve(kBlock);
  }

  void Put(char c) { Put(std::string_view(&c, 1)); }
  void Put(std::string_view run) {
    eightBit = eightBit || HasHighByte(run);
    buffer.append(run);
    size += run.size();
    if (buffer.size() >= kBlock) Flush();
  }
  void Line(std::string_view line) {
    Put(line);
    Put("\r\n");
  }
  void Flush() {
    std::size_t written = 0;
    while (written < buffer.size()) {
      const ssize_t count = ::write(descriptor, buffer.data() + written, buffer.size() - written);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) {
        errorDetail = std::string("write: ") + std::strerror(errno);
        throw MessageErrors::kSpooling;
      }
      written += static_cast<std::size_t>(count);
    }
    buffer.clear();
  }

  bool eightBit = false;
  std::uint64_t size = 0;

 private:
  int descriptor;
  std::string& errorDetail;
  std::string buffer;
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
  bool bodyFollows = false;  // the blank line was read
};

std::string Shown(std::string_view line) {
  return Printable(line.substr(0, kShownLine)) + (line.size() > kShownLine ? "..." : "");
}

// RFC 5322 section 3.6.8: printable ASCII but ':'; white space may stand before the colon
// (section 4.5).
std::string FieldName(const std::string& line, std::string& errorDetail) {
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos)
    InvalidHeader("\"" + Shown(line) + "\" has no colon, yet comes before the blank line",
                  errorDetail);
  const std::size_t end = line.find_last_not_of(" \t", colon - 1);
  std::string name = end == std::string::npos ? "" : line.substr(0, end + 1);
  bool valid = !name.empty();
  for (char& c : name) {
    valid = valid && c > 0x20 && c < 0x7f;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!valid) InvalidHeader("\"" + Shown(line) + "\" has no valid field name", errorDetail);
  return name;
}

void AddHeaderLine(const std::string& line, Header& header, std::string& errorDetail) {
  if (line[0] == ' ' || line[0] == '\t') {
    if (header.fields.empty())
      InvalidHeader("\"" + Shown(line) + "\" continues no field", errorDetail);
    header.fields.back().lines.push_back(line);
    return;
  }
  if (header.fields.size() == kMaxHeaderFields)
    InvalidHeader("more than " + std::to_string(kMaxHeaderFields) + " header fields", errorDetail);
  header.fields.push_back(Field{FieldName(line, errorDetail), {line}});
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
    AddHeaderLine(line, header, errorDetail);
  }
  return header;
}

// The body bytes, line ends made CR LF, without holding a line: the runs between line breaks
// are copied whole.
void StreamBody(Input& input, Spool& spool, bool dotEndsInput) {
  for (bool lineStart = true;;) {
    if (lineStart && dotEndsInput && input.Peek() == '.') {
      input.Next();
      const int after = input.Peek();
      if (after == -1 || after == '\r' || after == '\n') return;  // a line of "." ends the input
      spool.Put('.');
    }
    const std::string_view rest = input.Available();
    if (rest.empty()) {
      if (!lineStart) spool.Put("\r\n");  // the last line ends too
      return;
    }
    const std::size_t end = FindLineBreak(rest);
    lineStart = end != std::string_view::npos;
    spool.Put(rest.substr(0, lineStart ? end : rest.size()));
    input.Skip(lineStart ? end : rest.size());
    if (!lineStart) continue;
    FinishLineEnd(input.Next(), input);
    spool.Put("\r\n");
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

// "root (Cron Daemon)" as "root@domain (Cron Daemon)", "Name <root>" as "Name <root@domain>".
std::string QualifiedLocalFrom(std::string value, const std::string& domain) {
  const std::size_t close = value.rfind('>');
  if (close != std::string::npos && value.find('<') < close)
    return value.insert(close, "@" + domain);
  const std::size_t end = value.find_first_of(" \t(", value.find_first_not_of(" \t"));
  return value.insert(end == std::string::npos ? value.size() : end, "@" + domain);
}

bool Writes(const Field& field, const RelayOptions& options) {
  if (options.undisclosedRecipients && IsRecipientField(field.name)) return false;
  if (field.name == "bcc") return !options.removeBcc;
  return field.name != "from" || options.fromField != FromField::kOn;
}

void WriteField(const Field& field, const RelayOptions& options, Spool& spool) {
  if (field.name == "from" && !options.localDomain.empty()) {
    const std::string value = UnfoldedValue(field);
    if (value.find('@') == std::string::npos && value.find_first_not_of(" \t") != value.npos) {
      const std::string& first = field.lines.front();
      return spool.Line(first.substr(0, first.find(':') + 1) +
                        QualifiedLocalFrom(value, options.localDomain));
    }
  }
  for (const std::string& line : field.lines) spool.Line(line);
}

void WriteHeader(const Header& header, const RelayOptions& options, Spool& spool,
                 RelayedMessage& relayed, std::string& errorDetail) {
  for (const Field& field : header.fields) {
    if (IsAddressField(field.name))
      LookAtAddresses(field, options.recipientsFromHeader && IsRecipientField(field.name), options,
                      relayed, errorDetail);
  }
  for (const Field& field : header.fields)
    if (Writes(field, options)) WriteField(field, options, spool);
  if (options.undisclosedRecipients) spool.Line("To: undisclosed-recipients:;");
  AddMissingFields(header, options, spool, relayed, errorDetail);
}

}  // namespace

RelayedMessage SpoolMessage(int in, int out, const RelayOptions& options,
                            std::string& errorDetail) {
  Input input(in, errorDetail);
  Spool spool(out, errorDetail);
  RelayedMessage relayed;
  const Header header = ReadHeader(input, options.dotEndsInput, errorDetail);
  WriteHeader(header, options, spool, relayed, errorDetail);
  if (header.bodyFollows) {
    spool.Line("");
    StreamBody(input, spool, options.dotEndsInput);
  }
  spool.Flush();
  relayed.eightBit = spool.eightBit;
  relayed.size = spool.size;
  return relayed;
}

}  // namespace Velbrook
