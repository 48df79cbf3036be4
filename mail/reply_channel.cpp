// The reply channel of a session: commands out, replies in and checked, refusals, the trace,
// and how a failed session ends.
#include <algorithm>
#include <string>

#include "mail/send_state.h"
#include "mail/smtp.h"
#include "mail/wire.h"
#include "net/time_limit.h"

namespace Velbrook {

namespace {

std::string ReplyLineText(const Reply& reply, std::size_t index) {
  bool last = index + 1 == reply.lines.size();
  return std::to_string(reply.code) + (last ? " " : "-") + reply.lines[index];
}

}  // namespace

using std::chrono::milliseconds;

void SMTP::Quit() {
  try {
    Command("QUIT");
    state.lastReply = ReadReply(options.timeout);
  } catch (const char*) {
    // Every message went out; a missing 221 changes nothing for them.
    ErrorDetail().clear();
  }
  Disconnect();
}

// A refusal on a working connection ends the session politely; after a 421, a time-out, a
// broken connection, or where the server may be reading a message, nothing more is written.
void SMTP::Abort(Ending ending, const char* failure, std::string detail) {
  outbox.Discard();
  StopSending();
  if (ending == Ending::kQuit && Connected()) QuitAfterRefusal();
  Disconnect();
  Fail(failure, std::move(detail));
}

// The refusal is what the caller hears of; how QUIT fares changes nothing.
void SMTP::QuitAfterRefusal() {
  try {
    Command("QUIT");
    ReadReply(std::min(options.timeout, kQuitAfterFailureLimit));
  } catch (const char*) {
  }
}

void SMTP::Command(const std::string& line) {
  if (options.trace) Trace("> " + line);
  outbox.Command(line);
}

Reply SMTP::ReadReply(milliseconds limit) {
  outbox.Flush();
  SetTimeout(limit);
  DeadlineScope scope(*this, limit);  // for the whole reply, however it trickles in
  Reply reply;
  std::string_view unread(state.inbox);
  char chunk[4096];
  while (!state.parser.Feed(unread, reply)) {
    std::size_t count = ReadSome(chunk, sizeof chunk);
    if (count == 0) {
      Fail(SmtpErrors::kConnectionClosed, state.parser.Idle()
                                              ? "no reply before the end of the connection"
                                              : "in the middle of a reply");
    }
    state.inbox.assign(chunk, count);
    unread = state.inbox;
  }
  state.inbox.erase(0, state.inbox.size() - unread.size());
  if (options.trace)
    for (std::size_t i = 0; i < reply.lines.size(); ++i) Trace("< " + ReplyLineText(reply, i));
  return reply;
}

// Reads the reply to step into lastReply; a 421 ends the session at once.
void SMTP::Await(const std::string& context, milliseconds limit) {
  Begin(context.empty() ? "the greeting" : context);
  // Outside the catch below: a failed write says what failed in its own words.
  outbox.Flush();
  try {
    state.lastReply = ReadReply(limit);
  } catch (const char* text) {
    const std::string step = context.empty() ? "the greeting" : context;
    if (text == SocketErrors::kTimedOut) {
      ErrorDetail() = "no reply to " + step + " within " + SecondsText(limit);
    } else if (text == kMalformedReply) {
      ErrorDetail() = "in the reply to " + step;
    } else {
      ErrorDetail() = "waiting for the reply to " + step + ": " + ErrorDetail();
    }
    throw;
  }
  if (state.lastReply.code == 421) {
    error.reply = state.lastReply;
    Abort(Ending::kClose, SmtpErrors::kServerClosing, state.lastReply.Summary());
  }
}

std::string SMTP::RefusalDetail(const std::string& context) const {
  std::string reply = state.lastReply.Summary();
  return context.empty() ? reply : reply + " (in reply to " + context + ")";
}

void SMTP::Refuse(const char* failure, const std::string& context, Ending ending) {
  Begin(context.empty() ? "the greeting" : context);
  error.reply = state.lastReply;
  Abort(ending, failure, RefusalDetail(context));
}

void SMTP::Expect(std::initializer_list<int> codes, const char* failure, const std::string& context,
                  milliseconds limit, Ending ifRefused) {
  Await(context, limit);
  if (std::find(codes.begin(), codes.end(), state.lastReply.code) == codes.end())
    Refuse(failure, context, ifRefused);
}

void SMTP::Trace(const std::string& line) const {
  if (options.trace) options.trace(line);
}

}  // namespace Velbrook
