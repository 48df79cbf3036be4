#include "message/compose.h"
#include "message/base64.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "message/address.h"
#include "message/attachment.h"
#include "message/encoding.h"
#include "message/line_scan.h"
#include "message/spool.h"
#include "message/mime_types.h"

namespace Velbrook {

namespace {

constexpr std::size_t kFoldWidth = 78;
constexpr std::size_t kMaxMessageLineLength = 998;  // RFC 5321 section 4.5.3.1.6, without CR LF
constexpr std::size_t kAttachmentBlock = kBase64LineBytes * 1024;
// As long as an encoded word: fits a line after "Reply-To: ".
constexpr std::size_t kMaxNameWordLength = 66;

bool IsPrintableAscii(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// A field folded before spaces (RFC 5322 section 2.2.3), so that lines stay within 78
// characters where a space allows. The first line keeps the name and the value's first word,
// and no line is white space alone.
std::vector<std::string> FoldedLines(const std::string& field) {
  const std::size_t lastContent = field.find_last_not_of(' ');
  std::vector<std::string> lines;
  std::size_t start = 0;
  std::size_t content = field.find_first_not_of(' ', field.find(':') + 1);
  while (content != std::string::npos && field.size() - start > kFoldWidth) {
    std::size_t fold = std::string::npos;
    for (std::size_t i = content + 1; i < lastContent; ++i) {
      if (field[i] != ' ') continue;
      bool fits = i - start <= kFoldWidth;
      if (!fits && fold != std::string::npos) break;
      fold = i;
      if (!fits) break;
    }
    if (fold == std::string::npos) break;
    lines.push_back(field.substr(start, fold - start));
    start = fold;
    content = field.find_first_not_of(' ', start);
  }
  lines.push_back(field.substr(start));
  return lines;
}

// Lines a reader takes as they are: none over 998 octets, none with more than 78 characters
// before its trailing spaces, none of white space alone.
bool FoldedWell(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    const std::size_t last = line.find_last_not_of(' ');
    if (line.size() > kMaxMessageLineLength || last == std::string::npos || last + 1 > kFoldWidth)
      return false;
  }
  return true;
}

// Plain where folding gives well-formed lines; text outside printable ASCII, text that a
// reader would take for encoded words, a word too long for a line and white space too long to
// fold travel as RFC 2047 encoded words.
void WriteSubject(const std::string& subject, MessageSink& sink) {
  if (subject.empty()) return;
  if (IsPrintableAscii(subject) && subject.find("=?") == std::string::npos) {
    const std::vector<std::string> lines = FoldedLines("Subject: " + subject + " ");
    if (FoldedWell(lines)) {
      for (const std::string& line : lines) sink.Line(line);
      return;
    }
  }
  std::vector<std::string> words = EncodedWords(subject);
  for (std::size_t i = 0; i < words.size(); ++i) {
    bool last = i + 1 == words.size();
    sink.Line((i == 0 ? "Subject: " : " ") + words[i] + (last ? " " : ""));
  }
}

// An entry that CheckMessage would refuse keeps the bare form it had before display names.
Mailbox MailboxOf(const std::string& entry) {
  std::string ignored;
  try {
    return ParseMailbox(entry, ignored);
  } catch (const char*) {
    return Mailbox{"", BareAddress(entry)};
  }
}

std::vector<std::string> SplitAtSpaces(const std::string& text) {
  std::vector<std::string> words;
  for (std::size_t start = 0, end; start <= text.size(); start = end + 1) {
    end = std::min(text.find(' ', start), text.size());
    words.push_back(text.substr(start, end - start));
  }
  return words;
}

// The pieces of a name between its single spaces; a run of spaces stays inside a piece.
std::vector<std::string> PiecesBetweenWords(const std::string& name) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t i = 1; i + 1 < name.size(); ++i) {
    if (name[i] != ' ' || name[i - 1] == ' ' || name[i + 1] == ' ') continue;
    pieces.push_back(name.substr(start, i - start));
    start = i + 1;
  }
  pieces.push_back(name.substr(start));
  return pieces;
}

// A word of printable ASCII that needs neither quotes nor encoding.
bool IsPlainWord(const std::string& word) {
  return IsPrintableAscii(word) && IsAtomPhrase(word) && word.find(' ') == std::string::npos &&
         word.find("=?") == std::string::npos && word.size() <= kMaxNameWordLength;
}

// Encoded words that end only where the name has a space, which becomes the white space
// between them: a reader that parts adjacent encoded words with a space (as Python's email
// does) then reads the name as it was. Only a word too long for one encoded word is cut. Plain
// words stay plain, so that a reader that joins adjacent encoded words (RFC 2047 section 6.2)
// keeps the spaces around them.
std::vector<std::string> EncodedNameWords(const std::string& name) {
  std::vector<std::string> whole = EncodedWords(name);
  if (whole.size() == 1) return whole;
  std::vector<std::string> words;
  std::string run;
  const auto flush = [&] {
    if (run.empty()) return;
    for (std::string& word : EncodedWords(run)) words.push_back(std::move(word));
    run.clear();
  };
  for (const std::string& piece : PiecesBetweenWords(name)) {
    const std::string longer = run.empty() ? piece : run + " " + piece;
    if (IsPlainWord(piece)) {
      flush();
      words.push_back(piece);
    } else if (!run.empty() && EncodedWords(longer).size() > 1) {
      flush();
      run = piece;
    } else {
      run = longer;
    }
  }
  flush();
  return words;
}

// A display name as atoms where it is a plain phrase, as a quoted string where it holds
// specials; as encoded words where it is not printable ASCII, where a reader would take it
// for encoded words, or where a word would not fit a line after any field name written here.
std::vector<std::string> DisplayNameWords(const std::string& name) {
  if (IsPrintableAscii(name) && name.find("=?") == std::string::npos) {
    std::vector<std::string> words =
        IsAtomPhrase(name) ? SplitAtSpaces(name) : std::vector<std::string>{QuotedString(name)};
    bool fit = true;
    for (const std::string& word : words) fit = fit && word.size() <= kMaxNameWordLength;
    if (fit) return words;
  }
  return EncodedNameWords(name);
}

// The words of one mailbox in a field, the last with the list's comma where one follows.
std::vector<std::string> MailboxWords(const Mailbox& mailbox, const std::string& ending) {
  std::vector<std::string> words;
  if (!mailbox.displayName.empty()) words = DisplayNameWords(mailbox.displayName);
  words.push_back("<" + mailbox.address + ">" + ending);
  return words;
}

std::size_t JoinedLength(const std::vector<std::string>& words) {
  std::size_t length = words.size() - 1;
  for (const std::string& word : words) length += word.size();
  return length;
}

// An entry as a group where it is one (To and Cc may hold groups), else as MailboxOf has it.
AddressItem ItemOf(const std::string& entry) {
  std::string ignored;
  if (entry.find(':') != std::string::npos) {
    try {
      ParseMailbox(entry, ignored);
    } catch (const char*) {
      try {
        return ParseGroup(entry, ignored);
      } catch (const char*) {
      }
    }
  }
  return AddressItem{false, "", {MailboxOf(entry)}};
}

// The units a field folds between: each mailbox, and a group's name before its members. The
// last unit of an item carries ending.
void AddItemUnits(const AddressItem& item, const std::string& ending,
                  std::vector<std::vector<std::string>>& units) {
  if (!item.group) {
    units.push_back(MailboxWords(item.mailboxes.front(), ending));
    return;
  }
  std::vector<std::string> name = DisplayNameWords(item.groupName);
  name.back() += item.mailboxes.empty() ? ":;" + ending : ":";
  units.push_back(std::move(name));
  for (std::size_t i = 0; i < item.mailboxes.size(); ++i) {
    const bool last = i + 1 == item.mailboxes.size();
    units.push_back(MailboxWords(item.mailboxes[i], last ? ";" + ending : ","));
  }
}

// From, To, Cc or Reply-To. Folded before a mailbox that would overrun the line, and inside
// one only where it is longer than a line; the field name keeps its first mailbox unless
// together they pass 998 octets. A field of bare addresses keeps its old form: a comma after
// every address but the last, and a space after the last.
void WriteAddressField(const std::string& name, const std::list<std::string>& entries,
                       MessageSink& sink) {
  if (entries.empty()) return;
  std::vector<AddressItem> items;
  bool bare = true;
  for (const std::string& entry : entries) {
    items.push_back(ItemOf(entry));
    bare = bare && !items.back().group && items.back().mailboxes.front().displayName.empty();
  }
  std::vector<std::vector<std::string>> units;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const bool last = i + 1 == items.size();
    AddItemUnits(items[i], last ? (bare ? " " : "") : ",", units);
  }
  std::string line = name + ":";
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::vector<std::string>& words = units[i];
    for (std::size_t k = 0; k < words.size(); ++k) {
      const std::size_t need = 1 + (k == 0 ? JoinedLength(words) : words[k].size());
      const bool first = i == 0 && k == 0;
      if (line.size() + need > (first ? kMaxMessageLineLength : kFoldWidth)) {
        sink.Line(line);
        line.clear();
      }
      line += " " + words[k];
    }
  }
  sink.Line(line);
}

bool IsTextAscii(std::string_view text) {
  for (unsigned char c : text)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

void WriteHeaderFields(const std::list<std::string>& fields, MessageSink& sink) {
  for (const std::string& field : fields)
    for (const std::string& line : HeaderFieldLines(field)) sink.Line(line);
}

// Calls each(line) for every line of entry: each CR LF, lone CR or lone LF ends a line, so no
// bare CR or LF reaches the wire. Returns what follows the last line break.
template <typename Each>
std::string_view ForEachLineOf(std::string_view rest, Each each) {
  for (;;) {
    std::size_t end = FindLineBreak(rest);
    if (end == std::string_view::npos) return rest;
    each(rest.substr(0, end));
    bool crlf = rest[end] == '\r' && end + 1 < rest.size() && rest[end + 1] == '\n';
    rest.remove_prefix(end + (crlf ? 2 : 1));
  }
}

// As ForEachLineOf for every entry of the text, each entry ending a line.
template <typename Each>
void ForEachTextLine(const std::list<std::string>& text, Each each) {
  for (const std::string& entry : text) each(ForEachLineOf(entry, each));
}

// The lines of the HTML; a last line without its break ends the part without one, so that a
// reader gets the bytes of the file back.
template <typename Each>
bool ForEachHtmlLine(const std::string& html, Each each) {
  const std::string_view rest = ForEachLineOf(html, each);
  if (!rest.empty()) each(rest);
  return rest.empty();
}

// How the text travels: as it is where SMTP carries it unchanged (7-bit, lines of at most 998
// octets, no NUL), else quoted-printable.
struct TextForm {
  bool quotedPrintable = false;
  std::string charset = "US-ASCII";
};

TextForm FormOf(bool plain, bool utf8, const std::string& declared) {
  if (plain) return TextForm{};
  if (!declared.empty()) return TextForm{true, declared};
  return TextForm{true, utf8 ? "UTF-8" : "unknown-8bit"};
}

// Learns the form of a text line by line.
struct LineSurvey {
  void operator()(std::string_view line) {
    if (line.size() > kMaxMessageLineLength || line.find('\0') != std::string_view::npos)
      plain = false;
    // An ASCII line is UTF-8 too.
    if (IsAscii(line)) return;
    plain = false;
    if (utf8 && !IsUtf8(line)) utf8 = false;
  }
  bool plain = true;
  bool utf8 = true;
};

// A spooled text was surveyed as it was read.
TextForm TextFormOf(const EMail& message) {
  if (message.spooledText) {
    const TextSurvey& survey = message.spooledText->Survey();
    return FormOf(survey.Plain(), survey.Utf8(), message.charset);
  }
  LineSurvey survey;
  ForEachTextLine(message.text, [&](std::string_view line) { survey(line); });
  return FormOf(survey.plain, survey.utf8, message.charset);
}

// The charset given for the message names the HTML's only where the HTML is not UTF-8.
TextForm HtmlFormOf(const EMail& message) {
  LineSurvey survey;
  ForEachHtmlLine(message.html, [&](std::string_view line) { survey(line); });
  return FormOf(survey.plain, survey.utf8, survey.utf8 ? "" : message.charset);
}

void WriteMimeHeader(const EMail& message, const std::string& boundary, const TextForm& form,
                     MessageSink& sink) {
  const std::string charset = std::string("charset=") + form.charset;
  if (!message.attachments.empty()) {
    sink.Line("MIME-Version: 1.0 ");
    sink.Line("Content-Type: multipart/mixed; ");
    sink.Line(" boundary=\"" + boundary + "\" ");
    sink.Line("");
    sink.Line("--" + boundary);
    sink.Line("Content-Type: text/plain; " + charset + " ");
  } else if (form.quotedPrintable) {
    sink.Line("MIME-Version: 1.0");
    sink.Line("Content-Type: text/plain; " + charset);
  }
  if (form.quotedPrintable) sink.Line("Content-Transfer-Encoding: quoted-printable");
}

// Hands each line on as its quoted-printable lines.
class QuotedPrintableSink : public MessageSink {
 public:
  explicit QuotedPrintableSink(MessageSink& sink) : sink(sink) {}
  void Line(std::string_view line) override {
    for (const std::string& encoded : QuotedPrintableLines(line)) sink.Line(encoded);
  }

 private:
  MessageSink& sink;
};

void WriteText(const EMail& message, const TextForm& form, MessageSink& sink,
               std::string& errorDetail) {
  QuotedPrintableSink quoted(sink);
  MessageSink& target = form.quotedPrintable ? quoted : sink;
  if (message.spooledText) return message.spooledText->WriteLines(target, errorDetail);
  ForEachTextLine(message.text, [&](std::string_view line) { target.Line(line); });
}

// A name that can neither end the quoted string nor lose characters stays as it is; any other
// travels in RFC 2231 form. A name has at most 255 bytes (NAME_MAX), so even that form, three
// characters a byte, fits one line without RFC 2231 continuations.
std::string FilenameParameter(const std::string& name) {
  bool quotable = IsPrintableAscii(name) && name.find_first_of("\"\\") == std::string::npos;
  if (quotable) return " filename=\"" + name + "\" ";
  return " filename*=" + ExtendedParameterValue(name);
}

void WriteBase64Lines(AttachmentFile& file, MessageSink& sink, std::string& errorDetail) {
  if (sink.CountsOnly()) return sink.Base64Lines(nullptr, file.Size(), true);
  std::vector<char> block(kAttachmentBlock);
  for (;;) {
    std::size_t filled = file.Read(block.data(), block.size(), errorDetail);
    bool last = filled < block.size();
    sink.Base64Lines(block.data(), filled, last);
    if (last) return;
  }
}

std::string TypeOfFile(const std::string& type, const std::string& path) {
  return type.empty() ? ContentTypeFor(LastPathComponent(path)) : type;
}

std::string AttachmentType(const EMail& message, const std::string& path) {
  const auto given = message.attachmentTypes.find(path);
  return TypeOfFile(given == message.attachmentTypes.end() ? "" : given->second, path);
}

// Text types too go in Base64, so that the file's bytes and line ends arrive unchanged.
void WriteAttachment(const EMail& message, const std::string& path, const std::string& boundary,
                     MessageSink& sink, std::string& errorDetail) {
  AttachmentFile file(path, errorDetail);
  sink.Line("--" + boundary);
  sink.Line("Content-Type: " + AttachmentType(message, path) + " ");
  sink.Line("Content-Transfer-Encoding: base64");
  sink.Line("Content-Disposition: attachment; ");
  sink.Line(FilenameParameter(LastPathComponent(path)));
  sink.Line("");
  WriteBase64Lines(file, sink, errorDetail);
}

void WriteInlinePart(const InlinePart& part, const std::string& boundary, MessageSink& sink,
                     std::string& errorDetail) {
  AttachmentFile file(part.path, errorDetail);
  sink.Line("--" + boundary);
  sink.Line("Content-Type: " + TypeOfFile(part.type, part.path));
  sink.Line("Content-Transfer-Encoding: base64");
  sink.Line("Content-ID: <" + ContentIdOf(part) + ">");
  sink.Line("Content-Disposition: inline;");
  sink.Line(FilenameParameter(LastPathComponent(part.path)));
  sink.Line("");
  WriteBase64Lines(file, sink, errorDetail);
}

// The boundary of a part inside the message's: no delimiter line of one begins with the
// other's.
std::string InnerBoundary(const std::string& boundary, char kind) {
  return std::string(1, kind) + boundary;
}

void WriteMultipartHeader(const std::string& subtype, const std::string& boundary,
                          MessageSink& sink) {
  sink.Line("Content-Type: multipart/" + subtype + ";");
  sink.Line(" boundary=\"" + boundary + "\"");
  sink.Line("");
}

void WriteTextHeader(const char* subtype, const TextForm& form, MessageSink& sink) {
  sink.Line(std::string("Content-Type: text/") + subtype + "; charset=" + form.charset);
  if (form.quotedPrintable) sink.Line("Content-Transfer-Encoding: quoted-printable");
  sink.Line("");
}

bool HasText(const EMail& message) {
  return message.html.empty() || message.spooledText || !message.text.empty();
}

void WriteTextPart(const EMail& message, const TextForm& form, MessageSink& sink,
                   std::string& errorDetail) {
  WriteTextHeader("plain", form, sink);
  WriteText(message, form, sink, errorDetail);
  sink.Line("");
}

// Where a delimiter follows, the line break before it is its own, so a last line break of the
// HTML needs a line of its own.
void WriteHtmlPart(const EMail& message, bool delimited, MessageSink& sink) {
  const TextForm form = HtmlFormOf(message);
  WriteTextHeader("html", form, sink);
  QuotedPrintableSink quoted(sink);
  MessageSink& target = form.quotedPrintable ? quoted : sink;
  if (ForEachHtmlLine(message.html, [&](std::string_view line) { target.Line(line); }) && delimited)
    sink.Line("");
}

// The HTML, with the parts it shows where it has any (RFC 2387).
void WriteHtmlContent(const EMail& message, const std::string& boundary, MessageSink& sink,
                      std::string& errorDetail) {
  if (message.inlineParts.empty()) return WriteHtmlPart(message, IsMultipart(message), sink);
  const std::string related = InnerBoundary(boundary, 'r');
  sink.Line("Content-Type: multipart/related; type=\"text/html\";");
  sink.Line(" boundary=\"" + related + "\"");
  sink.Line("");
  sink.Line("--" + related);
  WriteHtmlPart(message, true, sink);
  for (const InlinePart& part : message.inlineParts)
    WriteInlinePart(part, related, sink, errorDetail);
  sink.Line("--" + related + "--");
}

// The text and the HTML as alternatives, the text first (RFC 2046 section 5.1.4), or the one
// of them the message has.
void WriteContent(const EMail& message, const TextForm& form, const std::string& boundary,
                  MessageSink& sink, std::string& errorDetail) {
  if (message.html.empty()) return WriteTextPart(message, form, sink, errorDetail);
  if (!HasText(message)) return WriteHtmlContent(message, boundary, sink, errorDetail);
  const std::string alternative = InnerBoundary(boundary, 'a');
  WriteMultipartHeader("alternative", alternative, sink);
  sink.Line("--" + alternative);
  WriteTextPart(message, form, sink, errorDetail);
  sink.Line("--" + alternative);
  WriteHtmlContent(message, boundary, sink, errorDetail);
  sink.Line("--" + alternative + "--");
}

// A message with HTML: its content, as the first part of multipart/mixed where there are
// attachments.
void WriteRichBody(const EMail& message, const MessageIdentity& identity, const TextForm& form,
                   MessageSink& sink, std::string& errorDetail) {
  sink.Line("MIME-Version: 1.0");
  const std::string& boundary = identity.boundary;
  if (message.attachments.empty()) return WriteContent(message, form, boundary, sink, errorDetail);
  WriteMultipartHeader("mixed", boundary, sink);
  sink.Line("--" + boundary);
  WriteContent(message, form, boundary, sink, errorDetail);
  for (const std::string& path : message.attachments)
    WriteAttachment(message, path, boundary, sink, errorDetail);
  sink.Line("--" + boundary + "--");
}

// value in at least width decimal digits, zeros in front; a negative one keeps its sign.
void AppendDigits(std::string& text, int value, int width) {
  if (value < 0) {
    text += '-';
    value = -value;
  }
  char digits[12];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (; count < width; ++count) digits[count] = '0';
  while (count > 0) text += digits[--count];
}

std::string HexDigits(const unsigned char* bytes, std::size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    hex += kHex[bytes[i] >> 4];
    hex += kHex[bytes[i] & 15];
  }
  return hex;
}

// From the kernel's random source. std::random_device costs several microseconds a message
// where CPUID traps to a hypervisor, as it does in most virtual machines.
bool FillRandom(unsigned char* bytes, std::size_t size, std::string& errorDetail) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t count = getrandom(bytes + filled, size - filled, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      errorDetail = std::string("getrandom: ") + std::strerror(errno);
      return false;
    }
    filled += static_cast<std::size_t>(count);
  }
  return true;
}

}  // namespace

void MessageSink::Base64Lines(const char* data, std::size_t size, bool last) {
  std::string line;
  std::size_t offset = 0;
  for (; offset + kBase64LineBytes <= size; offset += kBase64LineBytes) {
    line.clear();
    AppendBase64(data + offset, kBase64LineBytes, line);
    Line(line);
  }
  if (!last) return;
  line.clear();
  AppendBase64(data + offset, size - offset, line);
  Line(line);
}

std::vector<std::string> HeaderFieldLines(const std::string& field) {
  const std::size_t colon = field.find(':');
  if (colon == std::string::npos) return {field};
  const std::string name = field.substr(0, colon);
  const std::size_t start = field.find_first_not_of(" \t", colon + 1);
  const std::string value = start == std::string::npos ? "" : field.substr(start);
  if (value.empty()) return {name + ":"};
  if (IsTextAscii(value)) return FoldedLines(name + ": " + value);
  std::vector<std::string> lines;
  for (const std::string& word : EncodedWords(value))
    lines.push_back((lines.empty() ? name + ": " : " ") + word);
  return lines;
}

std::string ContentIdOf(const InlinePart& part) {
  return part.contentId.empty() ? LastPathComponent(part.path) : part.contentId;
}

bool IsMultipart(const EMail& message) {
  return !message.attachments.empty() || !message.inlineParts.empty() ||
         (!message.html.empty() && HasText(message));
}

void CheckComposable(const EMail& message, std::string& errorDetail) {
  for (const std::string& path : message.attachments) AttachmentFile(path, errorDetail);
  for (const InlinePart& part : message.inlineParts) AttachmentFile(part.path, errorDetail);
}

void ComposeMessage(const EMail& message, const MessageIdentity& identity, MessageSink& sink,
                    std::string& errorDetail) {
  const TextForm form = TextFormOf(message);
  WriteAddressField("From", {message.from}, sink);
  WriteAddressField("To", message.recipients, sink);
  WriteAddressField("Cc", message.copyRecipients, sink);
  WriteAddressField("Reply-To", message.replyTo, sink);
  WriteHeaderFields(message.headers, sink);
  WriteSubject(message.subject, sink);
  sink.Line("Date: " + identity.date);
  sink.Line("Message-ID: " + identity.messageId);
  if (!message.html.empty()) {
    WriteRichBody(message, identity, form, sink, errorDetail);
    if (IsMultipart(message)) sink.Line("");
    return;
  }
  WriteMimeHeader(message, identity.boundary, form, sink);
  sink.Line("");
  WriteText(message, form, sink, errorDetail);
  sink.Line("");
  if (message.attachments.empty()) return;
  for (const std::string& path : message.attachments)
    WriteAttachment(message, path, identity.boundary, sink, errorDetail);
  sink.Line("--" + identity.boundary + "--");
  sink.Line("");
}

std::string FormatDate(std::time_t when) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm local{};
  localtime_r(&when, &local);
  const long offset = local.tm_gmtoff / 60;
  const long minutes = std::labs(offset);
  const int year = local.tm_year + 1900;
  // Written by hand: snprintf costs more than the rest of a small message's header.
  std::string text;
  text.reserve(31);
  text.append(kDays[local.tm_wday]).append(", ");
  AppendDigits(text, local.tm_mday, 2);
  text.append(" ").append(kMonths[local.tm_mon]).append(" ");
  AppendDigits(text, year, 4);
  text += ' ';
  AppendDigits(text, local.tm_hour, 2);
  text += ':';
  AppendDigits(text, local.tm_min, 2);
  text += ':';
  AppendDigits(text, local.tm_sec, 2);
  text.append(offset < 0 ? " -" : " +");
  AppendDigits(text, static_cast<int>(minutes / 60), 2);
  AppendDigits(text, static_cast<int>(minutes % 60), 2);
  return text;
}

std::string NewMessageId(const std::string& domain) {
  unsigned char bytes[16];
  std::string ignored;
  if (!FillRandom(bytes, sizeof bytes, ignored)) {
    // Only a kernel without getrandom(2) lands here.
    std::random_device random;
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(random());
  }
  return "<" + HexDigits(bytes, sizeof bytes) + "@" + domain + ">";
}

std::string NewBoundary(std::string& errorDetail) {
  unsigned char bytes[16];
  if (!FillRandom(bytes, sizeof bytes, errorDetail)) throw ComposeErrors::kNoRandomBytes;
  return "=_vb_" + HexDigits(bytes, sizeof bytes);
}

}  // namespace Velbrook
