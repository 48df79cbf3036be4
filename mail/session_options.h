// The settings of an SMTP session beyond those its constructor takes.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "../net/endpoint.h"
#include "../net/socket.h"

namespace Velbrook {

// kAuto: implicit TLS on port 465; elsewhere STARTTLS when the server offers it and
// credentials are to be sent. kStartTls: STARTTLS always, and a server without it is an error.
enum class TlsMode { kAuto, kStartTls, kImplicit, kOff };

// The login mechanisms a session may use (RFC 4954): kAny takes PLAIN where the server offers
// it, else LOGIN; the others take that one alone. For OAUTHBEARER (RFC 7628) and XOAUTH2, which
// are used only when named, the password is an OAuth 2.0 bearer token.
enum class LoginMechanism { kAny, kPlain, kLogin, kOAuthBearer, kXOAuth2 };

// kLmtp (RFC 2033): LHLO for EHLO, never HELO, and one reply per accepted recipient to the end
// of the data.
enum class Protocol { kSmtp, kLmtp };

// Delivery status notifications asked for on MAIL and RCPT (RFC 3461).
struct DsnRequest {
  std::string notify;      // "NEVER", or some of "SUCCESS", "FAILURE", "DELAY" joined by ','
  std::string ret;         // "FULL" or "HDRS"
  std::string envelopeId;  // ENVID, as given: it goes out as xtext

  bool Wanted() const { return !notify.empty() || !ret.empty() || !envelopeId.empty(); }
};

// What a DKIM signature (RFC 6376) is made with.
struct DkimSettings {
  std::string domain;    // d=
  std::string selector;  // s=
  std::string keyFile;   // a PEM private key, RSA (1024 bits or more) or Ed25519
  // The header fields to sign, in order; empty: From, To, Cc, Subject, Date, Message-ID,
  // Reply-To, MIME-Version, Content-Type, In-Reply-To, References, and From once more.
  std::vector<std::string> headers;
};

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
  LoginMechanism login = LoginMechanism::kAny;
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
  // Each message is signed once per entry (RFC 6376; RSA and Ed25519 side by side, RFC 8463).
  std::vector<DkimSettings> dkim;
};

}  // namespace Velbrook
