// How a session opens: HELO, or EHLO with STARTTLS and a login.
#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "mail/oauth.h"
#include "mail/send_state.h"
#include "mail/smtp.h"
#include "mail/wire.h"
#include "message/base64.h"
#include "message/compose.h"
#include "message/encoding.h"
#include "net/secret.h"

namespace Velbrook {

namespace {

constexpr int kImplicitTlsPort = 465;         // RFC 8314
constexpr std::size_t kMaxCommandLine = 512;  // RFC 5321 section 4.5.3.1.4, CR LF included

struct MechanismName {
  LoginMechanism mechanism;
  const char* name;
  bool byPassword;  // may be chosen when none is named: a password is no bearer token
};
// In the order a login without a named mechanism prefers them.
constexpr MechanismName kMechanisms[] = {{LoginMechanism::kPlain, "PLAIN", true},
                                         {LoginMechanism::kLogin, "LOGIN", true},
                                         {LoginMechanism::kOAuthBearer, "OAUTHBEARER", false},
                                         {LoginMechanism::kXOAuth2, "XOAUTH2", false}};

std::string Join(const std::vector<std::string>& words) {
  std::string joined;
  for (const std::string& word : words) joined += (joined.empty() ? "" : " ") + word;
  return joined;
}

}  // namespace

bool SMTP::ImplicitTls() const {
  return options.tls == TlsMode::kImplicit ||
         (options.tls == TlsMode::kAuto && Port() == kImplicitTlsPort);
}

// The plain HELO dialogue stays where neither a login, TLS, a non-ASCII address nor a finished
// message (which may need 8BITMIME) is wanted.
void SMTP::Greet() {
  state.helo = HeloName();
  const bool login = !user.empty();
  const bool startTls =
      !Secure() && (options.tls == TlsMode::kStartTls || (options.tls == TlsMode::kAuto && login));
  // An LMTP server knows no HELO.
  const bool heloSuffices = !login && !startTls && !Lmtp();
  if (heloSuffices && !options.extendedHello && !state.utf8Envelope && !state.relaying)
    return SayHelo();
  if (heloSuffices && options.heloFallback) {
    if (!SayEhloOrHelo()) return;
  } else {
    SayEhlo();
  }
  if (startTls && state.extensions.Offers("STARTTLS")) {
    StartTlsCommand();
    SayEhlo();
  } else if (startTls && options.tls == TlsMode::kStartTls) {
    Begin("STARTTLS");
    Abort(Ending::kQuit, SmtpErrors::kNoStartTls, "the EHLO reply does not list it");
  }
  state.pipelining = state.extensions.Offers("PIPELINING");
  if (login) LogIn();
}

void SMTP::SayHelo() {
  Command("HELO " + state.helo);
  Expect({250}, SmtpErrors::kHeloRejected, "HELO", options.timeout);
}

// Returns whether EHLO was taken; a server that knows only HELO (RFC 5321 section 3.2) is
// greeted with it.
bool SMTP::SayEhloOrHelo() {
  Command("EHLO " + state.helo);
  Await("EHLO", options.timeout);
  const int code = state.lastReply.code;
  if (code == 250) {
    state.extensions = Extensions(state.lastReply);
    return true;
  }
  if (code != 500 && code != 502 && code != 504 && code != 550)
    Refuse(SmtpErrors::kEhloRejected, "EHLO");
  SayHelo();
  return false;
}

void SMTP::SayEhlo() {
  Command(HelloVerb() + " " + state.helo);
  Expect({250}, Lmtp() ? SmtpErrors::kLhloRejected : SmtpErrors::kEhloRejected, HelloVerb(),
         options.timeout);
  state.extensions = Extensions(state.lastReply);
}

// RFC 3207: what the server said before the handshake is forgotten, and bytes it sent after
// its 220 are refused, since they could be replies injected by someone on the path.
void SMTP::StartTlsCommand() {
  Command("STARTTLS");
  Expect({220}, SmtpErrors::kStartTlsRejected, "STARTTLS", options.timeout);
  if (!state.inbox.empty() || !state.parser.Idle())
    Abort(Ending::kClose, kMalformedReply, "the server sent more after its reply to STARTTLS");
  SecureConnection();
  state.extensions = Extensions();
}

void SMTP::SecureConnection() {
  Begin("TLS handshake");
  SetTimeout(options.timeout);
  StartTls(options.tlsSettings);
  state.secured = true;
  Trace("* TLS: " + TlsDescription() +
        (options.tlsSettings.verify ? "" : " (certificate not checked)"));
}

void SMTP::LogIn() {
  Begin("AUTH");
  // As Go's net/smtp does: credentials cross no network in the clear.
  if (!Secure() && !PeerIsLoopback()) {
    Abort(
        Ending::kQuit, SmtpErrors::kCleartextCredentials,
        options.tls == TlsMode::kOff ? "TLS is turned off" : "the server does not offer STARTTLS");
  }
  const std::vector<std::string>& mechanisms = state.extensions.LoginMechanisms();
  auto offers = [&mechanisms](const char* name) {
    return std::find(mechanisms.begin(), mechanisms.end(), name) != mechanisms.end();
  };
  const bool best = options.login == LoginMechanism::kAny;
  for (const MechanismName& entry : kMechanisms) {
    const bool wanted = best ? entry.byPassword : entry.mechanism == options.login;
    if (!wanted || !offers(entry.name)) continue;
    Trace(std::string("* login with ") + entry.name +
          (best ? ", the first the server offers of PLAIN, LOGIN" : ", as asked"));
    return LogInWith(entry.mechanism);
  }
  std::string asked;
  for (const MechanismName& entry : kMechanisms)
    if (entry.mechanism == options.login) asked = std::string(entry.name) + " was asked for, but ";
  Abort(Ending::kQuit, SmtpErrors::kNoLoginMethod,
        asked + (mechanisms.empty() ? "the server offers no AUTH"
                                    : "the server offers AUTH " + Join(mechanisms)));
}

void SMTP::LogInWith(LoginMechanism mechanism) {
  switch (mechanism) {
    case LoginMechanism::kLogin:
      return LogInLogin();
    case LoginMechanism::kOAuthBearer:
      return LogInOAuthBearer();
    case LoginMechanism::kXOAuth2:
      return LogInXOAuth2();
    case LoginMechanism::kPlain:
    case LoginMechanism::kAny:
      break;
  }
  LogInPlain();
}

// RFC 4616: an empty authorization identity, NUL, user, NUL, password.
void SMTP::LogInPlain() {
  Command("AUTH PLAIN");
  Expect({334}, SmtpErrors::kAuthenticationFailed, "AUTH PLAIN", options.timeout);
  Secret credentials(user.size() + password.size() + 2);
  credentials.Value().append(1, '\0').append(user).append(1, '\0').append(password);
  Secret line(Base64Length(credentials.Value().size()));
  AppendBase64(credentials.Value().data(), credentials.Value().size(), line.Value());
  SendSecretLine(line.Value());
  Expect({235}, SmtpErrors::kAuthenticationFailed, "AUTH PLAIN credentials", options.timeout);
}

// The older mechanism many servers offer alone: the user name, then the password, each asked
// for.
void SMTP::LogInLogin() {
  Command("AUTH LOGIN");
  Expect({334}, SmtpErrors::kAuthenticationFailed, "AUTH LOGIN", options.timeout);
  for (const std::string* part : {&user, &password}) {
    Secret line(Base64Length(part->size()));
    AppendBase64(part->data(), part->size(), line.Value());
    SendSecretLine(line.Value());
    bool last = part == &password;
    Expect({last ? 235 : 334}, SmtpErrors::kAuthenticationFailed,
           last ? "AUTH LOGIN password" : "AUTH LOGIN user name", options.timeout);
  }
}

// RFC 7628: the server's host and port as the client reached them, and the token as a bearer.
void SMTP::LogInOAuthBearer() {
  Secret message(OAuthBearerLength(user, server, Port(), password));
  OAuthBearerMessage(user, server, Port(), password, message);
  // RFC 7628 section 3.2.3: a lone ^A answers the error challenge.
  SendOAuth("OAUTHBEARER", message.Value(), "AQ==");
}

void SMTP::LogInXOAuth2() {
  Secret message(XOAuth2Length(user, password));
  XOAuth2Message(user, password, message);
  SendOAuth("XOAUTH2", message.Value(), "");
}

// The client message goes with AUTH where the line stays within SMTP's limit (RFC 4954
// section 4), else after the server's empty challenge. A refused token brings a 334 with the
// reason as Base64 JSON, answered so that the server ends the exchange with its refusal.
void SMTP::SendOAuth(const std::string& mechanism, const std::string& message,
                     const char* errorResponse) {
  const std::string command = "AUTH " + mechanism;
  Secret encoded(command.size() + 1 + Base64Length(message.size()));
  if (command.size() + 1 + Base64Length(message.size()) + 2 <= kMaxCommandLine) {
    encoded.Value().append(command).append(1, ' ');
  } else {
    Command(command);
    Expect({334}, SmtpErrors::kAuthenticationFailed, command, options.timeout);
  }
  const bool initial = !encoded.Value().empty();
  AppendBase64(message.data(), message.size(), encoded.Value());
  SendSecretLine(encoded.Value(), initial ? command + " " : "");
  const std::string context = command + " token";
  Await(context, options.timeout);
  if (state.lastReply.code == 235) return;
  if (state.lastReply.code != 334) Refuse(SmtpErrors::kAuthenticationFailed, context);
  const std::string reason = OAuthErrorSummary(
      state.lastReply.lines.empty() ? std::string() : state.lastReply.lines.front());
  Command(errorResponse);
  Await(context, options.timeout);
  Refuse(SmtpErrors::kAuthenticationFailed, context + ", which it refused with " + reason);
}

// Credentials bypass the buffer, which would keep a copy, and never reach the trace.
void SMTP::SendSecretLine(const std::string& line, const std::string& shown) {
  outbox.Flush();
  Trace("> " + shown + "(credentials, not shown)");
  Secret wire(line.size() + 2);
  wire.Value().append(line).append("\r\n");
  WriteAll(wire.Value().data(), wire.Value().size());
}

}  // namespace Velbrook
