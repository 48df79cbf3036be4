// An SMTP client session that delivers a list of messages over one connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "../net/socket.h"
#include "compose.h"
#include "dsn.h"
#include "email.h"
#include "relay.h"
#include "reply.h"
#include "wire.h"

namespace Velbrook {

class ComposedCopy;

namespace SmtpErrors {
inline constexpr char kSessionRefused[] = "ERROR server refused the session";
inline constexpr char kHeloRejected[] = "ERROR server rejected HELO";
inline constexpr char kEhloRejected[] = "ERROR server rejected EHLO";
inline constexpr char kLhloRejected[] = "ERROR server rejected LHLO";
inline constexpr char kNoLoginMethod[] = "ERROR server offers no supported login method";
inline constexpr char kAuthenticationFailed[] = "ERROR authentication failed";
inline constexpr char kNoStartTls[] = "ERROR server does not offer STARTTLS";
inline constexpr char kStartTlsRejected[] = "ERROR server rejected STARTTLS";
inline constexpr char kCleartextCredentials[] =
    "ERROR refusing to send credentials over an unencrypted connection";
inline constexpr char kSenderRejected[] = "ERROR server rejected sender";
inline constexpr char kRecipientRejected[] = "ERROR server rejected recipient";
inline constexpr char kDataRejected[] = "ERROR server rejected DATA";
inline constexpr char kMessageRejected[] = "ERROR server rejected message";
inline constexpr char kServerClosing[] = "ERROR server is closing the connection";
inline constexpr char kConnectionClosed[] = "ERROR server closed the connection";
inline constexpr char kInvalidSender[] = "ERROR invalid sender address";
inline constexpr char kInvalidRecipient[] = "ERROR invalid recipient address";
inline constexpr char kInvalidSubject[] = "ERROR invalid subject";
inline constexpr char kInvalidHeloName[] = "ERROR invalid HELO name";
inline constexpr char kNoRecipients[] = "ERROR message has no recipients";
inline constexpr char kMessageTooLarge[] = "ERROR message too large for the server";
inline constexpr char kNoSmtpUtf8[] =
    "ERROR server does not offer SMTPUTF8 for a non-ASCII address";
inline constexpr char kNo8BitMime[] = "ERROR server does not offer 8BITMIME for an 8-bit message";
inline constexpr char kNoDsn[] =
    "ERROR server does not offer DSN for the delivery status notifications asked for";

inline constexpr ClassifiedError kClasses[] = {
    {kSessionRefused, ErrorClass::kRefusal},
    {kHeloRejected, ErrorClass::kRefusal},
    {kEhloRejected, ErrorClass::kRefusal},
    {kLhloRejected, ErrorClass::kRefusal},
    {kNoLoginMethod, ErrorClass::kUnavailable},
    {kAuthenticationFailed, ErrorClass::kLoginRefused},
    {kNoStartTls, ErrorClass::kUnavailable},
    {kStartTlsRejected, ErrorClass::kRefusal},
    {kCleartextCredentials, ErrorClass::kNoPermission},
    {kSenderRejected, ErrorClass::kRefusal},
    {kRecipientRejected, ErrorClass::kRefusal},
    {kDataRejected, ErrorClass::kRefusal},
    {kMessageRejected, ErrorClass::kRefusal},
    {kServerClosing, ErrorClass::kTemporary},
    {kConnectionClosed, ErrorClass::kIO},
    {kInvalidSender, ErrorClass::kInvalidInput},
    {kInvalidRecipient, ErrorClass::kInvalidInput},
    {kInvalidSubject, ErrorClass::kInvalidInput},
    {kInvalidHeloName, ErrorClass::kInvalidInput},
    {kNoRecipients, ErrorClass::kInvalidInput},
    {kMessageTooLarge, ErrorClass::kUnavailable},
    {kNoSmtpUtf8, ErrorClass::kUnavailable},
    {kNo8BitMime, ErrorClass::kUnavailable},
    {kNoDsn, ErrorClass::kUnavailable},
};
}  // namespace SmtpErrors

// kAuto: implicit TLS on port 465; elsewhere STARTTLS when the server offers it and
// credentials are to be sent. kStartTls: STARTTLS always, and a server without it is an error.
enum class TlsMode { kAuto, kStartTls, kImplicit, kOff };

// kLmtp (RFC 2033): LHLO for EHLO, never HELO, and one reply per accepted recipient to the end
// of the data.
enum class Protocol { kSmtp, kLmtp };

// Settings beyond the constructor's; the time limits follow RFC 5321 section 4.5.3.2.
struct SessionOptions {
  std::chrono::milliseconds timeout = std::chrono::minutes(5);  // connect, each reply, each write
  std::chrono::milliseconds dataEndTimeout = std::chrono::minutes(10);  // reply to the final "."
  std::string heloName;  // empty: the host's name if fully qualified, else an address literal
  // Receives the dialogue: "> " client lines, "< " server lines, "* " notes. Never credentials.
  std::function<void(const std::string& line)> trace;
  // EHLO even without a login or TLS, to learn whether the server takes PIPELINING.
  bool extendedHello = false;
  // Where EHLO is refused as unknown (500, 502, 504, 550; RFC 5321 section 4.1.4), HELO
  // instead, unless a login or STARTTLS needs EHLO. A 421 still ends the session.
  bool heloFallback = false;
  TlsMode tls = TlsMode::kAuto;
  TlsSettings tlsSettings;
  // A recipient refused with 4xx or 5xx is noted in RefusedRecipients() and the message goes
  // to the others; it fails only where every recipient is refused. Otherwise any refusal ends
  // the session.
  bool allowRefusedRecipients = false;
  // The address families the connection may use (RFC 8305: every address of the server is
  // tried, the families interleaved).
  AddressFamily addressFamily = AddressFamily::kAny;
  Protocol protocol = Protocol::kSmtp;
  // Asked for on every transaction; a server that does not offer DSN is refused before MAIL.
  DsnRequest dsn;
};

struct RefusedRecipient {
  std::string address;  // as in RCPT TO, without angle brackets
  Reply reply;
};

class SMTP : private Socket {
 public:
  SMTP(std::string server, std::string user, std::string password);
  ~SMTP() override;

  void Send(std::list<EMail> messages);
  void Send(EMail message);
  // A finished message (header and body, each line ending in LF or CR LF, as it is to follow
  // DATA) read from descriptor, a regular file, from its start: sent from sender to
  // recipients in one transaction, greeted with EHLO. headerNeedsUtf8: the header holds a
  // non-ASCII address, so SMTPUTF8 is asked for (RFC 6531) as for one in the envelope.
  void Relay(const std::string& sender, const std::list<std::string>& recipients, int descriptor,
             bool headerNeedsUtf8 = false);
  // The same where the caller already has the file's figures, as a spooling caller does, so
  // that the file is read once, not twice.
  void Relay(const std::string& sender, const std::list<std::string>& recipients, int descriptor,
             const MessageFigures& figures, bool headerNeedsUtf8);

  static std::string ToBase64(const char* data, int length);
  static std::string ToBase64(std::string text);
  static std::string basename(std::string path);

  void SetOptions(SessionOptions settings) { options = std::move(settings); }
  const SessionOptions& Options() const { return options; }

  // The server's last reply, and what made the last failure happen.
  const Reply& LastReply() const { return state.lastReply; }
  using Socket::LastErrorDetail;
  // How many messages of the last Send went out to all their recipients (to all that were
  // not refused, with allowRefusedRecipients).
  std::size_t Delivered() const { return state.delivered; }
  // The recipients the last Send's messages did not reach, in the order refused.
  const std::vector<RefusedRecipient>& RefusedRecipients() const { return state.refused; }
  // Whether the last Send's connection went over TLS.
  bool UsedTls() const { return state.secured; }
  // The reply that accepted the last message's end, and the message's size on the wire
  // (dot-stuffed, without the final "."), as a delivery log shows them.
  const Reply& DataEndReply() const { return state.dataEndReply; }
  std::size_t MessageBytes() const { return state.messageBytes; }

 private:
  void CheckMessages(const std::list<EMail>& messages);
  // Connects, greets, calls deliver and quits; a failure below the session closes the
  // connection.
  void RunSession(const std::function<void()>& deliver, std::size_t messages);
  void RelayMessage(const EMail& envelope, int descriptor, const MessageFigures& figures,
                    bool headerNeedsUtf8);
  void ConnectToServer();
  void Greet();
  void SayHelo();
  void SayEhlo();
  bool SayEhloOrHelo();
  bool Offers(const std::string& keyword) const;
  std::size_t SizeLimit() const;
  void StartTlsCommand();
  void SecureConnection();
  bool ImplicitTls() const;
  void LogIn();
  void LogInPlain();
  void LogInLogin();
  void SendSecretLine(const std::string& line);
  MessageIdentity NewIdentity(const EMail& message);
  void DeliverMessage(const EMail& message);
  void CountDelivered();
  // What a message asks of the server on MAIL FROM.
  struct MessageNeeds {
    std::string utf8Reason;  // why SMTPUTF8 is needed, "" where it is not
    bool eightBit = false;
    std::function<std::size_t()> size;  // asked only where the server offers SIZE
  };
  std::string MailParameters(const MessageNeeds& needs);
  void CheckSmtpUtf8(const std::string& reason);
  void Check8BitMime();
  void CheckDsn();
  void CheckSizeLimit(std::size_t size);
  // Writes a message's lines after the go-ahead.
  using MessageWriter = std::function<void(MessageSink& sink)>;
  // One command of a transaction, with the replies that accept it.
  struct Step {
    std::string command;
    int code;
    int alternative;
    const char* failure;
    std::string recipient;  // of a RCPT step
  };
  // sender and group: addresses as the envelope carries them, without angle brackets.
  bool SendTransaction(const std::string& sender, const std::vector<std::string>& group,
                       const std::string& parameters, const MessageWriter& write);
  bool SendStepByStep(const std::vector<Step>& steps);
  bool Accepts(const Step& step) const;
  bool TakeRefusedRecipient(const Step& step);
  [[noreturn]] void RefuseEveryRecipient();
  // How a failed session ends: after a refusal on a working connection with QUIT; where the
  // connection is in doubt, or the server may be reading a message, by closing it.
  enum class Ending { kQuit, kClose };
  [[noreturn]] void Abort(Ending ending, const char* failure, std::string detail);
  void QuitAfterRefusal();

  void AwaitDataEnd(Ending ifRefused = Ending::kQuit);
  void AwaitRecipientReplies(Ending ifRefused);
  bool Lmtp() const { return options.protocol == Protocol::kLmtp; }
  std::string HelloVerb() const { return Lmtp() ? "LHLO" : "EHLO"; }
  bool SendPipelined(const std::vector<Step>& steps);
  // The replies to a pipelined transaction: the first refusal not passed over, and how many
  // recipients were accepted.
  struct Batch {
    const Step* refused = nullptr;
    Reply refusal;
    std::size_t recipients = 0;
  };
  Batch ReadBatchReplies(const std::vector<Step>& steps);
  void ResetTransaction();
  void SendMessageData(const MessageWriter& write);
  void ReplayMessage(ComposedCopy& copy);
  bool SendCopyPlainly(const ComposedCopy& copy);
  void RefuseBytesBehindGoAhead();
  void WriteOut(std::string_view bytes);
  // Message data goes out only while the server is silent, and a failed write is explained by
  // what the server said before it went away.
  void WriteMessageBytes(const std::function<void()>& write);
  void CheckServerSilent();
  void ReportEarlyReply(const char* writeFailure);
  [[noreturn]] void TakeEarlyReply(std::chrono::milliseconds limit);
  void Quit();

  void Command(const std::string& line);
  Reply ReadReply(std::chrono::milliseconds limit);
  void Await(const std::string& context, std::chrono::milliseconds limit);
  std::string RefusalDetail(const std::string& context) const;
  [[noreturn]] void Refuse(const char* failure, const std::string& context,
                           Ending ending = Ending::kQuit);
  void Expect(std::initializer_list<int> codes, const char* failure, const std::string& context,
              std::chrono::milliseconds limit, Ending ifRefused = Ending::kQuit);
  void Trace(const std::string& line) const;

  std::string HeloName() const;
  // The server's port as the connection uses it: its low 16 bits.
  int Port() const { return defaultPort & 0xffff; }

  std::string server;
  std::string user;
  std::string password;

  SessionOptions options;
  // What one Send learns and does, reset as a whole when the next begins.
  struct SendState {
    Reply lastReply;
    std::size_t delivered = 0;
    std::string helo;
    bool utf8Envelope = false;  // an address of some message needs SMTPUTF8, and so EHLO
    bool relaying = false;      // a finished message may need 8BITMIME or SMTPUTF8: EHLO
    Reply ehloReply;            // what the server offers, learned anew after STARTTLS
    bool pipelining = false;
    bool dataEndPending = false;           // the reply to a message's final "." is still due
    bool dataEndCompletesMessage = false;  // and it is the last transaction of its message
    std::vector<std::string> dataEndRecipients;  // with LMTP, whose replies are due, in order
    bool secured = false;
    Reply dataEndReply;
    std::size_t messageBytes = 0;
    std::vector<RefusedRecipient> refused;
    ReplyParser parser;
    std::string inbox;              // received bytes not yet parsed
    bool sendingMessage = false;    // message data is going out: the server must not speak yet
    bool messageEndQueued = false;  // and its final "." waits in the outbox
    // What went out from a composed copy, beside the outbox, for the trace.
    std::size_t replayedLines = 0;
    std::size_t replayedBytes = 0;
  } state;
  WireBuffer outbox;
};

}  // namespace Velbrook
