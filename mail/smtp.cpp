#include "mail/smtp.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <vector>

#include "mail/errors.h"
#include "mail/host_name.h"
#include "mail/replay.h"
#include "mail/send_state.h"
#include "mail/wire.h"
#include "message/address.h"
#include "message/attachment.h"
#include "message/base64.h"
#include "message/check.h"
#include "message/compose.h"
#include "message/encoding.h"
#include "message/message_file.h"
#include "message/message_size.h"
#include "message/sendmail_input.h"

namespace Velbrook {

namespace {

// The address alone, of an entry CheckMessage passed.
std::string EnvelopeAddress(const std::string& entry) {
  if (IsNullPath(entry)) return "";
  std::string ignored;
  return ParseMailbox(entry, ignored).address;
}

// The addresses of an entry CheckMessage passed: one, or a group's members.
void AddEnvelopeAddresses(const std::string& entry, std::vector<std::string>& addresses) {
  std::string ignored;
  if (!IsNullPath(entry) && entry.find(':') != std::string::npos) {
    try {
      ParseMailbox(entry, ignored);
    } catch (const char*) {
      for (const Mailbox& member : ParseGroup(entry, ignored).mailboxes)
        addresses.push_back(member.address);
      return;
    }
  }
  addresses.push_back(EnvelopeAddress(entry));
}

std::vector<std::string> EnvelopeAddresses(const std::list<std::string>& entries) {
  std::vector<std::string> addresses;
  addresses.reserve(entries.size());
  for (const std::string& entry : entries) AddEnvelopeAddresses(entry, addresses);
  return addresses;
}

// The reverse-path: the envelope's own sender where the message has one.
const std::string& EnvelopeSender(const EMail& message) {
  return message.envelopeFrom ? *message.envelopeFrom : message.from;
}

// The first envelope address outside ASCII, or "" where there is none: RFC 6531 asks for
// SMTPUTF8 where the envelope or the header holds one, and every address of the message
// appears in one of them. An address is made of its entry's bytes, so an ASCII entry needs
// no parsing.
std::string NonAsciiAddress(const EMail& message) {
  std::vector<const std::string*> entries{&message.from, &EnvelopeSender(message)};
  for (const auto* list :
       {&message.recipients, &message.copyRecipients, &message.blindCopyRecipients})
    for (const std::string& entry : *list) entries.push_back(&entry);
  for (const std::string* entry : entries) {
    if (IsAscii(*entry)) continue;
    std::vector<std::string> addresses;
    AddEnvelopeAddresses(*entry, addresses);
    for (const std::string& address : addresses)
      if (!IsAscii(address)) return address;
  }
  return "";
}

// A message's envelope, each address parsed once however many transactions it takes: the
// recipients the header names share one, each Bcc recipient has its own.
struct Envelope {
  std::string sender;
  std::vector<std::string> named;
  std::vector<std::string> hidden;
};

Envelope EnvelopeOf(const EMail& message) {
  Envelope envelope{EnvelopeAddress(EnvelopeSender(message)), EnvelopeAddresses(message.recipients),
                    EnvelopeAddresses(message.blindCopyRecipients)};
  for (const std::string& entry : message.copyRecipients)
    AddEnvelopeAddresses(entry, envelope.named);
  return envelope;
}

// As NonAsciiAddress, of the addresses already parsed.
std::string NonAsciiAddress(const Envelope& envelope) {
  if (!IsAscii(envelope.sender)) return envelope.sender;
  for (const auto* group : {&envelope.named, &envelope.hidden})
    for (const std::string& address : *group)
      if (!IsAscii(address)) return address;
  return "";
}

// The octets of lines with their CR LF, as SIZE counts them.
std::size_t LinesSize(const std::vector<std::string>& lines) {
  std::size_t size = 0;
  for (const std::string& line : lines) size += line.size() + 2;
  return size;
}

}  // namespace

SMTP::SMTP(std::string server, std::string user, std::string password)
    : Socket(),
      server(std::move(server)),
      user(std::move(user)),
      password(std::move(password)),
      sendState(std::make_unique<SendState>()),
      wire(std::make_unique<WireBuffer>([this](std::string_view bytes) { WriteOut(bytes); })),
      state(*sendState),
      outbox(*wire) {}

SMTP::~SMTP() {
  explicit_bzero(&password[0], password.size());
}

const Reply& SMTP::LastReply() const {
  return state.lastReply;
}

std::size_t SMTP::Delivered() const {
  return state.delivered;
}

const std::vector<RefusedRecipient>& SMTP::RefusedRecipients() const {
  return state.refused;
}

bool SMTP::UsedTls() const {
  return state.secured;
}

const Reply& SMTP::DataEndReply() const {
  return state.dataEndReply;
}

std::size_t SMTP::MessageBytes() const {
  return state.messageBytes;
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
  // A braced list would copy the message out of its initializer_list.
  std::list<EMail> messages;
  messages.push_back(std::move(message));
  Send(std::move(messages));
}

void SMTP::Send(std::list<EMail> messages) {
  Recorded([&] {
    CheckMessages(messages);
    state = SendState{};
    LoadSigners();
    for (const EMail& message : messages)
      if (!NonAsciiAddress(message).empty()) state.utf8Envelope = true;
    RunSession(
        [&] {
          for (const EMail& message : messages) DeliverMessage(message);
        },
        messages.size());
  });
}

void SMTP::Send(const std::function<std::optional<EMail>()>& next) {
  Recorded([&] {
    Begin("checking the input");
    CheckHeloName(options.heloName, ErrorDetail());
    state = SendState{};
    std::optional<EMail> first = next();
    std::size_t drawn = first ? 1 : 0;
    if (first) {
      CheckMessage(*first, options.heloName, ErrorDetail());
      state.utf8Envelope = !NonAsciiAddress(*first).empty();
    }
    RunSession([&] { DeliverDrawn(first, next, drawn); }, drawn);
  });
}

// Each message is let go of once its data is out; the verdict on its end comes with the
// replies to the next one's commands.
void SMTP::DeliverDrawn(std::optional<EMail>& message,
                        const std::function<std::optional<EMail>()>& next, std::size_t& drawn) {
  while (message) {
    DeliverMessage(*message);
    message.reset();
    message = next();
    if (!message) return;
    ++drawn;
    CheckDrawnMessage(*message);
  }
}

void SMTP::CheckDrawnMessage(const EMail& message) {
  try {
    Begin("checking the input");
    CheckMessage(message, options.heloName, ErrorDetail());
  } catch (const char* text) {
    std::string detail = ErrorDetail();
    AwaitDataEnd();
    Begin("checking the input");
    Abort(Ending::kQuit, text, std::move(detail));
  }
}

// The envelope is checked as a message's addresses are: its recipients are those of one
// transaction. The file is read once for its figures before connecting, so that an unreadable
// one costs no session, and once more as it goes out.
void SMTP::Relay(const std::string& sender, const std::list<std::string>& recipients,
                 int descriptor, bool headerNeedsUtf8) {
  Recorded([&] {
    Begin("checking the input");
    CheckMessage(EMail(sender, recipients, ""), options.heloName, ErrorDetail());
    Begin("reading the message");
    std::shared_ptr<DkimDigest> digest;
    if (!options.dkim.empty()) digest = std::make_shared<DkimDigest>();
    MessageFigures figures = SurveyMessage(descriptor, ErrorDetail(), digest.get());
    figures.dkim = std::move(digest);
    RelayFile(sender, recipients, descriptor, figures, headerNeedsUtf8);
  });
}

void SMTP::Relay(const std::string& sender, const std::list<std::string>& recipients,
                 int descriptor, const MessageFigures& figures, bool headerNeedsUtf8) {
  Recorded([&] { RelayFile(sender, recipients, descriptor, figures, headerNeedsUtf8); });
}

void SMTP::RelayFile(const std::string& sender, const std::list<std::string>& recipients,
                     int descriptor, const MessageFigures& figures, bool headerNeedsUtf8) {
  const EMail envelope(sender, recipients, "");
  Begin("checking the input");
  CheckMessage(envelope, options.heloName, ErrorDetail());
  state = SendState{};
  state.relaying = true;
  state.utf8Envelope = headerNeedsUtf8 || !NonAsciiAddress(envelope).empty();
  LoadSigners();
  std::vector<std::string> signature;
  if (!state.signers.empty()) {
    std::shared_ptr<DkimDigest> digest = figures.dkim;
    if (!digest) {
      Begin("reading the message");
      digest = std::make_shared<DkimDigest>();
      StreamMessage(descriptor, *digest, ErrorDetail());
    }
    signature = Signatures(*digest);
  }
  RunSession([&] { RelayMessage(envelope, descriptor, figures, headerNeedsUtf8, signature); }, 1);
}

// The record is made whole where the text leaves the library: what a step knew of the failure
// is in it already.
void SMTP::Recorded(const std::function<void()>& run) {
  error = SessionError{};
  try {
    run();
  } catch (const char* text) {
    error.text = text;
    error.errorClass = ClassOf(text);
    error.detail = ErrorDetail();
    throw;
  }
  error = SessionError{};
}

void SMTP::RunSession(const std::function<void()>& deliver, const std::size_t& messages) {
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
      ErrorDetail() += " (" + std::to_string(state.delivered) + " of " + std::to_string(messages) +
                       " messages delivered before the error)";
    }
    throw;
  }
  Quit();
}

// Everything that can be known wrong before connecting is refused before connecting; an empty
// list still greets the server.
void SMTP::CheckMessages(const std::list<EMail>& messages) {
  Begin("checking the input");
  CheckHeloName(options.heloName, ErrorDetail());
  for (const EMail& message : messages) CheckMessage(message, options.heloName, ErrorDetail());
}

// A key that cannot be read fails the run before it connects.
void SMTP::LoadSigners() {
  state.signers.clear();
  if (options.dkim.empty()) return;
  Begin("reading the DKIM keys");
  for (const DkimSettings& key : options.dkim)
    state.signers.emplace_back(key.domain, key.selector, key.keyFile, key.headers, ErrorDetail());
}

std::vector<std::string> SMTP::Signatures(DkimDigest& digest) {
  Begin("signing the message");
  const std::time_t now = std::time(nullptr);
  std::vector<std::string> lines;
  for (const DkimSigner& signer : state.signers) {
    std::vector<std::string> signature = signer.Sign(digest, now, ErrorDetail());
    lines.insert(lines.end(), signature.begin(), signature.end());
    Trace("* DKIM: " + std::string(signer.Algorithm()) + " signature, d=" + signer.Domain() +
          " s=" + signer.Selector());
  }
  return lines;
}

// The signature must come before the message, and its body hash needs the whole body: the
// message is composed once into its copy, hashed on the way, and every transaction sends the
// copy behind the signature.
std::vector<std::string> SMTP::SignComposed(ComposedCopy& copy,
                                            const std::function<void(MessageSink&)>& compose) {
  DkimDigest digest;
  copy.Record(digest, compose);
  return Signatures(digest);
}

void SMTP::ConnectToServer() {
  // The port stays the default, so a second Send reaches the same port once the suffix is gone.
  Begin("connecting");
  int port = DefaultPort();
  SplitPortSuffix(server, port);
  SetDefaultPort(port);
  SetTimeout(options.timeout);
  SetAddressFamily(options.addressFamily);
  Connect(server, port);
  Trace("* connected to " + RemoteIP() + " port " + std::to_string(Port()));
  if (ImplicitTls()) SecureConnection();
}

// Only a message with parts has parts to separate, and so a boundary.
MessageIdentity SMTP::NewIdentity(const EMail& message) {
  return {FormatDate(std::time(nullptr)), NewMessageId(MessageIdDomain(state.helo)),
          IsMultipart(message) ? NewBoundary(ErrorDetail()) : std::string()};
}

void SMTP::DeliverMessage(const EMail& message) {
  const MessageIdentity identity = NewIdentity(message);
  const Envelope envelope = EnvelopeOf(message);
  const std::string nonAscii = NonAsciiAddress(envelope);
  MessageNeeds needs;
  if (!nonAscii.empty()) needs.utf8Reason = "<" + nonAscii + ">";
  const auto compose = [&](MessageSink& target) {
    ComposeMessage(message, identity, target, ErrorDetail());
  };
  ComposedCopy copy;
  const std::vector<std::string> signature =
      state.signers.empty() ? std::vector<std::string>() : SignComposed(copy, compose);
  needs.size = [&] { return MessageSize(message, identity, ErrorDetail()) + LinesSize(signature); };
  const std::string parameters = MailParameters(needs);
  // Where there is more than one transaction, the first composes the message and the rest
  // send its bytes again; an attachment that changes in between cannot reach them. An empty
  // group of named recipients could only be refused, so it is left out.
  const bool copies = (envelope.named.empty() ? 0 : 1) + envelope.hidden.size() > 1;
  const MessageWriter write = [&](MessageSink& sink) {
    for (const std::string& line : signature) sink.Line(line);
    if (copy.Recorded()) return ReplayMessage(copy);
    // A signed message was recorded before its transactions; where no copy could be kept, it
    // is composed again.
    if (copies && signature.empty()) return copy.Record(sink, compose);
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

void SMTP::RelayMessage(const EMail& envelope, int descriptor, const MessageFigures& figures,
                        bool headerNeedsUtf8, const std::vector<std::string>& signature) {
  const std::string address = NonAsciiAddress(envelope);
  MessageNeeds needs;
  if (!address.empty()) {
    needs.utf8Reason = "<" + address + ">";
  } else if (headerNeedsUtf8) {
    needs.utf8Reason = "an address in the header";
  }
  needs.eightBit = figures.eightBit;
  needs.size = [&] { return figures.size + LinesSize(signature); };
  const std::string parameters = MailParameters(needs);
  if (!SendRelayTransaction(EnvelopeAddress(envelope.from), EnvelopeAddresses(envelope.recipients),
                            parameters, descriptor, figures, signature))
    RefuseEveryRecipient();
  CountDelivered();
}

// The message counts once the verdict on its last end is in.
void SMTP::CountDelivered() {
  if (EndDue()) {
    state.dataEndCompletesMessage = true;
  } else {
    ++state.delivered;
  }
}

std::string SMTP::HeloName() const {
  if (!options.heloName.empty()) return options.heloName;
  std::string name = FullyQualifiedHostName();
  return name.empty() ? LocalAddressLiteral() : name;
}

}  // namespace Velbrook
