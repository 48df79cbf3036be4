// The settings of an SMTP session beyond those its constructor takes.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "../net/endpoint.h"
#include "../net/socket.h"

namespace Velbrook {

// kAuto: implicit TLS on port 465; elsewhere STARTTLS when the server offers it and
// credentials are to be sent. kStartTls: STARTTLS always, and a server without it is an error.
enum class TlsMode { kAuto, kStartTls, kImplicit, kOff };

// The login mechanisms a session may use: kAny takes PLAIN where the server offers it, else
// LOGIN; the others take that one alone.
enum class LoginMechanism { kAny, kPlain, kLogin };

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
};

}  // namespace Velbrook
