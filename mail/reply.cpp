#include "mail/reply.h"

namespace Velbrook {

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool HasReplyCode(std::string_view text) {
  return text.size() >= 3 && text[0] >= '2' && text[0] <= '5' && IsDigit(text[1]) &&
         IsDigit(text[2]);
}

}  // namespace

std::string Reply::Summary() const {
  std::string text = std::to_string(code);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    text += i == 0 ? " " : " / ";
    text += lines[i];
  }
  return text;
}

bool ReplyParser::Feed(std::string_view& input, Reply& reply) {
  while (!input.empty()) {
    std::size_t end = input.find('\n');
    std::string_view piece = input.substr(0, end == std::string_view::npos ? input.size() : end);
    // One byte more than the limit leaves room for the CR of a CR LF line end.
    if (line.size() + piece.size() > kMaxReplyLineLength + 1) throw kMalformedReply;
    line.append(piece);
    if (end == std::string_view::npos) {
      input = {};
      return false;
    }
    input.remove_prefix(end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxReplyLineLength) throw kMalformedReply;
    bool complete = TakeLine(line, reply);
    line.clear();
    if (complete) return true;
  }
  return false;
}

// A line is "ddd", "ddd text" (the last line) or "ddd-text" (more follow), all with one code.
bool ReplyParser::TakeLine(std::string_view text, Reply& reply) {
  if (!HasReplyCode(text)) throw kMalformedReply;
  int code = (text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0');
  if (!pending.lines.empty() && code != pending.code) throw kMalformedReply;
  if (pending.lines.size() == kMaxReplyLines) throw kMalformedReply;
  char separator = text.size() > 3 ? text[3] : ' ';
  if (separator != ' ' && separator != '-') throw kMalformedReply;
  pending.code = code;
  pending.lines.emplace_back(text.size() > 4 ? text.substr(4) : std::string_view());
  if (separator == '-') return false;
  reply = std::move(pending);
  pending = Reply{};
  return true;
}

}  // namespace Velbrook
