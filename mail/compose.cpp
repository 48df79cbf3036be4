/*
 * Turns a message into header and body lines, handed one at a time to a MessageSink.
 * ComposeMessage takes the date and Message-ID from its caller instead of making them, so
 * composing twice with one identity gives the same two fields. FormatDate and NewMessageId make
 * values that fit there.
 */
#include "mail/compose.h"

#include <cstdio>
#include <cstdlib>
#include <random>

namespace Velbrook {

namespace {

// The width includes the joining space: a line of 50 takes an item of 27 (78 in all), but 28 makes
// 79 and folds.
constexpr std::size_t kFoldWidth = 78;

void WriteToHeader(const std::list<std::string>& recipients, MessageSink& sink) {
  if (recipients.empty()) return;
  std::string line = "To: ";
  std::size_t count = 0;
  for (const std::string& address : recipients) {
    std::string item = "<" + BareAddress(address) + ">";
    // A comma follows every address but the last, and a space the last.
    item += ++count < recipients.size() ? "," : " ";
    // Fold before an address that would overrun the line, never inside one.
    if (count > 1 && line.size() + 1 + item.size() > kFoldWidth) {
      sink.Line(line);
      line.clear();
    }
    // After a fold this space opens the new line and marks it as a continuation; without it the
    // address would read as a new header field.
    if (count > 1) line += " ";
    line += item;
  }
  sink.Line(line);
}

// A text entry may itself hold line breaks; each CR LF, lone CR or lone LF ends a line, so
// no bare CR or LF reaches the wire.
void WriteTextLines(const std::string& entry, MessageSink& sink) {
  std::string_view rest = entry;
  for (;;) {
    std::size_t end = rest.find_first_of("\r\n");
    if (end == std::string_view::npos) break;
    sink.Line(rest.substr(0, end));
    bool crlf = rest[end] == '\r' && end + 1 < rest.size() && rest[end + 1] == '\n';
    rest.remove_prefix(end + (crlf ? 2 : 1));
  }
  // What follows the last break goes out even when empty: "a\n" gives "a" and an empty line, and
  // an empty entry gives one empty line.
  sink.Line(rest);
}

}  // namespace

std::string BareAddress(const std::string& address) {
  if (address.size() >= 2 && address.front() == '<' && address.back() == '>')
    return address.substr(1, address.size() - 2);
  return address;
}

void ComposeMessage(const EMail& message, const MessageIdentity& identity, MessageSink& sink) {
  sink.Line("From: <" + BareAddress(message.from) + "> ");
  WriteToHeader(message.recipients, sink);
  if (!message.subject.empty()) sink.Line("Subject: " + message.subject + " ");
  sink.Line("Date: " + identity.date);
  sink.Line("Message-ID: " + identity.messageId);
  // This empty line ends the header; whatever follows is body.
  sink.Line("");
  for (const std::string& entry : message.text) WriteTextLines(entry, sink);
  sink.Line("");
}

std::string FormatDate(std::time_t when) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm local{};
  localtime_r(&when, &local);
  // Seconds become minutes, and the sign is taken before labs drops it: -12600 gives -210, then
  // '-' and 210, printed as "-0330".
  long offset = local.tm_gmtoff / 60;
  char sign = offset < 0 ? '-' : '+';
  offset = std::labs(offset);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                kDays[local.tm_wday], local.tm_mday, kMonths[local.tm_mon], local.tm_year + 1900,
                local.tm_hour, local.tm_min, local.tm_sec, sign, offset / 60, offset % 60);
  return text;
}

std::string NewMessageId(const std::string& domain) {
  std::random_device random;
  static const char kHex[] = "0123456789abcdef";
  std::string id = "<";
  for (int word = 0; word < 4; ++word) {
    // Each of the four words gives eight hex digits, lowest four bits first.
    unsigned int bits = random();
    for (int digit = 0; digit < 8; ++digit, bits >>= 4) id += kHex[bits & 15];
  }
  return id + "@" + domain + ">";
}

}  // namespace Velbrook
