// Feeds arbitrary bytes to ReplyParser, split into pieces chosen by the input's first bytes, and
// checks that the pieces make no difference and that every reply keeps within the limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "mail/reply.h"

namespace {

using Velbrook::Reply;
using Velbrook::ReplyParser;

struct Outcome {
  std::vector<Reply> replies;
  bool malformed = false;
  bool idle = true;
};

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckReply(const Reply& reply) {
  Check(reply.code >= 200 && reply.code <= 599);
  Check(!reply.lines.empty() && reply.lines.size() <= ReplyParser::kMaxReplyLines);
  for (const std::string& line : reply.lines)
    Check(line.size() <= ReplyParser::kMaxReplyLineLength);
}

// Piece i is 1 + sizes[i % count] bytes long; with no sizes the input is one piece.
Outcome Parse(std::string_view input, const std::uint8_t* sizes, std::size_t count) {
  Outcome outcome;
  ReplyParser parser;
  try {
    for (std::size_t next = 0; !input.empty(); ++next) {
      std::size_t take = count == 0 ? input.size() : 1 + std::size_t{sizes[next % count]};
      if (take > input.size()) take = input.size();
      std::string_view piece = input.substr(0, take);
      input.remove_prefix(take);
      Reply reply;
      while (parser.Feed(piece, reply)) {
        CheckReply(reply);
        outcome.replies.push_back(std::move(reply));
        reply = Reply{};
      }
      Check(piece.empty());
    }
  } catch (const char* text) {
    Check(std::strcmp(text, Velbrook::kMalformedReply) == 0);
    outcome.malformed = true;
    return outcome;
  }
  outcome.idle = parser.Idle();
  return outcome;
}

}  // namespace

// The low four bits of the first byte say how many of the following bytes are piece sizes;
// the rest is what the server sent.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t count = data[0] & 15;
  if (count > size - 1) count = size - 1;
  const std::uint8_t* sizes = data + 1;
  std::string_view input(reinterpret_cast<const char*>(data + 1 + count), size - 1 - count);

  Outcome split = Parse(input, sizes, count);
  Outcome whole = Parse(input, nullptr, 0);
  Check(split.malformed == whole.malformed);
  Check(split.idle == whole.idle);
  Check(split.replies.size() == whole.replies.size());
  for (std::size_t i = 0; i < whole.replies.size(); ++i) {
    Check(split.replies[i].code == whole.replies[i].code);
    Check(split.replies[i].lines == whole.replies[i].lines);
  }
  return 0;
}
