#include "mail/smtp.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <vector>

#include "mail/attachment.h"
#include "mail/check.h"
#include "mail/encoding.h"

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

}  // namespace

SMTP::SMTP(std::string server, std::string user, std::string password)
    : Socket(),
      server(std::move(server)),
      user(std::move(user)),
      password(std::move(password)),
      outbox([this](const std::string& bytes) { WriteAll(bytes.data(), bytes.size()); }) {}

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
  delivered = 0;
  rejected = false;
  pipelining = false;
  dataEndPending = false;
  lastReply = Reply{};
  parser = ReplyParser{};
  inbox.clear();
  try {
    ConnectToServer();
    Expect({220}, SmtpErrors::kSessionRefused, "", options.timeout);
    Greet();
    for (const EMail& message : messages) DeliverMessage(message);
    AwaitDataEnd();
  } catch (const char*) {
    Abandon();
    if (messages.size() > 1) {
      errorDetail += " (" + std::to_string(delivered) + " of " + std::to_string(messages.size()) +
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
  Connect(server, defaultPort);
  Trace("* connected to " + RemoteIP() + " port " + std::to_string(defaultPort & 0xffff));
  if (ImplicitTls()) SecureConnection();
}

void SMTP::DeliverMessage(const EMail& message) {
  const MessageIdentity identity{FormatDate(std::time(nullptr)),
                                 NewMessageId(MessageIdDomain(helo)), NewBoundary(errorDetail)};
  // An empty group could only be refused, so it is left out.
  std::size_t groups = message.blindCopyRecipients.size() + (message.recipients.empty() ? 0 : 1);
  if (!message.recipients.empty())
    SendTransaction(message, message.recipients, identity, --groups == 0);
  for (const std::string& address : message.blindCopyRecipients)
    SendTransaction(message, {address}, identity, --groups == 0);
}

void SMTP::SendTransaction(const EMail& message, const std::list<std::string>& group,
                           const MessageIdentity& identity, bool completesMessage) {
  std::vector<Step> steps{
      {"MAIL FROM:<" + BareAddress(message.from) + ">", 250, 250, SmtpErrors::kSenderRejected}};
  for (const std::string& address : group)
    steps.push_back(
        {"RCPT TO:<" + BareAddress(address) + ">", 250, 251, SmtpErrors::kRecipientRejected});
  steps.push_back({"DATA", 354, 354, SmtpErrors::kDataRejected});
  if (pipelining) {
    SendPipelined(steps);
  } else {
    for (const Step& step : steps) {
      Command(step.command);
      Expect({step.code, step.alternative}, step.failure, step.command, options.timeout);
    }
  }
  SendMessageData(message, identity);
  dataEndPending = true;
  dataEndCompletesMessage = completesMessage;
  // With pipelining the reply waits until the next transaction's commands have gone out with
  // the end of this one.
  if (!pipelining) AwaitDataEnd();
}

void SMTP::AwaitDataEnd() {
  if (!dataEndPending) return;
  dataEndPending = false;
  Expect({250}, SmtpErrors::kMessageRejected, "end of data", options.dataEndTimeout);
  if (dataEndCompletesMessage) ++delivered;
}

// RFC 2920: the commands go out in one write, behind the end of the previous message, and
// their replies are read in order. The first refusal is the one reported; the transaction is
// reset before anything else, except after a 354, where only closing the connection keeps the
// server from delivering.
void SMTP::SendPipelined(const std::vector<Step>& steps) {
  for (const Step& step : steps) Command(step.command);
  try {
    AwaitDataEnd();
  } catch (const char*) {
    rejected = false;  // the server may take a QUIT now as the text of the next message
    throw;
  }
  const Step* refused = nullptr;
  Reply refusal;
  for (const Step& step : steps) {
    Await(step.command, options.timeout);
    if (refused != nullptr || lastReply.code == step.code || lastReply.code == step.alternative)
      continue;
    refused = &step;
    refusal = lastReply;
  }
  if (refused == nullptr) return;
  const bool awaitsData = lastReply.code == 354;
  if (!awaitsData) {
    Command("RSET");
    Await("RSET", options.timeout);
  }
  lastReply = refusal;
  rejected = !awaitsData;
  Fail(refused->failure, RefusalDetail(refused->command));
}

void SMTP::SendMessageData(const EMail& message, const MessageIdentity& identity) {
  std::size_t lines = outbox.LinesWritten();
  std::size_t bytes = outbox.BytesWritten();
  ComposeMessage(message, identity, outbox, errorDetail);
  Trace("> (message: " + std::to_string(outbox.LinesWritten() - lines) + " lines, " +
        std::to_string(outbox.BytesWritten() - bytes) + " bytes)");
  Command(".");
}

void SMTP::Quit() {
  try {
    Command("QUIT");
    lastReply = ReadReply(options.timeout);
  } catch (const char*) {
    // Every message went out; a missing 221 changes nothing for them.
    errorDetail.clear();
  }
  Disconnect();
}

// A refusal on a working connection ends the session politely; after a 421, a time-out or a
// broken connection nothing more is written.
void SMTP::Abandon() {
  outbox.Discard();
  if (connected && rejected) {
    std::string detail = errorDetail;
    Reply reply = lastReply;
    try {
      Command("QUIT");
      ReadReply(std::min(options.timeout, kQuitAfterFailureLimit));
    } catch (const char*) {
    }
    errorDetail = detail;
    lastReply = reply;
  }
  Disconnect();
}

void SMTP::Command(const std::string& line) {
  Trace("> " + line);
  outbox.Command(line);
}

Reply SMTP::ReadReply(milliseconds limit) {
  outbox.Flush();
  SetTimeout(limit);
  Reply reply;
  std::string_view unread(inbox);
  char chunk[4096];
  while (!parser.Feed(unread, reply)) {
    std::size_t count = ReadSome(chunk, sizeof chunk);
    if (count == 0) {
      Fail(SmtpErrors::kConnectionClosed, parser.Idle()
                                              ? "no reply before the end of the connection"
                                              : "in the middle of a reply");
    }
    inbox.assign(chunk, count);
    unread = inbox;
  }
  inbox.erase(0, inbox.size() - unread.size());
  for (std::size_t i = 0; i < reply.lines.size(); ++i) Trace("< " + ReplyLineText(reply, i));
  return reply;
}

// Reads the reply to step into lastReply; a 421 ends the session at once.
void SMTP::Await(const std::string& context, milliseconds limit) {
  const std::string step = context.empty() ? "the greeting" : context;
  try {
    lastReply = ReadReply(limit);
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
  if (lastReply.code == 421) Fail(SmtpErrors::kServerClosing, lastReply.Summary());
}

std::string SMTP::RefusalDetail(const std::string& context) const {
  std::string reply = lastReply.Summary();
  return context.empty() ? reply : reply + " (in reply to " + context + ")";
}

void SMTP::Refuse(const char* failure, const std::string& context) {
  rejected = true;
  Fail(failure, RefusalDetail(context));
}

void SMTP::Expect(std::initializer_list<int> codes, const char* failure, const std::string& context,
                  milliseconds limit) {
  Await(context, limit);
  if (std::find(codes.begin(), codes.end(), lastReply.code) == codes.end())
    Refuse(failure, context);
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
