// The data phase of a transaction: the message going out while the server must stay silent,
// its final ".", the reply to it, and a composed copy sent again from its file.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mail/replay.h"
#include "mail/send_state.h"
#include "mail/smtp.h"
#include "mail/wire.h"
#include "net/pipe_signal.h"
#include "net/tls.h"

namespace Velbrook {

using std::chrono::milliseconds;

// In the outbox's pieces, each written as the outbox writes: after a look for a reply out of
// turn.
void SMTP::ReplayMessage(ComposedCopy& copy) {
  outbox.Flush();  // what went before the copy, such as its signature, goes first
  if (Secure() || !SendCopyPlainly(copy)) {
    copy.Replay(
        WireBuffer::kCapacity, [this](std::string_view bytes) { WriteOut(bytes); }, ErrorDetail());
  }
  state.replayedLines += copy.Lines();
  state.replayedBytes += copy.Bytes();
}

// The kernel hands the copy from its file to the socket. False where it cannot take this file,
// which it tells before anything went out.
bool SMTP::SendCopyPlainly(const ComposedCopy& copy) {
  return SendFilePlainly(copy.Descriptor(), copy.Bytes());
}

// The first size bytes of a file, as they are, by the kernel; false as SendCopyPlainly.
bool SMTP::SendFilePlainly(int descriptor, std::size_t size) {
  const PipeSignalHeld held;
  for (std::size_t offset = 0; offset < size;) {
    const std::size_t piece = std::min(WireBuffer::kCapacity, size - offset);
    bool taken = true;
    WriteMessageBytes([&] { taken = SendFileRange(descriptor, offset, piece); });
    if (!taken) return false;
    offset += piece;
  }
  return true;
}

bool SMTP::Sending() const {
  return state.dataPhase == DataPhase::kSending || state.dataPhase == DataPhase::kEndQueued;
}

bool SMTP::EndDue() const {
  return state.dataPhase == DataPhase::kEndQueued || state.dataPhase == DataPhase::kEndDue;
}

// The message is left as it is; an end already queued is still due.
void SMTP::StopSending() {
  if (state.dataPhase == DataPhase::kSending) state.dataPhase = DataPhase::kNone;
  if (state.dataPhase == DataPhase::kEndQueued) state.dataPhase = DataPhase::kEndDue;
}

void SMTP::AwaitDataEnd(Ending ifRefused) {
  if (!EndDue()) return;
  outbox.Flush();  // a final "." still queued goes out first
  state.dataPhase = DataPhase::kNone;
  if (Lmtp()) {
    AwaitRecipientReplies(ifRefused);
  } else {
    Expect({250}, SmtpErrors::kMessageRejected, "end of data", options.dataEndTimeout, ifRefused);
  }
  state.dataEndReply = state.lastReply;
  if (state.dataEndCompletesMessage) ++state.delivered;
}

// RFC 2033 section 4.2: every reply is read, so that the next command's reply is its own; the
// first refusal not passed over is reported, as is the last where every recipient is refused.
void SMTP::AwaitRecipientReplies(Ending ifRefused) {
  const std::vector<std::string> recipients = std::move(state.dataEndRecipients);
  if (recipients.empty()) return;  // no DATA goes out without one; nothing is due
  std::optional<Reply> refusal;
  std::string refusedAddress;
  std::size_t accepted = 0;
  for (const std::string& address : recipients) {
    Await("end of data for <" + address + ">", options.dataEndTimeout);
    const int code = state.lastReply.code;
    if (code == 250) {
      ++accepted;
    } else if (options.allowRefusedRecipients && code >= 400 && code < 600) {
      state.refused.push_back({address, state.lastReply});
    } else if (!refusal) {
      refusal = state.lastReply;
      refusedAddress = address;
    }
  }
  if (!refusal && accepted > 0) return;
  if (!refusal) {
    refusal = state.refused.back().reply;
    refusedAddress = state.refused.back().address;
  }
  state.lastReply = *refusal;
  Refuse(SmtpErrors::kMessageRejected, "end of data for <" + refusedAddress + ">", ifRefused);
}

void SMTP::SendMessageData(const MessageWriter& write) {
  const std::size_t lines = outbox.LinesWritten() + state.replayedLines;
  const std::size_t bytes = outbox.BytesWritten() + state.replayedBytes;
  Begin("the message");
  state.dataPhase = DataPhase::kSending;
  write(outbox);
  state.messageBytes = outbox.BytesWritten() + state.replayedBytes - bytes;
  if (options.trace) {
    Trace("> (message: " + std::to_string(outbox.LinesWritten() + state.replayedLines - lines) +
          " lines, " + std::to_string(outbox.BytesWritten() + state.replayedBytes - bytes) +
          " bytes)");
  }
  Command(".");
  state.dataPhase = DataPhase::kEndQueued;
}

// Nothing may follow the go-ahead: a reply behind it would be taken for the verdict on the
// message, as a reply behind STARTTLS's 220 would be taken for one over TLS.
void SMTP::RefuseBytesBehindGoAhead() {
  state.silenceSeen = state.inbox.empty() && state.parser.Idle();
  if (state.silenceSeen) return;
  Abort(Ending::kClose, kMalformedReply,
        "the server sent more after its 354 reply to DATA: \"" + state.inbox.substr(0, 60) + "\"");
}

void SMTP::WriteOut(std::string_view bytes) {
  WriteMessageBytes([&] { WriteAll(bytes.data(), bytes.size()); });
}

void SMTP::WriteMessageBytes(const std::function<void()>& write) {
  // Just after the go-ahead was found alone, a look would only cost a failed read.
  if (Sending() && !std::exchange(state.silenceSeen, false)) CheckServerSilent();
  try {
    write();
  } catch (const char* text) {
    if (Sending()) ReportEarlyReply(text);
    throw;
  }
  if (state.dataPhase == DataPhase::kEndQueued) state.dataPhase = DataPhase::kEndDue;
}

void SMTP::CheckServerSilent() {
  char chunk[4096];
  bool ended = false;
  std::size_t count = ReadArrived(chunk, sizeof chunk, ended);
  if (count == 0 && !ended) return;
  state.inbox.append(chunk, count);
  TakeEarlyReply(options.timeout);
}

void SMTP::ReportEarlyReply(const char* writeFailure) {
  if (writeFailure != SocketErrors::kSending && writeFailure != TlsErrors::kTransfer) return;
  const std::string detail = ErrorDetail();
  const SessionError record = error;
  try {
    TakeEarlyReply(std::min(options.timeout, kQuitAfterFailureLimit));
  } catch (const char* text) {
    if (text == SmtpErrors::kMessageRejected || text == SmtpErrors::kServerClosing) throw;
  }
  // Otherwise the failed write is the failure, as it was.
  ErrorDetail() = detail;
  error = record;
}

// A server may refuse a message before its end (RFC 5321 asks it to wait for it); any other
// reply then is out of turn. Either way the message is left without its end, and the
// connection is closed, since the server may read whatever comes next as commands.
void SMTP::TakeEarlyReply(milliseconds limit) {
  StopSending();
  outbox.Discard();
  const char* const step = "the message, before its end";
  Await(step, limit);
  if (state.lastReply.code >= 400) Refuse(SmtpErrors::kMessageRejected, step, Ending::kClose);
  error.reply = state.lastReply;
  Abort(Ending::kClose, kMalformedReply,
        "the server replied " + state.lastReply.Summary() + " before the end of the message");
}

}  // namespace Velbrook
