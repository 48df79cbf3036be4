// An SMTP client session that delivers a list of messages over one connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../net/error.h"
#include "../net/socket.h"
#include "email.h"
#include "reply.h"
#include "session_options.h"

namespace Velbrook {

class ComposedCopy;
class DkimDigest;
class MessageSink;
class WireBuffer;
struct MessageIdentity;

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

// What made the last Send or Relay fail, as one record, kept after its text is thrown.
struct SessionError {
  const char* text = nullptr;  // the text thrown; nullptr after a success
  ErrorClass errorClass = ErrorClass::kInternal;
  std::string detail;  // as LastErrorDetail() tells it
  // What was under way: "checking the input", "reading the message", "reading the DKIM keys",
  // "signing the message", "connecting", "TLS handshake", "the greeting", a command ("RCPT
  // TO:<b@example.org>", "AUTH"), "the message" or "end of data".
  std::string step;
  std::optional<Reply> reply;  // the server's reply that caused the failure, if one did
};

struct RefusedRecipient {
  std::string address;  // as in RCPT TO, without angle brackets
  Reply reply;
};

class SMTP : private Socket {
 public:
  SMTP(std::string server, std::string user, std::string password);
  ~SMTP() override;

  // Both take their messages by value: a caller done with them hands them over with
  // std::move, and nothing is copied; an lvalue is copied whole, with its text unless spooled.
  void Send(std::list<EMail> messages);
  void Send(EMail message);
  // Messages drawn from next one at a time, until it gives none, over one connection: memory
  // stays that of one message however many there are. Each is checked as it is drawn, the
  // first before connecting; one that fails its check ends the session once the verdict on the
  // one before it is in. Whether EHLO is needed for SMTPUTF8 is learnt from the first message.
  void Send(const std::function<std::optional<EMail>()>& next);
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

  // What made the last Send or Relay fail.
  const SessionError& LastError() const { return error; }
  // The server's last reply, and what made the last failure happen.
  const Reply& LastReply() const;
  using Socket::LastErrorDetail;
  // How many messages of the last Send went out to all their recipients (to all that were
  // not refused, with allowRefusedRecipients).
  std::size_t Delivered() const;
  // The recipients the last Send's messages did not reach, in the order refused.
  const std::vector<RefusedRecipient>& RefusedRecipients() const;
  // Whether the last Send's connection went over TLS.
  bool UsedTls() const;
  // The reply that accepted the last message's end, and the message's size on the wire
  // (dot-stuffed, without the final "."), as a delivery log shows them.
  const Reply& DataEndReply() const;
  std::size_t MessageBytes() const;

 private:
  // Runs one Send or Relay, keeping what made it fail.
  void Recorded(const std::function<void()>& run);
  // The step now under way, for the failure record.
  void Begin(std::string step) { error.step = std::move(step); }
  void RelayFile(const std::string& sender, const std::list<std::string>& recipients,
                 int descriptor, const MessageFigures& figures, bool headerNeedsUtf8);
  void CheckMessages(const std::list<EMail>& messages);
  // Delivers message, then those next gives, counting them in drawn.
  void DeliverDrawn(std::optional<EMail>& message,
                    const std::function<std::optional<EMail>()>& next, std::size_t& drawn);
  void CheckDrawnMessage(const EMail& message);
  void LoadSigners();
  // The DKIM-Signature fields of every signer for a digested message.
  std::vector<std::string> Signatures(DkimDigest& digest);
  std::vector<std::string> SignComposed(ComposedCopy& copy,
                                        const std::function<void(MessageSink&)>& compose);
  // Connects, greets, calls deliver and quits; a failure below the session closes the
  // connection.
  // messages: how many there are, or, as they are drawn, so far.
  void RunSession(const std::function<void()>& deliver, const std::size_t& messages);
  void RelayMessage(const EMail& envelope, int descriptor, const MessageFigures& figures,
                    bool headerNeedsUtf8, const std::vector<std::string>& signature);
  void ConnectToServer();
  void Greet();
  void SayHelo();
  void SayEhlo();
  bool SayEhloOrHelo();
  void StartTlsCommand();
  void SecureConnection();
  bool ImplicitTls() const;
  void LogIn();
  void LogInPlain();
  void LogInLogin();
  void LogInWith(LoginMechanism mechanism);
  void LogInOAuthBearer();
  void LogInXOAuth2();
  // An OAuth 2.0 login with its client message; an error challenge is answered with
  // errorResponse, as the mechanism asks.
  void SendOAuth(const std::string& mechanism, const std::string& message,
                 const char* errorResponse);
  // shown: what the trace shows before "(credentials, not shown)".
  void SendSecretLine(const std::string& line, const std::string& shown = "");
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
  std::vector<Step> EnvelopeSteps(const std::string& sender, const std::vector<std::string>& group,
                                  const std::string& parameters) const;
  bool SendStepByStep(const std::vector<Step>& steps);
  bool Accepts(const Step& step) const;
  bool TakeRefusedRecipient(const Step& step);
  [[noreturn]] void RefuseEveryRecipient();
  // How a failed session ends: after a refusal on a working connection with QUIT; where the
  // connection is in doubt, or the server may be reading a message, by closing it.
  enum class Ending { kQuit, kClose };
  [[noreturn]] void Abort(Ending ending, const char* failure, std::string detail);
  void QuitAfterRefusal();

  // The relayed file's way out: in BDAT chunks where the server offers CHUNKING and the file is
  // as the wire takes it, else after DATA, by sendfile where no line needs its dot doubled.
  bool SendRelayTransaction(const std::string& sender, const std::vector<std::string>& group,
                            const std::string& parameters, int descriptor,
                            const MessageFigures& figures,
                            const std::vector<std::string>& signature);
  bool SendEnvelope(const std::vector<Step>& steps);
  void SendChunks(int descriptor, std::size_t size, const std::string& lead);
  void SendChunkBytes(int descriptor, std::string_view before, std::size_t offset, std::size_t size,
                      bool& plainly, std::vector<std::string>& pending);
  void TakeChunkReplies(std::vector<std::string>& pending, bool wait);
  void AwaitChunkReply(std::vector<std::string>& pending);
  bool ReplyArrived();
  void WriteFileBytes(int descriptor, std::size_t offset, std::size_t size);
  bool SendFilePlainly(int descriptor, std::size_t size);
  void TraceMessageSummary(int descriptor, std::size_t size, const std::string& lead);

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
  int Port() const { return DefaultPort() & 0xffff; }

  std::string server;
  std::string user;
  std::string password;

  SessionOptions options;
  SessionError error;
  // Where a transaction's data stands: going out, while the server must not speak; its final
  // "." waiting in the outbox; the reply to that "." due.
  enum class DataPhase { kNone, kSending, kEndQueued, kEndDue };
  bool Sending() const;
  bool EndDue() const;
  void StopSending();

  // What one Send learns and does (send_state.h), reset as a whole when the next begins, and
  // the bytes on their way out, held apart so that this header needs neither's parts.
  struct SendState;
  std::unique_ptr<SendState> sendState;
  std::unique_ptr<WireBuffer> wire;
  SendState& state;
  WireBuffer& outbox;
};

}  // namespace Velbrook
