// A relayed file on its way out: BDAT chunks (RFC 3030) where the server offers CHUNKING, so
// that nothing is dot-stuffed and the kernel sends the file as it is; else DATA.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "mail/send_state.h"
#include "mail/smtp.h"
#include "mail/wire.h"
#include "message/message_file.h"
#include "message/sendmail_input.h"
#include "net/file_io.h"
#include "net/pipe_signal.h"
#include "net/tls.h"

namespace Velbrook {

namespace {

// Large enough that replies cost little beside the bytes, small enough that a refusal stops
// the upload early.
constexpr std::size_t kChunk = 1024 * 1024;

std::string WireLines(const std::vector<std::string>& lines) {
  std::string bytes;
  for (const std::string& line : lines) bytes += line + "\r\n";
  return bytes;
}

}  // namespace

bool SMTP::SendRelayTransaction(const std::string& sender, const std::vector<std::string>& group,
                                const std::string& parameters, int descriptor,
                                const MessageFigures& figures,
                                const std::vector<std::string>& signature) {
  // LMTP answers the end once for each recipient, which is DATA's way.
  if (figures.wireForm && !Lmtp() && state.extensions.Offers("CHUNKING")) {
    if (!SendEnvelope(EnvelopeSteps(sender, group, parameters))) return false;
    SendChunks(descriptor, figures.size, WireLines(signature));
    return true;
  }
  // A scan for a leading dot costs less than stuffing a copy of every line.
  const bool asItIs = figures.wireForm && !Secure() &&
                      (!figures.leadingDots || !HasLeadingDot(descriptor, ErrorDetail()));
  const MessageWriter write = [&](MessageSink& sink) {
    for (const std::string& line : signature) sink.Line(line);
    if (asItIs) {
      outbox.Flush();  // the signature goes before the file
      if (SendFilePlainly(descriptor, figures.size)) {
        state.replayedBytes += figures.size;
        if (options.trace) state.replayedLines += CountLineEnds(descriptor, ErrorDetail());
        return;
      }
    }
    StreamMessage(descriptor, sink, ErrorDetail());
  };
  return SendTransaction(sender, group, parameters, write);
}

// MAIL FROM and RCPT TO without DATA, answered as in SendPipelined and SendStepByStep; false
// where every recipient was refused, the transaction reset.
bool SMTP::SendEnvelope(const std::vector<Step>& steps) {
  if (state.pipelining) {
    for (const Step& step : steps) Command(step.command);
    AwaitDataEnd(Ending::kClose);
    const Batch batch = ReadBatchReplies(steps);
    if (batch.refused == nullptr && batch.recipients > 0) return true;
    ResetTransaction();
    if (batch.refused == nullptr) return false;
    state.lastReply = batch.refusal;
    Refuse(batch.refused->failure, batch.refused->command);
  }
  std::size_t accepted = 0;
  for (const Step& step : steps) {
    Command(step.command);
    Await(step.command, options.timeout);
    if (Accepts(step)) {
      if (!step.recipient.empty()) ++accepted;
    } else if (!TakeRefusedRecipient(step)) {
      Refuse(step.failure, step.command);
    }
  }
  if (accepted > 0) return true;
  ResetTransaction();
  return false;
}

// With PIPELINING the chunks follow each other, their replies taken as they come; without it
// each waits for the one before to be accepted. The reply to BDAT LAST is the verdict. lead,
// such as the signature, opens the first chunk.
void SMTP::SendChunks(int descriptor, std::size_t size, const std::string& lead) {
  Begin("the message");
  const PipeSignalHeld held;
  bool plainly = !Secure();
  std::vector<std::string> pending;  // the chunks whose replies are due, in order
  std::size_t offset = 0;
  std::string_view before = lead;
  do {
    const std::size_t piece = std::min(kChunk, size - offset);
    const bool last = offset + piece == size;
    pending.push_back("BDAT " + std::to_string(before.size() + piece) + (last ? " LAST" : ""));
    Command(pending.back());
    outbox.Flush();
    SendChunkBytes(descriptor, before, offset, piece, plainly, pending);
    before = {};
    offset += piece;
    TakeChunkReplies(pending, last || !state.pipelining);
  } while (offset < size);
  state.dataEndReply = state.lastReply;
  state.messageBytes = lead.size() + size;
  if (options.trace) TraceMessageSummary(descriptor, size, lead);
}

// A failed write is explained by a refusal the server sent before it went away.
void SMTP::SendChunkBytes(int descriptor, std::string_view before, std::size_t offset,
                          std::size_t size, bool& plainly, std::vector<std::string>& pending) {
  try {
    if (!before.empty()) WriteAll(before.data(), before.size());
    if (plainly && SendFileRange(descriptor, offset, size)) return;
    plainly = false;
    WriteFileBytes(descriptor, offset, size);
  } catch (const char* text) {
    if (text != SocketErrors::kSending && text != TlsErrors::kTransfer) throw;
    const std::string detail = ErrorDetail();
    const SessionError record = error;
    try {
      if (ReplyArrived()) TakeChunkReplies(pending, true);
    } catch (const char* refusal) {
      if (refusal == SmtpErrors::kMessageRejected || refusal == SmtpErrors::kServerClosing) throw;
    }
    ErrorDetail() = detail;
    error = record;
    throw;
  }
}

void SMTP::WriteFileBytes(int descriptor, std::size_t offset, std::size_t size) {
  std::vector<char> block(std::min(kBlockSize, std::max<std::size_t>(size, 1)));
  for (std::size_t done = 0; done < size;) {
    const std::size_t want = std::min(block.size(), size - done);
    const ssize_t count =
        ReadOnceAt(descriptor, block.data(), want, static_cast<off_t>(offset + done));
    if (count <= 0) {
      ErrorDetail() = count < 0 ? std::string("at byte ") + std::to_string(offset + done) + ": " +
                                      std::strerror(errno)
                                : "the file is shorter than when it was read";
      throw MessageErrors::kReading;
    }
    WriteAll(block.data(), static_cast<std::size_t>(count));
    done += static_cast<std::size_t>(count);
  }
}

// wait: every reply due, else those already arrived. A refused chunk ends the transaction (RFC
// 3030 section 4.2); the server drops the chunks behind it, so the session stays in step.
void SMTP::TakeChunkReplies(std::vector<std::string>& pending, bool wait) {
  while (!pending.empty() && (wait || ReplyArrived())) AwaitChunkReply(pending);
}

void SMTP::AwaitChunkReply(std::vector<std::string>& pending) {
  const std::string command = pending.front();
  pending.erase(pending.begin());
  const bool end = command.size() > 5 && command.compare(command.size() - 5, 5, " LAST") == 0;
  const std::string step = end ? "end of data" : command;
  Await(step, end ? options.dataEndTimeout : options.timeout);
  if (state.lastReply.code == 250) return;
  if (!pending.empty()) {
    // The replies to the chunks behind are read first, so that QUIT is answered as itself.
    const Reply refusal = state.lastReply;
    try {
      while (!pending.empty()) {
        Await(pending.front(), options.timeout);
        pending.erase(pending.begin());
      }
    } catch (const char*) {
    }
    state.lastReply = refusal;
  }
  Refuse(SmtpErrors::kMessageRejected, step);
}

// Something of the server's has come, or the connection ended: a reply can be read at once.
bool SMTP::ReplyArrived() {
  if (!state.inbox.empty()) return true;
  char chunk[4096];
  bool ended = false;
  const std::size_t count = ReadArrived(chunk, sizeof chunk, ended);
  state.inbox.append(chunk, count);
  return count > 0 || ended;
}

void SMTP::TraceMessageSummary(int descriptor, std::size_t size, const std::string& lead) {
  const auto leadLines = static_cast<std::size_t>(std::count(lead.begin(), lead.end(), '\n'));
  Trace("> (message: " + std::to_string(CountLineEnds(descriptor, ErrorDetail()) + leadLines) +
        " lines, " + std::to_string(lead.size() + size) + " bytes)");
}

}  // namespace Velbrook
