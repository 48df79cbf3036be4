// SMTP replies (RFC 5321 section 4.2), parsed from bytes without touching a socket.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "../net/error.h"

namespace Velbrook {

struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // the text of each line, after the code and its separator

  // "250 first line / second line", for messages to people.
  std::string Summary() const;
};

inline constexpr char kMalformedReply[] = "ERROR malformed reply from server";

inline constexpr ClassifiedError kReplyErrorClasses[] = {
    {kMalformedReply, ErrorClass::kProtocol},
};

// Reads replies from a byte stream fed in pieces of any size. Each byte is looked at once, and
// memory is bounded by the named limits, whatever the server sends.
class ReplyParser {
 public:
  static constexpr std::size_t kMaxReplyLineLength = 4096;
  static constexpr std::size_t kMaxReplyLines = 256;

  // Consumes input up to the end of the next complete reply and returns true with it in reply;
  // returns false once all input is consumed without completing one. Throws kMalformedReply.
  bool Feed(std::string_view& input, Reply& reply);

  // True between replies, false while one is partly read.
  bool Idle() const { return line.empty() && pending.lines.empty(); }

 private:
  bool TakeLine(std::string_view text, Reply& reply);

  std::string line;
  Reply pending;
};

}  // namespace Velbrook
