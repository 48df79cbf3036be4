#include "mail/smtp.h"

#include <poll.h>
#include <string.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "mail/address.h"
#include "mail/attachment.h"
#include "mail/check.h"
#include "mail/encoding.h"
#include "mail/host_name.h"
#include "mail/message.h"
#include "mail/message_size.h"
#include "mail/relay.h"
#include "mail/replay.h"
#include "net/time_limit.h"
#include "net/tls.h"

namespace Velbrook {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kQuitAfterFailureLimit{2000};

std::string ReplyLineText(const Reply& reply, std::size_t index) {
  bool last = index + 1 == reply.lines.size();
  return std::to_string(reply.code) + (last ? " " : "-") + reply.lines[index];
}

// The address alone, of an entry CheckMessage passed.
std::string EnvelopeAddress(const std::string& entry) {
  if (IsNullPath(entry)) return "";
  std::string ignored;
  return ParseMailbox(entry, ignored).address;
}

// The first envelope address outside ASCII, or "" where there is none: RFC 6531 asks for
// SMTPUTF8 where the envelope or the header holds one, and every address of the message
// appears in one of them. An address is made of its entry's bytes, so an ASCII entry needs
// no parsing.
std::string NonAsciiAddress(const EMail& message) {
  std::vector<const std::string*> addresses{&message.from};
  for (const auto* list :
       {&message.recipients, &message.copyRecipients, &message.blindCopyRecipients})
    for (const std::string& address : *list) addresses.push_back(&address);
  for (const std::string* address : addresses)
    if (!IsAscii(*address) && !IsAscii(EnvelopeAddress(*address))) return EnvelopeAddress(*address);
  return "";
}

std::vector<std::string> EnvelopeAddresses(const std::list<std::string>& entries) {
  std::vector<std::string> addresses;
  addresses.reserve(entries.size());
  for (const std::string& entry : entries) addresses.push_back(EnvelopeAddress(entry));
  return addresses;
}

// A message's envelope, each address parsed once however many transactions it takes: the
// recipients the header names share one, each Bcc recipient has its own.
struct Envelope {
  std::string sender;
  std::vector<std::string> named;
  std::vector<std::string> hidden;
};

Envelope EnvelopeOf(const EMail& message) {
  Envelope envelope{EnvelopeAddress(message.from), EnvelopeAddresses(message.recipients),
                    EnvelopeAddresses(message.blindCopyRecipients)};
  for (const std::string& entry : message.copyRecipients)
    envelope.named.push_back(EnvelopeAddress(entry));
  return envelope;
}

// The addresses of group that no refusal since the first of refused[from...] names.
std::vector<std::string> AcceptedOf(const std::vector<std::string>& group,
                                    const std::vector<RefusedRecipient>& refused,
                                    std::size_t from) {
  std::vector<std::string> accepted;
  for (const std::string& address : group) {
    const bool isRefused =
        std::any_of(refused.begin() + static_cast<std::ptrdiff_t>(from), refused.end(),
                    [&](const RefusedRecipient& entry) { return entry.address == address; });
    if (!isRefused) accepted.push_back(address);
  }
  return accepted;
}

// As NonAsciiAddress, of the addresses already parsed.
std::string NonAsciiAddress(const Envelope& envelope) {
  if (!IsAscii(envelope.sender)) return envelope.sender;
  for (const auto* group : {&envelope.named, &envelope.hidden})
    for (const std::string& address : *group)
      if (!IsAscii(address)) return address;
  return "";
}

}  // namespace

SMTP::SMTP(std::string server, std::string user, std::string password)
    : Socket(),
      server(std::move(server)),
      user(std::move(user)),
      password(std::move(password)),
      outbox([this](std::string_view bytes) { WriteOut(bytes); }) {}

SMTP::~SMTP() {
  explicit_bzero(&password[0], password.size());
}

std::string SMTP::ToBase64(const char* data, int length) {
  std::string encoded;
  if (length > 0) AppendBase64(data, static_cast<std::size_t>(length), encoded);
  return encoded;
}

std::string SMTP::ToBase64(std::string text) {
  return ToBase64(text.data(), static_cast<int>(text.size()));
}

std::string SMTP::basename(std::string path) {
  return LastPathComponent(path);
}

void SMTP::Send(EMail message) {
  Send(std::list<EMail>{std::move(message)});
}

void SMTP::Send(std::list<EMail> messages) {
  CheckMessages(messages);
  state = SendState{};
  for (const EMail& message : messages)
    if (!NonAsciiAddress(message).empty()) state.utf8Envelope = true;
  RunSession(
      [&] {
        for (const EMail& message : messages) DeliverMessage(message);
      },
      messages.size());
}

// The envelope is checked as a message's addresses are: its recipients are those of one
// transaction. The file is read once for its figures before connecting, so that an unreadable
// one costs no session, and once more as it goes out.
void SMTP::Relay(const std::string& sender, const std::list<std::string>& recipients,
                 int descriptor, bool headerNeedsUtf8) {
  CheckMessage(EMail(sender, recipients, ""), options.heloName, errorDetail);
  Relay(sender, recipients, descriptor, SurveyMessage(descriptor, errorDetail), headerNeedsUtf8);
}

void SMTP::Relay(const std::string& sender, const std::list<std::string>& recipients,
                 int descriptor, const MessageFigures& figures, bool headerNeedsUtf8) {
  const EMail envelope(sender, recipients, "");
  CheckMessage(envelope, options.heloName, errorDetail);
  state = SendState{};
  state.relaying = true;
  state.utf8Envelope = headerNeedsUtf8 || !NonAsciiAddress(envelope).empty();
  RunSession([&] { RelayMessage(envelope, descriptor, figures, headerNeedsUtf8); }, 1);
}

void SMTP::RunSession(const std::function<void()>& deliver, std::size_t messages) {
  try {
    ConnectToServer();
    Expect({220}, SmtpErrors::kSessionRefused, "", options.timeout);
    Greet();
    deliver();
    AwaitDataEnd();
  } catch (const char*) {
    // What failed below the session (the socket, TLS, an attachment, the message file) leaves
    // the connection in doubt: it is closed without another line.
    outbox.Discard();
    Disconnect();
    if (messages > 1) {
      errorDetail += " (" + std::to_string(state.delivered) + " of " + std::to_string(messages) +
                     " messages delivered before the error)";
    }
    throw;
  }
  Quit();
}

// Everything that can be known wrong before connecting is refused before connecting; an empty
// list still greets the server.
void SMTP::CheckMessages(const std::list<EMail>& messages) {
  CheckHeloName(options.heloName, errorDetail);
  for (const EMail& message : messages) CheckMessage(message, options.heloName, errorDetail);
}

void SMTP::ConnectToServer() {
  // The port stays in defaultPort, so a second Send reaches the same port once the suffix is gone.
  SplitPortSuffix(server, defaultPort);
  SetTimeout(options.timeout);
  SetAddressFamily(options.addressFamily);
  Connect(server, defaultPort);
  Trace("* connected to " + RemoteIP() + " port " + std::to_string(Port()));
  if (ImplicitTls()) SecureConnection();
}

// Only a message with attachments has parts to separate, and so a boundary.
MessageIdentity SMTP::NewIdentity(const EMail& message) {
  return {FormatDate(std::time(nullptr)), NewMessageId(MessageIdDomain(state.helo)),
          message.attachments.empty() ? std::string() : NewBoundary(errorDetail)};
}

void SMTP::DeliverMessage(const EMail& message) {
  const MessageIdentity identity = NewIdentity(message);
  const Envelope envelope = EnvelopeOf(message);
  const std::string nonAscii = NonAsciiAddress(envelope);
  MessageNeeds needs;
  if (!nonAscii.empty()) needs.utf8Reason = "<" + nonAscii + ">";
  needs.size = [&] { return MessageSize(message, identity, errorDetail); };
  const std::string parameters = MailParameters(needs);
  // Where there is more than one transaction, the first composes the message and the rest
  // send its bytes again; an attachment that changes in between cannot reach them. An empty
  // group of named recipients could only be refused, so it is left out.
  const bool copies = (envelope.named.empty() ? 0 : 1) + envelope.hidden.size() > 1;
  ComposedCopy copy;
  const MessageWriter write = [&](MessageSink& sink) {
    if (copy.Recorded()) return ReplayMessage(copy);
    const auto compose = [&](MessageSink& target) {
      ComposeMessage(message, identity, target, errorDetail);
    };
    if (copies) return copy.Record(sink, compose);
    compose(sink);
  };
  bool sent = false;
  if (!envelope.named.empty())
    sent = SendTransaction(envelope.sender, envelope.named, parameters, write);
  for (const std::string& address : envelope.hidden)
    sent = SendTransaction(envelope.sender, {address}, parameters, write) || sent;
  if (!sent) RefuseEveryRecipient();
  CountDelivered();
}

// In the outbox's pieces, each written as the outbox writes: after a look for a reply out of
// turn.
void SMTP::ReplayMessage(ComposedCopy& copy) {
  if (Secure() || !SendCopyPlainly(copy)) {
    copy.Replay(
        WireBuffer::kCapacity, [this](std::string_view bytes) { WriteOut(bytes); }, errorDetail);
  }
  state.replayedLines += copy.Lines();
  state.replayedBytes += copy.Bytes();
}

// The kernel hands the copy from its file to the socket. False where it cannot take this file,
// which it tells before anything went out.
bool SMTP::SendCopyPlainly(const ComposedCopy& copy) {
  const PipeSignalHeld held;
  for (std::size_t offset = 0; offset < copy.Bytes();) {
    const std::size_t piece = std::min(WireBuffer::kCapacity, copy.Bytes() - offset);
    bool taken = true;
    WriteMessageBytes([&] { taken = SendFileRange(copy.Descriptor(), offset, piece); });
    if (!taken) return false;
    offset += piece;
  }
  return true;
}

void SMTP::RelayMessage(const EMail& envelope, int descriptor, const MessageFigures& figures,
                        bool headerNeedsUtf8) {
  const std::string address = NonAsciiAddress(envelope);
  MessageNeeds needs;
  if (!address.empty()) {
    needs.utf8Reason = "<" + address + ">";
  } else if (headerNeedsUtf8) {
    needs.utf8Reason = "an address in the header";
  }
  needs.eightBit = figures.eightBit;
  needs.size = [&figures] { return figures.size; };
  const std::string parameters = MailParameters(needs);
  const MessageWriter write = [&](MessageSink& sink) {
    StreamMessage(descriptor, sink, errorDetail);
  };
  if (!SendTransaction(EnvelopeAddress(envelope.from), EnvelopeAddresses(envelope.recipients),
                       parameters, write))
    RefuseEveryRecipient();
  CountDelivered();
}

// The message counts once the verdict on its last end is in.
void SMTP::CountDelivered() {
  if (state.dataEndPending) {
    state.dataEndCompletesMessage = true;
  } else {
    ++state.delivered;
  }
}

// Where every recipient of a message is refused, the last refusal is the one reported.
void SMTP::RefuseEveryRecipient() {
  const RefusedRecipient& last = state.refused.back();
  state.lastReply = last.reply;
  Abort(
      Ending::kQuit, SmtpErrors::kRecipientRejected,
      "every recipient was refused, the last: " + RefusalDetail("RCPT TO:<" + last.address + ">"));
}

// What MAIL FROM adds for the extensions the message needs; what the server cannot take is
// refused before MAIL, so that nothing of the message is written in vain.
std::string SMTP::MailParameters(const MessageNeeds& needs) {
  std::string parameters;
  if (needs.eightBit) {
    Check8BitMime();
    parameters += " BODY=8BITMIME";
  }
  if (!needs.utf8Reason.empty()) {
    CheckSmtpUtf8(needs.utf8Reason);
    parameters += " SMTPUTF8";
  }
  if (options.dsn.Wanted()) {
    CheckDsn();
    parameters += DsnMailParameters(options.dsn);
  }
  if (Offers("SIZE")) {
    const std::size_t size = needs.size();
    CheckSizeLimit(size);
    parameters += " SIZE=" + std::to_string(size);
  }
  return parameters;
}

// A refusal waits for the verdict on the message before it, whose end may still be unread.
void SMTP::CheckSmtpUtf8(const std::string& reason) {
  if (Offers("SMTPUTF8")) return;
  AwaitDataEnd();
  Abort(Ending::kQuit, SmtpErrors::kNoSmtpUtf8,
        reason + ": " +
            (state.ehloReply.lines.empty() ? "the server was greeted with HELO"
                                           : "the EHLO reply does not list SMTPUTF8"));
}

// RFC 6152: 8-bit data goes only to a server that says it takes it.
void SMTP::Check8BitMime() {
  if (Offers("8BITMIME")) return;
  AwaitDataEnd();
  Abort(Ending::kQuit, SmtpErrors::kNo8BitMime,
        std::string("the message has bytes of 0x80 or above, and ") +
            (state.ehloReply.lines.empty() ? "the server was greeted with HELO"
                                           : "the EHLO reply does not list 8BITMIME"));
}

// RFC 3461: the parameters go only to a server that says it takes them.
void SMTP::CheckDsn() {
  if (Offers("DSN")) return;
  AwaitDataEnd();
  Abort(Ending::kQuit, SmtpErrors::kNoDsn,
        state.ehloReply.lines.empty() ? "the server was greeted with HELO"
                                      : "the " + HelloVerb() + " reply does not list DSN");
}

void SMTP::CheckSizeLimit(std::size_t size) {
  const std::size_t limit = SizeLimit();
  if (limit == 0 || size <= limit) return;
  AwaitDataEnd();
  Abort(Ending::kQuit, SmtpErrors::kMessageTooLarge,
        "the message has " + std::to_string(size) + " bytes, the server takes at most " +
            std::to_string(limit) + " (SIZE in its EHLO reply)");
}

// Returns whether the message went out, which it does not where every recipient is refused.
bool SMTP::SendTransaction(const std::string& sender, const std::vector<std::string>& group,
                           const std::string& parameters, const MessageWriter& write) {
  std::vector<Step> steps;
  steps.reserve(group.size() + 2);
  steps.push_back(
      {"MAIL FROM:<" + sender + ">" + parameters, 250, 250, SmtpErrors::kSenderRejected, ""});
  const std::string recipientParameters = DsnRecipientParameters(options.dsn);
  for (const std::string& address : group)
    steps.push_back({"RCPT TO:<" + address + ">" + recipientParameters, 250, 251,
                     SmtpErrors::kRecipientRejected, address});
  steps.push_back({"DATA", 354, 354, SmtpErrors::kDataRejected, ""});
  const std::size_t refusedBefore = state.refused.size();
  if (!(state.pipelining ? SendPipelined(steps) : SendStepByStep(steps))) return false;
  RefuseBytesBehindGoAhead();
  SendMessageData(write);
  state.dataEndPending = true;
  state.dataEndCompletesMessage = false;
  if (Lmtp()) state.dataEndRecipients = AcceptedOf(group, state.refused, refusedBefore);
  // With pipelining the reply waits until the next transaction's commands have gone out with
  // the end of this one.
  if (!state.pipelining) AwaitDataEnd();
  return true;
}

// Without a recipient DATA could only be refused: the transaction is reset instead.
bool SMTP::SendStepByStep(const std::vector<Step>& steps) {
  std::size_t accepted = 0;
  for (const Step& step : steps) {
    if (&step == &steps.back() && accepted == 0) {
      ResetTransaction();
      return false;
    }
    Command(step.command);
    Await(step.command, options.timeout);
    if (Accepts(step)) {
      if (!step.recipient.empty()) ++accepted;
    } else if (!TakeRefusedRecipient(step)) {
      Refuse(step.failure, step.command);
    }
  }
  return true;
}

bool SMTP::Accepts(const Step& step) const {
  return state.lastReply.code == step.code || state.lastReply.code == step.alternative;
}

// A recipient's refusal that the session may pass over, noted.
bool SMTP::TakeRefusedRecipient(const Step& step) {
  const int code = state.lastReply.code;
  if (!options.allowRefusedRecipients || step.recipient.empty() || code < 400 || code >= 600)
    return false;
  state.refused.push_back({step.recipient, state.lastReply});
  return true;
}

void SMTP::AwaitDataEnd(Ending ifRefused) {
  if (!state.dataEndPending) return;
  state.dataEndPending = false;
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

// RFC 2920: the commands go out in one write, behind the end of the previous message, and
// their replies are read in order. The first refusal not passed over is the one reported; the
// transaction is reset before anything else, except after a 354, where only closing the
// connection keeps the server from delivering. Returns false where every recipient was
// refused: DATA then is too, and the transaction is reset.
bool SMTP::SendPipelined(const std::vector<Step>& steps) {
  for (const Step& step : steps) Command(step.command);
  // After a refused message end the server may take a QUIT as the text of the next message.
  AwaitDataEnd(Ending::kClose);
  const Batch batch = ReadBatchReplies(steps);
  if (batch.refused == nullptr && batch.recipients > 0) return true;
  const bool awaitsData = state.lastReply.code == 354;
  if (!awaitsData) ResetTransaction();
  if (batch.recipients == 0 && (batch.refused == nullptr || batch.refused == &steps.back())) {
    if (!awaitsData) return false;
    state.lastReply = state.refused.back().reply;
    Abort(Ending::kClose, SmtpErrors::kRecipientRejected,
          "the server took DATA though it refused every recipient");
  }
  state.lastReply = batch.refusal;
  Refuse(batch.refused->failure, batch.refused->command,
         awaitsData ? Ending::kClose : Ending::kQuit);
}

SMTP::Batch SMTP::ReadBatchReplies(const std::vector<Step>& steps) {
  Batch batch;
  for (const Step& step : steps) {
    Await(step.command, options.timeout);
    if (batch.refused != nullptr) continue;
    if (Accepts(step)) {
      if (!step.recipient.empty()) ++batch.recipients;
    } else if (!TakeRefusedRecipient(step)) {
      batch.refused = &step;
      batch.refusal = state.lastReply;
    }
  }
  return batch;
}

void SMTP::ResetTransaction() {
  Command("RSET");
  Await("RSET", options.timeout);
}

void SMTP::SendMessageData(const MessageWriter& write) {
  const std::size_t lines = outbox.LinesWritten() + state.replayedLines;
  const std::size_t bytes = outbox.BytesWritten() + state.replayedBytes;
  state.sendingMessage = true;
  write(outbox);
  state.messageBytes = outbox.BytesWritten() + state.replayedBytes - bytes;
  if (options.trace) {
    Trace("> (message: " + std::to_string(outbox.LinesWritten() + state.replayedLines - lines) +
          " lines, " + std::to_string(outbox.BytesWritten() + state.replayedBytes - bytes) +
          " bytes)");
  }
  Command(".");
  state.messageEndQueued = true;
}

// Nothing may follow the go-ahead: a reply behind it would be taken for the verdict on the
// message, as a reply behind STARTTLS's 220 would be taken for one over TLS.
void SMTP::RefuseBytesBehindGoAhead() {
  if (state.inbox.empty() && state.parser.Idle()) return;
  Abort(Ending::kClose, kMalformedReply,
        "the server sent more after its 354 reply to DATA: \"" + state.inbox.substr(0, 60) + "\"");
}

void SMTP::WriteOut(std::string_view bytes) {
  WriteMessageBytes([&] { WriteAll(bytes.data(), bytes.size()); });
}

void SMTP::WriteMessageBytes(const std::function<void()>& write) {
  if (state.sendingMessage) CheckServerSilent();
  try {
    write();
  } catch (const char* text) {
    if (state.sendingMessage) ReportEarlyReply(text);
    throw;
  }
  if (state.messageEndQueued) state.sendingMessage = state.messageEndQueued = false;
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
  const std::string detail = errorDetail;
  try {
    TakeEarlyReply(std::min(options.timeout, kQuitAfterFailureLimit));
  } catch (const char* text) {
    if (text == SmtpErrors::kMessageRejected || text == SmtpErrors::kServerClosing) throw;
  }
  errorDetail = detail;
}

// A server may refuse a message before its end (RFC 5321 asks it to wait for it); any other
// reply then is out of turn. Either way the message is left without its end, and the
// connection is closed, since the server may read whatever comes next as commands.
void SMTP::TakeEarlyReply(milliseconds limit) {
  state.sendingMessage = state.messageEndQueued = false;
  outbox.Discard();
  const char* const step = "the message, before its end";
  Await(step, limit);
  if (state.lastReply.code >= 400) Refuse(SmtpErrors::kMessageRejected, step, Ending::kClose);
  Abort(Ending::kClose, kMalformedReply,
        "the server replied " + state.lastReply.Summary() + " before the end of the message");
}

void SMTP::Quit() {
  try {
    Command("QUIT");
    state.lastReply = ReadReply(options.timeout);
  } catch (const char*) {
    // Every message went out; a missing 221 changes nothing for them.
    errorDetail.clear();
  }
  Disconnect();
}

// A refusal on a working connection ends the session politely; after a 421, a time-out, a
// broken connection, or where the server may be reading a message, nothing more is written.
void SMTP::Abort(Ending ending, const char* failure, std::string detail) {
  outbox.Discard();
  state.sendingMessage = state.messageEndQueued = false;
  if (ending == Ending::kQuit && connected) QuitAfterRefusal();
  Disconnect();
  Fail(failure, std::move(detail));
}

// The refusal is what the caller hears of; how QUIT fares changes nothing.
void SMTP::QuitAfterRefusal() {
  const Reply refusal = state.lastReply;
  try {
    Command("QUIT");
    ReadReply(std::min(options.timeout, kQuitAfterFailureLimit));
  } catch (const char*) {
  }
  state.lastReply = refusal;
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
  // Outside the catch below: a failed write says what failed in its own words.
  outbox.Flush();
  try {
    state.lastReply = ReadReply(limit);
  } catch (const char* text) {
    const std::string step = context.empty() ? "the greeting" : context;
    if (text == SocketErrors::kTimedOut) {
      errorDetail = "no reply to " + step + " within " + SecondsText(limit);
    } else if (text == kMalformedReply) {
      errorDetail = "in the reply to " + step;
    } else {
      errorDetail = "waiting for the reply to " + step + ": " + errorDetail;
    }
    throw;
  }
  if (state.lastReply.code == 421)
    Abort(Ending::kClose, SmtpErrors::kServerClosing, state.lastReply.Summary());
}

std::string SMTP::RefusalDetail(const std::string& context) const {
  std::string reply = state.lastReply.Summary();
  return context.empty() ? reply : reply + " (in reply to " + context + ")";
}

void SMTP::Refuse(const char* failure, const std::string& context, Ending ending) {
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

std::string SMTP::HeloName() const {
  if (!options.heloName.empty()) return options.heloName;
  std::string name = FullyQualifiedHostName();
  return name.empty() ? LocalAddressLiteral() : name;
}

}  // namespace Velbrook
