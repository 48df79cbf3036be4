// TLS on a connected, non-blocking socket (OpenSSL): certificate chain and host name checked.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "socket.h"

namespace Velbrook {

namespace TlsErrors {
inline constexpr char kSetup[] = "ERROR setting up TLS";
inline constexpr char kCertificate[] = "ERROR server certificate not trusted";
inline constexpr char kHandshake[] = "ERROR TLS handshake failed";
inline constexpr char kTransfer[] = "ERROR TLS connection failed";

inline constexpr ClassifiedError kClasses[] = {
    {kSetup, ErrorClass::kUnreadableFile},  // almost always an unreadable CA file
    {kCertificate, ErrorClass::kUnavailable},
    {kHandshake, ErrorClass::kIO},
    {kTransfer, ErrorClass::kIO},
};
}  // namespace TlsErrors

// One TLS session on a descriptor it does not own. Each operation either finishes or says
// which readiness of the descriptor it waits for; a failure throws its text with the reason
// written into the detail the caller passes.
class TlsSession {
 public:
  enum class Want { kNothing, kRead, kWrite };

  TlsSession(int descriptor, const std::string& host, const TlsSettings& settings,
             std::string& detail);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  Want Handshake(std::string& detail);
  // Bytes read, 0 at the end of the stream, or nothing yet (want says why).
  std::size_t Read(char* buffer, std::size_t size, Want& want, std::string& detail);
  // All size bytes, in full records, or nothing yet: after a want, call again with the same
  // data and size.
  std::size_t Write(const char* data, std::size_t size, Want& want, std::string& detail);
  // Sends close_notify, without waiting for the peer's.
  void Shutdown();

  // "TLSv1.3 TLS_AES_256_GCM_SHA384", for the trace.
  std::string Description() const;

 private:
  Want WantOf(int result, const char* failure, std::string& detail);
  // The name or address sent as SNI and checked against the certificate.
  void NamePeer(bool verify, std::string& detail);

  struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  };
  struct SessionFree {
    void operator()(SSL* session) const { SSL_free(session); }
  };

  std::string host;
  std::unique_ptr<SSL_CTX, ContextFree> context;
  std::unique_ptr<SSL, SessionFree> session;
};

}  // namespace Velbrook
