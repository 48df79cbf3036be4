#include "mail/smtp.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <vector>

#include "mail/address.h"
#include "mail/attachment.h"
#include "mail/check.h"
#include "mail/encoding.h"
#include "mail/host_name.h"
#include "net/tls.h"

namespace Velbrook {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kQuitAfterFailureLimit{2000};

std::string Seconds(milliseconds limit) {
  return std::to_string(std::max<long long>(1, (limit.count() + 999) / 1000)) + " s";
}

std::string ReplyLineText(const Reply& reply, std::size_t index) {
  bool last = index + 1 == reply.lines.size();
  return std::to_string(reply.code) + (last ? " " : "-") + reply.lines[index];
}

// The address alone, of an entry CheckMessage passed.
std::string EnvelopeAddress(const std::string& entry) {
  std::string ignored;
  return ParseMailbox(entry, ignored).address;
}

}  // namespace

SMTP::SMTP(std::string server, std::string user, std::string password)
    : Socket(),
      server(std::move(server)),
      user(std::move(user)),
      password(std::move(password)),
      outbox([this](const std::string& bytes) { WriteOut(bytes); }) {}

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
  try {
    ConnectToServer();
    Expect({220}, SmtpErrors::kSessionRefused, "", options.timeout);
    Greet();
    for (const EMail& message : messages) DeliverMessage(message);
    AwaitDataEnd();
  } catch (const char*) {
    // What failed below the session (the socket, TLS, an attachment) leaves the connection
    // in doubt: it is closed without another line.
    outbox.Discard();
    Disconnect();
    if (messages.size() > 1) {
      errorDetail += " (" + std::to_string(state.delivered) + " of " +
                     std::to_string(messages.size()) + " messages delivered before the error)";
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
  Connect(server, defaultPort);
  Trace("* connected to " + RemoteIP() + " port " + std::to_string(Port()));
  if (ImplicitTls()) SecureConnection();
}

void SMTP::DeliverMessage(const EMail& message) {
  const MessageIdentity identity{FormatDate(std::time(nullptr)),
                                 NewMessageId(MessageIdDomain(state.helo)),
                                 NewBoundary(errorDetail)};
  // The recipients the header names share one transaction; an empty group could only be
  // refused, so it is left out.
  std::list<std::string> named = message.recipients;
  named.insert(named.end(), message.copyRecipients.begin(), message.copyRecipients.end());
  std::size_t groups = message.blindCopyRecipients.size() + (named.empty() ? 0 : 1);
  if (!named.empty()) SendTransaction(message, named, identity, --groups == 0);
  for (const std::string& address : message.blindCopyRecipients)
    SendTransaction(message, {address}, identity, --groups == 0);
}

void SMTP::SendTransaction(const EMail& message, const std::list<std::string>& group,
                           const MessageIdentity& identity, bool completesMessage) {
  std::vector<Step> steps{
      {"MAIL FROM:<" + EnvelopeAddress(message.from) + ">", 250, 250, SmtpErrors::kSenderRejected}};
  for (const std::string& address : group)
    steps.push_back(
        {"RCPT TO:<" + EnvelopeAddress(address) + ">", 250, 251, SmtpErrors::kRecipientRejected});
  steps.push_back({"DATA", 354, 354, SmtpErrors::kDataRejected});
  if (state.pipelining) {
    SendPipelined(steps);
  } else {
    for (const Step& step : steps) {
      Command(step.command);
      Expect({step.code, step.alternative}, step.failure, step.command, options.timeout);
    }
  }
  RefuseBytesBehindGoAhead();
  SendMessageData(message, identity);
  state.dataEndPending = true;
  state.dataEndCompletesMessage = completesMessage;
  // With pipelining the reply waits until the next transaction's commands have gone out with
  // the end of this one.
  if (!state.pipelining) AwaitDataEnd();
}

void SMTP::AwaitDataEnd(Ending ifRefused) {
  if (!state.dataEndPending) return;
  state.dataEndPending = false;
  Expect({250}, SmtpErrors::kMessageRejected, "end of data", options.dataEndTimeout, ifRefused);
  if (state.dataEndCompletesMessage) ++state.delivered;
}

// RFC 2920: the commands go out in one write, behind the end of the previous message, and
// their replies are read in order. The first refusal is the one reported; the transaction is
// reset before anything else, except after a 354, where only closing the connection keeps the
// server from delivering.
void SMTP::SendPipelined(const std::vector<Step>& steps) {
  for (const Step& step : steps) Command(step.command);
  // After a refused message end the server may take a QUIT as the text of the next message.
  AwaitDataEnd(Ending::kClose);
  const Step* refused = nullptr;
  Reply refusal;
  for (const Step& step : steps) {
    Await(step.command, options.timeout);
    if (refused != nullptr || state.lastReply.code == step.code ||
        state.lastReply.code == step.alternative)
      continue;
    refused = &step;
    refusal = state.lastReply;
  }
  if (refused == nullptr) return;
  const bool awaitsData = state.lastReply.code == 354;
  if (!awaitsData) {
    Command("RSET");
    Await("RSET", options.timeout);
  }
  state.lastReply = refusal;
  Refuse(refused->failure, refused->command, awaitsData ? Ending::kClose : Ending::kQuit);
}

void SMTP::SendMessageData(const EMail& message, const MessageIdentity& identity) {
  std::size_t lines = outbox.LinesWritten();
  std::size_t bytes = outbox.BytesWritten();
  state.sendingMessage = true;
  ComposeMessage(message, identity, outbox, errorDetail);
  Trace("> (message: " + std::to_string(outbox.LinesWritten() - lines) + " lines, " +
        std::to_string(outbox.BytesWritten() - bytes) + " bytes)");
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

// Message data goes out only while the server is silent, and a failed write is explained by
// what the server said before it went away.
void SMTP::WriteOut(const std::string& bytes) {
  if (state.sendingMessage) CheckServerSilent();
  try {
    WriteAll(bytes.data(), bytes.size());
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
  Trace("> " + line);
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
  for (std::size_t i = 0; i < reply.lines.size(); ++i) Trace("< " + ReplyLineText(reply, i));
  return reply;
}

// Reads the reply to step into lastReply; a 421 ends the session at once.
void SMTP::Await(const std::string& context, milliseconds limit) {
  const std::string step = context.empty() ? "the greeting" : context;
  // Outside the catch below: a failed write says what failed in its own words.
  outbox.Flush();
  try {
    state.lastReply = ReadReply(limit);
  } catch (const char* text) {
    if (text == SocketErrors::kTimedOut) {
      errorDetail = "no reply to " + step + " within " + Seconds(limit);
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
